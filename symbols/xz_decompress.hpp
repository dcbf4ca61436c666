#pragma once
// Decoding of xz files (one or more concatenated streams) with liblzma.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// Output beyond this many bytes is refused (protects against
// decompression bombs); far above any real ISF document.
inline constexpr std::uint64_t kXzDefaultOutputLimit = 2ull * 1024 * 1024 * 1024;

// Decodes a complete in-memory xz file. Throws orvik::Error
// "lzma: stream init failed", "lzma: decode error {code} (...)" or
// "lzma: output exceeds {limit} bytes".
std::vector<std::uint8_t> xz_decompress(const void* data, std::size_t size,
                                        std::uint64_t max_output = kXzDefaultOutputLimit);

// Reads a whole file and decodes it. Throws orvik::Error "Cannot open {path}",
// "Short read of {path}" or the decoder's errors.
std::vector<std::uint8_t> xz_decompress_file(const std::string& path,
                                             std::uint64_t max_output = kXzDefaultOutputLimit);

} // namespace orvik
