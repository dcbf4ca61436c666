// Words of task_struct's structure on live tasks of guest-a and guest-c,
// laid over the dump in memory. A task that names itself as a task and
// holds a live task's words is carved whatever one such word holds: taken
// off every list of the kernel's (as release_task takes a task off them),
// a sleeping kernel thread and a sleeping process with an exit state of
// 0x40, children.prev 0, real_parent kthreadd + 8, active_mm 1, a state
// word above the task states or a stack off THREAD_SIZE read HIDDEN, the
// row naming the word, in the scan, the counters and the indicators; such
// a word makes a task dressed as released HIDDEN rather than exited. A
// children list half self-linked is a shape an honest parent passes
// through: the task off every list reads HIDDEN for being there, no word
// named. guest-c's planted hidden task and credential thief so dressed are
// HIDDEN and the thief's stolen root credential flagged, in every summary
// of the Engine at once. On the honest side, a listed task keeps its row
// visible (the word named, nothing weighed), and the shapes an honest
// kernel passes through (a parent between the two writes of a list_add or
// of a reparenting, the copy that dup_task_struct frees holding its
// childless forker's children list) read as the clean guest does.

#include "linux/integrity/indicators.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/planted_pair.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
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
using tarvelin::test::lines_with;
using tarvelin::test::listed;
using tarvelin::test::lone_sleepers;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::Planted;
using tarvelin::test::planted_off_every_list;
using tarvelin::test::planted_tasks;
using tarvelin::test::rows_of;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

constexpr auto& offset = tarvelin::test::isf_offset;

using namespace tarvelin::test::task_words;

// The note a row carries for a word no live task holds.
constexpr const char* kNote = "  (a word no live task holds: ";

// One word of the task at `t` written over, and the text its row names it
// by (empty: a shape an honest task passes through, no word named).
struct Word {
    const char* what;
    std::function<Patch(const Dresser&, std::uint64_t)> write;
    std::function<std::string(const Dresser&, std::uint64_t)> named;
};

// The words of the shapes. `other_sibling` is the sibling link of
// another task, that a half self-linked children list holds.
std::vector<Word> words(std::uint64_t kthreadd, std::uint64_t other_sibling)
{
    const auto fixed = [](std::string text) { return [text](const Dresser&, std::uint64_t) { return text; }; };
    return {
        {"an exit state of 0x40",
         [](const Dresser& d, std::uint64_t t) { return d.u32_at(t + d.task("exit_state"), 0x40); },
         fixed("exit_state 0x40, bits outside EXIT_ZOMBIE and EXIT_DEAD")},
        {"children.prev 0",
         [](const Dresser& d, std::uint64_t t) { return d.u64_to(t + d.task("children") + 8, 0); },
         fixed("children.prev 0x0, no kernel address")},
        {"real_parent kthreadd + 8",
         [kthreadd](const Dresser& d, std::uint64_t t) { return d.u64_to(t + d.task("real_parent"), kthreadd + 8); },
         [kthreadd](const Dresser&, std::uint64_t) {
             return fmt::format("real_parent {:#x}, no task's address", kthreadd + 8);
         }},
        {"active_mm 1", [](const Dresser& d, std::uint64_t t) { return d.u64_to(t + d.task("active_mm"), 1); },
         fixed("active_mm 0x1, no kernel address")},
        {"a state word above the task states",
         [](const Dresser& d, std::uint64_t t) { return d.u32_at(t + d.task("__state"), 0x10001); },
         fixed("state 0x10001, bits above the task states")},
        {"a stack off THREAD_SIZE",
         [](const Dresser& d, std::uint64_t t) {
             return d.u64_to(t + d.task("stack"), u64_at(d.view, t + d.task("stack")) + 0x1000);
         },
         [](const Dresser& d, std::uint64_t t) {
             return fmt::format("stack {:#x}, no kernel stack's address", u64_at(d.view, t + d.task("stack")) + 0x1000);
         }},
        // A parent in the direct map past the memory the dump holds (a dump
        // cut short): a task's address for all the dump can tell.
        {"real_parent past the dump's end",
         [](const Dresser& d, std::uint64_t t) {
             const std::uint64_t end = (d.view.layer->max_address() + 0xfff) & ~0xfffULL;
             return d.u64_to(t + d.task("real_parent"), d.view.kernel->direct_map_base + end + 0x40);
         },
         fixed("")},
        // A parent between the two writes of list_add for its first child.
        {"a children list half self-linked",
         [other_sibling](const Dresser& d, std::uint64_t t) {
             return d.u64_to(t + d.task("children") + 8, other_sibling);
         },
         fixed("")},
    };
}

