#pragma once
// Whether two tasks that hold one credential or one pid are the kernel
// caught in a transition that gives them so, rather than a task that took
// another's. Three of the kernel's own paths do:
//   - a fork before copy_creds: dup_task_struct copies the forking task's
//     task_struct whole, so the copy holds the forker's cred and real_cred
//     pointers until copy_creds gives it its own, and the forker's pid,
//     struct pid (thread_pid) and start time until copy_process gives it
//     its own pid, then links it to the task list. It is TASK_RUNNING (the
//     running forker's state, copied), with the forker's saved stack
//     pointer, until sched_fork makes it TASK_NEW,
//     and holds the forker's signal_struct and memory map until
//     copy_signal and copy_mm, which run after sched_fork (a thread keeps
//     them for good);
//   - a thread being made (CLONE_THREAD): copy_creds shares the forker's
//     cred by design; the copy is TASK_NEW, in its group (same tgid,
//     signal_struct and memory map), until wake_up_new_task;
//   - de_thread, the exec of a thread that is not its group's leader:
//     exchange_tids writes the exec-ing thread's pid to the leader's, then
//     the leader's to the thread's (a moment in between, or two pages read
//     on either side of it, shows one pid held by both), transfer_pid
//     moves the group's ids and list_replace_rcu puts the thread on the
//     task list in the leader's place. The old leader is a zombie by then
//     (EXIT_ZOMBIE, PF_EXITING, no memory map) in the same thread group.
// Each asks words a task that is to run on as a process of its own cannot
// keep: a fork's copy is TASK_RUNNING on its forker's memory map, struct
// pid and saved stack pointer (switched to, it would run the forker's
// program on the forker's stack), or TASK_NEW, which no wake-up matches; a thread in the making
// is TASK_NEW in the same group; de_thread's old leader is dead. A task
// asleep, exit_state 0, with its own struct pid (settled) is never in one
// of them, so two settled processes sharing a root cred or a pid are a
// finding in any copy, live or stopped.
//
// A fork's copy that a list holds (the task list, or a leader's thread
// list) while its own words are still its forker's pid is two moments
// read as one: copy_process gives the copy its pid before it links it. So
// is a thread met on the task list, which holds leaders only. That is
// evidence the dump was copied while the machine ran.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

enum class ShareTransition {
    None,
    ForkCopy,       // `copy` is a fork's copy of `other`, not yet given its own cred or pid
    ThreadInMaking, // `copy` is a thread of `other`'s group being made (TASK_NEW)
    DeThread,       // `copy` (the exec-ing thread) and `other` (its old leader, a zombie) in de_thread
    ThreadListed,   // `copy`, a thread of `other`'s group, met on the task list, which holds leaders only
    Reused,         // `copy` was read before it exited; its cred (or pid) was freed and went to `other`, read later
};

struct CredTransition {
    ShareTransition kind = ShareTransition::None;
    std::uint64_t copy = 0;  // the task in transition
    std::uint64_t other = 0; // the task whose cred or pid it holds
    std::uint32_t copy_pid = 0, other_pid = 0;
    std::string copy_comm, other_comm;
    // What they share: "root cred 0x..." or "pid N".
    std::string shared;
    // The copy is held by a list it joins only after the words it shows
    // were rewritten: two moments read as one (a copy taken while the
    // machine ran).
    bool motion = false;

    // One line: what the two tasks share and which transition gives it.
    std::string text() const;
};

// The transition that gives the tasks at `a` and `b` one cred or one pid,
// either way round (`b` taken for the copy when the words allow both);
// kind None when none does (or a word could not be read). `motion` is left
// to the caller, which knows the lists; a copy no list holds is the
// hidden-task scan's to judge (fork_copy.hpp), with its stack and the run
// queues.
CredTransition share_transition(const KernelView& view, std::uint64_t a, std::uint64_t b);

// The task list holds group leaders only (a thread joins its leader's
// thread list, never the task list; de_thread gives the thread that takes
// the leader's place the leader's pid before list_replace_rcu puts it
// there). A thread met on it (its pid not its tgid) that is of `leader`'s
// group (tgid the leader's pid, the same signal_struct and memory map,
// which CLONE_THREAD shares with the cred) was read at another moment than
// the link that led to it: a task-list link read before the task it named
// exited and its task_struct went to a new thread. It shares its group's
// cred by design. Kind ThreadListed, with motion, when `thread` is such a
// thread; None otherwise. The caller asks it only of a task the task list
// holds.
CredTransition thread_on_task_list(const KernelView& view, std::uint64_t thread, std::uint64_t leader);

// A copy taken while the machine ran reads each task at its own moment,
// in ascending physical address. A task read before it exited still names
// its cred; exit frees it (put_cred once the task is reaped), and the next
// prepare_creds may take that memory for another task, read later, which
// then names the same cred. Kind Reused, with motion, when `gone` lies
// below `reuser` in physical memory and one of them is a task the caller
// found changed while the copy was taken (off the task list, in an exit or
// not settled, on a copy live by evidence that does not involve it): `gone`
// itself, or `reuser` when it was forked after `gone`; None otherwise.
CredTransition freed_and_reused(const KernelView& view, std::uint64_t gone, std::uint64_t reuser);

} // namespace orvik::linux
