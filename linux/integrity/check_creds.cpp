#include "linux/integrity/check_creds.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/task_candidate.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/threads.hpp"
#include "linux/system/copy_change.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/lone_init_task.hpp"
#include "linux/system/pid_table.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kCredUidFallback = 8;
constexpr std::uint64_t kCredGidFallback = 12;

} // namespace

void flag_and_sort_creds(std::vector<CredShare>& records, std::span<const Process> processes,
                         const std::map<std::uint64_t, std::uint64_t>& thread_leaders)
{
    std::set<std::uint64_t> user_tasks;
    for (const Process& p : processes)
        if (p.mm != 0)
            user_tasks.insert(p.task_va);
    // Each user task's process: the task itself, or the leader whose thread it is.
    const auto process_of = [&](std::uint64_t task) {
        const auto leader = thread_leaders.find(task);
        return leader != thread_leaders.end() ? leader->second : task;
    };
    for (CredShare& record : records) {
        record.flagged = false;
        record.note.clear();
        if (!record.uid_read || record.uid != 0 || record.tasks.size() < 2)
            continue;
        std::set<std::uint64_t> users;
        for (const std::uint64_t task : record.tasks)
            if (user_tasks.count(task) != 0)
                users.insert(process_of(task));
        if (users.size() >= 2) {
            record.flagged = true;
            record.note = fmt::format("{} user processes share this root-cred — unusual (legitimate sharing is "
                                      "mostly between init_cred and kthreads)",
                                      users.size());
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const CredShare& a, const CredShare& b) {
        if (a.flagged != b.flagged)
            return a.flagged;
        if (a.uid != b.uid)
            return a.uid < b.uid;
        return a.tasks.size() > b.tasks.size();
    });
}

std::vector<SharedPid> find_shared_pids(std::span<const Process> processes, std::span<const Process> threads)
{
    std::map<std::uint32_t, SharedPid> by_pid;
    std::set<std::pair<std::uint32_t, std::uint64_t>> held; // (pid, task) pairs counted
    const auto add = [&](const Process& p, bool thread) {
        if (!held.emplace(p.pid, p.task_va).second)
            return;
        SharedPid& entry = by_pid[p.pid];
        entry.pid = p.pid;
        entry.tasks.push_back(p.task_va);
        entry.comms.push_back(p.comm);
        entry.threads |= thread;
    };
    for (const Process& p : processes)
        add(p, false);
    for (const Process& t : threads)
        add(t, true);
    std::vector<SharedPid> out;
    for (auto& [pid, entry] : by_pid)
        if (entry.tasks.size() >= 2)
            out.push_back(std::move(entry));
    return out;
}

std::string CredAudit::shortfall() const
{
    std::string out;
    if (unread_pointers != 0)
        out = fmt::format("{} of {} task(s) whose cred or real_cred pointer could not be read were not checked",
                          unread_pointers, tasks);
    if (unread_uids != 0)
        out += fmt::format("{}{} cred(s) whose uid could not be read were not judged", out.empty() ? "" : "; ",
                           unread_uids);
    if (!damaged_leaders.empty())
        out += fmt::format("{}{} listed leader(s) whose ids disagree with all of their threads' are damaged and "
                           "were left out of the pid comparison: {}",
                           out.empty() ? "" : "; ", damaged_leaders.size(), fmt::join(damaged_leaders, ", "));
    if (!hidden_partial.empty())
        out += fmt::format("{}the tasks off the task list were looked for in part, so a hidden one may be missing "
                           "from the audit: {}",
                           out.empty() ? "" : "; ", hidden_partial);
    return out;
}

namespace {

// The tasks off the task list that the audit holds, beside the listed ones.
struct UnlistedAudit {
    std::vector<Process>& audited;
    CredAudit& audit;

