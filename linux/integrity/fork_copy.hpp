#pragma once
// Whether a carved task that no list of the kernel holds (or only its
// parent's children list, below) is a copy a fork is still making, one a
// fork gave up on, or one that never got a kernel stack of its own: in
// every case no process of its own. copy_process duplicates the forking
// task's task_struct whole (dup_task_struct), then sets the copy's own
// words one by one; until it gives the copy its own struct pid and links
// it to its lists, under tasklist_lock (below), the copy is on no list and
// holds the forker's struct pid. On a busy machine such copies are
// ordinary (a forker waiting in dup_mmap for the mmap lock, in
// cgroup_can_fork behind a cgroup migration, or preempted), and so is the
// remnant of a refused fork (pids.max, RLIMIT_NPROC).
//
// A copy is told from a hidden task by what only a copy has and a task
// that is to run again cannot keep, never by a word the forker may change
// while it forks (its task-list links, its parent and real parent):
//   - its name is the forker's, its credentials are the forker's (by
//     pointer before copy_creds, by value after), and its CPU times are no
//     more than the forker's (copied from it, or zeroed);
//   - either it is as the running forker left it (TASK_RUNNING, on_cpu
//     set, the forker's ids, memory map, signals, group leader and start
//     time) but for a kernel stack of its own, or sched_fork has run
//     (TASK_NEW, its scheduler words and CPU times zero); a task
//     TASK_RUNNING or TASK_NEW that no run queue holds
//     is never woken (a wake-up matches neither);
//   - its saved stack pointer lies in the forker's kernel stack (copied
//     from it) or, once copy_thread ran, at the fork frame on top of its
//     own: a task switched to with it there would run on another task's
//     stack, or leave its kernel context behind;
//   - no run queue holds it, nor does any CPU run it (read from the run
//     queues themselves: until sched_fork a copy holds the forker's on_rq
//     and on_cpu words);
//   - its forker is in a state copy_process can be in: running, waking,
//     or in an uninterruptible or killable sleep (the mmap lock, an
//     allocation, the cgroup rwsem), never asleep interruptibly, stopped,
//     traced or dead; and a forker makes one copy at a time (the caller
//     holds that last one).
// A refused copy is TASK_DEAD without an exit state and without a stack (a
// task switched to without a stack faults at once), on no run queue.
//
// A copy dup_task_struct never gave a kernel stack of its own is
// unstacked: caught between the byte copy of the forker and
// alloc_thread_stack_node, or what dup_task_struct freed when it could not
// get a stack (vmalloc failed, or the memory cgroup is at memory.max). The
// freed copy stays in its slab page until it is reused, the running
// forker's bytes whole (but the one word the slab allocator keeps its free
// list in, mid-object), whatever the forker does afterwards: sleep, exec,
// fork again. It is told from a hidden task by what no task that is to run
// can keep:
//   - its kernel stack is the forker's (the `stack` word; the scheduler
//     takes the top of the stack that entries from user mode land on from
//     it), and so is its saved stack pointer (thread.sp, which the
//     scheduler switches to). Switched to, it would run on the forker's
//     stack: a process would overwrite the forker's user registers on its
//     first system call, and a kernel thread, which never enters from user
//     mode, would pop and push its frames on the forker's. The saved stack
//     pointer is asked for as much as the stack word: a kernel thread given
//     the forker's stack word but keeping its own saved stack pointer could
//     run on;
//   - it is TASK_RUNNING, its on_rq and on_cpu words those of the running
//     forker, yet no run queue holds it and no CPU runs it: no wake-up
//     matches a TASK_RUNNING task, so only code that rewrites it could ever
//     run it again (as with a copy in the making);
//   - it holds what the forker keeps for its whole life: its struct pid
//     (which names the forker, not it), pid, tgid, signal_struct and start
//     time; and its CPU times are no more than the forker's, which only
//     grow.
// Its name, credentials, memory map and the forker's state are not asked
// for: the forker may rename itself, change its credentials, exec or sleep
// in any state after leaving such a copy.
// One caught inside the byte copy itself (arch_dup_task_struct's memcpy,
// which runs forward from the start of the object) holds the forker's
// bytes up to where the copy has come, and past that the zeros of a fresh
// object: its saved stack pointer, near the end of task_struct, is still
// 0, one the scheduler cannot switch to (a slab object that still holds a
// previous occupant's tail is not told this way: that saved stack pointer
// is one a task of its own could hold). Such a copy is unstacked too when
// its stack word is the forker's, its saved stack pointer 0, it is
// TASK_RUNNING with the running forker's on_rq and on_cpu words on no run
// queue and no CPU, and what the forker cannot change while it copies
// itself is the forker's: its pid, tgid, memory map, group leader, start
// time and both credentials (the carving asks for the credentials, so the
// copy has come that far), its CPU times and run time no more than the
// forker's (those it updates at each tick). Here the forker is asked for:
// it is inside the copy now, so TASK_RUNNING and running on a CPU, or
// preempted and queued to run, never asleep. The words of the tail past
// the credentials (its signal_struct, name) are not asked for: the copy
// may not have come that far. An unstacked copy is not the
// forker's one copy in the making (the forker may leave several, and fork
// again), holds no credentials of its own and is no process.
//
// A copy caught while copy_process links it in: under tasklist_lock, held
// for write with interrupts off, it is given its own struct pid
// (thread_pid, which no task uses until attach_pid, last), its PID links
// cleared, then put last on its real parent's children list (its real
// parent the forker, or the forker's own with CLONE_PARENT), and only then
// on the task list. In between it is on no list, or reached through that
// children list alone, its sibling link its own or ending at that list's
// head. It is no process yet (in the making), told from a hidden task by
// what holds at that moment alone:
//   - tasklist_lock is held for write, which no machine keeps for long
//     (every fork, exit, wait and signal to a group spins on it);
//   - sched_fork has run and nothing since: TASK_NEW, its scheduler words,
//     CPU times and context-switch counts zero, its saved stack pointer at
//     the fork frame on top of its own stack (copy_thread), on no run
//     queue and no CPU. A TASK_NEW task is woken by wake_up_new_task
//     alone, which the forker calls after it lets the lock go;
//   - it leads a group of its own (its group_leader itself, its tgid its
//     pid, a signal_struct of its own), with no children, on no css_set's
//     list (cgroup_post_fork comes later), its thread_pid naming no task
//     and its PID links empty, and its task-list links still the ones the
//     byte copy took from the forker: neither its own link nor poison, and
//     no task on the list points at it;
//   - its name and credentials' ids are the forker's, and the forker is
//     inside the fork with the lock taken: TASK_RUNNING, running on a CPU
//     (interrupts off, it cannot be switched out), started before it.
// A live task dressed so (TASK_NEW, its run time, CPU times and switch
// counts zeroed, off every run queue, its saved stack pointer moved to a
// fork frame, its thread_pid's task and PID links cleared, moved to the
// end of a running task's children list) never runs again: nothing but
// wake_up_new_task would wake it, and only the real fork it pretends to
// be calls that. It may hold memory and files, but does nothing with them.
//
// What needs no forker is asked first: a candidate a run queue holds, or a
// CPU runs, is no copy of any kind, however its forker reads. The forker
// is the task the candidate's struct pid names; a task lies whole in the
// machine's RAM (system_ram.hpp), so one placed outside it (past the end of
// RAM, in a hole between its ranges, outside the direct map and the kernel
// image) is no task: a candidate naming it is no copy in the making and no
// unstacked copy, and a refused copy names no forker (its forker may be
// gone and its struct pid's memory reused; the refusal is told without
// it). A forker in RAM that the dump lacks, or one that cannot be placed
// (the RAM ranges not read soundly), leaves the candidate unproven.

