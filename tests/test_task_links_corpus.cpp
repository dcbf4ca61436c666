// Tasks hidden by more than one write, on copies of guest-c and guest-a
// laid over the dump in memory: a process taken off the task list and
// spliced onto another group's thread list (as the thread list has it, or
// with that group's signal, group_leader and mm copied in) is HIDDEN, and
// the credential thief so hidden is still flagged; a task off both the task
// list and its parent's children list stays HIDDEN with an empty name or
// faked exit marks, and is exited only when unhashed and off its css_set's
// list as release_task leaves it, and through do_exit;
// an entry of a css_set's task list that is no task (another list's head,
// as a live copy leaves one) cuts that list, hiding no one;
// an entry of a children list with another
// parent is noted and the walk goes on to the hidden task behind it; a
// thread that holds its leader's pid is a shared pid; a leader whose ids are
// damaged keeps its threads and is named; and a task list read with an ISF
// that has types but no symbols closes.
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/threads.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/pid_table.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::text_of;

std::uint64_t field(const KernelView& view, const char* type, const char* member)
{
    const KRead<std::uint64_t> offset = offset_of(view, type, member);
    EXPECT_TRUE(offset.ok()) << type << "." << member;
    return offset.value_or(0);
}

std::uint64_t task_field(const KernelView& view, const char* member) { return field(view, "task_struct", member); }

std::uint64_t word(const KernelView& view, std::uint64_t va) { return kva_read_u64(view, va).value_or(0); }

std::string le32(std::uint32_t value) { return le64(value).substr(0, 4); }

std::vector<Patch> joined(std::initializer_list<std::vector<Patch>> parts)
{
    std::vector<Patch> out;
    for (const std::vector<Patch>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The neighbours of the list_head at `link` made to point past it.
std::vector<Patch> unlink(const KernelView& view, std::uint64_t link)
{
    const std::uint64_t next = word(view, link);
    const std::uint64_t prev = word(view, link + 8);
    EXPECT_NE(next, link);
    return {{pa_of(view, prev), le64(next)}, {pa_of(view, next + 8), le64(prev)}};
}

// The list_head at `node` put right after the list head `head`.
std::vector<Patch> splice_after(const KernelView& view, std::uint64_t head, std::uint64_t node)
{
    const std::uint64_t first = word(view, head);
    return {{pa_of(view, head), le64(node)},
            {pa_of(view, node), le64(first) + le64(head)},
            {pa_of(view, first + 8), le64(node)}};
}

// The list_head at `link` pointing at itself, as INIT_LIST_HEAD leaves it.
Patch self_linked(const KernelView& view, std::uint64_t link) { return {pa_of(view, link), le64(link) + le64(link)}; }

// The view of a guest with its dump patched and its task list read again.
struct Patched {
    PatchedLayer layer;
    std::vector<Process> processes;
    SharedLists lists; // one hidden-task scan and one walk of the lists per copy
    KernelView view;
    Patched(const GuestParts& g, std::vector<Patch> patches) : layer(*g.layer, std::move(patches)), view(g.view())
    {
        view.layer = &layer;
        processes = list_processes(view);
        view.processes = &processes;
        view.shared = &lists;
    }
};

bool has_finding(const IndicatorCollection& indicators, const char* type, std::uint32_t pid)
{
    return std::any_of(indicators.findings.begin(), indicators.findings.end(),
                       [&](const Finding& f) { return f.type == type && (pid == 0 || f.pid == pid); });
}

const GuestParts* guest(const char* name) { return tarvelin::test::open_guest_parts(name); }

// A listed leader with the most threads.
const Process* busiest_leader(const GuestParts& g, std::vector<ThreadInfo>& threads)
{
    const Process* leader = nullptr;
    for (const Process& p : g.processes) {
        std::vector<ThreadInfo> these = enumerate_threads(g.view(), p);
        if (these.size() > threads.size()) {
            leader = &p;
            threads = std::move(these);
        }
    }
    return leader;
}

// guest-c's credential thief taken off the task list, given a listed
// process's pid as its tgid and spliced onto that process's thread list,
// its own group's list left empty: HIDDEN in psscan and the PID table,
// named on the thread list it sits on, and its stolen credential flagged.
TEST(TaskLinksCorpus, AProcessPosingAsAThreadIsHiddenAndItsStolenCredentialFlagged)
{
    const GuestParts* g = guest("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const std::uint64_t thief = hex_value(stolen["task"]);
    const std::uint64_t thief_pa = hex_value(stolen["task_phys"]);
    const auto thief_pid = stolen["pid"].get<std::uint32_t>();
    const auto source_pid = stolen["source_pid"].get<std::uint32_t>();
    ASSERT_EQ(enumerate_threads(clean, Process{thief_pid, thief_pid, 0, 0, 0, "", thief, 0, 0}).size(), 1u);
    // The group it joins: a user process other than the thief, its source
    // and the thief's parent.
    const std::uint64_t parent = word(clean, thief + task_field(clean, "real_parent"));
    const auto leader = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.mm != 0 && p.task_va != thief && p.task_va != parent && p.pid != source_pid;
    });
    ASSERT_NE(leader, g->processes.end());
    const std::uint64_t thread_head = field(clean, "signal_struct", "thread_head");
    const std::uint64_t leader_signal = word(clean, leader->task_va + task_field(clean, "signal"));
    const std::uint64_t own_head = word(clean, thief + task_field(clean, "signal")) + thread_head;
    const std::vector<Patch> posing = joined({unlink(clean, thief + task_field(clean, "tasks")),
                                              splice_after(clean, leader_signal + thread_head,
                                                           thief + task_field(clean, "thread_node")),
                                              {self_linked(clean, own_head),
                                               {thief_pa + task_field(clean, "tgid"), le32(leader->pid)}}});
    const std::vector<Patch> structure = {
        {thief_pa + task_field(clean, "signal"), le64(leader_signal)},
        {thief_pa + task_field(clean, "group_leader"), le64(leader->task_va)},
        {thief_pa + task_field(clean, "mm"), le64(leader->mm)}};
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* why; // the words of the posing text
    };
    const std::vector<Case> cases = {
        {"spliced as it is", posing, "its signal_struct is not its leader's"},
        {"with the group's signal, group_leader and mm", joined({posing, structure}),
         "a children list holds it, and only group leaders are on one"},
    };
    const PsScan before = run_psscan(clean);
    ASSERT_EQ(before.partial, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Patched p(*g, c.patches);
        ASSERT_TRUE(std::none_of(p.processes.begin(), p.processes.end(),
                                 [&](const Process& q) { return q.task_va == thief; }));
        // The thread list it sits on names it, not as a thread.
        const ThreadListWalk walk = walk_thread_list(p.view, *leader);
        EXPECT_EQ(walk.partial, "");
        EXPECT_TRUE(std::none_of(walk.threads.begin(), walk.threads.end(),
                                 [&](const ThreadInfo& t) { return t.task_va == thief; }));
        ASSERT_EQ(walk.impostors.size(), 1u);
        EXPECT_EQ(walk.impostors[0].task_va, thief);
        EXPECT_EQ(walk.impostors[0].posing, c.why);
        const std::string threads = format_proc_threads(p.view, *leader);
        EXPECT_NE(threads.find(fmt::format("#   tid {} tgid {}", thief_pid, leader->pid)), std::string::npos)
            << threads;
        EXPECT_NE(format_global_threads(p.view).find("task(s) on a thread list that are not threads of its group"),
                  std::string::npos);

        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        const PsScanHit* hit = hit_at(scan, thief_pa);
        ASSERT_NE(hit, nullptr);
        EXPECT_TRUE(hit->hidden());
        EXPECT_NE(hit->posing.find(c.why), std::string::npos) << hit->posing;
        EXPECT_EQ(hidden_count(scan), hidden_count(before) + 1);
        EXPECT_NE(render_vavuvero_psscan(scan.hits).find("(posing as a thread: "), std::string::npos);

        const PidTableScan table = scan_pid_table(p.view);
        EXPECT_TRUE(std::any_of(table.unlisted.begin(), table.unlisted.end(),
                                [&](const UnlistedTask& t) { return t.task == thief; }));

        // The stolen credential, shared with its source, is flagged.
        const CredAudit audit = run_cred_audit(p.view);
        ASSERT_FALSE(audit.records.empty());
        const CredShare& top = audit.records.front();
        EXPECT_TRUE(top.flagged) << format_check_creds(p.view);
        EXPECT_EQ(top.cred_va, hex_value(stolen["cred"]));
        EXPECT_NE(std::find(top.tasks.begin(), top.tasks.end(), thief), top.tasks.end());
        EXPECT_NE(format_check_creds(p.view).find(" hidden one(s), 1 flagged."), std::string::npos)
            << format_check_creds(p.view);

        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, static_cast<std::uint64_t>(hidden_count(before) + 1));
        EXPECT_GE(tally.creds_flagged, 1u);
        EXPECT_FALSE(tally.partial.contains(kCheckPsscan)) << tally.partial.at(std::string(kCheckPsscan));
        EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
        const IndicatorCollection indicators = collect_indicators(p.view);
        EXPECT_TRUE(has_finding(indicators, "PROC_HIDDEN", thief_pid));
        EXPECT_TRUE(has_finding(indicators, "KERNEL_CRED_SHARING", 0));
    }
}

