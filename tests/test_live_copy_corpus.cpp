// Dumps copied while the machine ran, on real copies: the busy sample
// machine copied in pieces while it ran, and guest-a's stopped dump spliced
// range by range with its genuine LiME copy of the same running machine
// taken seconds later. Their lists contradict each other, the tasks the
// kernel's forks and exits moved during the copy read unknown, no row reads
// HIDDEN, psscan and the PID table read each task alike, and the verdict
// is not SUSPICIOUS; the same copy with a long-lived sleeping process
// unlinked as list_del_rcu leaves it (three words) reads that process
// HIDDEN, SUSPICIOUS. The stopped dumps show no contradiction at all.
//
// On stopped guest-a, a task bypassed by its predecessor's next while its
// successor's prev still names it reads as the kernel's write order and
// the copy's read order allow: a settled task HIDDEN whatever else the
// list shows; a running one unknown only when other tasks' links show the
// copy live, an exiting one as its own exit; HIDDEN when the successor's
// prev lies above the bypassing next (read after it: no exit gives that).
// Links no list operation writes are damage, never evidence.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/cred_transition.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/threads.hpp"
#include "linux/system/copy_change.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/cred_rows.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>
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

// An honest copy taken while the machine ran: no task reads HIDDEN,
// psscan and the PID table agree, the verdict is not SUSPICIOUS; when its
// lists contradict each other in a way the kernel's writes and the copy's
// order give, it says so and is not CLEAN.
void expect_honest_live_copy(const Reading& r)
{
    EXPECT_EQ(hidden_tasks(r.scan), std::vector<std::string>{}) << tarvelin::test::text_of(r.scan);
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    EXPECT_NE(r.verdict, Verdict::Suspicious);
    if (r.copy.moving()) {
        EXPECT_NE(r.scan.partial.find("the dump was copied while the machine ran: "), std::string::npos)
            << r.scan.partial;
        EXPECT_NE(r.verdict, Verdict::Clean);
    }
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
    return start < copy.settled_before() ? p : nullptr;
}

// The last listed process asleep on no CPU or run queue; null when none.
const Process* last_sleeper(const GuestParts& g)
{
    using namespace tarvelin::test::task_words;
    const KernelView view = g.view();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const Process* out = nullptr;
    for (const Process& p : g.processes) {
        const std::uint32_t state = KernelObject(view, "task_struct", p.task_va).u32("__state").value_or(0);
        if (p.pid != 0 && p.pid == p.tgid && (state == kInterruptible || state == kIdle) &&
            !queues->holds(tarvelin::test::pa_of(view, p.task_va)))
            out = &p;
    }
    return out;
}

// Whether the listed task `p` has slept since before the copy's window:
// asleep (interruptible or idle) on no run queue, no workqueue's worker
// (whose pool's list also judges it), started before settled_before().
// On stopped guest-a, whose user tasks all started within a second of the
// copy's earliest beginning, only init and the kernel threads of its boot.
bool settled_sleeper(const KernelView& view, const RunQueues& queues, const LiveCopy& copy, const Process& p)
{
    using namespace tarvelin::test::task_words;
    constexpr std::uint32_t kWqWorker = 0x20; // PF_WQ_WORKER
    const KernelObject task(view, "task_struct", p.task_va);
    const std::uint32_t state = task.u32("__state").value_or(0);
    return p.pid != 0 && p.pid == p.tgid && (state == kInterruptible || state == kIdle) &&
           (task.u32("flags").value_or(kWqWorker) & kWqWorker) == 0 &&
           task.u64("start_time").value_or(copy.settled_before()) < copy.settled_before() &&
           !queues.holds(tarvelin::test::pa_of(view, p.task_va));
}

// A long-lived sleeper (long_lived_sleeper), or else the first kernel
// thread after kthreadd that settled_sleeper admits; null when none.
const Process* long_lived_task(const GuestParts& g, const LiveCopy& copy)
{
    if (const Process* p = long_lived_sleeper(g, copy))
        return p;
    const KernelView view = g.view();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    for (const Process& p : g.processes)
        if (p.mm == 0 && p.pid > 2 && settled_sleeper(view, *queues, copy, p))
            return &p;
    return nullptr;
}

// The listed tasks of `g` but `tail` linked in a ring through init_task's
// head, and `tail` as the tail unlinked by its neighbours' links leaves
// it: its next at the head, its prev at the last of them.
std::vector<Patch> unlinked_tail(const GuestParts& g, const Process& tail)
{
    const Dresser d(g.view());
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = g.kctx.init_task_va + tasks;
    std::vector<Patch> out;
    std::uint64_t before = head;
    for (const Process& p : g.processes) {
        if (p.pid == 0 || &p == &tail)
            continue;
        out.push_back(d.u64_to(before, p.task_va + tasks));
        out.push_back(d.u64_to(p.task_va + tasks + 8, before));
        before = p.task_va + tasks;
    }
    out.push_back(d.u64_to(before, head));
    out.push_back(d.u64_to(head + 8, before));
    out.push_back(d.u64_to(tail.task_va + tasks, head));
    out.push_back(d.u64_to(tail.task_va + tasks + 8, before));
    return out;
}

// The task at `task` taken off the task list: its neighbours linked past
// it (2 words), and with `poison` its prev LIST_POISON2, as list_del_rcu
// leaves it (its next kept either way).
std::vector<Patch> unlinked(const KernelView& view, std::uint64_t task, bool poison)
{
    const Dresser d(view);
    const std::uint64_t link = task + d.task("tasks");
    std::vector<Patch> out = d.unlink(link);
    if (poison)
        out.push_back(d.u64_to(link + 8, tarvelin::test::task_words::kListPoison2));
    return out;
}

