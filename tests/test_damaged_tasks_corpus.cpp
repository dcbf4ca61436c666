// guest-c with the structures that tell what a task is damaged or doctored,
// laid over the dump in memory: the hidden task stays HIDDEN whatever its
// name's padding says, whether the scan can carve it, and whatever tgid,
// exit mark or allocator slot one more write gives it, a stolen root
// credential kept only in `cred` is flagged, a credential thief that takes
// its source's pid stays flagged and the shared pid is flagged too, an
// unreadable credential
// pointer leaves the check partial, a broken area tree makes malfind and
// entropy partial, and a destroyed PID allocator leaves the exported
// counters empty rather than 0. guest-a with an area-tree root that is no
// node of its tree: partial, naming the pid, down to the summaries. guest-a
// with one thread list spliced into
// the task list, another group's thread list, or itself: the walk stops
// there and says so, without threads of other groups; a leader whose pid is
// damaged to 0 keeps its threads and is named as damage.
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/threads.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/json_export.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::symbol_pa;


std::uint64_t task_field(const KernelView& view, const char* member)
{
    return offset_of(view, "task_struct", member).value_or(0);
}

const GuestParts* guest_c() { return tarvelin::test::open_guest_parts("guest-c"); }


const PsScanHit* hit_of(const std::vector<PsScanHit>& hits, std::uint32_t pid)
{
    const auto it = std::find_if(hits.begin(), hits.end(), [&](const PsScanHit& h) { return h.pid == pid; });
    return it == hits.end() ? nullptr : &*it;
}

TEST(DamagedTasksCorpus, TheHiddenTaskStaysHiddenWhateverItsNameOrItsCarving)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json hidden = g->planted_item("hidden_task");
    const auto pid = hidden["pid"].get<std::uint32_t>();
    const std::uint64_t comm_pa = hex_value(hidden["task_phys"]) + task_field(g->view(), "comm");
    const std::string name = hidden["comm"].get<std::string>();
    struct Case {
        const char* what;
        std::string comm; // the 16 bytes written
        bool carved;
    };
    std::string trailing = name + '\0';
    trailing += std::string("XYZW0123456789", 16 - trailing.size());
    const std::vector<Case> cases = {
        {"bytes after the name's NUL", trailing, true},
        {"all 16 bytes used", std::string("0123456789abcdef"), true},
        // An empty name is carved too: a task is not judged by its name.
        {"an empty name", std::string(16, '\0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.comm.size(), 16u);
        const PatchedGuest p(*g, {{comm_pa, c.comm}});
        std::string why;
        const std::vector<PsScanHit> hits = scan_for_tasks(p.view, &why);
        EXPECT_EQ(why, "");
        const PsScanHit* hit = hit_of(hits, pid);
        ASSERT_NE(hit, nullptr);
        EXPECT_TRUE(hit->hidden());
        EXPECT_EQ(hit->from_allocator, !c.carved);
        EXPECT_EQ(hit->task_pa, hex_value(hidden["task_phys"]));
        // Nothing listed is called hidden.
        for (const PsScanHit& h : hits) {
            if (h.pid != pid) {
                EXPECT_FALSE(h.hidden()) << h.pid << " " << h.comm;
            }
        }
        // The verdicts read it: the summary and snapshot counters, and the
        // indicator list.
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, 1u);
        EXPECT_TRUE(tally.kernel_compromise());
        EXPECT_TRUE(tally.snapshot_suspicious());
        const IndicatorCollection indicators = collect_indicators(p.view);
        EXPECT_TRUE(std::any_of(indicators.findings.begin(), indicators.findings.end(), [&](const Finding& f) {
            return f.type == "PROC_HIDDEN" && f.pid == pid;
        }));
    }
}


// TASK_DEAD in a task's state word, EXIT_DEAD in its exit state.
constexpr std::uint32_t kTaskDead = 0x80;
constexpr std::uint32_t kExitDead = 0x10;

std::string le32(std::uint32_t value) { return le64(value).substr(0, 4); }

