// The task list's back links on damaged copies of the guests. The walk
// follows tasks.next from init_task as the kernel does: one that comes back
// is a closed ring, and the tasks listed are those on it. One word that
// sends a next past tasks (a later task, an exited task's remnant leading
// on) closes a ring that bypasses them: hidden from the kernel's own walk,
// they read HIDDEN and the verdict SUSPICIOUS, however a back link still
// names them. A fork seen half at the tail is never HIDDEN. Links no list
// operation writes (a next at itself or back at an earlier task, a prev at
// itself, a prev at a structure that is no task) are named as damage; only
// a walk that does not come back is walked back, and what that walk reaches
// is listed only when it names the link the walk came from. init_task with
// damaged links refuses no dump: its list is then a cut.

#include "base/error.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/process_tables.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;

std::uint64_t tasks_offset(const GuestParts& g) { return tarvelin::test::isf_offset(g.view(), "task_struct", "tasks"); }

std::uint64_t link_of(const GuestParts& g, std::size_t index)
{
    return g.processes.at(index).task_va + tasks_offset(g);
}

std::uint64_t head_of(const GuestParts& g) { return g.kctx.init_task_va + tasks_offset(g); }

// The task's tasks.next set to `to`.
Patch next_to(const GuestParts& g, std::size_t index, std::uint64_t to)
{
    return {pa_of(g.view(), link_of(g, index)), le64(to)};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string named(const Process& p) { return fmt::format("{} (pid {})", p.comm, p.pid); }

std::set<std::uint32_t> pids_of(const std::vector<Process>& processes)
{
    std::set<std::uint32_t> out;
    for (const Process& p : processes)
        out.insert(p.pid);
    return out;
}

// The HIDDEN rows of a scan, by task physical address.
std::set<std::uint64_t> hidden_rows(const PsScan& scan)
{
    std::set<std::uint64_t> out;
    for (const PsScanHit& h : scan.hits)
        if (h.hidden())
            out.insert(h.task_pa);
    return out;
}

// The first remnant of an exited task the clean scan of the guest names,
// whose own next link leads on into the list (to the listed task at
// `*onto`, at least 3 tasks from the head); 0 when none.
std::uint64_t exited_remnant(const GuestParts& g, std::size_t* onto)
{
    const KernelView view = g.view();
    const std::uint64_t off = tasks_offset(g);
    for (const PsScanHit& h : run_psscan(view).hits) {
        if (std::string(psscan_status(h)) != "exited" || h.task_va == 0)
            continue;
        const std::uint64_t next = tarvelin::test::u64_at(view, h.task_va + off);
        for (std::size_t i = 3; i < g.processes.size(); ++i)
            if (g.processes[i].task_va + off == next) {
                *onto = i;
                return h.task_va;
            }
    }
    return 0;
}

bool suspicious(const KernelView& view) { return has(format_vavuvero_summary(view), "VERDICT: SUSPICIOUS"); }

// Whether the status holds a disagreeing step into `to` whose back link
// names what `names` says.
bool has_step(const TaskListStatus& status, std::uint64_t to, BackLink names)
{
    return std::any_of(status.disagreeing.begin(), status.disagreeing.end(),
                       [&](const DisagreeingStep& s) { return s.to == to && s.names == names; });
}

// The listed tasks a ring closed past leaves off, on a stopped copy: not
// listed, each read HIDDEN, the verdict SUSPICIOUS; every other task of the
// guest listed, and the ring closed, its disagreeing step recorded.
void expect_bypassed_hidden(const GuestParts& g, const PatchedGuest& p, const std::vector<std::size_t>& bypassed)
{
    EXPECT_TRUE(p.task_list.closed) << p.task_list.problem;
    EXPECT_TRUE(p.task_list.problem.empty()) << p.task_list.problem;
    EXPECT_FALSE(p.task_list.back_links.empty());
    EXPECT_EQ(p.processes.size(), g.processes.size() - bypassed.size());
    const std::set<std::uint32_t> listed = pids_of(p.processes);
    const PsScan scan = run_psscan(p.view);
    for (const std::size_t i : bypassed) {
        const Process& task = g.processes[i];
        EXPECT_FALSE(listed.contains(task.pid)) << named(task) << " is listed";
        const PsScanHit* row = tarvelin::test::hit_at_va(scan, task.task_va);
        ASSERT_NE(row, nullptr) << named(task);
        EXPECT_TRUE(row->hidden()) << named(task) << " reads " << psscan_status(*row);
    }
    EXPECT_TRUE(suspicious(p.view));
}

// One word that closes the ring past tasks, on each guest: a next at a
// later task (1 or 9 ahead) or at an exited task's remnant that leads on
// into the list. The kernel's own walk goes round that ring, so the tasks
// it bypasses are hidden from it: not listed, HIDDEN, SUSPICIOUS.
TEST(TaskListBackLinks, ARingClosedPastTasksHidesThem)
{
    bool any = false;
    bool any_remnant = false;
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        any = true;
        const std::size_t count = g->processes.size();
        ASSERT_GT(count, 40u) << name;
        const std::size_t at = count / 3;
        struct Case {
            std::string what;
            std::vector<Patch> patches;
            std::vector<std::size_t> bypassed;
            BackLink names; // of the step past the bypassed tasks
            std::uint64_t step_to;
        };
        std::vector<Case> cases = {
            {"a next 1 task ahead", {next_to(*g, at, link_of(*g, at + 2))}, {at + 1}, BackLink::OffRing,
             link_of(*g, at + 2)},
            {"a next 9 tasks ahead", {next_to(*g, at, link_of(*g, at + 10))}, {}, BackLink::OffRing,
             link_of(*g, at + 10)},
        };
        for (std::size_t i = at + 1; i < at + 10; ++i)
            cases[1].bypassed.push_back(i);
        std::size_t onto = 0;
        if (const std::uint64_t remnant = exited_remnant(*g, &onto); remnant != 0) {
            // The ring goes through the remnant on to the task it leads to;
            // the two before that task are bypassed.
            cases.push_back({"a next at an exited task's remnant",
                             {next_to(*g, onto - 3, remnant + tasks_offset(*g))},
                             {onto - 2, onto - 1},
                             BackLink::Poison,
                             remnant + tasks_offset(*g)});
            any_remnant = true;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", name, c.what));
            const PatchedGuest p(*g, c.patches, true);
            expect_bypassed_hidden(*g, p, c.bypassed);
            EXPECT_TRUE(has_step(p.task_list, c.step_to, c.names)) << p.task_list.back_links;
        }
    }
    if (!any)
        GTEST_SKIP() << "no corpus guest materialised";
    EXPECT_TRUE(any_remnant) << "no guest's clean scan names an exited task's remnant leading on into the list";
}

