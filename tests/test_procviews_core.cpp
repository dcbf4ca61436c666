// The streamed ELF core of a process: layout, extended numbering, reads over
// the header and segment boundaries, unmapped pages, concurrent readers, and
// acceptance by readelf.

#include "linux/process/elf_core_stream.hpp"
#include "memory/paging.hpp"
#include "tests/support/fake_page_tables.hpp"
#include "tests/support/fake_physical.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using orvik::linux::ElfCoreStream;
using orvik::linux::Vma;
using tarvelin::test::FakePageTables;
using tarvelin::test::FakePhysical;

constexpr std::uint64_t R = orvik::linux::kVmaRead, W = orvik::linux::kVmaWrite, X = orvik::linux::kVmaExec;

template <typename T>
T field(const std::vector<std::uint8_t>& bytes, std::uint64_t at)
{
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::vector<std::uint8_t> read_all(ElfCoreStream& core, std::uint64_t offset, std::uint64_t length)
{
    std::vector<std::uint8_t> bytes(length, 0xCC);
    const std::uint64_t got = core.read(offset, bytes.data(), length);
    bytes.resize(got);
    return bytes;
}

// A process image: memory, page tables and pattern-filled user pages.
struct Image {
    FakePhysical memory{32ULL << 20};
    FakePageTables tables{memory, 0x1000, 0x2000};
    orvik::x86_64::PageTable table{&memory, 0x1000};
    std::uint64_t next_pa = 0x400000;

    // Maps `pages` pages at `va`, each filled with the byte (page index + seed).
    void map(std::uint64_t va, std::uint64_t pages, std::uint8_t seed)
    {
        for (std::uint64_t i = 0; i < pages; ++i) {
            tables.map_4k(va + i * 4096, next_pa);
            memory.fill(next_pa, static_cast<std::uint8_t>(seed + i), 4096);
            next_pa += 4096;
        }
    }

    // Maps `pages` pages at `va`, all onto one shared page (cheap in memory).
    void map_shared(std::uint64_t va, std::uint64_t pages)
    {
        for (std::uint64_t i = 0; i < pages; ++i)
            tables.map_4k(va + i * 4096, kSharedPage);
    }
    static constexpr std::uint64_t kSharedPage = 0x300000;

    std::unique_ptr<ElfCoreStream> core(std::vector<Vma> areas)
    {
        orvik::linux::Process process;
        process.pid = 4242;
        process.comm = "victim";
        return std::make_unique<ElfCoreStream>(table, process, std::move(areas));
    }
};

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(ProcviewsCore, LayoutOfThreeAreas)
{
    Image image;
    image.map(0x400000, 2, 0x10);
    image.map(0x600000, 1, 0x20);
    image.map(0x7ff000, 3, 0x30);
    // Unreadable areas and empty ones are not part of the file.
    auto core = image.core({{0x400000, 0x402000, R | X, 0, 0},
                            {0x500000, 0x501000, W, 0, 0},
                            {0x600000, 0x601000, R | W, 0, 0},
                            {0x700000, 0x700000, R, 0, 0},
                            {0x7ff000, 0x802000, R, 0, 0}});
    ASSERT_EQ(core->size(), 28672u);
    const auto header = read_all(*core, 0, 4096);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "\x7f" "ELF");
    EXPECT_EQ(header[4], 2);
    EXPECT_EQ(header[5], 1);
    EXPECT_EQ(field<std::uint16_t>(header, 16), 4);  // ET_CORE
    EXPECT_EQ(field<std::uint16_t>(header, 18), 62); // x86-64
    EXPECT_EQ(field<std::uint64_t>(header, 32), 64u);
    EXPECT_EQ(field<std::uint64_t>(header, 40), 0u);
    EXPECT_EQ(field<std::uint16_t>(header, 56), 3);
    EXPECT_EQ(field<std::uint16_t>(header, 60), 0);
    const std::uint64_t offsets[] = {4096, 12288, 16384};
    const std::uint32_t flags[] = {5, 6, 4};
    const std::uint64_t vaddrs[] = {0x400000, 0x600000, 0x7ff000};
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t at = 64 + 56 * i;
        EXPECT_EQ(field<std::uint32_t>(header, at), 1u);
        EXPECT_EQ(field<std::uint32_t>(header, at + 4), flags[i]);
        EXPECT_EQ(field<std::uint64_t>(header, at + 8), offsets[i]);
        EXPECT_EQ(field<std::uint64_t>(header, at + 16), vaddrs[i]);
        EXPECT_EQ(field<std::uint64_t>(header, at + 48), 4096u);
    }
    for (std::size_t i = 64 + 56 * 3; i < header.size(); ++i)
        ASSERT_EQ(header[i], 0) << i;

    auto none = image.core({{0x400000, 0x401000, W, 0, 0}});
    EXPECT_EQ(none->size(), 4096u);
    EXPECT_EQ(field<std::uint16_t>(read_all(*none, 0, 64), 56), 0);
}

