#pragma once
// CRC-32C (Castagnoli), as the snappy framing format uses it to check each
// data frame's uncompressed bytes.

#include <cstddef>
#include <cstdint>

namespace orvik {

// The plain CRC-32C of `length` bytes (initial value and final xor ~0).
std::uint32_t crc32c(const void* data, std::size_t length);
// The CRC-32C of the bytes already hashed to `crc` followed by these:
// crc32c_extend(crc32c(a), b) == crc32c(a + b); crc32c_extend(0, ...) == crc32c(...).
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t length);

// The snappy framing format's masked form of a CRC-32C.
constexpr std::uint32_t mask_snappy_crc(std::uint32_t crc)
{
    return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

} // namespace orvik
