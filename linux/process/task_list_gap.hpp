#pragma once
// The tasks in the gap of a cut task list. A kernel cannot run with its
// task list cut (every for_each_process would fault or loop), so a list
// that neither comes back to init_task nor is met by the walk back along
// the prev links was damaged in the dump, or read while memory changed
// under the reader: the tasks between where the walks stopped were lost to
// the walk, not hidden from the kernel. A rootkit can cut the list as well
// as anyone, to pass its own task off as one of those, so what tells them
// apart is not that some other list of the kernel still names the task (a
// hidden task is named by every list its rootkit did not clean) but the
// task-list links around it, which the kernel keeps for every task on the
// list and which unlinking a task breaks:
//   - stranded: its own links are no list_del poison; each leads to a task
//     (listed, carved, or named by the kernel's other lists) or to
//     init_task, or is itself the cut (leads to no task, or to this task's
//     own link: list_del_init leaves both so, and a task's own link is no
//     neighbour); each such neighbour's link back either points at it or is
//     the cut (or is not in the dump, or points at that neighbour itself:
//     damage there, where list_del would have linked it to another task);
//     and at least one of them points at it. An entry of pid 0 is no task
//     of the list (only init_task, its head, holds that pid on it): a walk
//     that lists one was led off the list. A thread, which is never on the
//     task list itself, is stranded when it is a thread of a stranded
//     leader (that leader's thread list holds it as a thread).
//   - unlinked: its links are poisoned (list_del, list_del_rcu), or a
//     neighbour's link back leads to another task (list_del links the two
//     neighbours to each other, past it), or no neighbour points at it.
//   - unread: its own links could not be read.
// The words that would pass a hidden task off as stranded are not its own
// but its neighbours': one of them pointed back at it, and the list cut on
// each side where the neighbour does not (a list no running kernel walks).

#include "linux/process/task_links.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

namespace orvik::linux {


// True when the view's task list was read, holds tasks, and a gap
// remains: the walk did not come back to init_task, nor did the walk back
// meet it. No gap when no status was kept, or no walk filled it in (the
// list is taken as whole, as task_list_coverage takes it).
bool task_list_gap(const KernelView& view);

enum class Strand {
    Stranded, // in the gap, its place on the list intact
    Unlinked, // taken off the list
    Unread,   // its own links could not be read
};

// The task-list links around tasks the walk did not reach.
class TaskListStrands {
public:
    // `tasks_offset`: of task_struct.tasks. `known`: every task the caller
    // knows of (listed, carved, named by the kernel's other lists);
    // `links`: the threads among them, by their leaders' thread lists.
    TaskListStrands(const KernelView& view, std::uint64_t tasks_offset, std::unordered_set<std::uint64_t> known,
                    const TaskLinks& links);

    Strand strand(std::uint64_t task) const;

private:
    Strand own_place(std::uint64_t task) const;
    bool leads_to_task(std::uint64_t link) const;

    const KernelView& view_;
    std::uint64_t tasks_offset_ = 0;
    std::uint64_t head_ = 0; // init_task.tasks
    std::unordered_set<std::uint64_t> known_;
    std::map<std::uint64_t, std::uint64_t> leader_of_thread_; // unlisted threads, not posing
};

} // namespace orvik::linux