TEST(ProcviewsCore, HeaderRegionGrowsByPages)
{
    Image image;
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 4096}, {72, 4096}, {73, 8192}, {145, 8192}, {146, 12288}};
    for (const auto& [count, header] : cases) {
        std::vector<Vma> areas;
        for (std::uint64_t i = 0; i < count; ++i)
            areas.push_back({0x10000000 + i * 0x1000, 0x10001000 + i * 0x1000, R, 0, 0});
        image.map_shared(0x10000000, count);
        auto core = image.core(areas);
        EXPECT_EQ(core->header_size(), header) << count;
        EXPECT_EQ(core->size(), header + count * 4096) << count;
    }
}

TEST(ProcviewsCore, ReadsAcrossTheHeaderSegmentsAndTheEnd)
{
    Image image;
    image.map(0x400000, 2, 0x10);
    image.map(0x600000, 1, 0x40);
    auto core = image.core({{0x400000, 0x402000, R, 0, 0}, {0x600000, 0x601000, R, 0, 0}});
    const std::uint64_t total = core->size();
    ASSERT_EQ(total, 4096u + 3 * 4096);

    // From the last 16 header bytes into segment 0.
    auto bytes = read_all(*core, 4096 - 16, 32);
    ASSERT_EQ(bytes.size(), 32u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], 0);
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(bytes[i], 0x10);

    // Across the boundary between segment 0 (second page) and segment 1.
    bytes = read_all(*core, 4096 + 8192 - 4, 8);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x11, 0x11, 0x11, 0x11, 0x40, 0x40, 0x40, 0x40}));

    // Near the end: short count, zeros after it; at the end: nothing.
    std::vector<std::uint8_t> buffer(100, 0xCC);
    EXPECT_EQ(core->read(total - 10, buffer.data(), buffer.size()), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buffer[i], 0x40);
    for (int i = 10; i < 100; ++i)
        ASSERT_EQ(buffer[i], 0);
    std::fill(buffer.begin(), buffer.end(), 0xCC);
    EXPECT_EQ(core->read(total, buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(100, 0));
}

TEST(ProcviewsCore, UnmappedAndUncapturedPagesReadAsZeros)
{
    Image image;
    // An area of four pages: mapped, unmapped, mapped onto a page the dump
    // does not hold, mapped.
    image.map(0x800000, 1, 0x21);
    image.map(0x802000, 1, 0x23);
    image.map(0x803000, 1, 0x24);
    const std::uint64_t hole_pa = image.next_pa - 2 * 4096;
    image.memory.add_gap(hole_pa, 4096);
    auto core = image.core({{0x800000, 0x804000, R, 0, 0}});
    const auto bytes = read_all(*core, 4096, 4 * 4096);
    ASSERT_EQ(bytes.size(), 4u * 4096);
    const std::uint8_t expect[] = {0x21, 0x00, 0x00, 0x24};
    for (int page = 0; page < 4; ++page)
        for (int i = 0; i < 4096; i += 511)
            ASSERT_EQ(bytes[page * 4096 + i], expect[page]) << "page " << page;
}

