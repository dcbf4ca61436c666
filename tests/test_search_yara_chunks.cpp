// The chunks the YARA scan reads from a memory area: the same chunks and
// bytes as the plain walk that reads 64 KiB at a time and steps 4 KiB past
// a read that gives nothing, at a cost that follows the present pages.

#include "linux/process/vma.hpp"
#include "linux/search/yara_chunks.hpp"
#include "linux/search/yara_scan.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fake_page_tables.hpp"
#include "tests/support/fake_physical.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvik::linux::kYaraChunk;
using orvik::linux::kYaraSkipStep;
using orvik::linux::YaraAreaChunks;
using orvik::x86_64::PageTable;
using tarvelin::test::FakePageTables;
using tarvelin::test::FakePhysical;

struct SeenChunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const SeenChunk&) const = default;
};

// The plain walk, one 4 KiB step at a time over what reads as nothing.
std::vector<SeenChunk> stepwise_chunks(const PageTable& table, std::uint64_t start, std::uint64_t end)
{
    std::vector<SeenChunk> chunks;
    std::vector<std::uint8_t> buffer(kYaraChunk);
    std::uint64_t offset = 0;
    std::uint64_t remaining = end - start;
    while (remaining > 0) {
        const std::uint64_t want = std::min(remaining, kYaraChunk);
        const std::uint64_t len = std::min(table.read(start + offset, buffer.data(), want), want);
        if (len == 0) {
            const std::uint64_t step = std::min(remaining, kYaraSkipStep);
            offset += step;
            remaining -= step;
            continue;
        }
        chunks.push_back({offset, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len)}});
        offset += len;
        remaining -= len;
    }
    return chunks;
}

std::vector<SeenChunk> area_chunks(const PageTable& table, std::uint64_t start, std::uint64_t end)
{
    std::vector<SeenChunk> chunks;
    std::vector<std::uint8_t> buffer(kYaraChunk, 0xEE);
    YaraAreaChunks walk(table, start, end);
    while (const auto chunk = walk.next(buffer.data()))
        chunks.push_back(
            {chunk->offset, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(chunk->length)}});
    return chunks;
}

constexpr std::uint64_t kMemSize = 24ULL << 20;
constexpr std::uint64_t kRoot = 0x1000;
constexpr std::uint64_t kPool = 0x10000;
constexpr std::uint64_t kFrames = 0x1000000; // data frames from 16 MiB on

// A page table with the layout a case draws in it; every mapped frame
// holds bytes of its own.
struct Layout {
    FakePhysical mem{kMemSize};
    FakePageTables tables{mem, kRoot, kPool};
    std::uint64_t next_frame = kFrames;

    void map(std::uint64_t va, std::uint64_t pages = 1)
    {
        for (std::uint64_t i = 0; i < pages; ++i) {
            tables.map_4k(va + i * 0x1000, next_frame);
            for (std::uint64_t b = 0; b < 0x1000; b += 8)
                mem.write_u64(next_frame + b, (va + i * 0x1000 + b) ^ 0x5A5A5A5A5A5A5A5Aull);
            next_frame += 0x1000;
        }
    }
    void map_2m(std::uint64_t va)
    {
        next_frame = (next_frame + 0x1FFFFF) & ~0x1FFFFFull;
        tables.map_2m(va, next_frame);
        mem.fill(next_frame, 0x3C, 0x200000);
        next_frame += 0x200000;
    }
    PageTable table() const { return PageTable{&mem, kRoot}; }
};

constexpr std::uint64_t kBase = 0x0000555500000000;
constexpr std::uint64_t kMiB = 1ULL << 20;

