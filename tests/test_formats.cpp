// The dump formats on synthetic dumps: the format detection and the raw
// layer's edge cases, and the LiME, AVML and ELF core layers, with tables of
// broken files and their exact messages.
#include "base/byte_order.hpp"
#include "base/crc32c.hpp"
#include "base/log.hpp"
#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "memory/range_map.hpp"
#include "tests/test_formats_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace {

using namespace tarvelin::test;
using orvik::PhysicalLayer;
using Opener = std::unique_ptr<PhysicalLayer> (*)(std::unique_ptr<orvik::MemorySource>);

constexpr std::uint64_t kMax = UINT64_MAX;

struct LevelGuard {
    orvik::log::Level saved = orvik::log::level();
    ~LevelGuard() { orvik::log::set_level(saved); }
};

std::string capture_stderr(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    try {
        fn();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

std::unique_ptr<PhysicalLayer> open_bytes(Opener opener, const std::string& bytes, std::string name = "mem")
{
    return opener(std::make_unique<MemSource>(bytes, std::move(name)));
}

// The message of the orvik::Error that `fn` throws, or a marker.
std::string error_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const orvik::Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<non-orvik exception> ") + e.what();
    }
    return "<no error>";
}

std::string open_error(Opener opener, const std::string& bytes)
{
    return error_of([&] { open_bytes(opener, bytes); });
}

// Reads a window into a buffer pre-filled with 0xAA (so that a byte the
// layer forgot to write shows) and returns {bytes, count}.
std::pair<std::string, std::uint64_t> read_window(const PhysicalLayer& layer, std::uint64_t address,
                                                  std::uint64_t length)
{
    std::string buf(length, '\xAA');
    const std::uint64_t n = layer.read(address, buf.data(), length);
    return {buf, n};
}

struct Span {
    std::uint64_t start;
    std::uint64_t length;
};

// The expected content of a window when `spans` hold pattern bytes.
std::pair<std::string, std::uint64_t> expected_window(const std::vector<Span>& spans, std::uint64_t address,
                                                      std::uint64_t length)
{
    std::string out(length, '\0');
    std::uint64_t backed = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t a = address + i;
        for (const auto& s : spans)
            if (a >= s.start && a - s.start < s.length) {
                out[i] = static_cast<char>(pattern(a));
                ++backed;
                break;
            }
    }
    return {out, backed};
}

void expect_window(const PhysicalLayer& layer, const std::vector<Span>& spans, std::uint64_t address,
                   std::uint64_t length)
{
    const auto got = read_window(layer, address, length);
    const auto want = expected_window(spans, address, length);
    EXPECT_EQ(got.second, want.second) << "count at " << std::hex << address << "+" << length;
    EXPECT_TRUE(got.first == want.first) << "bytes at " << std::hex << address << "+" << length;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(const PhysicalLayer& layer)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : layer.ranges())
        out.emplace_back(r.start, r.length);
    return out;
}

using RangeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// ===================================================================== range map

TEST(RangeMap, AnAddressComesFromTheCoveringRangeThatStartsLast)
{
    using orvik::detail::MappedRange;
    using orvik::detail::RangeMap;
    // Out of order, one empty, one overlapping: [100,200) A, [150,160) B, [300,310) C.
    RangeMap map({{300, 10, 3}, {100, 100, 1}, {150, 10, 2}, {120, 0, 9}});
    ASSERT_EQ(map.ranges().size(), 3u);
    EXPECT_EQ(map.ranges()[0].where, 1u);
    EXPECT_EQ(map.end(), 310u);
    using Pieces = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>;
    auto pieces_of = [&](std::uint64_t address, std::uint64_t length) {
        Pieces pieces;
        map.for_each_piece(address, length,
                           [&](const MappedRange& r, std::uint64_t into, std::uint64_t at, std::uint64_t n) {
                               pieces.emplace_back(r.where, into, at, n);
                           });
        return pieces;
    };
    // B backs [150,160) whichever way a window reaches it; A goes on past
    // B's end (B never hides it), then a gap up to C.
    EXPECT_EQ(pieces_of(90, 300), (Pieces{{1, 0, 10, 50}, {2, 0, 60, 10}, {1, 60, 70, 40}, {3, 0, 210, 10}}));
    EXPECT_EQ(pieces_of(155, 50), (Pieces{{2, 5, 0, 5}, {1, 60, 5, 40}}));
    EXPECT_EQ(pieces_of(170, 10), (Pieces{{1, 70, 0, 10}}));
    ASSERT_EQ(map.overlaps().size(), 1u);
    EXPECT_EQ(map.overlaps()[0].start, 150u);
    EXPECT_EQ(map.overlaps()[0].length, 10u);
    EXPECT_EQ(map.ranges()[map.overlaps()[0].chosen].where, 2u);
    EXPECT_EQ(map.ranges()[map.overlaps()[0].hidden].where, 1u);
}