// guest-a's sleeping kernel thread and process, each taken off every list
// with one word written over: HIDDEN, the row naming a word no live task
// holds; every other row as on the clean guest, and the verdict weighing
// it. Dressed as released, which reads exited, the word makes it HIDDEN.
TEST(PsScanMarksCorpus, AWordNoLiveTaskHoldsLeavesAHiddenTaskHiddenAndNamed)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const PsScan clean = run_psscan(dresser.view);
    ASSERT_EQ(clean.partial, "");
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(clean);
    const Process* kthreadd = listed(*g, 2);
    const Process* init = listed(*g, 1);
    ASSERT_NE(kthreadd, nullptr);
    ASSERT_NE(init, nullptr);
    const std::vector<Word> table = words(kthreadd->task_va, init->task_va + dresser.task("sibling"));
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    for (const Process* subject : subjects) {
        const std::uint64_t t = subject->task_va;
        const std::uint64_t t_pa = pa_of(dresser.view, t);
        ASSERT_EQ(clean_rows.at(t_pa), "visible");
        // Each word, on the task off every list; and on it dressed as
        // released (TASK_DEAD, all do_exit and release_task leave), the
        // exit state EXIT_DEAD with a bit beside it.
        struct Case {
            std::string what;
            std::vector<Patch> patches;
            std::string named;
            const char* status;
        };
        std::vector<Case> cases;
        for (const Word& w : table)
            cases.push_back({w.what, {w.write(dresser, t)}, w.named(dresser, t), "HIDDEN"});
        std::vector<Patch> released = dresser.release_words(t);
        released += dresser.do_exit_marks(t, nullptr);
        released.push_back(dresser.state(t, kTaskDead));
        cases.push_back({"released, TASK_DEAD", released, "", "exited"});
        released.push_back(dresser.u32_at(t + dresser.task("exit_state"), kExitDead | 0x40));
        cases.push_back({"released, TASK_DEAD, an exit state of 0x50", released,
                         "exit_state 0x50, bits outside EXIT_ZOMBIE and EXIT_DEAD", "HIDDEN"});
        std::set<std::string> weighed;
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({} {}): {}", subject->mm == 0 ? "a kernel thread" : "a process",
                                     subject->pid, subject->comm, c.what));
            // Its own task-list links kept: list_del_rcu's poison beside no
            // exit state would mark it alone.
            std::vector<Patch> patches = dresser.off_every_list(t, true, false);
            patches += c.patches;
            const PatchedGuest p(*g, patches, true);
            ASSERT_TRUE(std::none_of(p.processes.begin(), p.processes.end(),
                                     [&](const Process& q) { return q.task_va == t; }));
            const PsScan scan = run_psscan(p.view);
            const std::string text = text_of(scan);
            EXPECT_EQ(scan.unavailable, "");
            EXPECT_EQ(scan.partial, "");
            const PsScanHit* hit = hit_at(scan, t_pa);
            ASSERT_NE(hit, nullptr) << text;
            EXPECT_EQ(hit->pid, subject->pid);
            EXPECT_STREQ(psscan_status(*hit), c.status) << text;
            EXPECT_EQ(hit->mark, c.named);
            // The row names the word after the name; no other row names one.
            const std::string row = lines_with(text, fmt::format("{:#018x}", t_pa));
            EXPECT_EQ(has(row, kNote + c.named + ")\n"), !c.named.empty()) << row;
            EXPECT_EQ(lines_with(text, kNote), c.named.empty() ? "" : row) << text;
            EXPECT_EQ(has(text, "# 1 of the candidates hold a word of task_struct that no live task\n"),
                      !c.named.empty())
                << text;
            std::map<std::uint64_t, std::string> expected = clean_rows;
            expected[t_pa] = c.status;
            EXPECT_EQ(rows_of(scan), expected) << text;
            const bool hidden = std::string(c.status) == "HIDDEN";
            EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0) << text;
            if (!weighed.insert(c.status + std::string(c.named.empty() ? "" : " named")).second)
                continue;
            const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
            EXPECT_EQ(tally.psscan_hidden, hidden ? 1u : 0u);
            EXPECT_EQ(tally.kernel_compromise(), hidden);
            if (hidden) {
                const IndicatorCollection indicators = collect_indicators(p.view);
                const auto finding =
                    std::find_if(indicators.findings.begin(), indicators.findings.end(), [&](const Finding& f) {
                        return f.type == "PROC_HIDDEN" && f.pid == subject->pid;
                    });
                ASSERT_NE(finding, indicators.findings.end());
                EXPECT_EQ(has(finding->evidence, "a word no live task holds: " + c.named), !c.named.empty())
                    << finding->evidence;
            }
        }
    }
}

