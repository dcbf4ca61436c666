// Four-level page-table walks and virtual reads over a hand-made table.

#include "memory/paging.hpp"
#include "tests/support/fake_page_tables.hpp"
#include "tests/support/fake_physical.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using orvik::x86_64::PageTable;
using tarvelin::test::FakePageTables;
using tarvelin::test::FakePhysical;

namespace {

constexpr std::uint64_t kMemSize = 8ull << 20; // 8 MiB of "RAM"
constexpr std::uint64_t kRoot = 0x1000;
constexpr std::uint64_t kPool = 0x10000;

// Virtual addresses used by the fixture.
constexpr std::uint64_t kVa4k = 0x00007f0000401000;       // 4 KiB page
constexpr std::uint64_t kVa2m = 0x00007f0000600000;       // 2 MiB page
constexpr std::uint64_t kVa1g = 0xffff888000000000;       // 1 GiB page
constexpr std::uint64_t kVaRun = 0x0000555500000000;      // four consecutive 4 KiB pages
constexpr std::uint64_t kVaOutside = 0x0000555600000000;  // frame beyond the dump
constexpr std::uint64_t kVaGapFrame = 0x0000555700000000; // frame in a gap

class PagingTest : public ::testing::Test {
protected:
    PagingTest() : mem(kMemSize), tables(mem, kRoot, kPool)
    {
        tables.map_4k(kVa4k, 0x300000);
        tables.map_2m(kVa2m, 0x400000);
        tables.map_1g(kVa1g, 0x40000000); // 1 GiB frame: far beyond 8 MiB
        for (int i = 0; i < 4; ++i)
            if (i != 2)
                tables.map_4k(kVaRun + i * 0x1000ull, 0x500000 + i * 0x1000ull);
        tables.map_4k(kVaOutside, 0x7ffff000000);
        tables.map_4k(kVaGapFrame, 0x600000);
        mem.add_gap(0x600000, 0x1000);

        for (std::uint64_t i = 0; i < 0x1000; ++i)
            mem.data()[0x300000 + i] = static_cast<std::uint8_t>(i * 7);
        for (std::uint64_t i = 0; i < 0x4000; ++i)
            mem.data()[0x500000 + i] = static_cast<std::uint8_t>(0x40 + (i >> 12));
    }

    PageTable table() const { return PageTable{&mem, kRoot}; }

