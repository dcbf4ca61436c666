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

// Where the walk for one address ended: the physical address it maps to,
// or else the table that holds the first missing entry and that entry's
// level (the shift of its span: 39, 30, 21 or 12).
struct TableWalk {
    std::optional<std::uint64_t> pa;
    std::uint64_t table = 0;
    unsigned shift = 39;
};

TableWalk walk(const PhysicalLayer& layer, std::uint64_t root, std::uint64_t va)
{
    std::uint64_t table = root;
    for (unsigned shift = 39;; shift -= 9) {
        const auto entry = read_entry(layer, table + ((va >> shift) & 0x1FF) * 8);
        if (!entry)
            return {std::nullopt, table, shift};
        // A 1 GiB or 2 MiB page at the second and third levels; bit 7 of a
        // top-level entry is not a page size.
        const bool leaf = shift == 12 || ((shift == 30 || shift == 21) && (*entry & kPageSizeBit) != 0);
        if (leaf) {
            const std::uint64_t offset_mask = (1ULL << shift) - 1;
            return {(*entry & kTableMask & ~offset_mask) | (va & offset_mask), table, shift};
        }
        table = *entry & kTableMask;
    }
}

} // namespace

std::optional<std::uint64_t> PageTable::translate(std::uint64_t va) const
{
    if (layer == nullptr)
        return std::nullopt;
    return walk(*layer, root, va).pa;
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

std::uint64_t PageTable::next_mapped(std::uint64_t va, std::uint64_t end) const
{
    if (layer == nullptr)
        return end;
    va &= ~(kPageSize - 1);
    while (va < end) {
        const auto [pa, table, shift] = walk(*layer, root, va);
        if (pa)
            return va;
        // The next entry of that table with its present bit set, read in one
        // piece. Bytes the dump lacks read as zeros, so an entry this passes
        // over is one read_entry() would find missing too; one it stops at is
        // checked by the walk above.
        const unsigned index = static_cast<unsigned>((va >> shift) & 0x1FF);
        std::uint64_t entries[512];
        const unsigned count = 511 - index;
        layer->read(table + (index + 1) * 8, entries, count * 8ULL);
        unsigned next = index + 1;
        while (next < 512 && (entries[next - index - 1] & kPresent) == 0)
            ++next;
        // The start of that entry's span, or of the span after this table's.
        const std::uint64_t table_span_mask = (shift == 39) ? (1ULL << 48) - 1 : (1ULL << (shift + 9)) - 1;
        const std::uint64_t table_base = va & ~table_span_mask;
        const std::uint64_t moved =
            next < 512 ? table_base + (static_cast<std::uint64_t>(next) << shift) : (va | table_span_mask) + 1;
        if (moved <= va) // past the top of the address space
            return end;
        va = moved;
    }
    return end;
}

std::vector<PageTable::Run> PageTable::mapped_runs(std::uint64_t start, std::uint64_t end, std::size_t max_runs,
                                                  bool* cut) const
{
    std::vector<Run> runs;
    if (cut != nullptr)
        *cut = false;
    if (layer == nullptr || end <= start)
        return runs;
    const std::uint64_t limit = layer->max_address();
    // The span each level's entry covers: 512 GiB, 1 GiB, 2 MiB, 4 KiB.
    static constexpr unsigned kShift[4] = {39, 30, 21, 12};
    bool stopped = false;
    // Damaged tables can repeat one table under many entries: the walk reads
    // at most this many entries (a fully mapped 16 GiB is 4 Mi entries).
    std::uint64_t entries_left = 1ULL << 22;
    auto add = [&](std::uint64_t va, std::uint64_t size, std::uint64_t pa) {
        const std::uint64_t from = std::max(va, start);
        const std::uint64_t to = std::min(va + size, end);
        if (from >= to || pa >= limit || pa + size > limit)
            return;
        if (!runs.empty() && runs.back().start + runs.back().size == from) {
            runs.back().size += to - from;
            return;
        }
        if (runs.size() >= max_runs) {
            stopped = true;
            return;
        }
        runs.push_back({from, to - from});
    };
    // Depth-first over the levels, visiting only the entries that overlap
    // [start, end); `base` is the first address the table at `table_pa` maps.
    auto walk = [&](auto&& self, std::uint64_t table_pa, unsigned level, std::uint64_t base) -> void {
        const std::uint64_t span = 1ULL << kShift[level];
        const std::uint64_t first = start > base ? (start - base) >> kShift[level] : 0;
        if (first >= 512 || base + first * span >= end)
            return;
        // Only the entries that overlap [start, end) are read.
        const std::uint64_t last = std::min<std::uint64_t>(511, (end - 1 - base) >> kShift[level]);
        std::uint64_t table[512]; // only [first, got) is filled and read
        const std::uint64_t got =
            first + layer->read(table_pa + first * 8, table + first, (last - first + 1) * 8) / 8; // short: not present
        for (std::uint64_t i = first; i < got && !stopped; ++i) {
            const std::uint64_t va = base + i * span;
            if (va >= end || (level == 0 && va >> 47 != 0))
                break;
            if (entries_left-- == 0) {
                stopped = true;
                return;
            }
            const std::uint64_t entry = table[i];
            if ((entry & kPresent) == 0)
                continue;
            if (level == 3) {
                add(va, span, entry & kTableMask);
            } else if ((level == 1 || level == 2) && (entry & kPageSizeBit) != 0) {
                add(va, span, entry & (level == 1 ? k1GiBMask : k2MiBMask));
            } else if (level < 3) {
                self(self, entry & kTableMask, level + 1, va);
            }
        }
    };
    // User space only: the lower canonical half.
    walk(walk, root, 0, 0);
    if (cut != nullptr)
        *cut = stopped;
    return runs;
}

} // namespace orvik::x86_64
