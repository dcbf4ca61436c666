#include "linux/integrity/task_fate.hpp"

#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kTaskCommBytes = 16;
// task_struct.flags: do_exit has begun.
constexpr std::uint32_t kPfExiting = 0x4;

// Whether do_exit has begun on the task; empty when its flags cannot be
// read.
std::optional<bool> exiting(const KernelView& view, std::uint64_t task)
{
    const KRead<std::uint32_t> flags = KernelObject(view, "task_struct", task).u32("flags");
    if (!flags)
        return std::nullopt;
    return (*flags & kPfExiting) != 0;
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
    // Off the task list, and held by one of the kernel's other lists of
    // tasks: taken off it, whatever its name, state or PID allocator slot.
    if (reached)
        return {TaskFate::Hidden};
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
    // only when the task was released; one that was not (a sleeping task
    // taken out of both) is hidden.
    switch (task_end(layout, task)) {
    case TaskEnd::Unknown:
        return {TaskFate::UnknownEnd};
    case TaskEnd::Released:
        // A released task still on a CPU or a run queue is on its way to
        // its last schedule, PF_EXITING since do_exit began; one without
        // that mark runs on. Its flags unread, it cannot be told.
        if (queues != nullptr && queues->holds(task.pa)) {
            const std::optional<bool> ending = exiting(view, task.va);
            if (!ending)
                return {TaskFate::UnknownEnd};
            if (!*ending)
                return {TaskFate::Hidden};
        }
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
