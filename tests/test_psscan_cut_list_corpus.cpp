// The hidden-task scan over a task list cut by damage. A kernel cannot run
// with its task list cut, so the tasks the walk of a cut list did not reach
// were lost to the walk, not hidden: where a gap remains between where the
// walks stopped, a carved task that another list of the kernel names and
// whose own place on the task list is intact reads unknown, the scan is
// partial and the verdict INCOMPLETE. The cuts are a task's forward link
// and a later task's back link, so that a gap remains whether the list is
// walked forward only or both ways. A task a rootkit took off the list
// stays HIDDEN beside such a gap, however its links are dressed, and its
// credential thief stays flagged; a list the walk back met reads as a whole
// one. A link at its own task, and an entry of pid 0 a walk found in zeroed
// memory, are no neighbours: damage, not an unlink.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/task_links.hpp"
#include "linux/system/pid_table.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::u64_at;

std::uint64_t tasks_offset(const KernelView& view) { return tarvelin::test::isf_offset(view, "task_struct", "tasks"); }

// The task's forward (next) or back (prev) task-list link zeroed.
Patch cut_next(const KernelView& view, std::uint64_t task) { return {pa_of(view, task + tasks_offset(view)), le64(0)}; }
Patch cut_prev(const KernelView& view, std::uint64_t task)
{
    return {pa_of(view, task + tasks_offset(view) + 8), le64(0)};
}
// The task's two task-list links set to point at `next` and `prev` (task
// addresses; 0: init_task).
Patch links_to(const KernelView& view, std::uint64_t task, std::uint64_t next, std::uint64_t prev)
{
    const std::uint64_t off = tasks_offset(view);
    const auto link = [&](std::uint64_t to) { return (to != 0 ? to : view.kernel->init_task_va) + off; };
    return {pa_of(view, task + off), le64(link(next)) + le64(link(prev))};
}

const PsScanHit* row_at(const PsScan& scan, std::uint64_t task_pa)
{
    const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                 [&](const PsScanHit& h) { return h.task_pa == task_pa; });
    return it == scan.hits.end() ? nullptr : &*it;
}

std::map<std::uint64_t, std::string> statuses(const PsScan& scan)
{
    std::map<std::uint64_t, std::string> rows;
    for (const PsScanHit& h : scan.hits)
        rows[h.task_pa] = psscan_status(h);
    return rows;
}

std::size_t count_status(const PsScan& scan, const std::string& status)
{
    return static_cast<std::size_t>(std::count_if(scan.hits.begin(), scan.hits.end(),
                                                  [&](const PsScanHit& h) { return psscan_status(h) == status; }));
}

std::size_t position_of(const std::vector<Process>& list, std::uint32_t pid)
{
    const auto it = std::find_if(list.begin(), list.end(), [&](const Process& p) { return p.pid == pid; });
    EXPECT_NE(it, list.end()) << "pid " << pid << " is not listed";
    return static_cast<std::size_t>(it - list.begin());
}

// The guest's clean process list matches its truth, pid for pid, but for
// the tasks planted hidden.
void expect_truth_listed(const GuestParts& g)
{
    std::set<std::uint32_t> hidden;
    if (std::filesystem::exists(g.dir / "truth" / "planted.json"))
        for (const nlohmann::json& item : g.planted("hidden_task"))
            hidden.insert(item["pid"].get<std::uint32_t>());
    std::set<std::uint32_t> truth;
    const nlohmann::json processes = g.truth_json("processes.json"); // kept alive for the loop
    for (const nlohmann::json& p : processes["processes"])
        if (hidden.count(p["pid"].get<std::uint32_t>()) == 0)
            truth.insert(p["pid"].get<std::uint32_t>());
    std::set<std::uint32_t> listed;
    for (const Process& p : g.processes)
        listed.insert(p.pid);
    EXPECT_EQ(listed, truth);
}

// guest-a cut at the task at `next_at` in its list (forward link) and the
// one at `prev_at` (back link): the walk forward stops after the first, the
// walk back after the second, and the tasks between them are not reached.
// By default a third and two thirds into the list.
struct TwoCuts {
    std::vector<Patch> patches;
    explicit TwoCuts(const GuestParts& g) : TwoCuts(g, g.processes.size() / 3, 2 * g.processes.size() / 3) {}
    TwoCuts(const GuestParts& g, std::size_t next_at, std::size_t prev_at)
    {
        const KernelView clean = g.view();
        patches = {cut_next(clean, g.processes.at(next_at).task_va), cut_prev(clean, g.processes.at(prev_at).task_va)};
    }
};