// Every address two ranges hold lies in a noted overlap, however many ranges
// that have ended lie between the copy read and the other holder: a page
// given again after many one-byte ranges just below it, and a holder that
// ends inside the later copy with a longer one beneath it.
TEST(RangeMap, EveryAddressHeldTwiceIsNotedHoweverDeepTheOtherHolder)
{
    using orvik::detail::MappedRange;
    using orvik::detail::RangeMap;
    struct Layout {
        const char* what;
        std::vector<MappedRange> ranges;
    };
    auto small_ranges_below_a_page = [](std::uint64_t count) {
        std::vector<MappedRange> r = {{0, 0x3000, 0}};
        for (std::uint64_t i = 0; i < count; ++i)
            r.push_back({0x1000 - count + i, 1, 1 + i});
        r.push_back({0x1000, 0x1000, 9999});
        return r;
    };
    const std::vector<Layout> layouts = {
        {"15 one-byte ranges below the page", small_ranges_below_a_page(15)},
        {"16 one-byte ranges below the page", small_ranges_below_a_page(16)},
        {"17 one-byte ranges below the page", small_ranges_below_a_page(17)},
        {"1000 one-byte ranges below the page", small_ranges_below_a_page(1000)},
        {"a holder ends inside the later copy", {{0, 100, 1}, {40, 11, 2}, {50, 10, 3}}},
        {"nested holders ending one after another", {{0, 100, 1}, {10, 45, 2}, {20, 40, 3}, {30, 20, 4}, {40, 30, 5}}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        RangeMap map(l.ranges);
        std::uint64_t top = 0;
        for (const MappedRange& r : l.ranges)
            top = std::max(top, r.start + r.length);
        for (std::uint64_t a = 0; a < top; ++a) {
            std::size_t holders = 0;
            for (const MappedRange& r : l.ranges)
                holders += a >= r.start && a - r.start < r.length ? 1 : 0;
            const bool noted = std::any_of(map.overlaps().begin(), map.overlaps().end(),
                                           [&](const orvik::detail::RangeOverlap& o) {
                                               return a >= o.start && a - o.start < o.length;
                                           });
            ASSERT_EQ(noted, holders >= 2) << "address " << a;
        }
        EXPECT_EQ(map.overlap_count(), map.overlaps().size());
        for (const orvik::detail::RangeOverlap& o : map.overlaps()) {
            const MappedRange& hidden = map.ranges()[o.hidden];
            EXPECT_NE(o.chosen, o.hidden);
            EXPECT_GE(o.start, hidden.start);
            EXPECT_LE(o.start + o.length, hidden.start + hidden.length);
        }
    }
}

// A table of layouts: each address must come from the covering range with
// the highest start (the later given on a tie), checked byte by byte
// against a direct search, for windows starting anywhere.
TEST(RangeMap, PiecesAgreeWithADirectSearchOnNestedAndChainedRanges)
{
    using orvik::detail::MappedRange;
    using orvik::detail::RangeMap;
    const std::vector<std::vector<MappedRange>> layouts = {
        {{0, 100, 1}, {10, 20, 2}, {15, 5, 3}, {50, 60, 4}},   // nested, and one running past its host
        {{0, 40, 1}, {0, 20, 2}, {0, 30, 3}},                  // same start: the later given wins
        {{20, 10, 1}, {0, 100, 2}, {25, 50, 3}, {90, 20, 4}},  // chained
        {{5, 10, 1}, {30, 10, 2}},                              // disjoint
    };
    for (std::size_t l = 0; l < layouts.size(); ++l) {
        const auto& given = layouts[l];
        RangeMap map(given);
        auto owner = [&](std::uint64_t a) -> std::int64_t {
            std::int64_t best = -1;
            std::uint64_t best_start = 0;
            for (std::size_t i = 0; i < given.size(); ++i)
                if (a >= given[i].start && a - given[i].start < given[i].length &&
                    (best < 0 || given[i].start >= best_start)) {
                    best = static_cast<std::int64_t>(given[i].where);
                    best_start = given[i].start;
                }
            return best;
        };
        for (std::uint64_t from = 0; from < 120; from += 7) {
            std::vector<std::int64_t> seen(130 - from, -1);
            map.for_each_piece(from, 130 - from,
                               [&](const MappedRange& r, std::uint64_t into, std::uint64_t at, std::uint64_t n) {
                                   for (std::uint64_t k = 0; k < n; ++k) {
                                       EXPECT_EQ(r.start + into + k, from + at + k);
                                       seen[at + k] = static_cast<std::int64_t>(r.where);
                                   }
                               });
            for (std::uint64_t k = 0; k < seen.size(); ++k)
                ASSERT_EQ(seen[k], owner(from + k)) << "layout " << l << " address " << from + k;
        }
    }
}

TEST(RangeMap, WindowsAndRangesAtTheTopOfTheAddressSpaceDoNotWrap)
{
    using orvik::detail::MappedRange;
    using orvik::detail::RangeMap;
    RangeMap map({{kMax - 9, 100, 7}, {0, 4, 1}});
    ASSERT_EQ(map.ranges().size(), 2u);
    EXPECT_EQ(map.ranges()[1].length, 10u); // cut at 2^64
    EXPECT_EQ(map.end(), kMax);
    std::uint64_t seen = 0;
    map.for_each_piece(kMax - 4, 1000, [&](const MappedRange& r, std::uint64_t into, std::uint64_t at,
                                          std::uint64_t n) {
        EXPECT_EQ(r.where, 7u);
        EXPECT_EQ(into, 5u);
        EXPECT_EQ(at, 0u);
        seen += n;
    });
    EXPECT_EQ(seen, 5u); // the window is cut at 2^64; nothing wraps to address 0
    seen = 0;
    map.for_each_piece(0, kMax, [&](const MappedRange&, std::uint64_t, std::uint64_t, std::uint64_t n) { seen += n; });
    EXPECT_EQ(seen, 4u + 9u); // the very last byte is beyond a window of 2^64 − 1 bytes
}

// ============================================================ raw, detection

TEST(PhysicalLayer, EmptyFileIsRawWithNothingInIt)
{
    TempDir dir;
    const auto path = dir.write("empty.bin", "");
    for (bool cached : {true, false}) {
        std::unique_ptr<orvik::MemorySource> source =
            cached ? orvik::try_open_block_cached_source(path) : orvik::open_file_memory_source(path);
        if (cached) {
            EXPECT_EQ(source, nullptr) << "an empty file is left to the stdio source";
            continue;
        }
        auto layer = orvik::open_physical_layer(std::move(source));
        EXPECT_EQ(layer->format_name(), "raw");
        EXPECT_EQ(layer->max_address(), 0u);
        EXPECT_TRUE(layer->ranges().empty());
        const auto got = read_window(*layer, 0, 64);
        EXPECT_EQ(got.second, 0u);
        EXPECT_EQ(got.first, std::string(64, '\0'));
    }
    auto layer = orvik::open_dump(path.string());
    EXPECT_EQ(layer->format_name(), "raw");
    EXPECT_EQ(layer->source_name(), path.string());
}

TEST(PhysicalLayer, FilesOfOneToThreeBytesAreRawWhateverTheyHold)
{
    TempDir dir;
    const std::string cases[] = {"E", "EM", "EMi", "A", "AVM", "\x7f", "\x7f" "EL", "xyz", std::string(3, '\0')};
    int i = 0;
    for (const auto& bytes : cases) {
        const auto path = dir.write("tiny" + std::to_string(i++), bytes);
        auto layer = orvik::open_dump(path.string());
        EXPECT_EQ(layer->format_name(), "raw") << bytes;
        EXPECT_EQ(layer->max_address(), bytes.size());
        const RangeList want = {{0, bytes.size()}};
        EXPECT_EQ(ranges_of(*layer), want);
        const auto got = read_window(*layer, 0, 8);
        EXPECT_EQ(got.second, bytes.size());
        EXPECT_EQ(got.first, bytes + std::string(8 - bytes.size(), '\0'));
    }
}

TEST(PhysicalLayer, RawReadsStraddlingOrBeyondTheEndAreZeroFilled)
{
    TempDir dir;
    const std::string data = pattern_bytes(0, 10000);
    const auto path = dir.write("raw.bin", data);
    for (bool cached : {true, false}) {
        auto source = cached ? orvik::try_open_block_cached_source(path) : orvik::open_file_memory_source(path);
        ASSERT_NE(source, nullptr);
        auto layer = orvik::open_physical_layer(std::move(source));
        auto got = read_window(*layer, 9000, 4096);
        EXPECT_EQ(got.second, 1000u);
        EXPECT_TRUE(got.first == data.substr(9000) + std::string(3096, '\0'));
        got = read_window(*layer, 10000, 100);
        EXPECT_EQ(got.second, 0u);
        EXPECT_EQ(got.first, std::string(100, '\0'));
        got = read_window(*layer, kMax - 3, 100);
        EXPECT_EQ(got.second, 0u);
        EXPECT_EQ(got.first, std::string(100, '\0'));
    }
}

// The dump source answers small reads from a bounded cache of 4 KiB blocks
// and large ones straight from the file: every window, whatever its size and
// alignment, from several threads at once, gives the file's bytes, also where
// blocks that share a slot push each other out.
TEST(PhysicalLayer, BlockCachedReadsGiveTheFileBytes)
{
    TempDir dir;
    const std::uint64_t size = (40ull << 20) + 123; // more blocks than the cache holds, a short last one
    const std::string data = pattern_bytes(0, size);
    const auto path = dir.write("big.bin", data);
    auto source = orvik::try_open_block_cached_source(path);
    ASSERT_NE(source, nullptr);
    const std::uint64_t lengths[] = {1, 7, 4095, 4096, 4097, 12288, 65535, 65536, 300000};
    auto check = [&](unsigned seed, int rounds, std::atomic<int>& failures) {
        std::mt19937_64 rng(seed);
        std::string buffer;
        for (int i = 0; i < rounds; ++i) {
            const std::uint64_t length = lengths[rng() % std::size(lengths)];
            const std::uint64_t offset = rng() % (size + 10);
            buffer.assign(length, '\x55');
            const std::uint64_t got = source->read(offset, buffer.data(), length);
            const std::uint64_t want = offset < size ? std::min(length, size - offset) : 0;
            if (got != want || buffer.compare(0, got, data, offset < size ? offset : 0, got) != 0)
                ++failures;
        }
    };
    std::atomic<int> failures{0};
    check(1, 3000, failures);
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { check(100 + t, 2000, failures); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // The last bytes, across the end of the file.
    std::string tail(10, '\0');
    EXPECT_EQ(source->read(size - 3, tail.data(), tail.size()), 3u);
    EXPECT_EQ(tail.substr(0, 3), data.substr(size - 3));
}

TEST(PhysicalLayer, MissingFileCannotBeOpened)
{
    EXPECT_EQ(error_of([] { orvik::open_file_memory_source("/nonexistent/tarvelin/dump.raw"); }),
              "Cannot open dump file: /nonexistent/tarvelin/dump.raw");
    EXPECT_EQ(orvik::try_open_block_cached_source("/nonexistent/tarvelin/dump.raw"), nullptr);
    EXPECT_EQ(error_of([] { orvik::open_dump("/nonexistent/tarvelin/dump.raw"); }),
              "Cannot open dump file: /nonexistent/tarvelin/dump.raw");
}

TEST(PhysicalLayer, BrokenLimeHeaderIsReportedAsLimeAndNotRetriedAsRaw)
{
    TempDir dir;
    const auto path = dir.write("broken.lime", lime_header(0, 0xfff, 7));
    std::string message;
    const std::string err = capture_stderr([&] { message = error_of([&] { orvik::open_dump(path.string()); }); });
    EXPECT_EQ(message, "LiME: unsupported version 7 at offset 0x0");
    EXPECT_NE(err.find("Format: LiME\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Format: raw"), std::string::npos) << err;
}

// One small dump of each format, written to a file.
struct FormatCase {
    std::string file;
    std::string bytes;
    std::string format_name;
    std::string status;
    std::vector<Span> spans;
};

std::vector<FormatCase> format_cases()
{
    return {
        {"d.raw", pattern_bytes(0, 20000), "raw", "Format: raw (no recognized header at offset 0)", {{0, 20000}}},
        {"d.lime", lime_segment(0x1000, 0x2fff) + lime_segment(0x5000, 0x5fff), "lime", "Format: LiME",
         {{0x1000, 0x2000}, {0x5000, 0x1000}}},
        {"d.avml", avml_range(0x1000, 0x2000, true, 0x800) + avml_range(0x5000, 0x1000, false, 0x600), "avml",
         "Format: AVML (Microsoft Azure Memory Loader)", {{0x1000, 0x2000}, {0x5000, 0x1000}}},
        {"d.elf", elf_core({{0x5000, 0x1000}, {0x1000, 0x2000}}, elf_note("VMCOREINFO", 0, "OSRELEASE=x\n")),
         "kdump (ELF64 core)", "Format: ELF (probable kdump ET_CORE)", {{0x1000, 0x2000}, {0x5000, 0x1000}}},
    };
}

TEST(PhysicalLayer, EachFormatIsDetectedAndNamedAndTheSourcesAgree)
{
    TempDir dir;
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.file);
        const auto path = dir.write(c.file, c.bytes);
        std::unique_ptr<PhysicalLayer> layers[2];
        const std::string err = capture_stderr([&] {
            layers[0] = orvik::open_physical_layer(orvik::try_open_block_cached_source(path));
            layers[1] = orvik::open_physical_layer(orvik::open_file_memory_source(path));
        });
        EXPECT_NE(err.find(c.status + "\n"), std::string::npos) << err;
        auto via_dump = orvik::open_dump(path.string());
        for (const auto* layer : {layers[0].get(), layers[1].get(), via_dump.get()}) {
            EXPECT_EQ(layer->format_name(), c.format_name);
            EXPECT_EQ(layer->source_name(), path.string());
            EXPECT_EQ(ranges_of(*layer), ranges_of(*layers[0]));
            EXPECT_EQ(layer->max_address(), layers[0]->max_address());
        }
        for (std::uint64_t a : {0x0ull, 0xf00ull, 0x1000ull, 0x2ff0ull, 0x4fffull, 0x5800ull}) {
            const auto one = read_window(*layers[0], a, 0x1234);
            const auto two = read_window(*layers[1], a, 0x1234);
            EXPECT_TRUE(one == two) << std::hex << a;
            expect_window(*layers[1], c.spans, a, 0x1234);
        }
    }
}