// The hidden task of guest-c, and the words a rootkit would write to hide
// it once more.
struct HiddenTask {
    std::uint32_t pid = 0;
    std::uint64_t task = 0, task_pa = 0;
    Patch other_tgid;  // its tgid set to the pid of a listed process
    Patch unallocated; // its PID allocator slot cleared
    Patch exit_dead;   // exit_state = EXIT_DEAD
    Patch task_dead;   // __state = TASK_DEAD
    Patch no_name;     // comm emptied
    std::vector<Patch> off_children; // taken off its parent's children list
    Patch on_cpu;      // the task CPU 0 runs
    // Dressed as a copy a fork is making or gave up on.
    Patch task_new;              // __state = TASK_NEW
    std::vector<Patch> never_ran; // off the run queues, no run time
    Patch borrowed_pid;          // thread_pid: the struct pid of a listed process
    Patch no_stack;              // stack = 0

    explicit HiddenTask(const GuestParts& g)
    {
        const KernelView view = g.view();
        const nlohmann::json hidden = g.planted_item("hidden_task");
        pid = hidden["pid"].get<std::uint32_t>();
        task = hex_value(hidden["task"]);
        task_pa = hex_value(hidden["task_phys"]);
        const std::uint32_t listed = hidden["prev_pid"].get<std::uint32_t>();
        EXPECT_TRUE(std::any_of(g.processes.begin(), g.processes.end(),
                                [&](const Process& p) { return p.pid == listed; }));
        other_tgid = {task_pa + task_field(view, "tgid"), le32(listed)};
        const std::uint64_t pid_struct = kva_read_u64(view, task + task_field(view, "thread_pid")).value_or(0);
        const std::uint64_t slot = tarvelin::test::pid_allocator_slot(view, pid_struct);
        EXPECT_NE(slot, 0u) << "the allocator holds no slot for the hidden task's struct pid";
        unallocated = {pa_of(view, slot), le64(0)};
        exit_dead = {task_pa + task_field(view, "exit_state"), le32(kExitDead)};
        task_dead = {task_pa + task_field(view, "__state"), le32(kTaskDead)};
        no_name = {task_pa + task_field(view, "comm"), std::string(16, '\0')};
        const std::uint64_t sibling = task + task_field(view, "sibling");
        const std::uint64_t next = kva_read_u64(view, sibling).value_or(0);
        const std::uint64_t prev = kva_read_u64(view, sibling + 8).value_or(0);
        EXPECT_NE(next, sibling) << "the hidden task is on no children list";
        off_children = {{pa_of(view, prev), le64(next)}, {pa_of(view, next + 8), le64(prev)}};
        // CPU 0's current_task: the per-CPU variable's offset in CPU 0's
        // per-CPU area.
        const orvik::SymbolInfo* current = view.symbols->find_symbol("current_task");
        EXPECT_NE(current, nullptr);
        const std::uint64_t area =
            kva_read_u64(view, symbol_address(view, "__per_cpu_offset").value_or(0)).value_or(0);
        on_cpu = {pa_of(view, area + (current ? current->address : 0)), le64(task)};
        task_new = {task_pa + task_field(view, "__state"), le32(kTaskStateNew)};
        const std::uint64_t se = task_pa + task_field(view, "se");
        never_ran = {{task_pa + task_field(view, "on_rq"), le32(0)},
                     {se + offset_of(view, "sched_entity", "sum_exec_runtime").value_or(0), le64(0)},
                     {se + offset_of(view, "sched_entity", "exec_start").value_or(0), le64(0)}};
        const auto lender = std::find_if(g.processes.begin(), g.processes.end(),
                                         [&](const Process& p) { return p.pid == listed; });
        const std::uint64_t prev_pid =
            lender == g.processes.end()
                ? 0
                : kva_read_u64(view, lender->task_va + task_field(view, "thread_pid")).value_or(0);
        EXPECT_NE(prev_pid, 0u);
        borrowed_pid = {task_pa + task_field(view, "thread_pid"), le64(prev_pid)};
        no_stack = {task_pa + task_field(view, "stack"), le64(0)};
    }
};