    // One task off the list, audited as a process of its own.
    void add(std::uint32_t pid, std::uint32_t tgid, const std::string& comm, std::uint64_t task, std::uint64_t mm)
    {
        Process p;
        p.pid = pid;
        p.tgid = tgid;
        p.comm = comm;
        p.task_va = task;
        p.mm = mm;
        audited.push_back(std::move(p));
        ++audit.unlisted;
    }
};

// The tasks the hidden-task scan calls HIDDEN, or not reached by the walk
// of a cut task list, that the audit does not hold yet, each a process of
// its own; and why the scan leaves the audit partial. A task the cut walk
// did not reach is audited as a listed one is: a root cred it shares with
// a listed process is flagged as two listed ones sharing it would be.
void audit_hidden_carved(const KernelView& view, const PsScan& scan, UnlistedAudit& unlisted)
{
    std::set<std::uint64_t> held;
    for (const Process& p : unlisted.audited)
        held.insert(p.task_va);
    for (const PsScanHit& hit : scan.hits)
        if ((hit.hidden() || hit.unreached || hit.changed) && hit.task_va != 0 && held.insert(hit.task_va).second)
            unlisted.add(hit.pid, hit.tgid, hit.comm, hit.task_va,
                         KernelObject(view, "task_struct", hit.task_va).u64("mm").value_or(0));
    CredAudit& audit = unlisted.audit;
    // Every task off the list audited so far, as the scan reads it.
    std::map<std::uint64_t, const PsScanHit*> rows;
    for (const PsScanHit& hit : scan.hits)
        if (hit.task_va != 0)
            rows.emplace(hit.task_va, &hit);
    const std::span<const Process> audited(unlisted.audited);
    for (const Process& p : audited.subspan(audited.size() - audit.unlisted)) {
        const auto row = rows.find(p.task_va);
        if (row == rows.end() || row->second->hidden())
            ++audit.off_list.hidden;
        else if (row->second->unreached)
            ++audit.off_list.unreached;
        else
            ++audit.off_list.other[psscan_status(*row->second)];
    }
    const auto undecided = std::count_if(scan.hits.begin(), scan.hits.end(),
                                         [](const PsScanHit& h) { return h.undecided && !h.unreached && !h.changed; });
    std::string why = !scan.unavailable.empty() ? scan.unavailable
                      : undecided != 0
                          ? fmt::format("{} task(s) found off the task list could not be told hidden or not", undecided)
                          : std::string();
    if (!why.empty())
        audit.hidden_partial += fmt::format("{}the hidden-task scan: {}", audit.hidden_partial.empty() ? "" : "; ", why);
}

// In a dump copied while the machine ran, a task that changed while the
// copy was taken (PsScanHit::changed) and claims a listed leader's group
// while holding that leader's very cred is taken as its thread: the
// leader's thread list may have been read before the clone linked it (or
// after the exit unlinked it), and CLONE_THREAD shares the cred. Its
// credentials are audited with its leader's.
void add_threads_joined_during_copy(const KernelView& view, const PsScan& scan, std::uint64_t cred_off,
                                    std::map<std::uint64_t, std::uint64_t>& thread_leaders)
{
    std::map<std::uint32_t, std::uint64_t> leaders;
    for (const Process& p : *view.processes)
        if (p.pid == p.tgid)
            leaders.emplace(p.pid, p.task_va);
    for (const PsScanHit& hit : scan.hits) {
        const auto leader = leaders.find(hit.tgid);
        if (!hit.changed || hit.pid == hit.tgid || hit.task_va == 0 || leader == leaders.end() ||
            thread_leaders.count(hit.task_va) != 0)
            continue;
        const auto cred = kva_read_u64(view, hit.task_va + cred_off);
        const auto theirs = kva_read_u64(view, leader->second + cred_off);
        if (cred && theirs && *cred != 0 && *cred == *theirs)
            thread_leaders.emplace(hit.task_va, leader->second);
    }
}

// The audited tasks off the task list that are threads of another audited
// task, each with that leader: the leader's own thread list (its
// signal_struct's thread_head) holds it, with a thread's structure
// (walk_thread_list). A task's own words (its group_leader, signal, mm or
// tgid) only say which list to read, since any of them is one write away
// from another group's: a task dressed as a thread of a group whose list
// lacks it is a process of its own. A thread taken off its leader's list is
// one too, a hidden one, whose credentials count apart from its leader's.
// Each leader's list is read once, within kMaxThreadEntriesWalked entries
// over all of them; a task whose leader's list was read in part without it
// stays a process of its own, and `partial` says how many.
std::map<std::uint64_t, std::uint64_t> threads_on_leaders_lists(const KernelView& view,
                                                                std::span<const Process> audited,
                                                                std::span<const Process> unlisted,
                                                                std::string& partial)
{
    std::map<std::uint64_t, const Process*> by_task;
    for (const Process& p : audited)
        by_task.emplace(p.task_va, &p);
    struct Group {
        std::set<std::uint64_t> threads;
        bool whole = false;
    };
    std::map<std::uint64_t, Group> groups; // by leader, each read once
    WalkBudget budget(kMaxThreadEntriesWalked);
    std::uint64_t unsure = 0;
    std::map<std::uint64_t, std::uint64_t> out;
    for (const Process& p : unlisted) {
        const std::uint64_t task = p.task_va;
        const std::uint64_t leader = KernelObject(view, "task_struct", task).u64("group_leader").value_or(0);
        const auto head = by_task.find(leader);
        if (leader == 0 || leader == task || head == by_task.end())
            continue;
        auto [group, added] = groups.try_emplace(leader);
        if (added && budget.left() != 0) {
            const ThreadListWalk walk =
                walk_thread_list(view, *head->second, std::min(kMaxThreadsListed, budget.left()));
            budget.take(walk.visited);
            for (const ThreadInfo& t : walk.threads)
                if (t.task_va != leader)
                    group->second.threads.insert(t.task_va);
            group->second.whole = walk.partial.empty();
        }
        if (group->second.threads.count(task) != 0)
            out.emplace(task, leader);
        else if (!group->second.whole)
            ++unsure;
    }
    if (unsure != 0)
        partial = fmt::format("{} task(s) off the task list naming an audited group leader could not be looked "
                              "for on the whole of its thread list, and were audited as processes of their own",
                              unsure);
    return out;
}

// The tasks a list of the kernel holds: the task list and the listed
// leaders' thread lists.
std::set<std::uint64_t> listed_tasks(const KernelView& view, const TaskLinks& links)
{
    std::set<std::uint64_t> listed;
    for (const Process& p : *view.processes)
        listed.insert(p.task_va);
    for (const auto& [thread, leader] : links.threads)
        listed.insert(thread);
    return listed;
}

// The tasks the hidden-task scan could not show as they were for the whole
// copy: found changed while a live copy was taken, or stranded in the gap
// of a cut task list.
// With them, the start each task is judged to have: the one its place in
// fork order allows (fork_order.hpp), since a start time is a word any
// task writes for nothing.
struct MovingTasks {
    std::set<std::uint64_t> changed;
    std::set<std::uint64_t> stranded;
    const KernelView* view = nullptr;
    const ForkOrder* fork_order = nullptr;
};

// The start of the task at `task` as fork order allows it; 0 when unread.
std::uint64_t start_of(const MovingTasks& moving, std::uint64_t task)
{
    const std::optional<ForkOrderStart> start = moving.fork_order->start_of(*moving.view, task);
    return start ? start->allowed : 0;
}

// At most this many tasks of one shared cred or pid are set against each
// other for a transition (a pair each): more than a few fork copies or
// threads in the making of one group at once is no transition's shape.
constexpr std::size_t kTransitionSharers = 16;

// Whether the cred the task at `task` names was free when the copy read
// it: its usage 0 (put_cred's last reference gone; kmem freed it after a
// grace period). No running task holds a free cred: one that names it was
// read before it exited.
bool cred_free_when_read(const KernelView& view, std::uint64_t task)
{
    const KRead<std::uint64_t> cred = KernelObject(view, "task_struct", task).u64("cred");
    if (!cred || *cred == 0)
        return false;
    const KRead<std::int32_t> usage = KernelObject(view, "cred", *cred).i32("usage");
    return usage && *usage == 0;
}

// Whether the task at `task` is a fork's copy not yet woken (TASK_NEW)
// past copy_creds: its start time its own, later than its parent's
// (copy_process takes it after copy_creds), and its cred not its parent's.
// Its cred is then the one copy_creds' prepare_creds made for it.
bool cred_of_its_own_fork(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint64_t> parent = object.u64("real_parent");
    const KRead<std::uint64_t> cred = object.u64("cred");
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (!state || *state != kTaskStateNew || !parent || *parent == 0 || !cred || !start)
        return false;
    const KernelObject forker(view, "task_struct", *parent);
    const KRead<std::uint64_t> forker_cred = forker.u64("cred");
    const KRead<std::uint64_t> forker_start = forker.u64("start_time");
    return forker_cred && forker_start && *forker_cred != *cred && *forker_start != 0 && *start > *forker_start;
}

// Whether the task at `task` is a fork's copy not yet woken (TASK_NEW)
// whose cred its own fork made, read before copy_process took its start
// time and set its real parent: its start time and real parent are still
// those dup_task_struct copied from its forker, and every listed task
// with both (its forker) holds another cred, so copy_creds has run
// (prepare_creds). Empty of such tasks, nothing tells its forker.
bool cred_made_before_its_start(const KernelView& view, const std::set<std::uint64_t>& listed, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint64_t> parent = object.u64("real_parent");
    const KRead<std::uint64_t> cred = object.u64("cred");
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (!state || *state != kTaskStateNew || !parent || *parent == 0 || !cred || !start || *start == 0)
        return false;
    std::size_t forkers = 0;
    for (const std::uint64_t other : listed) {
        if (other == task)
            continue;
        const KernelObject candidate(view, "task_struct", other);
        if (candidate.u64("start_time").value_or(0) != *start || candidate.u64("real_parent").value_or(0) != *parent)
            continue;
        const KRead<std::uint64_t> its_cred = candidate.u64("cred");
        if (!its_cred || *its_cred == *cred)
            return false;
        ++forkers;
    }
    return forkers != 0;
}

// Whether the PID allocator, read on either side of the task at `task`,
// does not hold it: its slot for the task's number empty, or holding
// another struct pid. A task holds its number there from alloc_pid, before
// its fork links it anywhere, until release_task frees it: one read alive
// that the allocator lacks was forked after the copy read that slot (it
// lies below the task), or released before the copy read it (above). A
// rootkit that clears a running task's slot hides it from /proc.
bool allocator_lacks(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> number = object.u32("pid");
    const KRead<std::uint64_t> pid = object.u64("thread_pid");
    if (!number || *number == 0 || !pid)
        return false;
    const std::optional<PidSlot> slot = pid_slot(view, *number);
    return slot && (slot->entry == 0 || slot->entry != *pid);
}

// Whether the group leader at `gone` left the signal_struct that the
// leader of another group at `later` names too: no two groups hold one
// signal_struct at once (each group's is its own until release_task frees
// it), and that signal_struct, read after `gone`, holds no task of `gone`'s
// group at either end of its thread list. A thief that points its signal
// at its victim's finds the victim's group still on that list.
bool left_its_signal(const KernelView& view, std::uint64_t gone, std::uint64_t later)
{
    const KernelObject a(view, "task_struct", gone);
    const KernelObject b(view, "task_struct", later);
    const KRead<std::uint64_t> signal = a.u64("signal");
    const KRead<std::uint64_t> other_signal = b.u64("signal");
    const KRead<std::uint32_t> a_pid = a.u32("pid"), a_tgid = a.u32("tgid");
    const KRead<std::uint32_t> b_pid = b.u32("pid"), b_tgid = b.u32("tgid");
    const KRead<std::uint64_t> node_at = offset_of(view, "task_struct", "thread_node");
    const KRead<std::uint64_t> head_at = offset_of(view, "signal_struct", "thread_head");
    if (!signal || !other_signal || *signal == 0 || *signal != *other_signal || !a_pid || !a_tgid || !b_pid ||
        !b_tgid || *a_pid != *a_tgid || *b_pid != *b_tgid || *a_tgid == *b_tgid || !node_at || !head_at)
        return false;
    const KvaTranslation gone_at = kva_translate(view, gone);
    const KvaTranslation head_pa = kva_translate(view, *signal + *head_at);
    if (!gone_at.ok || !head_pa.ok || head_pa.pa <= gone_at.pa)
        return false;
    const std::uint64_t head = *signal + *head_at;
    for (const std::uint64_t end : {head, head + 8}) {
        const std::optional<std::uint64_t> link = kva_read_u64(view, end);
        if (!link)
            return false;
        if (*link == head)
            continue; // an empty list
        if (*link < *node_at)
            return false;
        const KRead<std::uint32_t> tgid = KernelObject(view, "task_struct", *link - *node_at).u32("tgid");
        if (!tgid || *tgid == *a_tgid)
            return false; // unreadable, or still the group's
    }
    return true;
}

// Whether the task at `task` was forked after the copy read the cred it
// names and after the copy read its parent's children list: its start time
// later than the kernel's clock (and its tick), which the copy read after
// that cred and that list head (they lie below the clock), and the list,
// walked whole, without it. Copy_process links a task on its parent's
// children list when it is forked; a task that has run since before the
// copy is on it. The cred read then was another task's. Its start is the
// one fork order allows, and a task the task list holds is never such a
// fork: copy_process links it on both lists under one tasklist_lock, so a
// task on the one and off the other was taken off by a hand that is not
// the kernel's.
bool forked_after_its_cred_was_read(const KernelView& view, const MovingTasks& moving,
                                    const std::set<std::uint64_t>& on_task_list, std::uint64_t task)
{
    if (on_task_list.count(task) != 0)
        return false;
    const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view);
    if (!copy->began)
        return false;
    const CopyStart& clock = *copy->began;
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint64_t> cred = object.u64("cred");
    const std::uint64_t start = start_of(moving, task);
    const KRead<std::uint64_t> parent = object.u64("real_parent");
    const KRead<std::uint64_t> children_at = offset_of(view, "task_struct", "children");
    const KRead<std::uint64_t> sibling_at = offset_of(view, "task_struct", "sibling");
    if (!cred || start == 0 || !parent || !children_at || !sibling_at || start <= clock.clock_ns + clock.tick_ns)
        return false;
    const KvaTranslation cred_at = kva_translate(view, *cred);
    const std::uint64_t head = *parent + *children_at;
    const KvaTranslation head_at = kva_translate(view, head);
    if (!cred_at.ok || !head_at.ok || cred_at.pa >= clock.clock_pa || head_at.pa >= clock.clock_pa)
        return false;
    bool on_it = false;
    const WalkResult walk = walk_list(
        head, [&](std::uint64_t va) { return kva_read_u64(view, va); },
        [&](std::uint64_t node) {
            on_it = node == task + *sibling_at;
            return on_it ? WalkStep::Stop : WalkStep::Continue;
        });
    return !on_it && walk.end == WalkEnd::Head;
}