TEST(PsScanCutListCorpus, TheTasksInTheGapOfTwoCutsReadUnknownAndTheVerdictIsIncomplete)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    expect_truth_listed(*g);
    const KernelView clean = g->view();
    const PsScan sound = run_psscan(clean);
    ASSERT_EQ(sound.partial, "");
    ASSERT_EQ(count_status(sound, "HIDDEN"), 0u);
    const CredAudit clean_creds = run_cred_audit(clean);

    const PatchedGuest p(*g, TwoCuts(*g).patches, true);
    ASSERT_FALSE(p.task_list.closed);
    ASSERT_FALSE(p.task_list.met);
    // The tasks of the truth the walk did not reach, and their threads.
    std::set<std::uint64_t> reached;
    for (const Process& q : p.processes)
        reached.insert(q.task_va);
    std::set<std::uint64_t> unreached;
    for (const Process& q : g->processes)
        if (reached.count(q.task_va) == 0)
            unreached.insert(q.task_va);
    ASSERT_FALSE(unreached.empty());
    ASSERT_EQ(reached.size() + unreached.size(), g->processes.size());
    const std::shared_ptr<const TaskLinks> links = shared_task_links(clean);
    const auto owner = [&](std::uint64_t task) {
        const auto thread = links->threads.find(task);
        return thread != links->threads.end() ? thread->second : task;
    };

    const PsScan scan = run_psscan(p.view);
    EXPECT_EQ(scan.unavailable, "");
    const auto marked = static_cast<std::size_t>(
        std::count_if(scan.hits.begin(), scan.hits.end(), [](const PsScanHit& h) { return h.unreached; }));
    EXPECT_NE(scan.partial.find("the walk of the task list stopped at a cut: " + std::to_string(marked) +
                                " task(s) that other lists of the kernel name, still linked in the gap it left, "
                                "were not reached and are marked unknown"),
              std::string::npos)
        << scan.partial;
    // Every row reads as on the clean guest but those of the unreached
    // processes and their threads: unknown, not HIDDEN.
    std::size_t gap_rows = 0;
    for (const PsScanHit& before : sound.hits) {
        SCOPED_TRACE(before.comm);
        const PsScanHit* after = row_at(scan, before.task_pa);
        ASSERT_NE(after, nullptr);
        if (unreached.count(owner(before.task_va)) != 0) {
            ++gap_rows;
            EXPECT_STREQ(psscan_status(*after), "unknown");
            EXPECT_TRUE(after->unreached);
        } else {
            EXPECT_STREQ(psscan_status(*after), psscan_status(before));
        }
    }
    EXPECT_EQ(scan.hits.size(), sound.hits.size());
    EXPECT_GE(gap_rows, unreached.size());
    EXPECT_EQ(marked, gap_rows);
    EXPECT_EQ(count_status(scan, "HIDDEN"), 0u);
    const std::string text = render_vavuvero_psscan(scan.hits, scan.unavailable, scan.partial, scan.note);
    EXPECT_NE(text.find("; partial: the walk of the task list stopped at a cut"), std::string::npos) << text;
    EXPECT_NE(text.find("(off a cut task list, not reached by its walk)"), std::string::npos);
    // The PID allocator's comparison reads them as the scan does: every
    // unreached process and its threads unknown, none suspect.
    const std::string table = format_pidhashtable(p.view);
    const std::map<std::uint64_t, std::string> verdicts = tarvelin::test::pid_table_verdicts(table);
    std::size_t unknown_rows = 0;
    for (const PsScanHit& h : scan.hits)
        if (unreached.count(owner(h.task_va)) != 0) {
            const auto verdict = verdicts.find(h.task_va);
            ASSERT_NE(verdict, verdicts.end()) << h.comm << "\n" << table;
            EXPECT_EQ(verdict->second, "unknown") << h.comm;
            ++unknown_rows;
        }
    EXPECT_EQ(verdicts.size(), unknown_rows) << table;
    EXPECT_EQ(table.find("★ TASKS in PID xarray"), std::string::npos) << table;
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, table), std::vector<std::string>{});

    // The verdicts: no hidden task, the scan partial, INCOMPLETE.
    const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
    EXPECT_EQ(tally.psscan_hidden, 0u);
    EXPECT_EQ(tally.partial.count(std::string(kCheckPsscan)), 1u);
    EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Incomplete);
    // The snapshot weighs the processes' own memory as well (an RWX marker
    // of a process the walks reach): that part reads as on the clean guest.
    EXPECT_EQ(tally.snapshot_verdict(), collect_threat_hunt_tally(clean).snapshot_suspicious()
                                            ? ThreatHuntTally::Verdict::Suspicious
                                            : ThreatHuntTally::Verdict::Incomplete);
    const IndicatorCollection indicators = collect_indicators(p.view);
    EXPECT_TRUE(std::none_of(indicators.findings.begin(), indicators.findings.end(),
                             [](const Finding& f) { return f.type == "PROC_HIDDEN"; }));

    // The credentials of every process are audited, reached or not, and
    // flagged as on the clean guest.
    const CredAudit creds = run_cred_audit(p.view);
    std::set<std::uint64_t> audited;
    for (const CredShare& r : creds.records)
        audited.insert(r.tasks.begin(), r.tasks.end());
    for (const Process& q : g->processes)
        EXPECT_EQ(audited.count(q.task_va), 1u) << q.pid << " " << q.comm;
    EXPECT_EQ(count_cred_flags(creds.records, creds.shared_pids).total(),
              count_cred_flags(clean_creds.records, clean_creds.shared_pids).total());
}