std::vector<Patch> joined(std::initializer_list<std::vector<Patch>> parts)
{
    std::vector<Patch> out;
    for (const std::vector<Patch>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One more write after the unlinking: a tgid borrowed from a listed
// process, the allocator slot cleared with exit marks faked, or the name
// emptied, and the task taken off its parent's children list too. It stays
// HIDDEN in the scan, the counters and the indicators: exit marks are not
// a release, which unhashes the task (see test_task_links_corpus.cpp).
TEST(DamagedTasksCorpus, OneMoreWriteDoesNotHideTheUnlinkedTask)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const HiddenTask h(*g);
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool carved;
        bool exited;
    };
    const std::vector<Case> cases = {
        {"a listed process's pid as its tgid", {h.other_tgid}, true, false},
        {"no allocator slot, EXIT_DEAD only", {h.unallocated, h.exit_dead}, true, false},
        {"no allocator slot, TASK_DEAD only", {h.unallocated, h.task_dead}, true, false},
        {"no allocator slot, both exit marks, still a child", {h.unallocated, h.exit_dead, h.task_dead}, true, false},
        {"no allocator slot, no name", {h.unallocated, h.no_name}, true, false},
        {"all of them", {h.other_tgid, h.unallocated, h.exit_dead, h.task_dead, h.no_name}, true, false},
        // Off the task and children lists with both exit marks, but still
        // hashed (a PID of its own) and on its css_set's list: not released.
        {"off both lists, both exit marks",
         joined({{h.unallocated, h.exit_dead, h.task_dead}, h.off_children}), true, false},
        {"off both lists, EXIT_DEAD only", joined({{h.unallocated, h.exit_dead}, h.off_children}), true, false},
        {"off both lists, EXIT_DEAD only, running on a CPU",
         joined({{h.unallocated, h.exit_dead, h.on_cpu}, h.off_children}), true, false},
        // Dressed as a fork's copy: its parent's children list and its
        // css_set's list still hold it, so it is no copy a fork is making.
        {"TASK_NEW, never run", joined({{h.task_new}, h.never_ran}), true, false},
        {"TASK_NEW, never run, another task's pid, no allocator slot",
         joined({{h.task_new, h.borrowed_pid, h.unallocated}, h.never_ran}), true, false},
        {"TASK_DEAD without an exit, no stack, another task's pid, no allocator slot",
         {h.task_dead, h.no_stack, h.borrowed_pid, h.unallocated}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, c.patches);
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                     [&](const PsScanHit& hit) { return hit.task_pa == h.task_pa; });
        ASSERT_NE(it, scan.hits.end());
        EXPECT_EQ(it->pid, h.pid);
        EXPECT_FALSE(it->visible);
        EXPECT_EQ(it->exited, c.exited);
        EXPECT_EQ(it->hidden(), !c.exited);
        EXPECT_EQ(it->from_links, !c.carved);
        EXPECT_EQ(std::count_if(scan.hits.begin(), scan.hits.end(), [](const PsScanHit& hit) { return hit.hidden(); }),
                  c.exited ? 0 : 1);
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, c.exited ? 0u : 1u);
        EXPECT_FALSE(tally.partial.contains(kCheckPsscan)) << tally.partial.at(std::string(kCheckPsscan));
        const IndicatorCollection indicators = collect_indicators(p.view);
        EXPECT_EQ(std::any_of(indicators.findings.begin(), indicators.findings.end(),
                              [&](const Finding& f) { return f.type == "PROC_HIDDEN" && f.pid == h.pid; }),
                  !c.exited);
    }
    // The borrowed tgid does not make the allocator take it for a thread.
    const PatchedGuest borrowed(*g, {h.other_tgid});
    const PidTableScan table = scan_pid_table(borrowed.view);
    EXPECT_TRUE(std::any_of(table.unlisted.begin(), table.unlisted.end(),
                            [&](const UnlistedTask& t) { return t.task == h.task; }))
        << format_pidhashtable(borrowed.view);
}

