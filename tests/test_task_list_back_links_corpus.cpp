// The task list's back links on damaged copies of the guests. Each step of
// the walk checks that the task it reaches points back (tasks.prev) at the
// link it came from, and at the end that init_task.tasks.prev names the last
// task walked. One word that sends a next past tasks, at an exited task's
// remnant, or a fork seen half still lets the walk come back to init_task;
// the back links show the cut, the walk back reaches the tasks the walk
// forward skipped, and no process is lost nor read HIDDEN. A task skipped
// by one word whose neighbour still points back at it is listed (its place
// on the list is intact on that side); one unlinked both ways stays HIDDEN.
// init_task with one zero word in its links is still found when its other
// link comes back to it, and its list is walked from that side.

#include "base/error.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/process_tables.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The pids of the guest's truth but those planted hidden.
std::set<std::uint32_t> truth_pids(const GuestParts& g)
{
    std::set<std::uint32_t> hidden;
    if (std::filesystem::exists(g.dir / "truth" / "planted.json"))
        for (const nlohmann::json& item : g.planted("hidden_task"))
            hidden.insert(item["pid"].get<std::uint32_t>());
    std::set<std::uint32_t> out;
    const nlohmann::json processes = g.truth_json("processes.json");
    for (const nlohmann::json& p : processes["processes"])
        if (hidden.count(p["pid"].get<std::uint32_t>()) == 0)
            out.insert(p["pid"].get<std::uint32_t>());
    return out;
}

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
// whose own next link leads on into the list; 0 when none.
std::uint64_t exited_remnant(const GuestParts& g)
{
    const KernelView view = g.view();
    for (const PsScanHit& h : run_psscan(view).hits)
        if (std::string(psscan_status(h)) == "exited" && h.task_va != 0)
            return h.task_va;
    return 0;
}

// A guest's copy with the damage, read as a user would: every process of
// the truth listed, the list partial but every task reached, no HIDDEN row
// the clean guest does not have, the verdict no more than the clean one.
void expect_nothing_lost(const GuestParts& g, const PatchedGuest& p)
{
    const std::set<std::uint32_t> listed = pids_of(p.processes);
    for (const std::uint32_t pid : truth_pids(g))
        EXPECT_TRUE(listed.contains(pid)) << "pid " << pid << " is not listed";
    EXPECT_FALSE(p.task_list.closed);
    EXPECT_TRUE(p.task_list.met) << p.task_list.problem;
    EXPECT_TRUE(has(format_pslist(p.view), fmt::format("; partial: every task was reached ({} listed)",
                                                       p.processes.size())))
        << format_pslist(p.view).substr(0, 1500);
    const KernelView clean = g.view();
    EXPECT_EQ(hidden_rows(run_psscan(p.view)), hidden_rows(run_psscan(clean)))
        << tarvelin::test::text_of(run_psscan(p.view));
    if (!has(format_vavuvero_summary(clean), "VERDICT: SUSPICIOUS")) {
        EXPECT_FALSE(has(format_vavuvero_summary(p.view), "VERDICT: SUSPICIOUS"));
    }
}

// One word that closes the ring past tasks, on each guest.
TEST(TaskListBackLinks, ANextThatSkipsTasksLosesNoProcess)
{
    bool any = false;
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        any = true;
        const std::size_t count = g->processes.size();
        ASSERT_GT(count, 40u) << name;
        const std::size_t at = count / 3;
        const std::uint64_t remnant = exited_remnant(*g);
        struct Case {
            std::string what;
            std::vector<Patch> patches;
            std::string step; // what the problem names
        };
        std::vector<Case> cases = {
            {"a next that skips 1 task",
             {next_to(*g, at, link_of(*g, at + 2))},
             fmt::format("the tasks.next of the task at {:#x}, {} leads to {:#x}, the task at {:#x}, {}, whose "
                         "tasks.prev names {:#x}, the link of the task at {:#x}, {}, not that link",
                         g->processes[at].task_va, named(g->processes[at]), link_of(*g, at + 2),
                         g->processes[at + 2].task_va, named(g->processes[at + 2]), link_of(*g, at + 1),
                         g->processes[at + 1].task_va, named(g->processes[at + 1]))},
            {"a next that skips 9 tasks",
             {next_to(*g, at, link_of(*g, at + 10))},
             fmt::format("{} leads to {:#x}", named(g->processes[at]), link_of(*g, at + 10))},
            // The task before the last still links to init_task: the last
            // was added (init_task.tasks.prev names it) after it was read.
            {"a fork seen half",
             {next_to(*g, count - 2, head_of(*g))},
             fmt::format("init_task.tasks.prev names {:#x}, the link of the task at {:#x}, {}, not the last link "
                         "walked ({:#x}, of the task at {:#x}, {})",
                         link_of(*g, count - 1), g->processes[count - 1].task_va, named(g->processes[count - 1]),
                         link_of(*g, count - 2), g->processes[count - 2].task_va, named(g->processes[count - 2]))},
            // A fork stopped between linking its predecessor's next to it
            // and init_task's prev: init_task's prev still names the task
            // before it.
            {"a fork stopped before init_task's prev names it",
             {{pa_of(g->view(), head_of(*g) + 8), le64(link_of(*g, count - 2))}},
             fmt::format("init_task.tasks.prev names {:#x}, the link of the task at {:#x}, {}, not the last link "
                         "walked",
                         link_of(*g, count - 2), g->processes[count - 2].task_va, named(g->processes[count - 2]))},
        };
        if (remnant != 0)
            cases.push_back({"a next at an exited task's remnant",
                             {next_to(*g, at, remnant + tasks_offset(*g))},
                             fmt::format("{} leads to {:#x}", named(g->processes[at]), remnant + tasks_offset(*g))});
        else
            ADD_FAILURE() << name << ": the clean scan names no exited task's remnant";
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", name, c.what));
            const PatchedGuest p(*g, c.patches, true);
            expect_nothing_lost(*g, p);
            EXPECT_TRUE(has(p.task_list.problem, c.step)) << p.task_list.problem;
        }
    }
    if (!any)
        GTEST_SKIP() << "no corpus guest materialised";
}

