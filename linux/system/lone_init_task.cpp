#include "linux/system/lone_init_task.hpp"

#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/kernel_context.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace orvik::linux {

namespace {

// The walk listed no task, and init_task.tasks.next is init_task.tasks' own
// running address (Self) or leads to no task (Elsewhere: zero, or any
// other word, on which the walk found none); None when a task was listed
// or the words could not be read.
enum class InitTaskLink { None, Self, Elsewhere };

InitTaskLink init_task_link(const KernelView& view)
{
    if (view.layer == nullptr || view.kernel == nullptr || view.symbols == nullptr || view.processes == nullptr ||
        !view.processes->empty() || view.kernel->init_task_va == 0)
        return InitTaskLink::None;
    const KRead<std::uint64_t> tasks = offset_of(view, "task_struct", "tasks");
    if (!tasks)
        return InitTaskLink::None;
    std::uint64_t next = 0;
    if (view.layer->read(view.kernel->init_task_pa + *tasks, &next, sizeof next) != sizeof next)
        return InitTaskLink::None;
    return next == view.kernel->init_task_va + *tasks ? InitTaskLink::Self : InitTaskLink::Elsewhere;
}

} // namespace

LoneInitTask weigh_lone_init_task(const KernelView& view)
{
    LoneInitTask lone;
    const InitTaskLink link = init_task_link(view);
    lone.alone = link != InitTaskLink::None;
    lone.self_linked = link == InitTaskLink::Self;
    if (!lone.alone)
        return lone;
    lone.allocated = scan_pid_table(view).allocator_pids.size();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    std::unordered_set<std::uint64_t> named;
    for (const auto* set : {&queues->running, &queues->queued, &queues->stop})
        for (const std::uint64_t task : *set)
            if (task != view.kernel->init_task_pa && queues->idle.count(task) == 0)
                named.insert(task);
    lone.on_run_queues = named.size();
    return lone;
}

std::string lone_init_task_reading(const LoneInitTask& lone)
{
    if (!lone.alone)
        return {};
    if (lone.nobody_else())
        return lone.self_linked ? ", as before the kernel's first fork: neither the PID allocator nor the run queues "
                                  "name another task"
                                : ", and neither the PID allocator nor the run queues name another task";
    return fmt::format(", yet the PID allocator names {} task(s) and the run queues {} other than init_task and the "
                       "idle tasks: {}, the list was cut at init_task (damage, or every task unlinked), and the tasks "
                       "the other views name are looked for as hidden ones",
                       lone.allocated, lone.on_run_queues,
                       lone.self_linked ? "this is no kernel before its first fork"
                                        : "init_task's links lead to no task");
}

void amend_lone_init_task_status(const KernelView& view, TaskListStatus& status)
{
    status.problem += lone_init_task_reading(weigh_lone_init_task(view));
}

} // namespace orvik::linux