// A listed leader of several threads whose pid is damaged to 0: its threads
// are still its own by its thread list, nothing is hidden, and the scan is
// partial, naming the task.
TEST(DamagedTasksCorpus, ALeaderWithADamagedPidKeepsItsThreadsAndIsNamed)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const Process* leader = nullptr;
    std::vector<ThreadInfo> threads;
    for (const Process& p : g->processes) {
        std::vector<ThreadInfo> these = enumerate_threads(clean, p);
        if (these.size() > threads.size()) {
            leader = &p;
            threads = std::move(these);
        }
    }
    ASSERT_NE(leader, nullptr);
    ASSERT_GE(threads.size(), 3u) << "guest-a has no process with threads";
    // The clean guest hides nothing.
    const PsScan sound = run_psscan(clean);
    EXPECT_EQ(sound.unavailable, "");
    EXPECT_EQ(sound.partial, "");
    EXPECT_EQ(std::count_if(sound.hits.begin(), sound.hits.end(), [](const PsScanHit& hit) { return hit.hidden(); }),
              0);

    const PatchedGuest p(*g, {{pa_of(clean, leader->task_va + task_field(clean, "pid")), le32(0)}}, true);
    ASSERT_TRUE(std::any_of(p.processes.begin(), p.processes.end(),
                            [&](const Process& q) { return q.task_va == leader->task_va && q.pid == 0; }));
    const PsScan scan = run_psscan(p.view);
    EXPECT_EQ(scan.unavailable, "");
    EXPECT_NE(scan.partial.find("pid 0 tgid " + std::to_string(leader->tgid) + " (" + leader->comm + ")"),
              std::string::npos)
        << scan.partial;
    for (const PsScanHit& hit : scan.hits)
        EXPECT_FALSE(hit.hidden()) << hit.pid << " " << hit.comm;
    for (const ThreadInfo& t : threads) {
        const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                     [&](const PsScanHit& hit) { return hit.task_pa == pa_of(clean, t.task_va); });
        ASSERT_NE(it, scan.hits.end()) << t.tid;
        EXPECT_TRUE(it->visible) << t.tid;
    }
    const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
    EXPECT_EQ(tally.psscan_hidden, 0u);
    ASSERT_TRUE(tally.partial.contains(kCheckPsscan));
    EXPECT_NE(tally.partial.at(std::string(kCheckPsscan)).find(leader->comm), std::string::npos);
    EXPECT_FALSE(tally.kernel_compromise());
    // The snapshot weighs what it weighs on the clean guest, no more.
    EXPECT_EQ(tally.snapshot_suspicious(), collect_threat_hunt_tally(clean).snapshot_suspicious());
    const IndicatorCollection indicators = collect_indicators(p.view);
    EXPECT_FALSE(std::any_of(indicators.findings.begin(), indicators.findings.end(),
                             [](const Finding& f) { return f.type == "PROC_HIDDEN"; }));
}

// The audit is whole and its first record is the stolen root credential,
// flagged, with the thief and its source among its tasks.
void expect_stolen_cred_first(const KernelView& view, const CredAudit& audit, const nlohmann::json& stolen)
{
    EXPECT_EQ(audit.shortfall(), "");
    ASSERT_FALSE(audit.records.empty());
    const CredShare& top = audit.records.front();
    ASSERT_TRUE(top.flagged) << format_check_creds(view);
    EXPECT_EQ(top.cred_va, hex_value(stolen["cred"]));
    for (const char* task : {"task", "source_task"})
        EXPECT_NE(std::find(top.tasks.begin(), top.tasks.end(), hex_value(stolen[task])), top.tasks.end()) << task;
}

TEST(DamagedTasksCorpus, AStolenRootCredentialKeptOnlyInCredIsFlagged)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const auto pid = stolen["pid"].get<std::uint32_t>();
    // real_cred back to the task's own credentials: only `cred` is init's.
    const PatchedGuest p(*g, {{hex_value(stolen["task_phys"]) + task_field(g->view(), "real_cred"),
                          le64(hex_value(stolen["old_real_cred"]))}});
    const CredAudit audit = run_cred_audit(p.view);
    expect_stolen_cred_first(p.view, audit, stolen);
    const CredShare& top = audit.records.front();
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), pid), top.pids.end());
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), stolen["source_pid"].get<std::uint32_t>()), top.pids.end());
    // The task's own credentials are a record of their own, not flagged.
    const auto own = std::find_if(audit.records.begin(), audit.records.end(),
                                  [&](const CredShare& r) { return r.cred_va == hex_value(stolen["old_real_cred"]); });
    ASSERT_NE(own, audit.records.end());
    EXPECT_FALSE(own->flagged);
    EXPECT_EQ(own->uid, stolen["old_uid"].get<std::uint32_t>());
}