TEST(ProcviewsCore, ConcurrentReadersSeeTheSameBytes)
{
    Image image;
    std::vector<Vma> areas;
    for (std::uint64_t i = 0; i < 24; ++i) {
        image.map(0x1000000 + i * 0x10000, 3, static_cast<std::uint8_t>(i * 7));
        areas.push_back({0x1000000 + i * 0x10000, 0x1003000 + i * 0x10000, R, 0, 0});
    }
    auto reference = image.core(areas);
    const auto expected = read_all(*reference, 0, reference->size());
    auto shared = image.core(areas);

    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            std::vector<std::uint8_t> buffer(20000);
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t offset = rng() % expected.size();
                const std::uint64_t length = 1 + rng() % buffer.size();
                const std::uint64_t got = shared->read(offset, buffer.data(), length);
                if (got != std::min<std::uint64_t>(length, expected.size() - offset) ||
                    std::memcmp(buffer.data(), expected.data() + offset, got) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ProcviewsCore, ExtendedNumberingStartsAtPnXnum)
{
    Image image;
    // 0xffff in e_phnum always means "see section header 0", so a count of
    // exactly 65,535 needs the extension too.
    for (const std::uint64_t count : {std::uint64_t{65'534}, std::uint64_t{65'535}}) {
        std::vector<Vma> areas;
        for (std::uint64_t i = 0; i < count; ++i)
            areas.push_back({0x10000000 + i * 0x1000, 0x10001000 + i * 0x1000, R, 0, 0});
        image.map_shared(0x10000000, count);
        auto core = image.core(areas);
        const auto header = read_all(*core, 0, 64);
        const bool extended = count == 65'535;
        EXPECT_EQ(field<std::uint16_t>(header, 56), extended ? 0xffff : count) << count;
        EXPECT_EQ(field<std::uint16_t>(header, 60), extended ? 1 : 0) << count;
        if (extended) {
            const auto shdr = read_all(*core, field<std::uint64_t>(header, 40), 64);
            EXPECT_EQ(field<std::uint32_t>(shdr, 44), count);
        }
    }
}

// More segments than e_phnum can count: PN_XNUM in e_phnum and the true
// count in sh_info of one section header, and readelf reads them all.
TEST(ProcviewsCore, ExtendedNumberingForSeventyThousandAreas)
{
    Image image;
    constexpr std::uint64_t kCount = 70'000;
    std::vector<Vma> areas;
    for (std::uint64_t i = 0; i < kCount; ++i) {
        areas.push_back({0x10000000 + i * 0x2000, 0x10001000 + i * 0x2000, R | (i % 2 ? W : 0), 0, 0});
        image.map_shared(0x10000000 + i * 0x2000, 1);
    }
    auto core = image.core(areas);

    const std::uint64_t phdrs_end = 64 + 56 * kCount;
    const std::uint64_t header_size = (phdrs_end + 64 + 4095) / 4096 * 4096;
    ASSERT_EQ(core->header_size(), header_size);
    EXPECT_EQ(core->size(), header_size + kCount * 4096);
    const auto header = read_all(*core, 0, header_size);
    EXPECT_EQ(field<std::uint16_t>(header, 56), 0xffff);
    EXPECT_EQ(field<std::uint64_t>(header, 40), phdrs_end); // e_shoff
    EXPECT_EQ(field<std::uint16_t>(header, 58), 64);        // e_shentsize
    EXPECT_EQ(field<std::uint16_t>(header, 60), 1);         // e_shnum
    EXPECT_EQ(field<std::uint16_t>(header, 62), 0);         // e_shstrndx
    EXPECT_EQ(field<std::uint32_t>(header, phdrs_end + 4), 0u);          // SHT_NULL
    EXPECT_EQ(field<std::uint32_t>(header, phdrs_end + 44), kCount);     // sh_info
    const std::uint64_t last = 64 + 56 * (kCount - 1);
    EXPECT_EQ(field<std::uint64_t>(header, last + 8), header_size + (kCount - 1) * 4096);
    EXPECT_EQ(field<std::uint64_t>(header, last + 16), areas.back().start);

    // A sparse file of the full size with only the header written.
    const auto path = std::filesystem::temp_directory_path() /
                      ("procviews-xnum-" + std::to_string(::getpid()) + ".core");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    std::filesystem::resize_file(path, core->size());
    const std::string listing = run("readelf -h -l -W " + path.string());
    std::filesystem::remove(path);
    EXPECT_NE(listing.find("Number of program headers:         65535 (70000)"), std::string::npos)
        << listing.substr(0, 2000);
    std::size_t loads = 0;
    for (std::size_t at = listing.find("\n  LOAD "); at != std::string::npos; at = listing.find("\n  LOAD ", at + 1))
        ++loads;
    EXPECT_EQ(loads, kCount);
    EXPECT_EQ(listing.find("Error"), std::string::npos) << listing.substr(0, 2000);
    EXPECT_EQ(listing.find("Warning"), std::string::npos) << listing.substr(0, 2000);
}

// An area's bytes in the file end with its last mapped page: an area
// stretched far past what its page table maps (damage, or memory never
// touched) adds only what is mapped, and p_memsz keeps the whole area.
TEST(ProcviewsCore, AreasHoldOnlyUpToTheirLastMappedPage)
{
    Image image;
    image.map(0x400000, 2, 0x10);
    constexpr std::uint64_t kSecond = 0x2000000000; // 128 GiB
    image.map(kSecond + 0x3000, 1, 0x20);           // its first three pages are not mapped
    constexpr std::uint64_t kThird = 0x40000000000;  // 4 TiB
    auto core = image.core({{0x400000, 0x400000 + (100ULL << 30), R, 0, 0},
                            {kSecond, kSecond + (1ULL << 40), R | W, 0, 0},
                            {kThird, kThird + (1ULL << 45), R, 0, 0}});
    EXPECT_EQ(core->size(), 4096U + 2 * 4096 + 4 * 4096);
    EXPECT_FALSE(core->walk_cut());
    const auto header = read_all(*core, 0, 4096);
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 32), 8192U);        // p_filesz
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 40), 100ULL << 30); // p_memsz
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 56 + 32), 4 * 4096U);
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 112 + 32), 0U);
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 112 + 40), 1ULL << 45);
    EXPECT_EQ(field<std::uint64_t>(header, 64 + 112 + 8), 4096U + 6 * 4096); // after the others
    const auto bytes = read_all(*core, 4096 + 2 * 4096 + 3 * 4096, 4096);
    ASSERT_EQ(bytes.size(), 4096U);
    EXPECT_EQ(bytes.front(), 0x20);
}

} // namespace