// A task off the task list counts with another process only when that
// process's own thread list holds it. guest-a's busiest leader is root and
// its threads share its credentials by design: one of them taken off the
// thread list (found on its css_set's list, HIDDEN) is a process of its own
// sharing that root cred, and is flagged, with the leader's credentials or
// with init's. The leader itself taken off the task list and its parent's
// children list, its threads left on its thread list, is HIDDEN with all of
// them, one process: nothing is flagged, until one of those threads leaves
// the list too. guest-c's credential thief taken off the task list and its
// parent's children list, and given its source's signal_struct,
// group_leader and even mm, is on no thread list of init's: flagged.
TEST(TaskLinksCorpus, AHiddenTaskCountsWithAProcessOnlyOnItsThreadList)
{
    struct Hidden {
        std::vector<Patch> patches;
        std::uint64_t task = 0;              // the task off the list
        std::uint64_t cred = 0;              // the credential it shares
        std::vector<std::uint64_t> sharers;  // every task of the record (off the list, HIDDEN)
    };
    struct Case {
        const char* what;
        const char* guest;
        std::function<Hidden(const GuestParts&)> hide;
        bool flagged;
    };
    // guest-a's busiest leader, root, with its threads.
    struct Group {
        const Process* leader = nullptr;
        std::vector<ThreadInfo> threads;
        std::uint64_t cred = 0;
    };
    const auto busiest = [](const GuestParts& g) {
        Group group;
        group.leader = busiest_leader(g, group.threads);
        EXPECT_NE(group.leader, nullptr);
        if (group.leader == nullptr || group.threads.size() < 2) {
            ADD_FAILURE() << "guest-a has no process with threads";
            return Group{};
        }
        const KernelView clean = g.view();
        group.cred = word(clean, group.leader->task_va + task_field(clean, "real_cred"));
        EXPECT_EQ(kva_read_u32(clean, group.cred + field(clean, "cred", "uid")), 0u)
            << "guest-a's busiest leader is not root";
        return group;
    };
    // The last thread of that group off its leader's thread list.
    const auto off_thread_list = [](const GuestParts& g, const Group& group) {
        const KernelView clean = g.view();
        const std::uint64_t thread = group.threads.back().task_va;
        EXPECT_NE(thread, group.leader->task_va);
        return unlink(clean, thread + task_field(clean, "thread_node"));
    };
    // The leader off the task list and its parent's children list.
    const auto leader_off_its_lists = [](const GuestParts& g, const Group& group) {
        const KernelView clean = g.view();
        const std::uint64_t sibling = group.leader->task_va + task_field(clean, "sibling");
        return joined({unlink(clean, group.leader->task_va + task_field(clean, "tasks")), unlink(clean, sibling),
                       {self_linked(clean, sibling)}});
    };
    // guest-c's thief off the task list and its parent's children list,
    // with its source's signal_struct and group_leader, and mm when asked.
    const auto dressed_thief = [](const GuestParts& g, bool with_mm) {
        const KernelView clean = g.view();
        const nlohmann::json stolen = g.planted_item("shared_cred");
        const std::uint64_t thief = hex_value(stolen["task"]);
        const std::uint64_t source = hex_value(stolen["source_task"]);
        const std::uint64_t sibling = thief + task_field(clean, "sibling");
        Hidden out;
        out.task = thief;
        out.cred = hex_value(stolen["cred"]);
        out.sharers = {thief};
        out.patches = joined({unlink(clean, thief + task_field(clean, "tasks")), unlink(clean, sibling),
                              {self_linked(clean, sibling)}});
        for (const char* member : with_mm ? std::vector<const char*>{"signal", "group_leader", "mm"}
                                          : std::vector<const char*>{"signal", "group_leader"})
            out.patches.push_back({pa_of(clean, thief + task_field(clean, member)),
                                   le64(std::string_view(member) == "group_leader"
                                            ? source
                                            : word(clean, source + task_field(clean, member)))});
        return out;
    };
    const std::vector<Case> cases = {
        {"a thread off its leader's thread list", "guest-a",
         [&](const GuestParts& g) {
             const Group group = busiest(g);
             if (group.leader == nullptr)
                 return Hidden{};
             return Hidden{off_thread_list(g, group), group.threads.back().task_va, group.cred,
                           {group.threads.back().task_va}};
         },
         true},
        {"that thread holding init's credentials", "guest-a",
         [&](const GuestParts& g) {
             const Group group = busiest(g);
             if (group.leader == nullptr)
                 return Hidden{};
             const KernelView clean = g.view();
             const auto init = std::find_if(g.processes.begin(), g.processes.end(),
                                            [](const Process& p) { return p.pid == 1; });
             EXPECT_NE(init, g.processes.end());
             Hidden out{off_thread_list(g, group), group.threads.back().task_va,
                        word(clean, init->task_va + task_field(clean, "real_cred")), {group.threads.back().task_va}};
             EXPECT_NE(out.cred, group.cred);
             for (const char* member : {"real_cred", "cred"})
                 out.patches.push_back({pa_of(clean, out.task + task_field(clean, member)), le64(out.cred)});
             return out;
         },
         true},
        {"the leader off its lists, its threads on its thread list", "guest-a",
         [&](const GuestParts& g) {
             const Group group = busiest(g);
             if (group.leader == nullptr)
                 return Hidden{};
             Hidden out{leader_off_its_lists(g, group), group.leader->task_va, group.cred, {}};
             for (const ThreadInfo& t : group.threads)
                 out.sharers.push_back(t.task_va);
             return out;
         },
         false},
        {"the leader off its lists, one of its threads off its thread list", "guest-a",
         [&](const GuestParts& g) {
             const Group group = busiest(g);
             if (group.leader == nullptr)
                 return Hidden{};
             Hidden out{joined({leader_off_its_lists(g, group), off_thread_list(g, group)}),
                        group.threads.back().task_va, group.cred, {}};
             for (const ThreadInfo& t : group.threads)
                 out.sharers.push_back(t.task_va);
             return out;
         },
         true},
        {"the credential thief with its source's signal_struct and group_leader", "guest-c",
         [&](const GuestParts& g) { return dressed_thief(g, false); }, true},
        {"the credential thief with its source's signal_struct, group_leader and mm", "guest-c",
         [&](const GuestParts& g) { return dressed_thief(g, true); }, true},
    };
    std::map<std::string, std::uint64_t> flagged_clean; // by guest
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestParts* g = guest(c.guest);
        if (g == nullptr)
            GTEST_SKIP() << c.guest << " (raw dump) not materialised";
        const Hidden hidden = c.hide(*g);
        ASSERT_NE(hidden.task, 0u);
        if (!flagged_clean.contains(c.guest))
            flagged_clean[c.guest] = collect_threat_hunt_tally(g->view()).creds_flagged;
        const std::uint64_t flagged_before = flagged_clean[c.guest];
        const Patched p(*g, hidden.patches);
        // Off the task list, held by another list of the kernel's: HIDDEN.
        const std::shared_ptr<const TaskLinks> links = shared_task_links(p.view);
        const std::shared_ptr<const PsScan> scan = shared_psscan(p.view);
        for (const std::uint64_t task : hidden.sharers) {
            const auto linked = std::find_if(links->unlisted.begin(), links->unlisted.end(),
                                             [&](const LinkedTask& t) { return t.task == task; });
            ASSERT_NE(linked, links->unlisted.end()) << fmt::format("{:#x}", task);
            EXPECT_TRUE(linked->posing.empty());
            const PsScanHit* hit = hit_at(*scan, pa_of(p.view, task));
            ASSERT_NE(hit, nullptr);
            EXPECT_TRUE(hit->hidden()) << fmt::format("{:#x}", task);
        }

        const CredAudit audit = run_cred_audit(p.view);
        EXPECT_EQ(audit.hidden_partial, "");
        const auto record = std::find_if(audit.records.begin(), audit.records.end(),
                                         [&](const CredShare& r) { return r.cred_va == hidden.cred; });
        ASSERT_NE(record, audit.records.end());
        for (const std::uint64_t task : hidden.sharers)
            EXPECT_NE(std::find(record->tasks.begin(), record->tasks.end(), task), record->tasks.end());
        EXPECT_GE(record->tasks.size(), 2u);
        EXPECT_EQ(record->flagged, c.flagged) << format_check_creds(p.view);
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.creds_flagged, c.flagged ? std::max<std::uint64_t>(flagged_before, 1) : flagged_before);
        const IndicatorCollection indicators = collect_indicators(p.view);
        EXPECT_EQ(has_finding(indicators, "KERNEL_CRED_SHARING", 0), c.flagged);
        EXPECT_TRUE(has_finding(indicators, "PROC_HIDDEN", hit_at(*scan, pa_of(p.view, hidden.task))->pid));
    }
}

