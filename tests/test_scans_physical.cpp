// The shared whole-dump scanner: windows, step boundaries, gaps.

#include "symbols/physical_scan.hpp"

#include "base/error.hpp"
#include "memory/physical_layer.hpp"

#include "tests/support/scans_sparse_layer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

using orvik::kPhysicalScanStep;
using tarvelin::test::SparseLayer;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;
const std::string kNeedle = "NEEDLE-0123456789";

std::vector<std::uint64_t> hits_of(const SparseLayer& layer, const std::string& pattern)
{
    return orvik::collect_pattern_hits(layer, pattern);
}

} // namespace

TEST(PhysicalScan, PatternAroundStepBoundariesIsFoundExactlyOnce)
{
    // Starts placed around the boundaries of 4 MiB steps: just before (so
    // the pattern straddles), exactly on, and just after a boundary, and at
    // the very end of memory.
    const std::uint64_t size = 3 * kPhysicalScanStep;
    const std::vector<std::uint64_t> starts = {
        0,
        kPhysicalScanStep - kNeedle.size() + 1,
        kPhysicalScanStep - 1,
        kPhysicalScanStep + 8,
        2 * kPhysicalScanStep,
        size - kNeedle.size(),
    };
    for (std::uint64_t at : starts) {
        SCOPED_TRACE(at);
        SparseLayer layer(size);
        layer.capture(0, size);
        layer.put(at, kNeedle);
        EXPECT_EQ(hits_of(layer, kNeedle), std::vector<std::uint64_t>{at});
    }
}

TEST(PhysicalScan, WindowsCoverEveryCapturedByteOnceAndCarryLookahead)
{
    const std::uint64_t size = 2 * kPhysicalScanStep + 100;
    SparseLayer layer(size);
    layer.capture(0, size);
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
    std::uint64_t owned_total = 0;
    orvik::scan_physical(layer, 64, [&](const orvik::PhysicalWindow& w) {
        seen.emplace_back(w.pa, w.bytes.size());
        owned_total += w.owned;
        EXPECT_LE(w.owned, w.bytes.size());
    });
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::size_t>{0, kPhysicalScanStep + 64}));
    EXPECT_EQ(seen[1], (std::pair<std::uint64_t, std::size_t>{kPhysicalScanStep, kPhysicalScanStep + 64}));
    // The last step holds only what is left.
    EXPECT_EQ(seen[2], (std::pair<std::uint64_t, std::size_t>{2 * kPhysicalScanStep, 100}));
    EXPECT_EQ(owned_total, size);
}

TEST(PhysicalScan, GapsBetweenCapturedRangesAreNotRead)
{
    // 64 GiB of address space with two small captured islands.
    const std::uint64_t size = 64ULL << 30;
    SparseLayer layer(size);
    layer.capture(0x100000, 2 * MiB);
    layer.capture(40ULL << 30, 1 * MiB);
    layer.put(0x100000 + 5, kNeedle);
    layer.put((40ULL << 30) + 1 * MiB - kNeedle.size(), kNeedle);
    EXPECT_EQ(hits_of(layer, kNeedle),
              (std::vector<std::uint64_t>{0x100005, (40ULL << 30) + 1 * MiB - kNeedle.size()}));
    // Only the islands (plus lookahead slack) were asked for.
    EXPECT_LT(layer.bytes_requested(), 4 * MiB);
}

TEST(PhysicalScan, LayerWithoutRangeListIsScannedWhole)
{
    SparseLayer layer(2 * kPhysicalScanStep, /*list_ranges=*/false);
    layer.capture(kPhysicalScanStep - 4, 64);
    layer.put(kPhysicalScanStep - 4, kNeedle);
    EXPECT_EQ(hits_of(layer, kNeedle), std::vector<std::uint64_t>{kPhysicalScanStep - 4});
}