// A task in the gap that only the PID allocator names (taken off its
// parent's children list and its css_set's list, its place on the task
// list intact), given init's credentials: not reached, and audited as a
// listed task is, so the root cred it shares with init is flagged.
TEST(PsScanCutListCorpus, AnUnreachedTaskSharingARootCredWithAListedOneIsFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const auto field = [&](const char* member) { return tarvelin::test::isf_offset(clean, "task_struct", member); };
    // A single-threaded, childless user process with two tasks on either
    // side of it, and the list cut around them.
    const Process* init = nullptr;
    const Process* user = nullptr;
    std::size_t at = 0;
    const std::vector<Process>& listed = g->processes;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Process& q = listed[i];
        if (q.pid == 1)
            init = &q;
        const KernelObject task(clean, "task_struct", q.task_va);
        const KRead<KernelObject> signal = task.deref("signal", "signal_struct");
        const std::uint64_t children = q.task_va + field("children");
        if (user == nullptr && i >= 2 && i + 2 < listed.size() && q.mm != 0 && q.pid == q.tgid && signal &&
            signal->i32("nr_threads").value_or(0) == 1 && u64_at(clean, children) == children) {
            user = &q;
            at = i;
        }
    }
    ASSERT_NE(init, nullptr);
    ASSERT_NE(user, nullptr) << "no single-threaded, childless user process inside the list";
    const TwoCuts cuts(*g, at - 2, at + 2);
    const PatchedGuest cut(*g, cuts.patches, true);
    ASSERT_TRUE(std::none_of(cut.processes.begin(), cut.processes.end(),
                             [&](const Process& r) { return r.task_va == user->task_va; }))
        << "the process is reached by a walk";
    const std::uint64_t uid_at =
        u64_at(clean, init->task_va + field("cred")) + tarvelin::test::isf_offset(clean, "cred", "uid");
    ASSERT_EQ(u64_at(clean, uid_at) & 0xffffffffU, 0u) << "init's uid is not 0";

    std::vector<Patch> patches = cuts.patches;
    for (const char* member : {"sibling", "cg_list"}) {
        const std::uint64_t node = user->task_va + field(member);
        const std::uint64_t next = u64_at(clean, node);
        const std::uint64_t prev = u64_at(clean, node + 8);
        patches.push_back({pa_of(clean, prev), le64(next)});
        patches.push_back({pa_of(clean, next + 8), le64(prev)});
        patches.push_back({pa_of(clean, node), le64(node) + le64(node)});
    }
    const std::uint64_t init_cred = u64_at(clean, init->task_va + field("cred"));
    for (const char* member : {"real_cred", "cred"})
        patches.push_back({pa_of(clean, user->task_va + field(member)), le64(init_cred)});
    const PatchedGuest p(*g, patches, true);

    const PsScan scan = run_psscan(p.view);
    const PsScanHit* row = row_at(scan, pa_of(clean, user->task_va));
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(psscan_status(*row), "unknown");
    EXPECT_TRUE(row->unreached);
    EXPECT_FALSE(row->from_links);
    EXPECT_EQ(count_status(scan, "HIDDEN"), 0u);

    const CredAudit creds = run_cred_audit(p.view);
    const auto shared = std::find_if(creds.records.begin(), creds.records.end(),
                                     [&](const CredShare& r) { return r.cred_va == init_cred; });
    ASSERT_NE(shared, creds.records.end());
    EXPECT_TRUE(shared->flagged) << format_check_creds(p.view);
    EXPECT_NE(std::find(shared->tasks.begin(), shared->tasks.end(), user->task_va), shared->tasks.end());
    EXPECT_EQ(creds.hidden_partial.find("could not be told hidden or not"), std::string::npos)
        << creds.hidden_partial;
    EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
}