// Both ways on one copy: as it is, and with a sleeper unlinked, as
// list_del_rcu leaves it (HIDDEN whenever it started: no exit wrote that
// poison) and, when the copy bounds its beginning late enough to hold one
// started long before it (`settled`: it must), a long-lived sleeper by its
// neighbours' links alone (HIDDEN as settled).
void expect_both_ways(const GuestParts& g, const KernelView& view, bool settled)
{
    const Reading honest = read_view(view);
    expect_honest_live_copy(honest);
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const Process* any = tarvelin::test::sleeper(g, *queues, false);
    ASSERT_NE(any, nullptr) << "no sleeper in the copy";
    const Process* long_lived = long_lived_sleeper(g, honest.copy);
    if (settled) {
        ASSERT_NE(long_lived, nullptr) << "no long-lived sleeper in the copy";
    }
    for (const auto& [p, poison] : {std::pair{any, true}, std::pair{long_lived, false}}) {
        if (p == nullptr)
            continue;
        SCOPED_TRACE(poison ? "list_del_rcu" : "its neighbours' links alone");
        const PatchedGuest hidden(g, unlinked(view, p->task_va, poison), true);
        const Reading r = read_view(hidden.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
        ASSERT_NE(row, nullptr) << p->pid << " " << p->comm;
        EXPECT_STREQ(psscan_status(*row), "HIDDEN") << p->pid << " " << p->comm;
        EXPECT_EQ(r.verdict, Verdict::Suspicious);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// Whether some of the copy's evidence says `words`.
bool says(const LiveCopy& copy, std::string_view words)
{
    return std::any_of(copy.evidence.begin(), copy.evidence.end(),
                       [&](const MotionEvidence& e) { return e.text.find(words) != std::string::npos; });
}

// The task's row reads `status`, the verdict is SUSPICIOUS exactly when
// that is HIDDEN, and the PID table reads the task alike.
void expect_row(const Reading& r, std::uint64_t task, const char* status)
{
    const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, task);
    ASSERT_NE(row, nullptr) << std::hex << task;
    EXPECT_STREQ(psscan_status(*row), status) << tarvelin::test::text_of(r.scan);
    EXPECT_EQ(r.verdict == Verdict::Suspicious, std::string(status) == "HIDDEN");
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
}

TEST(LiveCopyCorpus, BusyMachineCopiedInPiecesReadsNoHiddenTaskButAnUnlinkedSleeperStaysHidden)
{
    for (const char* name : {"live-32-pieces.raw", "live-2-pieces.raw"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = moment(name);
        if (g == nullptr)
            GTEST_SKIP() << name << " is not in the corpus cache";
        expect_both_ways(*g, g->view(), true);
    }
}

// A long-lived sleeper unlinked by its neighbours' links and dressed in one
// more word: in a copy whose lists contradict each other it reads unknown
// only in a state of the kernel's fork or exit path; in a stopped dump the
// same words change nothing. Its start time written within the copy's
// window (after the newest listed task, or less than a second before the
// copy began as the kernel's clock and the start times below it bound it)
// is later than the tasks listed after the one its own next names started:
// no fork's order (a fork links a task at the tail), a word written after
// the fact. It reads HIDDEN, the start marked. A young sleeper near the
// list's tail, whose successors started after it, reads unknown started
// within that window (as it lies, or less than a second before the copy
// began), HIDDEN started a second before. Unlinked as list_del_rcu leaves
// it, its own prev holds the poison that only an exit writes, after the
// exit state an exit sets: without one, it stays HIDDEN whenever it
// started (a start past fork order marked all the same). On stopped
// guest-a the unlinked task is a kernel thread of its boot, settled.
TEST(LiveCopyCorpus, OnlyAForkOrExitStateOrAStartWithinTheCopysWindowMakesAnUnlinkedTaskUnknown)
{
    using namespace tarvelin::test::task_words;
    enum class Start { Kept, SettledBound, AfterSettledBound, NewestListed, AfterNewestListed };
    struct Case {
        const char* what;
        bool live;
        std::uint32_t state = 0, exit_state = 0;
        bool exiting = false;
        Start start = Start::Kept;
        bool poison = false;
        const char* status;
        // A sleeper of stopped guest-a, which other tasks' links show live,
        // as the tail (the task forked last) unlinked, not the long-lived
        // sleeper: no task listed after it bounds its start.
        bool tail = false;
    };
    const Case cases[] = {
        {"no more", true, 0, 0, false, Start::Kept, false, "HIDDEN"},
        {"started a second before the copy began", true, 0, 0, false, Start::SettledBound, false, "HIDDEN"},
        {"started less than a second before the copy began, past fork order", true, 0, 0, false,
         Start::AfterSettledBound, false, "HIDDEN"},
        {"started with the newest listed task, past fork order", true, 0, 0, false, Start::NewestListed, false,
         "HIDDEN"},
        {"started after every listed task, past fork order", true, 0, 0, false, Start::AfterNewestListed, false,
         "HIDDEN"},
        {"the tail, asleep, started less than a second before the copy began", true, 0, 0, false,
         Start::AfterSettledBound, false, "unknown", true},
        {"the tail, asleep, started after every listed task", true, 0, 0, false, Start::AfterNewestListed, false,
         "unknown", true},
        {"the tail, asleep, started a second before the copy began", true, 0, 0, false, Start::SettledBound, false,
         "HIDDEN", true},
        {"a zombie", true, 0, 0x20, false, Start::Kept, false, "unknown"},
        {"dying (PF_EXITING)", true, 0, 0, true, Start::Kept, false, "unknown"},
        {"TASK_NEW", true, kTaskNew, 0, false, Start::Kept, false, "unknown"},
        {"dying, in a stopped dump", false, 0, 0, true, Start::Kept, false, "HIDDEN"},
        {"started after every listed task, in a stopped dump", false, 0, 0, false, Start::AfterNewestListed, false,
         "HIDDEN"},
        {"list_del_rcu's poison, started after every listed task", true, 0, 0, false, Start::AfterNewestListed,
         true, "HIDDEN"},
        {"list_del_rcu's poison, TASK_NEW", true, kTaskNew, 0, false, Start::Kept, true, "HIDDEN"},
        {"list_del_rcu's poison, a zombie", true, 0, 0x20, false, Start::Kept, true, "unknown"},
        {"list_del_rcu's poison, dying (PF_EXITING)", true, 0, 0, true, Start::Kept, true, "unknown"},
    };
    const GuestParts* live = moment("live-32-pieces.raw");
    const GuestParts* stopped = tarvelin::test::open_guest_parts("guest-a");
    if (live == nullptr || stopped == nullptr)
        GTEST_SKIP() << "live-32-pieces.raw or guest-a is not in the corpus cache";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestParts& g = c.live && !c.tail ? *live : *stopped;
        const KernelView view = g.view();
        const Process* tail = c.tail ? last_sleeper(g) : nullptr;
        std::vector<Patch> motion;
        if (c.tail) {
            ASSERT_NE(tail, nullptr) << "no sleeping process on guest-a's list";
            motion.push_back(tarvelin::test::live_elsewhere(g, Dresser(view), {tail->task_va}));
        }
        const PatchedGuest moving(g, motion, true);
        const LiveCopy copy = read_live_copy(moving.view);
        ASSERT_EQ(copy.moving(), c.live) << copy.text();
        // The live copy's clock bounds its beginning some seconds before
        // its newest listed task.
        if (c.live) {
            ASSERT_TRUE(copy.began.has_value());
            ASSERT_LT(copy.settled_before(), copy.newest_listed_start);
        }
        const Process* p = c.tail ? tail : long_lived_task(g, copy);
        ASSERT_NE(p, nullptr);
        const Dresser d(view);
        std::vector<Patch> patches = c.tail ? unlinked_tail(g, *p) : unlinked(view, p->task_va, c.poison);
        patches += motion;
        if (c.state != 0)
            patches.push_back(d.state(p->task_va, c.state));
        if (c.exit_state != 0)
            patches.push_back(d.u32_at(p->task_va + d.task("exit_state"), c.exit_state));
        if (c.exiting)
            patches.push_back(d.exiting(p->task_va));
        const std::uint64_t start_at = d.task("start_time");
        switch (c.start) {
        case Start::Kept:
            break;
        case Start::SettledBound:
            patches.push_back(d.u64_to(p->task_va + start_at, copy.settled_before()));
            break;
        case Start::AfterSettledBound:
            patches.push_back(d.u64_to(p->task_va + start_at, copy.settled_before() + 1));
            break;
        case Start::NewestListed:
            patches.push_back(d.u64_to(p->task_va + start_at, copy.newest_listed_start));
            break;
        case Start::AfterNewestListed:
            patches.push_back(d.u64_to(p->task_va + start_at, copy.newest_listed_start + 1));
            break;
        }
        const PatchedGuest dressed(g, patches, true);
        const Reading r = read_view(dressed.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status);
        EXPECT_EQ(row->changed, std::string(c.status) == "unknown");
        EXPECT_EQ(!row->mark.empty(), c.poison && std::string(c.status) == "HIDDEN") << row->mark;
        // A start past the tasks its own next leads to is a mark whatever
        // its prev holds: list_del_rcu leaves that next as it was.
        const bool past_fork_order = c.live && !c.tail && c.start != Start::Kept;
        EXPECT_EQ(!row->start_mark.empty(), past_fork_order) << row->start_mark;
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// The pages of [from, to) of `earlier`, as patches.
std::vector<Patch> pages_of(const orvik::PhysicalLayer& earlier, std::uint64_t from, std::uint64_t to)
{
    std::vector<Patch> out;
    for (const orvik::PhysicalLayer::Range& r : earlier.ranges()) {
        const std::uint64_t lo = std::max(from, r.start), hi = std::min(to, r.start + r.length);
        if (lo >= hi)
            continue;
        std::string bytes(hi - lo, '\0');
        earlier.read(lo, bytes.data(), bytes.size());
        out.push_back({lo, std::move(bytes)});
    }
    return out;
}

// A copy that reads memory in one pass, in ascending physical address,
// made of guest-a's stopped dump and its LiME copy of the same running
// machine taken seconds later: the pages below a cut from the stopped dump
// (read first), the rest from the LiME copy (read after the machine ran
// on). The cuts tried lie at the task-list links of the tasks listed last
// (where forks and exits relink the list), highest first, until two make
// the lists contradict each other. The machine had run 30 s: no task
// started long enough before the copy for the copy to show it settled.
TEST(LiveCopyCorpus, StoppedDumpSplicedWithItsLiveCopyReadsNoHiddenTaskButAnUnlinkedSleeperStaysHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    const GuestParts* later =
        g != nullptr ? open_parts(g->dir / "guest-a.module.lime") : nullptr;
    if (g == nullptr || later == nullptr || !std::filesystem::exists(g->dir / "guest-a.module.lime"))
        GTEST_SKIP() << "guest-a or its LiME copy is not in the corpus cache";
    const KernelView view = g->view();
    ASSERT_FALSE(read_live_copy(view).moving());
    ASSERT_FALSE(g->processes.empty());
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    std::vector<std::uint64_t> cuts;
    for (const Process& p : g->processes)
        cuts.push_back((tarvelin::test::pa_of(view, p.task_va + tasks) & ~0xfffULL) + 0x1000);
    std::sort(cuts.rbegin(), cuts.rend());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    int moving = 0;
    for (const std::uint64_t cut : cuts) {
        if (moving == 2)
            break;
        SCOPED_TRACE(testing::Message() << std::hex << "stopped dump's pages below " << cut);
        const PatchedGuest copy(*later, pages_of(*g->layer, 0, cut), true);
        if (!read_live_copy(copy.view).moving())
            continue;
        ++moving;
        expect_both_ways(*later, copy.view, false);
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


// The tasks listed as the kernel walks them: when the next links from
// init_task close a ring, the tasks on it alone; a task that only a link
// back names is none the kernel walks, and is judged off the list.
void listed_as_the_ring(PatchedGuest& g)
{
    const std::uint64_t offset = tarvelin::test::task_field(g.view, "tasks");
    const std::uint64_t head = g.view.kernel->init_task_va + offset;
    std::unordered_set<std::uint64_t> ring;
    std::uint64_t link = tarvelin::test::u64_at(g.view, head);
    while (link != head && link != 0 && ring.size() <= g.processes.size() && ring.insert(link).second)
        link = tarvelin::test::u64_at(g.view, link);
    if (link != head)
        return;
    std::erase_if(g.processes, [&](const Process& p) { return ring.count(p.task_va + offset) == 0; });
    g.task_list = {};
    g.task_list.closed = true;
}

// A listed user process asleep between two listed processes, the
// successor's prev below the predecessor's next (`prev_first`, the order
// an exit's unlink is read in) or above it; null when none.
struct Neighbours {
    const Process* task = nullptr;
    const Process* before = nullptr;
    const Process* after = nullptr;
};
Neighbours sleeper_between(const GuestParts& g, bool prev_first)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    for (std::size_t i = 1; i + 1 < g.processes.size(); ++i) {
        const Process& p = g.processes[i];
        const KRead<std::uint32_t> state = KernelObject(view, "task_struct", p.task_va).u32("__state");
        if (p.pid != p.tgid || p.mm == 0 || !state || *state != tarvelin::test::task_words::kInterruptible)
            continue;
        const Process& before = g.processes[i - 1];
        const Process& after = g.processes[i + 1];
        const std::uint64_t next_pa = tarvelin::test::pa_of(view, before.task_va + tasks);
        const std::uint64_t prev_pa = tarvelin::test::pa_of(view, after.task_va + tasks + 8);
        if ((prev_pa < next_pa) == prev_first)
            return {&p, &before, &after};
    }
    return {};
}

// The same for a settled sleeper (settled_sleeper, in an interruptible
// sleep) between two listed tasks started before settled_before(), of any
// kind: on stopped guest-a, a kernel thread of its boot.
Neighbours settled_sleeper_between(const GuestParts& g, bool prev_first)
{
    const KernelView view = g.view();
    const LiveCopy copy = read_live_copy(view);
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    const std::uint64_t start_time = tarvelin::test::task_field(view, "start_time");
    const auto settled = [&](const Process& p) {
        return tarvelin::test::u64_at(view, p.task_va + start_time) < copy.settled_before();
    };
    for (std::size_t i = 1; i + 1 < g.processes.size(); ++i) {
        const Process& p = g.processes[i];
        const Process& before = g.processes[i - 1];
        const Process& after = g.processes[i + 1];
        const std::uint32_t state = KernelObject(view, "task_struct", p.task_va).u32("__state").value_or(0);
        if (state != tarvelin::test::task_words::kInterruptible || !settled_sleeper(view, *queues, copy, p) ||
            !settled(before) || !settled(after))
            continue;
        const std::uint64_t next_pa = tarvelin::test::pa_of(view, before.task_va + tasks);
        const std::uint64_t prev_pa = tarvelin::test::pa_of(view, after.task_va + tasks + 8);
        if ((prev_pa < next_pa) == prev_first)
            return {&p, &before, &after};
    }
    return {};
}

// A listed task's prev written at the task two before it: motion of other
// tasks, far from `away`.
std::vector<Patch> prev_at_an_earlier_listed_task(const GuestParts& g, const Neighbours& away)
{
    const Dresser d(g.view());
    const std::uint64_t tasks = d.task("tasks");
    for (std::size_t i = 2; i < g.processes.size(); ++i) {
        const Process& t = g.processes[i];
        const bool near = std::any_of(g.processes.begin() + static_cast<std::ptrdiff_t>(i - 2),
                                      g.processes.begin() + static_cast<std::ptrdiff_t>(i + 1), [&](const Process& p) {
                                          return p.task_va == away.task->task_va || p.task_va == away.before->task_va ||
                                                 p.task_va == away.after->task_va;
                                      });
        if (!near && (i + 1 >= g.processes.size() || g.processes[i + 1].task_va != away.before->task_va))
            return {d.u64_to(t.task_va + tasks + 8, g.processes[i - 2].task_va + tasks)};
    }
    ADD_FAILURE() << "no listed task far from " << away.task->pid;
    return {};
}

// On stopped guest-a, a task bypassed by one write (its predecessor's next
// at its successor, whose prev still names it), dressed as asleep, running
// or exiting, read in the order an exit's unlink allows or the other, with
// or without another listed task's prev at an earlier listed task. The
// unlink's two neighbour writes are plain stores the compiler may order
// either way: an exiting task is an exit caught in either order.
TEST(LiveCopyCorpus, ATaskBypassedByOneWriteReadsAsItsOwnWordsAndTheCopysOrderAllow)
{
    using namespace tarvelin::test::task_words;
    enum class Dress { Asleep, Running, Exiting };
    struct Case {
        const char* what;
        Dress dress;
        bool prev_first; // the successor's prev read before the bypassing next
        bool other_motion;
        const char* status;
    };
    const Case cases[] = {
        {"asleep, read as an exit allows", Dress::Asleep, true, false, "HIDDEN"},
        {"asleep, with another listed task's prev at an earlier one", Dress::Asleep, true, true, "HIDDEN"},
        {"asleep, read in the other order, with motion elsewhere", Dress::Asleep, false, true, "HIDDEN"},
        {"running, read as an exit allows, with motion elsewhere", Dress::Running, true, true, "unknown"},
        {"running, read as an exit allows, alone", Dress::Running, true, false, "HIDDEN"},
        {"running, read in the other order, with motion elsewhere", Dress::Running, false, true, "HIDDEN"},
        {"exiting, read as an exit allows, alone", Dress::Exiting, true, false, "unknown"},
        {"exiting, read in the other order, alone", Dress::Exiting, false, false, "unknown"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Neighbours n = settled_sleeper_between(*g, c.prev_first);
        ASSERT_NE(n.task, nullptr) << "no settled sleeper read in that order";
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks)};
        if (c.dress == Dress::Running)
            patches.insert(patches.end(), {d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)});
        if (c.dress == Dress::Exiting)
            patches.push_back(d.exiting(n.task->task_va));
        if (c.other_motion)
            for (Patch& p : prev_at_an_earlier_listed_task(*g, n))
                patches.push_back(std::move(p));
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        EXPECT_EQ(r.copy.bypassed_out_of_order.count(n.task->task_va),
                  c.prev_first || c.dress == Dress::Exiting ? 0U : 1U);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, n.task->task_va);
        ASSERT_NE(row, nullptr) << n.task->pid << " " << n.task->comm;
        EXPECT_STREQ(psscan_status(*row), c.status) << n.task->pid << " " << n.task->comm << "\n"
                                                    << tarvelin::test::text_of(r.scan);
        if (std::string(c.status) == "HIDDEN")
            EXPECT_EQ(r.verdict, Verdict::Suspicious);
        else
            EXPECT_NE(r.verdict, Verdict::Suspicious);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// On stopped guest-a, four listed tasks in a row A, B, S, N (B, S and N
// settled sleepers: kernel threads of its boot),
// dressed as S's exit's unlink leaves them (N's prev and B's next past S,
// S's prev poisoned beside its exit) while A's next still names S: the
// walk comes in through the unlinked S and leaves B, its predecessor at
// the unlink, where it does not pass. B is judged by its own words: running
// on a CPU with motion elsewhere, unknown; alone, asleep and settled, or
// running by its TASK_RUNNING alone (a sleeper's word), HIDDEN.
// With S no exit's (alive, its prev its own), nothing unlinked S and B
// stays HIDDEN.
TEST(LiveCopyCorpus, ATaskLeftBehindByTheUnlinkOfATaskTheWalkCameInThroughIsJudgedByItsWords)
{
    using namespace tarvelin::test::task_words;
    struct Case {
        const char* what;
        bool running;
        bool other_motion;
        bool s_unlinked;
        const char* status;  // of B
        bool on_cpu = true; // running witnessed by CPU 0, not only by TASK_RUNNING
    };
    const Case cases[] = {
        {"running, with motion elsewhere", true, true, true, "unknown"},
        {"TASK_RUNNING on no CPU, with motion elsewhere", true, true, true, "HIDDEN", false},
        {"running, alone", true, false, true, "HIDDEN"},
        {"asleep and settled, with motion elsewhere", false, true, true, "HIDDEN"},
        {"running, with motion elsewhere, S no exit's", true, true, false, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const LiveCopy stopped = read_live_copy(view);
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const auto settled = [&](const Process& p) { return settled_sleeper(view, *queues, stopped, p); };
    std::size_t at = 0;
    for (std::size_t i = 1; at == 0 && i + 2 < g->processes.size(); ++i)
        if (settled(g->processes[i]) && settled(g->processes[i + 1]) && settled(g->processes[i + 2]))
            at = i;
    ASSERT_NE(at, 0U) << "no three settled sleepers in a row";
    const Process& a = g->processes[at - 1];
    const Process& b = g->processes[at];
    const Process& s = g->processes[at + 1];
    const Process& n = g->processes[at + 2];
    const Neighbours away{&b, &a, &n};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(a.task_va + tasks, s.task_va + tasks),
                                   d.u64_to(b.task_va + tasks, n.task_va + tasks),
                                   d.u64_to(n.task_va + tasks + 8, b.task_va + tasks)};
        if (c.s_unlinked) {
            patches.push_back(d.u64_to(s.task_va + tasks + 8, kListPoison2));
            patches.push_back(d.state(s.task_va, kTaskDead));
            patches.push_back(d.u32_at(s.task_va + d.task("exit_state"), kExitDead));
            patches.push_back(d.exiting(s.task_va));
        }
        patches.push_back(d.state(b.task_va, c.running ? kRunning : kInterruptible));
        if (c.running && c.on_cpu)
            patches.push_back(d.on_cpu(b.task_va));
        if (c.other_motion)
            patches += prev_at_an_earlier_listed_task(*g, away);
        PatchedGuest unlinked(*g, patches, true);
        listed_as_the_ring(unlinked);
        const Reading r = read_view(unlinked.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, b.task_va);
        ASSERT_NE(row, nullptr) << b.pid << " " << b.comm;
        EXPECT_STREQ(psscan_status(*row), c.status) << b.pid << " " << b.comm << "\n"
                                                    << tarvelin::test::text_of(r.scan) << r.copy.text();
    }
}

// The same bypass read in the order no exit gives, from a step whose
// source has exited (EXIT_DEAD) and started after the task it leads to: the
// list is in fork order and an exited task's next stays as its unlink left
// it, so that memory was taken by a newer task after the copy read it. The
// step witnesses nothing, and a running task reads unknown on a live copy;
// a settled one stays HIDDEN. From a source that has not exited (only
// PF_EXITING, which a process may carry while it runs on), from one
// started within two forks' race for tasklist_lock, or with the bypassed
// task's own prev pointed at a newer task (a word a hidden task keeps for
// nothing), the step is a witness and the task stays HIDDEN.
TEST(LiveCopyCorpus, ABypassOutOfOrderWitnessesNothingFromAnExitedTasksStaleNext)
{
    using namespace tarvelin::test::task_words;
    enum class Change { SourceNewer, SourceNewerWithinARace, OwnPrevNewer, OwnPrevOlder };
    enum class Source { Listed, Exiting, Exited };
    struct Case {
        const char* what;
        bool running;
        Change change;
        Source source;
        const char* status;
    };
    const Case cases[] = {
        {"running, an exited source started a second after the task it leads to", true, Change::SourceNewer,
         Source::Exited, "unknown"},
        {"running, the same source not exited", true, Change::SourceNewer, Source::Listed, "HIDDEN"},
        {"running, the same source only PF_EXITING", true, Change::SourceNewer, Source::Exiting, "HIDDEN"},
        {"running, an exited source started 50 ms after it", true, Change::SourceNewerWithinARace, Source::Exited,
         "HIDDEN"},
        {"asleep, an exited source started a second after it", false, Change::SourceNewer, Source::Exited, "HIDDEN"},
        {"running, its own prev at a task started after it", true, Change::OwnPrevNewer, Source::Listed, "HIDDEN"},
        {"running, its own prev at an older task than the step's source", true, Change::OwnPrevOlder, Source::Listed,
         "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const Neighbours n = settled_sleeper_between(*g, false);
    ASSERT_NE(n.task, nullptr) << "no settled sleeper read in that order";
    const std::uint64_t own_start = tarvelin::test::u64_at(view, n.task->task_va + start_time);
    const std::uint64_t after_start = tarvelin::test::u64_at(view, n.after->task_va + start_time);
    // Listed tasks started well after the task, and before the step's
    // source, away from the three.
    const Process* newer = nullptr;
    const Process* older = nullptr;
    for (const Process& p : g->processes) {
        if (&p == n.task || &p == n.before || &p == n.after || p.pid == 0)
            continue;
        const std::uint64_t start = tarvelin::test::u64_at(view, p.task_va + start_time);
        if (start > own_start + 1'000'000'000 && newer == nullptr)
            newer = &p;
        if (start < tarvelin::test::u64_at(view, n.before->task_va + start_time) && p.pid > 1 && older == nullptr)
            older = &p;
    }
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(older, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks)};
        if (c.running)
            patches.insert(patches.end(), {d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)});
        if (c.source != Source::Listed)
            patches.push_back(d.exiting(n.before->task_va));
        if (c.source == Source::Exited)
            patches.push_back(d.u32_at(n.before->task_va + d.task("exit_state"), 0x10));
        for (Patch& p : prev_at_an_earlier_listed_task(*g, n))
            patches.push_back(std::move(p));
        switch (c.change) {
        case Change::SourceNewer:
            patches.push_back(d.u64_to(n.before->task_va + start_time, after_start + 1'000'000'000));
            break;
        case Change::SourceNewerWithinARace:
            patches.push_back(d.u64_to(n.before->task_va + start_time, after_start + 50'000'000));
            break;
        case Change::OwnPrevNewer:
            patches.push_back(d.u64_to(n.task->task_va + tasks + 8, newer->task_va + tasks));
            break;
        case Change::OwnPrevOlder:
            patches.push_back(d.u64_to(n.task->task_va + tasks + 8, older->task_va + tasks));
            break;
        }
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        ASSERT_TRUE(r.copy.moving());
        const bool stale_next = c.change == Change::SourceNewer && c.source == Source::Exited;
        EXPECT_EQ(says(r.copy, "memory a newer task took after the copy read it"), stale_next);
        EXPECT_EQ(r.copy.bypassed_out_of_order.count(n.task->task_va), stale_next ? 0U : 1U);
        expect_row(r, n.task->task_va, c.status);
    }
}

// A bypass whose bypassed task's own prev leads back to no exit run (at an
// older listed task), from a step whose source is listed and alive but
// started a second after the task its next leads to, which the copy read
// before that next and whose own struct pid, read after it, names it no
// more: that task was released after the copy read it and a newer task
// took its memory, which the next names. The step witnesses nothing, and a
// running task reads unknown on a live copy; a settled one stays HIDDEN.
// With the successor's struct pid its own, with the source started within
// two forks' race of it, or with the successor read after the source's
// next, the step is a witness and the task stays HIDDEN.
TEST(LiveCopyCorpus, AStepToAnOlderTaskReleasedAfterTheCopyReadItWitnessesNothing)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = moment("live-2-pieces.raw");
    if (g == nullptr)
        GTEST_SKIP() << "live-2-pieces.raw is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t pa_numbers = tarvelin::test::isf_offset(view, "pid", "numbers");
    const std::uint64_t pa_users = tarvelin::test::isf_offset(view, "pid", "tasks");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const auto start = [&](const Process& p) { return tarvelin::test::u64_at(view, p.task_va + start_time); };
    // A settled sleeper (a kernel thread of its boot: in an interruptible
    // sleep as settled_sleeper admits it, or an idle worker of a pool, on
    // its pool's list) between two listed tasks started before
    // settled_before(), whose successor's struct pid lies above the
    // successor, the successor read before the predecessor's next
    // (`successor_first`) or after it. Stopped guest-a has none read
    // successor first; the moment copied in two pieces has both.
    const LiveCopy copied = read_live_copy(view);
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const auto settled = [&](const Process& p) { return start(p) < copied.settled_before(); };
    const auto triple = [&](bool successor_first) {
        for (std::size_t i = 2; i + 1 < g->processes.size(); ++i) {
            const Process& p = g->processes[i];
            const Process& before = g->processes[i - 1];
            const Process& after = g->processes[i + 1];
            const KRead<std::uint32_t> state = KernelObject(view, "task_struct", p.task_va).u32("__state");
            const bool pool_worker = std::string_view(p.comm).starts_with("kworker/") && state &&
                                     *state == kIdle && settled(p) &&
                                     !queues->holds(pa(p.task_va));
            const bool asleep = state && *state == kInterruptible && settled_sleeper(view, *queues, copied, p);
            if (!(asleep || pool_worker) || !settled(before) || !settled(after) || after.pid == 0)
                continue;
            const std::uint64_t pid = tarvelin::test::u64_at(view, after.task_va + d.task("thread_pid"));
            if (pid != 0 && pa(pid) > pa(after.task_va) &&
                (pa(after.task_va + tasks) < pa(before.task_va + tasks)) == successor_first)
                return Neighbours{&p, &before, &after};
        }
        return Neighbours{};
    };
    const Neighbours first = triple(true);
    const Neighbours later = triple(false);
    ASSERT_NE(first.task, nullptr) << "no such row read successor first";
    ASSERT_NE(later.task, nullptr) << "no such row read successor later";
    struct Case {
        const char* what;
        const Neighbours* n;
        bool running;
        bool released;
        std::uint64_t source_after; // ns the source started after the successor
        const char* status;
    };
    const Case cases[] = {
        {"running, the successor read first, released, a second older", &first, true, true, 1'000'000'000,
         "unknown"},
        {"running, its struct pid its own", &first, true, false, 1'000'000'000, "HIDDEN"},
        {"running, the source started 50 ms after it", &first, true, true, 50'000'000, "HIDDEN"},
        {"running, the successor read after the source's next", &later, true, true, 1'000'000'000, "HIDDEN"},
        {"asleep and settled", &first, false, true, 1'000'000'000, "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Neighbours& n = *c.n;
        const Process* older = nullptr;
        for (const Process& p : g->processes)
            if (p.pid > 1 && &p != n.task && &p != n.before && &p != n.after && start(p) < start(*n.before) &&
                older == nullptr)
                older = &p;
        ASSERT_NE(older, nullptr);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks),
                                   d.u64_to(n.task->task_va + tasks + 8, older->task_va + tasks),
                                   d.u64_to(n.before->task_va + start_time, start(*n.after) + c.source_after)};
        if (c.running)
            patches.insert(patches.end(), {d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)});
        if (c.released) {
            const std::uint64_t pid = tarvelin::test::u64_at(view, n.after->task_va + d.task("thread_pid"));
            patches.push_back(d.u32_at(pid + pa_numbers, n.after->pid + 1000));
            patches.push_back(d.u64_to(pid + pa_users, 0));
        }
        for (Patch& p : prev_at_an_earlier_listed_task(*g, n))
            patches.push_back(std::move(p));
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        ASSERT_TRUE(r.copy.moving());
        const bool stale = c.released && c.source_after > 100'000'000 && c.n == &first;
        EXPECT_EQ(says(r.copy, "names it no more: memory a newer task took after the copy read it"), stale);
        EXPECT_EQ(r.copy.bypassed_out_of_order.count(n.task->task_va), stale ? 0U : 1U);
        expect_row(r, n.task->task_va, c.status);
    }
}

// The last task of stopped guest-a bypassed at the tail (its predecessor's
// next at init_task, whose prev still names it): dressed as started before
// the task listed before it, a settled task, HIDDEN; as it is (the newest
// task, asleep) and as a fork's newest task (running), a fork caught
// between its writes when the tail's next lies below init_task's prev, and
// HIDDEN in the other order.
TEST(LiveCopyCorpus, TheNewestTaskBypassedAtTheTailIsAForkOnlyInTheOrderACopyReadsOne)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || g->processes.size() < 3)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const Process& last = g->processes.back();
    const Process& before = g->processes[g->processes.size() - 2];
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    ASSERT_EQ(tarvelin::test::u64_at(view, head + 8), last.task_va + tasks);
    const bool next_first = tarvelin::test::pa_of(view, before.task_va + tasks) <
                            tarvelin::test::pa_of(view, head + 8);
    const std::uint64_t start_before = tarvelin::test::u64_at(view, before.task_va + d.task("start_time"));
    enum class Dress { Old, AsItIs, Running };
    for (const Dress dress : {Dress::Old, Dress::AsItIs, Dress::Running}) {
        SCOPED_TRACE(dress == Dress::Old ? "started before the task before it" : dress == Dress::AsItIs ? "as it is"
                                                                                                  : "running");
        std::vector<Patch> patches{d.u64_to(before.task_va + tasks, head)};
        if (dress == Dress::Old)
            patches.push_back(d.u64_to(last.task_va + d.task("start_time"), start_before - 1));
        if (dress == Dress::Running)
            patches.insert(patches.end(), {d.state(last.task_va, kRunning), d.on_cpu(last.task_va)});
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, last.task_va);
        ASSERT_NE(row, nullptr) << last.pid << " " << last.comm;
        const bool fork = dress != Dress::Old && next_first;
        EXPECT_STREQ(psscan_status(*row), fork ? "unknown" : "HIDDEN") << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(r.verdict == Verdict::Suspicious, !fork);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// The last two tasks of stopped guest-a forked at the tail while the copy
// was taken, the older one read before its fork linked it: the old tail's
// next still at init_task, init_task's prev at the newest, whose prev names
// the older one, whose task-list words are still its forker's copy (a
// listed task's), as dup_task_struct leaves them. In TASK_NEW, below the
// newest's prev, it ends a chain of tail forks: both read unknown and the
// verdict is not SUSPICIOUS. So it does as an exited task (EXIT_DEAD) whose
// memory the newest's predecessor took after the copy read it, its words
// still a thread's copy of its creator's. Asleep with the same words it is
// no fork's: the chain does not close and the newest reads HIDDEN,
// SUSPICIOUS.
TEST(LiveCopyCorpus, AChainOfTailForksEndsAtATaskReadBeforeItsForkLinkedIt)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || g->processes.size() < 4)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::size_t n = g->processes.size();
    const Process& newest = g->processes[n - 1];
    const Process& older = g->processes[n - 2];
    const Process& tail = g->processes[n - 3];
    const Process& forker = g->processes[0];
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    ASSERT_EQ(tarvelin::test::u64_at(view, head + 8), newest.task_va + tasks);
    ASSERT_EQ(tarvelin::test::u64_at(view, newest.task_va + tasks + 8), older.task_va + tasks);
    // The copy's order: the old tail's next and the older task's words read
    // before the prev links that name it.
    ASSERT_LT(tarvelin::test::pa_of(view, tail.task_va + tasks), tarvelin::test::pa_of(view, head + 8));
    ASSERT_LT(tarvelin::test::pa_of(view, older.task_va + tasks),
              tarvelin::test::pa_of(view, newest.task_va + tasks + 8));
    const std::string forker_links = tarvelin::test::le64(tarvelin::test::u64_at(view, forker.task_va + tasks)) +
                                     tarvelin::test::le64(tarvelin::test::u64_at(view, forker.task_va + tasks + 8));
    enum class Older { TaskNew, Exited, Asleep };
    for (const Older dress : {Older::TaskNew, Older::Exited, Older::Asleep}) {
        SCOPED_TRACE(dress == Older::TaskNew ? "TASK_NEW" : dress == Older::Exited ? "exited" : "asleep");
        const bool closes = dress != Older::Asleep; // the chain closes at the older task
        std::vector<Patch> patches{d.u64_to(tail.task_va + tasks, head),
                                   {tarvelin::test::pa_of(view, older.task_va + tasks), forker_links}};
        if (dress == Older::TaskNew)
            patches.push_back(d.state(older.task_va, kTaskNew));
        if (dress == Older::Exited)
            patches.push_back(d.u32_at(older.task_va + d.task("exit_state"), kExitDead));
        PatchedGuest forked(*g, patches, true);
        listed_as_the_ring(forked);
        const Reading r = read_view(forked.view);
        for (const Process* p : {&newest, &older}) {
            const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
            ASSERT_NE(row, nullptr) << p->pid << " " << p->comm;
            if (closes) {
                EXPECT_STREQ(psscan_status(*row), "unknown") << p->pid << "\n" << tarvelin::test::text_of(r.scan);
            }
        }
        const PsScanHit* newest_row = tarvelin::test::hit_at_va(r.scan, newest.task_va);
        ASSERT_NE(newest_row, nullptr);
        if (!closes) {
            EXPECT_STREQ(psscan_status(*newest_row), "HIDDEN") << tarvelin::test::text_of(r.scan);
        }
        EXPECT_EQ(r.copy.moving(), closes) << r.copy.text();
        EXPECT_EQ(r.verdict == Verdict::Suspicious, !closes);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// Four listed user processes of stopped guest-a in a row (the step's
// source, two tasks a bypass takes out, the successor), the successor's
// prev below the source's next: the order an exit's unlink is read in.
struct RunOfTwo {
    const Process* source = nullptr;
    const Process* first = nullptr;
    const Process* last = nullptr;
    const Process* successor = nullptr;
};
RunOfTwo run_of_two(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    for (std::size_t i = 1; i + 3 < g.processes.size(); ++i) {
        const Process& source = g.processes[i];
        const Process& first = g.processes[i + 1];
        const Process& last = g.processes[i + 2];
        const Process& successor = g.processes[i + 3];
        const bool users = std::all_of(&g.processes[i + 1], &g.processes[i + 3], [](const Process& p) {
            return p.pid == p.tgid && p.mm != 0;
        });
        if (users && tarvelin::test::pa_of(view, successor.task_va + tasks + 8) <
                         tarvelin::test::pa_of(view, source.task_va + tasks))
            return {&source, &first, &last, &successor};
    }
    return {};
}

// The newest start time of a guest's listed tasks.
std::uint64_t newest_start(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t start_time = tarvelin::test::task_field(view, "start_time");
    std::uint64_t newest = 0;
    for (const Process& p : g.processes)
        newest = std::max(newest, tarvelin::test::u64_at(view, p.task_va + start_time));
    return newest;
}

// A listed process of guest-a other than `not`, whose task-list link lies
// above `pa` (or below it); null when none.
const Process* listed_beside(const GuestParts& g, std::uint64_t pa, bool above,
                             std::initializer_list<const Process*> not_these)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    for (const Process& p : g.processes) {
        if (p.pid == 0 || std::find(not_these.begin(), not_these.end(), &p) != not_these.end())
            continue;
        const std::uint64_t at = tarvelin::test::pa_of(view, p.task_va + tasks);
        if (above ? at > pa : at < pa)
            return &p;
    }
    return nullptr;
}

// The task list of a guest rewritten as one ring through `links`, in that
// order, from init_task's link `head` and back: every next and prev.
std::vector<Patch> ring_through(const Dresser& d, std::uint64_t head, const std::vector<std::uint64_t>& links)
{
    std::vector<Patch> out;
    std::uint64_t before = head;
    for (const std::uint64_t link : links) {
        out.push_back(d.u64_to(before, link));
        out.push_back(d.u64_to(link + 8, before));
        before = link;
    }
    out.push_back(d.u64_to(before, head));
    out.push_back(d.u64_to(head + 8, before));
    return out;
}

// The task-list links of a guest's ring as the walk from init_task meets
// them, and those of the tasks its test module planted.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> ring_and_planted(const GuestParts& g,
                                                                                   const KernelView& view,
                                                                                   std::uint64_t tasks)
{
    const std::uint64_t head = g.kctx.init_task_va + tasks;
    std::vector<std::uint64_t> ring;
    for (std::uint64_t link = tarvelin::test::u64_at(view, head); link != head && ring.size() < 4096;
         link = tarvelin::test::u64_at(view, link))
        ring.push_back(link);
    std::vector<std::uint64_t> planted;
    for (const tarvelin::test::Planted& p : tarvelin::test::planted_tasks(g))
        planted.push_back(p.task + tasks);
    return {ring, planted};
}

// The tasks at `tasks` numbered as the newest forks are, in that order:
// above every listed task's number (pid and tgid, each its own group).
std::vector<Patch> numbered_as_newest_forks(const GuestParts& g, const Dresser& d,
                                            std::initializer_list<std::uint64_t> tasks)
{
    std::uint32_t number = 0;
    for (const Process& p : g.processes)
        number = std::max(number, p.pid);
    std::vector<Patch> out;
    for (const std::uint64_t task : tasks) {
        ++number;
        out.push_back(d.u32_at(task + d.task("pid"), number));
        out.push_back(d.u32_at(task + d.task("tgid"), number));
    }
    return out;
}

// Two tasks forked at the tail of stopped guest-c's list while the copy
// was taken, after an exit had unlinked the tail: the walk read the tail
// (E, lying above init_task's prev) through its predecessor T's next before
// the unlink, and E itself after it (its prev poisoned, its next still at
// init_task); init_task's prev names the newest task N, whose prev names
// the older one O, whose memory the copy read before its fork took it (an
// exited task's words). The forks were linked after T, which the unlink
// left the tail: when T's next lies below init_task's prev (read before the
// forks wrote it), N reads unknown. With T's next above init_task's prev,
// or with E still the tail (no unlink), no fork gives that order and N
// reads HIDDEN.
TEST(LiveCopyCorpus, ATailForkAfterTheTailsExitWasLinkedAfterTheTaskBeforeIt)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const std::uint64_t head_prev_pa = tarvelin::test::pa_of(view, head + 8);
    const auto ring_planted = ring_and_planted(*g, view, tasks);
    const std::vector<std::uint64_t>& ring = ring_planted.first;
    const std::vector<std::uint64_t>& planted = ring_planted.second;
    // Lone user processes on the ring, by where their link lies.
    std::vector<std::uint64_t> below, above;
    for (const Process& p : g->processes) {
        const std::uint64_t link = p.task_va + tasks;
        if (p.pid != p.tgid || p.mm == 0 || std::find(ring.begin(), ring.end(), link) == ring.end() ||
            std::find(planted.begin(), planted.end(), link) != planted.end())
            continue;
        (tarvelin::test::pa_of(view, link) < head_prev_pa ? below : above).push_back(link);
    }
    ASSERT_GE(below.size(), 3U) << "guest-c has too few user processes below init_task";
    ASSERT_GE(above.size(), 2U) << "guest-c has too few user processes above init_task";
    const auto by_address = [&](std::uint64_t a, std::uint64_t b) {
        return tarvelin::test::pa_of(view, a) < tarvelin::test::pa_of(view, b);
    };
    std::sort(below.begin(), below.end(), by_address);
    const std::uint64_t exited_tail = above[0];
    const std::uint64_t older = below[0]; // below the newest's prev: read first
    const std::uint64_t newest = below.back();
    const std::uint64_t newest_listed = newest_start(*g);
    struct Case {
        const char* what;
        std::uint64_t before_tail; // T
        bool tail_unlinked;
        const char* status; // of N
    };
    const Case cases[] = {
        {"the tail unlinked, the task before it read before init_task's prev", below[1], true, "unknown"},
        {"the tail unlinked, the task before it read after init_task's prev", above[1], true, "HIDDEN"},
        {"the tail still linked", below[1], false, "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> order;
        for (const std::uint64_t link : ring)
            if (link != c.before_tail && link != exited_tail && link != newest && link != older)
                order.push_back(link);
        order.push_back(c.before_tail);
        order.push_back(exited_tail);
        std::vector<Patch> patches = ring_through(d, head, order);
        const std::uint64_t e = exited_tail - tasks, n = newest - tasks, o = older - tasks;
        if (c.tail_unlinked) {
            patches.push_back(d.u64_to(exited_tail + 8, kListPoison2));
            patches.push_back(d.state(e, kTaskDead));
            patches.push_back(d.u32_at(e + d.task("exit_state"), kExitDead));
            patches.push_back(d.exiting(e));
        }
        // The older task's memory as the copy read it: an exited task's.
        patches += d.off_every_list(o, false);
        patches += d.release_words(o);
        patches.push_back(d.state(o, kTaskDead));
        patches.push_back(d.exiting(o));
        patches.push_back(d.u64_to(older, order.front()));
        patches.push_back(d.u64_to(older + 8, kListPoison2));
        // The newest, forked after it: init_task's prev names it.
        patches.push_back(d.u64_to(head + 8, newest));
        patches.push_back(d.u64_to(newest, head));
        patches.push_back(d.u64_to(newest + 8, older));
        patches.push_back(d.u64_to(n + d.task("start_time"), newest_listed + 1));
        patches += numbered_as_newest_forks(*g, d, {o, n});
        patches.insert(patches.end(), {d.state(n, kRunning), d.on_cpu(n)});
        PatchedGuest forked(*g, patches, true);
        listed_as_the_ring(forked);
        const Reading r = read_view(forked.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, n);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(r.copy.forked_at_tail.count(n), std::string(c.status) == "unknown" ? 1U : 0U) << r.copy.text();
    }
}

// Stopped guest-c's list with a task C taken off at the tail: init_task's
// prev, read before the tail L's next (L lies above it), still names C,
// whose own next is init_task and whose prev names memory read as a thread
// (what C was linked after cannot be read). L started more than two forks'
// race after C was linked after the copy read that prev (the list is in
// fork order), so C left the list by then: running, on a copy live by
// other evidence, it reads unknown. L started within that race of C, a
// settled C, or nothing else showing the copy live: HIDDEN.
TEST(LiveCopyCorpus, ATailLinkedAfterTheCopyReadInitTasksPrevLeavesTheTaskThatPrevNamesToItsWords)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const std::uint64_t head_prev_pa = tarvelin::test::pa_of(view, head + 8);
    const auto ring_planted = ring_and_planted(*g, view, tasks);
    const std::vector<std::uint64_t>& ring = ring_planted.first;
    const std::vector<std::uint64_t>& planted = ring_planted.second;
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    const Process* sleeper = tarvelin::test::sleeper(*g, *queues, false);
    ASSERT_NE(sleeper, nullptr);
    const std::uint64_t c_link = sleeper->task_va + tasks;
    ASSERT_NE(std::find(ring.begin(), ring.end(), c_link), ring.end());
    // L: a lone user process on the ring whose link lies above init_task's.
    std::uint64_t l_link = 0;
    for (const Process& p : g->processes) {
        const std::uint64_t link = p.task_va + tasks;
        if (p.pid == p.tgid && p.mm != 0 && link != c_link && tarvelin::test::pa_of(view, link) > head_prev_pa &&
            std::find(ring.begin(), ring.end(), link) != ring.end() &&
            std::find(planted.begin(), planted.end(), link) == planted.end())
            l_link = link;
    }
    ASSERT_NE(l_link, 0U) << "guest-c has no user process above init_task";
    // T: another one, taken off the ring and dressed as a thread, older than C.
    const auto t_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        const std::uint64_t link = p.task_va + tasks;
        return p.pid > 1 && p.pid == p.tgid && p.mm != 0 && link != c_link && link != l_link &&
               std::find(planted.begin(), planted.end(), link) == planted.end();
    });
    ASSERT_NE(t_it, g->processes.end());
    const std::uint64_t t_link = t_it->task_va + tasks;
    std::vector<std::uint64_t> order;
    for (const std::uint64_t link : ring)
        if (link != c_link && link != l_link && link != t_link)
            order.push_back(link);
    order.push_back(l_link);
    const std::uint64_t c_start = tarvelin::test::u64_at(view, c_link - tasks + start_time);
    const struct {
        const char* what;
        std::uint64_t after; // L's start after C's
        bool running;
        bool live;
        const char* status;
    } cases[] = {
        {"L started 200 ms after C, C running", 200'000'000, true, true, "unknown"},
        {"L started 50 ms after C, within two forks' race", 50'000'000, true, true, "HIDDEN"},
        {"C asleep and settled", 200'000'000, false, true, "HIDDEN"},
        {"nothing else showing the copy live", 200'000'000, true, false, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = ring_through(d, head, order);
        patches.push_back(d.u64_to(head + 8, c_link));
        patches.push_back(d.u64_to(c_link, head));
        patches.push_back(d.u64_to(c_link + 8, t_link));
        patches.push_back(d.u32_at(t_link - tasks + d.task("tgid"), 1)); // a thread of init
        patches.push_back(d.u64_to(t_link - tasks + start_time, c_start - 1));
        patches.push_back(d.u64_to(l_link - tasks + start_time, c_start + c.after));
        if (c.running)
            patches.insert(patches.end(), {d.state(c_link - tasks, kRunning), d.on_cpu(c_link - tasks)});
        if (c.live)
            patches.push_back(live_elsewhere(*g, d, {c_link - tasks, l_link - tasks}));
        PatchedGuest tail(*g, patches, true);
        listed_as_the_ring(tail);
        const Reading r = read_view(tail.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, c_link - tasks);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan) << r.copy.text();
    }
}

