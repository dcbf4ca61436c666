#pragma once
// Whether the dump was copied while the kernel ran, as an in-guest
// acquisition tool (LiME, AVML) copies a running machine: page by page,
// each read at its own moment. The kernel keeps its lists of tasks
// consistent under its locks, so a stopped machine's dump never holds two
// versions of its task list; a copy taken while it ran does when a fork or
// an exit relinked it between the moments the pages were read: a link of
// the task list leads to a task whose link back is another listed task's,
// or that of a task off the list that a fork or an exit was moving (its own
// words in that path, or started after every listed task):
// list_add_tail_rcu and list_del_rcu rewrote one of the two words after the
// other's page was read. That is the evidence, worded; the dump shows none
// of it when the machine was stopped. A link at nothing (null, garbage) is
// damage, not motion, and a link back at a task off the list in none of
// those states is a rootkit's shape as well (its old neighbour left
// pointing at it): the hidden-task scan and the walk judge those.
//
// In such a copy a task can be off the task list because the kernel's own
// fork or exit path moved it while the copy was taken. It changed while the
// copy was taken when another list names it and its own words or its
// neighbours show the fork or exit path (changed_during_copy). A task in
// none of those states (asleep, started before every task the lists hold,
// its neighbours both past it) stays hidden: a live copy hides no
// rootkit's task.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::linux {

struct LiveCopy {
    // The contradictions, each worded; empty when the lists agree.
    std::vector<std::string> evidence;
    // The newest start time (task_struct.start_time, ns since boot) of the
    // tasks the task list and the listed leaders' thread lists hold; 0 when
    // none could be read. The task list is kept in fork order and a thread
    // joins its leader's list in the same fork, so a task started after all
    // of them was forked after those lists' pages were read: within the
    // copy's window.
    std::uint64_t newest_listed_start = 0;

    bool moving() const { return !evidence.empty(); }
    // "the dump was copied while the machine ran: <evidence>"; empty when
    // it was not.
    std::string text() const;
};

// Reads the evidence from the view's task list, the kernel's other lists of
// tasks and the run queues.
LiveCopy read_live_copy(const KernelView& view);

// The reading, once per Engine (every call, for a view without shared lists).
std::shared_ptr<const LiveCopy> shared_live_copy(const KernelView& view);

// How a task off the task list changed while a moving copy was taken.
enum class CopyChange {
    None,       // in none of the states below, or the copy was not moving, or its words could not be read
    Forking,    // TASK_NEW: a fork's copy not yet woken, which nothing else wakes and no list holds yet
    ForkOrExit, // TASK_DEAD (the last state of an exit, or of a fork given up), EXIT_ZOMBIE or EXIT_DEAD, or
                // PF_EXITING
    Fresh,      // started after every listed task (LiveCopy::newest_listed_start)
    HalfLinked, // a group leader one of whose task-list neighbours still points back at it while the other
                // points past it: the list changed around it between two reads (list_del_rcu moves both)
};

// In a copy that was moving, how the task at `task` (one the task list
// lacks) changed while the copy was taken. Each is a state a hidden task
// that runs on cannot keep (a fork not woken, an exit under way), or a
// task forked after the lists were read, or the list changing around it.
// `tasks_offset`: of task_struct.tasks.
CopyChange changed_during_copy(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                               std::uint64_t tasks_offset);

} // namespace orvik::linux