    FakePhysical mem;
    FakePageTables tables;
};

TEST_F(PagingTest, TranslatesEachPageSizeAndRejectsWhatIsNotMapped)
{
    struct Case {
        const char* what;
        std::uint64_t va;
        std::optional<std::uint64_t> pa;
    };
    const Case cases[] = {
        {"4 KiB page", kVa4k + 0x123, 0x300123},
        {"2 MiB page keeps 21 low bits", kVa2m + 0x1ABCDE, 0x400000 + 0x1ABCDE},
        {"1 GiB page keeps 30 low bits", kVa1g + 0x3ABCDEF1, 0x40000000 + 0x3ABCDEF1},
        {"bits 48..63 of the address are ignored", (kVa4k & 0xFFFFFFFFFFFFull) | 0xABCD000000000000ull,
         0x300000},
        {"next 4 KiB page has no entry", kVa4k + 0x1000, std::nullopt},
        {"no top-level entry", 0x0000100000000000, std::nullopt},
        {"mapped frame beyond the dump still translates", kVaOutside + 8, 0x7ffff000008},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table().translate(c.va), c.pa) << c.what;
}

TEST_F(PagingTest, OnlyPresentAndPageSizeBitsSteerTheWalk)
{
    // Clearing bit 0 at any level unmaps the address.
    for (int shift : {39, 30, 21, 12}) {
        FakePhysical copy(kMemSize);
        FakePageTables t(copy, kRoot, kPool);
        t.map_4k(kVa4k, 0x300000);
        const std::uint64_t slot = t.entry_address(kVa4k, shift);
        ASSERT_NE(slot, 0u);
        std::uint64_t entry = 0;
        std::memcpy(&entry, copy.data() + slot, 8);
        copy.write_u64(slot, entry & ~1ull);
        EXPECT_EQ((PageTable{&copy, kRoot}.translate(kVa4k)), std::nullopt) << "level " << shift;
    }

    // Bit 7 of a top-level entry is not a page size: the walk goes on.
    const std::uint64_t top = tables.entry_address(kVa4k, 39);
    std::uint64_t entry = 0;
    std::memcpy(&entry, mem.data() + top, 8);
    mem.write_u64(top, entry | 0x80 | (1ull << 63) | 0x60);
    EXPECT_EQ(table().translate(kVa4k + 5), 0x300005u);

    // No-execute, user, accessed and dirty bits of a leaf do not matter.
    tables.map_4k(kVa4k + 0x2000, 0x301000,
                  FakePageTables::kPresent | FakePageTables::kNoExecute | 0x60 | FakePageTables::kUser);
    EXPECT_EQ(table().translate(kVa4k + 0x2010), 0x301010u);
}

TEST_F(PagingTest, EntriesOutsideTheDumpOrInGapsEndTheWalk)
{
    // A second-level table pointer beyond max_address(): its entries read short.
    const std::uint64_t va = 0x0000200000000000;
    tables.set_raw(va, 39, 0x7000000000ull | 1);
    EXPECT_EQ(table().translate(va), std::nullopt);

    // An entry cut by the end of the dump reads short: unmapped, while
    // its full neighbour still maps.
    FakePhysical tiny(0x2FFC);
    tiny.write_u64(0x1000, 0x2000 | 1);                 // top level, slot 0 -> 0x2000
    tiny.write_u64(0x2000 + 510 * 8, 0x40000000 | 0x81); // 1 GiB page
    std::uint8_t cut[4] = {0x81, 0, 0, 0x40};            // first half of a 1 GiB entry
    tiny.write(0x2000 + 511 * 8, cut, sizeof cut);
    EXPECT_EQ((PageTable{&tiny, 0x1000}.translate(510ull << 30)), 0x40000000u);
    EXPECT_EQ((PageTable{&tiny, 0x1000}.translate(511ull << 30)), std::nullopt);

    // A table that lies in a gap of the dump is unreadable.
    const std::uint64_t va3 = 0x0000400000000000;
    tables.set_raw(va3, 39, 0x600000 | 1);
    mem.write_u64(0x600000, 0x300000 | 0x81);
    EXPECT_EQ(table().translate(va3), std::nullopt);

    // A root beyond the dump, and a table without a layer.
    EXPECT_EQ((PageTable{&mem, kMemSize + 0x1000}.translate(kVa4k)), std::nullopt);
    EXPECT_EQ((PageTable{nullptr, kRoot}.translate(kVa4k)), std::nullopt);
}

TEST_F(PagingTest, ReadStraddlingPagesZeroFillsUnmappedAndUnbackedParts)
{
    // 10,000 bytes from 100 bytes before the first boundary of the run:
    // pages 0 (100 bytes), 1 (4,096), 2 (unmapped, 4,096) and 3 (1,708).
    std::vector<std::uint8_t> buffer(10000, 0xEE);
    const std::uint64_t start = kVaRun + 0x1000 - 100;
    EXPECT_EQ(table().read(start, buffer.data(), buffer.size()), 10000u - 4096u);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint64_t page = (0x1000 - 100 + i) >> 12;
        const std::uint8_t want = page == 2 ? 0 : static_cast<std::uint8_t>(0x40 + page);
        ASSERT_EQ(buffer[i], want) << "byte " << i;
    }

    // A mapped frame beyond the dump or in a gap reads as zeros and counts 0.
    std::vector<std::uint8_t> page(4096, 0xEE);
    EXPECT_EQ(table().read(kVaOutside, page.data(), page.size()), 0u);
    EXPECT_EQ(page, std::vector<std::uint8_t>(4096, 0));
    std::fill(page.begin(), page.end(), 0xEE);
    EXPECT_EQ(table().read(kVaGapFrame, page.data(), page.size()), 0u);
    EXPECT_EQ(page, std::vector<std::uint8_t>(4096, 0));

    // Large pages read across their internal 4 KiB boundaries.
    std::vector<std::uint8_t> large(0x3000);
    mem.fill(0x400000 + 0x10000 - 0x800, 0x5A, 0x3000);
    EXPECT_EQ(table().read(kVa2m + 0x10000 - 0x800, large.data(), large.size()), 0x3000u);
    EXPECT_EQ(large, std::vector<std::uint8_t>(0x3000, 0x5A));