// A rootkit's one word: sh's predecessor's next set past sh, whose next
// neighbour still points back at it. The walk back reaches sh: listed, the
// step naming it, and not HIDDEN. The same task unlinked both ways, as
// list_del leaves its neighbours, is not listed and reads HIDDEN.
TEST(TaskListBackLinks, ATaskSkippedByOneWordIsListedAndOneUnlinkedBothWaysIsHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const auto sh_at = std::find_if(g->processes.begin(), g->processes.end(),
                                    [](const Process& p) { return p.comm == "sh"; });
    ASSERT_NE(sh_at, g->processes.end());
    const auto sh = static_cast<std::size_t>(sh_at - g->processes.begin());
    ASSERT_GT(sh, 0u);
    ASSERT_LT(sh + 1, g->processes.size());
    const Process& skipped = g->processes[sh];
    const std::uint64_t skipped_pa = pa_of(g->view(), skipped.task_va);

    const PatchedGuest one_word(*g, {next_to(*g, sh - 1, link_of(*g, sh + 1))}, true);
    EXPECT_TRUE(pids_of(one_word.processes).contains(skipped.pid));
    EXPECT_TRUE(one_word.task_list.met) << one_word.task_list.problem;
    EXPECT_TRUE(has(one_word.task_list.problem,
                    fmt::format("whose tasks.prev names {:#x}, the link of the task at {:#x}, {}", link_of(*g, sh),
                                skipped.task_va, named(skipped))))
        << one_word.task_list.problem;
    const PsScan scan = run_psscan(one_word.view);
    const PsScanHit* row = tarvelin::test::hit_at(scan, skipped_pa);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->hidden());

    const PatchedGuest both_ways(
        *g, {next_to(*g, sh - 1, link_of(*g, sh + 1)), {pa_of(g->view(), link_of(*g, sh + 1) + 8), le64(link_of(*g, sh - 1))}},
        true);
    EXPECT_FALSE(pids_of(both_ways.processes).contains(skipped.pid));
    EXPECT_TRUE(both_ways.task_list.closed) << both_ways.task_list.problem;
    const PsScan hidden = run_psscan(both_ways.view);
    const PsScanHit* hidden_row = tarvelin::test::hit_at(hidden, skipped_pa);
    ASSERT_NE(hidden_row, nullptr);
    EXPECT_TRUE(hidden_row->hidden());
    EXPECT_TRUE(has(format_vavuvero_summary(both_ways.view), "VERDICT: SUSPICIOUS"));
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
// link, which comes back to it, and the list is walked from that side,
// every process listed, marked partial. Both words zero, or the other link
// at a task that does not link back to init_task: refused.
TEST(TaskListBackLinks, InitTaskWithOneZeroLinkIsWalkedFromTheOtherSide)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::uint64_t next_pa = g->kctx.init_task_pa + tasks_offset(*g);
    const std::uint64_t prev_pa = next_pa + 8;
    struct Case {
        const char* what;
        std::uint64_t zeroed;
        const char* named; // in the problem
    };
    for (const Case& c : {Case{"next zero", next_pa, "the tasks.next of init_task"},
                          Case{"prev zero", prev_pa, "init_task.tasks.prev names 0"}}) {
        SCOPED_TRACE(c.what);
        const Reidentified r(*g, {{c.zeroed, le64(0)}});
        EXPECT_EQ(r.kctx.init_task_pa, g->kctx.init_task_pa);
        EXPECT_EQ(r.kctx.init_task_va, g->kctx.init_task_va);
        EXPECT_EQ(r.kctx.direct_map_base, g->kctx.direct_map_base);
        const std::set<std::uint32_t> listed = pids_of(r.processes);
        for (const std::uint32_t pid : truth_pids(*g))
            EXPECT_TRUE(listed.contains(pid)) << "pid " << pid << " is not listed";
        EXPECT_EQ(r.processes.size(), g->processes.size());
        EXPECT_FALSE(r.task_list.closed);
        EXPECT_TRUE(r.task_list.met) << r.task_list.problem;
        EXPECT_TRUE(has(r.task_list.problem, c.named)) << r.task_list.problem;
        EXPECT_TRUE(has(format_pslist(r.view), "; partial: every task was reached"));
        EXPECT_EQ(tarvelin::test::hidden_count(run_psscan(r.view)), 0)
            << tarvelin::test::text_of(run_psscan(r.view));
    }

    // The other link at a task whose link back is not init_task's (the
    // third task's, which names the second), or no link at all.
    const std::vector<std::pair<const char*, std::vector<Patch>>> refused = {
        {"both zero", {{next_pa, le64(0) + le64(0)}}},
        {"next zero, prev at a task that does not come back", {{next_pa, le64(0) + le64(link_of(*g, 2))}}},
        {"prev zero, next at a task that does not come back", {{next_pa, le64(link_of(*g, 2)) + le64(0)}}},
    };
    for (const auto& [what, patches] : refused) {
        SCOPED_TRACE(what);
        const PatchedLayer layer(*g->layer, patches);
        try {
            const KernelContext kctx = resolve_kernel(layer, *g->isf);
            ADD_FAILURE() << "init_task taken at PA " << std::hex << kctx.init_task_pa;
        } catch (const orvik::Error& e) {
            EXPECT_TRUE(has(e.what(), "failed to validate init_task against any swapper hit")) << e.what();
        }
    }
}

} // namespace
