// guest-a with a live task taken off every list the kernel keeps of its
// tasks by plain list_del (the task list, its parent's children list, its
// thread lists, its css_set's list, the struct pids' hlists), its task-list
// links left as list_del poisons them and its real_parent pointed at
// itself: nothing but the task's own words says it is a task. A sleeping
// process, a sleeping kernel thread, the process with an exit state written
// over, and a kernel thread a CPU runs with its saved stack pointer
// elsewhere are carved and read HIDDEN, in the scan, the counters and the
// indicators. The same task without one of what a task that is to run
// again keeps (a reference count, its saved stack pointer inside its own
// stack, a state it is woken from or runs in, credentials in use), or as
// free_task leaves a task, is not carved; one whose signal_struct is not in
// the dump leaves the scan partial. Every other row reads as on the clean
// guest.

#include "linux/integrity/indicators.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::u64_at;

constexpr auto& offset = tarvelin::test::isf_offset;

// What list_del and hlist_del leave in the links of the entry they take off
// (LIST_POISON1, LIST_POISON2 with the x86-64 poison offset).
constexpr std::uint64_t kPoison1 = 0xdead000000000100ULL;
constexpr std::uint64_t kPoison2 = 0xdead000000000122ULL;
// Task states.
constexpr std::uint32_t kRunning = 0;
constexpr std::uint32_t kInterruptible = 0x1;
constexpr std::uint32_t kTaskDead = 0x80;
constexpr std::uint32_t kTaskNew = 0x800;
constexpr std::uint32_t kExitDead = 0x10;
// THREAD_SIZE of the corpus kernel.
constexpr std::uint64_t kStackSize = 16 * 1024;
// A kernel-image address no page backs.
constexpr std::uint64_t kUnbackedImageAddress = 0xffffffffbf000000ULL;

std::uint64_t task_field(const KernelView& view, const char* member) { return offset(view, "task_struct", member); }

// The list_head at `node` taken off its list by list_del.
void list_del(const KernelView& view, std::uint64_t node, std::vector<Patch>& out)
{
    const std::uint64_t next = u64_at(view, node);
    const std::uint64_t prev = u64_at(view, node + 8);
    out.push_back({pa_of(view, prev), le64(next)});
    out.push_back({pa_of(view, next + 8), le64(prev)});
    out.push_back({pa_of(view, node), le64(kPoison1) + le64(kPoison2)});
}

// The hlist_node at `node` taken off its hlist by hlist_del (nothing when
// it is on none).
void hlist_del(const KernelView& view, std::uint64_t node, std::vector<Patch>& out)
{
    const std::uint64_t next = u64_at(view, node);
    const std::uint64_t pprev = u64_at(view, node + 8);
    if (pprev == 0)
        return;
    out.push_back({pa_of(view, pprev), le64(next)});
    if (next != 0)
        out.push_back({pa_of(view, next + 8), le64(pprev)});
    out.push_back({pa_of(view, node), le64(kPoison1) + le64(kPoison2)});
}

// A listed task, single-threaded and childless, that sleeps on no run
// queue, its saved stack pointer inside its stack: a user process or a
// kernel thread.
const Process* sleeper(const GuestParts& g, const RunQueues& queues, bool kernel_thread)
{
    const KernelView view = g.view();
    for (const Process& p : g.processes) {
        if (p.pid <= 2 || p.pid != p.tgid || (p.mm == 0) != kernel_thread)
            continue;
        const KernelObject task(view, "task_struct", p.task_va);
        const std::uint64_t children = p.task_va + task_field(view, "children");
        const std::uint64_t stack = task.u64("stack").value_or(0);
        const std::uint64_t sp =
            u64_at(view, p.task_va + task_field(view, "thread") + offset(view, "thread_struct", "sp"));
        const KRead<KernelObject> signal = task.deref("signal", "signal_struct");
        if (task.u32("__state").value_or(0) != kInterruptible || u64_at(view, children) != children ||
            !signal || signal->i32("nr_threads").value_or(0) != 1 || queues.holds(pa_of(view, p.task_va)) ||
            stack == 0 || sp < stack || sp >= stack + kStackSize)
            continue;
        return &p;
    }
    return nullptr;
}