// A task's pid is one write away from any other's: the sharers of a
// credential are told apart by their task addresses, so the thief that
// takes init's pid stays flagged, and a pid two listed tasks hold is
// flagged in its own right.
TEST(DamagedTasksCorpus, SharersAreTasksNotPidsAndASharedPidIsFlagged)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const std::uint64_t thief = hex_value(stolen["task"]);
    const auto source_pid = stolen["source_pid"].get<std::uint32_t>();
    const std::uint64_t source = hex_value(stolen["source_task"]);
    // Two user processes other than the two sharers.
    std::vector<const Process*> users;
    for (const Process& p : g->processes)
        if (p.mm != 0 && p.task_va != thief && p.task_va != source && users.size() < 2)
            users.push_back(&p);
    ASSERT_EQ(users.size(), 2u);
    const std::uint64_t pid_off = task_field(clean, "pid");
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        std::uint32_t shared_pid; // 0: none
    };
    const std::vector<Case> cases = {
        {"as planted", {}, 0},
        {"the thief takes its source's pid", {{hex_value(stolen["task_phys"]) + pid_off, le32(source_pid)}}, source_pid},
        {"a user process takes another's pid", {{pa_of(clean, users[0]->task_va + pid_off), le32(users[1]->pid)}},
         users[1]->pid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, c.patches, true);
        const CredAudit audit = run_cred_audit(p.view);
        expect_stolen_cred_first(p.view, audit, stolen);
        EXPECT_EQ(std::count_if(audit.records.begin(), audit.records.end(), [](const CredShare& r) { return r.flagged; }),
                  1);
        ASSERT_EQ(audit.shared_pids.size(), c.shared_pid != 0 ? 1u : 0u);
        const std::string text = format_check_creds(p.view);
        const IndicatorCollection indicators = collect_indicators(p.view);
        const bool shared_found = std::any_of(indicators.findings.begin(), indicators.findings.end(),
                                              [&](const Finding& f) { return f.type == "TASK_PID_SHARED"; });
        EXPECT_EQ(shared_found, c.shared_pid != 0);
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.creds_flagged, c.shared_pid != 0 ? 2u : 1u);
        if (c.shared_pid == 0)
            continue;
        EXPECT_EQ(audit.shared_pids[0].pid, c.shared_pid);
        EXPECT_EQ(audit.shared_pids[0].tasks.size(), 2u);
        EXPECT_NE(text.find("★ SUSP    pid " + std::to_string(c.shared_pid) + " is held by 2 listed tasks"),
                  std::string::npos)
            << text;
    }
}

TEST(DamagedTasksCorpus, AnUnreadableCredentialPointerIsNotCheckedNeverRoot)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    // Two user processes whose task address leads nowhere the dump holds.
    std::vector<Process> processes = g->processes;
    std::size_t moved = 0;
    for (Process& p : processes)
        if (p.mm != 0 && moved < 2) {
            p.task_va = 0xffffc90000000000ULL + 0x1000 * moved++;
        }
    ASSERT_EQ(moved, 2u);
    KernelView view = g->view();
    view.processes = &processes;
    const CredAudit audit = run_cred_audit(view);
    EXPECT_EQ(audit.unread_pointers, 2u);
    EXPECT_NE(audit.shortfall().find("2 of "), std::string::npos) << audit.shortfall();
    EXPECT_NE(format_check_creds(view).find("; partial: 2 of "), std::string::npos) << format_check_creds(view);
    // The planted sharing is still flagged, and nothing else.
    const auto flagged = std::count_if(audit.records.begin(), audit.records.end(),
                                       [](const CredShare& r) { return r.flagged; });
    EXPECT_LE(flagged, 1);
}

// The root node of a process's area tree.
std::uint64_t area_tree_root(const KernelView& view, const Process& process)
{
    const KernelObject mm(view, "mm_struct", process.mm);
    return mm.embedded("mm_mt", "maple_tree")->u64("ma_root").value_or(0);
}