// A rootkit's unlink of a settled task, on guest-a's tv-agent and pid 139:
// its predecessor's next set past it (one word), with or without its own
// prev or its successor's next then set past RAM. The successor's prev
// still names the task; it is never listed for it, and reads HIDDEN,
// SUSPICIOUS.
TEST(TaskListBackLinks, ASettledTaskTheRingBypassesIsHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::uint64_t past_ram = g->kctx.direct_map_base + g->layer->max_address() + (1ULL << 30);
    const std::uint64_t off = tasks_offset(*g);
    for (const std::uint32_t pid : {161u, 139u}) {
        const auto it = std::find_if(g->processes.begin(), g->processes.end(),
                                     [&](const Process& p) { return p.pid == pid; });
        ASSERT_NE(it, g->processes.end()) << "pid " << pid;
        const auto at = static_cast<std::size_t>(it - g->processes.begin());
        ASSERT_GT(at, 0u);
        ASSERT_LT(at + 1, g->processes.size());
        const Patch skip = next_to(*g, at - 1, link_of(*g, at + 1));
        const Patch own_prev{pa_of(g->view(), link_of(*g, at) + 8), le64(past_ram)};
        const Patch successor_next = next_to(*g, at + 1, past_ram);
        const std::vector<std::pair<const char*, std::vector<Patch>>> shapes = {
            {"1 write", {skip}},
            {"its own prev past RAM", {skip, own_prev}},
            {"its successor's next past RAM", {skip, successor_next}},
            {"3 writes", {skip, own_prev, successor_next}},
        };
        for (const auto& [what, patches] : shapes) {
            SCOPED_TRACE(fmt::format("{}: {}", named(*it), what));
            const PatchedGuest p(*g, patches, true);
            EXPECT_FALSE(pids_of(p.processes).contains(pid));
            const PsScan scan = run_psscan(p.view);
            const PsScanHit* row = tarvelin::test::hit_at_va(scan, it->task_va);
            ASSERT_NE(row, nullptr);
            EXPECT_TRUE(row->hidden()) << psscan_status(*row) << "\n" << tarvelin::test::text_of(scan);
            EXPECT_TRUE(suspicious(p.view)) << format_vavuvero_summary(p.view).substr(0, 3000);
            // The step past it names it as the task the ring bypasses.
            EXPECT_TRUE(has_step(p.task_list, link_of(*g, at + 1), BackLink::OffRing)) << p.task_list.back_links;
            EXPECT_TRUE(p.task_list.closed || has(p.task_list.problem, fmt::format("{:#x}", past_ram)))
                << p.task_list.problem;
        }
    }
    (void)off;
}