// Whether the task at `later` lies above the one at `earlier` in physical
// memory: an ascending copy read it after that one.
bool lies_above(const KernelView& view, std::uint64_t later, std::uint64_t earlier)
{
    const KvaTranslation earlier_at = kva_translate(view, earlier);
    const KvaTranslation later_at = kva_translate(view, later);
    return earlier_at.ok && later_at.ok && later_at.pa > earlier_at.pa;
}

// Whether the task at `later` lies above the one at `gone` and was forked
// after it and after every task the copy read below it: forked after the
// copy read `gone`, as far as the start times the copy read tell.
bool forked_after_it_was_read(const KernelView& view, const LiveCopy& copy, const MovingTasks& moving,
                              std::uint64_t gone, std::uint64_t later)
{
    const std::uint64_t born = start_of(moving, gone);
    const std::uint64_t forked = start_of(moving, later);
    return lies_above(view, later, gone) && born != 0 && forked > born &&
           forked > copy.starts.newest_below(kva_translate(view, gone).pa);
}

// Whether the task list still held the task at `gone` when the copy read
// past the fork of the one at `later`: a neighbour's link that names it
// (its successor's prev, its predecessor's next) lies above `later`, or
// above a task started no earlier than `later` (the copy read it after
// that task's fork). release_task unlinks a task before its cred can be
// freed (exit_creds runs when the task_struct's last reference goes), so
// a task still listed then had not let its cred go by an exit; an exec
// keeps it listed, but is told only by its own words, which cost nothing
// to write, and is not counted.
bool listed_after_its_fork(const KernelView& view, const LiveCopy& copy, const MovingTasks& moving,
                           std::uint64_t gone, std::uint64_t later)
{
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    const std::uint64_t forked = start_of(moving, later);
    const KvaTranslation later_at = kva_translate(view, later);
    if (!tasks_at || forked == 0 || !later_at.ok)
        return false;
    const std::uint64_t node = gone + *tasks_at;
    for (const std::uint64_t end : {node, node + 8}) {
        const std::optional<std::uint64_t> neighbour = kva_read_u64(view, end);
        if (!neighbour || *neighbour == node)
            continue;
        // The successor's prev (at its node + 8), or the predecessor's next.
        const std::uint64_t link = end == node ? *neighbour + 8 : *neighbour;
        const std::optional<std::uint64_t> back = kva_read_u64(view, link);
        const KvaTranslation link_at = kva_translate(view, link);
        if (!back || *back != node || !link_at.ok)
            continue;
        if (link_at.pa > later_at.pa || copy.starts.newest_below(link_at.pa) >= forked)
            return true;
    }
    return false;
}