TEST(PhysicalLayer, RelativePathIsKeptAsGiven)
{
    TempDir dir;
    dir.write("rel.lime", lime_segment(0, 0xfff));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::unique_ptr<PhysicalLayer> layer;
    try {
        layer = orvik::open_dump("./rel.lime");
    } catch (...) {
        std::filesystem::current_path(cwd);
        throw;
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(layer->source_name(), "./rel.lime");
    EXPECT_EQ(layer->format_name(), "lime");
}

// ======================================================================== LiME

TEST(Lime, SegmentsGapsAndTheReadContract)
{
    const std::string file = lime_segment(0x1000, 0x2fff) + lime_segment(0x3000, 0x3000) + lime_segment(0x8000, 0x8fff);
    auto layer = open_bytes(orvik::open_lime_physical, file, "x.lime");
    EXPECT_EQ(layer->format_name(), "lime");
    EXPECT_EQ(layer->source_name(), "x.lime");
    const RangeList want = {{0x1000, 0x2000}, {0x3000, 1}, {0x8000, 0x1000}};
    EXPECT_EQ(ranges_of(*layer), want);
    EXPECT_EQ(layer->max_address(), 0x9000u);
    const std::vector<Span> spans = {{0x1000, 0x2000}, {0x3000, 1}, {0x8000, 0x1000}};
    expect_window(*layer, spans, 0, 0x10000);       // everything, gaps zero and not counted
    expect_window(*layer, spans, 0x2ffe, 0x6000);   // two segments, the one-byte one, a gap
    expect_window(*layer, spans, 0x3001, 0x10);     // only gap
    expect_window(*layer, spans, 0x1800, 0x10);     // inside one segment
    expect_window(*layer, spans, 0x8fff, 1);        // the last byte
    const auto beyond = read_window(*layer, 0x9000, 0x100);
    EXPECT_EQ(beyond.second, 0u);
    EXPECT_EQ(beyond.first, std::string(0x100, '\0'));
    EXPECT_EQ(read_window(*layer, 0x1000, 0).second, 0u);
}

TEST(Lime, InfoLineNamesSegmentsAndMaxAddress)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Info);
    const std::string err = capture_stderr(
        [] { open_bytes(orvik::open_lime_physical, lime_segment(0x1000, 0x1fff) + lime_segment(0x4000, 0x4fff)); });
    EXPECT_NE(err.find("LiME: 2 segments, max PA = 0x5000\n"), std::string::npos) << err;
}

TEST(Lime, ReadsAreCountedByWhatTheFileDelivers)
{
    // A source that claims more bytes than it has: the segment checks pass,
    // the read comes back short and the rest of the piece is zero.
    auto bytes = std::make_shared<std::string>(lime_segment(0, 0xfff));
    auto layer = orvik::open_lime_physical(std::make_unique<MemSource>(bytes, "m", bytes->size()));
    bytes->resize(32 + 0x800);
    const auto got = read_window(*layer, 0x700, 0x200);
    EXPECT_EQ(got.second, 0x100u);
    EXPECT_TRUE(got.first == pattern_bytes(0x700, 0x100) + std::string(0x100, '\0'));
}

TEST(Lime, BrokenFiles)
{
    const std::string seg = lime_segment(0x1000, 0x1fff);
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", "LiME: no segments"},
        {"4 bytes of magic", le32(0x4C694D45), "LiME: trailing partial header/data at offset 0x0 (0x4 byte file)"},
        {"31 bytes", lime_header(0, 0).substr(0, 31),
         "LiME: trailing partial header/data at offset 0x0 (0x1f byte file)"},
        {"bad magic", lime_header(0, 0xfff, 1, 0x12345678) + std::string(0x1000, '\0'),
         "LiME: bad magic 0x12345678 at offset 0x0"},
        {"version 2", lime_header(0, 0xfff, 2) + std::string(0x1000, '\0'),
         "LiME: unsupported version 2 at offset 0x0"},
        {"end before start", lime_header(0x2000, 0x1fff), "LiME: bad range 0x2000-0x1fff"},
        {"truncated data", lime_header(0x1000, 0x1fff) + std::string(0xfff, '\0'),
         "LiME: truncated segment 0 at offset 0x0: PA range 0x1000-0x1fff needs 0x1000 bytes, but file has "
         "only 0xfff bytes remaining"},
        {"second segment truncated", seg + lime_header(0x3000, 0x3fff) + "abc",
         "LiME: truncated segment 1 at offset 0x1020: PA range 0x3000-0x3fff needs 0x1000 bytes, but file has "
         "only 0x3 bytes remaining"},
        {"whole address space", lime_header(0, kMax),
         "LiME: truncated segment 0 at offset 0x0: PA range 0x0-0xffffffffffffffff needs 0x10000000000000000 "
         "bytes, but file has only 0x0 bytes remaining"},
        {"huge end", lime_header(0x1000, 0xffffffffffff) + "x",
         "LiME: truncated segment 0 at offset 0x0: PA range 0x1000-0xffffffffffff needs 0xfffffffff000 bytes, "
         "but file has only 0x1 bytes remaining"},
        {"trailing 5 bytes", seg + "12345", "LiME: trailing partial header/data at offset 0x1020 (0x1025 byte file)"},
        {"trailing 31 bytes", seg + std::string(31, 'x'),
         "LiME: trailing partial header/data at offset 0x1020 (0x103f byte file)"},
        {"trailing 32 zero bytes", seg + std::string(32, '\0'), "LiME: bad magic 0x0 at offset 0x1020"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(orvik::open_lime_physical, c.bytes), c.message) << c.what;
}

