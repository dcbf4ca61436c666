#pragma once
// x86-64 four-level page-table walk over the dump's physical address space.

#include "memory/physical_layer.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik::x86_64 {

inline constexpr std::uint64_t kPageSize = 4096;

// A top-level page table in the dump. A small value, copied freely; the
// layer is not owned and must outlive the table.
//
//   PageTable table{&layer, root};
//   if (auto pa = table.translate(va)) ...
struct PageTable {
    const PhysicalLayer* layer = nullptr;
    // Physical address of the top-level table, used exactly as given.
    std::uint64_t root = 0;

    // Physical address of `va`; empty when it is not mapped or a table
    // entry cannot be read from the dump. 4 KiB, 2 MiB and 1 GiB pages.
    std::optional<std::uint64_t> translate(std::uint64_t va) const;

    // Fills `length` bytes of `buffer` from virtual memory (zeros where
    // nothing is mapped or backed) and returns how many bytes the dump
    // supplied. Every 4 KiB piece is translated afresh.
    std::uint64_t read(std::uint64_t va, void* buffer, std::uint64_t length) const;

    // The first page at or after the page holding `va` and below `end` that
    // translate() maps (its page-aligned address); `end` when there is none.
    // It reads the entries exactly as translate() does, but a non-present
    // entry of an upper level passes over its whole span (512 GiB, 1 GiB or
    // 2 MiB) at once, so crossing a huge unmapped range costs a few reads.
    std::uint64_t next_mapped(std::uint64_t va, std::uint64_t end) const;

    // The runs of [start, end) that present entries map to physical pages
    // inside the dump's address range, in address order, adjacent runs
    // merged. The walk skips a whole table's span where an upper entry is
    // not present, so a huge, mostly empty range costs only the tables that
    // exist. At most `max_runs` runs; `*cut` (when given) is set when more
    // were left out.
    struct Run {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
    };
    std::vector<Run> mapped_runs(std::uint64_t start, std::uint64_t end, std::size_t max_runs,
                                 bool* cut = nullptr) const;
};

} // namespace orvik::x86_64