// The transition that gives the tasks at `a` and `b` what they share, with
// its motion judged: a fork's copy a list holds, or de_thread's pair both
// on the task list (list_replace_rcu puts one in the other's place).
// Between a listed and an unlisted task whose words allow either way, the
// unlisted one is taken for the copy (and left to the hidden-task scan).
CredTransition judged_transition(const KernelView& view, const std::set<std::uint64_t>& listed,
                                 const std::set<std::uint64_t>& on_task_list, const MovingTasks& moving,
                                 PoolReads& pools, std::uint64_t a, std::uint64_t b, std::string shared)
{
    const std::set<std::uint64_t>& changed = moving.changed;
    // Evidence of motion that involves neither task of the pair: a tear of
    // the pair's own is never its own evidence.
    const std::uint64_t pair[] = {a, b};
    const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view);
    const bool live_without_pair = copy->moving_without(view, pair);
    const bool a_listed = listed.count(a) != 0;
    CredTransition t = a_listed ? share_transition(view, a, b) : share_transition(view, b, a);
    if (t.kind == ShareTransition::None && on_task_list.count(a) != 0)
        t = thread_on_task_list(view, a, b);
    if (t.kind == ShareTransition::None && on_task_list.count(b) != 0)
        t = thread_on_task_list(view, b, a);
    // A task the hidden-task scan found changed while the copy was taken,
    // read before the other, may have exited since and left what it held
    // to it, on a copy live by evidence that involves neither (the rules
    // below read the pair's own tears).
    if (t.kind == ShareTransition::None && live_without_pair && changed.count(a) != 0 &&
        on_task_list.count(a) == 0)
        t = freed_and_reused(view, a, b);
    if (t.kind == ShareTransition::None && live_without_pair && changed.count(b) != 0 &&
        on_task_list.count(b) == 0)
        t = freed_and_reused(view, b, a);
    // Such a task read after the other and forked after it, on a cred free
    // when read, or on the cred its own fork gave it: the other's cred,
    // freed since it was read (it exited), and taken by this one's fork or
    // exec (prepare_creds).
    const auto freed_then_taken = [&](std::uint64_t later, std::uint64_t earlier) {
        return start_of(moving, earlier) != 0 && start_of(moving, later) > start_of(moving, earlier) &&
               (cred_free_when_read(view, later) || cred_of_its_own_fork(view, later));
    };
    if (t.kind == ShareTransition::None && changed.count(a) != 0 && on_task_list.count(a) == 0 &&
        freed_then_taken(a, b))
        t = freed_and_reused(view, b, a);
    if (t.kind == ShareTransition::None && changed.count(b) != 0 && on_task_list.count(b) == 0 &&
        freed_then_taken(b, a))
        t = freed_and_reused(view, a, b);
    // A rule of the shape "the first task's cred went to the second", tried
    // with the pair both ways while no transition is found yet.
    const auto either_way = [&](const auto& gone_then_taken_by) {
        if (t.kind == ShareTransition::None && gone_then_taken_by(a, b))
            t = freed_and_reused(view, a, b);
        if (t.kind == ShareTransition::None && gone_then_taken_by(b, a))
            t = freed_and_reused(view, b, a);
    };
    // A task the walk of a cut task list could not reach (stranded in its
    // gap: alive or not, it cannot say), read before one the scan found
    // changed and forked after it: it may have exited since and its cred
    // gone to the other's fork. A thief on the task list, or a settled one,
    // is not changed.
    const auto stranded_then_forked = [&](std::uint64_t gone, std::uint64_t later) {
        return moving.stranded.count(gone) != 0 && changed.count(later) != 0 && on_task_list.count(later) == 0 &&
               start_of(moving, gone) != 0 && start_of(moving, later) > start_of(moving, gone);
    };
    either_way(stranded_then_forked);
    // The two rules below read the pair's own words as a tear (a struct pid
    // read after its task, a fork after the clock): a tear is never its own
    // evidence, so they ask for a copy live by evidence that involves
    // neither task.
    // A task read alive and released after the copy read it, below one
    // forked after it: the cred it freed went to the other's fork or exec.
    const auto released_then_forked = [&](std::uint64_t gone, std::uint64_t later) {
        if (!live_without_pair)
            return false;
        return start_of(moving, gone) != 0 && start_of(moving, later) > start_of(moving, gone) &&
               released_after_it_was_read(view, *copy, gone);
    };
    either_way(released_then_forked);
    // A task read alive that the PID allocator lacks (forked after the copy
    // read its slot, or released before), or read in its exit (its own
    // words: do_exit had begun, and lets the cred go at its release), or
    // whose signal_struct the other's group holds too while that struct's
    // thread list, read after it, holds it no more, below one found changed
    // while the copy was taken and forked after it: its life did not span
    // the copy, and the cred it freed went to the other's fork. A thief's
    // victim runs on, held by the allocator and by its own signal_struct; a
    // thief on the task list, or a settled one off it, is not changed.
    const auto ended_then_forked = [&](std::uint64_t gone, std::uint64_t later) {
        if (!live_without_pair || changed.count(later) == 0 || on_task_list.count(later) != 0)
            return false;
        return lies_above(view, later, gone) && start_of(moving, gone) != 0 &&
               start_of(moving, later) > start_of(moving, gone) &&
               (allocator_lacks(view, gone) || exit_begun(KernelObject(view, "task_struct", gone)) ||
                left_its_signal(view, gone, later));
    };
    either_way(ended_then_forked);
    // A task the copy read alive whose memory a newer task took since
    // (LiveCopy::left_after_read: a step from a task forked well after it
    // names that memory, on a list a running kernel would loop on), not
    // settled, below one forked after the copy read it (after it and after
    // every task read below it): its release came between, and the cred it
    // freed went to the other's fork. A thief's victim keeps its memory.
    const auto left_then_forked = [&](std::uint64_t gone, std::uint64_t later) {
        if (!live_without_pair || copy->left_after_read.count(gone) == 0 || settled_task(view, *copy, gone, pools))
            return false;
        return forked_after_it_was_read(view, *copy, moving, gone, later);
    };
    either_way(left_then_forked);
    // A task the copy read that was itself forked within the copy's window
    // (after LiveCopy::settled_before: a fresh fork, which most often execs
    // or ends at once, and either lets its cred go), below one forked after
    // it and after every task read below it: the cred it held when read
    // went, since, to the other's fork or exec. A thief and its victim both
    // born within the few seconds a copy takes, the victim read first and
    // the thief forked after that read, is no shape a rootkit can plan; a
    // thief of a settled task's cred stays a finding, and so does one of a
    // task the list still held after the thief's fork.
    const auto young_then_forked = [&](std::uint64_t gone, std::uint64_t later) {
        const std::uint64_t born = start_of(moving, gone);
        if (!live_without_pair || born <= copy->settled_before() ||
            listed_after_its_fork(view, *copy, moving, gone, later))
            return false;
        return forked_after_it_was_read(view, *copy, moving, gone, later);
    };
    either_way(young_then_forked);
    // A task forked within the copy's window, below a fork's copy not yet
    // woken whose own copy_creds made the cred they share, read before its
    // start time was taken (cred_made_before_its_start): the first let the
    // cred go after the copy read it, and that fork took it. A copy that
    // never ran is no thief.
    const auto young_then_forking = [&](std::uint64_t gone, std::uint64_t later) {
        return live_without_pair && start_of(moving, gone) > copy->settled_before() && lies_above(view, later, gone) &&
               cred_made_before_its_start(view, listed, later);
    };
    either_way(young_then_forking);
    // The tail init_task's prev named when the copy read it, unlinked
    // since, not settled, and the fork linked in its place after its
    // predecessor (LiveCopy::left_tail), which started after every task the
    // copy read before that prev: the tail's exit came between, and the
    // cred it freed went to the fork. A thief's victim runs on, on the
    // list, with the thief's fork linked after it.
    const auto left_the_tail_to = [&](std::uint64_t gone, std::uint64_t later) {
        const std::optional<TailLeft>& left = copy->left_tail;
        return live_without_pair && left && left->tail == gone && left->fork == later &&
               !settled_task(view, *copy, gone, pools);
    };
    either_way(left_the_tail_to);
    // A task the list reaches only by a step from a newer one, on a list
    // torn after it (LiveCopy::older_steps), not settled: its memory held a
    // newer task when the step was written, so it left after the copy read
    // it, and the step's source, started after the copy last read it alive,
    // took the cred it freed. A thief's victim keeps its place on a list
    // that a running kernel walks back to init_task.
    const auto stepped_past = [&](std::uint64_t gone, std::uint64_t later) {
        return live_without_pair && !settled_task(view, *copy, gone, pools) &&
               std::any_of(copy->older_steps.begin(), copy->older_steps.end(), [&](const OlderStep& step) {
                   return step.older == gone && step.from == later;
               });
    };
    either_way(stepped_past);
    // Two tasks the copy read alive, the later forked after the copy read
    // the cred: the other's, freed since (it exited) and taken by the
    // later one's fork or exec.
    if (t.kind == ShareTransition::None && live_without_pair && forked_after_its_cred_was_read(view, moving, on_task_list, b))
        t = freed_and_reused(view, a, b);
    if (t.kind == ShareTransition::None && live_without_pair && forked_after_its_cred_was_read(view, moving, on_task_list, a))
        t = freed_and_reused(view, b, a);
    if (t.kind == ShareTransition::ThreadListed || t.kind == ShareTransition::Reused) {
        t.shared = std::move(shared);
        return t;
    }
    if (t.kind == ShareTransition::None)
        return t;
    // A copy no list holds is the hidden-task scan's to judge, with what
    // proves a fork's copy there (its stack, the run queues, its forker):
    // one it calls in the making is not audited, one it calls HIDDEN is a
    // hidden task, whose sharing stays a finding, and one it found changed
    // while a live copy was taken (TASK_NEW, in an exit, ...) is read as
    // the scan reads it.
    const bool copy_listed = listed.count(t.copy) != 0;
    if ((t.kind == ShareTransition::ForkCopy || t.kind == ShareTransition::ThreadInMaking) && !copy_listed &&
        changed.count(t.copy) == 0)
        return CredTransition{};
    t.shared = std::move(shared);
    if (t.kind == ShareTransition::ForkCopy)
        t.motion = copy_listed;
    else if (t.kind == ShareTransition::DeThread)
        t.motion = on_task_list.count(t.copy) != 0 && on_task_list.count(t.other) != 0;
    return t;
}

