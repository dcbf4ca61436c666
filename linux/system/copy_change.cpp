#include "linux/system/copy_change.hpp"

#include "base/list_walk.hpp"
#include "linux/process/kernel_stack.hpp"
#include "linux/process/list_poison.hpp"
#include "linux/process/task_unlink.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

// Task states and flags of the kernel's fork and exit paths.
constexpr std::uint32_t kTaskDead = 0x80;   // TASK_DEAD: do_task_dead, or a fork given up (bad_fork_free)
constexpr std::uint32_t kTaskNew = 0x800;   // TASK_NEW: sched_fork, until wake_up_new_task
constexpr std::uint32_t kExitZombie = 0x20; // EXIT_ZOMBIE: exit_notify, until reaped
constexpr std::uint32_t kExitDead = 0x10;   // EXIT_DEAD: released
constexpr std::uint32_t kPfExiting = 0x4;   // PF_EXITING: do_exit has begun
constexpr std::uint32_t kPfPostCoredump = 0x8; // PF_POSTCOREDUMP: do_exit's first mark, before PF_EXITING
constexpr std::uint32_t kPfKthread = 0x00200000;
constexpr std::uint32_t kPfWqWorker = 0x20; // PF_WQ_WORKER: set by a workqueue worker's thread when it first runs
// The sleeping states: TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE, __TASK_STOPPED, __TASK_TRACED, TASK_PARKED,
// TASK_FROZEN.
constexpr std::uint32_t kSleepBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x8000;

std::uint64_t start_of(const KernelView& view, std::uint64_t task)
{
    return KernelObject(view, "task_struct", task).u64("start_time").value_or(0);
}

// The task's start as fork order allows it (fork_order.hpp); its start as
// read when that cannot be told.
std::uint64_t start_fork_order_allows(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    const std::optional<ForkOrderStart> start = copy.fork_order.start_of(view, task);
    return start ? start->allowed : start_of(view, task);
}

std::optional<std::uint64_t> pa_of(const KernelView& view, std::uint64_t va)
{
    const KvaTranslation at = kva_translate(view, va);
    return at.ok ? std::optional<std::uint64_t>(at.pa) : std::nullopt;
}

// The thread list head of the task's own signal_struct when that list,
// read, holds the task at either end; 0 otherwise. The group's own list,
// made with it, names nothing the task list would.
std::uint64_t own_thread_head(const KernelView& view, std::uint64_t task)
{
    const KRead<std::uint64_t> signal = KernelObject(view, "task_struct", task).u64("signal");
    const KRead<std::uint64_t> node_at = offset_of(view, "task_struct", "thread_node");
    const KRead<std::uint64_t> head_at = offset_of(view, "signal_struct", "thread_head");
    if (!signal || *signal == 0 || !node_at || !head_at)
        return 0;
    const std::uint64_t head = *signal + *head_at;
    for (const std::uint64_t end : {head, head + 8})
        if (kva_read_u64(view, end) == task + *node_at)
            return head;
    return 0;
}

} // namespace

bool named_back_on_its_lists(const KernelView& view, std::uint64_t task)
{
    for (const char* member : {"sibling", "cg_list"}) {
        const KRead<std::uint64_t> at = offset_of(view, "task_struct", member);
        if (!at)
            continue;
        const std::uint64_t own = task + *at;
        const std::optional<std::uint64_t> next = kva_read_u64(view, own);
        const std::optional<std::uint64_t> prev = kva_read_u64(view, own + 8);
        if (next && *next != own && kva_read_u64(view, *next + 8) == own)
            return true;
        if (prev && *prev != own && kva_read_u64(view, *prev) == own)
            return true;
    }
    return false;
}

CopyChange own_change(const KernelObject& object)
{
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    if (state && *state == kTaskNew)
        return CopyChange::Forking;
    if ((state && *state == kTaskDead) || (exit_state && (*exit_state & (kExitZombie | kExitDead)) != 0) ||
        (flags && (*flags & kPfExiting) != 0))
        return CopyChange::ForkOrExit;
    return CopyChange::None;
}

bool exit_begun(const KernelObject& object)
{
    if (own_change(object) == CopyChange::ForkOrExit)
        return true;
    const KRead<std::uint32_t> flags = object.u32("flags");
    return flags && (*flags & kPfPostCoredump) != 0;
}