// guest-c's hidden task (already off the task list) taken off its parent's
// children list and out of the PID allocator too, then given an empty name
// or faked exit marks: HIDDEN all the same. Only a task unhashed as
// release_task leaves it (no thread_pid, sibling self-linked), off its
// css_set's list and through do_exit (PF_EXITING, no mm, files, fs,
// namespaces or signal handlers) is an exited remnant; one unhashed but
// still on its css_set's list is HIDDEN, found there; one not through
// do_exit is HIDDEN asleep and on a CPU alike (psscan_released_corpus has
// the whole table).
TEST(TaskLinksCorpus, ATaskOffTwoListsStaysHiddenUntilReleasedForReal)
{
    const GuestParts* g = guest("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json planted = g->planted_item("hidden_task");
    const std::uint64_t task = hex_value(planted["task"]);
    const std::uint64_t task_pa = hex_value(planted["task_phys"]);
    const auto pid = planted["pid"].get<std::uint32_t>();

    // Its PID allocator slot: the struct pid it uses, found by the scan of
    // the allocator on the clean guest.
    const std::uint64_t pid_struct = word(clean, task + task_field(clean, "thread_pid"));
    ASSERT_NE(pid_struct, 0u);
    const PidTableScan table = scan_pid_table(clean);
    ASSERT_TRUE(std::any_of(table.unlisted.begin(), table.unlisted.end(),
                            [&](const UnlistedTask& t) { return t.task == task && t.pid_struct == pid_struct; }));
    // The allocator word that holds it.
    const std::uint64_t slot = tarvelin::test::pid_allocator_slot(clean, pid_struct);
    ASSERT_NE(slot, 0u);

    const std::uint64_t sibling = task + task_field(clean, "sibling");
    const std::uint64_t cg_list = task + task_field(clean, "cg_list");
    const std::vector<Patch> off_both = joined({unlink(clean, sibling), {{pa_of(clean, slot), le64(0)}}});
    const Patch no_name{task_pa + task_field(clean, "comm"), std::string(16, '\0')};
    const std::vector<Patch> exit_marks = {{task_pa + task_field(clean, "exit_state"), le32(0x10)},
                                           {task_pa + task_field(clean, "__state"), le32(0x80)}};
    const std::vector<Patch> unhashed = {{task_pa + task_field(clean, "thread_pid"), le64(0)},
                                         self_linked(clean, sibling)};
    const std::vector<Patch> off_css_set = joined({unlink(clean, cg_list), {self_linked(clean, cg_list)}});
    // CPU 0's run queue running it, and its flags with PF_EXITING.
    const std::uint64_t cpu0_area = word(clean, symbol_address(clean, "__per_cpu_offset").value_or(0));
    const orvik::SymbolInfo* runqueues = clean.symbols->find_symbol("runqueues");
    ASSERT_NE(runqueues, nullptr);
    const Patch on_cpu0{pa_of(clean, cpu0_area + runqueues->address + field(clean, "rq", "curr")), le64(task)};
    const std::uint32_t flags = kva_read_u32(clean, task + task_field(clean, "flags")).value_or(0);
    const Patch exiting{task_pa + task_field(clean, "flags"), le32(flags | 0x4)};
    // And what do_exit and release_task leave besides: no mm, files, fs,
    // namespaces or signal handlers.
    std::vector<Patch> let_go;
    for (const char* member : {"mm", "files", "fs", "nsproxy", "sighand"})
        let_go.push_back({task_pa + task_field(clean, member), le64(0)});
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool exited;
        bool css_set; // reached only through its css_set
    };
    const std::vector<Case> cases = {
        {"an empty name", joined({off_both, {no_name}}), false, true},
        {"both exit marks", joined({off_both, exit_marks}), false, true},
        {"EXIT_DEAD alone, unhashed, on its css_set", joined({off_both, {exit_marks[0]}, unhashed}), false, true},
        {"both exit marks, unhashed, on its css_set", joined({off_both, exit_marks, unhashed}), false, true},
        // Released so, but never through do_exit: it runs on, asleep or on
        // a CPU.
        {"EXIT_DEAD alone, unhashed, off its css_set",
         joined({off_both, {exit_marks[0]}, unhashed, off_css_set}), false, false},
        {"both exit marks, an empty name, unhashed, off its css_set",
         joined({off_both, exit_marks, {no_name}, unhashed, off_css_set}), false, false},
        {"EXIT_DEAD alone, unhashed, off its css_set, running on CPU 0",
         joined({off_both, {exit_marks[0]}, unhashed, off_css_set, {on_cpu0}}), false, false},
        {"EXIT_DEAD alone, unhashed, off its css_set, running on CPU 0, exiting",
         joined({off_both, {exit_marks[0]}, unhashed, off_css_set, {on_cpu0, exiting}}), false, false},
        // Through do_exit too: TASK_DEAD, or a CPU running it to its last
        // schedule.
        {"both exit marks, unhashed, off its css_set, through do_exit",
         joined({off_both, exit_marks, unhashed, off_css_set, {exiting}, let_go}), true, false},
        {"EXIT_DEAD alone, unhashed, off its css_set, through do_exit, running on CPU 0",
         joined({off_both, {exit_marks[0]}, unhashed, off_css_set, {on_cpu0, exiting}, let_go}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Patched p(*g, c.patches);
        const std::shared_ptr<const TaskLinks> links = shared_task_links(p.view);
        const auto linked = std::find_if(links->unlisted.begin(), links->unlisted.end(),
                                         [&](const LinkedTask& t) { return t.task == task; });
        EXPECT_EQ(linked != links->unlisted.end(), c.css_set);
        if (linked != links->unlisted.end()) {
            EXPECT_TRUE(linked->css_set);
        }
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        const PsScanHit* hit = hit_at(scan, task_pa);
        ASSERT_NE(hit, nullptr) << "the task was not carved";
        EXPECT_EQ(hit->pid, pid);
        EXPECT_EQ(hit->exited, c.exited);
        EXPECT_EQ(hit->hidden(), !c.exited);
        EXPECT_EQ(hidden_count(scan), c.exited ? 0 : 1);
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, c.exited ? 0u : 1u);
        EXPECT_FALSE(tally.partial.contains(kCheckPsscan));
        EXPECT_EQ(has_finding(collect_indicators(p.view), "PROC_HIDDEN", pid), !c.exited);
    }
}

// An entry of a css_set's task list that cannot be a task, as a task
// moved to another css_set while a running machine was copied leaves one
// (its old list leading into the head of another), or as damage leaves
// one (a link off every task_struct's 64-byte alignment, or into the user
// half): that list is cut there, named, and the scan partial; no task is
// taken for a hidden one, and the verdict is not SUSPICIOUS. guest-c's
// hidden task, off every list but its css_set's, whose own link there
// leads to such an entry, is found before the cut: HIDDEN, SUSPICIOUS.
TEST(TaskLinksCorpus, AnEntryOfACssSetListThatIsNoTaskCutsThatListAndHidesNoOne)
{
    const GuestParts* a = guest("guest-a");
    if (a == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = a->view();
    const std::uint64_t cg_list = task_field(clean, "cg_list");
    const std::size_t listed = a->processes.size();
    ASSERT_GT(listed, 4u);
    const Process& moved = a->processes[listed / 2];
    const Process& other = a->processes[listed / 2 + 1];
    // Another list head of the css_set that holds it: a task moved from
    // one list to another while the copy was made.
    const std::uint64_t css_set = word(clean, moved.task_va + task_field(clean, "cgroups"));
    ASSERT_NE(css_set, 0u);
    const std::uint64_t mg_tasks = css_set + field(clean, "css_set", "mg_tasks");
    ASSERT_EQ(word(clean, mg_tasks), mg_tasks) << "the css_set's mg_tasks list is not empty";
    const std::shared_ptr<const TaskLinks> sound = shared_task_links(clean);
    ASSERT_EQ(sound->partial(), "");
    struct Case {
        const char* what;
        std::uint64_t next; // the moved task's cg_list.next
        std::string cut;    // what the list's cut names
        std::vector<Patch> more = {};
    };
    // A task of another css_set (memory no task holds names none; a task
    // caught moving names its new one): `other` given another css_set.
    const std::uint64_t its_set = css_set + 0x1000;
    const Patch other_set = {pa_of(clean, other.task_va + task_field(clean, "cgroups")), le64(its_set)};
    const std::vector<Case> cases = {
        {"a task of another css_set", other.task_va + cg_list,
         fmt::format("leads to the entry at {:#x}, whose css_set is {:#x}, not this list's", other.task_va + cg_list,
                     its_set),
         {other_set}},
        {"the head of another list of its css_set", mg_tasks,
         fmt::format("leads to the head of the mg_tasks list of the css_set at {:#x}, no task", css_set)},
        {"a link off a task_struct's alignment", other.task_va + cg_list + 8,
         fmt::format("leads to the link at {:#x}, whose task_struct would lie off the 64-byte alignment",
                     other.task_va + cg_list + 8)},
        {"a link into the user half", 0x7f0000001000ULL,
         fmt::format("leads to the link at {:#x}, outside the kernel's half", 0x7f0000001000ULL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = c.more;
        patches.push_back({pa_of(clean, moved.task_va + cg_list), le64(c.next)});
        const Patched p(*a, patches);
        const std::shared_ptr<const TaskLinks> links = shared_task_links(p.view);
        EXPECT_EQ(links->unlisted.size(), sound->unlisted.size());
        EXPECT_NE(links->partial().find(c.cut), std::string::npos) << links->partial();
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(hidden_count(scan), 0);
        EXPECT_NE(scan.partial.find(c.cut), std::string::npos) << scan.partial;
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, 0u);
        EXPECT_TRUE(tally.partial.contains(kCheckPsscan));
        EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Incomplete);
    }

    const GuestParts* g = guest("guest-c");
    if (g == nullptr)
        return;
    const KernelView c_clean = g->view();
    const nlohmann::json planted = g->planted_item("hidden_task");
    const std::uint64_t task = hex_value(planted["task"]);
    const std::uint64_t sibling = task + task_field(c_clean, "sibling");
    const std::uint64_t pid_struct = word(c_clean, task + task_field(c_clean, "thread_pid"));
    const std::uint64_t slot = tarvelin::test::pid_allocator_slot(c_clean, pid_struct);
    ASSERT_NE(slot, 0u);
    const std::uint64_t its_css_set = word(c_clean, task + task_field(c_clean, "cgroups"));
    const std::uint64_t its_mg_tasks = its_css_set + field(c_clean, "css_set", "mg_tasks");
    const Patched p(*g, joined({unlink(c_clean, sibling),
                                {{pa_of(c_clean, slot), le64(0)},
                                 {pa_of(c_clean, task + task_field(c_clean, "cg_list")), le64(its_mg_tasks)}}}));
    const std::shared_ptr<const TaskLinks> links = shared_task_links(p.view);
    const auto linked = std::find_if(links->unlisted.begin(), links->unlisted.end(),
                                     [&](const LinkedTask& t) { return t.task == task; });
    ASSERT_NE(linked, links->unlisted.end()) << "the hidden task was not found on its css_set's list";
    EXPECT_TRUE(linked->css_set);
    EXPECT_NE(links->partial().find("leads to the head of the mg_tasks list"), std::string::npos)
        << links->partial();
    const PsScan scan = run_psscan(p.view);
    const PsScanHit* hit = hit_at(scan, hex_value(planted["task_phys"]));
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit->hidden());
    EXPECT_EQ(hidden_count(scan), 1);
    EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
}

// A copy of the running machine may read a list's link to a task before
// the task was taken off it (list_del_init leaves the task's own link at
// itself) and the task after: the list leads to a task whose own link says
// it is on no list. That list is cut there, and the task is no task of it:
// released, it reads exited; asleep as a hidden task is, it stays HIDDEN.
// The stale link says the copy was taken while the machine ran, as motion
// that involves that task. Tried on its css_set's list and on its parent's
// children list.
TEST(TaskLinksCorpus, AStaleLinkToATaskTakenOffItsListReachesNoTask)
{
    const GuestParts* a = guest("guest-a");
    if (a == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const tarvelin::test::Dresser d(*a);
    const std::vector<const Process*> sleepers = tarvelin::test::lone_sleepers(*a);
    ASSERT_EQ(sleepers.size(), 2u);
    const Process& subject = *sleepers[1]; // a process, on a css_set's and its parent's lists
    const std::uint64_t t = subject.task_va;
    const std::uint64_t t_pa = pa_of(d.view, t);
    for (const char* member : {"cg_list", "sibling"})
        for (const bool released : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}: a stale link on its {} list, {}", subject.pid, subject.comm, member,
                                     released ? "released" : "asleep"));
            const std::uint64_t link = t + task_field(d.view, member);
            const std::uint64_t before = word(d.view, link + 8); // the entry that named it
            std::vector<Patch> patches = d.off_every_list(t, true);
            patches.push_back({pa_of(d.view, before), le64(link)});
            if (released) {
                patches += d.release_words(t);
                patches += d.do_exit_marks(t, nullptr);
                patches.push_back(d.state(t, tarvelin::test::task_words::kTaskDead));
            }
            const Patched p(*a, patches);
            const std::shared_ptr<const TaskLinks> links = shared_task_links(p.view);
            EXPECT_TRUE(std::none_of(links->unlisted.begin(), links->unlisted.end(),
                                     [&](const LinkedTask& l) { return l.task == t; }));
            const std::string cut =
                fmt::format("leads to the task at {:#x}, whose own link points at itself, taken off the list", t);
            EXPECT_NE(links->partial().find(cut), std::string::npos) << links->partial();
            // The stale link is motion, but none that excuses the task it
            // leads to.
            const std::shared_ptr<const LiveCopy> copy = shared_live_copy(p.view);
            EXPECT_TRUE(copy->moving());
            EXPECT_NE(copy->text().find(cut), std::string::npos) << copy->text();
            const std::uint64_t self[] = {t};
            EXPECT_FALSE(copy->moving_without(self));
            const PsScan scan = run_psscan(p.view);
            const PsScanHit* hit = hit_at(scan, t_pa);
            ASSERT_NE(hit, nullptr) << text_of(scan);
            EXPECT_STREQ(psscan_status(*hit), released ? "exited" : "HIDDEN") << text_of(scan);
            EXPECT_EQ(hidden_count(scan), released ? 0 : 1);
            EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_verdict(),
                      released ? ThreatHuntTally::Verdict::Incomplete : ThreatHuntTally::Verdict::Suspicious);
        }
}

