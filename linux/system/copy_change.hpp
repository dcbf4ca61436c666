#pragma once
// How a task that the task list lacks changed while a copy of the running
// machine was taken: in its fork or exit (its own words), released after
// the copy read it, forked after the copy read its lists, or not settled
// on a copy live by other evidence; or not at all, and then it is hidden.

#include "base/list_walk.hpp"
#include "linux/system/live_copy.hpp"
#include "symbols/kernel_object.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// How a task off the task list changed while a moving copy was taken.
enum class CopyChange {
    None,       // settled (a hidden task in any copy), or bypassed out of order, or unlinked without an exit
                // (task_unlink.hpp), or the copy was not moving, or its words could not be read
    Forking,    // TASK_NEW: a fork's copy not yet woken, which nothing else wakes and no list holds yet
    ForkOrExit, // TASK_DEAD (the last state of an exit, or of a fork given up), EXIT_ZOMBIE or EXIT_DEAD, or
                // PF_EXITING
    ForkedAtTail, // the newest task (started after every listed task), bypassed at the tail with the links
                  // list_add_tail_rcu gives it, the tail's next read before the head's prev
    Released,     // released after the copy read it: its signal_struct taken by a newer group
                  // (LiveCopy::released), or, not settled (or in its exit by its own words), its own struct
                  // pid read after it naming it no more, or its signal_struct read after it freed or
                  // holding a group forked since (released_after_it_was_read), or its memory taken by a newer tail fork
                  // (LiveCopy::taken_after_read) on a copy live by evidence that does not involve it
    ForkedAfterItsLists, // forked after the copy began, every list link of its own naming what the copy read
                         // before it (or another task so forked): no list the copy read could hold it
                         // (forked_after_its_lists)
    PastATakenStep, // skipped with a bypassed task by a step into memory a newer fork took, the first of them
                    // naming that memory as its prev too: still on the kernel's list (LiveCopy::past_a_taken_step)
    LeaderReplaced, // an exec'ing thread that took its leader's place (de_thread's list_replace_rcu) after the
                    // copy read the link that still names the old leader, dead since (replaced_its_leader)
    Unsettled,    // running, or started after settled_before(), or its pid detached, or a user task without its
                  // memory map, on a copy live by evidence that does not involve it
};

// The task's own struct pid as read (thread_pid): where it lies, whether
// its users' list (tasks[PIDTYPE_PID]) names the task, and whether its
// number (numbers[0].nr) is the task's pid.
struct OwnPid {
    std::uint64_t va = 0; // 0: detached (__unhash_process)
    bool names_task = false;
    bool unused = false; // its users' list empty (detach_pid let the last go)
    bool same_number = false;
};

// The task's own struct pid; empty when the ISF lacks the members or a
// word could not be read.
std::optional<OwnPid> own_pid(const KernelView& view, std::uint64_t task);

// The tasks a signal_struct's thread list holds, as read, while each is a
// task of one thread group other than `not_tgid`, names that signal_struct
// as its own and is admitted by `admits`; and how the walk ended.
struct OtherGroup {
    std::vector<std::uint64_t> tasks; // task_struct addresses, in list order
    std::uint32_t tgid = 0;
    WalkEnd end = WalkEnd::Null;
};
OtherGroup other_group_on_thread_list(const KernelView& view, std::uint64_t signal, std::uint32_t not_tgid,
                                      const std::function<bool(std::uint64_t)>& admits,
                                      const WalkOptions& options);

// The sign that the task at `task`, read alive, was released after the
// copy read it, as a phrase ("its own struct pid, read after it, names it
// no more"); empty when there is none. Its own struct pid, lying above it
// (read after it), names it no more (its users' list empty, or another
// number for another user; one still naming the task under another number,
// or another task under the same, is a pid rewritten or shared, no
// release): a running task keeps its struct pid, and release_task lets it
// go. Or its own signal_struct, lying above it, was freed (no
// task_struct holds it, no thread lives in it, its thread list lacks the
// task and its group id is detached), or holds a newer group whole (its
// thread list, counts and group id that group's, whose leader was forked
// after the copy began, after the task and after every task the copy read
// below it): a task keeps its signal_struct until it is freed itself, and
// a running task holds its own.
// Which signs count: all of them (to show a listed task released between
// the reads), or those beyond its struct pid (to excuse a task off the
// list: a hidden task's struct pid naming it no more is the write that
// hides it from /proc, and costs it nothing).
enum class ReleaseSigns { All, BeyondItsPid };
std::string_view release_read_after(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                                    ReleaseSigns signs = ReleaseSigns::All);