namespace {

// Whether init_task's list head, which the task's own next names (it was
// the tail when the copy read it), lies above the task and names as its
// prev a newer tail: memory read before the task that held no listed task
// and did not name the head as its next when read. A later fork's
// list_add_tail_rcu linked it after the task and wrote the head's prev,
// after the copy read that memory and the task. An unlink of the task (an
// exit, or a hide) leaves the head's prev at the task's own prev instead.
bool head_names_a_newer_tail(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                             std::uint64_t tasks_at, std::uint64_t own_pa, std::uint64_t own_next)
{
    if (!view.kernel || view.kernel->init_task_va == 0)
        return false;
    const std::uint64_t head = view.kernel->init_task_va + tasks_at;
    if (own_next != head)
        return false;
    const std::optional<std::uint64_t> head_pa = pa_of(view, head + 8);
    const std::optional<std::uint64_t> tail = kva_read_u64(view, head + 8);
    const std::optional<std::uint64_t> own_prev = kva_read_u64(view, task + tasks_at + 8);
    if (!head_pa || *head_pa <= own_pa || !tail || !own_prev || *tail == head || *tail == task + tasks_at ||
        *tail == *own_prev || *tail < tasks_at || copy.listed.count(*tail - tasks_at) != 0)
        return false;
    const std::optional<std::uint64_t> tail_pa = pa_of(view, *tail);
    const std::optional<std::uint64_t> tail_next = kva_read_u64(view, *tail);
    return tail_pa && *tail_pa < own_pa && tail_next && *tail_next != head;
}

// Whether the memory at `named` (a task_struct address), read after the
// task whose link names it, held a fork's copy that never ran when read:
// one in the making (TASK_NEW) or given up (TASK_DEAD without an exit
// state, as copy_process's bad_fork_free leaves it). A newer fork took that
// memory after the task the link named there left it.
bool holds_a_fork_copy_since(const KernelView& view, std::uint64_t named, std::uint64_t own_pa)
{
    const std::optional<std::uint64_t> named_pa = pa_of(view, named);
    const KernelObject object(view, "task_struct", named);
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    return named_pa && *named_pa > own_pa && state && exit_state &&
           (*state == kTaskNew || (*state == kTaskDead && *exit_state == 0));
}

} // namespace

bool forked_after_its_lists(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    const std::uint64_t start = start_fork_order_allows(view, copy, task);
    if (!copy.began || start <= copy.began->not_before_ns)
        return false;
    const std::optional<std::uint64_t> own_pa = pa_of(view, task);
    if (!own_pa)
        return false;
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> pid = object.u32("pid");
    const KRead<std::uint32_t> tgid = object.u32("tgid");
    if (!pid || !tgid)
        return false;
    // A thread's task-list words are its creator's, copied: no link of its.
    std::vector<const char*> members{"sibling", "cg_list", "thread_node"};
    if (*pid == *tgid)
        members.push_back("tasks");
    const std::uint64_t own_group = own_thread_head(view, task);
    for (const char* member : members) {
        const KRead<std::uint64_t> at = offset_of(view, "task_struct", member);
        if (!at)
            return false;
        for (const std::uint64_t word : {task + *at, task + *at + 8}) {
            const std::optional<std::uint64_t> link = kva_read_u64(view, word);
            if (!link)
                return false;
            if (*link == task + *at)
                continue; // on no such list (an empty one, or list_del_init's)
            if (*link == own_group && std::string_view(member) == "thread_node")
                continue; // its own group's list, which holds it
            const std::optional<std::uint64_t> named_pa = pa_of(view, *link);
            if (named_pa && *named_pa < *own_pa)
                continue; // read before the task
            if (std::string_view(member) == "tasks" && word == task + *at &&
                head_names_a_newer_tail(view, copy, task, *at, *own_pa, *link))
                continue; // the tail when read, a newer one linked after it since
            // Else only a task off the list forked within the window too,
            // linked beside it (two forks, read in either order), or memory
            // a newer fork took since: a listed one read after it would
            // name it.
            if (*link < *at || copy.listed.count(*link - *at) != 0 ||
                (start_of(view, *link - *at) <= copy.began->not_before_ns &&
                 !holds_a_fork_copy_since(view, *link - *at, *own_pa)))
                return false;
        }
    }
    return true;
}

