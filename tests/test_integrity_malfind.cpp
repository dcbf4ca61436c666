// Malfind on synthetic processes: which areas are flagged and why, how the
// first bytes are described, the two report texts byte for byte, and
// damaged input (no page table, a failing dump region, too many areas).

#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/process/vma.hpp"
#include "tests/support/integrity_fixture.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

constexpr std::uint64_t R = kVmaRead;
constexpr std::uint64_t W = kVmaWrite;
constexpr std::uint64_t X = kVmaExec;
constexpr std::uint64_t G = kVmaGrowsDown;
constexpr std::uint64_t kFile = 0xffff888000123400ULL;

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

} // namespace

TEST(IntegrityMalfind, SelectionFollowsTheFirstRuleThatApplies)
{
    struct Case {
        Vma area;
        const char* reason; // nullptr: not flagged
        bool marker;
    };
    const std::vector<Case> cases = {
        {{0x100000, 0x101000, R | W, 0, 0}, nullptr, false},                      // not executable
        {{0x200000, 0x201000, R | W | X, 0, 0}, "RWX anonymous mapping — classic code injection", true},
        {{0x300000, 0x310000, R | X, 0, kFile}, nullptr, false},                  // file-backed code
        {{0x400000, 0x401000, R | X | G, 0, kFile}, "executable stack", true},    // file-backed, grows down
        {{0x500000, 0x504000, R | X, 0, 0}, nullptr, false},                      // 16 KiB: vDSO size
        {{0x600000, 0x604001, R | X, 0, 0}, "anonymous executable mapping (RX) — JIT or injected code; inspect",
         false},
        {{0x700000, 0x708000, R | X | G, 0, 0}, "executable stack", true},        // anon stack above 16 KiB
        {{0x800000, 0x801000, R | W | X | G, 0, 0}, "RWX anonymous mapping — classic code injection", true},
        {{0x900000, 0x902000, R | X | G, 0, 0}, nullptr, false},                  // small anon stack
        {{0xa00000, 0xa01000, R | W | X, 0, kFile}, nullptr, false},              // writable file code
    };
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 100, .comm = "victim"});
    std::vector<Vma> areas;
    for (const Case& c : cases)
        areas.push_back(c.area);
    pk.set_areas(proc, areas);
    IntegrityWorld world(pk);

    const auto hits = find_malfind(world.view(), proc.record);
    std::size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.area.start);
        if (!c.reason)
            continue;
        ASSERT_LT(next, hits.size());
        const MalfindHit& hit = hits[next++];
        EXPECT_EQ(hit.start, c.area.start);
        EXPECT_EQ(hit.end, c.area.end);
        EXPECT_EQ(hit.vm_flags, c.area.flags);
        EXPECT_EQ(hit.reason, c.reason);
        EXPECT_EQ(hit.is_marker, c.marker);
        EXPECT_EQ(hit.content, "unreadable (paged out)"); // nothing mapped
    }
    EXPECT_EQ(next, hits.size());
}

TEST(IntegrityMalfind, FirstBytesAreDescribed)
{
    struct Case {
        std::string head;
        std::uint64_t obtained;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"", 0, "unreadable (paged out)"},
        {"", 64, "zero-filled (empty reservation)"},
        {bytes({0x55, 0x48, 0x89, 0xe5, 0x41, 0x57, 0x41, 0x56, 0x41}), 64, "non-zero [55 48 89 e5 41 57 41 56 ...]"},
        {bytes({0, 0, 0, 0x90, 0x90}), 64, "non-zero at +0x3 [90 90 00 00 00 00 00 00 ...]"},
        {std::string(60, '\0') + bytes({0xcc, 0xc3}), 64, "non-zero at +0x3c [cc c3 00 00 ...]"},
        {bytes({0x11, 0x22, 0x33}), 2, "non-zero [11 22 ...]"}, // the read ended early
        {std::string(20, '\0') + "A", 16, "zero-filled (empty reservation)"},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, kMalfindHeadBytes> head{};
        std::copy(c.head.begin(), c.head.end(), head.begin());
        EXPECT_EQ(describe_region_head(head, c.obtained), c.text) << c.text;
    }
}