#include "linux/integrity/task_candidate.hpp"
#include "linux/system/run_queues.hpp"
#include "linux/system/system_ram.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

enum class CopyStanding {
    None,      // no copy: judged as any other task
    InMaking,  // a copy a fork is still making
    Refused,   // a copy a fork gave up on
    Unstacked, // a copy given no kernel stack of its own: inside dup_task_struct, or freed by it
    Unproven,  // has a copy's shape, but what would prove it could not be read
};

struct ForkCopy {
    CopyStanding standing = CopyStanding::None;
    // The task its struct pid names; 0 when none, and for an unproven
    // refused or unstacked copy.
    std::uint64_t forker = 0;
    std::string unproven; // why (Unproven)
    // Unstacked: caught inside the byte copy, its saved stack pointer not
    // yet copied.
    bool mid_copy = false;
};

// What the judgement needs beyond the candidate's own words.
struct ForkEvidence {
    const RunQueues* run_queues = nullptr; // null: not read
    // The machine's RAM: a forker placed outside it is no task. Null: not
    // read (every forker may be one).
    const SystemRam* ram = nullptr;
    std::uint64_t stack_size = 0;      // THREAD_SIZE
    std::uint64_t fork_frame_size = 0; // sizeof(struct fork_frame); 0 when the ISF lacks it
    std::uint64_t task_size = 0;       // sizeof(struct task_struct); 0 when the ISF lacks it
};

// THREAD_SIZE (the distance from init_stack to __end_init_task, 16 KiB
// when the ISF lacks them), the size of the frame copy_thread lays on top
// of a new task's stack, and that of a task.
ForkEvidence fork_evidence(const KernelView& view, const RunQueues* run_queues, const SystemRam* ram);

ForkCopy fork_copy(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                   const ForkEvidence& evidence);

// Whether a task that a children list holds and the task list lacks is a
// copy copy_process is linking in (above): InMaking with its forker,
// Unproven when what would prove it could not be read, None otherwise.
ForkCopy linking_copy(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                      const ForkEvidence& evidence);

} // namespace orvik::linux