std::optional<OwnPid> own_pid(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint64_t> pid = object.u64("thread_pid");
    const KRead<std::uint32_t> number = object.u32("pid");
    const KRead<std::uint64_t> links_at = offset_of(view, "task_struct", "pid_links");
    const KRead<std::uint64_t> users_at = offset_of(view, "pid", "tasks");
    const KRead<std::uint64_t> numbers_at = offset_of(view, "pid", "numbers");
    if (!pid || !number || !links_at || !users_at || !numbers_at)
        return std::nullopt;
    if (*pid == 0)
        return OwnPid{};
    const std::optional<std::uint64_t> user = kva_read_u64(view, *pid + *users_at);
    const std::optional<std::uint32_t> nr = kva_read_u32(view, *pid + *numbers_at); // numbers[0].nr
    if (!user || !nr)
        return std::nullopt;
    return OwnPid{*pid, *user == task + *links_at, *user == 0, *nr == *number};
}

OtherGroup other_group_on_thread_list(const KernelView& view, std::uint64_t signal, std::uint32_t not_tgid,
                                      const std::function<bool(std::uint64_t)>& admits,
                                      const WalkOptions& options)
{
    OtherGroup group;
    const KRead<std::uint64_t> node_at = offset_of(view, "task_struct", "thread_node");
    const KRead<std::uint64_t> head_at = offset_of(view, "signal_struct", "thread_head");
    if (!node_at || !head_at)
        return group;
    const auto read_next = [&](std::uint64_t link) { return kva_read_u64(view, link); };
    const auto visit = [&](std::uint64_t link) {
        if (link < *node_at || !is_direct_map_address(view, link - *node_at))
            return WalkStep::Stop;
        const std::uint64_t entry = link - *node_at;
        const KernelObject member(view, "task_struct", entry);
        const KRead<std::uint64_t> its_signal = member.u64("signal");
        const KRead<std::uint32_t> its_tgid = member.u32("tgid");
        if (!its_signal || *its_signal != signal || !its_tgid || *its_tgid == not_tgid ||
            (group.tgid != 0 && *its_tgid != group.tgid) || !admits(entry))
            return WalkStep::Stop;
        group.tgid = *its_tgid;
        group.tasks.push_back(entry);
        return WalkStep::Continue;
    };
    group.end = walk_list(signal + *head_at, read_next, visit, options).end;
    return group;
}