// A fork seen half at the tail: the newest task's links as
// list_add_tail_rcu writes them (at init_task and at its predecessor),
// init_task's prev at it, its predecessor's next still at init_task. The
// ring closes without it, so it is not listed, and the step back into
// init_task is recorded as naming an entry off the ring; psscan never reads
// it HIDDEN.
TEST(TaskListBackLinks, AForkSeenHalfAtTheTailIsNeverHidden)
{
    bool any = false;
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        any = true;
        SCOPED_TRACE(name);
        const std::size_t count = g->processes.size();
        const Process& newest = g->processes[count - 1];
        const PatchedGuest p(*g, {next_to(*g, count - 2, head_of(*g))}, true);
        EXPECT_TRUE(p.task_list.closed) << p.task_list.problem;
        EXPECT_FALSE(pids_of(p.processes).contains(newest.pid));
        EXPECT_TRUE(has_step(p.task_list, head_of(*g), BackLink::OffRing)) << p.task_list.back_links;
        const PsScan scan = run_psscan(p.view);
        const PsScanHit* row = tarvelin::test::hit_at_va(scan, newest.task_va);
        if (row != nullptr) {
            EXPECT_FALSE(row->hidden()) << psscan_status(*row) << "\n" << tarvelin::test::text_of(scan);
        }
    }
    if (!any)
        GTEST_SKIP() << "no corpus guest materialised";
}

// Links no list operation writes. A next at its own link or back at an
// earlier task is a fault no running kernel walks past: the list does not
// close, the status names it (never as another task's link), and the walk
// back from init_task reaches every task. A prev at its own link, or
// init_task's, is recorded as damage on a ring that still closes.
TEST(TaskListBackLinks, LinksNoListOperationWritesAreNamedAsDamage)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const auto sh_at = std::find_if(g->processes.begin(), g->processes.end(),
                                    [](const Process& p) { return p.comm == "sh"; });
    ASSERT_NE(sh_at, g->processes.end());
    const auto sh = static_cast<std::size_t>(sh_at - g->processes.begin());
    ASSERT_GT(sh, 10u);
    struct Fault {
        std::string what;
        std::vector<Patch> patches;
        std::string named;
    };
    const std::vector<Fault> faults = {
        {"sh's next at itself", {next_to(*g, sh, link_of(*g, sh))},
         fmt::format("the tasks.next of the task at {:#x}, {} names its own link: a self-link", sh_at->task_va,
                     named(*sh_at))},
        {"sh's next 1 task back", {next_to(*g, sh, link_of(*g, sh - 1))},
         fmt::format("leads back to {:#x}, the link of the task at {:#x}, {}, already walked: a loop",
                     link_of(*g, sh - 1), g->processes[sh - 1].task_va, named(g->processes[sh - 1]))},
        {"sh's next 10 tasks back", {next_to(*g, sh, link_of(*g, sh - 10))},
         fmt::format("leads back to {:#x}, the link of the task at {:#x}, {}, already walked: a loop",
                     link_of(*g, sh - 10), g->processes[sh - 10].task_va, named(g->processes[sh - 10]))},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const PatchedGuest p(*g, f.patches, true);
        EXPECT_FALSE(p.task_list.closed);
        EXPECT_TRUE(p.task_list.met) << p.task_list.problem;
        EXPECT_TRUE(has(p.task_list.problem, f.named)) << p.task_list.problem;
        EXPECT_FALSE(has(p.task_list.problem, "another")) << p.task_list.problem;
        EXPECT_EQ(pids_of(p.processes), pids_of(g->processes));
        EXPECT_EQ(hidden_rows(run_psscan(p.view)), hidden_rows(run_psscan(g->view())));
    }
    struct Damage {
        std::string what;
        Patch patch;
        std::uint64_t to;
    };
    const std::vector<Damage> damages = {
        {"sh's prev at itself", {pa_of(g->view(), link_of(*g, sh) + 8), le64(link_of(*g, sh))}, link_of(*g, sh)},
        {"init_task's prev at itself", {pa_of(g->view(), head_of(*g) + 8), le64(head_of(*g))}, head_of(*g)},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const PatchedGuest p(*g, {d.patch}, true);
        EXPECT_TRUE(p.task_list.closed) << p.task_list.problem;
        EXPECT_EQ(pids_of(p.processes), pids_of(g->processes));
        EXPECT_TRUE(has_step(p.task_list, d.to, BackLink::Itself)) << p.task_list.back_links;
        EXPECT_TRUE(has(p.task_list.back_links, "its own link")) << p.task_list.back_links;
        EXPECT_EQ(hidden_rows(run_psscan(p.view)), hidden_rows(run_psscan(g->view())));
    }
}