TEST(IntegrityMalfind, ReportsAreRenderedExactly)
{
    ProcViewsKernel pk;
    auto inject = pk.add_process({.pid = 178, .comm = "tv-inject"});
    pk.set_areas(inject, {{0x400000, 0x401000, R | X, 0, kFile},
                          {0x7f84c142a000, 0x7f84c142e000, R | W | X, 0, 0},
                          {0x7f84c1500000, 0x7f84c1506000, R | X, 0, 0},
                          {0x7ffcd79b2000, 0x7ffcd79b4000, R | X, 0, 0}}); // the vDSO
    pk.write_user(inject, 0x7f84c142a000, bytes({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}));
    pk.map_user(inject, 0x7f84c1500000, 0x1000); // mapped, all zero
    auto quiet = pk.add_process({.pid = 200, .comm = "quiet"});
    pk.set_areas(quiet, {{0x400000, 0x401000, R | X, 0, kFile}});
    auto jit = pk.add_process({.pid = 300, .comm = "node"});
    pk.set_areas(jit, {{0x10000000, 0x10100000, R | X, 0, 0}});
    pk.write_user(jit, 0x10000000, bytes({0, 0, 0, 0x90, 0x90}));
    auto kthread = pk.add_process({.pid = 2, .ppid = 0, .comm = "kthreadd", .user = false});
    IntegrityWorld world(pk);
    world.processes = {kthread.record, inject.record, quiet.record, jit.record};

    EXPECT_EQ(format_proc_malfind(world.view(), inject.record),
              "# pid 178 (tv-inject): 2 anonymous-executable region(s)\n"
              "# (vDSO/signal-restorer pages excluded; ★ = RWX or exec-stack — an\n"
              "#  injection marker. RX-anon is JIT-or-injected: check 'content'.)\n"
              "# sev vm_start          vm_end             perms  size      content / reason\n"
              "#---+-----------------+-----------------+------+---------+----------------\n"
              "  ★ 0x007f84c142a000  0x007f84c142e000  rwx    16384 B  non-zero [90 90 90 90 90 90 90 90 ...]\n"
              "                                                     RWX anonymous mapping — classic code injection\n"
              "    0x007f84c1500000  0x007f84c1506000  r-x    24576 B  zero-filled (empty reservation)\n"
              "                                                     anonymous executable mapping (RX) — JIT or "
              "injected code; inspect\n");
    EXPECT_EQ(format_proc_malfind(world.view(), quiet.record),
              "; pid 200 (quiet): no anonymous executable regions (vDSO / signal pages excluded as benign)\n");
    EXPECT_EQ(format_proc_malfind(world.view(), kthread.record),
              "; pid 2 (kthreadd): no anonymous executable regions (vDSO / signal pages excluded as benign)\n");

    EXPECT_EQ(format_vavuvero_malfind(world.view()),
              "# malfind — anonymous executable memory (code-injection detector)\n"
              "#\n"
              "# 3 anon-exec region(s) across 2 process(es). Of those, 1 are ★\n"
              "# injection markers (RWX-anon or executable stack) across 1 process(es);\n"
              "# the rest are RX-anon (JIT engines AND post-mprotect injected payloads\n"
              "# both look like this — use the 'content' hint + the process identity to\n"
              "# triage). [vdso]/signal pages are EXCLUDED as benign.\n"
              "# 4 processes scanned, 0 skipped due to errors.\n"
              "#\n"
              "# Reading a row: non-zero content = the region holds bytes (live code or\n"
              "# data); zero-filled = an empty reservation. A browser/node/JVM/gnome JS\n"
              "# process with RWX/RX-anon is expected; an unexpected process is not.\n"
              "\n"
              "=== pid 178 (tv-inject) — 2 region(s)  ★ injection marker ===\n"
              "  ★ 0x007f84c142a000 - 0x007f84c142e000  rwx    16384 B  RWX anonymous mapping — classic code "
              "injection\n"
              "      non-zero [90 90 90 90 90 90 90 90 ...]\n"
              "    0x007f84c1500000 - 0x007f84c1506000  r-x    24576 B  anonymous executable mapping (RX) — JIT or "
              "injected code; inspect\n"
              "      zero-filled (empty reservation)\n"
              "\n"
              "=== pid 300 (node) — 1 region(s) ===\n"
              "    0x00000010000000 - 0x00000010100000  r-x  1048576 B  anonymous executable mapping (RX) — JIT or "
              "injected code; inspect\n"
              "      non-zero at +0x3 [90 90 00 00 00 00 00 00 ...]\n");
}

