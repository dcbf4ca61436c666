// Words beside an unlink that a live task survives, on live tasks of
// guest-a and guest-c laid over the dump in memory: the name of the task
// its next link still leads to (list_del_rcu keeps it), list_del's poison
// pair in its task-list links, a reference count far above the tasks'
// usual ones or saturated, a state holding TASK_DEAD or TASK_NEW beside a
// sleep bit, a task-list link outside the kernel half (which no running
// kernel reads in a task off the list). Each, with one word of its
// structure or a name or ids of the task's own, leaves guest-a's sleeping
// kernel thread and process and
// guest-c's planted hidden task and credential thief HIDDEN (the row naming
// the pair, or the structure word, when it is one no live task holds), and
// the thief's stolen root credential flagged. On the honest side, listed
// tasks with such names, counts and states stay visible, and the scan
// reads as on the clean guest.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/planted_pair.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::expect_planted_hidden;
using tarvelin::test::expect_thief_flagged;
using tarvelin::test::GuestParts;
using tarvelin::test::has;
using tarvelin::test::hex_value;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::listed;
using tarvelin::test::lone_sleepers;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::Planted;
using tarvelin::test::planted_off_every_list;
using tarvelin::test::planted_tasks;
using tarvelin::test::rows_of;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

using namespace tarvelin::test::task_words;

constexpr const char* kNote = "  (a word no live task holds: ";
constexpr const char* kExitMark = "exit_state 0x40, bits outside EXIT_ZOMBIE and EXIT_DEAD";
constexpr const char* kPairMark =
    "tasks 0xdead000000000100 0xdead000000000122, list_del's poison pair, which the kernel never leaves in a task";

// The mark a task-list link outside the kernel half leaves.
std::string link_mark(const char* link, std::uint64_t value)
{
    return fmt::format("{} {:#x}, no kernel address, which the kernel never leaves in a task-list link", link, value);
}

// Names honest tasks give themselves that are no plausible task name (a
// blank, one character, a comma and a quote, a byte above 0x7f).
const std::vector<std::string> kOddNames = {"db writer 2", "3", "tv,odd\"name", "Caf\xe9", "Web Content"};

// A comm field holding `name`, NUL-padded.
std::string comm_bytes(const std::string& name)
{
    std::string bytes = name.substr(0, 15);
    bytes.resize(16, '\0');
    return bytes;
}

// The task the task-list next link of the task at `t` leads to.
std::uint64_t successor(const Dresser& d, std::uint64_t t)
{
    return u64_at(d.view, t + d.task("tasks")) - d.task("tasks");
}

// The words written beside the unlink on the task at `t`, the name given
// to its successor (empty: none), and the word its row names (empty: none).
struct Shape {
    std::string what;
    std::function<std::vector<Patch>(const Dresser&, std::uint64_t)> write;
    std::string mark;
    std::string successor_name = {};

    // The shape's words on the task at `t`, its successor renamed unless
    // `spared` (a task the test dresses itself).
    std::vector<Patch> on(const Dresser& d, std::uint64_t t, const std::function<bool(std::uint64_t)>& spared) const
    {
        std::vector<Patch> patches = write(d, t);
        if (const std::uint64_t next = successor(d, t); !successor_name.empty() && !spared(next))
            patches.push_back({pa_of(d.view, next + d.task("comm")), comm_bytes(successor_name)});
        return patches;
    }
};