// Whether release_read_after finds a sign.
bool released_after_it_was_read(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                                ReleaseSigns signs = ReleaseSigns::All);

// What one pass of settled_task calls (one analysis over its tasks) may
// read of workqueue pools' lists of workers, all calls together, and how
// many workers it judged without reading their pool's list whole: those
// count as still on it (settled), and the pass names them.
struct PoolReads {
    WalkBudget budget{kPoolWorkersRead};
    std::uint64_t unread = 0;

    // At most this many list entries over a pass.
    static constexpr std::uint64_t kPoolWorkersRead = 1 << 16;

    // Why the pass is partial for it; empty when every list was read whole.
    std::string text() const;
};

// Whether the task at `task` is settled: asleep, started no later than
// copy.settled_before(), exit_state 0 and PF_EXITING clear, its struct pid
// naming it, its memory map for a user task, and for a workqueue worker
// its pool's list of workers, read after it, still holding it (read
// within `pools`). True too when its state, flags or start time could not
// be read: nothing shows it moving.
bool settled_task(const KernelView& view, const LiveCopy& copy, std::uint64_t task, PoolReads& pools);

// Whether the task at `task` was forked after the copy read every list
// that would hold it: started after the copy began (CopyStart::not_before_ns),
// and each link of its own (task list, parent's children, css_set's tasks,
// thread list; a thread's task-list words are its creator's copy) naming
// memory that lies below it (read before it) or a task off the task list
// also started after the copy began, or the thread list of its own
// signal_struct holding it. The kernel links a new task after its start time is
// taken, beside the tails of those lists; a copy that read them first
// finds it on none, and the pid allocator, read first too, names none.
bool forked_after_its_lists(const KernelView& view, const LiveCopy& copy, std::uint64_t task);

// Whether a neighbour on the task's parent's children list or on its
// css_set's task list, as read, names the task back: the list still held it
// when the copy read that neighbour. release_task takes a task off both
// (list_del_init: its own links at itself), and a rootkit that takes it off
// them leaves no neighbour naming it.
bool named_back_on_its_lists(const KernelView& view, std::uint64_t task);

// Whether the task at `task` is a fork's copy of a listed task caught
// before sched_fork: TASK_RUNNING, the forker's pid, start time, struct
// pid, signal_struct, group leader and task-list words, and its saved stack
// pointer inside the forker's kernel stack (dup_task_struct copied it; the
// copy gets its own only from copy_thread). Switched to, it would run on
// another task's stack: no running task holds that.
bool copy_of_a_listed_forker(const KernelView& view, std::uint64_t task);

// Whether the task at `task`, a group leader off the task list, is a thread
// that exec'd and took its leader's place after the copy read the link
// before it: the task its own prev names (listed) still names, as its
// next, the old leader, which holds de_thread's later words: the thread's
// old tid under the group's tgid, the task as its group leader, its own
// next the task's, its prev list_replace_rcu's poison, and its exit (the
// old leader is released right after). No one moment shows both; a
// hidden task borrowing it puts a dead task of its own group, naming it
// as its leader, on the list in its place, which the process list shows.
// (The old leader's memory taken since by another task is not read so: a
// dead remnant of another task costs a hidden task one word to name.)
bool replaced_its_leader(const KernelView& view, const LiveCopy& copy, std::uint64_t task);

// What the task's own words say of the fork or exit path: Forking,
// ForkOrExit, or None.
CopyChange own_change(const KernelObject& task);

// Whether the task's own words say its end has begun: own_change's
// ForkOrExit, or PF_POSTCOREDUMP, which do_exit sets first
// (coredump_task_exit), before exit_signals sets PF_EXITING, and may sleep
// between them (exit_signals waits out a cgroup migration). A running task
// keeps PF_POSTCOREDUMP for nothing: it is never evidence alone.
bool exit_begun(const KernelObject& task);

// In a copy that was moving, how the task at `task` (one the task list
// lacks) changed while the copy was taken; `pools` as for settled_task.
// Only words a running hidden task cannot keep excuse it: its own fork or
// exit words, or a transition the kernel writes outside it. Every excuse
// but its own words asks for evidence of motion that involves neither the
// task nor any of `hidden` (tasks that read hidden: their own tears prove
// nothing of another's).
CopyChange changed_during_copy(const KernelView& view, const LiveCopy& copy, std::uint64_t task, PoolReads& pools,
                               std::span<const std::uint64_t> hidden = {});


} // namespace orvik::linux
