#pragma once
// Whether the dump was copied while the kernel ran, as an in-guest
// acquisition tool (LiME, AVML) or pmemsave copies a running machine: in one
// pass, in ascending physical address, so that a word at a lower physical
// address was read earlier. A stopped machine's dump (a paused VM, a kdump
// vmcore) is one moment.
//
// The evidence is a contradiction that only elapsed time makes: a state of
// the task list that the kernel's own writes, in the order it makes them,
// give when read at moments the copy's order allows.
//   - fork, list_add_tail_rcu(&p->tasks, &init_task.tasks): the new task's
//     next (the head) and prev (the old tail), then the old tail's next,
//     then the head's prev; its start time is set before all of these.
//   - exit, __unhash_process: the pids detached, then list_del_rcu writes
//     the successor's prev, then the predecessor's next, then LIST_POISON2
//     in the task's own prev; PF_EXITING and exit_state long before.
// So:
//   - a listed task's link back naming another listed task that precedes
//     it is an unlink or a tail fork caught between its writes, in either
//     order of the two words;
//   - a link that bypasses a task off the list while the successor's link
//     back still names it is an exit caught between its writes when the
//     successor's prev was read first (it lies lower), or in either order
//     when the task's own words are in its exit path (the unlink's two
//     neighbour writes are plain stores, which the compiler may emit in
//     either order); so is a run of such tasks, each one's prev naming the
//     one before it, back to the bypassing link, to the unlink's poison, or
//     to memory a task forked after the copy read that prev took
//     (exit_run); a fork at the tail when the old tail's next was read
//     first and the task holds the links list_add_tail_rcu gives it, or
//     its own words lie below init_task's prev (read before the fork wrote
//     them: its forker's copy in TASK_NEW, or the exited task whose freed
//     memory the fork took); read in the other order (the successor's prev
//     read last), a fork that took the memory the bypassing link named
//     when read, for a successor forked within the copy's window, after
//     the bypassed task and after every task read below that link
//     (reused_successor). Otherwise no sequence gives it: damage or
//     tampering, and the task bypassed is never excused;
//   - a step to memory that holds no task at all (all its words 0), read
//     after the step, is an exit whose task's memory was freed and cleared
//     after the copy read the step;
//   - a task still reached whose own prev holds the unlink's poison is an
//     exit caught between its writes when the links that still name it
//     were read before that poison (they lie lower), or it is exiting.
//   - the list is in fork order (start_time is taken just before
//     tasklist_lock, so two forks racing for it swap by little), and
//     list_del_rcu leaves an exited task's next as it was: a step from an
//     exited task (a zombie or dead) to a task started well before it leads into
//     memory a newer task took after the copy read it, and the link back
//     there witnesses nothing of the step.
// A link at its own task, a link back to an earlier task, a link at
// something that is no task, is damage: no list operation writes one. It is
// no evidence, and is named as damage; but in the words of a thread, or of
// a fork's copy not yet linked (TASK_NEW), whose task-list words are their
// creator's as dup_task_struct copied them, it is motion: the walk came into
// that task's memory by a link read before a fork took it.
//
// Other lists of the kernel show elapsed time the same way, each by the
// writes its own operations make:
//   - a CPU's list of CFS tasks meeting a task twice (the scheduler
//     dequeues, enqueues and moves tasks to its front over and over);
//   - a listed group's signal_struct, read before the group's task, still
//     holding an older group's thread list: that group was released and its
//     signal_struct taken after the copy read it (`released`; a task keeps
//     its signal_struct until it is freed);
//   - the module list caught between a load's or an unload's writes
//     (module_list_break.hpp), which involves no task;
//   - the PID allocator naming a task that an exit released, or a fork
//     linked in, between the reads of the two (pid_table.hpp).
//
// A tear is never its own evidence for a settled task: in any copy, live or
// stopped, a task off the list that is asleep, started no later than the
// newest listed task and, where the dump bounds when the copy began
// (copy_window.hpp), before it, not exiting, whose struct pid still names
// it and (for a user task) holds its memory map, is a hidden task; a
// running hidden task keeps all of those words. Another task off the list changed while the copy was
// taken when its own words carry the transition (TASK_NEW, its exit path,
// or the newest task bypassed at the tail with the links list_add_tail_rcu
// gives it), when it was released after the copy read it (a newer group
// took its signal_struct, or, not settled, its own struct pid read after it
// names it no more, or its own signal_struct read after it was freed or
// holds a group forked since), when it was
// forked after the copy read every list that would hold it, or when the
// copy is live by evidence that does not involve it.
//
// Other checks that set two views of the kernel side by side find motion of
// their own: they word it as MotionEvidence, and the dump's caveat says it.

#include "linux/system/copy_window.hpp"
#include "linux/system/fork_order.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

// One contradiction that only elapsed time makes, worded, with the tasks
// (task_struct addresses) whose words it reads.
struct MotionEvidence {
    std::string text;
    std::vector<std::uint64_t> tasks;
    // A link back that skips listed tasks (an unlink of every task between
    // its two ends caught between its writes): its ends and the tasks
    // listed between them; `strand_cut` when too many lie there to name.
    std::uint64_t strand_from = 0, strand_to = 0;
    std::vector<std::uint64_t> strand = {};
    bool strand_cut = false;

    // The task is one of `tasks` or of the strand.
    bool involves(std::uint64_t task) const;
    // A task off the list whose own prev and next name `prev_task` and
    // `next_task` (0: not a task) lay within the strand.
    bool spans(std::uint64_t prev_task, std::uint64_t next_task) const;
};