// Segments out of order or over memory an earlier one holds open like the
// ranges of an ELF core: reads follow the rule of overlapping ranges, and
// the overlaps are compared, page by page, and reported.
TEST(Lime, OverlappingAndOutOfOrderSegmentsAreReadByTheRuleAndReported)
{
    // [0x1000, 0x4000), then a copy of [0x2000, 0x4000) with two of its
    // pages changed, then [0x0, 0x1000) last.
    std::string copy = lime_segment(0x2000, 0x3fff);
    copy[32 + 0x10] = static_cast<char>(~copy[32 + 0x10]);
    copy[32 + 0x1ff0] = static_cast<char>(~copy[32 + 0x1ff0]);
    const std::string file = lime_segment(0x1000, 0x3fff) + copy + lime_segment(0, 0xfff);
    std::unique_ptr<PhysicalLayer> layer;
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    const std::string err = capture_stderr([&] { layer = open_bytes(orvik::open_lime_physical, file); });
    EXPECT_EQ(layer->max_address(), 0x4000u);
    const auto got = read_window(*layer, 0, 0x4000);
    EXPECT_EQ(got.second, 0x4000u);
    EXPECT_TRUE(got.first.substr(0, 0x2000) == pattern_bytes(0, 0x2000));
    EXPECT_TRUE(got.first.substr(0x2000) == copy.substr(32)); // the later copy
    const PhysicalLayer::OverlapReport report = layer->overlaps();
    EXPECT_EQ(report.total, 1u);
    ASSERT_EQ(report.overlaps.size(), 1u);
    EXPECT_EQ(report.overlaps[0].start, 0x2000u);
    EXPECT_EQ(report.overlaps[0].length, 0x2000u);
    EXPECT_TRUE(report.overlaps[0].differ);
    EXPECT_EQ(report.overlaps[0].first_difference, 0x2010u);
    EXPECT_EQ(report.overlaps[0].compared, 0x2000u);
    EXPECT_EQ(report.differing_pages, 2u);
    EXPECT_EQ(report.not_compared(), 0u);
    EXPECT_NE(err.find("LiME: ranges 0x2000-0x4000 and 0x1000-0x4000 hold different bytes at 0x2010"),
              std::string::npos)
        << err;

    // Same bytes twice: an overlap, no difference; one byte of overlap
    // (an inclusive end met by the next start) counts too.
    for (const std::string& same : {lime_segment(0x1000, 0x1fff) + lime_segment(0x1000, 0x1fff),
                                    lime_segment(0x1000, 0x1fff) + lime_segment(0x1fff, 0x2fff)}) {
        const auto twice = open_bytes(orvik::open_lime_physical, same);
        const PhysicalLayer::OverlapReport r = twice->overlaps();
        EXPECT_EQ(r.total, 1u);
        EXPECT_EQ(r.differing_pages, 0u);
        ASSERT_EQ(r.overlaps.size(), 1u);
        EXPECT_FALSE(r.overlaps[0].differ);
    }
}

TEST(Lime, ShortHeaderReadIsReported)
{
    auto bytes = std::make_shared<std::string>(lime_header(0, 0xf).substr(0, 20));
    EXPECT_EQ(error_of([&] { orvik::open_lime_physical(std::make_unique<MemSource>(bytes, "m", 48)); }),
              "LiME: short read for header at 0x0");
}

TEST(Lime, EdgeSegmentsAreAccepted)
{
    // Adjacent segments, single-byte segments, and one at the very top.
    const std::string file = lime_segment(0, 0) + lime_segment(1, 0x10) + lime_segment(kMax - 3, kMax);
    auto layer = open_bytes(orvik::open_lime_physical, file);
    const RangeList want = {{0, 1}, {1, 0x10}, {kMax - 3, 4}};
    EXPECT_EQ(ranges_of(*layer), want);
    EXPECT_EQ(layer->max_address(), kMax); // 2^64 cannot be represented: saturated
    expect_window(*layer, {{0, 0x11}}, 0, 0x20);
    const auto top = read_window(*layer, kMax - 5, 64);
    EXPECT_EQ(top.second, 4u);
    EXPECT_EQ(top.first.substr(0, 6), std::string(2, '\0') + pattern_bytes(kMax - 3, 4));
    EXPECT_EQ(top.first.substr(6), std::string(58, '\0'));
}

// ======================================================================== AVML

TEST(Avml, InclusiveAndExclusiveEndsBothRead)
{
    for (bool inclusive : {true, false}) {
        SCOPED_TRACE(inclusive ? "inclusive" : "exclusive");
        const std::string file = avml_range(0x10000, 0x30000, inclusive, 0x10000) +
                                 avml_range(0x80000, 0x12345, inclusive, 0x8000);
        auto layer = open_bytes(orvik::open_avml_physical, file, "x.avml");
        EXPECT_EQ(layer->format_name(), "avml");
        EXPECT_EQ(layer->source_name(), "x.avml");
        const RangeList want = {{0x10000, 0x10000}, {0x20000, 0x10000}, {0x30000, 0x10000},
                                {0x80000, 0x8000},  {0x88000, 0x8000},  {0x90000, 0x2345}};
        EXPECT_EQ(ranges_of(*layer), want);
        EXPECT_EQ(layer->max_address(), 0x92345u);
        const std::vector<Span> spans = {{0x10000, 0x30000}, {0x80000, 0x12345}};
        expect_window(*layer, spans, 0, 0xa0000);
        expect_window(*layer, spans, 0x1fff0, 0x20);    // frame boundary
        expect_window(*layer, spans, 0x3fff0, 0x40020); // chunk end, gap, next chunk
        expect_window(*layer, spans, 0x92340, 0x100);   // past the end
    }
}

TEST(Avml, SingleByteLastFrameWithExclusiveEnd)
{
    const std::string file = avml_range(0x1000, 0x10001, false, 0x10000, false);
    auto layer = open_bytes(orvik::open_avml_physical, file);
    const RangeList want = {{0x1000, 0x10000}, {0x11000, 1}};
    EXPECT_EQ(ranges_of(*layer), want);
    expect_window(*layer, {{0x1000, 0x10001}}, 0x10ff0, 0x100);
}

TEST(Avml, SkippableFramesStrayBytesAndEmptyStoredFrames)
{
    std::string frames = stream_identifier() + snappy_frame(0xfe, "padding") + snappy_frame(0x80, "") +
                         data_frame(pattern_bytes(0x4000, 0x100), true) + snappy_frame(0x01, le32(0)) +
                         snappy_frame(0xff, "sNaPpY") + data_frame(pattern_bytes(0x4100, 0x100), false);
    for (std::size_t stray = 1; stray <= 31; stray += 10) {
        auto layer = open_bytes(orvik::open_avml_physical, avml_chunk(0x4000, 0x4200, frames) + std::string(stray, 'z'));
        // The empty stored frame is indexed with a decoded length of 0.
        const RangeList want = {{0x4000, 0x100}, {0x4100, 0}, {0x4100, 0x100}};
        EXPECT_EQ(ranges_of(*layer), want);
        EXPECT_EQ(layer->max_address(), 0x4200u);
        expect_window(*layer, {{0x4000, 0x200}}, 0x3f00, 0x400);
    }
}

TEST(Avml, ExactlySixtyFourMebibyteFrameIsAccepted)
{
    const std::string big(64u << 20, '\x11');
    auto layer = open_bytes(orvik::open_avml_physical,
                            avml_chunk(0, 64u << 20, stream_identifier() + data_frame(big, true)));
    EXPECT_EQ(layer->max_address(), 64u << 20);
    const auto got = read_window(*layer, (64u << 20) - 8, 16);
    EXPECT_EQ(got.second, 8u);
    EXPECT_EQ(got.first, std::string(8, '\x11') + std::string(8, '\0'));
}