// The busy sample machine copied in two pieces while it ran: a task moved
// between cgroups during the copy leads a css_set's task list into another
// list's head. That list is cut, and the scan says so; no row is HIDDEN,
// and the verdict is not SUSPICIOUS.
TEST(TaskLinksCorpus, ALiveCopysCssSetListLeadingIntoAListHeadHidesNoOne)
{
    std::string why;
    const auto dump = tarvelin::test::moment_dump("live-2-pieces.raw", &why);
    if (!dump)
        GTEST_SKIP() << why;
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(*dump);
    const auto file = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    const std::string psscan = file("/sys/vavuvero/psscan.txt");
    EXPECT_NE(psscan.find(", 0 NOT in the official process list (HIDDEN)"), std::string::npos) << psscan;
    EXPECT_NE(psscan.find(", no task"), std::string::npos) << psscan.substr(0, 3000);
    EXPECT_EQ(psscan.find("  HIDDEN  "), std::string::npos) << psscan;
    const std::string summary = file("/sys/vavuvero/vavuvero.txt");
    EXPECT_EQ(summary.find("VERDICT: SUSPICIOUS"), std::string::npos) << summary;
}

// An entry of a children list whose real_parent names another task is
// noted, and the walk goes on: guest-c's hidden task, further along its
// parent's children list or itself the odd entry, stays HIDDEN and the
// scan whole.
TEST(TaskLinksCorpus, OneWrongParentDoesNotStopTheChildrenWalk)
{
    const GuestParts* g = guest("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json planted = g->planted_item("hidden_task");
    const std::uint64_t task = hex_value(planted["task"]);
    const auto pid = planted["pid"].get<std::uint32_t>();
    const std::uint64_t sibling = task_field(clean, "sibling");
    const std::uint64_t parent = word(clean, task + task_field(clean, "real_parent"));
    const std::uint64_t first = word(clean, parent + task_field(clean, "children")) - sibling;
    ASSERT_NE(first, task) << "the hidden task heads its parent's children list";
    // Another listed task as the first child's parent (kthreadd, or init).
    const auto other = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return (p.pid == 2 || p.pid == 1) && p.task_va != parent;
    });
    ASSERT_NE(other, g->processes.end());
    // The odd entry: a child ahead of the hidden task, or the hidden task.
    for (const std::uint64_t odd : {first, task}) {
        SCOPED_TRACE(odd == task ? "the hidden task" : "a child ahead of it");
        const Patched p(*g, {{pa_of(clean, odd + task_field(clean, "real_parent")), le64(other->task_va)}});
        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.partial, "");
        EXPECT_NE(scan.note.find(fmt::format("holds the task at {:#x}, whose parent is {:#x}", odd, other->task_va)),
                  std::string::npos)
            << scan.note;
        EXPECT_NE(format_vavuvero_psscan(p.view).find("; note: 1 odd entry on the lists of tasks"),
                  std::string::npos);
        EXPECT_EQ(hidden_count(scan), 1);
        EXPECT_TRUE(std::any_of(scan.hits.begin(), scan.hits.end(),
                                [&](const PsScanHit& h) { return h.pid == pid && h.hidden(); }));
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, 1u);
        EXPECT_FALSE(tally.partial.contains(kCheckPsscan));
    }
    // The clean guest has nothing to note.
    EXPECT_EQ(run_psscan(clean).note, "");
}