namespace {

// Whether the task's own struct pid, lying above it (read after it), names
// it no more: its users' list empty, or another number for another user.
// A running task keeps its struct pid; release_task lets it go, and the
// pid allocator hands the memory to the next (alloc_pid leaves its users'
// list empty until the new task is attached). One that still names the
// task under another number, or another task under the same, is a pid word
// rewritten or shared (a PID thief's), not let go.
bool pid_left_after_it_was_read(const KernelView& view, std::uint64_t task, std::uint64_t task_pa)
{
    const std::optional<OwnPid> pid = own_pid(view, task);
    if (!pid || pid->va == 0)
        return false;
    const std::optional<std::uint64_t> pid_pa = pa_of(view, pid->va);
    return pid_pa && *pid_pa > task_pa && (pid->unused || (!pid->same_number && !pid->names_task));
}

// The task's own signal_struct as read after it (it lies above the task):
// where it is, its counts and its group id.
struct SignalReadAfter {
    std::uint64_t va = 0;
    std::uint32_t holders = 0; // sigcnt: the task_structs that point at it
    std::uint32_t live = 0;
    std::uint32_t threads = 0; // nr_threads
    std::uint64_t group_id = 0; // pids[PIDTYPE_TGID]
};

std::optional<SignalReadAfter> signal_read_after(const KernelView& view, std::uint64_t task, std::uint64_t task_pa)
{
    const KRead<std::uint64_t> signal = KernelObject(view, "task_struct", task).u64("signal");
    const KRead<std::uint64_t> pids_at = offset_of(view, "signal_struct", "pids");
    if (!signal || *signal == 0 || !pids_at)
        return std::nullopt;
    const std::optional<std::uint64_t> signal_pa = pa_of(view, *signal);
    if (!signal_pa || *signal_pa <= task_pa)
        return std::nullopt;
    const KernelObject group(view, "signal_struct", *signal);
    const KRead<std::uint32_t> holders = group.u32("sigcnt");
    const KRead<std::uint32_t> live = group.u32("live");
    const KRead<std::uint32_t> threads = group.u32("nr_threads");
    constexpr std::uint64_t kPidTypeTgid = 1;
    const std::optional<std::uint64_t> group_id = kva_read_u64(view, *signal + *pids_at + 8 * kPidTypeTgid);
    if (!holders || !live || !threads || !group_id)
        return std::nullopt;
    return SignalReadAfter{*signal, *holders, *live, *threads, *group_id};
}

// Whether the task's own signal_struct, lying above it (read after it), was
// freed: no task_struct holds it (sigcnt 0), no thread lives in it (live
// and nr_threads 0), its thread list holds the task no more and its group
// id is detached. sigcnt counts the task_structs that point at it; the
// last __put_task_struct, after release_task and a grace period, frees
// it. A running task holds its own, and its thread list and group id keep
// its process whole.
bool signal_freed_after_it_was_read(const KernelView& view, std::uint64_t task, std::uint64_t task_pa)
{
    const std::optional<SignalReadAfter> signal = signal_read_after(view, task, task_pa);
    const KRead<std::uint64_t> node_at = offset_of(view, "task_struct", "thread_node");
    const KRead<std::uint64_t> head_at = offset_of(view, "signal_struct", "thread_head");
    if (!signal || !node_at || !head_at || signal->holders != 0 || signal->live != 0 || signal->threads != 0 ||
        signal->group_id != 0)
        return false;
    for (const std::uint64_t end : {signal->va + *head_at, signal->va + *head_at + 8}) {
        const std::optional<std::uint64_t> link = kva_read_u64(view, end);
        if (!link || *link == task + *node_at)
            return false;
    }
    return true;
}

// At most this many entries of a signal_struct's thread list are read for
// the group that took it: a fresh group is one thread or a few.
constexpr std::uint64_t kTakerThreadsCap = 64;

// Whether the task's own signal_struct, lying above it (read after it),
// holds a newer group: its thread list holds only tasks of one other
// thread group, each naming it as its own, led by a task forked after the
// copy began, after the task and after every task the copy read below
// the task; its counts (sigcnt, live, nr_threads) that group's thread
// count and its group id (pids[PIDTYPE_TGID]) that leader's struct pid. A
// task keeps its signal_struct until the task itself is freed, and a freed
// one is taken only by a new group's fork (copy_signal), which fills it
// whole: the task was released, and the group forked into its
// signal_struct, after the copy read it. A running task pointed at a
// newer group's signal_struct would share its counts and limits, and
// leave it to be freed under it when that group ends.
bool signal_taken_after_it_was_read(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                                    std::uint64_t task_pa)
{
    const std::optional<SignalReadAfter> signal = signal_read_after(view, task, task_pa);
    const KRead<std::uint32_t> own_tgid = KernelObject(view, "task_struct", task).u32("tgid");
    if (!copy.began || !signal || !own_tgid)
        return false;
    WalkOptions options;
    options.cap = kTakerThreadsCap;
    const OtherGroup taker = other_group_on_thread_list(
        view, signal->va, *own_tgid, [&](std::uint64_t entry) { return entry != task; }, options);
    const std::uint64_t threads = taker.tasks.size();
    if (taker.end != WalkEnd::Head || threads == 0 || signal->holders != threads || signal->live != threads ||
        signal->threads != threads)
        return false;
    const KernelObject leader(view, "task_struct", taker.tasks.front());
    const KRead<std::uint32_t> leader_pid = leader.u32("pid");
    const KRead<std::uint64_t> leader_struct_pid = leader.u64("thread_pid");
    if (!leader_pid || *leader_pid != taker.tgid || !leader_struct_pid || *leader_struct_pid == 0 ||
        signal->group_id != *leader_struct_pid)
        return false;
    const std::uint64_t forked = start_of(view, taker.tasks.front());
    return forked > start_of(view, task) && forked > copy.began->not_before_ns &&
           forked > copy.starts.newest_below(task_pa);
}

// At most this many entries of one worker pool's list of workers are
// read: a pool keeps a few idle workers and starts more only while work
// waits.
constexpr std::uint64_t kPoolWorkersCap = 4096;
// WORKER_DIE: destroy_worker's mark on the idle worker its pool lets go,
// before it wakes its thread, which then detaches and exits; never cleared.
constexpr std::uint32_t kWorkerDie = 1U << 1;

// Whether the workqueue worker at `task` (PF_WQ_WORKER) is gone from its
// pool's list of workers read after it: its kthread data a struct worker
// naming it back and a pool (no rescuer's, which leaves and joins pools),
// that pool lying above the task (read after it) and its `workers` list,
// walked whole, without it. A worker is on that list before its thread
// first runs and sets PF_WQ_WORKER (worker_attach_to_pool, then the
// wake-up) and until it dies: worker_detach_from_pool is the last thing it
// does before its thread exits, after its pool destroyed it (an idle
// worker past its timeout). A running thread posing as a hidden worker
// keeps the list that manages it; one off every list needs a struct worker
// naming it and a pool that does not count it. A list not read whole (its
// cap, or the pass's budget, reached) is taken to hold it, and counted.
// Either way the struct worker must carry WORKER_DIE: one word of the
// pool's list skips a worker that runs on, and only a destroyed worker
// leaves the list, marked first.
// A worker whose struct worker, read after it, is detached already (its
// pool NULL and its node as list_del leaves it, marked WORKER_DIE) left
// its pool too: worker_detach_from_pool writes both, and only a worker its
// pool destroyed detaches.
bool left_its_worker_pool(const KernelView& view, std::uint64_t task, std::uint64_t task_pa, PoolReads& pools)
{
    const KRead<std::uint64_t> kthread = KernelObject(view, "task_struct", task).u64("worker_private");
    if (!kthread || *kthread == 0)
        return false;
    const KRead<std::uint64_t> worker = KernelObject(view, "kthread", *kthread).u64("data");
    if (!worker || *worker == 0)
        return false;
    const KernelObject record(view, "worker", *worker);
    const KRead<std::uint64_t> named = record.u64("task");
    const KRead<std::uint64_t> pool = record.u64("pool");
    const KRead<std::uint64_t> rescue = record.u64("rescue_wq");
    const KRead<std::uint64_t> node_at = offset_of(view, "worker", "node");
    const KRead<std::uint64_t> workers_at = offset_of(view, "worker_pool", "workers");
    const KRead<std::uint32_t> flags = record.u32("flags");
    if (!named || *named != task || !pool || !rescue || *rescue != 0 || !node_at || !workers_at)
        return false;
    // One word of the pool's list skips a real worker: its absence counts
    // only beside the mark destroy_worker writes before the worker leaves.
    if (!flags || (*flags & kWorkerDie) == 0)
        return false;
    if (*pool == 0) {
        const std::optional<std::uint64_t> record_pa = pa_of(view, *worker);
        const std::optional<std::uint64_t> next = kva_read_u64(view, *worker + *node_at);
        const std::optional<std::uint64_t> prev = kva_read_u64(view, *worker + *node_at + 8);
        return record_pa && *record_pa > task_pa && next && is_list_poison1(*next) && prev &&
               is_list_poison2(*prev);
    }
    const std::optional<std::uint64_t> pool_pa = pa_of(view, *pool + *workers_at);
    if (!pool_pa || *pool_pa <= task_pa)
        return false;
    const std::uint64_t own = *worker + *node_at;
    bool listed = false;
    WalkOptions options;
    options.cap = kPoolWorkersCap;
    options.budget = &pools.budget;
    const WalkResult walk = walk_list(
        *pool + *workers_at, [&](std::uint64_t link) { return kva_read_u64(view, link); },
        [&](std::uint64_t link) {
            listed = link == own;
            return listed ? WalkStep::Stop : WalkStep::Continue;
        },
        options);
    if (!listed && walk.end == WalkEnd::Cap)
        ++pools.unread;
    return !listed && walk.end == WalkEnd::Head;
}

} // namespace

