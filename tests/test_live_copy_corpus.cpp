// Dumps copied while the machine ran, on real copies: the busy sample
// machine copied in pieces while it ran, and guest-a's stopped dump spliced
// range by range with its genuine LiME copy of the same running machine
// taken seconds later. Their lists contradict each other, the tasks the
// kernel's forks and exits moved during the copy read unknown, no row reads
// HIDDEN, psscan and the PID table read each task alike, and the verdict
// is not SUSPICIOUS; the same copy with a long-lived sleeping process
// unlinked as list_del_rcu leaves it (three words) reads that process
// HIDDEN, SUSPICIOUS. The stopped dumps show no contradiction at all.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using Verdict = ThreatHuntTally::Verdict;

// A dump of the corpus opened as a guest's parts, once; null when absent.
const GuestParts* open_parts(const std::optional<std::filesystem::path>& dump)
{
    static std::map<std::string, std::unique_ptr<GuestParts>> opened;
    if (!dump)
        return nullptr;
    std::unique_ptr<GuestParts>& g = opened[dump->string()];
    if (!g) {
        g = std::make_unique<GuestParts>();
        g->dir = dump->parent_path();
        g->layer = orvik::open_dump(dump->string());
        g->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
        g->kctx = resolve_kernel(*g->layer, *g->isf);
        g->processes = list_processes(kernel_view_of(*g->layer, *g->isf, g->kctx));
        g->kallsyms = extract_kallsyms(*g->layer);
    }
    return g.get();
}

const GuestParts* moment(const std::string& name) { return open_parts(tarvelin::test::moment_dump(name)); }

// What the hidden-task scan, the PID table and the verdict make of a view.
struct Reading {
    LiveCopy copy;
    PsScan scan;
    std::string pid_table;
    Verdict verdict = Verdict::Clean;
};

Reading read_view(const KernelView& view)
{
    return {read_live_copy(view), run_psscan(view), format_pidhashtable(view),
            collect_threat_hunt_tally(view).kernel_verdict()};
}

// A HIDDEN row of a task: one the scan carved, or whose pid is one the
// kernel hands out (a css_set's list head read as a task is none).
std::vector<std::string> hidden_tasks(const PsScan& scan)
{
    std::vector<std::string> out;
    for (const PsScanHit& h : scan.hits)
        if (h.hidden() && (!h.from_css_set || (h.pid != 0 && h.pid <= kTaskIdMax)))
            out.push_back(std::to_string(h.pid) + " " + h.comm);
    return out;
}

// An honest copy taken while the machine ran: its lists contradict each
// other and it says so, no task reads HIDDEN, psscan and the PID table
// agree, the verdict is not SUSPICIOUS.
void expect_honest_live_copy(const Reading& r)
{
    EXPECT_TRUE(r.copy.moving());
    EXPECT_EQ(hidden_tasks(r.scan), std::vector<std::string>{}) << tarvelin::test::text_of(r.scan);
    EXPECT_NE(r.scan.partial.find("the dump was copied while the machine ran: "), std::string::npos)
        << r.scan.partial;
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    EXPECT_NE(r.verdict, Verdict::Suspicious);
    EXPECT_NE(r.verdict, Verdict::Clean);
}

// A listed process that has slept since long before the copy (started
// before every task the copy saw forked), both of its task-list neighbours
// listed and pointing back at it; null when none.
const Process* long_lived_sleeper(const GuestParts& g, const LiveCopy& copy)
{
    const KernelView view = g.view();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const Process* p = tarvelin::test::sleeper(g, *queues, false);
    if (p == nullptr)
        return nullptr;
    const std::uint64_t start_time = tarvelin::test::task_field(view, "start_time");
    const std::uint64_t start = tarvelin::test::u64_at(view, p->task_va + start_time);
    return start < copy.newest_listed_start ? p : nullptr;
}