TEST(IntegrityMalfind, EmptyProcessListGivesZeroCounts)
{
    ProcViewsKernel pk;
    IntegrityWorld world(pk);
    const std::string text = format_vavuvero_malfind(world.view());
    EXPECT_NE(text.find("# 0 anon-exec region(s) across 0 process(es). Of those, 0 are ★\n"), std::string::npos);
    EXPECT_NE(text.find("across 0 process(es);\n"), std::string::npos);
    EXPECT_NE(text.find("# 0 processes scanned, 0 skipped due to errors.\n"), std::string::npos);
    EXPECT_EQ(text.find("==="), std::string::npos);

    // No task reached, or no task list at all: said, not taken as clean.
    EXPECT_NE(text.find("\n; not checked: no task could be reached: "), std::string::npos) << text;
    auto bare = orvik::linux::kernel_view_of(pk.layer(), *world.isf, world.context); // no process list
    const std::string bare_text = format_vavuvero_malfind(bare);
    EXPECT_EQ(bare_text.substr(0, bare_text.find("\n; not checked")), text.substr(0, text.find("\n; not checked")));
    EXPECT_NE(bare_text.find("\n; not checked: no task could be reached: no task list was read\n"),
              std::string::npos);
}

TEST(IntegrityMalfind, UnresolvedPageTableLeavesContentEmpty)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 100, .comm = "nopgd"});
    pk.set_areas(proc, {{0x200000, 0x201000, R | W | X, 0, 0}});
    pk.write_user(proc, 0x200000, "\x90");
    pk.set_mm(proc, "pgd", 0);
    IntegrityWorld world(pk);
    world.processes = {proc.record};

    const auto hits = find_malfind(world.view(), proc.record);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].is_marker);
    EXPECT_EQ(hits[0].content, "");
    const std::string text = format_proc_malfind(world.view(), proc.record);
    EXPECT_NE(text.find("  ★ 0x00000000200000  0x00000000201000  rwx     4096 B  -\n"), std::string::npos) << text;
    EXPECT_NE(format_vavuvero_malfind(world.view()).find("B  RWX anonymous mapping — classic code injection\n      -\n"),
              std::string::npos);
}

TEST(IntegrityMalfind, ADumpErrorSkipsOnlyThatProcess)
{
    ProcViewsKernel pk;
    auto broken = pk.add_process({.pid = 100, .comm = "broken"});
    pk.set_areas(broken, {{0x200000, 0x201000, R | W | X, 0, 0}});
    const std::uint64_t pa = pk.map_user(broken, 0x200000, 0x1000);
    auto fine = pk.add_process({.pid = 101, .comm = "fine"});
    pk.set_areas(fine, {{0x200000, 0x201000, R | W | X, 0, 0}});
    pk.write_user(fine, 0x200000, "\xcc");
    IntegrityWorld world(pk);
    const FailingRangeLayer damaged(pk.layer(), pa, 0x1000);
    world.layer = &damaged;
    world.processes = {broken.record, fine.record};

    EXPECT_THROW(find_malfind(world.view(), broken.record), orvik::Error);
    EXPECT_THROW(format_proc_malfind(world.view(), broken.record), orvik::Error);
    const std::string text = format_vavuvero_malfind(world.view());
    EXPECT_NE(text.find("# 1 anon-exec region(s) across 1 process(es). Of those, 1 are ★\n"), std::string::npos);
    EXPECT_NE(text.find("# 2 processes scanned, 1 skipped due to errors.\n"), std::string::npos);
    EXPECT_NE(text.find("=== pid 101 (fine) — 1 region(s)  ★ injection marker ===\n"), std::string::npos);
    EXPECT_EQ(text.find("pid 100"), std::string::npos);
}

