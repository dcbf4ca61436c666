// guest-c with the structures that tell what a task is damaged or doctored,
// laid over the dump in memory: the hidden task stays HIDDEN whatever its
// name's padding says or whether the scan can carve it, a stolen root
// credential kept only in `cred` is flagged, an unreadable credential
// pointer leaves the check partial, a broken area tree makes malfind and
// entropy partial, and a destroyed PID allocator leaves the exported
// counters empty rather than 0. guest-a with an area-tree root that is no
// node of its tree: partial, naming the pid, down to the summaries. guest-a
// with one thread list spliced into
// the task list, another group's thread list, or itself: the walk stops
// there and says so, without threads of other groups.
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
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::symbol_pa;


std::uint64_t task_field(const KernelView& view, const char* member)
{
    return offset_of(view, "task_struct", member).value_or(0);
}

const GuestParts* guest_c() { return tarvelin::test::open_guest_parts("guest-c"); }

// The view of guest-c with its dump patched.
struct Patched {
    PatchedLayer layer;
    KernelView view;
    Patched(const GuestParts& g, std::vector<Patch> patches) : layer(*g.layer, std::move(patches)), view(g.view())
    {
        view.layer = &layer;
    }
};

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
        // An empty name is not carved; the PID allocator still names the task.
        {"an empty name", std::string(16, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.comm.size(), 16u);
        const Patched p(*g, {{comm_pa, c.comm}});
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

// The allocator no longer names the hidden task (its struct pid lost the
// link to it): a task that is merely asleep stays hidden; only one that ran
// to its end is an exited remnant.
TEST(DamagedTasksCorpus, OnlyATaskThatRanToItsEndIsExited)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json hidden = g->planted_item("hidden_task");
    const auto pid = hidden["pid"].get<std::uint32_t>();
    const std::uint64_t task_pa = hex_value(hidden["task_phys"]);
    const std::uint64_t pid_struct =
        orvik::linux::kva_read_u64(clean, hex_value(hidden["task"]) + task_field(clean, "thread_pid")).value_or(0);
    ASSERT_NE(pid_struct, 0u);
    const Patch unnamed{pa_of(clean, pid_struct + offset_of(clean, "pid", "tasks").value_or(0)), le64(0)};
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool exited;
    };
    const std::vector<Case> cases = {
        {"asleep, no longer named", {unnamed}, false},
        {"with an exit state, no longer named",
         {unnamed, {task_pa + task_field(clean, "exit_state"), std::string("\x10\0\0\0", 4)}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Patched p(*g, c.patches);
        std::string why;
        const std::vector<PsScanHit> hits = scan_for_tasks(p.view, &why);
        EXPECT_EQ(why, "");
        const PsScanHit* hit = hit_of(hits, pid);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->exited, c.exited);
        EXPECT_EQ(hit->hidden(), !c.exited);
    }
}

TEST(DamagedTasksCorpus, AStolenRootCredentialKeptOnlyInCredIsFlagged)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const auto pid = stolen["pid"].get<std::uint32_t>();
    // real_cred back to the task's own credentials: only `cred` is init's.
    const Patched p(*g, {{hex_value(stolen["task_phys"]) + task_field(g->view(), "real_cred"),
                          le64(hex_value(stolen["old_real_cred"]))}});
    const CredAudit audit = run_cred_audit(p.view);
    EXPECT_EQ(audit.shortfall(), "");
    ASSERT_FALSE(audit.records.empty());
    const CredShare& top = audit.records.front();
    ASSERT_TRUE(top.flagged) << format_check_creds(p.view);
    EXPECT_EQ(top.cred_va, hex_value(stolen["cred"]));
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), pid), top.pids.end());
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), stolen["source_pid"].get<std::uint32_t>()), top.pids.end());
    // The task's own credentials are a record of their own, not flagged.
    const auto own = std::find_if(audit.records.begin(), audit.records.end(),
                                  [&](const CredShare& r) { return r.cred_va == hex_value(stolen["old_real_cred"]); });
    ASSERT_NE(own, audit.records.end());
    EXPECT_FALSE(own->flagged);
    EXPECT_EQ(own->uid, stolen["old_uid"].get<std::uint32_t>());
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
        const Patched p(*g, c.patches);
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
        const Patched p(*g, {{root_pa, le64(c.root)}});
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
    const Patched p(*g, {{root_pa, le64(cases[0].root)}});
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

TEST(DamagedTasksCorpus, ADestroyedPidAllocatorLeavesTheExportedCountersEmpty)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t at = offset_of(clean, "pid_namespace", "idr").value_or(0) +
                             offset_of(clean, "idr", "idr_rt").value_or(0) +
                             offset_of(clean, "xarray", "xa_head").value_or(8);
    const Patched p(*g, {{symbol_pa(clean, "init_pid_ns") + at, le64(0xdead000000000000ULL)}});

    const std::string csv = format_vavuvero_csv(p.view);
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    std::vector<std::string> fields;
    for (std::size_t start = 0, comma;; start = comma + 1) {
        comma = row.find_first_of(",\r", start);
        fields.push_back(row.substr(start, comma - start));
        if (comma == std::string::npos || row[comma] == '\r')
            break;
    }
    ASSERT_GE(fields.size(), 3u) << csv;
    EXPECT_EQ(fields[2], "") << csv;
    const nlohmann::json doc = nlohmann::json::parse(format_vavuvero_json(p.view));
    EXPECT_TRUE(doc[0]["psscan_hidden"].is_null()) << doc.dump();
    EXPECT_FALSE(doc[0]["malfind_total"].is_null()) << doc.dump();

    const std::string table = format_pidhashtable(p.view);
    EXPECT_NE(table.find("the PID table could not be read"), std::string::npos) << table;
    EXPECT_EQ(table.find("rootkit-suspect"), std::string::npos) << table;
    EXPECT_EQ(table.find("Leaders only in pslist"), std::string::npos) << table;

    // The undamaged guest exports its count.
    const nlohmann::json sound = nlohmann::json::parse(format_vavuvero_json(clean));
    EXPECT_EQ(sound[0]["psscan_hidden"], 1) << sound.dump();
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
        const Patched p(*g, {{link_pa, le64(c.next)}});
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

} // namespace