// The task at `task` taken off the task list as list_del_rcu leaves it:
// its neighbours linked past it, its prev LIST_POISON2, its next kept.
std::vector<Patch> unlinked_by_list_del_rcu(const KernelView& view, std::uint64_t task)
{
    const Dresser d(view);
    const std::uint64_t link = task + d.task("tasks");
    std::vector<Patch> out = d.unlink(link);
    out.push_back(d.u64_to(link + 8, tarvelin::test::task_words::kListPoison2));
    return out;
}

// Both ways on one copy: as it is, and with a long-lived sleeper unlinked.
void expect_both_ways(const GuestParts& g, const KernelView& view)
{
    const Reading honest = read_view(view);
    expect_honest_live_copy(honest);
    const Process* p = long_lived_sleeper(g, honest.copy);
    ASSERT_NE(p, nullptr) << "no long-lived sleeper in the copy";
    const PatchedGuest hidden(g, unlinked_by_list_del_rcu(view, p->task_va), true);
    const Reading r = read_view(hidden.view);
    const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
    ASSERT_NE(row, nullptr) << p->pid << " " << p->comm;
    EXPECT_STREQ(psscan_status(*row), "HIDDEN") << p->pid << " " << p->comm;
    EXPECT_EQ(r.verdict, Verdict::Suspicious);
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
}