bool replaced_its_leader(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    const KernelObject leader(view, "task_struct", task);
    const KRead<std::uint32_t> pid = leader.u32("pid");
    const KRead<std::uint32_t> tgid = leader.u32("tgid");
    if (!tasks_at || !pid || !tgid || *pid != *tgid)
        return false;
    const std::optional<std::uint64_t> own_next = kva_read_u64(view, task + *tasks_at);
    const std::optional<std::uint64_t> own_prev = kva_read_u64(view, task + *tasks_at + 8);
    if (!own_next || !own_prev || *own_prev < *tasks_at)
        return false;
    const std::uint64_t before = *own_prev - *tasks_at;
    if (copy.listed.count(before) == 0 && (!view.kernel || before != view.kernel->init_task_va))
        return false;
    const std::optional<std::uint64_t> named = kva_read_u64(view, *own_prev);
    if (!named || *named < *tasks_at || *named == task + *tasks_at)
        return false;
    const std::uint64_t old_leader = *named - *tasks_at;
    const KernelObject old(view, "task_struct", old_leader);
    const KRead<std::uint32_t> old_pid = old.u32("pid");
    const KRead<std::uint32_t> old_tgid = old.u32("tgid");
    const KRead<std::uint64_t> old_group_leader = old.u64("group_leader");
    const std::optional<std::uint64_t> old_next = kva_read_u64(view, *named);
    const std::optional<std::uint64_t> old_prev = kva_read_u64(view, *named + 8);
    return old_pid && old_tgid && *old_tgid == *tgid && *old_pid != *old_tgid && old_group_leader &&
           *old_group_leader == task && old_next == own_next && old_prev && is_list_poison2(*old_prev) &&
           exit_begun(old);
}

