// Entropy of executable areas on synthetic processes: the entropy values at
// their edges (0, 7 and 8 bits), what is sampled of each area, the two
// report texts byte for byte, and a failing dump region.

#include "linux/integrity/entropy.hpp"
#include "linux/integrity/entropy_report.hpp"
#include "linux/process/vma.hpp"
#include "tests/support/integrity_fixture.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

constexpr std::uint64_t R = kVmaRead;
constexpr std::uint64_t W = kVmaWrite;
constexpr std::uint64_t X = kVmaExec;
constexpr std::uint64_t kFile = 0xffff888000123400ULL;

// `length` bytes cycling through `distinct` byte values (each equally often
// when length is a multiple of distinct).
std::string cycle(std::size_t length, unsigned distinct, unsigned first = 0)
{
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>((first + i % distinct) & 0xff);
    return out;
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

TEST(IntegrityEntropy, ShannonEntropyOfKnownDistributions)
{
    struct Case {
        std::string data;
        double bits;
    };
    const std::vector<Case> cases = {
        {"", 0.0},
        {std::string(32768, 'A'), 0.0},
        {cycle(32768, 256), 8.0},
        {cycle(32768, 128), 7.0},
        {cycle(4096, 2), 1.0},
        {"aab", 0.9182958340544896},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(shannon_entropy(as_bytes(c.data)), c.bits) << c.data.size();
    // Exactly 7 bits counts as high: the threshold is inclusive.
    EXPECT_TRUE(is_high_entropy({0, 0, 0, true, 7.0, 1}));
    EXPECT_FALSE(is_high_entropy({0, 0, 0, true, 6.9999, 1}));
}

TEST(IntegrityEntropy, EachExecutableAreaIsSampledFromItsStart)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 100, .comm = "packed"});
    pk.set_areas(proc, {{0x100000, 0x101000, R | X, 0, kFile},       // 4 KiB, file-backed
                        {0x200000, 0x300000, R | X, 0, 0},           // 1 MiB
                        {0x400000, 0x408000, R | W, 0, 0},           // not executable
                        {0x500000, 0x504000, R | X, 0, 0},           // nothing mapped
                        {0x600000, 0x602000, R | W | X, 0, 0}});     // first page absent
    pk.write_user(proc, 0x100000, cycle(4096, 2));
    pk.write_user(proc, 0x200000, cycle(64 * 1024, 256));
    pk.write_user(proc, 0x400000, cycle(4096, 256));
    pk.write_user(proc, 0x601000, cycle(4096, 16));
    IntegrityWorld world(pk);

    const auto hits = scan_entropy(world.view(), proc.record);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].vm_start, 0x100000u);
    EXPECT_FALSE(hits[0].anon);
    EXPECT_EQ(hits[0].bytes, 4096u);
    EXPECT_DOUBLE_EQ(hits[0].entropy, 1.0);
    EXPECT_EQ(hits[1].vm_start, 0x200000u);
    EXPECT_EQ(hits[1].vm_end, 0x300000u);
    EXPECT_TRUE(hits[1].anon);
    EXPECT_EQ(hits[1].bytes, 32768u);
    EXPECT_DOUBLE_EQ(hits[1].entropy, 8.0);
    // An absent page before a present one: the count is of mapped bytes and
    // the sample is the buffer's first bytes, the absent page's zeros.
    EXPECT_EQ(hits[2].vm_start, 0x600000u);
    EXPECT_EQ(hits[2].vm_flags, R | W | X);
    EXPECT_EQ(hits[2].bytes, 4096u);
    EXPECT_DOUBLE_EQ(hits[2].entropy, 0.0);
}

