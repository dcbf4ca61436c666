#include "linux/integrity/task_fate.hpp"

#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kTaskCommBytes = 16;

// The task that the struct pid at `pid` names as using it as its PID
// (pid->tasks[PIDTYPE_PID].first, a task's pid_links[PIDTYPE_PID]), as the
// address of that hlist node: 0 when none does; empty when it cannot be
// read.
std::optional<std::uint64_t> pid_user_link(const KernelView& view, const TaskLayout& layout, std::uint64_t pid)
{
    if (!layout.pid_tasks)
        return std::nullopt;
    return kva_read_u64(view, pid + *layout.pid_tasks);
}

// Whether the task at `copy` still holds, word for word, what the task at
// `forker` holds where dup_task_struct's copy of it is changed only after
// sched_fork: its ids, its task-list links, its parents and group leader,
// its memory map, signals, struct pid and start time. A task that holds all
// of these is no process of its own: it would run in the forker's memory,
// as the forker.
bool duplicate_of(const KernelView& view, std::uint64_t copy, std::uint64_t forker)
{
    const KernelObject mine(view, "task_struct", copy);
    const KernelObject theirs(view, "task_struct", forker);
    for (const std::string_view member : {"pid", "tgid"}) {
        const KRead<std::uint32_t> a = mine.u32(member), b = theirs.u32(member);
        if (!a || !b || *a != *b)
            return false;
    }
    for (const std::string_view member : {"tasks", "real_parent", "parent", "group_leader", "mm", "signal",
                                          "thread_pid", "start_time"}) {
        const KRead<std::uint64_t> a = mine.u64(member), b = theirs.u64(member);
        if (!a || !b || *a != *b)
            return false;
    }
    return true;
}

} // namespace

// An exit mark is one write away from any task; what release_task does to
// a task (detach its PID, take it off its parent's children list) is more.
// A released task is exited whether or not it set TASK_DEAD yet: one
// preempted between its release and its last schedule has not.
TaskEnd task_end(const TaskLayout& layout, const CarvedTask& task)
{
    const TaskWords& w = task.words;
    if (!w.exit_state || !w.thread_pid || !w.sibling_next || !w.sibling_prev || !layout.sibling)
        return TaskEnd::Unknown;
    if ((*w.exit_state & kExitStateDead) == 0)
        return TaskEnd::Live;
    const std::uint64_t self = task.va + *layout.sibling;
    const bool unhashed = *w.thread_pid == 0 && *w.sibling_next == self && *w.sibling_prev == self;
    return unhashed ? TaskEnd::Released : TaskEnd::Live;
}

