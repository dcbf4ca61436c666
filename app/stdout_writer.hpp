#pragma once
// Raw bytes to standard output, with write failures reported.

#include <cstddef>

namespace orvik::cli {

// Writes all `size` bytes to standard output; throws orvik::Error when they
// cannot be written (a full disk behind a redirection, say), so that a
// truncated output never ends with status 0.
void write_stdout(const void* data, std::size_t size);

// Flushes standard output; throws orvik::Error when that fails.
void flush_stdout();

} // namespace orvik::cli