TEST(IntegrityEntropy, ReportsAreRenderedExactly)
{
    ProcViewsKernel pk;
    auto regions = pk.add_process({.pid = 154, .comm = "tv-regions"});
    pk.set_areas(regions, {{0x401000, 0x402000, R | X, 0, kFile},
                           {0x7f5447bcd000, 0x7f5447bd5000, R | X, 0, 0},
                           {0x7f5447bfb000, 0x7f5447c01000, R | W | X, 0, 0}});
    pk.write_user(regions, 0x401000, cycle(4096, 16));
    pk.write_user(regions, 0x7f5447bcd000, cycle(32768, 128, 0x40)); // exactly 7 bits
    pk.write_user(regions, 0x7f5447bfb000, cycle(24576, 256));
    auto plain = pk.add_process({.pid = 160, .comm = "plain"});
    pk.set_areas(plain, {{0x401000, 0x402000, R | X, 0, kFile}});
    pk.write_user(plain, 0x401000, cycle(4096, 4));
    auto kthread = pk.add_process({.pid = 2, .ppid = 0, .comm = "kthreadd", .user = false});
    IntegrityWorld world(pk);
    world.processes = {kthread.record, regions.record, plain.record};

    EXPECT_EQ(format_proc_entropy(world.view(), regions.record),
              "# /proc/154/entropy.txt — Shannon-entropy scan of executable VMAs\n"
              "# pid 154 (tv-regions), 3 exec VMA(s) sampled (up to 8 pages each)\n"
              "# Threshold: >7.0 bits/byte flagged as ★ HIGH (likely packed/encrypted).\n"
              "#\n"
              "# vm_start          vm_end             flags    anon  bytes    entropy\n"
              "# ----------------+----------------+--------+-----+--------+--------\n"
              "0x00000000401000  0x00000000402000  r-x    N       4096    4.000\n"
              "0x007f5447bcd000  0x007f5447bd5000  r-x    Y      32768    7.000 ★ HIGH\n"
              "0x007f5447bfb000  0x007f5447c01000  rwx    Y      24576    8.000 ★ HIGH\n");
    EXPECT_EQ(format_proc_entropy(world.view(), kthread.record),
              "# /proc/2/entropy.txt — Shannon-entropy scan of executable VMAs\n"
              "# pid 2 (kthreadd), 0 exec VMA(s) sampled (up to 8 pages each)\n"
              "# Threshold: >7.0 bits/byte flagged as ★ HIGH (likely packed/encrypted).\n"
              "#\n"
              "# vm_start          vm_end             flags    anon  bytes    entropy\n"
              "# ----------------+----------------+--------+-----+--------+--------\n");

    EXPECT_EQ(format_vavuvero_entropy(world.view()),
              "# /sys/vavuvero/entropy.txt — high-entropy executable VMAs\n"
              "# 1 process(es) with ≥1 high-entropy VMA, 2 total hits.\n"
              "# Threshold: ≥ 7.0 bits/byte (legitimate x86_64 code is ~5.5-6.0;\n"
              "# packed/encrypted/shellcode is ~7.5-8.0).\n"
              "# 0 processes skipped due to errors.\n"
              "\n"
              "=== pid 154 (tv-regions) — 2 high-entropy VMA(s) ===\n"
              "  0x007f5447bcd000 - 0x007f5447bd5000  r-x  anon   entropy=7.000\n"
              "  0x007f5447bfb000 - 0x007f5447c01000  rwx  anon   entropy=8.000\n");
}

TEST(IntegrityEntropy, FailuresAreBoundedAndCounted)
{
    ProcViewsKernel pk;
    auto broken = pk.add_process({.pid = 100, .comm = "broken"});
    pk.set_areas(broken, {{0x200000, 0x208000, R | X, 0, 0}});
    const std::uint64_t pa = pk.map_user(broken, 0x200000, 0x1000);
    auto nopgd = pk.add_process({.pid = 101, .comm = "nopgd"});
    pk.set_areas(nopgd, {{0x200000, 0x208000, R | X, 0, 0}});
    pk.write_user(nopgd, 0x200000, cycle(4096, 256));
    pk.set_mm(nopgd, "pgd", 0);
    auto huge = pk.add_process({.pid = 102, .comm = "huge"});
    pk.set_areas(huge, {{0x10000000, 0x10000000 + (64ULL << 30), R | X, 0, 0}}); // 64 GiB
    pk.write_user(huge, 0x10000000, cycle(8192, 256));
    IntegrityWorld world(pk);
    const FailingRangeLayer damaged(pk.layer(), pa, 0x1000);
    world.layer = &damaged;
    world.processes = {broken.record, nopgd.record, huge.record};

    EXPECT_THROW(scan_entropy(world.view(), broken.record), orvik::Error);
    EXPECT_TRUE(scan_entropy(world.view(), nopgd.record).empty());
    const auto big = scan_entropy(world.view(), huge.record);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].bytes, 8192u); // only the mapped pages of the first 32 KiB
    EXPECT_DOUBLE_EQ(big[0].entropy, 8.0);

    const std::string text = format_vavuvero_entropy(world.view());
    EXPECT_NE(text.find("# 1 process(es) with ≥1 high-entropy VMA, 1 total hits.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# 1 processes skipped due to errors.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("=== pid 102 (huge) — 1 high-entropy VMA(s) ===\n"), std::string::npos) << text;
}