// The tail init_task's prev named when the copy read it, and the fork
// its predecessor's next named when the copy read that, after: the tail
// left the list, and that fork was linked after its predecessor, after the
// copy read init_task's prev (read_left_tail in live_copy.cpp).
struct TailLeft {
    std::uint64_t tail = 0; // task_struct addresses
    std::uint64_t fork = 0;
};

// A step of the task list from a task to one forked well before it, read
// before the step, after which the list never comes back to init_task
// (step_off_the_ring in live_copy.cpp): the older task left its memory to
// a newer one after the copy read it, and the step's source started after
// the copy last read the older one alive.
struct OlderStep {
    std::uint64_t from = 0; // task_struct addresses
    std::uint64_t older = 0;
};

struct LiveCopy {
    // The contradictions of the task list; empty when it is one moment's.
    std::vector<MotionEvidence> evidence;
    // Links no list operation writes (a link at its own task, back to an
    // earlier task, at no task), worded: damage, not motion.
    std::vector<std::string> damage;
    // Tasks off the list that a link bypasses while the successor's link
    // back still names them, in an order no copy reads (the successor's
    // prev read after the bypassing next) or with links no fork or exit
    // leaves: a hidden task's shape, never excused.
    std::unordered_set<std::uint64_t> bypassed_out_of_order;
    // Tasks bypassed at the tail with the links list_add_tail_rcu gives a
    // new task, the tail's next read before the head's prev.
    std::unordered_set<std::uint64_t> forked_at_tail;
    // The tasks on the task list (the ring its next links make from
    // init_task, else the tasks the walk listed), by address.
    std::unordered_set<std::uint64_t> listed;
    // Tasks off the list that init_task's prev, read after them and after
    // the tail's next, names, while a task listed after their own prev was
    // forked well after them: off the list before that fork, their memory
    // taken by a newer tail since the copy read them (reused_tail).
    std::unordered_set<std::uint64_t> taken_after_read;
    // Tasks released after the copy read them: their signal_struct, read
    // before a newer listed group's task, still held their thread list
    // while that group holds it as its own (retaken_signals).
    std::unordered_set<std::uint64_t> released;
    // Tasks the copy read alive whose memory a newer task took since: a
    // step of the list from a task forked well after them (an exited one,
    // as list_del_rcu leaves its next, or one read before a release
    // release_read_after shows) names their memory, which held a newer
    // task when that next was written (the list is in fork order).
    std::unordered_set<std::uint64_t> left_after_read;
    // Tasks before a bypassed one that a step into memory a newer fork took
    // skips with it, still on the kernel's list: the first one's own prev
    // names that memory too (strand_past_reuse in live_copy.cpp).
    std::unordered_set<std::uint64_t> past_a_taken_step;
    // The tail that left the list after the copy read init_task's prev,
    // and the fork that took its place; empty when the list shows none.
    std::optional<TailLeft> left_tail;
    // Steps to older tasks read before them on a list torn after them.
    std::vector<OlderStep> older_steps;
    // The module list's break as a load or unload leaves it
    // (read_module_list_break), worded; empty when it has none. It involves
    // no task.
    std::string module_list_motion;
    // The newest start time (task_struct.start_time, ns since boot) of the
    // tasks on the task list (the ring its next links make from init_task,
    // else the tasks the walk listed); 0 when none could be read. The list
    // is kept in fork order, so a task started after all of them was forked
    // after the tail's link was read: within the copy's window. Threads,
    // never on the task list, do not count: a thread forked a moment ago
    // says nothing of when the list was read.
    std::uint64_t newest_listed_start = 0;
    // The listed tasks' start times in fork order (fork_order.hpp), the
    // order not carried across `older_steps`.
    ForkOrder fork_order;
    // When the copy began at the earliest, as the kernel's clock and the
    // start times read below it bound it (copy_window.hpp); empty when the
    // clock cannot be read.
    std::optional<CopyStart> began;
    // The newest start time of the tasks (listed, threads, and those off
    // the list that other lists reach) read below each address.
    StartsBelow starts;

    // The start time (ns since boot) no later than which a task off the
    // list may be settled: the newest listed task's, and, when the copy's
    // beginning is bounded, kSettledLead before it. A task started within
    // the copy's window may have ended within it.
    std::uint64_t settled_before() const;
    // What a task started after settled_before() did: "started after every
    // listed task", or when the copy began as bounded.
    std::string unsettled_text() const;
    bool moving() const { return !evidence.empty() || !module_list_motion.empty(); }
    // Whether some evidence involves none of `tasks`: the copy is live by
    // evidence independent of them.
    bool moving_without(std::span<const std::uint64_t> tasks) const;
    // The same, where a task off the list also counts as involved in the
    // strand a link back skips when its own task-list links lie within it.
    bool moving_without(const KernelView& view, std::span<const std::uint64_t> tasks) const;
    // "the dump was copied while the machine ran: <evidence>"; empty when
    // it was not.
    std::string text() const;
    // "<n> task-list link(s) that no list operation of a running kernel
    // writes (the first: <damage>)"; empty when the list has none.
    std::string damage_text() const;
};

// How long before the copy began a settled task started at the latest.
inline constexpr std::uint64_t kSettledLead = 1'000'000'000;

// Reads the evidence from the view's task list.
LiveCopy read_live_copy(const KernelView& view);

// The reading, once per Engine (every call, for a view without shared lists).
std::shared_ptr<const LiveCopy> shared_live_copy(const KernelView& view);

// The dump's caveat: the task list's evidence and the motion other checks
// found (each prefixed by its check's name when given); empty when neither.
std::string live_copy_caveat(const LiveCopy& copy, std::span<const MotionEvidence> elsewhere);

} // namespace orvik::linux