// guest-c's hidden task (taken off the task list by list_del_rcu) and its
// credential thief, with the list cut on either side of them: a few tasks
// before the hidden task's old neighbour (forward link), and just after
// its other one (back link). However the rootkit dresses the hidden task's
// own links, it is not stranded in the gap: its old neighbours point past
// it, or none of them points at it. The PID allocator's comparison reads
// it suspect, and the thief unknown, as the scan does.
TEST(PsScanCutListCorpus, AHiddenTaskBesideAGapStaysHiddenAndItsThiefFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    expect_truth_listed(*g);
    const KernelView clean = g->view();
    const nlohmann::json hidden = g->planted_item("hidden_task");
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const std::uint64_t task = hex_value(hidden["task"]);
    const std::uint64_t prev = hex_value(hidden["prev_task"]);
    const std::uint64_t next = hex_value(hidden["next_task"]);
    const std::size_t before = position_of(g->processes, hidden["prev_pid"].get<std::uint32_t>());
    const std::size_t after = position_of(g->processes, hidden["next_pid"].get<std::uint32_t>());
    ASSERT_GE(before, 3u);
    ASSERT_LT(after + 1, g->processes.size()) << "no task follows the hidden task's old next neighbour";
    const std::uint64_t cut_before = g->processes[before - 3].task_va;
    const std::uint64_t cut_after = g->processes[after + 1].task_va;
    const std::vector<Patch> cuts = {cut_next(clean, cut_before), cut_prev(clean, cut_after)};
    const std::uint64_t off = tasks_offset(clean);

    struct Case {
        const char* what;
        std::vector<Patch> dressing;
        std::size_t hidden_rows;
    };
    const std::vector<Case> cases = {
        {"as planted (its back link poisoned)", {}, 1},
        {"its links back at its old neighbours, which point past it", {links_to(clean, task, next, prev)}, 1},
        // Its old previous neighbour is then unlinked by the same evidence:
        // the back link of the task it leads to is the hidden task's.
        {"that, and its old next neighbour pointing back at it",
         {links_to(clean, task, next, prev), {pa_of(clean, next + off + 8), le64(task + off)}},
         2},
        {"its links at the two cut tasks, which point at no task", {links_to(clean, task, cut_after, cut_before)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = cuts;
        patches.insert(patches.end(), c.dressing.begin(), c.dressing.end());
        const PatchedGuest p(*g, patches, true);
        ASSERT_FALSE(p.task_list.closed);
        ASSERT_FALSE(p.task_list.met);
        ASSERT_TRUE(std::none_of(p.processes.begin(), p.processes.end(),
                                 [&](const Process& q) { return q.task_va == hex_value(stolen["task"]); }))
            << "the thief is not in the gap";

        const PsScan scan = run_psscan(p.view);
        const PsScanHit* row = row_at(scan, hex_value(hidden["task_phys"]));
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(psscan_status(*row), "HIDDEN");
        EXPECT_EQ(count_status(scan, "HIDDEN"), c.hidden_rows);
        // The thief and the others in the gap are not reached, not hidden.
        const PsScanHit* thief = row_at(scan, hex_value(stolen["task_phys"]));
        ASSERT_NE(thief, nullptr);
        EXPECT_STREQ(psscan_status(*thief), "unknown");
        EXPECT_TRUE(thief->unreached);
        // The PID allocator's comparison reads each task as the scan does:
        // the hidden task suspect, the thief unknown.
        const std::string table = format_pidhashtable(p.view);
        const std::map<std::uint64_t, std::string> verdicts = tarvelin::test::pid_table_verdicts(table);
        EXPECT_EQ(verdicts.count(task) != 0 ? verdicts.at(task) : "", "suspect") << table;
        EXPECT_EQ(verdicts.count(hex_value(stolen["task"])) != 0 ? verdicts.at(hex_value(stolen["task"])) : "",
                  "unknown")
            << table;
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, table), std::vector<std::string>{});

        const CredAudit creds = run_cred_audit(p.view);
        const auto shared = std::find_if(creds.records.begin(), creds.records.end(),
                                         [&](const CredShare& r) { return r.cred_va == hex_value(stolen["cred"]); });
        ASSERT_NE(shared, creds.records.end());
        EXPECT_TRUE(shared->flagged) << format_check_creds(p.view);
        for (const char* sharer : {"task", "source_task"})
            EXPECT_NE(std::find(shared->tasks.begin(), shared->tasks.end(), hex_value(stolen[sharer])),
                      shared->tasks.end())
                << sharer;

        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, c.hidden_rows);
        EXPECT_NE(tally.creds_flagged, 0u);
        EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
    }
}