// A thread of guest-a's busiest leader given its leader's pid: the pid is
// shared, counted and flagged.
TEST(TaskLinksCorpus, AThreadHoldingItsLeadersPidIsASharedPid)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    std::vector<ThreadInfo> threads;
    const Process* leader = busiest_leader(*g, threads);
    ASSERT_NE(leader, nullptr);
    ASSERT_GE(threads.size(), 2u);
    const auto thread = std::find_if(threads.begin(), threads.end(),
                                     [&](const ThreadInfo& t) { return t.task_va != leader->task_va; });
    ASSERT_NE(thread, threads.end());
    EXPECT_TRUE(run_cred_audit(clean).shared_pids.empty());
    const Patched p(*g, {{pa_of(clean, thread->task_va + task_field(clean, "pid")), le32(leader->pid)}});
    const CredAudit audit = run_cred_audit(p.view);
    ASSERT_EQ(audit.shared_pids.size(), 1u);
    EXPECT_EQ(audit.shared_pids[0].pid, leader->pid);
    EXPECT_TRUE(audit.shared_pids[0].threads);
    EXPECT_EQ(audit.shared_pids[0].tasks, (std::vector<std::uint64_t>{leader->task_va, thread->task_va}));
    EXPECT_NE(format_check_creds(p.view).find(fmt::format("pid {} is held by 2 tasks, listed or on a listed "
                                                          "leader's thread list",
                                                          leader->pid)),
              std::string::npos);
    EXPECT_TRUE(has_finding(collect_indicators(p.view), "TASK_PID_SHARED", leader->pid));
    EXPECT_EQ(collect_threat_hunt_tally(p.view).creds_flagged, collect_threat_hunt_tally(clean).creds_flagged + 1);
}