// Folds into one process the user tasks sharing a root cred that a
// transition gives it (a fork's copy with its forker, a thread in the
// making with its group), recording each. Each task in `thread_leaders`
// names a process that is itself in no fold.
void fold_cred_transitions(const KernelView& view, const std::vector<CredShare>& records,
                           std::span<const Process> audited, const std::set<std::uint64_t>& listed,
                           const std::set<std::uint64_t>& on_task_list, const MovingTasks& moving,
                           PoolReads& pools, std::map<std::uint64_t, std::uint64_t>& thread_leaders,
                           CredAudit& audit)
{
    std::set<std::uint64_t> user_tasks;
    for (const Process& p : audited)
        if (p.mm != 0)
            user_tasks.insert(p.task_va);
    const auto process_of = [&](std::uint64_t task) {
        const auto leader = thread_leaders.find(task);
        return leader != thread_leaders.end() ? leader->second : task;
    };
    for (const CredShare& record : records) {
        if (!record.uid_read || record.uid != 0 || record.tasks.size() < 2)
            continue;
        std::vector<std::uint64_t> users;
        for (const std::uint64_t task : record.tasks)
            if (user_tasks.count(task) != 0 && users.size() < kTransitionSharers)
                users.push_back(task);
        for (std::size_t i = 0; i < users.size(); ++i)
            for (std::size_t j = i + 1; j < users.size(); ++j) {
                if (process_of(users[i]) == process_of(users[j]))
                    continue;
                CredTransition t = judged_transition(view, listed, on_task_list, moving, pools, users[i], users[j],
                                                     fmt::format("root cred {:#x}", record.cred_va));
                if (t.kind == ShareTransition::None || t.kind == ShareTransition::DeThread)
                    continue;
                // A copy is folded once, with the first task it is a copy of;
                // what was folded into it before goes along (a cred handed on
                // from task to task, one holder at a time, is one process's).
                const std::uint64_t into = process_of(t.other);
                if (!thread_leaders.emplace(t.copy, into).second)
                    continue;
                for (auto& [task, process] : thread_leaders)
                    if (process == t.copy)
                        process = into;
                audit.transitions.push_back(std::move(t));
            }
    }
}

