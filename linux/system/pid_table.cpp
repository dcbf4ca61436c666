// init_pid_ns.idr.idr_rt is an xarray of struct pid pointers indexed by PID
// number. An xarray entry is, by its two low bits: 0 with value 0 an empty
// slot; x1 a value entry; 10 an internal entry, which above 4096 is a node
// (the address with the low bits cleared) holding 64 slots, and below it a
// sibling or retry marker; 00 otherwise a pointer, here a struct pid. A
// struct pid carries its number in numbers[0].nr and the task using it as
// its PID on the hlist tasks[PIDTYPE_PID], linked through the task's
// pid_links[PIDTYPE_PID].

#include "linux/system/pid_table.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/task_list_gap.hpp"
#include "linux/system/copy_change.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/lone_init_task.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvik::linux {

namespace {

constexpr std::size_t kXaSlots = 64;
constexpr std::uint64_t kXaInternalMax = 4096; // internal entries up to here are markers, not nodes
constexpr std::uint64_t kTaskCommBytes = 16;

bool is_value_entry(std::uint64_t e) { return (e & 1) != 0; }
bool is_node_entry(std::uint64_t e) { return (e & 3) == 2 && e > kXaInternalMax; }
bool is_pointer_entry(std::uint64_t e) { return (e & 3) == 0 && e >= kKernelHalfStart; }
std::uint64_t node_address(std::uint64_t e) { return e & ~std::uint64_t{3}; }

// Where init_pid_ns's xarray keeps its head entry, and where an xa_node
// keeps its slots (the ISF's offsets, with the fixed fallbacks).
struct AllocatorLayout {
    std::uint64_t head_at = 0;
    std::uint64_t slots_off = 0;
};
AllocatorLayout allocator_layout(const KernelView& view, std::uint64_t pid_ns)
{
    const std::uint64_t idr_off = offset_of(view, "pid_namespace", "idr").value_or(0);
    const std::uint64_t rt_off = offset_of(view, "idr", "idr_rt").value_or(0);
    const std::uint64_t head_off = offset_of(view, "xarray", "xa_head").value_or(8);
    return {pid_ns + idr_off + rt_off + head_off, offset_of(view, "xa_node", "slots").value_or(40)};
}

// The struct pid addresses of the xarray whose head entry is `head`, in
// depth-first slot order.
std::vector<std::uint64_t> collect_pid_structs(const KernelView& view, std::uint64_t head, std::uint64_t slots_off,
                                               bool& cut)
{
    std::vector<std::uint64_t> pids;
    std::unordered_map<std::uint64_t, int> depth{{head, 0}};
    auto children = [&](std::uint64_t entry, std::vector<std::uint64_t>& out) {
        if (!is_node_entry(entry))
            return true;
        const int level = depth[entry];
        if (level >= kPidXarrayMaxDepth)
            return true;
        std::array<std::uint64_t, kXaSlots> slots{};
        if (!kva_read(view, node_address(entry) + slots_off, slots.data(), sizeof slots))
            return false;
        for (const std::uint64_t slot : slots) {
            if (slot == 0)
                continue;
            depth.emplace(slot, level + 1);
            out.push_back(slot);
        }
        return true;
    };
    TreeWalkOptions options;
    options.cap = kPidXarrayBudget;
    const TreeWalkResult walked = walk_tree(head, children, [&](std::uint64_t entry) {
        if (!is_value_entry(entry) && !is_node_entry(entry) && is_pointer_entry(entry))
            pids.push_back(entry);
        return WalkStep::Continue;
    }, options);
    cut = walked.end == WalkEnd::Cap;
    return pids;
}

// The task using `pid_struct` as its PID, when the ISF describes the links.
std::optional<UnlistedTask> task_of_pid(const KernelView& view, std::uint64_t pid_struct, std::uint64_t tasks_off,
                                        std::uint64_t links_off)
{
    const std::optional<std::uint64_t> first = kva_read_u64(view, pid_struct + tasks_off);
    if (!first || *first == 0 || *first < links_off)
        return std::nullopt;
    const KernelObject task(view, "task_struct", *first - links_off);
    const KRead<std::uint32_t> pid = task.u32("pid");
    const KRead<std::uint32_t> tgid = task.u32("tgid");
    if (!pid || !tgid)
        return std::nullopt;
    UnlistedTask out;
    out.pid = *pid;
    out.tgid = *tgid;
    out.comm = shown_name(task.chars("comm", kTaskCommBytes).value_or(std::string()));
    out.pid_struct = pid_struct;
    out.task = task.address();
    return out;
}

// Whether the task the allocator's struct pid names had let go of it when
// the copy read the task. release_task's detach_pid takes the task off the
// struct pid's list of users and then clears the task's own pointer, after
// do_exit and exit_notify set PF_EXITING and the exit state; the allocator
// drops the struct pid after that. A copy that read the struct pid before
// (below the task's pointer) and the task after reads the allocator naming
// a task whose pointer names it no more and whose words are at their end.
// A task that runs keeps its pointer; one read with it cleared and no end
// in its words, or read before the struct pid, is judged as any other.
bool released_after_the_allocator(const KernelView& view, const UnlistedTask& task)
{
    const KernelObject object(view, "task_struct", task.task);
    const KRead<std::uint64_t> own = object.u64("thread_pid");
    const KRead<std::uint64_t> own_at = offset_of(view, "task_struct", "thread_pid");
    if (!own || !own_at || *own == task.pid_struct || own_change(object) != CopyChange::ForkOrExit)
        return false;
    const KvaTranslation struct_at = kva_translate(view, task.pid_struct);
    const KvaTranslation word_at = kva_translate(view, task.task + *own_at);
    return struct_at.ok && word_at.ok && struct_at.pa < word_at.pa;
}

// Whether the task the allocator's struct pid names was still its fork's
// copy when the copy read it, linked in since. copy_process sets the copy's
// own pointer (init_task_pid) and then puts it on the struct pid's list of
// users (attach_pid), under tasklist_lock; until then the copy holds its
// forker's pointer, copied by dup_task_struct, and it stays TASK_NEW
// (sched_fork) until wake_up_new_task. A copy that read the task before the
// struct pid (below it) reads the allocator naming a task whose pointer
// names another and whose state is TASK_NEW. Read the other way round, or
// with a state past TASK_NEW, no fork gives it.
bool linked_after_it_was_read(const KernelView& view, const UnlistedTask& task)
{
    const KernelObject object(view, "task_struct", task.task);
    const KRead<std::uint64_t> own = object.u64("thread_pid");
    const KRead<std::uint64_t> own_at = offset_of(view, "task_struct", "thread_pid");
    if (!own || !own_at || *own == 0 || *own == task.pid_struct || own_change(object) != CopyChange::Forking)
        return false;
    const KvaTranslation struct_at = kva_translate(view, task.pid_struct);
    const KvaTranslation word_at = kva_translate(view, task.task + *own_at);
    return struct_at.ok && word_at.ok && struct_at.pa > word_at.pa;
}

} // namespace