// A listed task holding such a word stays visible: its row names the
// word, nothing is weighed. The shapes of an honest kernel's children
// lists read as on the clean guest, byte for byte: a parent between the
// two writes of list_add for its first child, init between the two writes
// with which a reparenting empties its children list, and the copy of a
// childless forker that dup_task_struct frees when it cannot get a stack
// (the forker's children list, whose head is not the copy's).
TEST(PsScanMarksCorpus, ListedTasksAndTheShapesAnHonestKernelPassesThroughAreNoMarks)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const PsScan clean = run_psscan(dresser.view);
    const std::string clean_text = text_of(clean);
    const Process* init = listed(*g, 1);
    ASSERT_NE(init, nullptr);
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    const std::uint64_t children = dresser.task("children");
    const std::uint64_t sibling = dresser.task("sibling");
    ASSERT_NE(u64_at(dresser.view, init->task_va + children), init->task_va + children) << "init has no children";

    // Listed, an exit state of 0x40.
    for (const Process* subject : subjects) {
        SCOPED_TRACE(subject->comm);
        const std::uint64_t t_pa = pa_of(dresser.view, subject->task_va);
        const PatchedGuest p(*g, {dresser.u32_at(subject->task_va + dresser.task("exit_state"), 0x40)}, true);
        const PsScan scan = run_psscan(p.view);
        const PsScanHit* hit = hit_at(scan, t_pa);
        ASSERT_NE(hit, nullptr);
        EXPECT_STREQ(psscan_status(*hit), "visible");
        EXPECT_EQ(hit->mark, "exit_state 0x40, bits outside EXIT_ZOMBIE and EXIT_DEAD");
        EXPECT_EQ(rows_of(scan), rows_of(clean));
        EXPECT_TRUE(has(lines_with(text_of(scan), fmt::format("{:#018x}", t_pa)), kNote)) << text_of(scan);
        EXPECT_FALSE(collect_threat_hunt_tally(p.view).kernel_compromise());
    }

    // The copy dup_task_struct frees: the running forker's bytes, its
    // children list the forker's own (empty) one.
    const auto childless = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.mm != 0 && p.pid == p.tgid && p.pid > 1 &&
               u64_at(dresser.view, p.task_va + children) == p.task_va + children;
    });
    ASSERT_NE(childless, g->processes.end());
    const std::uint64_t size = tarvelin::test::isf_type_size(dresser.view, "task_struct");
    std::string copy(size, '\0');
    ASSERT_TRUE(kva_read(dresser.view, childless->task_va, copy.data(), size));
    const auto put = [&](std::uint64_t at, const std::string& bytes) { copy.replace(at, bytes.size(), bytes); };
    put(dresser.task("__state"), le32(kRunning));
    put(dresser.task("on_rq"), le32(1));
    put(dresser.task("on_cpu"), le32(1));
    put(dresser.task("thread") + offset(dresser.view, "thread_struct", "fpu") + offset(dresser.view, "fpu", "fpstate"),
        le64(0));
    std::uint64_t copy_pa = 0;
    {
        std::string zeros(size, '\0'), read(size, '\x01');
        for (std::uint64_t pa = (g->layer->max_address() & ~std::uint64_t{0xffff}) - 0x10000; pa > (64ULL << 20);
             pa -= 0x10000)
            if (g->layer->read(pa, read.data(), size) == size && read == zeros) {
                copy_pa = pa;
                break;
            }
    }
    ASSERT_NE(copy_pa, 0u) << "no free memory for the copy";

    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* copy_status; // the copy's row, when the case lays it
    };
    const std::uint64_t lone = subjects.back()->task_va + children;
    const std::vector<Case> cases = {
        {"a lone process between list_add's writes for its first child",
         {dresser.u64_to(lone + 8, init->task_va + sibling)}, nullptr},
        {"init between the writes of INIT_LIST_HEAD reparenting its children away",
         {dresser.u64_to(init->task_va + children, init->task_va + children)}, nullptr},
        {"the copy a fork that could not get a stack freed", {{copy_pa, copy}}, "unstacked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, c.patches, true);
        const PsScan scan = run_psscan(p.view);
        const std::string text = text_of(scan);
        EXPECT_EQ(hidden_count(scan), 0) << text;
        EXPECT_FALSE(has(text, kNote)) << text;
        if (c.copy_status == nullptr) {
            EXPECT_EQ(text, clean_text);
            continue;
        }
        const PsScanHit* hit = hit_at(scan, copy_pa);
        ASSERT_NE(hit, nullptr) << text;
        EXPECT_STREQ(psscan_status(*hit), c.copy_status) << text;
        std::map<std::uint64_t, std::string> expected = rows_of(clean);
        expected[copy_pa] = c.copy_status;
        EXPECT_EQ(rows_of(scan), expected) << text;
    }
}