std::string varint(std::uint64_t v)
{
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

TEST(Avml, BrokenFiles)
{
    const std::string sid = stream_identifier();
    const std::string good = avml_range(0x1000, 0x1000, true, 0x1000);
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"only stray bytes", std::string("AVML") + std::string(20, '\0'), "AVML: no frames decoded"},
        {"header only", avml_header(0, 0x1000), "AVML: no frames decoded"},
        // The walk's limit is the end of the file: the trailer (here 10, the
        // stream's size) is read as the next frame header, type 0x0a.
        {"stream identifier only", avml_chunk(0, 0x1000, sid), "AVML: unskippable snappy chunk type 0xa"},
        {"bad magic of the second chunk", good + avml_header(0x2000, 0x3000, 2, 0x4C4D5642),
         fmt::format("AVML: bad magic at chunk offset {:#x}", good.size())},
        {"version 1", avml_header(0, 0x1000, 1), "AVML: unsupported version 1 at 0x0"},
        {"start equal to end", avml_header(0x1000, 0x1000), "AVML: bad chunk range 0x1000-0x1000"},
        {"end below start", avml_header(0x2000, 0x1000), "AVML: bad chunk range 0x2000-0x1000"},
        {"frame past the end", avml_header(0, 0x1000) + le32(0x01 | (0x100 << 8)) + std::string(0xff, '\0'),
         "AVML: frame at 0x24 runs past chunk end"},
        {"short stream identifier", avml_chunk(0, 0x1000, snappy_frame(0xff, "sNaP")),
         "AVML: missing sNaPpY tag at 0x24"},
        {"wrong stream identifier", avml_chunk(0, 0x1000, snappy_frame(0xff, "snappy")),
         "AVML: missing sNaPpY tag at 0x24"},
        {"unskippable 0x02", avml_chunk(0, 0x1000, sid + snappy_frame(0x02, "xxxx")),
         "AVML: unskippable snappy chunk type 0x2"},
        {"unskippable 0x7f", avml_chunk(0, 0x1000, sid + snappy_frame(0x7f, "")),
         "AVML: unskippable snappy chunk type 0x7f"},
        {"tiny frame", avml_chunk(0, 0x1000, sid + snappy_frame(0x01, "abc")), "AVML: tiny frame at 0x2e"},
        {"tiny compressed frame", avml_chunk(0, 0x1000, sid + snappy_frame(0x00, "")), "AVML: tiny frame at 0x2e"},
        {"compressed frame without data", avml_chunk(0, 0x1000, sid + snappy_frame(0x00, le32(0))),
         "AVML: bad snappy frame at 0x32"},
        {"compressed frame with a broken varint", avml_chunk(0, 0x1000, sid + snappy_frame(0x00, le32(0) + "\xff\xff")),
         "AVML: bad snappy frame at 0x32"},
        {"compressed frame with an overlong varint",
         avml_chunk(0, 0x1000, sid + snappy_frame(0x00, le32(0) + "\xff\xff\xff\xff\xff\x01")),
         "AVML: bad snappy frame at 0x32"},
        {"64 MiB + 1", avml_chunk(0, 0x1000, sid + snappy_frame(0x00, le32(0) + varint((64u << 20) + 1) + "junk")),
         "AVML: frame at 0x32 claims implausible decompressed size 67108865"},
        {"4 GiB claimed", avml_chunk(0, 0x1000, sid + snappy_frame(0x00, le32(0) + varint(0xffffffffu))),
         "AVML: frame at 0x32 claims implausible decompressed size 4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(orvik::open_avml_physical, c.bytes), c.message) << c.what;
}

// A compressed frame cannot decode to more than about 21 times its stored
// size; one that claims more holds bytes the file does not have and is left
// out of the captured ranges (the frames after it keep their addresses).
TEST(Avml, FrameClaimingMoreThanSnappyCanEncodeIsNotCaptured)
{
    const std::string frames = stream_identifier() + data_frame(pattern_bytes(0, 0x1000), true) +
                               snappy_frame(0x00, le32(0) + varint(0x100000) + std::string(16, 'j')) +
                               data_frame(pattern_bytes(0x101000, 0x1000), false);
    std::unique_ptr<PhysicalLayer> layer;
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    const std::string err =
        capture_stderr([&] { layer = open_bytes(orvik::open_avml_physical, avml_chunk(0, 0x102000, frames)); });
    EXPECT_NE(err.find("claims 1048576 bytes from 19 stored bytes, more than snappy can encode"), std::string::npos)
        << err;
    EXPECT_EQ(ranges_of(*layer), (RangeList{{0, 0x1000}, {0x101000, 0x1000}}));
    expect_window(*layer, {{0, 0x1000}, {0x101000, 0x1000}}, 0, 0x102000);
}

TEST(Avml, ShortHeaderReadsAreReported)
{
    auto header = std::make_shared<std::string>(avml_header(0, 0x1000).substr(0, 10));
    EXPECT_EQ(error_of([&] { orvik::open_avml_physical(std::make_unique<MemSource>(header, "m", 64)); }),
              "AVML: short read at 0x0");
    auto frame = std::make_shared<std::string>(avml_header(0, 0x1000) + "\x01");
    EXPECT_EQ(error_of([&] { orvik::open_avml_physical(std::make_unique<MemSource>(frame, "m", 64)); }),
              "AVML: short read at frame header");
}

TEST(Avml, InfoLineNamesFramesAndMaxAddress)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Info);
    const std::string err = capture_stderr(
        [] { open_bytes(orvik::open_avml_physical, avml_range(0x2000, 0x3000, true, 0x1000)); });
    EXPECT_NE(err.find("AVML: 3 chunk-frames, max PA = 0x5000\n"), std::string::npos) << err;
}

// An AVML file of `n` compressed frames, each decoding to `size` bytes of
// the value (frame number + 1), one chunk per frame; returns the file and
// the offset of each frame's payload (its checksum, then its data), where
// decoding the frame reads.
std::pair<std::string, std::vector<std::uint64_t>> constant_frames(int n, std::uint64_t size)
{
    std::string file;
    std::vector<std::uint64_t> payloads;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t start = std::uint64_t(i) * size;
        payloads.push_back(file.size() + 32 + 10 + 4);
        file += avml_chunk(start, start + size,
                           stream_identifier() + data_frame(std::string(size, static_cast<char>(i + 1)), true));
    }
    return {file, payloads};
}

TEST(Avml, SameWindowTwiceDecodesItsFramesOnce)
{
    auto source = std::make_unique<MemSource>(avml_range(0, 0x40000, true, 0x10000));
    auto log = source->log();
    auto layer = orvik::open_avml_physical(std::move(source));
    log->clear();
    expect_window(*layer, {{0, 0x40000}}, 0x8000, 0x20000); // frames 0, 1, 2
    const auto first = log->reads.size();
    EXPECT_EQ(first, 3u);
    expect_window(*layer, {{0, 0x40000}}, 0x8000, 0x20000);
    expect_window(*layer, {{0, 0x40000}}, 0x10000, 0x100);
    EXPECT_EQ(log->reads.size(), first) << "the second read must hit the cache";
}

TEST(Avml, LeastRecentlyUsedFramesAreDroppedPastOneHundredTwentyEightMebibytes)
{
    constexpr std::uint64_t kFrame = 48u << 20; // three frames hold 144 MiB
    auto [file, payloads] = constant_frames(4, kFrame);
    auto source = std::make_unique<MemSource>(file);
    auto log = source->log();
    auto layer = orvik::open_avml_physical(std::move(source));
    log->clear();
    std::string buf(16, '\0');
    auto touch = [&](int frame) {
        EXPECT_EQ(layer->read(std::uint64_t(frame) * kFrame + 100, buf.data(), buf.size()), buf.size());
        EXPECT_EQ(buf, std::string(16, static_cast<char>(frame + 1)));
    };
    touch(0);
    touch(1); // 96 MiB held
    touch(0); // frame 0 becomes the most recent
    touch(2); // 144 MiB: frame 1, the least recently used, is dropped
    EXPECT_EQ(log->count_at(payloads[0]), 1u);
    EXPECT_EQ(log->count_at(payloads[1]), 1u);
    touch(0); // still cached
    EXPECT_EQ(log->count_at(payloads[0]), 1u);
    touch(1); // decoded again; frame 2 is now the oldest and goes
    EXPECT_EQ(log->count_at(payloads[1]), 2u);
    touch(2);
    EXPECT_EQ(log->count_at(payloads[2]), 2u);
}

TEST(Avml, FramesThatCannotBeDecodedThrowFromReadAndOthersStillWork)
{
    // Frame 0: fine. Frame 1: its varint says 0x1000 but its data is junk.
    std::string frames = stream_identifier() + data_frame(pattern_bytes(0, 0x1000), true);
    const std::uint64_t junk_at = 32 + frames.size() + 8;
    frames += snappy_frame(0x00, le32(0) + varint(0x1000) + std::string(200, '\xff'));
    const std::uint64_t stored2_at = 32 + frames.size() + 8;
    frames += data_frame(pattern_bytes(0x2000, 0x1000), false);
    auto source = std::make_unique<MemSource>(avml_chunk(0, 0x3000, frames));
    auto bytes = source->bytes();
    auto layer = orvik::open_avml_physical(std::move(source));
    std::string buf(0x3000, '\0');
    EXPECT_EQ(error_of([&] { layer->read(0, buf.data(), buf.size()); }), "AVML: snappy decompression failed (frame 1)");
    expect_window(*layer, {{0, 0x1000}}, 0, 0x1000);

    // The varint changed after opening: probe failure and disagreement.
    (*bytes)[junk_at] = '\xff';
    (*bytes)[junk_at + 1] = '\xff';
    (*bytes)[junk_at + 2] = '\xff';
    (*bytes)[junk_at + 3] = '\xff';
    (*bytes)[junk_at + 4] = '\xff';
    EXPECT_EQ(error_of([&] { layer->read(0x1000, buf.data(), 1); }), "AVML: snappy length probe failed (frame 1)");
    (*bytes).replace(junk_at, 2, varint(0x800));
    EXPECT_EQ(error_of([&] { layer->read(0x1000, buf.data(), 1); }),
              "AVML: frame 1 length probe (2048) disagrees with parsed length (4096)");

    // The file shrank after opening: the stored bytes cannot be read.
    bytes->resize(bytes->size() - 0x100);
    EXPECT_EQ(error_of([&] { layer->read(0x2000, buf.data(), 1); }),
              fmt::format("AVML: short read of frame 2 at {:#x}", stored2_at));
    expect_window(*layer, {{0, 0x1000}}, 0, 0x1000); // frame 0 still served
}