PidTableScan scan_pid_table(const KernelView& view)
{
    PidTableScan scan;
    if (view.processes != nullptr)
        for (const Process& process : *view.processes)
            scan.listed_pids.insert(process.pid);
    scan.pid_ns = resolve_symbol_address(view, "init_pid_ns");
    if (scan.pid_ns == 0) {
        scan.unavailable = "init_pid_ns not in ISF/kallsyms — walk unavailable.";
        return scan;
    }
    const AllocatorLayout layout = allocator_layout(view, scan.pid_ns);
    const std::uint64_t slots_off = layout.slots_off;
    const std::uint64_t numbers_off = offset_of(view, "pid", "numbers").value_or(0);
    const std::uint64_t head = kva_read_u64(view, layout.head_at).value_or(0);
    if (head == 0) {
        scan.unavailable = "init_pid_ns.idr xarray is empty.";
        return scan;
    }

    const std::vector<std::uint64_t> pid_structs = collect_pid_structs(view, head, slots_off, scan.walk_cut);
    scan.entries_walked = pid_structs.size();
    std::map<std::uint32_t, std::uint64_t> struct_of; // PID number -> first struct pid naming it
    for (const std::uint64_t p : pid_structs) {
        const std::uint32_t nr = kva_read_u32(view, p + numbers_off).value_or(0);
        if (nr < 1 || nr > kPidNumberMax)
            continue;
        scan.allocator_pids.insert(nr);
        struct_of.emplace(nr, p);
    }
    // A live kernel always holds PID 1: a head that leads to no PID number
    // at all is not the allocator as the kernel keeps it.
    if (scan.allocator_pids.empty()) {
        scan.unavailable = fmt::format("the PID table could not be read: init_pid_ns.idr (head {:#x}, {} "
                                       "entries walked) names no PID number.",
                                       head, scan.entries_walked);
        return scan;
    }

    for (const std::uint32_t pid : scan.allocator_pids) {
        if (scan.listed_pids.count(pid) != 0)
            ++scan.in_both;
        else
            ++scan.only_in_allocator;
    }
    for (const std::uint32_t pid : scan.listed_pids)
        if (scan.allocator_pids.count(pid) == 0)
            scan.only_in_task_list.push_back(pid);

    const auto tasks_off = offset_of(view, "pid", "tasks");
    const auto links_off = offset_of(view, "task_struct", "pid_links");
    scan.classified =
        tasks_off && links_off &&
        missing_members(view, {{"task_struct", "pid"}, {"task_struct", "tgid"}, {"task_struct", "comm"}}).empty();
    if (!scan.classified)
        return scan;
    // A thread is one of a listed group's when its leader's thread list
    // holds it; the tgid it carries decides only when the lists could not
    // be walked, or its group's list not whole.
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    const auto thread_of_listed = [&](const UnlistedTask& task) {
        if (links->on_thread_list(task.task))
            return true;
        const bool by_number = !links->walked() || links->uncertain_groups.count(task.tgid) != 0;
        return by_number && !task.leader() && scan.listed_pids.count(task.tgid) != 0;
    };
    for (const auto& [nr, pid_struct] : struct_of) {
        if (scan.listed_pids.count(nr) != 0)
            continue;
        const std::optional<UnlistedTask> task = task_of_pid(view, pid_struct, *tasks_off, *links_off);
        if (!task || task->pid != nr) {
            ++scan.without_task;
            continue;
        }
        if (thread_of_listed(*task)) {
            ++scan.threads_of_listed;
            continue;
        }
        if (released_after_the_allocator(view, *task)) {
            ++scan.released_since;
            scan.changed_since.push_back(*task);
            continue;
        }
        if (linked_after_it_was_read(view, *task)) {
            ++scan.linked_since;
            scan.changed_since.push_back(*task);
            continue;
        }
        scan.unlisted.push_back(*task);
    }
    return scan;
}

