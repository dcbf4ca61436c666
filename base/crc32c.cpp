// CRC-32C with the SSE4.2 instruction when the processor has it, else
// slicing by eight over tables built once.
#include "base/crc32c.hpp"

#include <array>
#include <cstring>

namespace orvik {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u; // reflected Castagnoli

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

Tables build_tables()
{
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 8; ++s)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

std::uint32_t crc_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    static const Tables t = build_tables();
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= crc; // little-endian host
        crc = t[7][word & 0xff] ^ t[6][(word >> 8) & 0xff] ^ t[5][(word >> 16) & 0xff] ^
              t[4][(word >> 24) & 0xff] ^ t[3][(word >> 32) & 0xff] ^ t[2][(word >> 40) & 0xff] ^
              t[1][(word >> 48) & 0xff] ^ t[0][word >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- != 0)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n-- != 0)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

bool have_sse42()
{
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

} // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
#if defined(__x86_64__)
    if (have_sse42())
        return ~crc_sse42(~crc, p, length);
#endif
    return ~crc_tables(~crc, p, length);
}

std::uint32_t crc32c(const void* data, std::size_t length) { return crc32c_extend(0, data, length); }

} // namespace orvik