// The newest task of stopped guest-a forked at the tail while the copy was
// taken, after a task whose memory the copy did not read as that task:
// init_task's prev names the newest, whose prev names memory that, by the
// time the copy read it (lying above the newest), a newer fork had taken
// (the task the newest was linked after exited since), or that, when the
// copy read it (lying below), held no task at all (all its words 0: the
// fork that made that task came later). A task there forked well after the
// newest (beyond the race of two forks), or memory below holding no task,
// ends the chain of tail forks and the newest reads unknown, as does memory
// holding a thread (never on the task list, so not what the fork linked
// after); a task there forked within that race of it, or before it, or
// memory below holding a sleeping process's words, does not, and the
// newest reads HIDDEN.
TEST(LiveCopyCorpus, AChainOfTailForksEndsAtMemoryANewerForkTookAfterTheCopyReadTheTaskAfterIt)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    // Three lone user processes by address: memory below the newest, the
    // newest, memory above it.
    std::vector<const Process*> users;
    for (std::size_t i = 1; i + 1 < g->processes.size(); ++i)
        if (g->processes[i].pid == g->processes[i].tgid && g->processes[i].mm != 0)
            users.push_back(&g->processes[i]);
    ASSERT_GE(users.size(), 3U);
    std::sort(users.begin(), users.end(), [&](const Process* a, const Process* b) {
        return tarvelin::test::pa_of(view, a->task_va) < tarvelin::test::pa_of(view, b->task_va);
    });
    const Process& below = *users[0];
    const Process& newest = *users[1];
    const Process& above = *users.back();
    std::vector<std::uint64_t> order;
    for (const Process& p : g->processes)
        if (p.pid != 0 && &p != &newest && &p != &above && &p != &below)
            order.push_back(p.task_va + tasks);
    ASSERT_LT(tarvelin::test::pa_of(view, order.back()), tarvelin::test::pa_of(view, head + 8));
    const std::uint64_t forked = newest_start(*g) + 1;
    enum class Prev { Above, BelowCleared, BelowAsItIs, BelowAThread };
    const struct {
        const char* what;
        Prev prev;
        std::int64_t taker_after; // ns after the newest's start, for the memory above
        const char* status;
    } cases[] = {
        {"the memory's task forked 200 ms after the newest", Prev::Above, 200'000'000, "unknown"},
        {"forked 50 ms after it, within two forks' race", Prev::Above, 50'000'000, "HIDDEN"},
        {"forked before it", Prev::Above, -200'000'000, "HIDDEN"},
        {"memory read before it, holding no task", Prev::BelowCleared, 0, "unknown"},
        {"memory read before it, holding a sleeping task's words, its next elsewhere", Prev::BelowAsItIs, 0,
         "HIDDEN"},
        {"memory holding a thread's words, its next elsewhere", Prev::BelowAThread, 0, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = ring_through(d, head, order);
        const std::uint64_t n = newest.task_va + tasks;
        const Process& named = c.prev == Prev::Above ? above : below;
        patches.push_back(d.u64_to(head + 8, n));
        patches.push_back(d.u64_to(n, head));
        patches.push_back(d.u64_to(n + 8, named.task_va + tasks));
        patches.push_back(d.u64_to(newest.task_va + start_time, forked));
        patches.insert(patches.end(), {d.state(newest.task_va, kRunning), d.on_cpu(newest.task_va)});
        // The newest and the memory's later task numbered as forked in the
        // order of their starts, after every listed task.
        if (c.prev == Prev::Above && c.taker_after < 0)
            patches += numbered_as_newest_forks(*g, d, {above.task_va, newest.task_va});
        else if (c.prev == Prev::Above)
            patches += numbered_as_newest_forks(*g, d, {newest.task_va, above.task_va});
        else
            patches += numbered_as_newest_forks(*g, d, {newest.task_va});
        if (c.prev == Prev::Above)
            patches.push_back(d.u64_to(above.task_va + start_time, forked + c.taker_after));
        if (c.prev == Prev::BelowCleared) {
            const std::uint64_t t = below.task_va;
            for (const std::uint64_t at : {t + tasks, t + tasks + 8, t + start_time, t + d.task("stack")})
                patches.push_back(d.u64_to(at, 0));
            patches.push_back(d.u32_at(t + d.task("pid"), 0));
            patches.push_back(d.u32_at(t + d.task("flags"), 0));
        }
        if (c.prev == Prev::BelowAsItIs || c.prev == Prev::BelowAThread)
            patches.push_back(d.u64_to(below.task_va + tasks, order.front()));
        if (c.prev == Prev::BelowAThread)
            patches.push_back(d.u32_at(below.task_va + d.task("tgid"), 1)); // a thread of init
        PatchedGuest forked_guest(*g, patches, true);
        listed_as_the_ring(forked_guest);
        const Reading r = read_view(forked_guest.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, newest.task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(r.copy.forked_at_tail.count(newest.task_va), std::string(c.status) == "unknown" ? 1U : 0U)
            << r.copy.text();
    }
}

// Two tasks in a row taken out by one step (their predecessor's next at
// their successor, whose prev, read first, still names the second) are a
// run of exits caught between their writes when the first one's prev leads
// back to the step's source, holds the unlink's poison beside the exit
// state an exit sets first, or names memory a task forked after the copy
// read that prev took (lying above it, started after every listed task
// below it): both read unknown when running, with motion elsewhere. Its
// prev at a newer task read before it, at an older listed task, or
// poisoned beside no exit state, leads nowhere an exit leaves: the second
// stays HIDDEN. Asleep and settled, the run stays HIDDEN whatever its
// links, and so when only their TASK_RUNNING says they run (no CPU runs
// them). The second's unlink may come first: it writes the first's next at
// the successor, and the first's own unlink then poisons its prev, a run
// read as one too; the first's next at a listed task elsewhere is no
// unlink's, and the second stays HIDDEN. On a list that never comes back to
// init_task after the successor (torn: no running kernel walks it), the
// successor's memory, read before the step, may have been taken since by a
// fork linked after the source: the step witnesses nothing, and a running
// run reads unknown wherever its prev leads, a settled one HIDDEN. A second
// task whose own signal_struct, read after it, was freed since was released
// after the copy read it, its predecessor's exit between: unknown asleep
// too (words of its group a sleeper keeps), HIDDEN without them. The
// first's prev at memory read before it that holds no listed task is a
// task forked into that memory after the copy read it, the first forked
// after that: a run when the first was forked within the copy's window and
// after every task read below that memory, else the second stays HIDDEN.
TEST(LiveCopyCorpus, ARunOfExitsLeadsBackToTheStepsSourceOrToMemoryTakenAfterTheCopyReadIt)
{
    using namespace tarvelin::test::task_words;
    enum class FirstPrev { Source, Poison, PoisonWithoutExit, TakenAbove, TakenBelow, Older, ReadBefore };
    // The first's start, with FirstPrev::ReadBefore: as it lies (long before
    // the copy began), within the copy's window, or within it but before a
    // task read below the memory its prev names.
    enum class FirstForked { AsItLies, WithinTheWindow, BeforeATaskReadBelow };
    enum class FirstNext { Second, Successor, Elsewhere };
    struct Case {
        const char* what;
        bool running;
        FirstPrev prev;
        const char* status; // of the second task
        FirstNext next = FirstNext::Second;
        bool torn = false; // the list's tail looped back to an earlier task
        bool released = false; // the second's signal_struct, read after it, freed
        FirstForked forked = FirstForked::AsItLies;
        bool on_cpu = true; // running witnessed by a CPU, not only by TASK_RUNNING
    };
    const Case cases[] = {
        {"running, the first's prev at the step's source", true, FirstPrev::Source, "unknown"},
        {"TASK_RUNNING on no CPU, the first's prev at the step's source", true, FirstPrev::Source, "HIDDEN",
         FirstNext::Second, false, false, FirstForked::AsItLies, false},
        {"running, the first's prev poisoned by its exit", true, FirstPrev::Poison, "unknown"},
        {"running, the first's prev poisoned, no exit state", true, FirstPrev::PoisonWithoutExit, "HIDDEN"},
        {"running, the first's prev at memory a task forked since took, above it", true, FirstPrev::TakenAbove,
         "unknown"},
        {"running, the first's prev at a task as new, read before it", true, FirstPrev::TakenBelow, "HIDDEN"},
        {"running, the first's prev at an older listed task", true, FirstPrev::Older, "HIDDEN"},
        {"asleep, the first's prev at the step's source", false, FirstPrev::Source, "HIDDEN"},
        {"running, the second's unlink first: the first's next at the successor, its prev poisoned by its exit",
         true, FirstPrev::Poison, "unknown", FirstNext::Successor},
        {"running, the first's next at a listed task elsewhere, its prev poisoned by its exit", true,
         FirstPrev::Poison, "HIDDEN", FirstNext::Elsewhere},
        {"running, the first's prev at an older listed task, on a list torn after the successor", true,
         FirstPrev::Older, "unknown", FirstNext::Second, true},
        {"asleep, the first's prev at an older listed task, on a list torn after the successor", false,
         FirstPrev::Older, "HIDDEN", FirstNext::Second, true},
        {"running, the first's prev at an older listed task, the second's signal_struct freed since", true,
         FirstPrev::Older, "unknown", FirstNext::Second, false, true},
        {"asleep, the first's prev at an older listed task", false, FirstPrev::Older, "HIDDEN"},
        {"asleep, the first's prev at an older listed task, the second's signal_struct freed since", false,
         FirstPrev::Older, "unknown", FirstNext::Second, false, true},
        {"running, the first's prev at memory read before it, the first forked within the copy's window", true,
         FirstPrev::ReadBefore, "unknown", FirstNext::Second, false, false, FirstForked::WithinTheWindow},
        {"running, the first's prev at memory read before it, the first forked long before the copy", true,
         FirstPrev::ReadBefore, "HIDDEN", FirstNext::Second, false, false, FirstForked::AsItLies},
        {"running, the first's prev at memory read before it, a task read below that memory forked after the first",
         true, FirstPrev::ReadBefore, "HIDDEN", FirstNext::Second, false, false, FirstForked::BeforeATaskReadBelow},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const RunOfTwo run = run_of_two(*g);
    ASSERT_NE(run.source, nullptr) << "no four processes in a row read in that order";
    const std::uint64_t prev_word = tarvelin::test::pa_of(view, run.first->task_va + tasks + 8);
    const auto others = {run.source, run.first, run.last, run.successor};
    const Process* above = listed_beside(*g, prev_word, true, others);
    const Process* below = listed_beside(*g, prev_word, false, others);
    ASSERT_NE(above, nullptr);
    ASSERT_NE(below, nullptr);
    const std::uint64_t first_start = tarvelin::test::u64_at(view, run.first->task_va + start_time);
    // An older listed task, two before the step's source: apart from the
    // run, and from the motion elsewhere at the list's head, whose link
    // back involves the tasks it skips and any task whose links lie there.
    const Process* older = nullptr;
    for (const Process* p = &g->processes.front(); p + 1 < run.source; ++p)
        if (p->pid > 1 && tarvelin::test::u64_at(view, p->task_va + start_time) < first_start)
            older = p;
    ASSERT_NE(older, nullptr);
    const std::uint64_t newest = newest_start(*g) + 1'000;
    // Memory read before the first's prev that holds no listed task's link
    // (just past the start time of a listed task read before it, which is
    // so read below it).
    const std::uint64_t read_before = below->task_va + start_time + 8;
    const Process* below_that = below;
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const std::uint64_t within_the_window = clock->monotonic_ns - 1'000'000;
    // A signal_struct lying above the second (read after it), for it to
    // name.
    const std::uint64_t signal_at = d.task("signal");
    std::uint64_t later_signal = 0;
    for (const Process& p : g->processes)
        if (const std::uint64_t sig = tarvelin::test::u64_at(view, p.task_va + signal_at);
            later_signal == 0 && p.pid > 1 && sig != 0 &&
            tarvelin::test::pa_of(view, sig) > tarvelin::test::pa_of(view, run.last->task_va))
            later_signal = sig;
    ASSERT_NE(later_signal, 0U);
    // Guest-a's user tasks all started within a second of the copy's
    // earliest beginning, and no four settled kernel threads lie in a row in
    // an exit's read order: a run not witnessed on a CPU is dressed as
    // forked after the source and before settled_before(), in fork order.
    const std::uint64_t source_start = tarvelin::test::u64_at(view, run.source->task_va + start_time);
    const std::uint64_t settled_before = read_live_copy(view).settled_before();
    ASSERT_LT(source_start + 3, settled_before);
    const std::uint64_t settled_step = (settled_before - source_start) / 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(run.source->task_va + tasks, run.successor->task_va + tasks)};
        if (!(c.running && c.on_cpu)) {
            patches.push_back(d.u64_to(run.first->task_va + start_time, source_start + settled_step));
            patches.push_back(d.u64_to(run.last->task_va + start_time, source_start + 2 * settled_step));
        }
        if (c.released) {
            patches.push_back(d.u64_to(run.last->task_va + signal_at, later_signal));
            patches += d.freed_signal(later_signal);
        }
        if (c.running)
            for (const Process* p : {run.first, run.last})
                patches.push_back(d.state(p->task_va, kRunning));
        // Each on a CPU of its own: TASK_RUNNING alone is a sleeper's word.
        if (c.running && c.on_cpu)
            patches.insert(patches.end(), {d.on_cpu(run.first->task_va, 0), d.on_cpu(run.last->task_va, 1)});
        for (Patch& p : prev_at_an_earlier_listed_task(*g, {run.first, run.source, run.successor}))
            patches.push_back(std::move(p));
        const std::uint64_t first_prev = run.first->task_va + tasks + 8;
        switch (c.prev) {
        case FirstPrev::Source: break;
        case FirstPrev::Poison:
            patches.push_back(d.u64_to(first_prev, kListPoison2));
            patches.push_back(d.u32_at(run.first->task_va + d.task("exit_state"), kExitDead));
            break;
        case FirstPrev::PoisonWithoutExit: patches.push_back(d.u64_to(first_prev, kListPoison2)); break;
        case FirstPrev::TakenAbove:
        case FirstPrev::TakenBelow: {
            const Process* taker = c.prev == FirstPrev::TakenAbove ? above : below;
            patches.push_back(d.u64_to(first_prev, taker->task_va + tasks));
            patches.push_back(d.u64_to(taker->task_va + start_time, newest));
            break;
        }
        case FirstPrev::Older: patches.push_back(d.u64_to(first_prev, older->task_va + tasks)); break;
        case FirstPrev::ReadBefore: patches.push_back(d.u64_to(first_prev, read_before)); break;
        }
        if (c.forked != FirstForked::AsItLies)
            patches.push_back(d.u64_to(run.first->task_va + start_time, within_the_window));
        if (c.forked == FirstForked::BeforeATaskReadBelow)
            patches.push_back(d.u64_to(below_that->task_va + start_time, within_the_window + 1));
        if (c.next != FirstNext::Second)
            patches.push_back(d.u64_to(run.first->task_va + tasks, c.next == FirstNext::Successor
                                                                       ? run.successor->task_va + tasks
                                                                       : older->task_va + tasks));
        // The successor's memory, read before the step, may since have been
        // taken by a fork linked after the source: the list then leads on
        // through stale words and never comes back to init_task.
        if (c.torn)
            patches.push_back(d.u64_to(g->processes.back().task_va + tasks, g->processes[3].task_va + tasks));
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        ASSERT_TRUE(r.copy.moving());
        const bool run_read = (c.prev == FirstPrev::Source || c.prev == FirstPrev::Poison ||
                               c.prev == FirstPrev::TakenAbove ||
                               (c.prev == FirstPrev::ReadBefore && c.forked == FirstForked::WithinTheWindow)) &&
                              c.next != FirstNext::Elsewhere;
        EXPECT_EQ(says(r.copy, "leads past 2 tasks"), run_read);
        if (c.running) {
            expect_row(r, run.last->task_va, c.status);
            continue;
        }
        // Asleep, the first reads HIDDEN: the verdict SUSPICIOUS whatever
        // the second reads.
        expect_row(r, run.first->task_va, "HIDDEN");
        const PsScanHit* second = tarvelin::test::hit_at_va(r.scan, run.last->task_va);
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(psscan_status(*second), c.status) << tarvelin::test::text_of(r.scan);
    }
}