TEST(PhysicalScan, OverlappingAndRepeatedOccurrencesAreAllReported)
{
    SparseLayer layer(1 * MiB);
    layer.capture(0, 1 * MiB);
    layer.put(1000, "aaaaa");
    EXPECT_EQ(hits_of(layer, "aaa"), (std::vector<std::uint64_t>{1000, 1001, 1002}));
    // One-byte patterns take the memchr path.
    EXPECT_EQ(hits_of(layer, "a").size(), 5U);
    EXPECT_EQ(orvik::collect_pattern_hits(layer, "aaa", 2), (std::vector<std::uint64_t>{1000, 1001}));
}

TEST(PhysicalScan, PatternHitCarriesRequestedContext)
{
    SparseLayer layer(2 * kPhysicalScanStep);
    layer.capture(0, 2 * kPhysicalScanStep);
    const std::uint64_t at = kPhysicalScanStep - 3; // context crosses the boundary
    const std::string record = "\x9F\xEB\x01 and the rest of a header";
    layer.put(at, record);
    std::vector<std::string> contexts;
    orvik::scan_physical_pattern(layer, std::string_view("\x9F\xEB\x01", 3), 24,
                                 [&](std::uint64_t pa, std::span<const std::uint8_t> bytes) {
                                     EXPECT_EQ(pa, at);
                                     contexts.emplace_back(bytes.begin(), bytes.end());
                                 });
    ASSERT_EQ(contexts.size(), 1U);
    EXPECT_EQ(contexts[0], record.substr(0, 24));
}

TEST(PhysicalScan, EmptyAddressSpaceAndBadArguments)
{
    SparseLayer empty(0);
    int windows = 0;
    orvik::scan_physical(empty, 0, [&](const orvik::PhysicalWindow&) { ++windows; });
    EXPECT_EQ(windows, 0);
    EXPECT_TRUE(hits_of(empty, "x").empty());

    SparseLayer layer(MiB);
    layer.capture(0, MiB);
    EXPECT_THROW(orvik::collect_pattern_hits(layer, ""), orvik::Error);
    EXPECT_THROW(orvik::scan_physical(layer, 64 * MiB, [](const orvik::PhysicalWindow&) {}), orvik::Error);
}

TEST(PhysicalScan, RangesAreMergedAndClippedToTheAddressSpace)
{
    class Listed : public SparseLayer {
    public:
        Listed() : SparseLayer(0x10000) {}
        std::vector<Range> ranges() const override
        {
            return {{0x8000, 0x10000}, {0x1000, 0x2000}, {0x2000, 0x1000}, {0x20000, 0x10}};
        }
    } layer;
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(orvik::scan_ranges(layer), (std::vector<P>{{0x1000, 0x3000}, {0x8000, 0x10000}}));
}

namespace {

// A raw image with holes: the whole space is listed as captured, only the
// segments are stored (the rest reads as zeros), as a sparse raw file.
class HoledLayer final : public SparseLayer {
public:
    using SparseLayer::SparseLayer;
    std::vector<Range> ranges() const override { return {Range{0, max_address()}}; }
    std::vector<Range> stored_ranges() const override { return SparseLayer::ranges(); }
};

} // namespace

TEST(PhysicalScan, HolesOfASparseImageAreNotReadYetEveryHitIsFound)
{
    const std::uint64_t size = 64ULL << 30;
    HoledLayer layer(size);
    layer.capture(0, 2 * MiB);
    // Data starting just after a step boundary: a record owned by the step
    // before (which is all hole) cannot start in zeros, so nothing is lost.
    layer.capture(8 * kPhysicalScanStep, 1 * MiB);
    // Data ending exactly at a step boundary, the next step a hole.
    layer.capture(20ULL << 30, kPhysicalScanStep);
    const std::vector<std::uint64_t> expected{5, 8 * kPhysicalScanStep,
                                              (20ULL << 30) + kPhysicalScanStep - kNeedle.size()};
    for (const std::uint64_t at : expected)
        layer.put(at, kNeedle);
    EXPECT_EQ(hits_of(layer, kNeedle), expected);
    // Five steps of 4 MiB of 64 GiB: the three holding data and the two
    // whose lookahead reaches a segment starting at a step boundary.
    EXPECT_LT(layer.bytes_requested(), 6 * kPhysicalScanStep);
}