// Takes out of each shared pid the tasks a transition gives it (a fork's
// copy still holding its forker's pid, de_thread's exec-ing thread and old
// leader), recording each; a pid left with one holder is no finding.
void drop_pid_transitions(const KernelView& view, std::vector<SharedPid>& shared_pids,
                          const std::set<std::uint64_t>& listed, const std::set<std::uint64_t>& on_task_list,
                          const MovingTasks& moving, PoolReads& pools, CredAudit& audit)
{
    std::vector<SharedPid> kept;
    for (SharedPid& entry : shared_pids) {
        std::set<std::uint64_t> explained;
        const std::size_t n = std::min(entry.tasks.size(), kTransitionSharers);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                if (explained.count(entry.tasks[i]) != 0 || explained.count(entry.tasks[j]) != 0)
                    continue;
                CredTransition t = judged_transition(view, listed, on_task_list, moving, pools, entry.tasks[i],
                                                     entry.tasks[j],
                                                     fmt::format("pid {}", entry.pid));
                if (t.kind == ShareTransition::None)
                    continue;
                explained.insert(t.copy);
                audit.transitions.push_back(std::move(t));
            }
        if (explained.empty()) {
            kept.push_back(std::move(entry));
            continue;
        }
        SharedPid left;
        left.pid = entry.pid;
        left.threads = entry.threads;
        for (std::size_t i = 0; i < entry.tasks.size(); ++i)
            if (explained.count(entry.tasks[i]) == 0) {
                left.tasks.push_back(entry.tasks[i]);
                left.comms.push_back(entry.comms[i]);
            }
        if (left.tasks.size() >= 2)
            kept.push_back(std::move(left));
    }
    shared_pids = std::move(kept);
}

} // namespace