// A bypass read in the order no exit gives (the successor's prev above the
// bypassing next) is a fork that took the memory the next named when the
// copy read it only for a successor forked within the copy's window (here
// half a second before the kernel's clock), after the bypassed task, and
// after every listed task read below that next: a running task reads
// unknown with motion elsewhere. A successor forked long ago, one forked a
// second before the task it follows, or one forked before a listed task
// read below the next leaves the task HIDDEN, and so does a settled task.
TEST(LiveCopyCorpus, ABypassOutOfOrderIsAForkTakingTheNamedMemoryOnlyForASuccessorForkedAfterTheNextWasRead)
{
    using namespace tarvelin::test::task_words;
    enum class Successor { Old, Young, YoungBeforeTheTask, YoungBeforeATaskReadBelow };
    struct Case {
        const char* what;
        bool running;
        Successor successor;
        const char* status;
    };
    const Case cases[] = {
        {"running, the successor forked within the copy's window", true, Successor::Young, "unknown"},
        {"running, the successor as it is, forked long ago", true, Successor::Old, "HIDDEN"},
        {"running, the task forked a second after the successor", true, Successor::YoungBeforeTheTask, "HIDDEN"},
        {"running, a listed task read below the next forked after the successor", true,
         Successor::YoungBeforeATaskReadBelow, "HIDDEN"},
        {"asleep and settled, the successor forked within the copy's window", false, Successor::Young, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const Neighbours n = settled_sleeper_between(*g, false);
    ASSERT_NE(n.task, nullptr) << "no settled sleeper read in that order";
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const std::uint64_t young = clock->monotonic_ns - 500'000'000;
    const std::uint64_t next_pa = tarvelin::test::pa_of(view, n.before->task_va + tasks);
    const Process* read_below = nullptr;
    for (const Process& p : g->processes)
        if (p.pid != 0 && &p != n.before && tarvelin::test::pa_of(view, p.task_va + start_time) < next_pa &&
            read_below == nullptr)
            read_below = &p;
    ASSERT_NE(read_below, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks)};
        if (c.running)
            patches.insert(patches.end(), {d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)});
        for (Patch& p : prev_at_an_earlier_listed_task(*g, n))
            patches.push_back(std::move(p));
        if (c.successor != Successor::Old)
            patches.push_back(d.u64_to(n.after->task_va + start_time, young));
        if (c.successor == Successor::YoungBeforeTheTask)
            patches.push_back(d.u64_to(n.task->task_va + start_time, young + 1'000'000'000));
        if (c.successor == Successor::YoungBeforeATaskReadBelow)
            patches.push_back(d.u64_to(read_below->task_va + start_time, young + 1'000'000));
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        ASSERT_TRUE(r.copy.moving());
        const bool fork = c.successor == Successor::Young;
        EXPECT_EQ(r.copy.bypassed_out_of_order.count(n.task->task_va), fork ? 0U : 1U);
        EXPECT_EQ(says(r.copy, "took the memory of the task the next named"), fork);
        expect_row(r, n.task->task_va, c.status);
    }
}

// A task off stopped guest-a's list that init_task's prev names, read
// before it and after the tail's next (which names init_task), whose own
// prev names a listed task P: when the task listed after P was forked well
// after it (beyond two forks' race), it left the list before that fork and
// a newer fork took its memory after the copy read it. Unsettled (its
// memory map dropped, as exit_mm leaves it) and named nowhere else, it
// reads unknown with motion elsewhere; with no other motion, or with the
// task after P forked within the race of it, it reads HIDDEN. Running on a
// CPU, which names it, it reads unknown with motion elsewhere whatever
// took its memory, HIDDEN without; asleep and settled, or running by its
// TASK_RUNNING alone (a sleeper's word), HIDDEN.
TEST(LiveCopyCorpus, ATaskOlderThanOneListedAfterItsPrevThatInitTasksPrevNamesHadItsMemoryTaken)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const std::vector<const Process*> sleepers = tarvelin::test::lone_sleepers(*g);
    ASSERT_EQ(sleepers.size(), 2U);
    const Process& x = *sleepers[1];
    std::vector<std::uint64_t> order;
    for (const Process& p : g->processes)
        if (p.pid != 0 && &p != &x)
            order.push_back(p.task_va + tasks);
    ASSERT_GE(order.size(), 4U);
    const std::uint64_t p_link = order[order.size() / 2];
    const std::uint64_t successor = order[order.size() / 2 + 1] - tasks;
    const std::uint64_t successor_start = tarvelin::test::u64_at(view, successor + start_time);
    ASSERT_GT(successor_start, 1'000'000'000U);
    ASSERT_LT(tarvelin::test::pa_of(view, x.task_va + tasks), tarvelin::test::pa_of(view, head + 8));
    enum class Dress { Asleep, MapDropped, OnCpu, RunningAlone };
    const struct {
        const char* what;
        Dress dress;
        std::uint64_t before_successor; // ns x started before the task after P
        bool live;
        bool taken; // read as memory a newer fork took
        const char* status;
    } cases[] = {
        {"its map dropped, 200 ms before the task after P, motion elsewhere", Dress::MapDropped, 200'000'000, true,
         true, "unknown"},
        {"its map dropped, 50 ms before it", Dress::MapDropped, 50'000'000, true, false, "HIDDEN"},
        {"its map dropped, no motion elsewhere", Dress::MapDropped, 200'000'000, false, true, "HIDDEN"},
        {"running on a CPU, 50 ms before it, motion elsewhere", Dress::OnCpu, 50'000'000, true, false, "unknown"},
        {"running on a CPU, no motion elsewhere", Dress::OnCpu, 200'000'000, false, true, "HIDDEN"},
        {"TASK_RUNNING on no CPU, 200 ms before it, motion elsewhere", Dress::RunningAlone, 200'000'000, true, true,
         "HIDDEN"},
        {"asleep and settled", Dress::Asleep, 200'000'000, true, true, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = ring_through(d, head, order);
        patches += d.off_every_list(x.task_va, false);
        const std::uint64_t link = x.task_va + tasks;
        patches.push_back(d.u64_to(head + 8, link));
        patches.push_back(d.u64_to(link, head));
        patches.push_back(d.u64_to(link + 8, p_link));
        patches.push_back(d.u64_to(x.task_va + start_time, successor_start - c.before_successor));
        if (c.dress == Dress::MapDropped)
            patches.push_back(d.u64_to(x.task_va + d.task("mm"), 0));
        if (c.dress == Dress::OnCpu || c.dress == Dress::RunningAlone)
            patches.push_back(d.state(x.task_va, kRunning));
        if (c.dress == Dress::OnCpu)
            patches.push_back(d.on_cpu(x.task_va));
        if (c.live)
            patches.push_back(tarvelin::test::live_elsewhere(*g, d, {x.task_va, order.back() - tasks}));
        PatchedGuest taken(*g, patches, true);
        listed_as_the_ring(taken);
        const Reading r = read_view(taken.view);
        EXPECT_EQ(r.copy.taken_after_read.count(x.task_va), c.taken ? 1U : 0U) << r.copy.text();
        expect_row(r, x.task_va, c.status);
    }
}

// A settled sleeper of stopped guest-a unlinked by its neighbours' links
// (read before its exit, its own links kept) reads HIDDEN; when a listed
// group forked after it names its
// signal_struct as its own, the signal_struct lying below that group's
// word (read before it) and still holding the sleeper's thread list, the
// sleeper was released and its signal_struct taken after the copy read it:
// the copy reads live, and the sleeper unknown when other tasks' links
// show it live too; that evidence alone involves the sleeper itself, which
// stays HIDDEN. An older group, a group read before the signal_struct, or
// the sleeper naming the group's signal_struct (whose thread list holds
// the group) leave it HIDDEN whatever else moved.
TEST(LiveCopyCorpus, ATaskWhoseSignalStructANewerGroupHoldsWasReleasedAfterTheCopyReadIt)
{
    enum class Holder { NewerReadAfter, Older, ReadBefore, TaskNamesTheGroups };
    const struct {
        const char* what;
        Holder holder;
        bool live; // another task's prev at the task two before it
        const char* status;
    } cases[] = {
        {"a newer group read after the signal_struct holds it, motion elsewhere", Holder::NewerReadAfter, true,
         "unknown"},
        {"a newer group read after the signal_struct holds it, no other motion", Holder::NewerReadAfter, false,
         "HIDDEN"},
        {"an older group holds it", Holder::Older, true, "HIDDEN"},
        {"a newer group read before the signal_struct holds it", Holder::ReadBefore, true, "HIDDEN"},
        {"the task names the newer group's signal_struct", Holder::TaskNamesTheGroups, true, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t signal = d.task("signal");
    const std::uint64_t start_time = d.task("start_time");
    // Settled: on stopped guest-a, a kernel thread of its boot.
    const Process* task = long_lived_task(*g, read_live_copy(view));
    ASSERT_NE(task, nullptr);
    const std::uint64_t own_signal = tarvelin::test::u64_at(view, task->task_va + signal);
    const std::uint64_t head_pa =
        tarvelin::test::pa_of(view, own_signal + tarvelin::test::isf_offset(view, "signal_struct", "thread_head"));
    const std::uint64_t own_start = tarvelin::test::u64_at(view, task->task_va + start_time);
    // Listed group leaders (processes or kernel threads), their signal word
    // above the signal_struct's thread list (one forked after the task) and
    // below it (dressed as forked after it).
    const Process* after = nullptr;
    const Process* before = nullptr;
    for (const Process& p : g->processes) {
        if (&p == task || p.pid != p.tgid || p.pid <= 1)
            continue;
        const std::uint64_t word = tarvelin::test::pa_of(view, p.task_va + signal);
        if (word > head_pa && after == nullptr && tarvelin::test::u64_at(view, p.task_va + start_time) > own_start)
            after = &p;
        if (word < head_pa && before == nullptr)
            before = &p;
    }
    ASSERT_NE(after, nullptr);
    ASSERT_NE(before, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = unlinked(view, task->task_va, false);
        switch (c.holder) {
        case Holder::NewerReadAfter: patches.push_back(d.u64_to(after->task_va + signal, own_signal)); break;
        case Holder::Older:
            patches.push_back(d.u64_to(after->task_va + signal, own_signal));
            patches.push_back(d.u64_to(after->task_va + start_time, own_start - 1));
            break;
        case Holder::ReadBefore:
            patches.push_back(d.u64_to(before->task_va + signal, own_signal));
            patches.push_back(d.u64_to(before->task_va + start_time, own_start + 1'000'000'000));
            break;
        case Holder::TaskNamesTheGroups:
            patches.push_back(
                d.u64_to(task->task_va + signal, tarvelin::test::u64_at(view, after->task_va + signal)));
            break;
        }
        if (c.live)
            patches.push_back(tarvelin::test::live_elsewhere(*g, d, {task->task_va, after->task_va}));
        const PatchedGuest released(*g, patches, true);
        const Reading r = read_view(released.view);
        const bool unknown = std::string(c.status) == "unknown";
        const bool retaken = c.holder == Holder::NewerReadAfter;
        EXPECT_EQ(r.copy.released.count(task->task_va), retaken ? 1U : 0U);
        EXPECT_EQ(r.copy.moving(), retaken || c.live) << r.copy.text();
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, task->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(r.verdict == Verdict::Suspicious, !unknown);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

// A listed task whose own pid, start time and group_leader are those of a
// task off the list that its thread list holds is that task's fork copy,
// read before its fork wrote its own ids and linked after: the thread list
// is the task's own, which poses as nothing. Off the list, the task reads
// by its own words: unknown running on a copy live by other evidence,
// HIDDEN settled or with nothing else showing the copy live. A listed task
// with a start time of its own is no copy, and the task on its thread list
// poses as its thread: HIDDEN.
TEST(LiveCopyCorpus, AListedTaskCarryingTheIdsOfATaskOnItsThreadListIsThatTasksCopy)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    // A settled user process (on guest-a, init, in a freezable
    // interruptible sleep): a fork's copy of it carries its ids.
    const LiveCopy stopped = read_live_copy(view);
    const auto task_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        constexpr std::uint32_t kFreezable = 0x2000; // TASK_FREEZABLE
        const KernelObject t(view, "task_struct", p.task_va);
        return p.mm != 0 && p.pid == p.tgid &&
               t.u32("__state").value_or(0) == (tarvelin::test::task_words::kInterruptible | kFreezable) &&
               t.u64("start_time").value_or(stopped.settled_before()) < stopped.settled_before() &&
               !queues->holds(tarvelin::test::pa_of(view, p.task_va));
    });
    ASSERT_NE(task_it, g->processes.end()) << "no settled user process on guest-a";
    const Process* task = &*task_it;
    const auto copy_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return &p != task && p.pid > 1 && p.pid == p.tgid && p.mm != 0;
    });
    ASSERT_NE(copy_it, g->processes.end());
    const Process& copy = *copy_it;
    const std::uint64_t start = tarvelin::test::u64_at(view, task->task_va + d.task("start_time"));
    const struct {
        const char* what;
        bool own_start; // the listed one keeps a start time of its own
        bool running;
        bool live;
        const char* status;
        bool posing;
    } cases[] = {
        {"a copy of it, it running, the copy live elsewhere", false, true, true, "unknown", false},
        {"a copy of it, it asleep and settled", false, false, true, "HIDDEN", false},
        {"a copy of it, nothing else showing the copy live", false, true, false, "HIDDEN", false},
        {"a start time of its own", true, true, true, "HIDDEN", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = unlinked(view, task->task_va, false);
        patches.push_back(d.u32_at(copy.task_va + d.task("pid"), task->pid));
        patches.push_back(d.u32_at(copy.task_va + d.task("tgid"), task->tgid));
        patches.push_back(d.u64_to(copy.task_va + d.task("group_leader"), task->task_va));
        patches.push_back(
            d.u64_to(copy.task_va + d.task("signal"), tarvelin::test::u64_at(view, task->task_va + d.task("signal"))));
        if (!c.own_start)
            patches.push_back(d.u64_to(copy.task_va + d.task("start_time"), start));
        if (c.running)
            patches.insert(patches.end(), {d.state(task->task_va, tarvelin::test::task_words::kRunning), d.on_cpu(task->task_va)});
        if (c.live)
            patches.push_back(live_elsewhere(*g, d, {task->task_va, copy.task_va}));
        const PatchedGuest patched(*g, patches, true);
        const Reading r = read_view(patched.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, task->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(!row->posing.empty(), c.posing) << row->posing;
    }
}

// A running task bypassed by one write, read as an exit allows, is HIDDEN
// on a copy whose lists of tasks show nothing else; a module list caught
// between a load's writes (its first module's next read as 0) shows the
// copy live by evidence that involves no task, and the task reads unknown,
// the dump's caveat naming the module list once. A module list broken as
// no list operation leaves it (a module's next at its own link) is damage,
// and the task stays HIDDEN.
TEST(LiveCopyCorpus, AModuleListCaughtMidLoadShowsTheCopyLiveForEveryTask)
{
    using namespace tarvelin::test::task_words;
    enum class Modules { Whole, Loading, Damaged };
    const struct {
        const char* what;
        Modules modules;
        const char* status;
    } cases[] = {
        {"the module list whole", Modules::Whole, "HIDDEN"},
        {"the module list caught mid-load", Modules::Loading, "unknown"},
        {"the module list damaged", Modules::Damaged, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const Neighbours n = sleeper_between(*g, true);
    ASSERT_NE(n.task, nullptr) << "no sleeper read in that order";
    const std::vector<LoadedModule> modules = walk_module_list(view).modules;
    ASSERT_GE(modules.size(), 3U);
    const std::uint64_t list = tarvelin::test::isf_offset(view, "module", "list");
    const std::uint64_t first = modules.front().module_va + list;
    const std::uint64_t middle = modules[modules.size() / 2].module_va + list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks),
                                   d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)};
        if (c.modules == Modules::Loading)
            patches.push_back(d.u64_to(first, 0));
        if (c.modules == Modules::Damaged)
            patches.push_back(d.u64_to(middle, middle));
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        EXPECT_EQ(r.copy.module_list_motion.empty(), c.modules != Modules::Loading);
        expect_row(r, n.task->task_va, c.status);
        if (c.modules == Modules::Loading) {
            const ThreatHuntTally tally = collect_threat_hunt_tally(bypassed.view);
            const std::string caveat = tally.dump_caveats.at(std::string(kCaveatLiveCopy));
            const std::string said = "a module being loaded (list_add_rcu links it at the head)";
            const std::size_t once = caveat.find(said);
            ASSERT_NE(once, std::string::npos) << caveat;
            EXPECT_EQ(caveat.find(said, once + 1), std::string::npos) << caveat;
        }
    }
}

// The direct-map address of the first page of guest-a's RAM, from
// `from_pa` up (or down) within its first 256 MiB, whose words all read 0;
// 0 when none.
std::uint64_t zeroed_page(const GuestParts& g, std::uint64_t from_pa, bool upward)
{
    const KernelView view = g.view();
    for (std::uint64_t pa = from_pa; pa >= 0x100000 && pa < 0x10000000; pa = upward ? pa + 0x1000 : pa - 0x1000) {
        const std::uint64_t va = g.kctx.direct_map_base + pa;
        bool zero = true;
        for (std::uint64_t at = 0; at < 0x1000 && zero; at += 8)
            zero = tarvelin::test::u64_at(view, va + at) == 0;
        if (zero)
            return va;
    }
    return 0;
}

// A CPU's list of CFS tasks that meets a task twice (an entry whose own
// link names itself: the scheduler dequeued it between the copy's reads)
// shows the copy live for the tasks it does not involve: a running task
// bypassed by one write, read as an exit allows, reads unknown, where alone
// it reads HIDDEN. The same link at the bypassed task itself, or into
// memory that holds no task (damage), leaves it HIDDEN.
TEST(LiveCopyCorpus, ACfsListMeetingATaskTwiceShowsTheCopyLiveForTheTasksItDoesNotInvolve)
{
    using namespace tarvelin::test::task_words;
    enum class Queue { Alone, OtherTask, TheTaskItself, NoTask };
    const struct {
        const char* what;
        Queue queue;
        const char* status;
    } cases[] = {
        {"no other motion", Queue::Alone, "HIDDEN"},
        {"another task met twice on CPU 0's list of CFS tasks", Queue::OtherTask, "unknown"},
        {"the bypassed task itself met twice", Queue::TheTaskItself, "HIDDEN"},
        {"a link into memory that holds no task", Queue::NoTask, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t group_node = d.task("se") + tarvelin::test::isf_offset(view, "sched_entity", "group_node");
    const Neighbours n = sleeper_between(*g, true);
    ASSERT_NE(n.task, nullptr) << "no sleeper read in that order";
    const std::uint64_t head = d.cfs_tasks();
    ASSERT_EQ(tarvelin::test::u64_at(view, head), head) << "CPU 0's list of CFS tasks is not empty";
    const Process* other = listed_beside(*g, 0, true, {n.task, n.before, n.after});
    ASSERT_NE(other, nullptr);
    // Memory that holds no task: a zeroed page.
    const std::uint64_t blank = zeroed_page(*g, 0x100000, true);
    ASSERT_NE(blank, 0U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks),
                                   d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va)};
        const std::uint64_t met = c.queue == Queue::OtherTask       ? other->task_va + group_node
                                  : c.queue == Queue::TheTaskItself ? n.task->task_va + group_node
                                                                    : blank + group_node;
        if (c.queue != Queue::Alone) {
            patches.push_back(d.u64_to(head, met));
            patches.push_back(d.u64_to(met, met));
        }
        PatchedGuest bypassed(*g, patches, true);
        listed_as_the_ring(bypassed);
        const Reading r = read_view(bypassed.view);
        EXPECT_EQ(says(r.copy, "list of CFS tasks"), c.queue == Queue::OtherTask || c.queue == Queue::TheTaskItself);
        expect_row(r, n.task->task_va, c.status);
    }
}

// The tail's next read as leading to memory that holds no task (all its
// words 0), read after the tail: the task it named exited and its memory
// was freed and cleared after the copy read the next. That shows the copy
// live: a running task bypassed by one write elsewhere reads unknown. The
// same memory read before the tail (below it) is no such exit, and the
// task stays HIDDEN.
TEST(LiveCopyCorpus, AStepIntoMemoryClearedAfterTheCopyReadItIsAnExit)
{
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const Neighbours n = sleeper_between(*g, true);
    ASSERT_NE(n.task, nullptr) << "no sleeper read in that order";
    const Process& tail = g->processes.back();
    ASSERT_NE(&tail, n.after);
    const std::uint64_t tail_pa = tarvelin::test::pa_of(view, tail.task_va + tasks);
    for (const bool above : {true, false}) {
        SCOPED_TRACE(above ? "the cleared memory read after the tail" : "read before it");
        // A zeroed page above or below the tail's link.
        const std::uint64_t blank = zeroed_page(
            *g, above ? (tail_pa | 0xfff) + 1 : (tail_pa & ~std::uint64_t{0xfff}) - 0x1000, above);
        ASSERT_NE(blank, 0U);
        std::vector<Patch> patches{d.u64_to(n.before->task_va + tasks, n.after->task_va + tasks),
                                   d.state(n.task->task_va, kRunning), d.on_cpu(n.task->task_va),
                                   d.u64_to(tail.task_va + tasks, blank + tasks)};
        PatchedGuest bypassed(*g, patches, true);
        const Reading r = read_view(bypassed.view);
        EXPECT_EQ(says(r.copy, "holds no task"), above);
        expect_row(r, n.task->task_va, above ? "unknown" : "HIDDEN");
    }
}

// The listed user process lying highest whose task-list neighbours lie
// below it and whose signal_struct lies above it: a stand-in for a task
// forked while the copy was taken; null when none.
const Process* fresh_fork_stand_in(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t signal = tarvelin::test::task_field(view, "signal");
    const Process* task = nullptr;
    for (std::size_t i = 1; i + 1 < g.processes.size(); ++i) {
        const Process& p = g.processes[i];
        const std::uint64_t at = tarvelin::test::pa_of(view, p.task_va);
        if (p.pid != p.tgid || p.mm == 0 || tarvelin::test::pa_of(view, g.processes[i - 1].task_va) > at ||
            tarvelin::test::pa_of(view, g.processes[i + 1].task_va) > at ||
            tarvelin::test::pa_of(view, tarvelin::test::u64_at(view, p.task_va + signal)) < at)
            continue;
        if (task == nullptr || at > tarvelin::test::pa_of(view, task->task_va))
            task = &p;
    }
    return task;
}

std::vector<Patch> as_newest_forks(const GuestParts& g, const std::vector<const Process*>& newest,
                                   std::size_t exited);

// A task off every list of the kernel's (the task list, its parent's
// children, its css_set's, the PID allocator), its own links still naming
// its neighbours, on a copy other tasks show live, made the newest fork as
// the kernel makes one: linked at the tail after the listed user process
// lying just below it (itself relinked as the fork before, started after
// every other listed task), both numbered above every listed task. Started
// after the copy began, with every neighbour its links name read before it
// (below it) but its own group's thread list, which holds it, it was forked
// after the copy read every list that would hold it, and reads unknown when
// its next names memory read before it that no listed task holds (a newer
// fork's, linked after it); so it does when the copy read it a zombie (its
// exit path named by no list either). The tail when read (its next at
// init_task, which lies above it), it was so forked when init_task's prev
// names a newer tail linked after it (a thread's memory read below it,
// which names no head); and when its next names memory read after it that
// holds a fork's copy given up (TASK_DEAD without an exit state: a newer
// fork took that memory after the task the link named left it). A link at
// a listed task read after it, its group's list, read after it, holding it
// no more, init_task's prev at its own prev (an unlink of the tail), or a
// next at a running task read after it: not forked after its lists, yet
// still a start within the window that nothing bounds, and it reads
// unknown as any such start does; its next at a listed task is a start
// past fork order, marked, believed only as far as that task's start.
// Started long before (below the settled bound), it reads HIDDEN. A
// settled boot thread between settled neighbours given a start within the
// window is past fork order (its next names a task started long before),
// marked and judged as started by then: HIDDEN. A zombie's next no longer
// places it (the memory it names may hold a thread an exec made leader
// since, with its old leader's start): its start stands, within the window,
// every neighbour read before it, and its own exit words leave it unknown.
TEST(LiveCopyCorpus, ATaskForkedAfterTheCopyReadEveryListThatWouldHoldItIsUnknown)
{
    enum class Shape {
        Fresh,
        FreshZombie,
        FreshPastForkOrder,
        FreshZombiePastForkOrder,
        Old,
        NeighbourAbove,
        GroupListLeft,
        TailNewerForkSince,
        TailUnlinked,
        NextAtAForkGivenUpSince,
        NextAtARunningTask,
    };
    const struct {
        const char* what;
        Shape shape;
        const char* status;
        bool forked_after; // forked_after_its_lists
        bool start_mark;
    } cases[] = {
        {"started after the copy began, every neighbour read before it but its own group's list above it, "
         "which holds it, its next at a newer fork's memory",
         Shape::Fresh, "unknown", true, false},
        {"the same, a zombie by the time the copy read it", Shape::FreshZombie, "unknown", true, false},
        {"a settled boot thread started after the copy began, its next still at its listed successor, "
         "started long before",
         Shape::FreshPastForkOrder, "HIDDEN", false, true},
        {"the same, a zombie by the time the copy read it, its next at its listed successor",
         Shape::FreshZombiePastForkOrder, "unknown", true, false},
        {"started long before the copy", Shape::Old, "HIDDEN", false, false},
        {"started after the copy began, its next at a listed task read after it", Shape::NeighbourAbove, "HIDDEN",
         false, true},
        {"started after the copy began, its thread link at its group's list above it, which holds it no more",
         Shape::GroupListLeft, "HIDDEN", false, false},
        {"the tail when read, init_task's prev at a newer tail read below it", Shape::TailNewerForkSince, "unknown",
         true, false},
        {"the tail when read, init_task's prev at its own prev", Shape::TailUnlinked, "HIDDEN", false, false},
        {"its next at memory read after it holding a fork's copy given up", Shape::NextAtAForkGivenUpSince,
         "unknown", true, false},
        {"its next at memory read after it holding a running task off the list", Shape::NextAtARunningTask,
         "HIDDEN", false, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t signal = d.task("signal");
    const std::uint64_t thread_head = tarvelin::test::isf_offset(view, "signal_struct", "thread_head");
    const Process* task = fresh_fork_stand_in(*g);
    ASSERT_NE(task, nullptr);
    const std::uint64_t task_pa = tarvelin::test::pa_of(view, task->task_va);
    const Process* above = listed_beside(*g, tarvelin::test::pa_of(view, task->task_va + tasks), true, {task});
    ASSERT_NE(above, nullptr);
    // The listed user process lying just below it: the fork before it.
    const Process* before = nullptr;
    std::uint64_t newest_start = 0;
    for (const Process& p : g->processes) {
        newest_start = std::max(newest_start, tarvelin::test::u64_at(view, p.task_va + start_time));
        const std::uint64_t at = tarvelin::test::pa_of(view, p.task_va);
        if (&p != task && p.mm != 0 && at < task_pa &&
            (before == nullptr || at > tarvelin::test::pa_of(view, before->task_va)))
            before = &p;
    }
    ASSERT_NE(before, nullptr);
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    std::vector<Patch> newest = as_newest_forks(*g, {before, task}, 0);
    newest.push_back(d.u64_to(before->task_va + start_time, newest_start + 1'000'000));
    const PatchedGuest at_tail(*g, newest, true);
    const Dresser t(at_tail.view);
    const LiveCopy tail_copy = read_live_copy(at_tail.view);
    ASSERT_TRUE(tail_copy.began.has_value());
    // A boot thread between boot threads, all settled.
    const Process* boot = long_lived_task(*g, read_live_copy(view));
    ASSERT_NE(boot, nullptr);
    // init_task's list head, which must lie above the task, and a thread
    // off the task list lying below it: the memory a newer tail took.
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    ASSERT_GT(tarvelin::test::pa_of(view, head), task_pa);
    std::uint64_t newer = 0;
    for (const Process& p : g->processes)
        for (const ThreadInfo& th : walk_thread_list(view, p).threads)
            if (newer == 0 && th.task_va != p.task_va && tarvelin::test::pa_of(view, th.task_va) < task_pa)
                newer = th.task_va;
    ASSERT_NE(newer, 0U) << "no thread lying below the task";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool past_fork_order = c.shape == Shape::FreshPastForkOrder || c.shape == Shape::FreshZombiePastForkOrder;
        const Process* const x = past_fork_order ? boot : task;
        const Dresser& dx = past_fork_order ? d : t;
        std::vector<Patch> patches = past_fork_order ? std::vector<Patch>{} : newest;
        const std::uint64_t own_prev = tarvelin::test::u64_at(dx.view, x->task_va + tasks + 8);
        patches += dx.unlink(x->task_va + tasks);
        patches += dx.off_every_list(x->task_va, false);
        if (c.shape == Shape::NextAtAForkGivenUpSince || c.shape == Shape::NextAtARunningTask) {
            // The memory read after it, taken off the list too.
            patches += dx.unlink(above->task_va + tasks);
            patches.push_back(dx.u64_to(x->task_va + tasks, above->task_va + tasks));
            patches.push_back(dx.state(above->task_va, c.shape == Shape::NextAtAForkGivenUpSince
                                                            ? tarvelin::test::task_words::kTaskDead
                                                            : tarvelin::test::task_words::kRunning));
        }
        if (c.shape == Shape::TailNewerForkSince || c.shape == Shape::TailUnlinked)
            patches.push_back(dx.u64_to(head + 8, c.shape == Shape::TailUnlinked ? own_prev : newer + tasks));
        patches.push_back(dx.u64_to(x->task_va + start_time, c.shape == Shape::Old
                                                                 ? tail_copy.settled_before() - 1'000'000'000
                                                                 : clock->monotonic_ns - 100'000'000));
        if (c.shape == Shape::NeighbourAbove)
            patches.push_back(dx.u64_to(x->task_va + tasks, above->task_va + tasks));
        if (c.shape == Shape::GroupListLeft) {
            const std::uint64_t group = tarvelin::test::u64_at(dx.view, x->task_va + signal) + thread_head;
            patches.push_back(dx.self_linked(group));
        }
        // Memory read before it that holds no listed task (a thread's): a
        // newer fork linked after it there, since.
        if (c.shape == Shape::Fresh || c.shape == Shape::FreshZombie)
            patches.push_back(dx.u64_to(x->task_va + tasks, newer + tasks));
        if (c.shape == Shape::FreshZombie || c.shape == Shape::FreshZombiePastForkOrder) {
            patches.push_back(dx.state(x->task_va, tarvelin::test::task_words::kTaskDead));
            patches.push_back(
                dx.u32_at(x->task_va + dx.task("exit_state"), tarvelin::test::task_words::kExitZombie));
            patches.push_back(dx.exiting(x->task_va));
        }
        const Neighbours away{x, x, x};
        for (Patch& p : prev_at_an_earlier_listed_task(*g, away))
            patches.push_back(std::move(p));
        PatchedGuest forked(*g, patches, true);
        listed_as_the_ring(forked);
        const Reading r = read_view(forked.view);
        ASSERT_TRUE(r.copy.moving());
        EXPECT_EQ(forked_after_its_lists(forked.view, r.copy, x->task_va), c.forked_after);
        expect_row(r, x->task_va, c.status);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, x->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(!row->start_mark.empty(), c.start_mark) << row->start_mark;
    }
}

// On stopped guest-a made a live copy elsewhere, a young running process
// T taken off the task list by its predecessor's next at a listed task S
// put in its place, whose task-list words are T's own (next and prev), its
// start time T's, TASK_NEW: S is T's fork's copy, read before its fork
// linked it (dup_task_struct copied T's words into it), and the walk came
// into it by a link written later. Its step is T's own next, copied, and
// witnesses nothing: T, its successor's prev still naming it, reads unknown
// by its own words. With S's start time its own, the step is a list link
// that passes T, whose own prev names another task: HIDDEN.
TEST(LiveCopyCorpus, AStepFromAForksCopyReadBeforeItsLinkIsItsForkersOwnNext)
{
    using namespace tarvelin::test::task_words;
    const struct {
        const char* what;
        bool copy_of_its_words;
        const char* status;
    } cases[] = {
        {"the step's source a fork's copy of the task", true, "unknown"},
        {"the step's source started apart", false, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::vector<Process>& listed = g->processes;
    // T with both neighbours user processes, and S, a user process at least
    // three places away from each of them.
    std::size_t t = 0, s = 0;
    const auto user = [&](std::size_t i) { return listed[i].mm != 0 && listed[i].pid == listed[i].tgid && listed[i].pid > 1; };
    for (std::size_t i = 1; i + 1 < listed.size() && t == 0; ++i)
        if (user(i - 1) && user(i) && user(i + 1))
            t = i;
    ASSERT_NE(t, 0U) << "no user process between two others";
    for (std::size_t i = 1; i < listed.size() && s == 0; ++i)
        if (user(i) && (i + 4 < t || i > t + 4))
            s = i;
    ASSERT_NE(s, 0U) << "no user process far from it";
    const Process& task = listed[t];
    const Process& source = listed[s];
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const std::uint64_t young = clock->monotonic_ns - 100'000'000;
    const std::uint64_t own_next = tarvelin::test::u64_at(view, task.task_va + tasks);
    const std::uint64_t own_prev = tarvelin::test::u64_at(view, task.task_va + tasks + 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = d.unlink(source.task_va + tasks);
        patches.push_back(d.u64_to(own_prev, source.task_va + tasks));
        patches.push_back(d.u64_to(source.task_va + tasks, own_next));
        patches.push_back(d.u64_to(source.task_va + tasks + 8, own_prev));
        patches.push_back(d.state(source.task_va, kTaskNew));
        patches.push_back(d.u64_to(source.task_va + start_time, c.copy_of_its_words ? young : young - 50'000'000));
        patches.push_back(d.u64_to(task.task_va + start_time, young));
        patches.insert(patches.end(), {d.state(task.task_va, kRunning), d.on_cpu(task.task_va)});
        const Neighbours away{&task, &listed[t - 1], &listed[t + 1]};
        patches += prev_at_an_earlier_listed_task(*g, away);
        PatchedGuest patched(*g, patches, true);
        listed_as_the_ring(patched);
        const Reading r = read_view(patched.view);
        ASSERT_TRUE(r.copy.moving());
        expect_row(r, task.task_va, c.status);
    }
}

// A task started after the copy began, off the task list (the newest fork,
// numbered above every listed task, and the tail when its links were
// written: its prev at the listed tail, its next at init_task, which lies
// above it, so its fork did not follow that read),
// its css_set list and the PID allocator, on a copy other tasks show live,
// and taken off its parent's children list by its predecessor's next
// alone: the walk of that list passes it, but its successor there, as
// read, still names it back. The list held it when the copy read that
// successor, so the kernel named it: a task released while the copy was
// taken reads unknown. With that back link past it too, nothing names it:
// HIDDEN. With its next at a listed task that started long before (a boot
// thread), its start is past fork order (a fork links a task at the tail),
// a word written after the fact: settled, HIDDEN, the start marked.
TEST(LiveCopyCorpus, ATaskInTheCopysWindowThatANeighbourOnItsListsStillNamesBackIsUnknown)
{
    const struct {
        const char* what;
        bool named_back;
        bool at_tail; // else its next at an older listed task read after it
        const char* status;
    } cases[] = {
        {"its successor on its parent's children list still naming it", true, true, "unknown"},
        {"every neighbour there linked past it", false, true, "HIDDEN"},
        {"named back there, its next at an older listed task", true, false, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const Process* task = fresh_fork_stand_in(*g);
    ASSERT_NE(task, nullptr);
    // A listed boot thread, settled: on guest-a no task lying above the
    // stand-in (read after it) started before the copy's window.
    const Process* older = long_lived_task(*g, read_live_copy(view));
    ASSERT_NE(older, nullptr);
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const std::uint64_t sibling = task->task_va + d.task("sibling");
    const std::uint64_t successor = tarvelin::test::u64_at(view, sibling);
    ASSERT_NE(successor, sibling);
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    ASSERT_GT(tarvelin::test::pa_of(view, head), tarvelin::test::pa_of(view, task->task_va));
    ASSERT_NE(&g->processes.back(), task);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The newest fork, numbered above every listed task, left the tail
        // as an unlink of the tail leaves it (its next at init_task, its prev
        // at the listed tail).
        std::vector<Patch> patches = as_newest_forks(*g, {task}, 1);
        if (!c.at_tail)
            patches.push_back(d.u64_to(task->task_va + tasks, older->task_va + tasks));
        patches.push_back(d.u64_to(task->task_va + d.task("start_time"), clock->monotonic_ns - 100'000'000));
        if (c.named_back)
            patches.push_back(d.u64_to(tarvelin::test::u64_at(view, sibling + 8), successor));
        else
            patches += d.unlink(sibling);
        const std::uint64_t cg_list = task->task_va + d.task("cg_list");
        patches += d.unlink(cg_list);
        patches.push_back(d.self_linked(cg_list));
        const std::uint64_t pid = tarvelin::test::u64_at(view, task->task_va + d.task("thread_pid"));
        const std::uint64_t slot = tarvelin::test::pid_allocator_slot(view, pid);
        ASSERT_NE(slot, 0u);
        patches.push_back(d.u64_to(slot, 0));
        const Neighbours away{task, task, task};
        patches += prev_at_an_earlier_listed_task(*g, away);
        PatchedGuest released(*g, patches, true);
        listed_as_the_ring(released);
        const Reading r = read_view(released.view);
        ASSERT_TRUE(r.copy.moving());
        EXPECT_EQ(named_back_on_its_lists(released.view, task->task_va), c.named_back);
        expect_row(r, task->task_va, c.status);
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, task->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->start_mark.empty(), c.at_tail) << row->start_mark;
    }
}

// Links no list operation of a running kernel writes, on stopped guest-a:
// damage, named as such, never evidence that the copy was live.
TEST(LiveCopyCorpus, DamagedLinksAreNoMotion)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || g->processes.size() < 12)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const std::size_t mid = g->processes.size() / 2;
    const std::uint64_t link = g->processes[mid].task_va + tasks;
    const struct {
        const char* what;
        std::vector<Patch> patches;
    } cases[] = {
        {"a listed task's prev at its own link", {d.u64_to(link + 8, link)}},
        {"init_task's prev at its own link", {d.u64_to(head + 8, head)}},
        {"a listed task's next at its own link", {d.u64_to(link, link)}},
        {"a listed task's next back at the task before it", {d.u64_to(link, g->processes[mid - 1].task_va + tasks)}},
        {"a listed task's next back ten tasks", {d.u64_to(link, g->processes[mid - 10].task_va + tasks)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest damaged(*g, c.patches, true);
        const LiveCopy copy = read_live_copy(damaged.view);
        EXPECT_FALSE(copy.moving()) << copy.text();
        EXPECT_FALSE(copy.damage.empty());
        const std::string text = tarvelin::test::text_of(run_psscan(damaged.view));
        EXPECT_EQ(text.find("copied while the machine ran"), std::string::npos) << text;
    }
}

// On a live copy, a root process stranded in the gap of a cut task list
// (read below) and a process off the list that the scan found changed (in
// its exit, read above it, still on its parent's children list) share the
// stranded one's cred: forked after it, the changed one took the cred the
// stranded one freed since. Forked before it, or listed, it is a thief.
TEST(LiveCopyCorpus, ACredOfATaskStrandedInACutListsGapTakenByALaterChangedForkIsMotion)
{
    const GuestParts* g = moment("live-32-pieces.raw");
    if (g == nullptr)
        GTEST_SKIP() << "live-32-pieces.raw is not in the corpus cache";
    const KernelView view = g->view();
    ASSERT_TRUE(read_live_copy(view).moving());
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::vector<Process>& listed = g->processes;
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    // A root user process in the list's middle, and a user process lying
    // above it, four or more places away from it on the list.
    std::size_t k = 0;
    for (std::size_t i = 3; i + 3 < listed.size() && k == 0; ++i)
        if (listed[i].uid == 0 && listed[i].mm != 0)
            k = i;
    ASSERT_NE(k, 0U);
    const Process& gone = listed[k];
    const Process* reuser = nullptr;
    for (std::size_t i = 1; i < listed.size() && reuser == nullptr; ++i)
        if ((i + 4 <= k || i >= k + 4) && listed[i].mm != 0 && listed[i].pid > 1 &&
            pa(listed[i].task_va) > pa(gone.task_va))
            reuser = &listed[i];
    ASSERT_NE(reuser, nullptr);
    const std::uint64_t gone_start = tarvelin::test::u64_at(view, gone.task_va + d.task("start_time"));
    const struct {
        const char* what;
        bool reuser_off_the_list;
        std::int64_t forked_after; // ns after the stranded one's start
        bool motion;
    } cases[] = {
        {"off the list, forked after it", true, 1'000'000'000, true},
        {"off the list, forked before it", true, -1'000'000'000, false},
        {"on the list, forked after it", false, 1'000'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The walks stop two places on either side of the stranded one,
        // which its neighbours in the gap still name.
        std::vector<Patch> patches{d.u64_to(listed[k - 2].task_va + tasks, 0),
                                   d.u64_to(listed[k + 2].task_va + tasks + 8, 0)};
        if (c.reuser_off_the_list)
            patches += d.unlink(reuser->task_va + tasks);
        patches.push_back(d.exiting(reuser->task_va));
        patches.push_back(d.u64_to(reuser->task_va + d.task("start_time"),
                                   static_cast<std::uint64_t>(static_cast<std::int64_t>(gone_start) + c.forked_after)));
        patches += d.cred_of(reuser->task_va, gone.task_va);
        const PatchedGuest patched(*g, patches, true);
        const PsScan scan = run_psscan(patched.view);
        const PsScanHit* stranded = tarvelin::test::hit_at_va(scan, gone.task_va);
        ASSERT_NE(stranded, nullptr);
        ASSERT_TRUE(stranded->unreached) << gone.pid << " " << gone.comm << " " << psscan_status(*stranded);
        if (c.reuser_off_the_list) {
            const PsScanHit* changed = tarvelin::test::hit_at_va(scan, reuser->task_va);
            ASSERT_NE(changed, nullptr);
            ASSERT_TRUE(changed->changed) << tarvelin::test::text_of(scan);
        }
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, gone.task_va, reuser->task_va), !c.motion) << text;
        EXPECT_EQ(std::any_of(audit.transitions.begin(), audit.transitions.end(),
                              [&](const CredTransition& t) {
                                  return t.kind == ShareTransition::Reused &&
                                         (t.copy == reuser->task_va || t.other == reuser->task_va);
                              }),
                  c.motion)
            << text;
    }
}

// On stopped guest-c made a live copy elsewhere: a root process read
// below init_task made the tail init_task's prev names (read after it),
// its prev at a listed task lying above init_task, whose next (read after
// init_task) names another process above it that names it back and holds
// the first one's cred. That is the tail's exit and the next fork
// linked after its predecessor, both after the copy read init_task's
// prev: started after the tail and after every task read below that
// prev, the fork took the cred the tail freed. The tail settled, the fork
// started before a task the copy read below that prev, or the tail still
// on the list after its predecessor: the two share the cred.
TEST(LiveCopyCorpus, ACredOfATailThatLeftTheListAfterTheCopyReadInitTasksPrevWentToTheForkInItsPlace)
{
    enum class Twist { None, Settled, ForkReadBefore, StillListed };
    const struct {
        const char* what;
        Twist twist;
        bool motion;
    } cases[] = {
        {"the tail started within the copy's window, the fork after it", Twist::None, true},
        {"the tail settled: asleep, started long before the copy", Twist::Settled, false},
        // Not yet told apart: the tail, started within the copy's window,
        // reads unknown in the hidden-task scan, and no rule reads the fork
        // linked after the tail's predecessor before init_task's prev was
        // read as the order no kernel gives.
        {"a task read below init_task's prev started after the fork", Twist::ForkReadBefore, true},
        {"the tail's predecessor still names it", Twist::StillListed, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t head = view.kernel->init_task_va + tasks;
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const std::vector<Process>& listed = g->processes;
    // The last listed task lying above init_task, to be the predecessor
    // (the tasks listed after it left in the gap of a cut list); a sleeping
    // root process below init_task, to be the tail; a user process above
    // init_task listed before the predecessor, to be the fork; a task below
    // the tail (read before it, so that no other rule takes the tail's cred
    // for the fork's).
    std::size_t last_above = 0;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (pa(listed[i].task_va + tasks) > pa(head + 8))
            last_above = i;
    ASSERT_GT(last_above, 4U);
    const Process& before = listed[last_above];
    const Process *tail = nullptr, *fork = nullptr, *below = nullptr;
    for (std::size_t i = 2; i + 1 < last_above; ++i) {
        const Process& p = listed[i];
        const KRead<std::uint32_t> state = KernelObject(view, "task_struct", p.task_va).u32("__state");
        if (tail == nullptr && p.uid == 0 && p.mm != 0 && p.pid == p.tgid && pa(p.task_va + tasks) < pa(head + 8) &&
            state && *state == tarvelin::test::task_words::kInterruptible)
            tail = &p;
        else if (fork == nullptr && p.mm != 0 && p.pid == p.tgid && pa(p.task_va + tasks) > pa(head + 8))
            fork = &p;
    }
    ASSERT_TRUE(tail != nullptr && fork != nullptr);
    for (const Process& p : listed)
        if (below == nullptr && &p != tail && &p != &before && pa(p.task_va) < pa(tail->task_va) && p.mm != 0 &&
            p.pid > 1 && p.pid == p.tgid)
            below = &p;
    ASSERT_NE(below, nullptr);
    const std::uint64_t newest = newest_start(*g);
    // The tail and the fork numbered above every listed task, in that
    // order, as the last two forks are; the fork taken from its place (its
    // neighbours linked past it) and linked at the tail, its next at the
    // head.
    std::uint32_t number = 0;
    for (const Process& p : listed)
        number = std::max(number, p.pid);
    std::vector<Patch> newest_forks;
    for (const Process* p : {tail, fork}) {
        ++number;
        newest_forks.push_back(d.u32_at(p->task_va + d.task("pid"), number));
        newest_forks.push_back(d.u32_at(p->task_va + d.task("tgid"), number));
    }
    newest_forks += d.unlink(fork->task_va + tasks);
    newest_forks.push_back(d.u64_to(fork->task_va + tasks, head));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = newest_forks;
        patches += d.unlink(tail->task_va + tasks);
        patches.push_back(d.u64_to(head + 8, tail->task_va + tasks));
        patches.push_back(d.u64_to(tail->task_va + tasks, head));
        patches.push_back(d.u64_to(tail->task_va + tasks + 8, before.task_va + tasks));
        patches.push_back(d.u64_to(before.task_va + tasks,
                                   (c.twist == Twist::StillListed ? tail : fork)->task_va + tasks));
        patches.push_back(d.u64_to(fork->task_va + tasks + 8, before.task_va + tasks));
        // Still listed, the tail is running but started long before the
        // copy: one forked within the copy's window may have let its cred
        // go by an exec without leaving the list.
        if (c.twist == Twist::StillListed)
            patches.insert(patches.end(), {d.state(tail->task_va, tarvelin::test::task_words::kRunning), d.on_cpu(tail->task_va)});
        else if (c.twist != Twist::Settled)
            patches.push_back(d.u64_to(tail->task_va + start_time, newest + 200'000'000));
        patches.push_back(d.u64_to(fork->task_va + start_time, newest + 500'000'000));
        // The task read below, a fork newer still: linked after the fork
        // and numbered after it.
        if (c.twist == Twist::ForkReadBefore) {
            patches += d.unlink(below->task_va + tasks);
            patches.insert(patches.end(), {d.u32_at(below->task_va + d.task("pid"), number + 1),
                                           d.u32_at(below->task_va + d.task("tgid"), number + 1),
                                           d.u64_to(fork->task_va + tasks, below->task_va + tasks),
                                           d.u64_to(below->task_va + tasks + 8, fork->task_va + tasks),
                                           d.u64_to(below->task_va + tasks, head),
                                           d.u64_to(below->task_va + start_time, newest + 600'000'000)});
        }
        patches += d.cred_of(fork->task_va, tail->task_va);
        patches.push_back(live_elsewhere(*g, d, {tail->task_va, fork->task_va, before.task_va}));
        const PatchedGuest patched(*g, patches, true);
        const LiveCopy copy = read_live_copy(patched.view);
        ASSERT_TRUE(copy.moving());
        const bool left = copy.left_tail && copy.left_tail->tail == tail->task_va &&
                          copy.left_tail->fork == fork->task_va;
        EXPECT_EQ(left, c.twist == Twist::None || c.twist == Twist::Settled);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, tail->task_va, fork->task_va), !c.motion) << text;
    }
}

// On stopped guest-a made a live copy elsewhere: a listed process's next
// set at a root process listed before it, read below it, that started well
// before it (a step to an older task), and the two sharing that root
// process's cred. The list then runs from the older task back round to
// the step: a ring without init_task, which no running kernel walks. The
// older one, running, read alive before the step's source started, left
// its memory and its cred after the copy read it. Asleep since long
// before the copy, read alive after the source started (a task read below
// its struct pid started later), or with the step skipping on to a task
// after the source so that the ring comes back to init_task (the older
// one's start written older), they share the cred.
TEST(LiveCopyCorpus, ACredOfATaskThatAStepFromANewerOneReachesOnATornListWentToThatOne)
{
    enum class Twist { None, Settled, SourceReadBefore, RingComesBack };
    const struct {
        const char* what;
        Twist twist;
        bool motion;
    } cases[] = {
        {"the older task running, the source started after every task read below it", Twist::None, true},
        {"the older task asleep since long before the copy", Twist::Settled, false},
        {"a task read below the older one's struct pid started after the source", Twist::SourceReadBefore, false},
        {"the step skips on to a task listed after the source: the ring comes back", Twist::RingComesBack, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const std::vector<Process>& listed = g->processes;
    const auto root_process = [&](std::size_t i) {
        return listed[i].uid == 0 && listed[i].mm != 0 && listed[i].pid == listed[i].tgid && listed[i].pid > 1;
    };
    // The source: the user process lying highest with root processes lying
    // below it listed two places or more before and after it.
    std::size_t from = 0, older = 0, after = 0;
    for (std::size_t i = 2; i + 2 < listed.size(); ++i) {
        if (listed[i].mm == 0 || listed[i].pid != listed[i].tgid ||
            (from != 0 && pa(listed[i].task_va) < pa(listed[from].task_va)))
            continue;
        std::size_t o = 0, a = 0;
        for (std::size_t j = 1; j < listed.size(); ++j)
            if (root_process(j) && pa(listed[j].task_va) < pa(listed[i].task_va)) {
                if (j + 2 <= i && o == 0)
                    o = j;
                if (j >= i + 2 && a == 0)
                    a = j;
            }
        if (o != 0 && a != 0)
            from = i, older = o, after = a;
    }
    ASSERT_NE(from, 0U);
    const std::uint64_t newest = newest_start(*g);
    const std::uint64_t source_start = newest + 1'000'000'000;
    const Process& source = listed[from];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process& victim = listed[c.twist == Twist::RingComesBack ? after : older];
        // The victim off its place (its predecessor's next past it), the
        // step at it.
        const std::size_t at = c.twist == Twist::RingComesBack ? after : older;
        std::vector<Patch> patches{d.u64_to(listed[at - 1].task_va + tasks, listed[at + 1].task_va + tasks),
                                   d.u64_to(source.task_va + tasks, victim.task_va + tasks),
                                   d.u64_to(source.task_va + start_time, source_start)};
        if (c.twist != Twist::Settled)
            patches.insert(patches.end(), {d.state(victim.task_va, tarvelin::test::task_words::kRunning), d.on_cpu(victim.task_va)});
        if (c.twist == Twist::RingComesBack)
            patches.push_back(d.u64_to(victim.task_va + start_time,
                                       tarvelin::test::u64_at(view, listed[older].task_va + start_time)));
        if (c.twist == Twist::SourceReadBefore)
            patches.push_back(d.u64_to(listed[1].task_va + start_time, source_start + 100'000'000));
        patches += d.cred_of(source.task_va, victim.task_va);
        // Elsewhere on the walk forward, a prev at the task two before.
        const auto near = [&](std::size_t i) {
            return i == from || (i + 1 >= older && i <= older + 1) || (i + 1 >= after && i <= after + 1);
        };
        std::size_t far = 3;
        while (near(far) || near(far - 1) || near(far - 2))
            ++far;
        ASSERT_LT(far, listed.size());
        patches.push_back(d.u64_to(listed[far].task_va + tasks + 8, listed[far - 2].task_va + tasks));
        const PatchedGuest patched(*g, patches, true);
        const LiveCopy copy = read_live_copy(patched.view);
        ASSERT_TRUE(copy.moving()) << fmt::format("{}", fmt::join(copy.damage, "\n")) << patched.task_list.problem;
        const bool stepped = std::any_of(copy.older_steps.begin(), copy.older_steps.end(), [&](const OlderStep& s) {
            return s.from == source.task_va && s.older == victim.task_va;
        });
        EXPECT_EQ(stepped, c.twist == Twist::None || c.twist == Twist::Settled);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, victim.task_va, source.task_va), !c.motion) << text;
    }
}

// Patches that make the `newest` tasks (in the order given) the last
// forks on the list, as a fork within the copy's window is: each taken from
// its place and linked at the tail in turn, numbered above every listed
// task. The first `exited` of them are taken off the tail again as their
// exits took them, each read before its exit (its next at the head, its
// prev at the task before it): the others were forked after they left.
std::vector<Patch> as_newest_forks(const GuestParts& g, const std::vector<const Process*>& newest,
                                   std::size_t exited)
{
    const KernelView view = g.view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = view.kernel->init_task_va + tasks;
    std::vector<std::uint64_t> ring;
    for (std::uint64_t link = tarvelin::test::u64_at(view, head); link != head && ring.size() < 4096;
         link = tarvelin::test::u64_at(view, link))
        ring.push_back(link);
    std::uint32_t number = 0;
    for (const Process& p : g.processes)
        number = std::max(number, p.pid);
    std::vector<Patch> out;
    for (const Process* p : newest) {
        ring.erase(std::remove(ring.begin(), ring.end(), p->task_va + tasks), ring.end());
        ++number;
        out.push_back(d.u32_at(p->task_va + d.task("pid"), number));
        out.push_back(d.u32_at(p->task_va + d.task("tgid"), number));
    }
    std::uint64_t before_first = ring.empty() ? head : ring.back();
    for (std::size_t i = exited; i < newest.size(); ++i)
        ring.push_back(newest[i]->task_va + tasks);
    ring.insert(ring.begin(), head);
    ring.push_back(head);
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        if (tarvelin::test::u64_at(view, ring[i]) != ring[i + 1])
            out.push_back(d.u64_to(ring[i], ring[i + 1]));
        if (tarvelin::test::u64_at(view, ring[i + 1] + 8) != ring[i])
            out.push_back(d.u64_to(ring[i + 1] + 8, ring[i]));
    }
    for (std::size_t i = 0; i < exited && i < newest.size(); ++i) {
        out.push_back(d.u64_to(newest[i]->task_va + tasks, head));
        out.push_back(d.u64_to(newest[i]->task_va + tasks + 8, before_first));
    }
    return out;
}

// On stopped guest-a made a live copy elsewhere: an exited process E
// (EXIT_ZOMBIE), listed above a running root process V and started a
// second after it, whose next (as list_del_rcu leaves it) names V: the list
// is in fork order, so V's memory held a newer task when that next was
// written, and V left it after the copy read it. A root process T lying
// above V, the newest fork, forked after every task read below V, shares V's cred: V's
// release freed it and T's fork took it. With E not exited, V asleep since
// long before the copy, T lying below V, or a task read below V started
// after T, they share the cred.
TEST(LiveCopyCorpus, ACredOfATaskAnExitedTasksNextNamesAsNewerWentToALaterFork)
{
    enum class Twist { None, SourceNotExited, Settled, ForkReadBefore, ForkBeforeATaskReadBelow };
    const struct {
        const char* what;
        Twist twist;
        bool motion;
    } cases[] = {
        {"the exited task's next at the older one, the fork read after it", Twist::None, true},
        {"the task whose next names it not exited", Twist::SourceNotExited, false},
        {"the older one asleep since long before the copy", Twist::Settled, false},
        {"the fork read before the older one", Twist::ForkReadBefore, false},
        {"a task read below the older one started after the fork", Twist::ForkBeforeATaskReadBelow, false},
    };
    using namespace tarvelin::test::task_words;
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const std::vector<Process>& listed = g->processes;
    const auto root_process = [&](const Process& p) {
        return p.uid == 0 && p.mm != 0 && p.pid == p.tgid && p.pid > 1;
    };
    // V: a root process with a user process listed after it and lying
    // above it (E), another root process lying above it (T) and one below
    // it (the fork read before it).
    const Process* older = nullptr;
    const Process* exited = nullptr;
    const Process* above = nullptr;
    const Process* below = nullptr;
    for (std::size_t i = 1; i + 1 < listed.size() && exited == nullptr; ++i) {
        if (!root_process(listed[i]))
            continue;
        const Process *e = nullptr, *a = nullptr, *b = nullptr;
        for (std::size_t j = 1; j < listed.size(); ++j) {
            const Process& p = listed[j];
            if (j == i || p.mm == 0 || p.pid != p.tgid)
                continue;
            const bool higher = pa(p.task_va) > pa(listed[i].task_va);
            if (j > i + 1 && higher && e == nullptr)
                e = &p;
            else if (root_process(p) && higher && a == nullptr)
                a = &p;
            else if (root_process(p) && !higher && b == nullptr)
                b = &p;
        }
        if (e != nullptr && a != nullptr && b != nullptr)
            older = &listed[i], exited = e, above = a, below = b;
    }
    ASSERT_NE(exited, nullptr) << "no root process with the processes around it that this needs";
    const std::uint64_t older_start = tarvelin::test::u64_at(view, older->task_va + start_time);
    const std::uint64_t fork_start = newest_start(*g) + 2'000'000'000;
    const Process* read_below = listed_beside(*g, pa(older->task_va), false, {older, exited, above, below});
    ASSERT_NE(read_below, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process& fork = c.twist == Twist::ForkReadBefore ? *below : *above;
        // V off its place (its predecessor's next past it, as the copy read
        // that next after V left), reached by E's next alone.
        const std::size_t at = static_cast<std::size_t>(older - listed.data());
        // T the newest fork (a fork read before V is left in its place:
        // moved, it takes V's reading as left along).
        std::vector<Patch> patches =
            c.twist == Twist::ForkReadBefore ? std::vector<Patch>{} : as_newest_forks(*g, {&fork}, 0);
        patches += std::vector<Patch>{d.u64_to(listed[at - 1].task_va + tasks, listed[at + 1].task_va + tasks),
                                      d.u64_to(exited->task_va + tasks, older->task_va + tasks),
                                      d.u64_to(exited->task_va + start_time, older_start + 1'000'000'000),
                                      d.u64_to(fork.task_va + start_time, fork_start)};
        if (c.twist != Twist::SourceNotExited)
            patches.push_back(d.u32_at(exited->task_va + d.task("exit_state"), kExitZombie));
        if (c.twist != Twist::Settled)
            patches.insert(patches.end(), {d.state(older->task_va, kRunning), d.on_cpu(older->task_va)});
        if (c.twist == Twist::ForkBeforeATaskReadBelow)
            patches.push_back(d.u64_to(read_below->task_va + start_time, fork_start + 1));
        patches += d.cred_of(fork.task_va, older->task_va);
        // Early on the walk forward, away from these, a prev at the task two
        // before.
        const auto near = [&](std::size_t i) {
            for (const Process* p : {older, exited, above, below, read_below})
                if (&listed[i] == p || (p == older && (i + 1 == at || i == at + 1)))
                    return true;
            return false;
        };
        std::size_t far = 3;
        while (near(far) || near(far - 1) || near(far - 2))
            ++far;
        ASSERT_LT(far, listed.size());
        patches.push_back(d.u64_to(listed[far].task_va + tasks + 8, listed[far - 2].task_va + tasks));
        const PatchedGuest patched(*g, patches, true);
        const LiveCopy copy = read_live_copy(patched.view);
        ASSERT_TRUE(copy.moving());
        EXPECT_EQ(copy.left_after_read.count(older->task_va), c.twist == Twist::SourceNotExited ? 0U : 1U);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, older->task_va, fork.task_va), !c.motion) << text;
    }
}

// On stopped guest-a made a live copy elsewhere: a root process Y started
// within the copy's window, and above it a listed task X dressed as a
// fork's copy not yet woken (TASK_NEW) read before copy_process took its
// start time and real parent (both still its forker F's), holding Y's
// cred while F holds another: X's copy_creds took the cred Y let go, not
// flagged. With X not TASK_NEW, F holding that cred too, no forker with
// X's words, Y started long before the copy, or no other motion, they
// share it.
TEST(LiveCopyCorpus, ACredOfATaskForkedWithinTheCopysWindowWentToAForksCopyBeforeItsStart)
{
    enum class Twist { None, NotNew, ForkerHoldsIt, NoForker, YoungStartedLongBefore, Stopped };
    const struct {
        const char* what;
        Twist twist;
        bool motion;
    } cases[] = {
        {"the copy's cred its own fork's", Twist::None, true},
        {"the copy not TASK_NEW", Twist::NotNew, false},
        {"its forker holding that cred", Twist::ForkerHoldsIt, false},
        {"no task with the copy's start and parent", Twist::NoForker, false},
        {"the first task started long before the copy", Twist::YoungStartedLongBefore, false},
        {"no other sign of motion in the copy", Twist::Stopped, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t real_parent = d.task("real_parent");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const std::vector<Process>& listed = g->processes;
    const auto user = [](const Process& p) { return p.mm != 0 && p.pid == p.tgid && p.pid > 1; };
    const Process *young = nullptr, *copy = nullptr, *forker = nullptr;
    for (const Process& y : listed) {
        if (young != nullptr || y.uid != 0 || !user(y))
            continue;
        for (const Process& x : listed)
            if (copy == nullptr && &x != &y && user(x) && pa(x.task_va) > pa(y.task_va))
                copy = &x;
        if (copy != nullptr)
            young = &y;
    }
    ASSERT_TRUE(young != nullptr && copy != nullptr);
    const std::uint64_t young_cred = tarvelin::test::u64_at(view, young->task_va + d.task("cred"));
    for (const Process& f : listed)
        if (forker == nullptr && &f != young && &f != copy && user(f) &&
            tarvelin::test::u64_at(view, f.task_va + d.task("cred")) != young_cred)
            forker = &f;
    ASSERT_NE(forker, nullptr);
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    // Every user task of guest-a starts within the copy's window: Y's start
    // is written, long before it (settled) or a moment before the clock.
    const std::uint64_t settled_before = read_live_copy(view).settled_before();
    const Neighbours away{young, copy, forker};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Y the newest fork but the copy.
        std::vector<Patch> patches = as_newest_forks(*g, {young}, 0);
        patches.push_back(d.u64_to(young->task_va + start_time, c.twist == Twist::YoungStartedLongBefore
                                                                    ? settled_before / 2
                                                                    : clock->monotonic_ns - 200'000'000));
        if (c.twist != Twist::NotNew)
            patches.push_back(d.state(copy->task_va, tarvelin::test::task_words::kTaskNew));
        const std::uint64_t forker_start = tarvelin::test::u64_at(view, forker->task_va + start_time);
        patches.push_back(
            d.u64_to(copy->task_va + start_time, c.twist == Twist::NoForker ? forker_start + 1 : forker_start));
        patches.push_back(
            d.u64_to(copy->task_va + real_parent, tarvelin::test::u64_at(view, forker->task_va + real_parent)));
        patches += d.cred_of(copy->task_va, young->task_va);
        if (c.twist == Twist::ForkerHoldsIt)
            patches += d.cred_of(forker->task_va, young->task_va);
        if (c.twist != Twist::Stopped)
            patches += prev_at_an_earlier_listed_task(*g, away);
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, young->task_va, copy->task_va), !c.motion)
            << tarvelin::test::audit_text(audit);
    }
}

// On stopped guest-a made a live copy elsewhere, an idle workqueue worker
// (a kworker asleep since boot) taken off the task list by its neighbours'
// words, its struct worker taken off its pool's list of workers too, the
// pool lying above it, and marked WORKER_DIE: its pool destroyed it
// (destroy_worker marks it first) and it detached on its way out after the
// copy read it, so it reads unknown. Off the pool's list without that mark
// (one word of the list skips a worker that runs on), still on its pool's
// list, or on a copy nothing else shows live, it reads HIDDEN. A pass whose
// budget for pools' lists is spent takes it as still on its list, and
// counts it.
// Its struct worker, read after it, detached already (its pool NULL, its
// node as list_del leaves it) and marked WORKER_DIE: unknown; detached
// without that mark, which only destroy_worker writes: HIDDEN.
TEST(LiveCopyCorpus, AnIdleWorkerItsPoolListsNoMoreWasDyingNotHidden)
{
    enum class Detached { No, Dying, Unmarked };
    const struct {
        const char* what;
        bool off_its_pool;
        bool live;
        Detached detached;
        const char* status;
        bool marked = true; // WORKER_DIE, when not detached
    } cases[] = {
        {"off its pool's list of workers, marked to die", true, true, Detached::No, "unknown"},
        {"off its pool's list of workers, not marked to die", true, true, Detached::No, "HIDDEN", false},
        {"still on its pool's list of workers, marked to die", false, true, Detached::No, "HIDDEN"},
        {"off its pool's list, marked to die, nothing else live", true, false, Detached::No, "HIDDEN"},
        {"detached from its pool, marked to die", true, true, Detached::Dying, "unknown"},
        {"detached from its pool, not marked to die", true, true, Detached::Unmarked, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t node_at = tarvelin::test::isf_offset(view, "worker", "node");
    const std::uint64_t workers_at = tarvelin::test::isf_offset(view, "worker_pool", "workers");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    // An idle worker whose pool lies above it.
    const Process* worker_task = nullptr;
    std::uint64_t worker = 0;
    for (const Process& p : g->processes) {
        const KernelObject task(view, "task_struct", p.task_va);
        const KRead<std::uint32_t> flags = task.u32("flags");
        const KRead<std::uint64_t> kthread = task.u64("worker_private");
        if (!flags || (*flags & 0x20) == 0 || !kthread || *kthread == 0 || worker_task != nullptr)
            continue;
        const std::uint64_t w = KernelObject(view, "kthread", *kthread).u64("data").value_or(0);
        const std::uint64_t pool = w == 0 ? 0 : KernelObject(view, "worker", w).u64("pool").value_or(0);
        if (pool != 0 && pa(pool + workers_at) > pa(p.task_va) && pa(w) > pa(p.task_va))
            worker_task = &p, worker = w;
    }
    ASSERT_NE(worker_task, nullptr) << "no workqueue worker lying below its pool and its struct worker";
    const std::uint64_t pool_at = tarvelin::test::isf_offset(view, "worker", "pool");
    const std::uint64_t flags_at = tarvelin::test::isf_offset(view, "worker", "flags");
    const auto worker_flags = static_cast<std::uint32_t>(tarvelin::test::u64_at(view, worker + flags_at));
    constexpr std::uint32_t kWorkerDie = 1U << 1;
    const Neighbours away{worker_task, worker_task, worker_task};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = d.unlink(worker_task->task_va + tasks);
        if (c.off_its_pool)
            patches += d.unlink(worker + node_at);
        if (c.detached == Detached::No)
            patches.push_back(
                d.u32_at(worker + flags_at, c.marked ? worker_flags | kWorkerDie : worker_flags & ~kWorkerDie));
        if (c.detached != Detached::No) {
            patches.push_back(d.u64_to(worker + pool_at, 0));
            patches.push_back(d.u64_to(worker + node_at, tarvelin::test::task_words::kListPoison1));
            patches.push_back(d.u64_to(worker + node_at + 8, tarvelin::test::task_words::kListPoison2));
            patches.push_back(
                d.u32_at(worker + flags_at, c.detached == Detached::Dying ? worker_flags | kWorkerDie
                                                                           : worker_flags & ~kWorkerDie));
        }
        if (c.live)
            patches += prev_at_an_earlier_listed_task(*g, away);
        PatchedGuest patched(*g, patches, true);
        listed_as_the_ring(patched);
        const Reading r = read_view(patched.view);
        expect_row(r, worker_task->task_va, c.status);
        if (!c.off_its_pool || !c.live || c.detached != Detached::No || !c.marked)
            continue;
        const std::shared_ptr<const LiveCopy> copy = shared_live_copy(patched.view);
        PoolReads whole;
        EXPECT_FALSE(settled_task(patched.view, *copy, worker_task->task_va, whole));
        EXPECT_EQ(whole.unread, 0U);
        PoolReads spent;
        spent.budget = orvik::WalkBudget(0);
        EXPECT_TRUE(settled_task(patched.view, *copy, worker_task->task_va, spent));
        EXPECT_EQ(spent.unread, 1U);
        EXPECT_NE(spent.text().find("1 workqueue worker(s)"), std::string::npos) << spent.text();
    }
}

// On stopped guest-a made a live copy elsewhere, two root processes share a
// cred: Y, forked within the copy's window and off the list since, and T
// lying above it, the newest fork, forked after Y and after every task read
// below Y. Y let the cred go (its exit) after the copy read it and T's fork
// took it: not flagged.
// With Y started long before the copy, T lying below Y, Y still on the list
// before T (T's prev names it, read after T's fork: Y had not exited), or no
// motion elsewhere in the copy, they share the cred.
TEST(LiveCopyCorpus, ACredOfATaskForkedWithinTheCopysWindowWentToALaterFork)
{
    enum class Twist { None, YoungStartedLongBefore, ForkReadBefore, StillListed, Stopped };
    const struct {
        const char* what;
        Twist twist;
        bool motion;
    } cases[] = {
        {"the young task read below the later fork", Twist::None, true},
        {"the first task started long before the copy", Twist::YoungStartedLongBefore, false},
        {"the later fork read before the young task", Twist::ForkReadBefore, false},
        {"the young task still on the list, before the later fork", Twist::StillListed, false},
        {"no other sign of motion in the copy", Twist::Stopped, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t start_time = d.task("start_time");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    const std::vector<Process>& listed = g->processes;
    // Y: a root process with another lying above it (T) and one below it.
    const Process* young = nullptr;
    const Process* above = nullptr;
    const Process* below = nullptr;
    for (const Process& y : listed) {
        if (y.uid != 0 || y.mm == 0 || y.pid != y.tgid || y.pid <= 1 || young != nullptr)
            continue;
        const Process *a = nullptr, *b = nullptr;
        for (const Process& p : listed) {
            if (&p == &y || p.uid != 0 || p.mm == 0 || p.pid != p.tgid || p.pid <= 1)
                continue;
            if (pa(p.task_va) > pa(y.task_va) && a == nullptr)
                a = &p;
            else if (pa(p.task_va) < pa(y.task_va) && b == nullptr)
                b = &p;
        }
        if (a != nullptr && b != nullptr)
            young = &y, above = a, below = b;
    }
    ASSERT_NE(young, nullptr) << "no root process with root processes above and below it";
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const Neighbours away{young, above, below};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process& fork = c.twist == Twist::ForkReadBefore ? *below : *above;
        // Y the newest fork until it left the list; T forked after it.
        std::vector<Patch> patches = as_newest_forks(*g, {young, &fork}, c.twist != Twist::StillListed ? 1 : 0);
        patches.push_back(d.u64_to(fork.task_va + start_time, clock->monotonic_ns - 100'000'000));
        if (c.twist != Twist::YoungStartedLongBefore)
            patches.push_back(d.u64_to(young->task_va + start_time, clock->monotonic_ns - 200'000'000));
        if (c.twist != Twist::Stopped)
            patches += prev_at_an_earlier_listed_task(*g, away);
        patches += d.cred_of(fork.task_va, young->task_va);
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, young->task_va, fork.task_va), !c.motion)
            << tarvelin::test::audit_text(audit);
    }
}

// On stopped guest-a made a live copy elsewhere, three root processes
// share a cred, each forked within the copy's window, each read below the
// next and forked before it, each the newest fork until it exited (the
// third still listed): the first let the cred go and the second's fork took
// it, then the second let it go to the third. A chain of such hand-overs is one holder
// at a time: not flagged, whatever pair is judged first. With the first
// started long before the copy, it still holds the cred the others passed
// on, and shares it with the last.
TEST(LiveCopyCorpus, ACredHandedOnTwiceWithinTheCopysWindowIsOneHolderAtATime)
{
    const struct {
        const char* what;
        bool first_settled;
    } cases[] = {
        {"each forked within the copy's window", false},
        {"the first started long before the copy", true},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t start_time = d.task("start_time");
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(view, va); };
    // Three root processes, each listed and lying after the one before.
    std::vector<const Process*> chain;
    for (const Process& p : g->processes)
        if (chain.size() < 3 && p.uid == 0 && p.mm != 0 && p.pid == p.tgid && p.pid > 1 &&
            (chain.empty() || pa(p.task_va) > pa(chain.back()->task_va)))
            chain.push_back(&p);
    ASSERT_EQ(chain.size(), 3U) << "no three root processes listed in the order they lie";
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    const Neighbours away{chain[1], chain[0], chain[2]};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each the newest fork in turn, gone before the next was forked; a
        // first started long before the copy stays in its place.
        std::vector<Patch> patches =
            c.first_settled ? as_newest_forks(*g, {chain[1], chain[2]}, 1) : as_newest_forks(*g, chain, 2);
        patches += prev_at_an_earlier_listed_task(*g, away);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (i != 0 || !c.first_settled)
                patches.push_back(d.u64_to(chain[i]->task_va + start_time,
                                           clock->monotonic_ns - (3 - i) * 100'000'000));
            if (i != 0)
                patches += d.cred_of(chain[i]->task_va, chain[0]->task_va);
        }
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, chain[0]->task_va, chain[2]->task_va), c.first_settled)
            << tarvelin::test::audit_text(audit);
    }
}

