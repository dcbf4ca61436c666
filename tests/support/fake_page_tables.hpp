#pragma once
// Builds x86-64 four-level page tables inside a FakePhysical, for tests of
// anything that translates virtual addresses.
//
//   FakePhysical mem(16 << 20);
//   FakePageTables tables(mem, /*root=*/0x1000, /*pool=*/0x2000);
//   tables.map_4k(0x400000, 0x800000);
//   orvik::x86_64::PageTable table{&mem, tables.root()};

#include "tests/support/fake_physical.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarvelin::test {

class FakePageTables {
public:
    static constexpr std::uint64_t kPresent = 1;
    static constexpr std::uint64_t kWritable = 2;
    static constexpr std::uint64_t kUser = 4;
    static constexpr std::uint64_t kLarge = 0x80;
    static constexpr std::uint64_t kNoExecute = 1ull << 63;

    // The top-level table sits at `root`; intermediate tables are taken
    // one 4 KiB page at a time from `pool` upwards.
    FakePageTables(FakePhysical& memory, std::uint64_t root, std::uint64_t pool)
        : memory_(memory), root_(root), next_table_(pool)
    {
        clear_table(root_);
    }

    std::uint64_t root() const { return root_; }

    void map_4k(std::uint64_t va, std::uint64_t pa, std::uint64_t flags = kPresent | kWritable)
    {
        const std::uint64_t pd = table_at(table_at(root_, va, 39), va, 30);
        const std::uint64_t pt = table_at(pd, va, 21);
        set_entry(pt, va, 12, (pa & ~0xFFFull) | flags);
    }

    void map_2m(std::uint64_t va, std::uint64_t pa, std::uint64_t flags = kPresent | kWritable)
    {
        const std::uint64_t pd = table_at(table_at(root_, va, 39), va, 30);
        set_entry(pd, va, 21, (pa & ~0x1FFFFFull) | flags | kLarge);
    }

    void map_1g(std::uint64_t va, std::uint64_t pa, std::uint64_t flags = kPresent | kWritable)
    {
        const std::uint64_t pdpt = table_at(root_, va, 39);
        set_entry(pdpt, va, 30, (pa & ~0x3FFFFFFFull) | flags | kLarge);
    }

    // Writes a raw entry at the given level (39, 30, 21 or 12) of the walk
    // for `va`, creating the tables above it; for crafting odd entries.
    void set_raw(std::uint64_t va, int level_shift, std::uint64_t entry)
    {
        std::uint64_t table = root_;
        for (int shift = 39; shift > level_shift; shift -= 9)
            table = table_at(table, va, shift);
        set_entry(table, va, level_shift, entry);
    }

    // Physical address of the entry for `va` at a level, or 0 when the
    // tables above it do not exist.
    std::uint64_t entry_address(std::uint64_t va, int level_shift) const
    {
        std::uint64_t table = root_;
        for (int shift = 39; shift > level_shift; shift -= 9) {
            const std::uint64_t entry = read_u64(table + index(va, shift) * 8);
            if ((entry & kPresent) == 0)
                return 0;
            table = entry & 0xFFFFFFFFFF000ull;
        }
        return table + index(va, level_shift) * 8;
    }

private:
    static std::uint64_t index(std::uint64_t va, int shift) { return (va >> shift) & 0x1FF; }

    std::uint64_t read_u64(std::uint64_t address) const
    {
        std::uint64_t value = 0;
        std::memcpy(&value, memory_.data() + address, 8);
        return value;
    }

    void clear_table(std::uint64_t table) { memory_.fill(table, 0, 4096); }

    void set_entry(std::uint64_t table, std::uint64_t va, int shift, std::uint64_t entry)
    {
        memory_.write_u64(table + index(va, shift) * 8, entry);
    }

    // The next-level table that the entry for `va` in `table` points to,
    // created when absent.
    std::uint64_t table_at(std::uint64_t table, std::uint64_t va, int shift)
    {
        const std::uint64_t slot = table + index(va, shift) * 8;
        const std::uint64_t entry = read_u64(slot);
        if (entry & kPresent) {
            if (entry & kLarge && shift != 39)
                throw std::logic_error("FakePageTables: a large page is in the way");
            return entry & 0xFFFFFFFFFF000ull;
        }
        const std::uint64_t fresh = next_table_;
        next_table_ += 4096;
        clear_table(fresh);
        memory_.write_u64(slot, fresh | kPresent | kWritable | kUser);
        return fresh;
    }

    FakePhysical& memory_;
    std::uint64_t root_;
    std::uint64_t next_table_;
};

} // namespace tarvelin::test