// One link cut, and the walk back met the forward walk: every task was
// reached, in the kernel's order, which is the clean guest's list; the
// scan reads as on the clean guest. Left with a gap (the same list, not
// met), it would say the walk stopped at a cut.
TEST(PsScanCutListCorpus, AListTheWalkBackMetReadsAsAWholeList)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const PsScan sound = run_psscan(clean);
    PatchedGuest p(*g, {cut_next(clean, g->processes[g->processes.size() / 2].task_va)});
    for (const bool met : {true, false}) {
        SCOPED_TRACE(met ? "met" : "a gap");
        TaskListStatus status;
        status.met = met;
        status.problem = "the task list does not come back to init_task";
        p.view.task_list = &status;
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(statuses(scan), statuses(sound));
        EXPECT_EQ(count_status(scan, "HIDDEN"), 0u);
        if (met)
            EXPECT_EQ(scan.partial, sound.partial);
        else
            EXPECT_NE(scan.partial.find("the walk of the task list stopped at a cut: 0 task(s)"), std::string::npos)
                << scan.partial;
    }
}

// The files that show the scan, from an Engine over a copy with two cuts:
// the scan partial in each, no HIDDEN row, no SUSPICIOUS verdict.
TEST(PsScanCutListCorpus, EveryFileShowingTheScanOfACutListMarksItPartial)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const tarvelin::test::ScratchDir dir("cut-list");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", TwoCuts(*g).patches));
    ASSERT_FALSE(engine->task_list_status.closed);
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    const std::string psscan = read("/sys/vavuvero/psscan.txt");
    EXPECT_NE(psscan.find("; partial: the walk of the task list stopped at a cut"), std::string::npos) << psscan;
    EXPECT_NE(psscan.find(" unknown "), std::string::npos);
    EXPECT_EQ(psscan.find("  HIDDEN  "), std::string::npos) << psscan;
    const std::string summary = read("/sys/vavuvero/vavuvero.txt");
    const std::size_t line = summary.find("psscan:");
    ASSERT_NE(line, std::string::npos) << summary;
    EXPECT_NE(summary.find(", 0 NOT in visible list (HIDDEN)\n                 PARTIAL — ", line), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("VERDICT: INCOMPLETE"), std::string::npos) << summary;
    const std::string triage = read("/sys/vavuvero/triage.txt");
    EXPECT_NE(triage.find("[verdict]\nINCOMPLETE — "), std::string::npos) << triage;
    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    // The snapshot weighs the processes' own memory as well: that part reads
    // as on the clean guest.
    EXPECT_EQ(snapshot["verdict"], collect_threat_hunt_tally(g->view()).snapshot_suspicious() ? "SUSPICIOUS"
                                                                                              : "incomplete")
        << snapshot.dump();
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 0);
    EXPECT_TRUE(snapshot["partial"].contains("psscan")) << snapshot["partial"].dump();
}

