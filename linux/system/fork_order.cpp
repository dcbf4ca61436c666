#include "linux/system/fork_order.hpp"

#include "linux/process/task_naming.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

constexpr std::uint32_t kTaskNew = 0x800; // TASK_NEW: sched_fork, until wake_up_new_task

// Whether the task at `task` is a group leader with list words and a start
// time of its own: not a thread, not a fork's copy still in the making.
bool leader_with_own_words(const KernelObject& task)
{
    const KRead<std::uint32_t> pid = task.u32("pid");
    const KRead<std::uint32_t> tgid = task.u32("tgid");
    const KRead<std::uint32_t> state = task.u32("__state");
    return pid && tgid && state && *pid != 0 && *pid == *tgid && *state != kTaskNew;
}

} // namespace

std::string ForkOrderStart::text(const KernelView& view) const
{
    return fmt::format("start_time {:.3f} s, later than the start of {} ({:.3f} s), listed after the task its own "
                       "task-list next names: no fork's order; taken as started by then",
                       written / 1e9, task_named(view, bound_by), start / 1e9);
}

ForkOrderStart start_by_fork_order(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    ForkOrderStart out;
    const KernelObject object(view, "task_struct", task);
    out.written = out.start = object.u64("start_time").value_or(0);
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    if (out.written == 0 || !tasks_at || !leader_with_own_words(object))
        return out;
    const std::optional<std::uint64_t> next = kva_read_u64(view, task + *tasks_at);
    if (!next || *next < *tasks_at || *next == task + *tasks_at)
        return out;
    const std::uint64_t successor = *next - *tasks_at;
    const auto bound = copy.earliest_start_from.find(successor);
    if (bound == copy.earliest_start_from.end())
        return out; // init_task's head (the tail's next), or no task the list holds
    out.bound_by = bound->second.task;
    if (out.written > bound->second.start + kForkRaceSlack)
        out.start = bound->second.start;
    return out;
}

} // namespace orvik::linux
