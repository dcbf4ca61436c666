#pragma once
// The usage text of the command line.

#include <string>

namespace orvik::cli {

// The whole usage text, every line ending in a newline; the --symbol-cache
// lines name the default folder as this run computes it.
std::string usage_text();

} // namespace orvik::cli
