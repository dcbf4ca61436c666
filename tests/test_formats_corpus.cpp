// The dump formats on the real corpus snapshot: every format of guest-a
// gives the captured ranges that the corpus README describes, and reads
// through every format equal the raw image's bytes at the same physical
// address (LiME's partial last pages excepted, which its writer zeroes).
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "tests/support/corpus.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orvik::PhysicalLayer;
using RangeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // start, length

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMiB = 1 << 20;

fs::path dump(const char* name) { return *tarvelin::test::corpus_dir() / name; }

// Top-level "System RAM" lines of an iomem file, as {start, length}.
RangeList system_ram(const fs::path& iomem)
{
    RangeList out;
    for (const auto& line : tarvelin::test::read_lines(iomem)) {
        if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])))
            continue;
        const auto sep = line.find(" : ");
        if (sep == std::string::npos || line.substr(sep + 3) != "System RAM")
            continue;
        const auto dash = line.find('-');
        const std::uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(line.substr(dash + 1, sep - dash - 1), nullptr, 16);
        out.emplace_back(start, end - start + 1);
    }
    return out;
}

RangeList ranges_of(const PhysicalLayer& layer)
{
    RangeList out;
    for (const auto& r : layer.ranges())
        out.emplace_back(r.start, r.length);
    return out;
}

// Adjacent ranges joined (AVML lists one range per frame).
RangeList merged(RangeList in)
{
    RangeList out;
    for (const auto& r : in) {
        if (!out.empty() && out.back().first + out.back().second == r.first)
            out.back().second += r.second;
        else if (r.second != 0)
            out.push_back(r);
    }
    return out;
}

// QEMU's dump-guest-memory layout for `-machine q35 -m 256` (README).
const RangeList kElfLoads = {
    {0x0, 0xa0000}, {0xc0000, 0xfffffff + 1 - 0xc0000}, {0xfd000000, 0x1000000}, {0xfffc0000, 0x40000}};

std::unique_ptr<PhysicalLayer> open_quiet(const fs::path& path, bool mapped = true)
{
    std::unique_ptr<orvik::MemorySource> source;
    if (mapped)
        source = orvik::try_open_block_cached_source(path);
    if (!source)
        source = orvik::open_file_memory_source(path);
    testing::internal::CaptureStderr();
    auto layer = orvik::open_physical_layer(std::move(source));
    testing::internal::GetCapturedStderr();
    return layer;
}

// The raw image read directly with pread, independent of any layer.
class RawImage {
public:
    explicit RawImage(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path.string());
        size_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
    }
    ~RawImage() { ::close(fd_); }
    std::uint64_t size() const { return size_; }
    void copy(std::uint64_t address, std::uint8_t* out, std::uint64_t length) const
    {
        std::uint64_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(address + done));
            if (n <= 0)
                throw std::runtime_error("pread failed on the raw image");
            done += static_cast<std::uint64_t>(n);
        }
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// What a layer backed by `ranges` must return for a window: the raw image's
// bytes inside the ranges (zero in `zeroed`), zero elsewhere; and the count.
std::uint64_t expected(const RawImage& raw, const RangeList& ranges, const RangeList& zeroed,
                       std::uint64_t address, std::uint64_t length, std::vector<std::uint8_t>& out)
{
    out.assign(length, 0);
    std::uint64_t backed = 0;
    for (const auto& [start, len] : ranges) {
        const std::uint64_t lo = std::max(start, address);
        const std::uint64_t hi = std::min(start + len, address + length);
        if (lo >= hi)
            continue;
        backed += hi - lo;
        const std::uint64_t copy_hi = std::min(hi, raw.size());
        if (lo < copy_hi)
            raw.copy(lo, out.data() + (lo - address), copy_hi - lo);
    }
    for (const auto& [start, len] : zeroed) {
        const std::uint64_t lo = std::max(start, address);
        const std::uint64_t hi = std::min(start + len, address + length);
        if (lo < hi)
            std::memset(out.data() + (lo - address), 0, hi - lo);
    }
    return backed;
}

// The partial last page of each range, which LiME writers store as zeros.
RangeList partial_tails(const RangeList& ranges)
{
    RangeList out;
    for (const auto& [start, len] : ranges)
        if (len % kPage != 0)
            out.emplace_back(start + len / kPage * kPage, len % kPage);
    return out;
}