std::optional<PidSlot> pid_slot(const KernelView& view, std::uint32_t nr)
{
    const std::uint64_t pid_ns = resolve_symbol_address(view, "init_pid_ns");
    if (pid_ns == 0)
        return std::nullopt;
    const AllocatorLayout layout = allocator_layout(view, pid_ns);
    const std::uint64_t shift_off = offset_of(view, "xa_node", "shift").value_or(0);
    PidSlot slot{layout.head_at, 0};
    for (int level = 0; level <= kPidXarrayMaxDepth; ++level) {
        const std::optional<std::uint64_t> entry = kva_read_u64(view, slot.at);
        if (!entry)
            return std::nullopt;
        slot.entry = *entry;
        if (!is_node_entry(*entry)) {
            // A head that is no node holds number 0 alone.
            if (level == 0 && nr != 0)
                slot.entry = 0;
            return slot;
        }
        std::uint8_t shift = 0;
        if (!kva_read(view, node_address(*entry) + shift_off, &shift, 1) || shift >= 64)
            return std::nullopt;
        const std::uint64_t index = std::uint64_t{nr} >> shift;
        if (level == 0 && index >= kXaSlots) {
            slot.entry = 0; // past what the tree holds
            return slot;
        }
        slot.at = node_address(*entry) + layout.slots_off + 8 * (index % kXaSlots);
    }
    return std::nullopt;
}

std::string PidTableScan::problem() const
{
    if (!unavailable.empty())
        return fmt::format("the PID allocator could not be read ({})", unavailable);
    if (walk_cut)
        return fmt::format("the PID allocator walk was cut after {} entries", entries_walked);
    // A sound allocator names every listed task; one that names fewer than
    // half of them was not read as it is.
    if (in_both * 2 < listed_pids.size())
        return fmt::format("the PID allocator read names only {} of the {} listed PIDs ({} entries walked), so "
                           "it was not read as it is",
                           in_both, listed_pids.size(), entries_walked);
    return {};
}

std::string PidTableScan::damage() const
{
    if (pid_ns == 0 || walk_cut || listed_pids.empty())
        return {};
    if (unavailable.empty() && in_both * 2 >= listed_pids.size())
        return {};
    return fmt::format("{} beside {} listed task(s), whose PIDs a running kernel's PID allocator always holds: "
                       "damage in the dump",
                       problem(), listed_pids.size());
}