std::vector<Shape> shapes()
{
    const auto word32 = [](const char* member, std::uint32_t value) {
        return [=](const Dresser& d, std::uint64_t t) { return d.u32_at(t + d.task(member), value); };
    };
    const auto exit_40 = word32("exit_state", 0x40);
    const auto usage_big = word32("usage", 0x100001);
    const auto own_name = [](const Dresser& d, std::uint64_t t) {
        return Patch{pa_of(d.view, t + d.task("comm")), comm_bytes("my prog")};
    };
    const auto own_parent = [](const Dresser& d, std::uint64_t t) {
        return std::vector<Patch>{d.u64_to(t + d.task("real_parent"), t), d.u64_to(t + d.task("parent"), t)};
    };
    std::vector<Shape> out;
    // The successor's name is its own.
    for (const std::string& name : kOddNames) {
        out.push_back({"its successor named " + name + ", exit_state 0x40",
                       [=](const Dresser& d, std::uint64_t t) { return std::vector<Patch>{exit_40(d, t)}; },
                       kExitMark, name});
        out.push_back({"its successor named " + name + ", usage 0x100001",
                       [=](const Dresser& d, std::uint64_t t) { return std::vector<Patch>{usage_big(d, t)}; }, "",
                       name});
    }
    // list_del's pair: LIST_POISON1 in next, LIST_POISON2 in prev.
    const auto pair = [](const Dresser& d, std::uint64_t t) {
        return std::vector<Patch>{d.u64_to(t + d.task("tasks"), kListPoison1),
                                  d.u64_to(t + d.task("tasks") + 8, kListPoison2)};
    };
    out.push_back({"list_del's pair", [=](const Dresser& d, std::uint64_t t) { return pair(d, t); }, kPairMark});
    out.push_back({"list_del's pair, exit_state 0x40",
                   [=](const Dresser& d, std::uint64_t t) {
                       std::vector<Patch> patches = pair(d, t);
                       patches.push_back(exit_40(d, t));
                       return patches;
                   },
                   kExitMark});
    out.push_back({"list_del's pair, a name of its own",
                   [=](const Dresser& d, std::uint64_t t) {
                       std::vector<Patch> patches = pair(d, t);
                       patches.push_back(own_name(d, t));
                       return patches;
                   },
                   kPairMark});
    // The next link outside the kernel half: the task is named as a task
    // by the rest of its words, and carries the link as a mark beside any
    // word of its structure off.
    for (const std::uint64_t next : {std::uint64_t{0}, std::uint64_t{0x1000}}) {
        const auto link = [=](const Dresser& d, std::uint64_t t) { return d.u64_to(t + d.task("tasks"), next); };
        const std::string mark = link_mark("tasks.next", next);
        out.push_back({fmt::format("tasks.next {:#x}", next),
                       [=](const Dresser& d, std::uint64_t t) { return std::vector<Patch>{link(d, t)}; }, mark});
        out.push_back({fmt::format("tasks.next {:#x}, exit_state 0x40", next),
                       [=](const Dresser& d, std::uint64_t t) {
                           return std::vector<Patch>{link(d, t), exit_40(d, t)};
                       },
                       mark + "; " + kExitMark});
    }
    // The prev link, which list_del_rcu leaves LIST_POISON2, outside the
    // kernel half instead.
    for (const std::uint64_t prev : {std::uint64_t{0}, std::uint64_t{0x1000}})
        out.push_back({fmt::format("tasks.prev {:#x}, exit_state 0x40", prev),
                       [=](const Dresser& d, std::uint64_t t) {
                           return std::vector<Patch>{d.u64_to(t + d.task("tasks") + 8, prev), exit_40(d, t)};
                       },
                       link_mark("tasks.prev", prev) + "; " + kExitMark});
    // The reference count over refcount_t's range.
    for (const std::uint32_t usage : {0x100001u, 0x7fffffffu, 0xc0000000u}) {
        const auto count = word32("usage", usage);
        const std::string at = fmt::format("usage {:#x}", usage);
        out.push_back({at, [=](const Dresser& d, std::uint64_t t) { return std::vector<Patch>{count(d, t)}; }, ""});
        out.push_back({at + ", exit_state 0x40",
                       [=](const Dresser& d, std::uint64_t t) {
                           return std::vector<Patch>{count(d, t), exit_40(d, t)};
                       },
                       kExitMark});
    }
    out.push_back({"usage 0x100001, a name of its own",
                   [=](const Dresser& d, std::uint64_t t) {
                       return std::vector<Patch>{usage_big(d, t), own_name(d, t)};
                   },
                   ""});
    out.push_back({"usage 0x100001, tgid 0",
                   [=](const Dresser& d, std::uint64_t t) {
                       return std::vector<Patch>{usage_big(d, t), d.u32_at(t + d.task("tgid"), 0)};
                   },
                   ""});
    // A dead or new state with a sleep bit, where only the task's own words
    // say it lives (a name of its own, its parent itself).
    for (const std::uint32_t state : {kTaskDead | kInterruptible, kTaskDead | kIdle, kTaskNew | kInterruptible}) {
        out.push_back({fmt::format("state {:#x}, a name of its own, its parent itself", state),
                       [=](const Dresser& d, std::uint64_t t) {
                           std::vector<Patch> patches = own_parent(d, t);
                           patches.push_back(d.state(t, state));
                           patches.push_back(own_name(d, t));
                           return patches;
                       },
                       ""});
    }
    out.push_back({"state 0x482, tgid 0, its parent itself",
                   [=](const Dresser& d, std::uint64_t t) {
                       std::vector<Patch> patches = own_parent(d, t);
                       patches.push_back(d.state(t, kTaskDead | kIdle));
                       patches.push_back(d.u32_at(t + d.task("tgid"), 0));
                       return patches;
                   },
                   ""});
    return out;
}