TEST(IntegrityMalfind, TooManyAreasAreTakenAsDamaged)
{
    for (const std::size_t count : {kMalfindMaxAreas, kMalfindMaxAreas + 1}) {
        SCOPED_TRACE(count);
        ProcViewsKernel pk;
        auto proc = pk.add_process({.pid = 100, .comm = "many"});
        std::vector<Vma> areas;
        areas.reserve(count);
        areas.push_back({0x100000, 0x101000, R | W | X, 0, 0});
        for (std::size_t i = 1; i < count; ++i)
            areas.push_back({0x100000 + i * 0x2000, 0x101000 + i * 0x2000, R, 0, 0});
        pk.set_areas(proc, areas);
        IntegrityWorld world(pk);
        world.processes = {proc.record};
        VmaWalk walk;
        const auto hits = find_malfind(world.view(), proc.record, &walk);
        EXPECT_EQ(hits.size(), count > kMalfindMaxAreas ? 0u : 1u);
        // Said, not passed over in silence.
        EXPECT_EQ(walk.damaged.empty(), count <= kMalfindMaxAreas) << walk.damaged;
        // A process given up on is scanned, not skipped.
        if (count > kMalfindMaxAreas) {
            EXPECT_NE(format_vavuvero_malfind(world.view()).find("# 1 processes scanned, 0 skipped due to errors.\n"),
                      std::string::npos);
        }
    }
}

TEST(IntegrityMalfind, AreasThatCannotBeWalkedGiveNoRowsAndNoSkip)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 100, .comm = "odd"});
    pk.set_areas(proc, {{0x200000, 0x201000, R | W | X, 0, 0}});
    pk.write_user(proc, 0x200000, "\x90");
    pk.isf().remove_field("vm_area_struct", "vm_flags"); // the walk cannot read the areas
    IntegrityWorld world(pk);
    world.processes = {proc.record};

    EXPECT_TRUE(find_malfind(world.view(), proc.record).empty());
    // The file says why it found nothing rather than reading clean.
    EXPECT_EQ(format_proc_malfind(world.view(), proc.record),
              "; pid 100 (odd): no anonymous executable regions (vDSO / signal pages excluded as benign)\n"
              "; partial: 1 process(es) whose memory areas could not be listed (pid 100: ISF: type "
              "'vm_area_struct' has no field 'vm_flags')\n");
    EXPECT_NE(format_vavuvero_malfind(world.view()).find("# 1 processes scanned, 0 skipped due to errors.\n"),
              std::string::npos);
    EXPECT_NE(format_proc_entropy(world.view(), proc.record).find("# pid 100 (odd), 0 exec VMA(s) sampled"),
              std::string::npos);
    EXPECT_NE(format_vavuvero_entropy(world.view()).find("# 0 processes skipped due to errors.\n"),
              std::string::npos);
}

// Without the memory descriptor's layout no process's areas can be listed:
// malfind and entropy are not checked, never "0 across 0".
TEST(IntegrityMalfind, AnIsfWithoutMmStructIsNotChecked)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 100, .comm = "victim"});
    pk.set_areas(proc, {{0x200000, 0x201000, R | W | X, 0, 0}});
    pk.isf().remove_type("mm_struct");
    IntegrityWorld world(pk);
    world.processes = {proc.record};
    VmaWalk walk;
    EXPECT_TRUE(find_malfind(world.view(), proc.record, &walk).empty());
    EXPECT_NE(walk.unlisted, "");
    const ThreatHuntTally tally = collect_threat_hunt_tally(world.view());
    for (const std::string_view check : {kCheckMalfind, kCheckEntropy}) {
        const auto it = tally.not_checked.find(check);
        ASSERT_NE(it, tally.not_checked.end()) << check;
        EXPECT_TRUE(it->second.starts_with("no process's memory areas could be listed (pid 100: ")) << it->second;
    }
    EXPECT_FALSE(count_vavuvero(world.view()).malfind_total.has_value());
}
