#pragma once
// The kernel's task list: one record per thread-group leader.

#include <cstdint>
#include <string>
#include <vector>

#include "memory/kernel_view.hpp"

namespace orvik::linux {

struct Process {
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The task's name as shown (shown_name of its comm bytes): readable text
    // kept, control, bidirectional and non-UTF-8 bytes escaped; may be empty.
    std::string comm;
    std::uint64_t task_va = 0;
    std::uint64_t reserved = 0;
    std::uint64_t mm = 0;
};

// How the walk of the task list went: whether it came back to init_task, as
// a sound list does, and, when the list is empty or did not close, what was
// tried and what failed (also logged as an error line): where the walk
// forward stopped and where the walk back from init_task did.
struct TaskListStatus {
    bool closed = false;
    // The walk forward did not come back to init_task (or a step's back link
    // disagreed), but the walk back from it along the prev links reached
    // where the forward walk stopped: every task was reached, and only the
    // broken link itself is lost or in doubt.
    bool met = false;
    std::string problem; // empty when the list is non-empty and closed
};

// Highest id the kernel hands out to a task (PID_MAX_LIMIT on 64-bit).
inline constexpr std::uint32_t kTaskIdMax = 4'194'304;

// True when the task's pid and tgid are ids the kernel could have given it
// (1 to kTaskIdMax); the idle tasks (pid 0) are not on the task list.
bool task_ids_in_range(const Process& process);

// Walks init_task's task list through the kernel reader. Only tasks in the
// direct map are taken: the list's way back to init_task (in the kernel
// image) ends the walk. Each step checks that the task reached names the
// link it came from as its tasks.prev, and at the end that
// init_task.tasks.prev names the last task walked; a step whose back link
// disagrees is a cut. A walk that stops before it comes back to init_task
// (a damaged link, or such a step) is followed by a walk back from
// init_task along the prev links, with the same checks, visited set and
// cap; past a disagreeing step the walk forward also goes on along the next
// links with its own visited set, so that no task the plain walk reaches is
// lost. A task whose tasks.prev is list poison is off the list and never
// listed. The list holds every task any walk reached, in the kernel's order
// (those reached forward, those past the disagreeing step, then those
// reached backward in forward order), and the status says where each
// stopped, which step disagreed, and whether the walks met. Every task the walk reaches whose ids can be read is
// listed, whatever its name holds and whatever its ids are: a task with a
// pid of 0 or above kTaskIdMax stays listed under that pid (with a warning
// in the log), as a tampered or damaged task must not vanish from view.
std::vector<Process> list_processes(const KernelView& view, TaskListStatus* status = nullptr);

} // namespace orvik::linux