// A frame whose bytes decode but do not match its CRC-32C is not memory: it
// reads as not captured, with one warning naming its file offset, and its
// neighbours are still served. Both the stored and the compressed kind, and a
// flipped checksum as well as a flipped data byte.
TEST(Avml, FrameFailingItsChecksumReadsAsNotCaptured)
{
    struct Case {
        const char* what;
        bool compressed;
        bool flip_checksum;
    };
    for (const Case c : {Case{"stored, data flipped", false, false}, Case{"stored, checksum flipped", false, true},
                         Case{"compressed, checksum flipped", true, true}}) {
        std::string frames = stream_identifier() + data_frame(pattern_bytes(0, 0x1000), true);
        const std::uint64_t bad_frame_at = 32 + frames.size(); // header of frame 1
        frames += data_frame(pattern_bytes(0x1000, 0x1000), c.compressed);
        frames += data_frame(pattern_bytes(0x2000, 0x1000), false);
        std::string file = avml_chunk(0, 0x3000, frames);
        // Frame layout: 4-byte header, 4-byte checksum, data.
        file[bad_frame_at + (c.flip_checksum ? 5 : 4 + 4 + 0x123)] ^= 0x10;
        std::unique_ptr<PhysicalLayer> layer = open_bytes(orvik::open_avml_physical, file);
        LevelGuard guard;
        orvik::log::set_level(orvik::log::Warn);
        std::pair<std::string, std::uint64_t> got;
        const std::string err = capture_stderr([&] { got = read_window(*layer, 0x800, 0x2000); });
        EXPECT_EQ(got.second, 0x1000u) << c.what;
        EXPECT_EQ(got.first, pattern_bytes(0x800, 0x800) + std::string(0x1000, '\0') + pattern_bytes(0x2000, 0x800))
            << c.what;
        EXPECT_NE(err.find(fmt::format("AVML: frame at file offset {:#x} (physical 0x1000-0x2000) fails its "
                                       "CRC-32C check",
                                       bad_frame_at + 4)),
                  std::string::npos)
            << c.what << err;
        // Reported once; later reads give the same answer without a new line.
        const std::string again = capture_stderr([&] { got = read_window(*layer, 0x1000, 0x10); });
        EXPECT_EQ(got.second, 0u) << c.what;
        EXPECT_EQ(again, "") << c.what;
    }
}

// The first lost-memory report checks every frame not read yet, on a few
// threads: a frame failing its checksum and a frame that cannot be decoded
// are both listed, whichever frames were read before, and read as not
// captured from then on; a file with no bad frame says all were checked.
TEST(Avml, TheLostReportChecksEveryFrameOnce)
{
    constexpr std::uint64_t kFrames = 300; // enough for several checking threads
    // The clean stream, and one where frame 123's checksum is flipped and
    // frame 250's varint says 0x1000 over junk.
    std::string clean = stream_identifier();
    std::string bad = stream_identifier();
    std::uint64_t bad_crc_at = 0;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        const std::string frame = data_frame(pattern_bytes(i * 0x1000, 0x1000), i % 2 == 0);
        clean += frame;
        if (i == 123)
            bad_crc_at = 32 + bad.size() + 5; // a byte of the checksum
        bad += i == 250 ? snappy_frame(0x00, le32(0) + varint(0x1000) + std::string(200, '\xff')) : frame;
    }
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "two bad frames" : "clean");
        std::string file = avml_chunk(0, kFrames * 0x1000, corrupt ? bad : clean);
        if (corrupt)
            file[bad_crc_at] ^= 0x10;
        std::unique_ptr<PhysicalLayer> layer = open_bytes(orvik::open_avml_physical, file);
        LevelGuard guard;
        orvik::log::set_level(orvik::log::Warn);
        // One frame read before the report, none of the bad ones.
        EXPECT_EQ(read_window(*layer, 0, 0x1000).second, 0x1000u);
        PhysicalLayer::LostReport lost;
        const std::string err = capture_stderr([&] { lost = layer->lost_ranges(); });
        EXPECT_TRUE(lost.unchecked.empty()) << lost.unchecked;
        EXPECT_EQ(lost.checked, fmt::format("all {} frames ({:#x} bytes) decoded and compared with their CRC-32C",
                                            kFrames, kFrames * 0x1000));
        if (!corrupt) {
            EXPECT_TRUE(lost.lost.empty());
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_EQ(lost.lost.size(), 2u);
        EXPECT_EQ(lost.lost[0].range.start, 123 * 0x1000u);
        EXPECT_EQ(lost.lost[0].range.length, 0x1000u);
        EXPECT_EQ(lost.lost[0].why, fmt::format("frame at file offset {:#x} fails its CRC-32C check", bad_crc_at - 1));
        EXPECT_EQ(lost.lost[1].range.start, 250 * 0x1000u);
        EXPECT_NE(lost.lost[1].why.find("cannot be decoded (AVML: snappy decompression failed (frame 250))"),
                  std::string::npos)
            << lost.lost[1].why;
        // Each named once, at the error level.
        EXPECT_NE(err.find("fails its CRC-32C check"), std::string::npos) << err;
        EXPECT_NE(err.find("cannot be decoded"), std::string::npos) << err;
        // Both read as not captured now, and are left out of the ranges.
        EXPECT_EQ(read_window(*layer, 123 * 0x1000, 0x1000).second, 0u);
        EXPECT_EQ(read_window(*layer, 250 * 0x1000, 0x1000).second, 0u);
        EXPECT_EQ(read_window(*layer, 249 * 0x1000, 0x3000).second, 0x2000u);
        EXPECT_EQ(layer->ranges().size(), kFrames - 2);
        // A second report checks nothing again and says the same.
        const std::string again = capture_stderr([&] { EXPECT_EQ(layer->lost_ranges().lost.size(), 2u); });
        EXPECT_EQ(again, "");
    }
}