struct Format {
    const char* file;
    std::string name;
    RangeList ranges;  // what backs reads
    RangeList zeroed;  // backed but written as zeros
};

std::vector<Format> corpus_formats()
{
    const RangeList ram = system_ram(dump("truth/proc/iomem"));
    return {
        {"guest-a.raw", "raw", {{0, 256 * kMiB}}, {}},
        {"guest-a.elf", "kdump (ELF64 core)", kElfLoads, {}},
        {"guest-a.lime", "lime", ram, partial_tails(ram)},
        {"guest-a.avml", "avml", ram, {}},
    };
}

TEST(FormatsCorpus, EachFormatGivesTheCapturedRanges)
{
    TARVELIN_REQUIRE_CORPUS();
    const RangeList ram = system_ram(dump("truth/proc/iomem"));
    ASSERT_EQ(ram.size(), 2u) << "README: 0x1000-0x9fbff and 0x100000-0xffd8fff";
    EXPECT_EQ(ram[0].first, 0x1000u);

    auto raw = orvik::open_dump(dump("guest-a.raw"));
    EXPECT_EQ(raw->format_name(), "raw");
    EXPECT_EQ(ranges_of(*raw), (RangeList{{0, 256 * kMiB}}));
    EXPECT_EQ(raw->max_address(), 256 * kMiB);

    std::unique_ptr<PhysicalLayer> elf;
    testing::internal::CaptureStderr();
    elf = orvik::open_dump(dump("guest-a.elf"));
    const std::string elf_status = testing::internal::GetCapturedStderr();
    EXPECT_EQ(elf->format_name(), "kdump (ELF64 core)");
    EXPECT_EQ(ranges_of(*elf), kElfLoads);
    EXPECT_EQ(elf->max_address(), 0x100000000u);
    EXPECT_NE(elf_status.find("Format: ELF (probable kdump ET_CORE)\n"), std::string::npos) << elf_status;
    EXPECT_NE(elf_status.find("Format: kdump (ELF64 core) — 4 PT_LOAD ranges, VMCOREINFO present PT_NOTE\n"),
              std::string::npos)
        << elf_status;

    auto lime = orvik::open_dump(dump("guest-a.lime"));
    EXPECT_EQ(lime->format_name(), "lime");
    EXPECT_EQ(ranges_of(*lime), ram);
    EXPECT_EQ(lime->max_address(), ram.back().first + ram.back().second);

    auto avml = orvik::open_dump(dump("guest-a.avml"));
    EXPECT_EQ(avml->format_name(), "avml");
    EXPECT_EQ(merged(ranges_of(*avml)), ram);
    EXPECT_EQ(avml->max_address(), ram.back().first + ram.back().second);
    for (const auto& r : avml->ranges())
        EXPECT_LE(r.length, 65536u) << "one range per snappy frame";

    for (const auto& layer : {raw.get(), elf.get(), lime.get(), avml.get()})
        EXPECT_EQ(fs::path(layer->source_name()).parent_path(), *tarvelin::test::corpus_dir());
}

TEST(FormatsCorpus, GenuineLimeModuleDumpOpens)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto path = dump("guest-a.module.lime");
    if (!fs::exists(path))
        GTEST_SKIP() << "no guest-a.module.lime in the corpus";
    auto layer = orvik::open_dump(path);
    EXPECT_EQ(layer->format_name(), "lime");
    EXPECT_EQ(layer->source_name(), path.string());
    const RangeList ram = system_ram(dump("truth-lime/proc/iomem"));
    EXPECT_EQ(ranges_of(*layer), ram);
    std::vector<std::uint8_t> buf(kMiB);
    EXPECT_EQ(layer->read(ram.back().first, buf.data(), buf.size()), buf.size());
    EXPECT_NE(std::count(buf.begin(), buf.end(), 0), static_cast<std::ptrdiff_t>(buf.size()));
}