// guest-a's sleeping kernel thread and process, each taken off every list
// as release_task takes a task off them (but its own task-list links kept:
// list_del_rcu's poison beside no exit state would mark it alone), with
// each shape: HIDDEN, the row naming the mark; every other row (the renamed
// successor's among them) as on the clean guest, and the verdict weighing
// it.
TEST(PsScanGatesCorpus, AHiddenTaskWithWordsTheKernelNeverReadsStaysHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const PsScan clean = run_psscan(dresser.view);
    ASSERT_EQ(clean.partial, "");
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(clean);
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    for (const Process* subject : subjects) {
        const std::uint64_t t = subject->task_va;
        const std::uint64_t t_pa = pa_of(dresser.view, t);
        ASSERT_EQ(clean_rows.at(t_pa), "visible");
        bool weighed = false;
        for (const Shape& shape : shapes()) {
            SCOPED_TRACE(fmt::format("{} ({} {}): {}", subject->mm == 0 ? "a kernel thread" : "a process",
                                     subject->pid, subject->comm, shape.what));
            std::vector<Patch> patches = dresser.off_every_list(t, true, false);
            patches += shape.on(dresser, t, [](std::uint64_t) { return false; });
            const PatchedGuest p(*g, patches, true);
            const PsScan scan = run_psscan(p.view);
            const std::string text = text_of(scan);
            EXPECT_EQ(scan.partial, "");
            const PsScanHit* hit = hit_at(scan, t_pa);
            if (hit == nullptr) {
                ADD_FAILURE() << "no row\n" << text;
                continue;
            }
            EXPECT_EQ(hit->pid, subject->pid);
            EXPECT_STREQ(psscan_status(*hit), "HIDDEN") << text;
            EXPECT_EQ(hit->mark, shape.mark);
            EXPECT_EQ(has(text, kNote + shape.mark + ")\n"), !shape.mark.empty()) << text;
            std::map<std::uint64_t, std::string> expected = clean_rows;
            expected[t_pa] = "HIDDEN";
            EXPECT_EQ(rows_of(scan), expected) << text;
            EXPECT_EQ(hidden_count(scan), 1) << text;
            if (!weighed) {
                weighed = true;
                const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
                EXPECT_EQ(tally.psscan_hidden, 1u);
                EXPECT_TRUE(tally.kernel_compromise());
            }
        }
    }
}

// The remnant twin: the same task off every list with a task-list link
// outside the kernel half and an odd structure word, whose other words say
// it no longer lives (a freed task_struct that another object took, its
// name and ids left): its saved stack pointer outside its stack, or a state
// nothing wakes. The link marks no such candidate: no HIDDEN row, and the
// rest of the scan reads as on the clean guest.
TEST(PsScanGatesCorpus, AFreedTaskWithAnOddLinkIsNoHiddenTask)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(run_psscan(dresser.view));
    const std::uint64_t sp_at = tarvelin::test::isf_offset(dresser.view, "task_struct", "thread") +
                                tarvelin::test::isf_offset(dresser.view, "thread_struct", "sp");
    struct Case {
        const char* what;
        std::function<Patch(std::uint64_t)> dead; // the word that says it no longer lives
    };
    const std::vector<Case> cases = {
        {"its saved stack pointer 0", [&](std::uint64_t t) { return dresser.u64_to(t + sp_at, 0); }},
        {"its saved stack pointer another task's",
         [&](std::uint64_t t) { return dresser.u64_to(t + sp_at, g->kctx.init_task_va); }},
        {"TASK_DEAD", [&](std::uint64_t t) { return dresser.state(t, kTaskDead); }},
    };
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    for (const Process* subject : subjects) {
        const std::uint64_t t = subject->task_va;
        const std::uint64_t t_pa = pa_of(dresser.view, t);
        for (const std::uint64_t prev : {std::uint64_t{0}, std::uint64_t{0x1000}})
            for (const Case& c : cases) {
                SCOPED_TRACE(fmt::format("{} {}: tasks.prev {:#x}, exit_state 0x40, {}", subject->pid,
                                         subject->comm, prev, c.what));
                std::vector<Patch> patches = dresser.off_every_list(t, true);
                patches.push_back(dresser.u64_to(t + dresser.task("tasks") + 8, prev));
                patches.push_back(dresser.u32_at(t + dresser.task("exit_state"), 0x40));
                patches.push_back(c.dead(t));
                const PatchedGuest p(*g, patches, true);
                const PsScan scan = run_psscan(p.view);
                const std::string text = text_of(scan);
                EXPECT_EQ(hidden_count(scan), 0) << text;
                std::map<std::uint64_t, std::string> rows = rows_of(scan);
                std::map<std::uint64_t, std::string> expected = clean_rows;
                expected.erase(t_pa);
                rows.erase(t_pa);
                EXPECT_EQ(rows, expected) << text;
            }
    }
}