std::vector<std::string> CredAudit::motion() const
{
    std::vector<std::string> out;
    for (const CredTransition& t : transitions)
        if (t.motion)
            out.push_back(t.text());
    return out;
}

CredAudit run_cred_audit(const KernelView& view)
{
    CredAudit audit;
    if (!view.symbols || !view.processes)
        return audit;
    const KRead<std::uint64_t> cred_off = offset_of(view, "task_struct", "cred");
    const KRead<std::uint64_t> real_cred_off = offset_of(view, "task_struct", "real_cred");
    if (!cred_off || !real_cred_off) {
        log::warn("check_creds: ISF lacks task_struct field — {}", !cred_off ? "task_struct.cred" : "task_struct.real_cred");
        return audit;
    }
    std::uint64_t uid_off = kCredUidFallback;
    std::uint64_t gid_off = kCredGidFallback;
    if (const KRead<std::uint64_t> uid = offset_of(view, "cred", "uid")) {
        uid_off = *uid;
        gid_off = offset_of(view, "cred", "gid").value_or(kCredGidFallback);
    }

    std::map<std::uint64_t, CredShare> by_cred;
    std::set<std::pair<std::uint64_t, std::uint64_t>> sharing; // (cred, task) pairs counted
    const auto add = [&](std::uint64_t pointer, const Process& task) {
        auto [it, added] = by_cred.try_emplace(pointer);
        CredShare& record = it->second;
        if (added) {
            record.cred_va = pointer;
            const std::optional<std::uint32_t> uid = kva_read_u32(view, pointer + uid_off);
            record.uid_read = uid.has_value();
            record.uid = uid.value_or(0);
            record.gid = kva_read_u32(view, pointer + gid_off).value_or(0);
        }
        if (!sharing.emplace(pointer, task.task_va).second)
            return;
        record.tasks.push_back(task.task_va);
        record.pids.push_back(task.pid);
    };
    // The tasks the kernel's lists hold off the task list, and the hidden
    // tasks that no list holds (carved out of memory, or named only by the
    // PID allocator): each audited as a process of its own, unless it is a
    // thread of another audited task (below).
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    if (links->walked())
        audit.hidden_partial = links->partial();
    std::vector<Process> audited(view.processes->begin(), view.processes->end());
    UnlistedAudit unlisted{audited, audit};
    for (const LinkedTask& task : links->unlisted)
        unlisted.add(task.pid, task.tgid, task.comm, task.task, task.mm);
    audit_hidden_carved(view, *shared_psscan(view), unlisted);
    // A thread shares its leader's credentials by design (CLONE_THREAD):
    // one its leader's own thread list holds counts with its leader, not as
    // a second process.
    std::string unsure;
    std::map<std::uint64_t, std::uint64_t> thread_leaders = threads_on_leaders_lists(
        view, audited, std::span<const Process>(audited).subspan(view.processes->size()), unsure);
    add_threads_joined_during_copy(view, *shared_psscan(view), *cred_off, thread_leaders);
    if (!unsure.empty())
        audit.hidden_partial += fmt::format("{}{}", audit.hidden_partial.empty() ? "" : "; ", unsure);
    for (const Process& p : audited) {
        ++audit.tasks;
        // Permission checks go by `cred`; `real_cred` is what the task is.
        // A stealer may swap either, so both are read and judged.
        const auto real_cred = kva_read_u64(view, p.task_va + *real_cred_off);
        const auto cred = kva_read_u64(view, p.task_va + *cred_off);
        if (!real_cred || !cred) {
            ++audit.unread_pointers;
            continue;
        }
        if (*real_cred != 0)
            add(*real_cred, p);
        if (*cred != 0 && *cred != *real_cred)
            add(*cred, p);
    }
    audit.records.reserve(by_cred.size());
    for (auto& [address, record] : by_cred) {
        audit.unread_uids += record.uid_read ? 0 : 1;
        audit.records.push_back(std::move(record));
    }
    std::set<std::uint64_t> on_task_list;
    for (const Process& p : *view.processes)
        on_task_list.insert(p.task_va);
    const std::set<std::uint64_t> listed = listed_tasks(view, *links);
    MovingTasks moving;
    // Held here: for a view without shared lists the scan is this call's
    // alone, and a range over a temporary's member would outlive it.
    const std::shared_ptr<const PsScan> scan = shared_psscan(view);
    for (const PsScanHit& hit : scan->hits) {
        if (hit.changed && hit.task_va != 0)
            moving.changed.insert(hit.task_va);
        if (hit.unreached && hit.task_va != 0)
            moving.stranded.insert(hit.task_va);
    }
    const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view);
    moving.view = &view;
    moving.fork_order = &copy->fork_order;
    PoolReads pools;
    fold_cred_transitions(view, audit.records, audited, listed, on_task_list, moving, pools, thread_leaders, audit);
    flag_and_sort_creds(audit.records, audited, thread_leaders);
    // Each listed task's pid against the others' and against every thread's
    // on the listed leaders' thread lists; a leader whose own threads name
    // its ids damaged is left out (named instead).
    std::vector<Process> holders;
    for (const Process& p : *view.processes) {
        if (const auto damaged = links->damaged_leaders.find(p.task_va); damaged != links->damaged_leaders.end())
            audit.damaged_leaders.push_back(damaged->second);
        else
            holders.push_back(p);
    }
    std::vector<Process> threads;
    for (const auto& [task, leader] : links->threads) {
        const KernelObject object(view, "task_struct", task);
        Process t;
        t.pid = object.u32("pid").value_or(0);
        t.comm = shown_name(object.chars("comm", 16).value_or(std::string()));
        t.task_va = task;
        if (t.pid != 0)
            threads.push_back(std::move(t));
    }
    std::sort(threads.begin(), threads.end(), [](const Process& a, const Process& b) { return a.task_va < b.task_va; });
    audit.shared_pids = find_shared_pids(holders, threads);
    drop_pid_transitions(view, audit.shared_pids, listed, on_task_list, moving, pools, audit);
    if (pools.unread != 0)
        audit.hidden_partial += fmt::format("{}{}", audit.hidden_partial.empty() ? "" : "; ", pools.text());
    return audit;
}