// The index in guest-a's list of a single-threaded user process with
// `margin` tasks on either side of it.
std::size_t user_process_inside(const GuestParts& g, std::size_t margin)
{
    const KernelView clean = g.view();
    for (std::size_t i = margin; i + margin < g.processes.size(); ++i) {
        const Process& q = g.processes[i];
        const KRead<KernelObject> signal = KernelObject(clean, "task_struct", q.task_va).deref("signal", "signal_struct");
        if (q.mm != 0 && q.pid == q.tgid && signal && signal->i32("nr_threads").value_or(0) == 1)
            return i;
    }
    ADD_FAILURE() << "no single-threaded user process inside the list";
    return margin;
}

// The physical address of `bytes` of zeroed memory in the dump, page
// aligned; 0 when it holds none.
std::uint64_t zeroed_run(const orvik::PhysicalLayer& layer, std::uint64_t bytes)
{
    constexpr std::uint64_t kPage = 4096;
    const std::string zero(kPage, '\0');
    std::string page(kPage, '\0');
    for (const orvik::PhysicalLayer::Range& range : layer.ranges()) {
        std::uint64_t run = 0;
        for (std::uint64_t at = (range.start + kPage - 1) / kPage * kPage; at + kPage <= range.start + range.length;
             at += kPage) {
            const bool zeroed = layer.read(at, page.data(), kPage) == kPage && page == zero;
            run = zeroed ? run + kPage : 0;
            if (run >= bytes && at + kPage - run != 0)
                return at + kPage - run;
        }
    }
    return 0;
}

// How guest-a patched reads the task at `task` (HIDDEN or unknown, the
// expected `status`), the only HIDDEN row when it is one: in psscan, in the
// PID allocator's comparison, in the verdict and in check_creds.txt's count
// of the tasks off the list.
void expect_only_row(const GuestParts& g, const std::vector<Patch>& patches, std::uint64_t task,
                     const std::string& status)
{
    const PatchedGuest p(g, patches, true);
    ASSERT_FALSE(p.task_list.closed);
    ASSERT_FALSE(p.task_list.met);
    ASSERT_TRUE(std::none_of(p.processes.begin(), p.processes.end(), [&](const Process& q) {
        return q.task_va == task;
    })) << "the task is listed";
    const bool hidden = status == "HIDDEN";
    const PsScan scan = run_psscan(p.view);
    const PsScanHit* row = row_at(scan, pa_of(g.view(), task));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(psscan_status(*row), status);
    EXPECT_EQ(row->unreached, !hidden);
    EXPECT_EQ(count_status(scan, "HIDDEN"), hidden ? 1u : 0u) << render_vavuvero_psscan(scan.hits);
    const std::string table = format_pidhashtable(p.view);
    const std::map<std::uint64_t, std::string> verdicts = tarvelin::test::pid_table_verdicts(table);
    EXPECT_EQ(verdicts.count(task) != 0 ? verdicts.at(task) : "", hidden ? "suspect" : "unknown") << table;
    EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, table), std::vector<std::string>{});
    const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
    EXPECT_EQ(tally.psscan_hidden, hidden ? 1u : 0u);
    EXPECT_EQ(tally.kernel_verdict(),
              hidden ? ThreatHuntTally::Verdict::Suspicious : ThreatHuntTally::Verdict::Incomplete);
    const auto unreached = static_cast<std::size_t>(
        std::count_if(scan.hits.begin(), scan.hits.end(), [](const PsScanHit& h) { return h.unreached; }));
    const std::string creds = format_check_creds(p.view);
    const std::string off_list =
        hidden ? fmt::format(" and 1 hidden one(s), {} not reached by the walk of the cut task list (unknown), ",
                             unreached)
               : fmt::format(" and {} not reached by the walk of the cut task list (unknown), ", unreached);
    EXPECT_NE(creds.find("across visible tasks" + off_list), std::string::npos) << creds.substr(0, 400);
}