bool copy_of_a_listed_forker(const KernelView& view, std::uint64_t task)
{
    if (!view.processes)
        return false;
    const KernelObject copy(view, "task_struct", task);
    const KRead<std::uint32_t> state = copy.u32("__state");
    const KRead<std::uint32_t> pid = copy.u32("pid");
    const KRead<KernelObject> thread = copy.embedded("thread", "thread_struct");
    const KRead<std::uint64_t> sp = thread ? thread->u64("sp") : KRead<std::uint64_t>::from(thread);
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    if (!state || *state != 0 || !pid || !sp || !tasks_at)
        return false;
    for (const Process& p : *view.processes) {
        if (p.pid != *pid || p.task_va == task)
            continue;
        const KernelObject forker(view, "task_struct", p.task_va);
        const auto same = [&](const char* member) {
            const KRead<std::uint64_t> a = copy.u64(member), b = forker.u64(member);
            return a && b && *a == *b;
        };
        const KRead<std::uint64_t> stack = forker.u64("stack");
        if (same("start_time") && same("thread_pid") && same("signal") && same("group_leader") && stack &&
            inside_kernel_stack(view, *sp, *stack) &&
            kva_read_u64(view, task + *tasks_at) == kva_read_u64(view, p.task_va + *tasks_at))
            return true;
    }
    return false;
}

std::string_view release_read_after(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                                    ReleaseSigns signs)
{
    const std::optional<std::uint64_t> task_pa = pa_of(view, task);
    if (!task_pa)
        return {};
    if (signs == ReleaseSigns::All && pid_left_after_it_was_read(view, task, *task_pa))
        return "its own struct pid, read after it, names it no more";
    if (signal_freed_after_it_was_read(view, task, *task_pa))
        return "its own signal_struct, read after it, was freed";
    if (signal_taken_after_it_was_read(view, copy, task, *task_pa))
        return "its own signal_struct, read after it, holds a group forked since";
    return {};
}

bool released_after_it_was_read(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                                 ReleaseSigns signs)
{
    return !release_read_after(view, copy, task, signs).empty();
}

std::string PoolReads::text() const
{
    if (unread == 0)
        return {};
    return fmt::format("{} workqueue worker(s) whose pool's list of workers was not read whole ({} entries at most "
                       "per list, {} over all) were taken as still on it",
                       unread, kPoolWorkersCap, budget.total());
}

