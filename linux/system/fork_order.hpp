#pragma once
// A task's start time as far as the task list's fork order lets it be
// believed.
//
// copy_process takes a new task's start_time just before it takes
// tasklist_lock to link the task at the tail (list_add_tail_rcu), and
// de_thread hands the exec'ing thread its leader's start time along with
// the leader's place: the list is in order of start times, but for two
// forks racing for the lock. So the task a group leader's own next names
// (where its next was written, by its successor's fork), and every task
// listed after that one, started no earlier than the leader, give or take
// that race. A start time later than the earliest of theirs is no fork's: a
// word written after the fact, which costs a hidden task nothing. The task
// is then taken to have started by then.

#include "linux/system/live_copy.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

struct ForkOrderStart {
    std::uint64_t written = 0;  // task_struct.start_time as read (ns since boot); 0 when unread
    std::uint64_t start = 0;    // what the order allows: `written`, or the successor's start when it is past it
    std::uint64_t bound_by = 0; // the successor whose start bounds it (task_struct address); 0 when none
    // The written start is past the bound: a word no fork writes.
    bool marked() const { return bound_by != 0 && start < written; }
    // "start_time 18.326 s, later than pid 163 (tv-udpsink)'s 4.961 s, which its own next names: no fork's order"
    std::string text(const KernelView& view) const;
};

// The start of the task at `task` that fork order allows. The bound is
// taken only from a group leader's own next (a thread's list words are its
// creator's copy, and so are those of a fork's copy in TASK_NEW), naming a
// listed task: the earliest start of that task and those listed after it
// (LiveCopy::earliest_start_from).
ForkOrderStart start_by_fork_order(const KernelView& view, const LiveCopy& copy, std::uint64_t task);

} // namespace orvik::linux