// guest-a's busiest leader with damaged ids: its threads, which agree with
// each other, stay its own (nothing HIDDEN, no shared pid), and the damage
// is partial with the task named.
TEST(TaskLinksCorpus, ALeaderWithDamagedIdsKeepsItsThreadsAndIsNamed)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    std::vector<ThreadInfo> threads;
    const Process* leader = busiest_leader(*g, threads);
    ASSERT_NE(leader, nullptr);
    ASSERT_GE(threads.size(), 3u) << "guest-a has no process with threads";
    const auto other = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.mm != 0 && p.task_va != leader->task_va;
    });
    ASSERT_NE(other, g->processes.end());
    const std::uint64_t pid_pa = pa_of(clean, leader->task_va + task_field(clean, "pid"));
    const std::uint64_t tgid_pa = pa_of(clean, leader->task_va + task_field(clean, "tgid"));
    struct Case {
        const char* what;
        std::uint32_t pid, tgid;
    };
    const Case cases[] = {
        {"pid and tgid 0", 0, 0},
        {"tgid 0 alone", leader->pid, 0},
        {"both another listed pid", other->pid, other->pid},
        {"both beyond the PID limit", kTaskIdMax + 1, kTaskIdMax + 1},
    };
    const ThreatHuntTally sound = collect_threat_hunt_tally(clean);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Patched p(*g, {{pid_pa, le32(c.pid)}, {tgid_pa, le32(c.tgid)}});
        const auto listed = std::find_if(p.processes.begin(), p.processes.end(),
                                         [&](const Process& q) { return q.task_va == leader->task_va; });
        ASSERT_NE(listed, p.processes.end());
        const ThreadListWalk walk = walk_thread_list(p.view, *listed);
        EXPECT_EQ(walk.partial, "");
        EXPECT_EQ(walk.threads.size(), threads.size());
        EXPECT_TRUE(walk.impostors.empty());
        const std::string named = fmt::format("pid {} tgid {} ({})", c.pid, c.tgid, leader->comm);
        EXPECT_NE(walk.damaged_leader.find(named), std::string::npos) << walk.damaged_leader;

        const PsScan scan = run_psscan(p.view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_NE(scan.partial.find(named), std::string::npos) << scan.partial;
        EXPECT_EQ(hidden_count(scan), 0);
        for (const ThreadInfo& t : threads) {
            const PsScanHit* hit = hit_at(scan, pa_of(clean, t.task_va));
            ASSERT_NE(hit, nullptr) << t.tid;
            EXPECT_TRUE(hit->visible) << t.tid;
        }
        const CredAudit audit = run_cred_audit(p.view);
        EXPECT_TRUE(audit.shared_pids.empty());
        EXPECT_NE(audit.shortfall().find(named), std::string::npos) << audit.shortfall();

        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_EQ(tally.psscan_hidden, 0u);
        EXPECT_EQ(tally.creds_flagged, sound.creds_flagged);
        ASSERT_TRUE(tally.partial.contains(kCheckPsscan));
        EXPECT_NE(tally.partial.at(std::string(kCheckPsscan)).find(named), std::string::npos);
        EXPECT_FALSE(tally.kernel_compromise());
        EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Incomplete);
        EXPECT_FALSE(has_finding(collect_indicators(p.view), "PROC_HIDDEN", 0));
        EXPECT_FALSE(has_finding(collect_indicators(p.view), "TASK_PID_SHARED", 0));
    }
    // The clean guest names no leader.
    EXPECT_EQ(walk_thread_list(clean, *leader).damaged_leader, "");
}