// copy_process duplicates the forking task's task_struct whole
// (dup_task_struct), so the copy holds the forker's name, the forker's pid
// and tgid until alloc_pid, and the forker's task-list links, thread_pid
// and pid_links until the fork is through, when it is put on the lists and
// attached to its own struct pid in one step. Before that it is on no list
// and no struct pid names it. Two such copies are ordinary on a busy
// machine, and neither is a process:
//
//   - in the making (the forker waits in dup_mmap, or in cgroup_can_fork
//     behind a cgroup migration): sched_fork made it TASK_NEW, off every run
//     queue (on_rq 0) with no run time (se.sum_exec_runtime and
//     se.exec_start 0);
//   - refused (pids.max, RLIMIT_NPROC, a failed pthread_create): the fork
//     set TASK_DEAD on it, released its stack and freed it, never having
//     run do_exit, so its exit_state is 0.
//
// Before sched_fork the copy is still the forker's word for word (but its
// stack and reference counts): caught there, it is in the making when it
// holds every word duplicate_of compares.
//
// Both hold a struct pid that names another task (the forker, or for a
// refused copy whatever that memory holds once the forker is gone). A
// hidden process cannot pass for either and go on running: TASK_NEW and
// TASK_DEAD match no wake-up (only the fork that made a task wakes it from
// TASK_NEW), a TASK_NEW task off the run queues never runs again, and a
// task without a stack faults the moment it is switched to. To pass it
// must also zero its scheduler times or its stack, point its thread_pid
// at another task's struct pid, and leave the PID allocator and every
// list of the kernel (those are asked first: a task they hold is hidden
// whatever its words say).
std::optional<ForkCopy> fork_copy(const KernelView& view, const TaskLayout& layout, const CarvedTask& task)
{
    const TaskWords& w = task.words;
    if (task.va == 0 || !w.state || !w.exit_state || *w.exit_state != 0 || !w.thread_pid || *w.thread_pid == 0 ||
        !layout.pid_links)
        return std::nullopt;
    ForkCopy copy;
    if (*w.state == kTaskStateNew) {
        if (!w.on_rq || *w.on_rq != 0 || !w.sum_exec_runtime || *w.sum_exec_runtime != 0 || !w.exec_start ||
            *w.exec_start != 0)
            return std::nullopt;
    } else if (*w.state == kTaskStateDead) {
        if (!w.stack || *w.stack != 0)
            return std::nullopt;
        copy.refused = true;
    }
    const std::optional<std::uint64_t> user = pid_user_link(view, layout, *w.thread_pid);
    if (!user || *user == task.va + *layout.pid_links)
        return std::nullopt;
    copy.forker = *user > *layout.pid_links ? *user - *layout.pid_links : 0;
    if (*w.state != kTaskStateNew && *w.state != kTaskStateDead &&
        (copy.forker == 0 || !duplicate_of(view, task.va, copy.forker)))
        return std::nullopt;
    // The forker of a copy in the making is inside the fork: alive, its
    // struct pid naming it.
    if (!copy.refused && copy.forker == 0)
        return std::nullopt;
    return copy;
}

TaskJudgement judge_task(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                         const TaskWitnesses& w)
{
    const bool by_address = w.base != 0 && task.va != 0;
    const bool reached = by_address && w.linked.count(task.va) != 0;
    const bool listed = by_address ? w.listed_tasks.count(task.va) != 0
                                   : w.listed_names.count({task.pid, task.comm}) != 0;
    const bool idle = task.pid == 0 && task.comm.starts_with("swapper/");
    const bool thread = by_address && w.links != nullptr && w.links->on_thread_list(task.va);
    if (!reached && (listed || idle || thread))
        return {TaskFate::Visible};
    // Off the task list, and held by one of the kernel's other lists of
    // tasks: taken off it, whatever its name, state or PID allocator slot.
    if (reached)
        return {TaskFate::Hidden};
    // The PID allocator names every live task: one it names that the task
    // list lacks is hidden.
    const bool allocated = w.allocator_known && w.allocated_tasks.count(task.va) != 0;
    if (!allocated)
        if (const std::optional<ForkCopy> copy = fork_copy(view, layout, task))
            return {copy->refused ? TaskFate::Refused : TaskFate::InMaking, copy->forker};
    // A task claiming a listed group whose thread list could not be read
    // whole may be one of its threads.
    const bool maybe_thread =
        task.tgid != task.pid && w.listed_groups.count(task.tgid) != 0 &&
        (!by_address || w.links == nullptr || !w.links->walked() || w.links->uncertain_groups.count(task.tgid) != 0);
    if (maybe_thread)
        return {TaskFate::UnknownThread};
    if (!w.allocator_known)
        return {TaskFate::UnknownAllocator};
    if (allocated)
        return {TaskFate::Hidden};
    // One the allocator no longer names is the remnant of an exited task
    // only when the task was released; one that was not (a sleeping task
    // taken out of both) is hidden.
    switch (task_end(layout, task)) {
    case TaskEnd::Unknown:
        return {TaskFate::UnknownEnd};
    case TaskEnd::Released:
        return {TaskFate::Exited};
    case TaskEnd::Live:
        break;
    }
    return {TaskFate::Hidden};
}

std::string task_named(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> pid = object.u32("pid");
    const KRead<std::string> comm = object.chars("comm", kTaskCommBytes);
    if (!pid || !comm)
        return fmt::format("the task at {:#x}", task);
    return fmt::format("pid {} ({}) at {:#x}", *pid, shown_name(*comm), task);
}

} // namespace orvik::linux