// One such task and the words a rootkit writes to hide it.
struct Unlinked {
    const Process* task = nullptr;
    std::uint64_t pa = 0;
    std::vector<Patch> off_every_list;

    Unlinked(const GuestParts& g, const Process* p) : task(p)
    {
        if (p == nullptr)
            return;
        const KernelView view = g.view();
        pa = pa_of(view, p->task_va);
        const auto at = [&](const char* member) { return p->task_va + task_field(view, member); };
        for (const char* member : {"tasks", "sibling", "thread_group", "thread_node", "cg_list"})
            list_del(view, at(member), off_every_list);
        for (std::uint64_t type = 0; type < 4; ++type)
            hlist_del(view, at("pid_links") + 16 * type, off_every_list);
        for (const char* member : {"real_parent", "parent"})
            off_every_list.push_back(word(view, member, le64(p->task_va)));
    }

    Patch word(const KernelView& view, const char* member, const std::string& bytes) const
    {
        return {pa + task_field(view, member), bytes};
    }
    Patch saved_sp(const KernelView& view, std::uint64_t sp) const
    {
        return {pa + task_field(view, "thread") + offset(view, "thread_struct", "sp"), le64(sp)};
    }
    // The reference count of each of its credentials at 0.
    std::vector<Patch> creds_unused(const KernelView& view) const
    {
        std::vector<Patch> out;
        for (const char* member : {"real_cred", "cred"})
            out.push_back({pa_of(view, u64_at(view, task->task_va + task_field(view, member))) +
                               offset(view, "cred", "usage"),
                           le32(0)});
        return out;
    }
};

// CPU 0 running the task at `task`.
Patch on_cpu0(const KernelView& view, std::uint64_t task)
{
    const orvik::SymbolInfo* current = view.symbols->find_symbol("current_task");
    EXPECT_NE(current, nullptr);
    const std::uint64_t area = u64_at(view, symbol_address(view, "__per_cpu_offset").value_or(0));
    return {pa_of(view, area + (current ? current->address : 0)), le64(task)};
}



// Each row's status by task address.
std::map<std::uint64_t, std::string> rows_of(const PsScan& scan)
{
    std::map<std::uint64_t, std::string> rows;
    for (const PsScanHit& h : scan.hits)
        rows[h.task_pa] = psscan_status(h);
    return rows;
}

enum class Shown { Hidden, NotCarved, Unproven };