namespace {

// The tasks only the allocator names, as a hidden task (suspect) or one of
// a cut list's gap (in_gap), both in ascending PID order.
struct UnlistedSplit {
    std::vector<const UnlistedTask*> suspect, in_gap;
    std::vector<const UnlistedTask*> changed; // changed while a moving copy was taken
    std::string pools_unread;                 // PoolReads::text of that judgement
};

// In a dump copied while the machine ran (live_copy.hpp), the suspects that
// changed while the copy was taken move to `changed`, as the hidden-task
// scan marks them unknown; one posing as a thread stays suspect.
void split_changed(const KernelView& view, UnlistedSplit& split, const std::unordered_set<std::uint64_t>& posing)
{
    const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view);
    if (!copy->moving())
        return;
    // Judged together, as the hidden-task scan judges them: evidence that
    // involves a task found hidden excuses none of the others.
    std::vector<std::uint64_t> tasks;
    for (const UnlistedTask* t : split.suspect)
        if (posing.count(t->task) == 0)
            tasks.push_back(t->task);
    PoolReads pools;
    const std::vector<CopyChange> changes = changes_during_copy(view, *copy, tasks, pools);
    std::vector<const UnlistedTask*> suspect;
    std::size_t at = 0;
    for (const UnlistedTask* t : split.suspect) {
        const bool changed = posing.count(t->task) == 0 && changes[at++] != CopyChange::None;
        (changed ? split.changed : suspect).push_back(t);
    }
    split.suspect = std::move(suspect);
    split.pools_unread = pools.text();
}

// On a task list cut with a gap left (task_list_gap.hpp), a task lost to
// the cut walk is told from one unlinked to hide it by the task-list links
// around it, as the hidden-task scan tells them: one stranded in the gap
// (or whose own links could not be read) is in_gap; one unlinked, or
// posing as a thread, stays suspect. On a whole list every one is suspect.
//
// The tasks its neighbours are judged against are those known here: the
// listed tasks, init_task, the threads on listed leaders' thread lists, the
// tasks the kernel's other lists reach off the task list and those the
// allocator names. The hidden-task scan adds the tasks it carves, which
// this file does not have; they are not needed: every task on the list is
// a live process, which the allocator names, so a neighbour in the gap is
// named here too. A carved task no list or allocator names is one neither
// the allocator nor the kernel's lists hold; taken for the cut, it leaves
// the task beside it to the other side's neighbour, and without one it
// reads suspect, as on a whole list.
UnlistedSplit split_unlisted(const KernelView& view, const PidTableScan& scan)
{
    UnlistedSplit split;
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    std::unordered_set<std::uint64_t> posing;
    for (const LinkedTask& task : links->unlisted)
        if (!task.posing.empty())
            posing.insert(task.task);
    const auto all_suspect = [&] {
        for (const UnlistedTask& t : scan.unlisted)
            split.suspect.push_back(&t);
        split_changed(view, split, posing);
        return split;
    };
    if (!task_list_gap(view))
        return all_suspect();
    const auto tasks_off = offset_of(view, "task_struct", "tasks");
    if (!tasks_off)
        return all_suspect();
    std::unordered_set<std::uint64_t> known;
    if (view.processes)
        for (const Process& p : *view.processes)
            known.insert(p.task_va);
    if (view.kernel && view.kernel->init_task_va != 0)
        known.insert(view.kernel->init_task_va);
    for (const auto& [thread, leader] : links->threads)
        known.insert(thread);
    for (const LinkedTask& task : links->unlisted)
        known.insert(task.task);
    for (const UnlistedTask& t : scan.unlisted)
        known.insert(t.task);
    const TaskListStrands strands(view, *tasks_off, std::move(known), *links);
    for (const UnlistedTask& t : scan.unlisted) {
        const bool unlinked = posing.count(t.task) != 0 || strands.strand(t.task) == Strand::Unlinked;
        (unlinked ? split.suspect : split.in_gap).push_back(&t);
    }
    split_changed(view, split, posing);
    return split;
}

} // namespace

