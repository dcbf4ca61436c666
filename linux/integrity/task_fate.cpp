#include "linux/integrity/task_fate.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

// task_struct.flags: do_exit has begun (its exit_signals sets it, before
// any of what it lets go of).
constexpr std::uint32_t kPfExiting = 0x4;
// What do_exit and release_task leave in a task that no list of the
// kernel's own holds any more.
struct ExitMarks {
    std::uint32_t flags = 0;
    std::uint64_t mm = 0, files = 0, fs = 0, nsproxy = 0, sighand = 0;
    std::string problem; // the first word that could not be read

    ExitMarks(const KernelView& view, std::uint64_t task)
    {
        if (task == 0) {
            problem = "its words could not be read (no direct map)";
            return;
        }
        const KernelObject object(view, "task_struct", task);
        flags = take(object.u32("flags"));
        for (auto [member, out] : {std::pair<std::string_view, std::uint64_t*>{"mm", &mm},
                                   {"files", &files},
                                   {"fs", &fs},
                                   {"nsproxy", &nsproxy},
                                   {"sighand", &sighand}})
            *out = take(object.u64(member));
    }

    // do_exit ran up to exit_notify: PF_EXITING, and exit_mm, exit_files,
    // exit_fs and exit_task_namespaces each left their pointer NULL. In a
    // freed task_struct the flags may have been zeroed since (`freed`).
    bool through_do_exit(bool freed) const
    {
        return ((flags & kPfExiting) != 0 || freed) && mm == 0 && files == 0 && fs == 0 && nsproxy == 0;
    }

private:
    template <typename T>
    T take(const KRead<T>& read)
    {
        if (read)
            return *read;
        if (problem.empty())
            problem = read.layout_missing() ? "the ISF lacks " + read.missing()
                                            : "its words could not be read at " + read.missing();
        return T{};
    }
};

} // namespace

// An exit mark is one write away from any task, and so is each word that
// release_task and do_exit change: a task is exited only with all of them,
// and only where a released task can be. release_task (from do_exit's
// exit_notify, or from the parent that reaps a zombie) sets EXIT_DEAD,
// detaches the task's PID, takes it off its parent's children list and
// clears its sighand; do_exit set PF_EXITING before that and let go of its
// mm, files, fs and namespaces. A released task then runs to do_task_dead,
// the last thing do_exit calls, which sets TASK_DEAD and schedules away for
// good: until then it is on a CPU, or preempted on a run queue, or (rarely)
// asleep on a lock in that tail.
TaskEndReading task_end(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                        const RunQueues* queues)
{
    const TaskWords& w = task.words;
    if (!w.exit_state || !w.thread_pid || !w.sibling_next || !w.sibling_prev || !layout.sibling)
        return {TaskEnd::Unknown, "its exit state, PID or children links could not be read"};
    if ((*w.exit_state & kExitStateDead) == 0)
        return {TaskEnd::Live};
    const std::uint64_t self = task.va + *layout.sibling;
    if (*w.thread_pid != 0 || *w.sibling_next != self || *w.sibling_prev != self)
        return {TaskEnd::Live};
    const ExitMarks marks(view, task.va);
    if (!marks.problem.empty())
        return {TaskEnd::Unknown, marks.problem};
    // No reference count and no kernel stack: a freed task_struct
    // (free_task runs once the count is 0, after the stack was let go of
    // and its pointer set NULL), and no task that runs (one is switched in
    // on its stack). The allocation that takes the object next zeroes it
    // from its start (init_on_alloc), and a dump may catch it halfway: its
    // flags, PF_EXITING among them, already zero.
    const bool freed = w.usage && *w.usage == 0 && w.stack && *w.stack == 0;
    // Shaped as released, but not released by release_task or not through
    // do_exit: it runs on.
    if (marks.sighand != 0 || !marks.through_do_exit(freed))
        return {TaskEnd::Live};
    if (!w.state)
        return {TaskEnd::Unknown, "its state could not be read"};
    const std::uint32_t state = *w.state;
    // TASK_DEAD once it scheduled away for good; TASK_RUNNING, as a dump of
    // a running machine may catch it, wherever it is (off the run queues no
    // wake-up matches it, and it never runs again).
    if (state == kTaskStateDead || state == kTaskStateRunning)
        return {TaskEnd::Exited};
    // Any other state on a CPU or a run queue: on its way to its last
    // schedule (a sleep state is set just before a sleep is taken). A
    // released task is never a CPU's idle or stop task.
    if (queues != nullptr && queues->runs_or_waits(task.pa))
        return {TaskEnd::Exited};
    // Off them, the sleeps of a lock or an allocation in do_exit's tail.
    if (state == kTaskStateUninterruptible || state == kTaskStateKillable || state == kTaskStateWaking)
        return {TaskEnd::Unknown, "released and asleep off the run queues, as a released task is only on a lock "
                                  "in do_exit's tail, and where it sleeps is not read"};
    if (queues == nullptr)
        return {TaskEnd::Unknown, "the run queues were not read"};
    if (!queues->whole())
        return {TaskEnd::Unknown, "the run queues could not be read whole: " + queues->problem()};
    // Asleep interruptibly, stopped, traced, parked, idle: no sleep do_exit's
    // tail takes, and one a wake-up ends.
    return {TaskEnd::Live};
}