TEST(DamagedTasksCorpus, ABrokenAreaTreeMakesMalfindAndEntropyPartialWithTheCount)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json region = g->planted_item("anon_exec_region");
    const auto pid = region["pid"].get<std::uint32_t>();
    const auto it = std::find_if(g->processes.begin(), g->processes.end(),
                                 [&](const Process& p) { return p.pid == pid; });
    ASSERT_NE(it, g->processes.end());
    const std::uint64_t root = area_tree_root(g->view(), *it);
    ASSERT_TRUE(root & 2) << std::hex << root;
    const std::uint64_t node = root & ~std::uint64_t{0xff};
    // The node's second pivot below its first: the tree is out of order.
    const std::uint64_t first_pivot = orvik::linux::kva_read_u64(g->view(), node + 8).value_or(0);
    ASSERT_GT(first_pivot, 1u);

    struct Case {
        const char* what;
        std::vector<Patch> patches;
    };
    const std::uint64_t mt_root_pa = pa_of(g->view(), it->mm + offset_of(g->view(), "mm_struct", "mm_mt").value_or(0) +
                                                           offset_of(g->view(), "maple_tree", "ma_root").value_or(0));
    const std::vector<Case> cases = {
        {"a broken pivot", {{pa_of(g->view(), node + 16), le64(1)}}},
        {"a zero root", {{mt_root_pa, le64(0)}}},
        {"a garbage root", {{mt_root_pa, le64(0x4141414141414141ULL)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, c.patches);
        VmaWalk walk;
        find_malfind(p.view, *it, &walk);
        EXPECT_NE(walk.damaged, "");
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        for (const std::string_view check : {kCheckMalfind, kCheckEntropy}) {
            const auto partial = tally.partial.find(check);
            ASSERT_NE(partial, tally.partial.end()) << check;
            EXPECT_TRUE(partial->second.starts_with("1 process(es) whose memory-area tree could not be walked whole (pid " +
                                                    std::to_string(pid)))
                << partial->second;
        }
        EXPECT_FALSE(tally.complete());
    }
    // The undamaged guest walks every tree whole.
    const ThreatHuntTally clean = collect_threat_hunt_tally(g->view());
    EXPECT_FALSE(clean.partial.contains(kCheckMalfind));
    EXPECT_FALSE(clean.partial.contains(kCheckEntropy));
}

// guest-a with one process's area-tree root pointed at memory that is no
// node of that tree, tagged as a node: the mm itself, another process's
// tree, a node type no range tree holds. No area is read from it, and
// every check over the areas says PARTIAL naming the pid, down to the
// summaries; the maps file says why it is empty.
TEST(DamagedTasksCorpus, AnAreaRootThatIsNoNodeOfItsTreeIsPartialNamingThePid)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    // Two user processes, each with a memory descriptor of its own.
    std::vector<const Process*> users;
    for (const Process& p : g->processes) {
        const auto shared = std::count_if(g->processes.begin(), g->processes.end(),
                                          [&](const Process& q) { return q.mm == p.mm; });
        if (p.mm != 0 && shared == 1 && users.size() < 2)
            users.push_back(&p);
    }
    ASSERT_EQ(users.size(), 2u);
    const Process& victim = *users[0];
    const std::uint64_t root = area_tree_root(clean, victim);
    const std::uint64_t other_root = area_tree_root(clean, *users[1]);
    ASSERT_TRUE(root & 2) << std::hex << root;
    const std::uint64_t root_pa =
        pa_of(clean, victim.mm + offset_of(clean, "mm_struct", "mm_mt").value_or(0) +
                         offset_of(clean, "maple_tree", "ma_root").value_or(0));
    const std::string pid_text = "(pid " + std::to_string(victim.pid) + ": ";
    const std::string partial = "1 process(es) whose memory-area tree could not be walked whole " + pid_text;

    struct Case {
        const char* what;
        std::uint64_t root;
    };
    const std::vector<Case> cases = {
        {"the mm itself, tagged as the real root is", (victim.mm & ~std::uint64_t{0xff}) | (root & 0xff)},
        {"another process's area tree", other_root},
        {"a node type no range tree holds (dense)", (victim.mm & ~std::uint64_t{0xff}) | 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, {{root_pa, le64(c.root)}});
        VmaWalk walk;
        EXPECT_TRUE(enumerate_vmas(p.view, victim, &walk).empty());
        EXPECT_NE(walk.damaged, "");
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        for (const std::string_view check : {kCheckMalfind, kCheckEntropy}) {
            const auto found = tally.partial.find(check);
            ASSERT_NE(found, tally.partial.end()) << check;
            EXPECT_TRUE(found->second.starts_with(partial)) << found->second;
        }
        for (const std::string& file : {gen_maps(p.view, victim), format_proc_malfind(p.view, victim),
                                        format_proc_entropy(p.view, victim)})
            EXPECT_NE(file.find("; partial: " + partial), std::string::npos) << file;
    }

    // The summaries, on the first case.
    const PatchedGuest p(*g, {{root_pa, le64(cases[0].root)}});
    EXPECT_NE(format_vavuvero_summary(p.view).find("PARTIAL — " + partial), std::string::npos);
    const std::string snapshot = format_forensic_snapshot_txt(p.view);
    EXPECT_NE(snapshot.find("PARTIAL — " + partial), std::string::npos) << snapshot;
    const nlohmann::json doc = nlohmann::json::parse(format_forensic_snapshot_json(p.view));
    EXPECT_TRUE(doc["partial"][std::string(kCheckMalfind)].get<std::string>().starts_with(partial)) << doc.dump();
    const std::string triage = format_vavuvero_triage(p.view);
    EXPECT_NE(triage.find("partial: malfind — " + partial), std::string::npos) << triage;

    // The undamaged guest: whole walks, no note anywhere.
    VmaWalk whole;
    EXPECT_FALSE(enumerate_vmas(clean, victim, &whole).empty());
    EXPECT_EQ(whole.damaged, "");
    EXPECT_EQ(gen_maps(clean, victim).find("; "), std::string::npos);
    EXPECT_EQ(format_vavuvero_triage(clean).find("partial: malfind"), std::string::npos);
}

