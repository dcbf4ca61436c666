// The shared whole-dump scanner: windows, step boundaries, gaps.

#include "symbols/physical_scan.hpp"

#include "base/error.hpp"

#include "tests/support/scans_sparse_layer.hpp"

#include <gtest/gtest.h>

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