TaskJudgement judge_task(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                         const TaskWitnesses& w)
{
    const bool by_address = w.base != 0 && task.va != 0;
    const bool reached = by_address && w.linked.count(task.va) != 0;
    const bool listed = by_address ? w.listed_tasks.count(task.va) != 0
                                   : w.listed_names.count({task.pid, task.comm}) != 0;
    // Only the idle tasks, one per CPU, hold pid 0 and are named
    // "swapper/N"; init_task is CPU 0's, and each CPU's run queue names its
    // own. Any other task may take that pid and name.
    const bool idle_named = task.pid == 0 && task.comm.starts_with("swapper/");
    const RunQueues* queues = w.fork.run_queues;
    const bool idle = idle_named && ((w.init_task_pa != 0 && task.pa == w.init_task_pa) ||
                                     (queues != nullptr && queues->idle.count(task.pa) != 0));
    const bool thread = by_address && w.links != nullptr && w.links->on_thread_list(task.va);
    if (!reached && (listed || idle || thread))
        return {TaskFate::Visible};
    // A word of its structure that no live task holds: tampered with,
    // whatever else its words say (no honest exited task, copy or idle
    // task holds it either). A task-list link outside the kernel half alone
    // is also what a copy taken while the machine ran reads in a copy that
    // dup_task_struct's byte copy (forward from the object's start) had not
    // yet reached there when that page was read, and had passed by the time
    // the later pages were: the zeros of a fresh object. Such a copy is
    // unstacked, its kernel stack the forker's, which no task that is to run
    // keeps (fork_copy.hpp); it is no hidden task.
    if (!task.mark.empty()) {
        if (task.link_mark_only) {
            const ForkCopy copy = fork_copy(view, layout, task, w.fork);
            if (copy.standing == CopyStanding::Unstacked)
                return {TaskFate::Unstacked, copy.forker, {}, copy.mid_copy};
        }
        return {TaskFate::Hidden};
    }
    // Off the task list, and held by one of the kernel's other lists of
    // tasks: taken off it, whatever its name, state or PID allocator slot;
    // but for a copy that copy_process is linking in, which a children
    // list holds a moment before the task list does (fork_copy.hpp).
    if (reached) {
        const LinkedTask& linked = *w.linked.at(task.va);
        if (!linked.thread && !linked.css_set && linked.posing.empty()) {
            const ForkCopy copy = linking_copy(view, layout, task, w.fork);
            if (copy.standing == CopyStanding::InMaking)
                return {TaskFate::InMaking, copy.forker};
            if (copy.standing == CopyStanding::Unproven)
                return {TaskFate::UnknownCopy, copy.forker, copy.unproven};
        }
        return {TaskFate::Hidden};
    }
    if (idle_named) {
        if (queues != nullptr && queues->idle_known())
            return {TaskFate::Hidden};
        return {TaskFate::UnknownIdle, 0,
                queues == nullptr ? "the run queues were not read" : queues->problem()};
    }
    // The PID allocator names every live task: one it names that the task
    // list lacks is hidden.
    const bool allocated = w.allocator_known && w.allocated_tasks.count(task.va) != 0;
    if (!allocated) {
        const ForkCopy copy = fork_copy(view, layout, task, w.fork);
        switch (copy.standing) {
        case CopyStanding::InMaking:
            return {TaskFate::InMaking, copy.forker};
        case CopyStanding::Refused:
            return {TaskFate::Refused, copy.forker};
        case CopyStanding::Unstacked:
            return {TaskFate::Unstacked, copy.forker, {}, copy.mid_copy};
        case CopyStanding::Unproven:
            return {TaskFate::UnknownCopy, copy.forker, copy.unproven};
        case CopyStanding::None:
            break;
        }
    }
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
    // only when its own words and the run queues show a released task; one
    // that was not (a sleeping task taken out of both) is hidden.
    const TaskEndReading end = task_end(view, layout, task, queues);
    switch (end.end) {
    case TaskEnd::Unknown:
        return {TaskFate::UnknownEnd, 0, end.why};
    case TaskEnd::Exited:
        return {TaskFate::Exited};
    case TaskEnd::Live:
        break;
    }
    return {TaskFate::Hidden};
}

} // namespace orvik::linux