// guest-c's planted hidden task and credential thief, both off every list
// and each given the same word: both HIDDEN, named where the word is a
// mark, and the thief's root credential, shared with init, flagged. Where
// it is none, each is named by what its unlink left: list_del_rcu's poison
// in its prev beside an exit state of 0, as the test module left the
// hidden task's.
TEST(PsScanMarksCorpus, GuestCsPlantedPairWithAStructureWordIsHiddenAndTheThiefFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::uint64_t init = hex_value(g->planted_item("shared_cred")["source_task"]);
    const Process* kthreadd = listed(*g, 2);
    ASSERT_NE(kthreadd, nullptr);
    const std::vector<Planted> planted = planted_tasks(*g);
    const std::vector<Patch> off_lists = planted_off_every_list(*g, planted);
    for (const Word& w : words(kthreadd->task_va, init + dresser.task("sibling"))) {
        SCOPED_TRACE(w.what);
        std::vector<Patch> patches = off_lists;
        for (const Planted& task : planted)
            patches.push_back(w.write(dresser, task.task));
        const PatchedGuest p(*g, patches, true);
        expect_planted_hidden(p.view, planted, [&](std::uint64_t task) {
            const std::string named = w.named(dresser, task);
            return named.empty() ? std::string(tarvelin::test::task_words::kUnlinkWithoutExitMark) : named;
        });
        expect_thief_flagged(*g, p.view);
    }
}

// A copy of guest-c whose planted tasks are off every list with an exit
// state of 0x40, opened by the Engine: psscan.txt names the word on both
// HIDDEN rows, the thief's stolen credential is flagged, the indicators
// carry the word, and the verdict is SUSPICIOUS.
TEST(PsScanMarksCorpus, EverySummaryOfGuestCWeighsTheMarkedPair)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const std::vector<Patch> patches =
        planted_off_every_list(*g, planted_tasks(*g), [](const Dresser& on, std::uint64_t t) {
            return std::vector<Patch>{on.u32_at(t + on.task("exit_state"), 0x40)};
        });
    const tarvelin::test::ScratchDir dir("psscan-marks");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", patches));
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    const std::string named = "exit_state 0x40, bits outside EXIT_ZOMBIE and EXIT_DEAD";
    const std::string psscan = read("/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 2 NOT in the official process list (HIDDEN).\n")) << psscan;
    EXPECT_TRUE(has(psscan, "# 2 of the candidates hold a word of task_struct that no live task\n")) << psscan;
    EXPECT_FALSE(has(psscan, "; partial")) << psscan;
    const KernelView view = g->view();
    for (const Planted& task : planted_tasks(*g)) {
        const std::string row = lines_with(psscan, fmt::format("{:#018x}", pa_of(view, task.task)));
        EXPECT_TRUE(has(row, "  HIDDEN  ")) << task.what << "\n" << psscan;
        EXPECT_TRUE(has(row, kNote + named + ")\n")) << task.what << "\n" << psscan;
    }
    const std::string summary = read("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, ", 2 NOT in visible list (HIDDEN)")) << summary;
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
    const std::string creds = read("/sys/vavuvero/check_creds.txt");
    const std::string stolen = g->planted_item("shared_cred")["cred"].get<std::string>();
    EXPECT_TRUE(has(lines_with(creds, stolen), "SUSP")) << creds;
    const std::string indicators = read("/sys/vavuvero/indicators.csv");
    for (const Planted& task : planted_tasks(*g))
        EXPECT_TRUE(has(lines_with(lines_with(indicators, "PROC_HIDDEN"), fmt::format(",{},", task.pid)),
                        "a word no live task holds: " + named))
            << indicators;
    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 2) << snapshot["threat_hunt"].dump();
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
    EXPECT_EQ(nlohmann::json::parse(read("/json/vavuvero.json"))[0]["psscan_hidden"], 2);
}

} // namespace