// The last task's prev at a css_set (one word): no list operation writes
// it; the ring closes, the step is recorded as naming no entry of the
// list, and nothing is made of the css_set. With the list also broken
// ahead of it, the walk back reaches the last task and is cut at the
// css_set (in the kernel image, or in the direct map naming no task link as
// its next): named, never listed, no row. Its own css_set, and a css_set
// (or, every task in the root cgroup, an mm_struct) in the direct map.
TEST(TaskListBackLinks, AStructureThatIsNoTaskIsACutNeverARow)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        const std::size_t count = g->processes.size();
        const std::uint64_t off = tasks_offset(*g);
        const std::uint64_t cgroups = tarvelin::test::isf_offset(g->view(), "task_struct", "cgroups");
        const auto css_of = [&](const Process& p) { return tarvelin::test::u64_at(g->view(), p.task_va + cgroups); };
        std::vector<std::pair<std::string, std::uint64_t>> sets = {{"its own css_set", css_of(g->processes.back())}};
        // A structure of the direct map that is no task: a css_set there,
        // failing that (every task in the root cgroup) a task's mm_struct.
        for (const Process& p : g->processes)
            if (const std::uint64_t css = css_of(p); css != 0 && css < kKernelImageBase) {
                sets.emplace_back("a css_set in the direct map", css);
                break;
            }
        if (sets.size() == 1)
            for (const Process& p : g->processes)
                if (p.mm != 0) {
                    sets.emplace_back("an mm_struct", p.mm);
                    break;
                }
        ASSERT_EQ(sets.size(), 2u) << name;
        for (const auto& [what, css] : sets) {
            SCOPED_TRACE(fmt::format("{}: {}", name, what));
            ASSERT_NE(css, 0u);
            const Patch at_css{pa_of(g->view(), link_of(*g, count - 1) + 8), le64(css)};

            const PatchedGuest ring(*g, {at_css}, true);
            EXPECT_TRUE(ring.task_list.closed) << ring.task_list.problem;
            EXPECT_EQ(pids_of(ring.processes), pids_of(g->processes));
            EXPECT_TRUE(has_step(ring.task_list, link_of(*g, count - 1), BackLink::Nothing))
                << ring.task_list.back_links;
            EXPECT_EQ(tarvelin::test::hit_at_va(run_psscan(ring.view), css - off), nullptr);
            EXPECT_EQ(hidden_rows(run_psscan(ring.view)), hidden_rows(run_psscan(g->view())));

            const std::size_t broken = count / 2;
            const PatchedGuest cut(*g, {at_css, next_to(*g, broken, 0)}, true);
            EXPECT_FALSE(cut.task_list.closed);
            EXPECT_FALSE(cut.task_list.met);
            EXPECT_TRUE(has(cut.task_list.problem, fmt::format("leads to {:#x}", css))) << cut.task_list.problem;
            for (const Process& p : cut.processes)
                EXPECT_NE(p.task_va, css - off);
            EXPECT_EQ(cut.processes.size(), broken + 2);
            EXPECT_EQ(tarvelin::test::hit_at_va(run_psscan(cut.view), css - off), nullptr);
        }
    }
}

// The kernel identified again over a patched copy of guest-a, and its task
// list walked.
struct Reidentified {
    PatchedLayer layer;
    KernelContext kctx;
    std::vector<Process> processes;
    TaskListStatus task_list;
    KernelView view;
    Reidentified(const GuestParts& g, std::vector<Patch> patches) : layer(*g.layer, std::move(patches))
    {
        kctx = resolve_kernel(layer, *g.isf);
        view = kernel_view_of(layer, *g.isf, kctx);
        processes = list_processes(view, &task_list);
        view.processes = &processes;
        view.task_list = &task_list;
        view.kallsyms = &g.kallsyms;
    }
};