TEST(PsScanUnlinkedCorpus, ALiveTaskOffEveryListIsCarvedByItsOwnWords)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const PsScan sound = run_psscan(clean);
    ASSERT_EQ(sound.partial, "");
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(sound);
    ASSERT_TRUE(std::none_of(clean_rows.begin(), clean_rows.end(), [](const auto& r) { return r.second == "HIDDEN"; }));

    const RunQueues queues = read_run_queues(clean);
    const Unlinked process(*g, sleeper(*g, queues, false));
    const Unlinked kthread(*g, sleeper(*g, queues, true));
    ASSERT_NE(process.task, nullptr) << "guest-a has no single-threaded, childless, sleeping process";
    ASSERT_NE(kthread.task, nullptr) << "guest-a has no childless sleeping kernel thread";
    ASSERT_EQ(clean_rows.at(process.pa), "visible");
    ASSERT_EQ(clean_rows.at(kthread.pa), "visible");
    const std::uint64_t kthread_stack = u64_at(clean, kthread.task->task_va + task_field(clean, "stack"));

    struct Case {
        const char* what;
        const Unlinked& task;
        std::vector<Patch> more;
        Shown shown;
    };
    const std::vector<Case> cases = {
        {"a process, asleep", process, {}, Shown::Hidden},
        {"a kernel thread, asleep", kthread, {}, Shown::Hidden},
        // An exit state is one word that a running task keeps.
        {"a process, asleep, EXIT_DEAD written", process, {process.word(clean, "exit_state", le32(kExitDead))},
         Shown::Hidden},
        {"a kernel thread CPU 0 runs, its saved stack pointer elsewhere",
         kthread,
         {on_cpu0(clean, kthread.task->task_va), kthread.word(clean, "__state", le32(kRunning)),
          kthread.saved_sp(clean, 0)},
         Shown::Hidden},
        // No task that is to run again.
        {"as free_task leaves a task",
         process,
         {process.word(clean, "usage", le32(0)), process.word(clean, "stack", le64(0)),
          process.word(clean, "real_cred", le64(0)), process.word(clean, "cred", le64(0)),
          process.word(clean, "exit_state", le32(kExitDead)), process.word(clean, "__state", le32(kTaskDead))},
         Shown::NotCarved},
        {"no reference count", process, {process.word(clean, "usage", le32(0))}, Shown::NotCarved},
        {"its saved stack pointer past its stack, on no run queue",
         kthread,
         {kthread.saved_sp(clean, kthread_stack + kStackSize)},
         Shown::NotCarved},
        {"TASK_DEAD", process, {process.word(clean, "__state", le32(kTaskDead))}, Shown::NotCarved},
        {"TASK_NEW", kthread, {kthread.word(clean, "__state", le32(kTaskNew))}, Shown::NotCarved},
        {"its credentials no longer in use", process, process.creds_unused(clean), Shown::NotCarved},
        // What would tell could not be read: said, not called clean.
        {"its signal_struct not in the dump", process, {process.word(clean, "signal", le64(kUnbackedImageAddress))},
         Shown::Unproven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = c.task.off_every_list;
        patches.insert(patches.end(), c.more.begin(), c.more.end());
        const PatchedGuest p(*g, patches, true);
        EXPECT_TRUE(std::none_of(p.processes.begin(), p.processes.end(),
                                 [&](const Process& q) { return q.task_va == c.task.task->task_va; }));
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.unavailable, "");
        const std::string text = render_vavuvero_psscan(scan.hits, scan.unavailable, scan.partial, scan.note);
        if (c.shown == Shown::Unproven)
            EXPECT_NE(scan.partial.find("1 candidate(s) off every list holding a live task's reference count, "
                                        "stack, signal and credentials could not be told task or not"),
                      std::string::npos)
                << scan.partial;
        else
            EXPECT_EQ(scan.partial, "");
        // Every other row reads as on the clean guest; the task's is HIDDEN,
        // or there is none.
        std::map<std::uint64_t, std::string> expected = clean_rows;
        if (c.shown == Shown::Hidden)
            expected[c.task.pa] = "HIDDEN";
        else
            expected.erase(c.task.pa);
        EXPECT_EQ(rows_of(scan), expected) << text;
        const bool hidden = c.shown == Shown::Hidden;
        if (hidden) {
            const auto hit = std::find_if(scan.hits.begin(), scan.hits.end(),
                                          [&](const PsScanHit& h) { return h.task_pa == c.task.pa; });
            EXPECT_NE(hit, scan.hits.end()) << text;
            if (hit != scan.hits.end()) {
                EXPECT_EQ(hit->pid, c.task.task->pid);
                EXPECT_FALSE(hit->from_allocator || hit->from_links);
            }
        }
        // The verdicts read it.
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, hidden ? 1u : 0u);
        EXPECT_EQ(tally.kernel_compromise(), hidden);
        if (hidden) {
            EXPECT_TRUE(tally.snapshot_suspicious());
            const IndicatorCollection indicators = collect_indicators(p.view);
            EXPECT_TRUE(std::any_of(indicators.findings.begin(), indicators.findings.end(), [&](const Finding& f) {
                return f.type == "PROC_HIDDEN" && f.pid == c.task.task->pid;
            }));
        }
    }
}

} // namespace