// The PID allocator destroyed: the hidden-task scan is partial, not
// unchecked, and still counts guest-c's planted hidden task, which its
// parent's children list holds; the exports give that count and the
// SUSPICIOUS verdict, and the PID table names the damage without judging
// the task list by it.
TEST(DamagedTasksCorpus, ADestroyedPidAllocatorLeavesTheHiddenTaskCounted)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t at = offset_of(clean, "pid_namespace", "idr").value_or(0) +
                             offset_of(clean, "idr", "idr_rt").value_or(0) +
                             offset_of(clean, "xarray", "xa_head").value_or(8);
    const PatchedGuest p(*g, {{symbol_pa(clean, "init_pid_ns") + at, le64(0xdead000000000000ULL)}});

    const std::string csv = format_vavuvero_csv(p.view);
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    std::vector<std::string> fields;
    for (std::size_t start = 0, comma;; start = comma + 1) {
        comma = row.find_first_of(",\r", start);
        fields.push_back(row.substr(start, comma - start));
        if (comma == std::string::npos || row[comma] == '\r')
            break;
    }
    const std::size_t planted = g->planted("hidden_task").size();
    ASSERT_NE(planted, 0u);
    ASSERT_GE(fields.size(), 3u) << csv;
    EXPECT_EQ(fields[2], std::to_string(planted)) << csv;
    const nlohmann::json doc = nlohmann::json::parse(format_vavuvero_json(p.view));
    EXPECT_EQ(doc[0]["psscan_hidden"], planted) << doc.dump();
    EXPECT_FALSE(doc[0]["malfind_total"].is_null()) << doc.dump();
    EXPECT_EQ(doc[0]["verdict"], "SUSPICIOUS") << doc.dump();
    for (const nlohmann::json& check : doc[0]["not_checked"])
        EXPECT_NE(check, "psscan") << doc.dump();

    const std::string table = format_pidhashtable(p.view);
    EXPECT_NE(table.find("the PID table could not be read"), std::string::npos) << table;
    EXPECT_NE(table.find("damage in the dump"), std::string::npos) << table;
    EXPECT_EQ(table.find("rootkit-suspect"), std::string::npos) << table;
    EXPECT_EQ(table.find("Leaders only in pslist"), std::string::npos) << table;

    // The undamaged guest exports the same count.
    const nlohmann::json sound = nlohmann::json::parse(format_vavuvero_json(clean));
    EXPECT_EQ(sound[0]["psscan_hidden"], planted) << sound.dump();
}

// The N of "# Total: N threads across ...".
std::uint64_t total_of(const std::string& text)
{
    return std::stoull(text.substr(std::string("# Total: ").size()));
}