TEST(FormatsCorpus, RandomWindowsInsideTheRamRangesEqualTheRawImage)
{
    TARVELIN_REQUIRE_CORPUS();
    const RawImage raw(dump("guest-a.raw"));
    const RangeList ram = system_ram(dump("truth/proc/iomem"));
    std::mt19937_64 rng(0x7a27e11);
    struct Window {
        std::uint64_t address, length;
    };
    std::vector<Window> windows;
    std::uint64_t total = 0;
    for (const auto& r : ram)
        total += r.second;
    while (windows.size() < 64) {
        // A range chosen by size, a length of 4 KiB to 1 MiB, a start anywhere.
        std::uint64_t pick = rng() % total;
        auto range = ram.begin();
        while (pick >= range->second)
            pick -= (range++)->second;
        const std::uint64_t length = std::min<std::uint64_t>(range->second, 4096 + rng() % (kMiB - 4096 + 1));
        const std::uint64_t address = range->first + rng() % (range->second - length + 1);
        windows.push_back({address, length});
    }
    // Edges: range ends, LiME's zeroed partial page, AVML chunk (16 MiB) and
    // frame (64 KiB) boundaries, the gaps, and beyond the end.
    for (const Window w : {Window{0, 0x2000}, Window{0x9e000, 0x3000}, Window{0x9fb00, 0x200},
                           Window{0xbf000, 0x42000}, Window{0xfff000, 0x2000}, Window{0x1ffff0, 0x20},
                           Window{0xffd8000, 0x30000}, Window{0xfffff00, 0x200}, Window{0x10000000, 0x1000}})
        windows.push_back(w);

    std::vector<std::uint8_t> want, got;
    for (const auto& f : corpus_formats()) {
        SCOPED_TRACE(f.file);
        for (bool mapped : {true, false}) {
            auto layer = open_quiet(dump(f.file), mapped);
            ASSERT_EQ(layer->format_name(), f.name);
            for (const auto& w : windows) {
                const std::uint64_t backed = expected(raw, f.ranges, f.zeroed, w.address, w.length, want);
                got.assign(w.length, 0xAA);
                EXPECT_EQ(layer->read(w.address, got.data(), w.length), backed)
                    << std::hex << w.address << "+" << w.length;
                EXPECT_TRUE(got == want) << std::hex << w.address << "+" << w.length;
            }
        }
    }
}

TEST(FormatsCorpus, WholeSpaceSweepInFourMebibyteWindows)
{
    TARVELIN_REQUIRE_CORPUS();
    const RawImage raw(dump("guest-a.raw"));
    constexpr std::uint64_t kWindow = 4 * kMiB;
    std::vector<std::uint8_t> want, got(kWindow);
    for (const auto& f : corpus_formats()) {
        SCOPED_TRACE(f.file);
        auto layer = open_quiet(dump(f.file));
        std::uint64_t backed = 0;
        for (std::uint64_t a = 0; a < layer->max_address(); a += kWindow) {
            const std::uint64_t n = std::min(kWindow, layer->max_address() - a);
            const std::uint64_t count = layer->read(a, got.data(), n);
            backed += count;
            if (a >= raw.size())
                continue; // ELF's VGA RAM and BIOS ROM are not in the raw image
            ASSERT_EQ(count, expected(raw, f.ranges, f.zeroed, a, n, want)) << std::hex << a;
            ASSERT_TRUE(std::memcmp(got.data(), want.data(), n) == 0) << std::hex << a;
        }
        std::uint64_t total = 0;
        for (const auto& r : f.ranges)
            total += r.second;
        EXPECT_EQ(backed, total);
    }
}

TEST(FormatsCorpus, ConcurrentAvmlReadersAgreeWithTheRawImage)
{
    TARVELIN_REQUIRE_CORPUS();
    const RawImage raw(dump("guest-a.raw"));
    const RangeList ram = system_ram(dump("truth/proc/iomem"));
    auto layer = open_quiet(dump("guest-a.avml"));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(77 + t);
            std::vector<std::uint8_t> want, got;
            for (int i = 0; i < 40; ++i) {
                const std::uint64_t length = 1 + rng() % (2 * kMiB);
                const std::uint64_t address = rng() % (layer->max_address() + kMiB);
                const std::uint64_t backed = expected(raw, ram, {}, address, length, want);
                got.assign(length, 0xAA);
                if (layer->read(address, got.data(), length) != backed || got != want)
                    ++bad;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