// One zero word in init_task.tasks: init_task is still found by its other
// link. A zero next is a fault: the list is walked back from init_task,
// every process listed, marked partial. A zero prev is the step back into
// init_task disagreeing: the ring closes, every process listed. Both words
// zero, or one zero and the other at a task that does not link back, or
// garbage: the dump is still read, init_task where it is, its task list a
// cut with nothing listed and the status saying why.
TEST(TaskListBackLinks, InitTaskWithDamagedLinksOpensTheDump)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::uint64_t next_pa = g->kctx.init_task_pa + tasks_offset(*g);
    const std::uint64_t prev_pa = next_pa + 8;
    {
        SCOPED_TRACE("next zero");
        const Reidentified r(*g, {{next_pa, le64(0)}});
        EXPECT_EQ(r.kctx.init_task_pa, g->kctx.init_task_pa);
        EXPECT_EQ(r.kctx.direct_map_base, g->kctx.direct_map_base);
        EXPECT_EQ(pids_of(r.processes), pids_of(g->processes));
        EXPECT_FALSE(r.task_list.closed);
        EXPECT_TRUE(r.task_list.met) << r.task_list.problem;
        EXPECT_TRUE(has(r.task_list.problem, "init_task's tasks.next is 0")) << r.task_list.problem;
        EXPECT_TRUE(has(format_pslist(r.view), "; partial: every task was reached"));
        EXPECT_EQ(tarvelin::test::hidden_count(run_psscan(r.view)), 0) << tarvelin::test::text_of(run_psscan(r.view));
    }
    {
        SCOPED_TRACE("prev zero");
        const Reidentified r(*g, {{prev_pa, le64(0)}});
        EXPECT_EQ(r.kctx.init_task_pa, g->kctx.init_task_pa);
        EXPECT_EQ(pids_of(r.processes), pids_of(g->processes));
        EXPECT_TRUE(r.task_list.closed) << r.task_list.problem;
        EXPECT_TRUE(has_step(r.task_list, head_of(*g), BackLink::Nothing)) << r.task_list.back_links;
        EXPECT_EQ(tarvelin::test::hidden_count(run_psscan(r.view)), 0) << tarvelin::test::text_of(run_psscan(r.view));
    }

    const std::uint64_t garbage = 0x4141414141414140ULL;
    const std::vector<std::pair<const char*, std::vector<Patch>>> damaged = {
        {"both zero", {{next_pa, le64(0) + le64(0)}}},
        {"next zero, prev at a task that does not come back", {{next_pa, le64(0) + le64(link_of(*g, 2))}}},
        {"next zero, prev garbage", {{next_pa, le64(0) + le64(garbage)}}},
        {"both garbage", {{next_pa, le64(garbage) + le64(garbage + 0x1000)}}},
        {"both small garbage", {{next_pa, le64(0x1000) + le64(0x2000)}}},
    };
    for (const auto& [what, patches] : damaged) {
        SCOPED_TRACE(what);
        try {
            const Reidentified r(*g, patches);
            EXPECT_EQ(r.kctx.init_task_pa, g->kctx.init_task_pa);
            EXPECT_EQ(r.kctx.init_task_va, g->kctx.init_task_va);
            EXPECT_EQ(r.kctx.direct_map_base, g->kctx.direct_map_base);
            EXPECT_FALSE(r.task_list.closed);
            EXPECT_TRUE(has(r.task_list.problem, "the task list is empty")) << r.task_list.problem;
            // What the damaged links lead to is never taken for the list.
            EXPECT_TRUE(r.processes.empty());
        } catch (const orvik::Error& e) {
            ADD_FAILURE() << "the dump was refused: " << e.what();
        }
    }

    // prev zero, next at the third task (whose prev names the second): the
    // kernel walks the ring from the third task, which bypasses the first
    // two: they are not listed, and read HIDDEN.
    {
        SCOPED_TRACE("prev zero, next at the third task");
        const Reidentified r(*g, {{next_pa, le64(link_of(*g, 2)) + le64(0)}});
        EXPECT_EQ(r.kctx.init_task_pa, g->kctx.init_task_pa);
        EXPECT_TRUE(r.task_list.closed) << r.task_list.problem;
        EXPECT_EQ(r.processes.size(), g->processes.size() - 2);
        const PsScan scan = run_psscan(r.view);
        for (const std::size_t i : {0u, 1u}) {
            const PsScanHit* row = tarvelin::test::hit_at_va(scan, g->processes[i].task_va);
            ASSERT_NE(row, nullptr) << named(g->processes[i]);
            EXPECT_TRUE(row->hidden()) << psscan_status(*row);
        }
    }
}

} // namespace
