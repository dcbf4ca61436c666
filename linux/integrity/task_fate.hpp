#pragma once
// What became of a task carved out of physical memory (task_candidate.hpp
// tells whether it is one): the second of the hidden-task scan's two
// questions. A carved task is
//   - visible: on the task list (by address), on a listed leader's thread
//     list, or an idle task: init_task, or the idle task of a CPU's run
//     queue;
//   - hidden: a children, thread or css_set list holds it (but a copy
//     copy_process is linking in, below), or the PID allocator names it,
//     and the task list lacks it; or it calls itself an
//     idle task (pid 0, "swapper/N") and is none; or it holds a word of its
//     structure that no live task holds (CarvedTask::mark), whatever else
//     it looks like (but for a task-list link alone in an unstacked copy,
//     below); or it is off every list and none of the below;
//   - in the making: a copy that copy_process is still making, one per
//     forker, on no list or, while it is linked in, on its real parent's
//     children list alone (fork_copy.hpp);
//   - refused: the copy a fork gave up on (fork_copy.hpp);
//   - unstacked: a copy that dup_task_struct gave no kernel stack of its
//     own, still making it or freed when it could not get one
//     (fork_copy.hpp);
//   - exited: released by release_task after do_exit (EXIT_DEAD, no PID of
//     its own, off its parent's children list, no sighand; PF_EXITING, no
//     mm, files, fs or namespaces; PF_EXITING may be gone from a freed
//     task_struct, one with no reference count and no stack, that its next
//     allocation is zeroing from its start), and where such a task is: on
//     a CPU or a run queue on its way to its last schedule, or off them
//     TASK_DEAD (or TASK_RUNNING, which nothing wakes);
//   - unknown: what decides it could not be read (its thread group's list,
//     the PID allocator, its exit words, the run queues, a copy's forker),
//     or a released task asleep uninterruptibly (killable or not) or being
//     woken off the run queues (as one is only on a lock in do_exit's
//     tail, and where it sleeps is not read).

#include "linux/integrity/fork_copy.hpp"
#include "linux/integrity/task_candidate.hpp"
#include "linux/process/task_links.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace orvik::linux {

enum class TaskFate {
    Visible,
    Hidden,
    InMaking,
    Refused,
    Unstacked,
    Exited,
    UnknownThread,    // claims a listed group whose thread list was not walked whole
    UnknownAllocator, // the PID allocator could not be read soundly
    UnknownEnd,       // its exit words or the run queues could not be read, or it is released and asleep
    UnknownCopy,      // shaped as a fork's copy, but what would prove it could not be read
    UnknownIdle,      // calls itself an idle task, and the run queues could not say each CPU's
};

// What a task's own words and the run queues say of its end.
enum class TaskEnd {
    // Released as release_task leaves a task (EXIT_DEAD, no thread_pid, its
    // sibling link self-linked, no sighand) after do_exit (PF_EXITING, no
    // mm, files, fs or nsproxy; PF_EXITING not asked of a freed one, with no
    // reference count and no stack), and on a CPU or a run queue, or
    // TASK_DEAD or TASK_RUNNING off them.
    Exited,
    // Not released, or not through do_exit (a task given those words runs
    // on), or asleep off the run queues in a sleep do_exit's tail never
    // takes (interruptible, stopped, traced, parked, idle).
    Live,
    // A word could not be read (the ISF does not place it, or it lies
    // beyond the bytes read or outside the dump), or a released task is
    // asleep off the run queues in a sleep do_exit's tail may take, or
    // might be on a run queue that could not be read.
    Unknown,
};
struct TaskEndReading {
    TaskEnd end = TaskEnd::Unknown;
    std::string why = {}; // Unknown: why
};
// `queues` null: the run queues were not read.
TaskEndReading task_end(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                        const RunQueues* queues);

// What the rest of the kernel says of the carved tasks.
struct TaskWitnesses {
    std::uint64_t base = 0; // direct map; 0: tasks are matched by pid and name
    std::set<std::pair<std::uint32_t, std::string>> listed_names;
    std::set<std::uint32_t> listed_groups;
    std::unordered_set<std::uint64_t> listed_tasks;
    const TaskLinks* links = nullptr;
    std::map<std::uint64_t, const LinkedTask*> linked; // links->unlisted by task address
    bool allocator_known = false;                      // the PID allocator was read soundly
    std::unordered_set<std::uint64_t> allocated_tasks; // tasks it names that the task list lacks
    std::uint64_t init_task_pa = 0;                    // 0 when not known
    ForkEvidence fork;                                 // the run queues among it
};

struct TaskJudgement {
    TaskFate fate = TaskFate::Hidden;
    std::uint64_t forker = 0; // InMaking, Refused, Unstacked and UnknownCopy: ForkCopy::forker
    std::string why = {};     // UnknownCopy, UnknownIdle and UnknownEnd: what could not be read or told
    bool mid_copy = false;    // Unstacked: ForkCopy::mid_copy
};

TaskJudgement judge_task(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                         const TaskWitnesses& witnesses);

} // namespace orvik::linux