TEST(PhysicalScan, SeveralPatternsInOnePassMatchSeparateScans)
{
    SparseLayer layer(3 * kPhysicalScanStep);
    layer.capture(0, 3 * kPhysicalScanStep);
    const std::string other = "other";
    layer.put(kPhysicalScanStep - 3, kNeedle); // across a step boundary
    layer.put(100, other);
    layer.put(2 * kPhysicalScanStep - 2, other);
    layer.put(2 * kPhysicalScanStep + 7, kNeedle);

    const orvik::PatternSpec specs[] = {{kNeedle, 64}, {other, 2}};
    std::vector<std::uint64_t> found[2];
    std::size_t context[2] = {SIZE_MAX, SIZE_MAX};
    orvik::scan_physical_patterns(layer, specs, [&](std::size_t which, std::uint64_t pa, std::span<const std::uint8_t> bytes) {
        found[which].push_back(pa);
        context[which] = std::min(context[which], bytes.size());
    });
    EXPECT_EQ(found[0], hits_of(layer, kNeedle));
    EXPECT_EQ(found[1], hits_of(layer, other));
    EXPECT_EQ(found[0].size(), 2u);
    EXPECT_EQ(found[1].size(), 2u);
    EXPECT_EQ(context[0], 64u);
    EXPECT_EQ(context[1], other.size()); // raised to the pattern's length
}

// A sparse raw file: the file system's holes are left out of the stored
// ranges (when it reports holes), and the scans still see every byte.
TEST(PhysicalScan, SparseRawFileIsScannedByItsDataExtents)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvelin-sparse-" + std::to_string(::getpid()) + ".raw");
    const std::uint64_t size = 256 * MiB;
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (const std::uint64_t at : {std::uint64_t{4096}, 200 * MiB}) {
            std::vector<char> block(64 * 1024, 'x');
            std::memcpy(block.data() + 100, kNeedle.data(), kNeedle.size());
            ASSERT_EQ(fseeko(file, static_cast<off_t>(at), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        ASSERT_EQ(::ftruncate(fileno(file), static_cast<off_t>(size)), 0);
        std::fclose(file);
    }
    const auto layer = orvik::open_dump(path.string());
    EXPECT_EQ(layer->ranges().size(), 1u);
    std::uint64_t stored = 0;
    for (const auto& r : layer->stored_ranges())
        stored += r.length;
    EXPECT_LE(stored, size);
    if (stored == size)
        std::printf("note: %s reports no holes; hole skipping not exercised\n", path.parent_path().c_str());
    else
        EXPECT_LT(stored, 8 * MiB);
    EXPECT_EQ(orvik::collect_pattern_hits(*layer, kNeedle), (std::vector<std::uint64_t>{4096 + 100, 200 * MiB + 100}));
    std::filesystem::remove(path);
}

namespace {

// Scans of fixed windows visit only the windows that touch captured memory:
// a lone page at 2^52 or at the very top of the space costs a window or
// two (one more when the window before it reaches it with its lookahead),
// and nothing wraps past 2^64.
TEST(PhysicalScan, WindowStartsCoverOnlyWhatIsCaptured)
{
    constexpr std::uint64_t kStep = 4ULL << 20;
    constexpr std::uint64_t kSpan = kStep + 32;
    SparseLayer layer(UINT64_MAX);
    layer.capture(0, 6ULL << 20);
    layer.capture(1ULL << 52, 4096);
    layer.capture(UINT64_MAX - 4096, 4096);
    const std::vector<std::uint64_t> want = {0,
                                             kStep,
                                             (1ULL << 52) - kStep, // its lookahead reaches the page
                                             1ULL << 52,
                                             (UINT64_MAX / kStep) * kStep};
    EXPECT_EQ(orvik::scan_window_starts(layer, kStep, kSpan), want);
    EXPECT_EQ(orvik::scanned_bytes(layer), (6ULL << 20) + 4096 + 4096);
    EXPECT_TRUE(orvik::scan_window_starts(layer, 0, kSpan).empty());
}

} // namespace