// A task's link at itself is no neighbour pointing back at it, and a
// neighbour's link back at itself is damage in that neighbour, no unlink of
// the task beside it. Beside a gap, a task list_del_init took off the list
// (both its links at itself) stays HIDDEN, and so does one unlinked with
// its next neighbour's prev left at itself; a task with one link at itself
// whose neighbours still point at it, and the honest task before a listed
// one whose prev points at itself, are not reached, unknown.
TEST(PsScanCutListCorpus, SelfLinksBesideAGapTellUnlinkFromDamage)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::size_t at = user_process_inside(*g, 4);
    const auto task = [&](std::size_t i) { return g->processes.at(i).task_va; };
    const auto joined = [](std::vector<Patch> a, const std::vector<Patch>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Patch> cuts = TwoCuts(*g, at - 3, at + 3).patches;
    const std::uint64_t off = tasks_offset(clean);
    // The task's next (0) or prev (8) link at itself.
    const auto at_itself = [&](std::size_t i, std::uint64_t word) {
        return Patch{pa_of(clean, task(i) + off + word), le64(task(i) + off)};
    };
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"unlinked with list_del_init: its neighbours linked to each other, its links at itself",
         joined(cuts, {links_to(clean, task(at - 1), task(at + 1), task(at - 2)),
                       links_to(clean, task(at + 1), task(at + 2), task(at - 1)),
                       links_to(clean, task(at), task(at), task(at))}),
         "HIDDEN"},
        {"its prev at itself, its neighbours pointing at it", joined(cuts, {at_itself(at, 8)}), "unknown"},
        {"its next at itself, its neighbours pointing at it", joined(cuts, {at_itself(at, 0)}), "unknown"},
        // The walk back stops at the next task, whose prev points at itself.
        {"a cut before it, and its next neighbour's prev at itself", {cut_next(clean, task(at - 3)), at_itself(at + 1, 8)},
         "unknown"},
        {"unlinked, its previous neighbour linked past it, and its next neighbour's prev at itself",
         {cut_next(clean, task(at - 3)), links_to(clean, task(at - 1), task(at + 1), task(at - 2)),
          at_itself(at + 1, 8)},
         "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_only_row(*g, c.patches, task(at), c.status);
    }
}

// A cut link that leads into zeroed memory: the walk forward lists what it
// finds there, an entry of pid 0, which no task on the list has (the idle
// tasks hold it, and of them only init_task, the head, is on the list); the
// walk back does not, as the entry does not name the link the walk came
// from as its next. Such an entry is no neighbour: the task beside the cut
// is not reached, unknown, whichever walk wandered; a task unlinked beside
// it stays HIDDEN.
TEST(PsScanCutListCorpus, AWalkIntoZeroedMemoryFindsNoNeighbour)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::size_t at = user_process_inside(*g, 4);
    const auto task = [&](std::size_t i) { return g->processes.at(i).task_va; };
    const std::uint64_t off = tasks_offset(clean);
    const std::uint64_t zeroed = zeroed_run(*g->layer, 4 * 4096);
    ASSERT_NE(zeroed, 0u) << "no zeroed memory in the dump";
    const std::uint64_t into_zeroes = g->kctx.direct_map_base + zeroed + off;
    // The next (0) or prev (8) link of a task into the zeroed memory.
    const auto wander = [&](std::size_t i, std::uint64_t word) {
        return Patch{pa_of(clean, task(i) + off + word), le64(into_zeroes)};
    };
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        std::uint64_t task;
        const char* status;
        bool listed = true; // the zeroed entry
    };
    const std::vector<Case> cases = {
        {"the walk forward wanders, the walk back stops at a zero",
         {wander(at - 1, 0), cut_prev(clean, task(at + 2))}, task(at), "unknown"},
        {"the walk back wanders, the walk forward stops at a zero",
         {cut_next(clean, task(at - 2)), wander(at + 1, 8)}, task(at), "unknown", false},
        // list_del links its neighbours to each other (the next one's prev
        // still leads to the task before it); the damage then sends that
        // one's next astray.
        {"the walk forward wanders from the task before one unlinked",
         {wander(at - 1, 0), links_to(clean, task(at + 1), task(at + 2), task(at - 1)),
          cut_prev(clean, task(at + 3))},
         task(at), "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, c.patches, true);
        EXPECT_EQ(std::any_of(p.processes.begin(), p.processes.end(),
                              [&](const Process& q) { return q.task_va == into_zeroes - off && q.pid == 0; }),
                  c.listed);
        expect_only_row(*g, c.patches, c.task, c.status);
    }
}

} // namespace