TEST(DamagedTasksCorpus, ASplicedThreadListStopsPartialWithoutOtherGroupsThreads)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t thread_node = task_field(clean, "thread_node");
    const std::uint64_t tasks = task_field(clean, "tasks");
    ASSERT_NE(thread_node, 0u);
    // A user process led by itself, init, and another listed task.
    const auto init = std::find_if(g->processes.begin(), g->processes.end(), [](const Process& p) { return p.pid == 1; });
    ASSERT_NE(init, g->processes.end());
    const Process* leader = nullptr;
    const Process* other = nullptr;
    for (const Process& p : g->processes) {
        if (p.mm == 0 || p.pid == 1)
            continue;
        (leader == nullptr ? leader : other) = &p;
        if (other != nullptr)
            break;
    }
    ASSERT_NE(other, nullptr);
    std::string why;
    const std::size_t clean_threads = enumerate_threads(clean, *leader, &why).size();
    ASSERT_EQ(why, "");

    const std::uint64_t link_pa = pa_of(clean, leader->task_va + thread_node);
    struct Case {
        const char* what;
        std::uint64_t next; // the leader's thread_node.next
    };
    const Case cases[] = {
        {"spliced into the task list", other->task_va + tasks},
        {"spliced into init's thread list", init->task_va + thread_node},
        {"looping on itself", leader->task_va + thread_node},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, {{link_pa, le64(c.next)}});
        std::string partial;
        const std::vector<ThreadInfo> threads = enumerate_threads(p.view, *leader, &partial);
        EXPECT_NE(partial, "");
        EXPECT_LE(threads.size(), clean_threads);
        for (const ThreadInfo& t : threads)
            EXPECT_EQ(t.tgid, leader->tgid) << t.tid;
        const std::string text = format_global_threads(p.view);
        EXPECT_NE(text.find("; partial: 1 thread list(s) could not be walked whole (pid " +
                            std::to_string(leader->pid) + ": "),
                  std::string::npos)
            << text.substr(0, 400);
        EXPECT_NE(format_proc_threads(p.view, *leader).find("; partial: "), std::string::npos);
        // Every process keeps only its own threads: init is nobody's thread.
        for (const Process& process : g->processes)
            for (const ThreadInfo& t : enumerate_threads(p.view, process))
                EXPECT_EQ(t.tgid, process.tgid) << process.pid << " " << t.tid;
        EXPECT_LE(total_of(text), total_of(format_global_threads(clean)));
    }
}

// A copy of guest-c whose hidden task is disguised by every write at once
// (another group's tgid, no allocator slot, both exit marks, no name) and
// whose credential thief took init's pid, opened by the Engine: the HIDDEN
// row, the flagged credential and the shared pid reach psscan.txt,
// check_creds.txt, the summary, the snapshot and the indicators.
TEST(DamagedTasksCorpus, TheDisguisedTaskAndThePidThiefReachEveryView)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const HiddenTask h(*g);
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const auto source_pid = stolen["source_pid"].get<std::uint32_t>();
    const std::vector<Patch> patches = {
        h.other_tgid, h.unallocated, h.exit_dead, h.task_dead, h.no_name,
        {hex_value(stolen["task_phys"]) + task_field(g->view(), "pid"), le32(source_pid)}};
    const tarvelin::test::ScratchDir dir("disguised");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", patches));
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    const auto has = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    const std::string pid = std::to_string(h.pid);

    const std::string psscan = read("/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, "# 1 NOT in the official process list (HIDDEN).") ||
                has(psscan, ", 1 NOT in the official process list (HIDDEN)."))
        << psscan.substr(0, 2000);
    bool row = false;
    for (std::size_t at = 0, end; at < psscan.size(); at = end + 1) {
        end = std::min(psscan.find('\n', at), psscan.size());
        const std::string line = psscan.substr(at, end - at);
        std::istringstream fields(line);
        std::string row_pid, tgid, status;
        fields >> row_pid >> tgid >> status;
        row |= row_pid == pid && status == "HIDDEN";
    }
    EXPECT_TRUE(row) << psscan.substr(0, 3000);

    const std::string summary = read("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, "NOT in visible list (HIDDEN)")) << summary;
    EXPECT_TRUE(has(summary, ", 1 NOT in visible list (HIDDEN)")) << summary;
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;

    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 1) << snapshot["threat_hunt"].dump();
    EXPECT_EQ(snapshot["threat_hunt"]["creds_suspicious"], 2) << snapshot["threat_hunt"].dump();
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
    EXPECT_FALSE(snapshot["partial"].contains("psscan")) << snapshot["partial"].dump();

    const std::string indicators = read("/sys/vavuvero/indicators.txt");
    EXPECT_TRUE(has(indicators, "PROC_HIDDEN")) << indicators;
    EXPECT_TRUE(has(indicators, "TASK_PID_SHARED")) << indicators;
    EXPECT_TRUE(has(indicators, "KERNEL_CRED_SHARING")) << indicators;

    const std::string creds = read("/sys/vavuvero/check_creds.txt");
    EXPECT_TRUE(has(creds, "pid " + std::to_string(source_pid) + " is held by 2 listed tasks")) << creds;
    const std::size_t cred_row = creds.find(stolen["cred"].get<std::string>());
    ASSERT_NE(cred_row, std::string::npos) << creds;
    EXPECT_TRUE(has(creds.substr(cred_row, creds.find('\n', cred_row) - cred_row), "SUSP")) << creds;
}

} // namespace