TEST(Avml, Crc32cMatchesTheKnownValues)
{
    // The check value of CRC-32C, and the framing format's masked form.
    EXPECT_EQ(orvik::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(orvik::crc32c("", 0), 0u);
    // Extending a CRC hashes the concatenation, so large inputs can be read in pieces.
    EXPECT_EQ(orvik::crc32c_extend(orvik::crc32c("12345", 5), "6789", 4), 0xE3069283u);
    EXPECT_EQ(orvik::crc32c_extend(0, "123456789", 9), 0xE3069283u);
    const std::string zeros(32, '\0');
    EXPECT_EQ(orvik::crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(orvik::mask_snappy_crc(0), 0xa282ead8u);
    // Every length and alignment agrees with a bitwise reference.
    const std::string data = pattern_bytes(0, 300);
    for (std::size_t at = 0; at < 9; ++at)
        for (std::size_t n = 0; n + at <= data.size(); n += 7) {
            std::uint32_t crc = ~0u;
            for (std::size_t i = 0; i < n; ++i) {
                crc ^= static_cast<std::uint8_t>(data[at + i]);
                for (int k = 0; k < 8; ++k)
                    crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
            }
            ASSERT_EQ(orvik::crc32c(data.data() + at, n), ~crc) << at << " " << n;
        }
}

TEST(Avml, ConcurrentReadersSeeTheRightBytesWhileTheCacheChurns)
{
    constexpr std::uint64_t kFrame = 16u << 20;
    constexpr int kFrames = 12; // 192 MiB decoded, more than the cache holds
    auto layer = open_bytes(orvik::open_avml_physical, constant_frames(kFrames, kFrame).first);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(1000 + t);
            std::string buf;
            for (int i = 0; i < 25; ++i) {
                const std::uint64_t len = 1 + rng() % (1u << 20);
                const std::uint64_t addr = rng() % (kFrames * kFrame);
                buf.assign(len, '\xAA');
                const std::uint64_t n = layer->read(addr, buf.data(), len);
                const std::uint64_t backed = std::min(len, kFrames * kFrame - addr);
                bool ok = n == backed;
                for (std::uint64_t j = 0; ok && j < len; j += 4093)
                    ok = buf[j] == (addr + j < kFrames * kFrame ? char((addr + j) / kFrame + 1) : '\0');
                ok = ok && buf[len - 1] == (addr + len - 1 < kFrames * kFrame ? char((addr + len - 1) / kFrame + 1) : '\0');
                if (!ok)
                    ++bad;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ===================================================================== ELF core

TEST(Kdump, LoadsAreSortedAndReadThroughGaps)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Info);
    std::unique_ptr<PhysicalLayer> layer;
    const std::string err = capture_stderr([&] {
        layer = open_bytes(orvik::open_kdump_physical,
                           elf_core({{0x9000, 0x1000}, {0x1000, 0x2000}, {0x4000, 0x800}, {0x5000, 0}}), "x.elf");
    });
    EXPECT_NE(err.find("Format: kdump (ELF64 core) — 3 PT_LOAD ranges, no VMCOREINFO PT_NOTE\n"), std::string::npos) << err;
    EXPECT_NE(err.find("kdump: 3 PT_LOAD ranges, max PA = 0xa000\n"), std::string::npos) << err;
    EXPECT_EQ(layer->format_name(), "kdump (ELF64 core)");
    EXPECT_EQ(layer->source_name(), "x.elf");
    const RangeList want = {{0x1000, 0x2000}, {0x4000, 0x800}, {0x9000, 0x1000}};
    EXPECT_EQ(ranges_of(*layer), want);
    EXPECT_EQ(layer->max_address(), 0xa000u);
    const std::vector<Span> spans = {{0x1000, 0x2000}, {0x4000, 0x800}, {0x9000, 0x1000}};
    expect_window(*layer, spans, 0, 0xc000);
    expect_window(*layer, spans, 0x800, 0x3000);  // below the first, through it, into a gap
    expect_window(*layer, spans, 0x47ff, 0x5000); // last byte of one, gap, all of the next
    expect_window(*layer, spans, 0xa000, 0x10);   // beyond
}

TEST(Kdump, VmcoreinfoIsFoundAfterOtherNotes)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Info);
    const std::string notes = elf_note("CORE", 1, std::string(336, 'r')) + elf_note("QEMU", 0, std::string(13, 'q')) +
                              elf_note("VMCOREINFO", 0, "OSRELEASE=6.1.0\nPAGESIZE=4096\n") +
                              elf_note("VMCOREINFO", 0, "second");
    const std::string err = capture_stderr(
        [&] { open_bytes(orvik::open_kdump_physical, elf_core({{0, 0x1000}}, notes)); });
    EXPECT_NE(err.find("kdump: VMCOREINFO captured (30 bytes)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Format: kdump (ELF64 core) — 1 PT_LOAD ranges, VMCOREINFO present PT_NOTE\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("kdump: 1 PT_LOAD ranges, max PA = 0x1000, VMCOREINFO captured\n"), std::string::npos) << err;
}

TEST(Kdump, MalformedNotesYieldNoVmcoreinfo)
{
    const std::string vmci = elf_note("VMCOREINFO", 0, "X=1\n");
    const std::string cases[] = {
        le32(5) + le32(0xfffffff0) + le32(0) + "CORE" + std::string(4, '\0') + vmci, // descriptor overruns
        le32(0xffffffff) + le32(0) + le32(0) + vmci,                                // name overruns
        vmci.substr(0, vmci.size() - 1),                                            // cut short
        std::string(11, '\0'),                                                      // not even a header
        elf_note("VMCOREINF", 0, "X") + elf_note("VMCOREINFOX", 0, "X"),            // near misses
    };
    for (const auto& notes : cases) {
        const std::string err =
            capture_stderr([&] { open_bytes(orvik::open_kdump_physical, elf_core({{0, 0x1000}}, notes)); });
        EXPECT_NE(err.find("no VMCOREINFO"), std::string::npos) << err;
    }
    // Zero-sized names are walked over.
    const std::string err = capture_stderr([&] {
        open_bytes(orvik::open_kdump_physical,
                   elf_core({{0, 0x1000}}, le32(0) + le32(4) + le32(0) + "abcd" + vmci));
    });
    EXPECT_NE(err.find("VMCOREINFO present"), std::string::npos) << err;
}

TEST(Kdump, OtherMachineOnlyWarns)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    std::unique_ptr<PhysicalLayer> layer;
    const std::string err =
        capture_stderr([&] { layer = open_bytes(orvik::open_kdump_physical, elf_core({{0, 0x1000}}, {}, 3)); });
    EXPECT_NE(err.find("kdump: e_machine = 3 (expected x86_64 = 62) — proceeding anyway\n"), std::string::npos)
        << err;
    expect_window(*layer, {{0, 0x1000}}, 0, 0x1000);
}

// A core with a hand-made header and program-header table, padded to `size`.
std::string crafted_core(const ElfHeader& h, const std::vector<ProgramHeader>& phdrs, std::size_t size = 0)
{
    std::string out = elf_header(h);
    for (const auto& p : phdrs)
        out += program_header(p);
    if (out.size() < size)
        out += pattern_bytes(out.size(), size - out.size());
    return out;
}

TEST(Kdump, BrokenFiles)
{
    auto hdr = [](auto change) {
        ElfHeader h;
        h.phnum = 1;
        change(h);
        return h;
    };
    const ProgramHeader load{1, 0x100, 0x1000, 0x100};
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"40 bytes", std::string("\x7f" "ELF") + std::string(36, '\0'), "kdump: file too small for ELF header"},
        {"not ELF", std::string(64, 'x'), "kdump: not an ELF file"},
        {"ELF32", crafted_core(hdr([](ElfHeader& h) { h.elf_class = 1; }), {load}, 0x200), "kdump: not ELF64"},
        {"big-endian", crafted_core(hdr([](ElfHeader& h) { h.data = 2; }), {load}, 0x200), "kdump: not little-endian"},
        {"executable", crafted_core(hdr([](ElfHeader& h) { h.type = 2; }), {load}, 0x200),
         "kdump: ELF type is not ET_CORE (got 2)"},
        {"no program headers", crafted_core(hdr([](ElfHeader& h) { h.phnum = 0; }), {}, 0x200),
         "kdump: ELF has no program headers"},
        {"program headers at 0", crafted_core(hdr([](ElfHeader& h) { h.phoff = 0; }), {load}, 0x200),
         "kdump: ELF has no program headers"},
        {"phentsize 32", crafted_core(hdr([](ElfHeader& h) { h.phentsize = 32; }), {load}, 0x200),
         "kdump: unexpected phentsize 32 (expected 56)"},
        {"e_phnum huge", crafted_core(hdr([](ElfHeader& h) { h.phnum = 0xffff; }), {load}, 0x200),
         "kdump: short read on program headers"},
        {"table past the end", crafted_core(hdr([](ElfHeader& h) { h.phoff = 0x1c9; }), {}, 0x200),
         "kdump: short read on program headers"},
        {"table offset near 2^64", crafted_core(hdr([](ElfHeader& h) { h.phoff = kMax - 10; }), {}, 0x200),
         "kdump: short read on program headers"},
        {"only an empty PT_LOAD", crafted_core(hdr([](ElfHeader&) {}), {{1, 0x100, 0x1000, 0}}, 0x200),
         "kdump: no PT_LOAD segments found"},
        {"only a PT_NOTE", crafted_core(hdr([](ElfHeader&) {}), {{4, 0x100, 0, 0x100}}, 0x200),
         "kdump: no PT_LOAD segments found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(orvik::open_kdump_physical, c.bytes), c.message) << c.what;
}

TEST(Kdump, HostileLoadsOpenAndReadSafely)
{
    ElfHeader h;
    h.phnum = 5;
    const std::string file = crafted_core(h,
                                          {
                                              {1, 0x300, 0x1000, 0x100000}, // runs past the end of the file
                                              {1, kMax - 8, 0x200000, 0x100}, // file offset near 2^64
                                              {1, 0x300, kMax - 0xff, 0x1000}, // physical end past 2^64
                                              {4, 0x200, 0, kMax},             // note area of 2^64 bytes
                                              {1, 0x300, 0x1000, 0x10},        // same start as the first
                                          },
                                          0x400);
    std::unique_ptr<orvik::PhysicalLayer> layer;
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    const std::string err = capture_stderr([&] { layer = open_bytes(orvik::open_kdump_physical, file); });
    // Each range keeps only the bytes the 0x400-byte file holds: the first and
    // the third are cut, the second (file offset past the end) is dropped.
    EXPECT_NE(err.find("kdump: 3 PT_LOAD segment(s) claim"), std::string::npos) << err;
    const RangeList want = {{0x1000, 0x100}, {0x1000, 0x10}, {kMax - 0xff, 0x100}};
    EXPECT_EQ(ranges_of(*layer), want);
    EXPECT_EQ(layer->max_address(), kMax);
    // At 0x1000 the later of the two equal starts wins for its 16 bytes; the
    // longer one goes on past it.
    auto got = read_window(*layer, 0xff0, 0x40);
    EXPECT_EQ(got.second, 0x30u);
    EXPECT_EQ(got.first, std::string(0x10, '\0') + file.substr(0x300, 0x30));
    got = read_window(*layer, 0x200000, 0x100); // file offset far past the end: nothing backs it
    EXPECT_EQ(got.second, 0u);
    EXPECT_TRUE(got.first == std::string(0x100, '\0'));
    got = read_window(*layer, kMax - 0xff, 0x1000);
    EXPECT_EQ(got.second, 0x100u);
    EXPECT_TRUE(got.first.substr(0, 0x100) == file.substr(0x300, 0x100));
    EXPECT_TRUE(got.first.substr(0x100) == std::string(0xf00, '\0'));
}

TEST(Kdump, LoadPastTheEndOfTheFileIsCutToWhatTheFileHolds)
{
    ElfHeader h;
    h.phnum = 1;
    const std::string file = crafted_core(h, {{1, 0x100, 0x10000, 0x1000}}, 0x180);
    std::unique_ptr<orvik::PhysicalLayer> layer;
    capture_stderr([&] { layer = open_bytes(orvik::open_kdump_physical, file); });
    EXPECT_EQ(layer->max_address(), 0x10080u);
    EXPECT_EQ(ranges_of(*layer), (RangeList{{0x10000, 0x80}}));
    const auto got = read_window(*layer, 0x10000, 0x1000);
    EXPECT_EQ(got.second, 0x80u);
    EXPECT_TRUE(got.first == file.substr(0x100, 0x80) + std::string(0xf80, '\0'));
}

// Claimed lengths never become captured space the file does not hold: a
// terabyte-long segment, a segment wholly past the end, and thousands of
// segments that all point at the same file bytes together back at most the
// file's size, so a whole-dump scan costs one pass over the file.
TEST(Kdump, ClaimedLengthsAreBoundedByTheFileSize)
{
    struct Case {
        const char* what;
        std::vector<ProgramHeader> loads;
        std::uint64_t file_size;
        RangeList want;
    };
    std::vector<ProgramHeader> aliases;
    for (std::uint64_t i = 0; i < 2000; ++i)
        aliases.push_back({1, 0x100, i << 32, 0x1000});
    const std::uint64_t alias_file = 64 + 2000 * 56 + 0x1000;
    RangeList alias_want;
    std::uint64_t budget = alias_file;
    for (std::uint64_t i = 0; budget != 0; ++i) {
        const std::uint64_t n = std::min<std::uint64_t>(budget, 0x1000);
        alias_want.push_back({i << 32, n});
        budget -= n;
    }
    const Case cases[] = {
        {"1 TiB", {{1, 0x200, 0, 1ull << 40}, {1, 0x300, 0x100000, 0x100}}, 0x2000,
         {{0, 0x1e00}, {0x100000, 0x100}}},
        {"2^63", {{1, 0x200, 0x1000, 1ull << 63}}, 0x1000, {{0x1000, 0xe00}}},
        {"aliased file bytes", aliases, alias_file, alias_want},
    };
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    for (const auto& c : cases) {
        ElfHeader h;
        h.phnum = static_cast<std::uint16_t>(c.loads.size());
        std::unique_ptr<orvik::PhysicalLayer> layer;
        const std::string err = capture_stderr(
            [&] { layer = open_bytes(orvik::open_kdump_physical, crafted_core(h, c.loads, c.file_size)); });
        EXPECT_EQ(ranges_of(*layer), c.want) << c.what;
        EXPECT_NE(err.find("the missing bytes are treated as not captured"), std::string::npos) << c.what << err;
    }
    ElfHeader h;
    h.phnum = 1;
    EXPECT_EQ(open_error(orvik::open_kdump_physical, crafted_core(h, {{1, 0x1000, 0, 0x100}}, 0x200)),
              "kdump: no PT_LOAD segment lies inside the 0x200-byte file (cut short?)");
}

TEST(Kdump, AShorterOverlappingLoadNeverHidesALongerOnePastItsEnd)
{
    // A = [0x1000, 0x3000), B = [0x2000, 0x2800): the same pattern bytes.
    auto layer = open_bytes(orvik::open_kdump_physical, elf_core({{0x1000, 0x2000}, {0x2000, 0x800}}));
    for (const auto& [from, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0x1000, 0x2000}, {0x2400, 0x800}, {0x2800, 0x800}, {0x27ff, 0x2}}) {
        const auto got = read_window(*layer, from, length);
        EXPECT_EQ(got.second, length) << std::hex << from;
        EXPECT_TRUE(got.first == pattern_bytes(from, length)) << std::hex << from;
    }
    EXPECT_EQ(read_window(*layer, 0x2c00, 0x800).second, 0x400u);
    const PhysicalLayer::OverlapReport report = layer->overlaps();
    EXPECT_EQ(report.total, 1u);
    ASSERT_EQ(report.overlaps.size(), 1u);
    EXPECT_EQ(report.overlaps[0].start, 0x2000u);
    EXPECT_EQ(report.overlaps[0].length, 0x800u);
    EXPECT_EQ(report.overlaps[0].compared, 0x800u);
    EXPECT_FALSE(report.overlaps[0].differ);
}