TEST(YaraChunks, SameChunksAndBytesAsTheStepwiseWalk)
{
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t end;
        std::function<void(Layout&)> draw;
    };
    const std::vector<Case> cases = {
        {"fully present", kBase, kBase + 0x40000, [](Layout& l) { l.map(kBase, 0x40); }},
        {"absent pages inside chunks read as zeros", kBase, kBase + 0x40000,
         [](Layout& l) {
             l.map(kBase + 0x3000, 2);
             l.map(kBase + 0xF000, 1);
             l.map(kBase + 0x11000, 0x10);
             l.map(kBase + 0x3F000, 1);
         }},
        {"nothing present", kBase, kBase + 0x100000, [](Layout&) {}},
        {"a few pages in 256 MiB", kBase, kBase + 256 * kMiB,
         [](Layout& l) {
             l.map(kBase + 0x5000);
             l.map(kBase + 100 * kMiB + 0x7000, 3);
             l.map(kBase + 256 * kMiB - 0x1000);
         }},
        {"across an absent top-level entry", (1ULL << 39) - 64 * kMiB, (1ULL << 39) + 64 * kMiB,
         [](Layout& l) {
             l.map((1ULL << 39) - 0x2000);
             l.map((1ULL << 39) + 0x1000);
             l.map((1ULL << 39) + 63 * kMiB);
         }},
        {"across an absent 1 GiB table", kBase + 0x3FFF0000, kBase + 0x80020000,
         [](Layout& l) {
             l.map(kBase + 0x3FFFF000);
             l.map(kBase + 0x80010000);
         }},
        {"pages mapped to frames the dump lacks", kBase, kBase + 0x60000,
         [](Layout& l) {
             l.tables.map_4k(kBase + 0x2000, kMemSize + 0x10000); // beyond the dump
             l.map(kBase + 0x8000, 2);
             l.tables.map_4k(kBase + 0xA000, kFrames - 0x1000); // a gap
             l.mem.add_gap(kFrames - 0x1000, 0x1000);
             l.tables.map_4k(kBase + 0x40000, kMemSize + 0x20000);
         }},
        {"a 2 MiB page and an end inside a chunk", kBase + 0x1F8000, kBase + 0x401234,
         [](Layout& l) {
             l.map(kBase + 0x1F9000);
             l.map_2m(kBase + 0x200000);
         }},
        {"an area that starts inside a page", kBase + 0x800, kBase + 0x30800,
         [](Layout& l) {
             l.map(kBase, 2);
             l.map(kBase + 0x20000, 1);
             l.map(kBase + 0x30000, 1);
         }},
        {"an area shorter than a page", kBase + 0x10, kBase + 0x20, [](Layout& l) { l.map(kBase); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        c.draw(layout);
        const std::vector<SeenChunk> want = stepwise_chunks(layout.table(), c.start, c.end);
        const std::vector<SeenChunk> got = area_chunks(layout.table(), c.start, c.end);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(got[i] == want[i]) << "chunk " << i << " at offset " << std::hex << want[i].offset
                                           << " (got " << got[i].offset << ")";
    }
}

// Crossing what is not mapped costs reads by the tables that exist and the
// pages that are present, not by the size of the area.
TEST(YaraChunks, CostFollowsThePresentPages)
{
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::uint64_t> present; // offsets of isolated present pages
    };
    const Case cases[] = {
        {"256 MiB, nothing present", 256 * kMiB, {}},
        {"256 MiB, three pages", 256 * kMiB, {0x5000, 100 * kMiB, 256 * kMiB - 0x1000}},
        {"64 MiB, three pages", 64 * kMiB, {0x5000, 40 * kMiB, 64 * kMiB - 0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout;
        for (std::uint64_t offset : c.present)
            layout.map(kBase + offset);
        const std::uint64_t before = layout.mem.reads();
        const std::vector<SeenChunk> got = area_chunks(layout.table(), kBase, kBase + c.size);
        const std::uint64_t reads = layout.mem.reads() - before;
        // Each isolated page is read by at most 16 chunks' reads, of at most
        // 16 pages each; each absent 2 MiB table costs one look-up.
        const std::uint64_t bound = 16 * 16 * 4 * c.present.size() + 4 * (c.size >> 21) + 64;
        EXPECT_LE(reads, bound);
        std::uint64_t bytes = 0;
        for (const SeenChunk& chunk : got)
            bytes += chunk.bytes.size();
        EXPECT_LE(bytes, 16 * 0x1000 * c.present.size());
        EXPECT_EQ(got.empty(), c.present.empty());

        // The stepwise walk reads every page of every 4 KiB step's 64 KiB.
        const std::uint64_t stepwise_before = layout.mem.reads();
        EXPECT_TRUE(stepwise_chunks(layout.table(), kBase, kBase + c.size) == got);
        EXPECT_GT(layout.mem.reads() - stepwise_before, 100 * reads);
    }
}


// On the real guests, in formats with and without holes, every area of
// every process is cut into the same chunks with the same bytes.
TEST(YaraChunks, RealGuestsGiveTheStepwiseChunks)
{
    TARVELIN_REQUIRE_CORPUS();
    std::vector<std::filesystem::path> dumps;
    const auto guest_a = *tarvelin::test::corpus_dir();
    dumps = {guest_a / "guest-a.raw", guest_a / "guest-a.lime"};
    if (const auto guest_c = tarvelin::test::corpus_guest_dir("guest-c"))
        dumps.insert(dumps.end(), {*guest_c / "guest-c.raw", *guest_c / "guest-c.elf"});
    for (const auto& dump : dumps) {
        SCOPED_TRACE(dump.string());
        orvik::Engine::Options options;
        options.dump = dump;
        options.symbols = tarvelin::test::corpus_isf();
        options.http_cache = false;
        const auto engine = orvik::Engine::create(options);
        const orvik::linux::KernelView view = engine->view();
        std::uint64_t areas = 0;
        std::uint64_t chunks = 0;
        for (const orvik::linux::Process& process : engine->processes) {
            if (process.mm == 0)
                continue;
            const std::uint64_t root = orvik::linux::resolve_user_pgd(view, process);
            if (root == 0)
                continue;
            const PageTable table{view.layer, root};
            for (const orvik::linux::Vma& area : orvik::linux::list_areas(view, process).areas) {
                if (!orvik::linux::yara_scans_area(area))
                    continue;
                const std::vector<SeenChunk> got = area_chunks(table, area.start, area.end);
                ASSERT_TRUE(got == stepwise_chunks(table, area.start, area.end))
                    << "pid " << process.pid << " area " << std::hex << area.start;
                ++areas;
                chunks += got.size();
            }
        }
        EXPECT_GT(areas, 100u);
        EXPECT_GT(chunks, 100u);
    }
}

} // namespace
