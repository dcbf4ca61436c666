#pragma once
// Whether a task off the task list reads unknown, changed while a copy of
// the running machine was taken, rather than as it is judged otherwise
// (HIDDEN, suspect): one judgement that the hidden-task scan and the PID
// table both take, so that the two never read one task apart.
//
// It changed when changed_during_copy says so, and either that change is one
// no list of the kernel names yet or any more (a fork's copy, a task forked
// at the tail or after its lists, one released after the copy read it, one
// skipped by a step into memory a fork took), or the kernel names it
// elsewhere. A task posing as a thread, or holding a word no live task
// holds (a mark of tampering, among them list_del_rcu's poison in its prev
// while no exit began: task_unlink.hpp), never changed: no fork or exit
// leaves it so.

#include "linux/system/copy_change.hpp"
#include "linux/system/live_copy.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::linux {

// What the caller knows of a task off the task list.
struct OffListTask {
    std::uint64_t task = 0;       // task_struct address
    bool posing = false;          // poses as a thread of a group whose thread list lacks it
    bool marked = false;          // holds a word no live task holds, as the caller read it
    bool named_elsewhere = false; // another list of the kernel, or the PID allocator, names it
};

// How each changed while the copy was taken, when it reads unknown for it
// (in the same order); CopyChange::None when it does not (and always on a
// copy that was not moving). Each is judged on evidence that involves
// neither it nor a task off the list that reads hidden: of the tasks off
// the list the copy's evidence involves, those that changed_during_copy
// finds unchanged on evidence involving none of the others so found, until
// no more are (their own tears prove nothing of another's). That set is the
// copy's own, whoever asks.
std::vector<CopyChange> off_list_changes(const KernelView& view, const LiveCopy& copy,
                                         std::span<const OffListTask> tasks, PoolReads& pools);

} // namespace orvik::linux
