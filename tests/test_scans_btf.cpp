// BTF discovery: header acceptance rules, placement, order and reading.

#include "symbols/btf_probe.hpp"

#include "symbols/physical_scan.hpp"
#include "tests/support/scans_sparse_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orvik::linux;
using tarvelin::test::SparseLayer;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;

struct Header {
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::uint32_t hdr_len = 24;
    std::uint32_t type_off = 0;
    std::uint32_t type_len = 1000;
    std::uint32_t str_off = 1000;
    std::uint32_t str_len = 1000;
};

std::vector<std::uint8_t> encode(const Header& h)
{
    std::vector<std::uint8_t> b = {0x9F, 0xEB, h.version, h.flags};
    for (std::uint32_t v : {h.hdr_len, h.type_off, h.type_len, h.str_off, h.str_len})
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// A blob of `total` bytes whose string section is well formed.
Header header_of_size(std::uint64_t total)
{
    Header h;
    h.type_len = 8;
    h.str_off = 8;
    h.str_len = static_cast<std::uint32_t>(total - 24 - 8);
    return h;
}

} // namespace

TEST(BtfProbe, HeaderAcceptanceRules)
{
    struct Case {
        const char* what;
        Header header;
        bool accepted;
    };
    const auto sized = [](std::uint64_t total) { return header_of_size(total); };
    const auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    const std::vector<Case> cases = {
        {"plain", Header{}, true},
        {"hdr_len 24", with([](Header& h) { h.hdr_len = 24; }), true},
        {"hdr_len 256", with([](Header& h) { h.hdr_len = 256; }), true},
        {"hdr_len 23", with([](Header& h) { h.hdr_len = 23; }), false},
        {"hdr_len 257", with([](Header& h) { h.hdr_len = 257; }), false},
        {"size 1024", sized(1024), true},
        {"size 1023", sized(1023), false},
        {"size 64 MiB", sized(64 * MiB), true},
        {"size 64 MiB + 1", sized(64 * MiB + 1), false},
        {"version 2", with([](Header& h) { h.version = 2; }), false},
        {"type_len 0", with([](Header& h) { h.type_len = 0; h.str_len = 4000; }), false},
        {"str_len 0", with([](Header& h) { h.str_len = 0; h.type_len = 4000; }), false},
        // Sums that would wrap in 32 bits must not make a huge blob look small.
        {"wrapping offsets", with([](Header& h) { h.str_off = 0xFFFFFFF0; h.str_len = 0x20; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The blob must fit the address space, not the captured part.
        SparseLayer layer(80 * MiB);
        layer.capture(0, MiB);
        layer.put(0x10003, encode(c.header)); // no alignment assumed
        const auto found = probe_btf_all(layer);
        if (!c.accepted) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].pa, 0x10003U);
        const auto& h = c.header;
        EXPECT_EQ(found[0].size,
                  h.hdr_len + std::max<std::uint64_t>(std::uint64_t{h.type_off} + h.type_len,
                                                      std::uint64_t{h.str_off} + h.str_len));
        EXPECT_EQ(found[0].version, 0x10000U);
    }
}

TEST(BtfProbe, FlagsAreCarriedInTheVersion)
{
    SparseLayer layer(MiB);
    layer.capture(0, MiB);
    Header h;
    h.flags = 0x5;
    layer.put(0x100, encode(h));
    const auto found = probe_btf(layer);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, 0x10005U);
}

TEST(BtfProbe, BlobMustEndInsideTheAddressSpace)
{
    SparseLayer layer(MiB);
    layer.capture(0, MiB);
    layer.put(MiB - 2024, encode(Header{})); // 2,024-byte blob ending exactly at the end
    layer.put(MiB - 2000, encode(Header{})); // the same blob would run 24 bytes past it
    const auto found = probe_btf_all(layer);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].pa, MiB - 2024);
}

TEST(BtfProbe, HeadersAroundStepBoundariesAreFound)
{
    const std::uint64_t step = orvik::kPhysicalScanStep;
    for (std::uint64_t at : {step - 10, step - 1, step + 20}) {
        SCOPED_TRACE(at);
        SparseLayer layer(2 * step);
        layer.capture(0, 2 * step);
        layer.put(at, encode(Header{}));
        const auto found = probe_btf_all(layer);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].pa, at);
    }
}

TEST(BtfProbe, LargestFirstAndWellFormedFirstAmongEqualSizes)
{
    SparseLayer layer(24 * MiB);
    layer.capture(0, 24 * MiB);
    layer.put(0x1000, encode(header_of_size(2 * MiB)));
    layer.put(3 * MiB, encode(header_of_size(5 * MiB)));
    // Two blobs of one size: the lower one's string section does not end in
    // a NUL (a stale copy), the higher one's does.
    const Header same = header_of_size(MiB);
    layer.put(10 * MiB, encode(same));
    layer.put(10 * MiB + MiB - 1, "x");
    layer.put(12 * MiB, encode(same));
    const auto found = probe_btf_all(layer);
    ASSERT_EQ(found.size(), 4U);
    EXPECT_EQ(found[0].size, 5 * MiB);
    EXPECT_EQ(found[1].size, 2 * MiB);
    EXPECT_EQ(found[2].pa, 12 * MiB);
    EXPECT_EQ(found[3].pa, 10 * MiB);
    EXPECT_EQ(probe_btf(layer)->pa, 3 * MiB);
}

TEST(BtfProbe, NothingFoundInEmptyOrBlobFreeMemory)
{
    SparseLayer empty(0);
    EXPECT_TRUE(probe_btf_all(empty).empty());
    EXPECT_FALSE(probe_btf(empty).has_value());

    SparseLayer layer(MiB);
    layer.capture(0, MiB);
    layer.put(0x100, std::string("\x9F\xEB\x01", 3)); // magic alone
    EXPECT_TRUE(probe_btf_all(layer).empty());
}

TEST(BtfProbe, ReadReturnsTheBlobShortenedToWhatIsBacked)
{
    SparseLayer layer(2 * MiB);
    layer.capture(0, MiB); // the second MiB is not captured
    const auto header = encode(header_of_size(4096));
    layer.put(0x2000, header);
    const BtfInfo whole{0x2000, 4096, 0x10000};
    const auto bytes = read_btf(layer, whole);
    ASSERT_EQ(bytes.size(), 4096U);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));

    const BtfInfo straddling{MiB - 1000, 4096, 0x10000};
    EXPECT_EQ(read_btf(layer, straddling).size(), 1000U);
    const BtfInfo outside{MiB + 10, 4096, 0x10000};
    EXPECT_TRUE(read_btf(layer, outside).empty());
    // A made-up size beyond any blob the scan accepts is not allocated.
    const BtfInfo huge{0, 1ULL << 40, 0x10000};
    EXPECT_TRUE(read_btf(layer, huge).empty());
}