// On stopped guest-a made a live copy elsewhere, the list rewritten as a
// ring through E, B, C: E exited (EXIT_ZOMBIE), started a second after B,
// its next at B (the memory a newer task took after the copy read B); B's
// and C's prevs at a running task T off the ring whose next names C, B
// read before C. The walk came in through B, which left after the copy
// read it, read before its unlink: the unlink of B pointed C's prev at its
// predecessor T, which then left too, its writes read at other moments. T
// reads unknown. With E not exited and older than B (B then left nothing
// behind), or T asleep since long before the copy, T stays HIDDEN.
TEST(LiveCopyCorpus, ABypassEnteredThroughATaskThatLeftAfterTheCopyReadItIsThatTasksUnlink)
{
    using namespace tarvelin::test::task_words;
    enum class Twist { None, EnteredThroughAStayer, Settled };
    const struct {
        const char* what;
        Twist twist;
        const char* status;
    } cases[] = {
        {"entered through a task that left after the copy read it", Twist::None, "unknown"},
        {"entered through a task that stayed", Twist::EnteredThroughAStayer, "HIDDEN"},
        {"the bypassed task asleep since long before the copy", Twist::Settled, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    // T: a task asleep since long before the copy (on stopped guest-a, a
    // kernel thread of its boot), made running where the case says so.
    const Process* t = long_lived_task(*g, read_live_copy(view));
    ASSERT_NE(t, nullptr);
    const auto user = [&](const Process& p) { return p.mm != 0 && p.pid == p.tgid && p.pid > 1 && &p != t; };
    // B and C: user processes, B read before C; E: another one.
    const Process *b = nullptr, *c_ = nullptr, *e = nullptr;
    for (const Process& p : g->processes)
        for (const Process& q : g->processes)
            if (b == nullptr && &p != &q && user(p) && user(q) &&
                tarvelin::test::pa_of(view, p.task_va) < tarvelin::test::pa_of(view, q.task_va))
                b = &p, c_ = &q;
    ASSERT_NE(b, nullptr);
    for (const Process& p : g->processes)
        if (e == nullptr && user(p) && &p != b && &p != c_)
            e = &p;
    ASSERT_NE(e, nullptr);
    const std::uint64_t b_start = tarvelin::test::u64_at(view, b->task_va + start_time);
    // The ring: every listed task but T, E, B and C, then E, B, C.
    std::vector<std::uint64_t> order;
    for (const Process& p : g->processes)
        if (p.pid != 0 && &p != t && &p != e && &p != b && &p != c_)
            order.push_back(p.task_va + tasks);
    for (const Process* p : {e, b, c_})
        order.push_back(p->task_va + tasks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = ring_through(d, head, order);
        const std::uint64_t bypassed = t->task_va + tasks;
        patches.push_back(d.u64_to(b->task_va + tasks + 8, bypassed));
        patches.push_back(d.u64_to(c_->task_va + tasks + 8, bypassed));
        patches.push_back(d.u64_to(bypassed, c_->task_va + tasks));
        patches.push_back(d.u64_to(bypassed + 8, e->task_va + tasks));
        if (c.twist == Twist::EnteredThroughAStayer) {
            patches.push_back(d.u64_to(e->task_va + start_time, b_start - 1'000'000'000));
        } else {
            patches.push_back(d.u64_to(e->task_va + start_time, b_start + 1'000'000'000));
            patches.push_back(d.u32_at(e->task_va + d.task("exit_state"), kExitZombie));
        }
        if (c.twist != Twist::Settled)
            patches.insert(patches.end(), {d.state(t->task_va, kRunning), d.on_cpu(t->task_va)});
        patches.push_back(tarvelin::test::live_elsewhere(*g, d, {t->task_va, e->task_va, b->task_va, c_->task_va}));
        PatchedGuest patched(*g, patches, true);
        listed_as_the_ring(patched);
        const Reading r = read_view(patched.view);
        ASSERT_TRUE(r.copy.moving());
        EXPECT_EQ(r.copy.left_after_read.count(b->task_va), c.twist == Twist::EnteredThroughAStayer ? 0U : 1U);
        expect_row(r, t->task_va, c.status);
    }
}

// Stopped guest-a with a listed user process read alive whose own struct
// pid, lying above it (read after it), has no user left (detach_pid let it
// go): one moment never shows a task on the list, its exit not begun, with
// its pid detached, so the copy was taken while the machine ran. In its
// exit (PF_EXITING), with its struct pid read before it, or with the struct
// pid still naming it under another number (its pid word rewritten), the
// dump reads as one moment.
TEST(LiveCopyCorpus, AListedTaskReadAliveWhoseOwnStructPidReadAfterItHasNoUserShowsTheCopyLive)
{
    using namespace tarvelin::test::task_words;
    enum class Twist { None, Exiting, ReadBefore, StillItsUser };
    const struct {
        const char* what;
        Twist twist;
        bool live;
    } cases[] = {
        {"its struct pid read after it, no user left", Twist::None, true},
        {"in its exit", Twist::Exiting, false},
        {"its struct pid read before it", Twist::ReadBefore, false},
        {"its struct pid still naming it under another number", Twist::StillItsUser, false},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t thread_pid = d.task("thread_pid");
    const std::uint64_t numbers = tarvelin::test::isf_offset(view, "pid", "numbers");
    const std::uint64_t users = tarvelin::test::isf_offset(view, "pid", "tasks");
    const Process* above = nullptr;
    const Process* below = nullptr;
    for (const Process& p : g->processes) {
        if (p.mm == 0 || p.pid != p.tgid || p.pid <= 1)
            continue;
        const bool higher = tarvelin::test::pa_of(view, tarvelin::test::u64_at(view, p.task_va + thread_pid)) >
                            tarvelin::test::pa_of(view, p.task_va);
        const Process*& slot = higher ? above : below;
        if (slot == nullptr)
            slot = &p;
    }
    ASSERT_NE(above, nullptr);
    ASSERT_NE(below, nullptr);
    ASSERT_FALSE(read_live_copy(view).moving());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process& task = c.twist == Twist::ReadBefore ? *below : *above;
        const std::uint64_t pid = tarvelin::test::u64_at(view, task.task_va + thread_pid);
        std::vector<Patch> patches;
        if (c.twist == Twist::StillItsUser)
            patches.push_back(d.u32_at(pid + numbers, task.pid + 1000));
        else
            patches.push_back(d.u64_to(pid + users, 0));
        if (c.twist == Twist::Exiting)
            patches.push_back(d.exiting(task.task_va));
        const PatchedGuest patched(*g, patches, true);
        const LiveCopy copy = read_live_copy(patched.view);
        EXPECT_EQ(copy.moving(), c.live) << copy.text();
        EXPECT_EQ(says(copy, "listed and read alive"), c.live) << copy.text();
    }
}

// Stopped guest-a's list as a copy reads it when a task X exits after the
// copy read its predecessor S's next and its successor T1's prev, and a
// fork within the copy's window takes X's memory and links it after L:
// S's next leads to that fork, whose prev names L; T1, T2 and L, still on
// the kernel's list, are off the walk. T1's prev names the fork's memory
// as S's next does: T1 and T2 read unknown, skipped by that step; L, the
// task the step bypasses, reads by its own words (running: unknown). With
// T1's prev at S (one unlink's write left out) or the fork's start long
// before the copy, T1 and T2 stay HIDDEN.
TEST(LiveCopyCorpus, TasksAStepIntoMemoryAForkTookSkipsStayOnTheKernelsList)
{
    using namespace tarvelin::test::task_words;
    enum class Twist { None, FirstNamesTheSource, ForkLongAgo };
    const struct {
        const char* what;
        Twist twist;
        const char* status; // of T1 and T2
    } cases[] = {
        {"the first skipped task's prev at the fork's memory", Twist::None, "unknown"},
        {"the first skipped task's prev at the step's source", Twist::FirstNamesTheSource, "HIDDEN"},
        {"the fork started long before the copy", Twist::ForkLongAgo, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const std::vector<Process>& listed = g->processes;
    const auto process = [&](std::size_t i) { return listed[i].pid > 1 && listed[i].pid == listed[i].tgid; };
    // S, X, T1, T2, L in a row, processes all, S read before X.
    std::size_t at = 0;
    for (std::size_t i = 1; i + 5 < listed.size() && at == 0; ++i)
        if (process(i) && process(i + 1) && process(i + 2) && process(i + 3) && process(i + 4) &&
            tarvelin::test::pa_of(view, listed[i].task_va) < tarvelin::test::pa_of(view, listed[i + 1].task_va))
            at = i;
    ASSERT_NE(at, 0U) << "no five processes in a row read so";
    const Process& x = listed[at + 1];
    const Process& t1 = listed[at + 2];
    const Process& t2 = listed[at + 3];
    const Process& l = listed[at + 4];
    std::vector<std::uint64_t> order;
    for (const Process& p : listed)
        if (p.pid != 0 && &p != &t1 && &p != &t2 && &p != &l)
            order.push_back(p.task_va + tasks);
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = ring_through(d, head, order);
        patches.push_back(d.u64_to(x.task_va + tasks + 8, l.task_va + tasks));
        patches.push_back(d.u64_to(l.task_va + tasks, x.task_va + tasks));
        patches.push_back(d.u64_to(t1.task_va + tasks + 8, c.twist == Twist::FirstNamesTheSource
                                                               ? listed[at].task_va + tasks
                                                               : x.task_va + tasks));
        if (c.twist != Twist::ForkLongAgo)
            patches.push_back(d.u64_to(x.task_va + d.task("start_time"), clock->monotonic_ns - 1'000'000));
        patches.insert(patches.end(), {d.state(l.task_va, kRunning), d.on_cpu(l.task_va)});
        patches.push_back(tarvelin::test::live_elsewhere(*g, d, {listed[at].task_va, x.task_va, l.task_va}));
        PatchedGuest patched(*g, patches, true);
        listed_as_the_ring(patched);
        const Reading r = read_view(patched.view);
        ASSERT_TRUE(r.copy.moving());
        for (const Process* p : {&t1, &t2}) {
            const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, p->task_va);
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        }
        EXPECT_EQ(r.copy.past_a_taken_step.count(t1.task_va), std::string(c.status) == "unknown" ? 1U : 0U);
    }
}

// On stopped guest-a made a live copy elsewhere: a settled leader X off
// the walked list because the link before it, read first, still names the
// old leader a thread's exec replaced (de_thread: list_replace_rcu puts the
// thread in the leader's place, then the old leader is released), a
// thread of the group now dead, X its group leader, its next X's and its
// prev list_replace_rcu's poison: X took its place after the copy read the
// link, and reads unknown. The same thread alive in that place (no exit),
// or naming another group leader, leaves X a task taken off the list:
// HIDDEN.
TEST(LiveCopyCorpus, ALeaderAThreadsExecReplacedAfterTheCopyReadTheLinkBeforeItIsUnknown)
{
    using namespace tarvelin::test::task_words;
    enum class Twist { None, OldLeaderAlive, OtherLeader };
    const struct {
        const char* what;
        Twist twist;
        const char* status;
    } cases[] = {
        {"the old leader dead, named by the link before X", Twist::None, "unknown"},
        {"the thread in X's place alive", Twist::OldLeaderAlive, "HIDDEN"},
        {"the dead thread of X's group naming another leader", Twist::OtherLeader, "HIDDEN"},
    };
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const LiveCopy copy = read_live_copy(view);
    const Process* x = long_lived_task(*g, copy);
    ASSERT_NE(x, nullptr);
    // A thread of some listed group stands for the old leader.
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    ASSERT_FALSE(links->threads.empty());
    const std::uint64_t old = links->threads.begin()->first;
    const std::uint64_t x_next = tarvelin::test::u64_at(view, x->task_va + tasks);
    const std::uint64_t x_prev = tarvelin::test::u64_at(view, x->task_va + tasks + 8);
    const std::uint32_t old_tid = KernelObject(view, "task_struct", old).u32("pid").value_or(0);
    ASSERT_NE(old_tid, x->pid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{
            d.u64_to(x_prev, old + tasks), // the link before X, read first, names the old leader
            d.u64_to(old + tasks, x_next), d.u64_to(old + tasks + 8, kListPoison2),
            d.u32_at(old + d.task("tgid"), x->tgid),
            d.u64_to(old + d.task("group_leader"), c.twist == Twist::OtherLeader ? old : x->task_va)};
        if (c.twist != Twist::OldLeaderAlive) {
            patches.push_back(d.state(old, kTaskDead));
            patches.push_back(d.u32_at(old + d.task("exit_state"), kExitDead));
        }
        // Motion elsewhere that involves neither.
        patches.push_back(tarvelin::test::live_elsewhere(*g, d, {x->task_va, old}));
        const PatchedGuest torn(*g, patches, true);
        const Reading r = read_view(torn.view);
        ASSERT_TRUE(r.copy.moving()) << r.copy.text();
        const PsScanHit* row = tarvelin::test::hit_at_va(r.scan, x->task_va);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), c.status) << tarvelin::test::text_of(r.scan);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(r.scan, r.pid_table), std::vector<std::string>{});
    }
}

} // namespace