// Where two loads hold different bytes for one address, the later-starting
// one is read and the opening names the difference and the rule.
TEST(Kdump, OverlappingLoadsWithDifferentBytesAreReported)
{
    std::string file = elf_core({{0x1000, 0x2000}, {0x2000, 0x800}});
    // B's bytes in the file: its program header is the second one.
    const std::uint64_t b_offset = orvik::le64(reinterpret_cast<const std::uint8_t*>(file.data()) + 64 + 56 + 8);
    file[b_offset + 0x10] = static_cast<char>(~file[b_offset + 0x10]);
    std::unique_ptr<PhysicalLayer> layer;
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    const std::string err = capture_stderr([&] { layer = open_bytes(orvik::open_kdump_physical, file); });
    EXPECT_NE(err.find("hold different bytes at 0x2010"), std::string::npos) << err;
    EXPECT_NE(err.find(PhysicalLayer::kOverlapRule), std::string::npos) << err;
    const auto got = read_window(*layer, 0x2000, 0x20);
    EXPECT_EQ(static_cast<std::uint8_t>(got.first[0x10]), static_cast<std::uint8_t>(~pattern(0x2010)));
    const PhysicalLayer::OverlapReport report = layer->overlaps();
    ASSERT_EQ(report.overlaps.size(), 1u);
    EXPECT_TRUE(report.overlaps[0].differ);
    EXPECT_EQ(report.overlaps[0].first_difference, 0x2010u);
    EXPECT_EQ(report.overlaps[0].chosen.start, 0x2000u);
    EXPECT_EQ(report.overlaps[0].hidden.start, 0x1000u);
    EXPECT_EQ(report.overlaps[0].compared, 0x800u); // compared to its end past the first difference
    EXPECT_EQ(report.differing_pages, 1u);
}

// AVML chunks laid over one another read the same way: the overlay backs
// its own stretch and the longer chunk goes on past it.
TEST(Avml, AnOverlayChunkHidesOnlyItsOwnStretch)
{
    // [0, 0x4000) in frames of 0x1000, and an overlay of different bytes on
    // [0x1800, 0x2000).
    const std::string overlay_bytes(0x800, '\x5a');
    const std::string file = avml_range(0, 0x4000, false, 0x1000) +
                             avml_chunk(0x1800, 0x2000, stream_identifier() + data_frame(overlay_bytes, true));
    std::unique_ptr<PhysicalLayer> layer;
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    const std::string err = capture_stderr([&] { layer = open_bytes(orvik::open_avml_physical, file); });
    EXPECT_EQ(layer->max_address(), 0x4000u);
    const auto got = read_window(*layer, 0x1000, 0x2000);
    EXPECT_EQ(got.second, 0x2000u);
    EXPECT_TRUE(got.first == pattern_bytes(0x1000, 0x800) + overlay_bytes + pattern_bytes(0x2000, 0x1000));
    const PhysicalLayer::OverlapReport report = layer->overlaps();
    ASSERT_EQ(report.overlaps.size(), 1u);
    EXPECT_EQ(report.overlaps[0].start, 0x1800u);
    EXPECT_EQ(report.overlaps[0].length, 0x800u);
    EXPECT_TRUE(report.overlaps[0].differ);
    EXPECT_NE(err.find("AVML: ranges 0x1800-0x2000 and 0x1000-0x2000 hold different bytes"), std::string::npos)
        << err;
}

} // namespace