std::vector<CredShare> audit_creds(const KernelView& view) { return run_cred_audit(view).records; }

CredFlags count_cred_flags(std::span<const CredShare> records, std::span<const SharedPid> shared_pids)
{
    CredFlags flags;
    flags.shared_root = static_cast<std::uint64_t>(
        std::count_if(records.begin(), records.end(), [](const CredShare& r) { return r.flagged; }));
    flags.shared_pid = shared_pids.size();
    return flags;
}

std::string render_check_creds(std::span<const CredShare> records, std::span<const SharedPid> shared_pids,
                               std::uint64_t hidden_tasks)
{
    OffListCounts off_list;
    off_list.hidden = hidden_tasks;
    return render_check_creds(records, shared_pids, off_list);
}

std::string render_check_creds(std::span<const CredShare> records, std::span<const SharedPid> shared_pids,
                               const OffListCounts& off_list)
{
    std::vector<std::string> off;
    if (off_list.hidden != 0)
        off.push_back(fmt::format("{} hidden one(s)", off_list.hidden));
    if (off_list.unreached != 0)
        off.push_back(fmt::format("{} not reached by the walk of the cut task list (unknown)", off_list.unreached));
    for (const auto& [status, count] : off_list.other)
        off.push_back(fmt::format("{} {} one(s) off the task list", count, status));
    // The head counts every flagged row below it, of either kind.
    const CredFlags flagged = count_cred_flags(records, shared_pids);
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# check_creds — task.cred / task.real_cred sharing audit\n"
                   "# {} unique cred pointers across {}, {} flagged.\n"
                   "# flagged by kind: {} root cred(s) shared by user processes, {} pid(s) held by two or more "
                   "tasks.\n"
                   "# Looks for non-kthread tasks sharing a root cred — the classic\n"
                   "# credential-stealer pattern.\n"
                   "#\n"
                   "# uid    gid    cred_va              n_sharers   status     pids\n"
                   "# ----- ----- --------------------- ----------- ---------- ----\n",
                   records.size(),
                   off_list.none_listed ? fmt::format("no visible task (the task list reached none) but {}",
                                                      off.empty() ? std::string("no task off it")
                                                                  : fmt::format("{}", fmt::join(off, ", ")))
                   : off.empty()        ? std::string("visible tasks")
                                        : fmt::format("visible tasks and {}", fmt::join(off, ", ")),
                   flagged.total(), flagged.shared_root, flagged.shared_pid);
    for (const CredShare& r : records) {
        std::string pids;
        const std::size_t shown = std::min(r.pids.size(), kCredPidsShown);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i)
                pids += ',';
            pids += std::to_string(r.pids[i]);
        }
        if (r.pids.size() > kCredPidsShown)
            pids += fmt::format(",… (+{})", r.pids.size() - kCredPidsShown);
        const std::string uid = r.uid_read ? std::to_string(r.uid) : std::string("?");
        fmt::format_to(it, "  {:>4}  {:>4}  {:#018x}  {:>9}    {}  {}\n", uid, r.gid, r.cred_va, r.pids.size(),
                       r.flagged      ? "★ SUSP    "
                       : r.uid_read ? "  OK      "
                                      : "  unread  ",
                       pids);
        if (r.flagged && !r.note.empty())
            fmt::format_to(it, "{:50}└── {}\n", "", r.note);
    }
    for (const SharedPid& shared : shared_pids) {
        fmt::format_to(it, "  ★ SUSP    pid {} is held by {} {} — the kernel gives each task its own:\n",
                       shared.pid, shared.tasks.size(),
                       shared.threads ? "tasks, listed or on a listed leader's thread list" : "listed tasks");
        for (std::size_t i = 0; i < shared.tasks.size(); ++i)
            fmt::format_to(it, "{:14}{:#018x}  {}\n", "", shared.tasks[i], shared.comms[i]);
    }
    return out;
}

std::string render_cred_transitions(std::span<const CredTransition> transitions)
{
    if (transitions.empty())
        return {};
    const auto moving = std::count_if(transitions.begin(), transitions.end(),
                                      [](const CredTransition& t) { return t.motion; });
    std::string out = fmt::format("#\n# {} shared cred(s) or pid(s) read as the kernel caught in a transition that "
                                  "gives them so, not flagged{}:\n",
                                  transitions.size(),
                                  moving != 0 ? fmt::format(" ({} of them motion: the dump was copied while the "
                                                            "machine ran)",
                                                            moving)
                                              : std::string());
    for (const CredTransition& t : transitions)
        out += fmt::format("  {}  {}\n", t.motion ? "~ motion    " : "~ transition", t.text());
    return out;
}

std::string format_check_creds(const KernelView& view)
{
    const CredAudit audit = run_cred_audit(view);
    OffListCounts off_list = audit.off_list;
    // A list cut at init_task reached no task, yet the other views name
    // tasks: the audit holds those the hidden-task scan found off it, and is
    // a check of them as psscan's rows are, not a check left undone.
    const LoneInitTask lone = weigh_lone_init_task(view);
    off_list.none_listed = lone.contradicted();
    std::string out = render_check_creds(audit.records, audit.shared_pids, off_list);
    // Under the header, before the table rows.
    std::string lines = lone.contradicted()
                            ? fmt::format("; the task list reached no task{}.\n", lone_init_task_reading(lone))
                            : task_list_coverage_line(view);
    if (const std::string shortfall = audit.shortfall(); !shortfall.empty())
        lines += "; partial: " + shortfall + ".\n";
    if (!lines.empty())
        out.insert(std::min(out.find("#\n# uid"), out.size()), lines);
    return out + render_cred_transitions(audit.transitions);
}

} // namespace orvik::linux
