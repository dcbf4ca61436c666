#pragma once
// init_task alone on its task list. Before the kernel's first fork the list
// links init_task to itself, and nothing else in the kernel names a task:
// the PID allocator holds no PID (init_task and the idle tasks have PID 0,
// which is never allocated) and the run queues hold only the idle tasks.
// A list that holds init_task alone while the PID allocator or a run queue
// names other tasks belongs to no early kernel: the list was cut at
// init_task (damage, or a rootkit's unlink of every task), and the tasks
// those views name are to be looked for as hidden ones. So is a list whose
// init_task.tasks words, zero or garbage, lead to no task while those views
// name tasks: every file judges those tasks as it would on a self-linked
// list.

#include "memory/kernel_view.hpp"

#include <cstddef>
#include <string>

namespace orvik::linux {

// The tasks the kernel's other views name while its task list holds
// init_task alone.
struct LoneInitTask {
    // No task was listed, init_task.tasks linking to itself (self_linked)
    // or to no task at all (zero or garbage words: damage, never an early
    // kernel, whose list links init_task to itself).
    bool alone = false;
    bool self_linked = false;
    std::size_t allocated = 0;     // PIDs the PID allocator names
    std::size_t on_run_queues = 0; // tasks the run queues name, neither init_task nor an idle task
    // Neither view names another task: the list is as before the first fork.
    bool nobody_else() const { return allocated == 0 && on_run_queues == 0; }
    // Alone, while another view names tasks: no early kernel.
    bool contradicted() const { return alone && !nobody_else(); }
};

LoneInitTask weigh_lone_init_task(const KernelView& view);

// What the task-list status adds to the walk's own words on a list that
// holds init_task alone: ", as before the kernel's first fork: ..." when no
// other view names a task, ", yet the PID allocator names N task(s) ...:
// this is no kernel before its first fork, ..." when one does; empty when
// the list holds other tasks.
std::string lone_init_task_reading(const LoneInitTask& lone);

// The task-list status of the view amended by the other views (made at
// start-up, once the view's task list is in place).
void amend_lone_init_task_status(const KernelView& view, TaskListStatus& status);

} // namespace orvik::linux