// guest-c's planted hidden task and credential thief, both off every list
// and each given the same shape: both HIDDEN, and the thief's root
// credential, shared with init, flagged.
TEST(PsScanGatesCorpus, GuestCsPlantedPairStaysHiddenAndTheThiefFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const std::vector<Planted> planted = planted_tasks(*g);
    ASSERT_EQ(planted.size(), 2u);
    const std::vector<Patch> off_lists = planted_off_every_list(*g, planted);
    const PatchedLayer unlinked(*g->layer, off_lists);
    KernelView unlinked_view = g->view();
    unlinked_view.layer = &unlinked;
    const Dresser on(unlinked_view);
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        // The hidden task's successor is the thief, whose name is its own.
        const auto is_planted = [&](std::uint64_t task) {
            return std::any_of(planted.begin(), planted.end(), [&](const Planted& p) { return p.task == task; });
        };
        std::vector<Patch> patches = off_lists;
        for (const Planted& task : planted)
            patches += shape.on(on, task.task, is_planted);
        const PatchedGuest p(*g, patches, true);
        expect_planted_hidden(p.view, planted);
        expect_thief_flagged(*g, p.view);
    }
}

// Listed tasks holding those words: the odd names (on a lone sleeper and
// on its successor), a reference count far above the usual ones or
// saturated, a dead or new state beside a sleep bit. Every row stays as on
// the clean guest, nothing is marked, and the verdict is clean.
TEST(PsScanGatesCorpus, ListedTasksWithSuchWordsStayVisible)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const PsScan clean = run_psscan(dresser.view);
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(clean);
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    for (const Process* subject : subjects) {
        const std::uint64_t t = subject->task_va;
        std::vector<std::pair<std::string, std::vector<Patch>>> cases;
        for (const std::string& name : kOddNames) {
            cases.push_back({"named " + name, {{pa_of(dresser.view, t + dresser.task("comm")), comm_bytes(name)}}});
            cases.push_back({"its successor named " + name,
                             {{pa_of(dresser.view, successor(dresser, t) + dresser.task("comm")), comm_bytes(name)}}});
        }
        for (const std::uint32_t usage : {0x100001u, 0xc0000000u})
            cases.push_back({fmt::format("usage {:#x}", usage), {dresser.u32_at(t + dresser.task("usage"), usage)}});
        for (const std::uint32_t state : {kTaskDead | kInterruptible, kTaskNew | kInterruptible})
            cases.push_back({fmt::format("state {:#x}", state), {dresser.state(t, state)}});
        for (const auto& [what, patches] : cases) {
            SCOPED_TRACE(fmt::format("{} ({}): {}", subject->pid, subject->comm, what));
            const PatchedGuest p(*g, patches, true);
            const PsScan scan = run_psscan(p.view);
            const std::string text = text_of(scan);
            EXPECT_EQ(rows_of(scan), clean_rows) << text;
            EXPECT_FALSE(has(text, kNote)) << text;
            EXPECT_EQ(scan.partial, clean.partial);
            EXPECT_FALSE(collect_threat_hunt_tally(p.view).kernel_compromise());
        }
    }
}

} // namespace