std::string format_pidhashtable(const KernelView& view)
{
    const PidTableScan scan = scan_pid_table(view);
    std::string out;
    out += "# /sys/pidhashtable — third-source process listing via init_pid_ns.idr\n";
    out += "# Walks the PID xarray independently of init_task.tasks. Used to\n";
    out += "# detect rootkits that hide a process from pslist but leave it in\n";
    out += "# the PID allocator (so e.g. /proc/<pid>/ still works for them).\n";
    out += "#\n";
    if (!scan.unavailable.empty()) {
        out += scan.unavailable + "\n";
        if (const std::string damage = scan.damage(); !damage.empty())
            out += "; " + damage + ".\n";
        return out;
    }

    out += fmt::format("init_pid_ns @ {:#x}\n", scan.pid_ns);
    out += fmt::format("xarray entries walked     : {}\n", scan.entries_walked);
    out += fmt::format("PIDs/TIDs via xarray walk : {}\n", scan.allocator_pids.size());
    out += fmt::format("Leaders via pslist walk   : {}\n", scan.listed_pids.size());
    out += task_list_partial_line(view);
    out += fmt::format("Leaders in both sources   : {}\n", scan.in_both);
    const bool unsound = scan.in_both * 2 < scan.listed_pids.size();
    if (unsound)
        out += fmt::format("Leaders only in pslist    : {}  (not judged: the PID table was not read as it is)\n",
                           scan.only_in_task_list.size());
    else
        out += fmt::format("Leaders only in pslist    : {}  (should be 0; >0 is rootkit-suspect)\n",
                           scan.only_in_task_list.size());
    out += fmt::format("TIDs only in xarray       : {}  (almost all are non-leader threads;\n", scan.only_in_allocator);
    out += "                                  cross-correlate with\n";
    out += "                                  /sys/processes/threads.txt to\n";
    out += "                                  positively rule out hiding)\n";
    out += "\n";
    if (scan.walk_cut)
        out += fmt::format("; the xarray walk stopped after {} entries: the PID sets may be incomplete.\n\n",
                           kPidXarrayBudget);

    if (unsound) {
        out += fmt::format("; the PID table could not be read as it is: it names only {} of the {} listed\n"
                           "; PIDs, so no process of the task list can be judged missing from it.\n",
                           scan.in_both, scan.listed_pids.size());
        return out;
    }
    if (!scan.only_in_task_list.empty()) {
        out += "★ LEADERS in pslist but missing from PID xarray (suspect):\n";
        for (const std::uint32_t pid : scan.only_in_task_list)
            out += fmt::format("    {}\n", pid);
        out += "\n";
    }
    // A list that reached no task while the allocator names tasks was cut at
    // init_task (lone_init_task.hpp): its tasks are judged as on a list cut
    // anywhere else, as the hidden-task scan judges them. Only a list as
    // before the first fork, with nothing else named, leaves them unjudged.
    if (scan.listed_pids.empty()) {
        const LoneInitTask lone = weigh_lone_init_task(view);
        if (!lone.contradicted()) {
            out += "; the task list is empty: no task of the PID xarray can be judged missing from it.\n";
            return out;
        }
        out += fmt::format("; the task list reached no task{}.\n\n", lone_init_task_reading(lone));
    }
    if (!scan.classified) {
        out += "; the ISF lacks pid.tasks or task_struct.pid_links: the PIDs only in the xarray\n";
        out += "; are not traced to their tasks.\n";
        return out;
    }
    out += "xarray-only PIDs, by their task:\n";
    out += fmt::format("  threads of listed processes  : {}\n", scan.threads_of_listed);
    out += fmt::format("  no task with that PID        : {}  (process groups, sessions)\n", scan.without_task);
    if (scan.released_since != 0)
        out += fmt::format("  released since it was read   : {}  (their own pointer to the PID cleared, their exit "
                           "done)\n",
                           scan.released_since);
    if (scan.linked_since != 0)
        out += fmt::format("  linked since it was read     : {}  (their fork's copy when read: TASK_NEW, their own "
                           "pointer to the PID still their forker's)\n",
                           scan.linked_since);
    out += fmt::format("  tasks missing from pslist    : {}\n", scan.unlisted.size());
    out += "\n";
    const UnlistedSplit split = split_unlisted(view, scan);
    const auto list = [&](const std::vector<const UnlistedTask*>& tasks) {
        for (const UnlistedTask* t : tasks) {
            out += fmt::format("    {:<7} {:<16} task {:#x}", t->pid, t->comm, t->task);
            if (!t->leader())
                out += fmt::format("  (thread of {})", t->tgid);
            out += "\n";
        }
        out += "\n";
    };
    if (!split.suspect.empty()) {
        out += "★ TASKS in PID xarray but missing from pslist (suspect):\n";
        list(split.suspect);
    }
    if (!split.in_gap.empty()) {
        out += "TASKS in PID xarray but missing from pslist (unknown: the task list is cut, and\n"
               "they may lie between where its walks stopped):\n";
        list(split.in_gap);
    }
    if (!split.changed.empty()) {
        out += "TASKS in PID xarray but missing from pslist (unknown: the dump was copied while\n"
               "the machine ran, and they changed while the copy was taken):\n";
        list(split.changed);
    }
    if (!split.pools_unread.empty())
        out += fmt::format("; partial: {}.\n", split.pools_unread);
    return out;
}

} // namespace orvik::linux