// The corpus ISF with its symbols taken out: the kernel is found by its
// types, init_task by its direct-map address, and the task list, which
// comes back to init_task through the kernel image, is whole.
TEST(TaskLinksCorpus, ATaskListReadWithTypesAloneIsWhole)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = guest(name);
        if (g == nullptr)
            continue;
        const std::vector<std::uint8_t> text = orvik::xz_decompress_file(tarvelin::test::corpus_isf().string());
        nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end());
        doc["symbols"] = nlohmann::json::object();
        const tarvelin::test::ScratchDir dir("types-only");
        const auto path = dir.path / "types-only.json";
        std::ofstream(path) << doc.dump();
        const auto isf = orvik::IsfSymbols::load(path.string());
        ASSERT_EQ(isf->find_symbol("init_task"), nullptr);
        const KernelContext kctx = resolve_kernel(*g->layer, *isf);
        KernelView view = kernel_view_of(*g->layer, *isf, kctx);
        TaskListStatus status;
        const std::vector<Process> processes = list_processes(view, &status);
        EXPECT_TRUE(status.closed) << status.problem;
        EXPECT_EQ(status.problem, "");
        EXPECT_EQ(processes.size(), g->processes.size());
        view.processes = &processes;
        view.task_list = &status;
        EXPECT_EQ(task_list_coverage(view), TaskListCoverage::Whole);
        EXPECT_EQ(task_list_coverage_line(view), "");

        // The files that show the task list's coverage, from an Engine
        // opened with that ISF: none says the list was cut.
        orvik::Engine::Options options;
        options.dump = g->dir / (std::string(name) + ".raw");
        options.symbols = path;
        const auto engine = orvik::Engine::create(options);
        for (const char* file : {"/sys/vavuvero/check_creds.txt", "/sys/vavuvero/malfind.txt",
                                 "/sys/vavuvero/entropy.txt", "/sys/vavuvero/vavuvero.txt"}) {
            const std::string text = tarvelin::test::read_node(orvik::vfs::resolve(engine->root, file));
            EXPECT_FALSE(text.empty()) << file;
            for (const char* cut : {"task(s) were reached", "does not come back to init_task", "may be incomplete"})
                EXPECT_EQ(text.find(cut), std::string::npos) << file << ": " << text.substr(0, 1500);
        }
    }
}

} // namespace