    // A zero length reads nothing.
    std::uint8_t untouched = 0xEE;
    EXPECT_EQ(table().read(kVa4k, &untouched, 0), 0u);
    EXPECT_EQ(untouched, 0xEE);
}

TEST_F(PagingTest, ReadOfAPartlyBackedFrameCountsOnlyBackedBytes)
{
    tables.map_4k(0x0000555800000000, 0x700000);
    mem.fill(0x700000, 0x11, 0x1000);
    mem.add_gap(0x700800, 0x100);
    std::vector<std::uint8_t> buffer(0x1000);
    EXPECT_EQ(table().read(0x0000555800000000, buffer.data(), buffer.size()), 0x1000u - 0x100u);
    EXPECT_EQ(buffer[0x7FF], 0x11);
    EXPECT_EQ(buffer[0x800], 0);
    EXPECT_EQ(buffer[0x8FF], 0);
    EXPECT_EQ(buffer[0x900], 0x11);
}

TEST_F(PagingTest, NextMappedFindsWhatTranslateMapsAndCrossesAbsentTablesAtOnce)
{
    constexpr std::uint64_t kUserEnd = 0x0000800000000000;
    struct Case {
        const char* what;
        std::uint64_t va;
        std::uint64_t end;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"a mapped page", kVaRun, kVaRun + 0x4000, kVaRun},
        {"the page that holds the address", kVaRun + 0x1800, kVaRun + 0x4000, kVaRun + 0x1000},
        {"an unmapped page is passed over", kVaRun + 0x2000, kVaRun + 0x4000, kVaRun + 0x3000},
        {"none before the end", kVaRun + 0x2000, kVaRun + 0x3000, kVaRun + 0x3000},
        {"an empty range", kVaRun, kVaRun, kVaRun},
        {"the first of the user half", 0, kUserEnd, kVaRun},
        {"a frame beyond the dump still maps", kVaRun + 0x4000, kUserEnd, kVaOutside},
        {"a frame in a gap still maps", kVaOutside + 0x1000, kUserEnd, kVaGapFrame},
        {"across many absent tables", kVaGapFrame + 0x1000, kUserEnd, kVa4k},
        {"a 2 MiB page", kVa4k + 0x1000, kUserEnd, kVa2m},
        {"inside a 2 MiB page", kVa2m + 0x1FF005, kUserEnd, kVa2m + 0x1FF000},
        {"nothing after the last", kVa2m + 0x200000, kUserEnd, kUserEnd},
        {"a 1 GiB page", 0xffff800000000000, ~0ULL, kVa1g},
        {"past the top of the address space", kVa1g + 0x40000000, ~0ULL, ~0ULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table().next_mapped(c.va, c.end), c.want) << c.what;
    EXPECT_EQ((PageTable{nullptr, kRoot}.next_mapped(kVaRun, kVaRun + 0x4000)), kVaRun + 0x4000u);

    // Page by page, it agrees with translate() over a stretch with a 4 KiB
    // page, a gap and a 2 MiB page.
    const std::uint64_t lo = kVa4k - 0x10000;
    const std::uint64_t hi = kVa2m + 0x210000;
    std::uint64_t first_mapped = hi;
    for (std::uint64_t page = hi; page > lo;) {
        page -= 0x1000;
        if (table().translate(page))
            first_mapped = page;
        ASSERT_EQ(table().next_mapped(page + 0x10, hi), first_mapped) << std::hex << page;
    }

    // A run of missing entries is passed over with one read of the table
    // that holds them, after the walk down to the first of them.
    struct Cost {
        const char* what;
        std::uint64_t va;
        std::uint64_t end;
        std::uint64_t reads;
    };
    const Cost costs[] = {
        {"missing top-level entries", 0x0000100000000000, kVaRun & ~((1ULL << 39) - 1), 2},
        {"missing second-level entries", kVaRun + (1ULL << 30), kVaOutside, 3},
        {"missing last-level entries", kVaRun + 0x4000, kVaRun + 0x200000, 5},
    };
    for (const Cost& c : costs) {
        const std::uint64_t before = mem.reads();
        EXPECT_EQ(table().next_mapped(c.va, c.end), c.end) << c.what;
        EXPECT_EQ(mem.reads() - before, c.reads) << c.what;
    }
}

} // namespace