namespace {

// Whether something besides the task's own state says it runs: a CPU runs
// it, or a run queue read whole holds it.
bool witnessed_running(const KernelView& view, std::uint64_t task)
{
    const std::optional<std::uint64_t> task_pa = pa_of(view, task);
    if (!task_pa)
        return false;
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    return queues->running.count(*task_pa) != 0 || (queues->whole() && queues->surely_holds(*task_pa));
}

} // namespace

bool settled_task(const KernelView& view, const LiveCopy& copy, std::uint64_t task, PoolReads& pools)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (!state || !exit_state || !flags || !start)
        return true;
    // TASK_RUNNING is a word like any other: a task nothing will wake, unless
    // a CPU runs it or a run queue read whole holds it.
    const bool asleep = ((*state & kSleepBits) != 0 && (*state & (kTaskDead | kTaskNew)) == 0) ||
                        (*state == 0 && !witnessed_running(view, task));
    if (!asleep || *exit_state != 0 || (*flags & kPfExiting) != 0 ||
        start_fork_order_allows(view, copy, task) > copy.settled_before())
        return false;
    // Its struct pid naming it no more is no sign of an exit: detaching it is
    // the very write that hides a task from /proc, and an exit sets
    // exit_state and PF_EXITING first.
    // exit_mm drops a user task's memory map long before the unlink.
    if ((*flags & kPfKthread) == 0)
        if (const KRead<std::uint64_t> mm = object.u64("mm"); mm && *mm == 0)
            return false;
    // A workqueue worker its pool, read after it, lists no more was dying.
    if ((*flags & kPfKthread) != 0 && (*flags & kPfWqWorker) != 0)
        if (const std::optional<std::uint64_t> task_pa = pa_of(view, task);
            task_pa && left_its_worker_pool(view, task, *task_pa, pools))
            return false;
    return true;
}

CopyChange changed_during_copy(const KernelView& view, const LiveCopy& copy, std::uint64_t task, PoolReads& pools,
                               std::span<const std::uint64_t> hidden)
{
    if (!copy.moving() || task == 0)
        return CopyChange::None;
    // Evidence that involves neither the task nor a task that reads hidden.
    std::vector<std::uint64_t> judged{task};
    judged.insert(judged.end(), hidden.begin(), hidden.end());
    const bool live_without = copy.moving_without(view, judged);
    if (copy.released.count(task) != 0 && live_without)
        return CopyChange::Released;
    if (copy.past_a_taken_step.count(task) != 0 && live_without)
        return CopyChange::PastATakenStep;
    if (copy.bypassed_out_of_order.count(task) != 0 || read_unlinked_without_exit(view, task))
        return CopyChange::None;
    const KernelObject object(view, "task_struct", task);
    // A task in its exit that its fork linked after the copy read every list
    // that would hold it is named by none of them; nor is one released after
    // the copy read it, when every list that held it was read after that
    // (release_read_after).
    if (const CopyChange own = own_change(object); own != CopyChange::None) {
        if (own != CopyChange::ForkOrExit)
            return own;
        if (forked_after_its_lists(view, copy, task))
            return CopyChange::ForkedAfterItsLists;
        return released_after_it_was_read(view, copy, task, ReleaseSigns::BeyondItsPid) ? CopyChange::Released
                                                                                       : own;
    }
    if (replaced_its_leader(view, copy, task))
        return CopyChange::LeaderReplaced;
    // A fork's copy of a listed task, caught before sched_fork: the
    // forker's words whole, but for a stack of its own.
    if (live_without && copy_of_a_listed_forker(view, task))
        return CopyChange::Forking;
    // Its own signal_struct, read after it, freed or taken by a newer group:
    // words of its group a running task keeps, whatever its own say.
    if (live_without && released_after_it_was_read(view, copy, task, ReleaseSigns::BeyondItsPid))
        return CopyChange::Released;
    if (settled_task(view, copy, task, pools))
        return CopyChange::None;
    if (copy.forked_at_tail.count(task) != 0 &&
        start_fork_order_allows(view, copy, task) > copy.newest_listed_start)
        return CopyChange::ForkedAtTail;
    if (!live_without)
        return CopyChange::None;
    if (forked_after_its_lists(view, copy, task))
        return CopyChange::ForkedAfterItsLists;
    if (copy.taken_after_read.count(task) != 0)
        return CopyChange::Released;
    return CopyChange::Unsettled;
}

} // namespace orvik::linux
