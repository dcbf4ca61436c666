#include "memory/paging.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::x86_64 {
namespace {

constexpr std::uint64_t kPresent = 1ull << 0;
constexpr std::uint64_t kPageSizeBit = 1ull << 7;
constexpr std::uint64_t kTableMask = 0xFFFFFFFFFF000ull;  // bits 12..51
constexpr std::uint64_t k1GiBMask = 0xFFFFFC0000000ull;   // bits 30..51
constexpr std::uint64_t k2MiBMask = 0xFFFFFFFE00000ull;   // bits 21..51

// Reads one present table entry; empty when it is short or not present.
std::optional<std::uint64_t> read_entry(const PhysicalLayer& layer, std::uint64_t address)
{
    std::uint8_t bytes[8];
    if (layer.read(address, bytes, sizeof bytes) < sizeof bytes)
        return std::nullopt;
    std::uint64_t entry = 0;
    std::memcpy(&entry, bytes, sizeof entry); // x86-64 tables are little-endian, as is the host
    if ((entry & kPresent) == 0)
        return std::nullopt;
    return entry;
}

} // namespace

std::optional<std::uint64_t> PageTable::translate(std::uint64_t va) const
{
    if (layer == nullptr)
        return std::nullopt;

    const auto pml4e = read_entry(*layer, root + ((va >> 39) & 0x1FF) * 8);
    if (!pml4e)
        return std::nullopt;

    const auto pdpte = read_entry(*layer, (*pml4e & kTableMask) + ((va >> 30) & 0x1FF) * 8);
    if (!pdpte)
        return std::nullopt;
    if (*pdpte & kPageSizeBit)
        return (*pdpte & k1GiBMask) | (va & 0x3FFFFFFFull);

    const auto pde = read_entry(*layer, (*pdpte & kTableMask) + ((va >> 21) & 0x1FF) * 8);
    if (!pde)
        return std::nullopt;
    if (*pde & kPageSizeBit)
        return (*pde & k2MiBMask) | (va & 0x1FFFFFull);

    const auto pte = read_entry(*layer, (*pde & kTableMask) + ((va >> 12) & 0x1FF) * 8);
    if (!pte)
        return std::nullopt;
    return (*pte & kTableMask) | (va & 0xFFFull);
}

std::uint64_t PageTable::read(std::uint64_t va, void* buffer, std::uint64_t length) const
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (length == 0)
        return 0;
    std::memset(out, 0, length);

    std::uint64_t total = 0;
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t addr = va + done; // wraps modulo 2^64 like the hardware
        const std::uint64_t in_page = addr & (kPageSize - 1);
        const std::uint64_t piece = std::min(kPageSize - in_page, length - done);
        if (const auto page = translate(addr & ~(kPageSize - 1)))
            total += layer->read(*page + in_page, out + done, piece);
        done += piece;
    }
    return total;
}

} // namespace orvik::x86_64
