// guest-a with a live task taken off every list the kernel keeps of its
// tasks by plain list_del (the task list, its parent's children list, its
// thread lists, its css_set's list, the struct pids' hlists), its task-list
// links left as list_del poisons them and its real_parent pointed at
// itself: nothing but the task's own words says it is a task. A sleeping
// process, a sleeping kernel thread, the process with an exit state written
// over or TASK_DEAD, and a kernel thread a CPU runs with its saved stack
// pointer elsewhere are carved and read HIDDEN, in the scan, the counters
// and the indicators (list_del's pair marks each). Given a name of its own
// that the kernel never gives a task, the process still is; but without
// one of what a task that is to run again keeps (its saved stack pointer
// inside its own stack, a state it is woken from or runs in, credentials
// in use), it is not carved; nor is the task without a reference count, or
// as free_task leaves a task; one whose signal_struct is not in the dump
// leaves the scan partial. Every other row reads as on the clean guest.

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
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::hit_at;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::rows_of;
using tarvelin::test::sleeper;
using tarvelin::test::task_field;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

constexpr auto& offset = tarvelin::test::isf_offset;

using namespace tarvelin::test::task_words;

// A kernel-image address no page backs.
constexpr std::uint64_t kUnbackedImageAddress = 0xffffffffbf000000ULL;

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
        off_every_list = Dresser(view).hidden_by_list_del(p->task_va);
    }

    Patch word(const KernelView& view, const char* member, const std::string& bytes) const
    {
        return {pa + task_field(view, member), bytes};
    }
    // A name the task gave itself that the kernel never gives one (a
    // blank in it).
    Patch self_named(const KernelView& view) const { return word(view, "comm", std::string("my prog\0\0\0\0\0\0\0\0\0", 16)); }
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
        // With a name the kernel gives tasks, a live task's words are
        // enough, and list_del's pair marks it, whatever else it lacks.
        {"TASK_DEAD", process, {process.word(clean, "__state", le32(kTaskDead))}, Shown::Hidden},
        // No task that is to run again.
        {"as free_task leaves a task",
         process,
         {process.word(clean, "usage", le32(0)), process.word(clean, "stack", le64(0)),
          process.word(clean, "real_cred", le64(0)), process.word(clean, "cred", le64(0)),
          process.word(clean, "exit_state", le32(kExitDead)), process.word(clean, "__state", le32(kTaskDead))},
         Shown::NotCarved},
        {"no reference count", process, {process.word(clean, "usage", le32(0))}, Shown::NotCarved},
        // A name it set itself that the kernel never gives: only what a
        // task that is to run again keeps says it is one.
        {"a name of its own, asleep", process, {process.self_named(clean)}, Shown::Hidden},
        {"a name of its own, its saved stack pointer past its stack, on no run queue",
         kthread,
         {kthread.self_named(clean), kthread.saved_sp(clean, kthread_stack + kStackSize)},
         Shown::NotCarved},
        {"a name of its own, TASK_DEAD",
         process,
         {process.self_named(clean), process.word(clean, "__state", le32(kTaskDead))},
         Shown::NotCarved},
        {"a name of its own, TASK_NEW",
         kthread,
         {kthread.self_named(clean), kthread.word(clean, "__state", le32(kTaskNew))},
         Shown::NotCarved},
        {"a name of its own, its credentials no longer in use",
         process,
         {process.self_named(clean), process.creds_unused(clean)[0], process.creds_unused(clean)[1]},
         Shown::NotCarved},
        // What would tell could not be read: said, not called clean.
        {"a name of its own, its signal_struct not in the dump",
         process,
         {process.self_named(clean), process.word(clean, "signal", le64(kUnbackedImageAddress))},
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
        const std::string text = text_of(scan);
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
            const PsScanHit* hit = hit_at(scan, c.task.pa);
            EXPECT_NE(hit, nullptr) << text;
            if (hit != nullptr) {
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