TEST(LiveCopyCorpus, BusyMachineCopiedInPiecesReadsNoHiddenTaskButAnUnlinkedSleeperStaysHidden)
{
    for (const char* name : {"live-32-pieces.raw", "live-2-pieces.raw"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = moment(name);
        if (g == nullptr)
            GTEST_SKIP() << name << " is not in the corpus cache";
        expect_both_ways(*g, g->view());
    }
}

// A long-lived sleeper unlinked as list_del_rcu leaves it and dressed in
// one more word: in a copy whose lists contradict each other it reads
// unknown only in a state of the kernel's fork or exit path, or started
// after every listed task; in a stopped dump the same words change nothing.
TEST(LiveCopyCorpus, OnlyAForkOrExitStateOrAStartAfterEveryListedTaskMakesAnUnlinkedTaskUnknown)
{
    using namespace tarvelin::test::task_words;
    struct Case {
        const char* what;
        bool live;
        std::uint32_t state = 0, exit_state = 0;
        bool exiting = false;
        std::int64_t start_after_newest = -1; // -1: kept
        const char* status;
    };
    const Case cases[] = {
        {"no more", true, 0, 0, false, -1, "HIDDEN"},
        {"started with the newest listed task", true, 0, 0, false, 0, "HIDDEN"},
        {"started after every listed task", true, 0, 0, false, 1, "unknown"},
        {"a zombie", true, 0, 0x20, false, -1, "unknown"},
        {"dying (PF_EXITING)", true, 0, 0, true, -1, "unknown"},
        {"TASK_NEW", true, kTaskNew, 0, false, -1, "unknown"},
        {"dying, in a stopped dump", false, 0, 0, true, -1, "HIDDEN"},
        {"started after every listed task, in a stopped dump", false, 0, 0, false, 1, "HIDDEN"},
    };
    const GuestParts* live = moment("live-32-pieces.raw");
    const GuestParts* stopped = tarvelin::test::open_guest_parts("guest-a");
    if (live == nullptr || stopped == nullptr)
        GTEST_SKIP() << "live-32-pieces.raw or guest-a is not in the corpus cache";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestParts& g = c.live ? *live : *stopped;
        const KernelView view = g.view();
        const LiveCopy copy = read_live_copy(view);
        ASSERT_EQ(copy.moving(), c.live) << copy.text();
        const Process* p = long_lived_sleeper(g, copy);
        ASSERT_NE(p, nullptr);
        const Dresser d(view);
        std::vector<Patch> patches = unlinked_by_list_del_rcu(view, p->task_va);
        if (c.state != 0)
            patches.push_back(d.state(p->task_va, c.state));
        if (c.exit_state != 0)
            patches.push_back(d.u32_at(p->task_va + d.task("exit_state"), c.exit_state));
        if (c.exiting)
            patches.push_back(d.exiting(p->task_va));
        if (c.start_after_newest >= 0) {
            patches.push_back(d.u64_to(p->task_va + d.task("start_time"),
                                       copy.newest_listed_start + static_cast<std::uint64_t>(c.start_after_newest)));
        }
        const PatchedGuest dressed(g, patches, true);
        const Reading r = read_view(dressed.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status);
        EXPECT_EQ(row->changed, std::string(c.status) == "unknown");
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// guest-a's stopped dump with the pages of [from, to) taken from its LiME
// copy of the same machine, made seconds later while it ran.
std::vector<Patch> spliced(const orvik::PhysicalLayer& later, std::uint64_t from, std::uint64_t to)
{
    std::vector<Patch> out;
    for (const orvik::PhysicalLayer::Range& r : later.ranges()) {
        const std::uint64_t lo = std::max(from, r.start), hi = std::min(to, r.start + r.length);
        if (lo >= hi)
            continue;
        std::string bytes(hi - lo, '\0');
        later.read(lo, bytes.data(), bytes.size());
        out.push_back({lo, std::move(bytes)});
    }
    return out;
}

TEST(LiveCopyCorpus, StoppedDumpSplicedWithItsLiveCopyReadsNoHiddenTaskButAnUnlinkedSleeperStaysHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || !std::filesystem::exists(g->dir / "guest-a.module.lime"))
        GTEST_SKIP() << "guest-a or its LiME copy is not in the corpus cache";
    const std::unique_ptr<orvik::PhysicalLayer> later = orvik::open_dump((g->dir / "guest-a.module.lime").string());
    // The tasks that forked and exited between the two moments sit at the
    // tail of the task list, by the newest listed task. A copy that reads
    // memory in order reads some stretches at one moment and the others
    // at the next: here the newest task's 2 MiB block from the later copy,
    // or every page from it but the one of init_task's task-list links.
    const KernelView view = g->view();
    ASSERT_FALSE(read_live_copy(view).moving());
    ASSERT_FALSE(g->processes.empty());
    const std::uint64_t block = tarvelin::test::pa_of(view, g->processes.back().task_va) & ~0x1fffffULL;
    const std::uint64_t init_page = (g->kctx.init_task_pa + tarvelin::test::task_field(view, "tasks")) & ~0xfffULL;
    int moving = 0;
    for (const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges :
         std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>{
             {{block, block + 0x200000}}, {{0, init_page}, {init_page + 0x1000, later->max_address()}}}) {
        std::vector<Patch> patches;
        for (const auto& [from, to] : ranges)
            for (Patch& p : spliced(*later, from, to))
                patches.push_back(std::move(p));
        SCOPED_TRACE(testing::Message() << std::hex << "later pages from " << ranges.front().first);
        const PatchedGuest copy(*g, std::move(patches), true);
        if (!read_live_copy(copy.view).moving())
            continue;
        ++moving;
        expect_both_ways(*g, copy.view);
    }
    EXPECT_GT(moving, 0) << "no splice made the lists contradict each other";
}

TEST(LiveCopyCorpus, StoppedMachinesShowNoContradiction)
{
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> dumps = {
        {"guest-a", tarvelin::test::corpus_guest_dir("guest-a")},
        {"guest-c", tarvelin::test::corpus_guest_dir("guest-c")},
        {"early-boot", tarvelin::test::early_boot_dump()},
    };
    for (auto& [name, path] : dumps)
        if (path && std::filesystem::is_directory(*path))
            path = *path / (name + ".raw");
    if (const auto a = tarvelin::test::corpus_guest_dir("guest-a"))
        dumps.push_back({"guest-a LiME copy of the quiet machine", *a / "guest-a.module.lime"});
    for (const auto& [name, path] : dumps) {
        SCOPED_TRACE(name);
        const GuestParts* g = path && std::filesystem::exists(*path) ? open_parts(path) : nullptr;
        if (g == nullptr)
            continue;
        const LiveCopy copy = read_live_copy(g->view());
        EXPECT_FALSE(copy.moving()) << copy.text();
    }
}

} // namespace
