#pragma once
// A task taken off the task list without the exit that alone takes one off.
//
// The kernel takes a task off the task list in release_task
// (__unhash_process's list_del_rcu, or de_thread's list_replace_rcu for a
// thread group's old leader), and either leaves LIST_POISON2 in the task's
// own prev, written last. By then do_exit has set PF_EXITING and
// exit_notify the exit state, which never goes back to 0; a freed
// task_struct keeps it too (SLUB's free pointer sits mid-object). A copy
// taken in ascending physical address reads the exit state, which lies
// above the prev, after that prev: where the prev shows the unlink done,
// the exit state shows the exit. A prev holding the poison beside an exit
// state of 0 and PF_EXITING clear is list_del_rcu written by a hand on a
// task that never began to exit, in any copy, stopped or live. (PF_EXITING,
// below the prev, may have been read before the exit began; it is asked
// only so that a task_struct a fork was copying over an exited one while
// the copy read it, old words below and new above, never matches.)

#include "memory/kernel_view.hpp"

#include <cstdint>

namespace orvik::linux {

// Whether these words of a task are such an unlink: `prev` its task-list
// prev, at `tasks_offset + 8`; `exit_state` at `exit_state_offset`, which
// must lie above that prev; `flags` its task flags.
bool unlinked_without_exit(std::uint64_t prev, std::uint32_t exit_state, std::uint32_t flags,
                           std::uint64_t tasks_offset, std::uint64_t exit_state_offset);

// The same, read from the task at `task`; false when the ISF lacks a
// member or a word cannot be read.
bool read_unlinked_without_exit(const KernelView& view, std::uint64_t task);

} // namespace orvik::linux
