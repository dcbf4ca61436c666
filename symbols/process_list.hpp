#pragma once
// The kernel's task list: one record per thread-group leader.

#include <cstdint>
#include <string>
#include <vector>

#include "memory/kernel_view.hpp"

namespace orvik::linux {

struct Process {
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The task's name as shown (shown_name of its comm bytes): readable text
    // kept, control, bidirectional and non-UTF-8 bytes escaped; may be empty.
    std::string comm;
    std::uint64_t task_va = 0;
    std::uint64_t reserved = 0;
    std::uint64_t mm = 0;
};

// What a task's tasks.prev names at a step of the walk forward whose back
// link disagrees (the task reached does not name the link it was reached
// from). The kernel's list operations (list_add_tail_rcu at the tail,
// list_del_rcu, list_replace_rcu) only ever point a prev at an entry before
// it on the list, or at init_task.tasks: the shapes a copy taken while the
// kernel wrote may hold are EarlierTask and, at the step back into
// init_task, OffRing (a fork seen half at the tail); the others are damage,
// or a link a writer other than the kernel's list code left.
enum class BackLink {
    EarlierTask, // init_task, or a task the ring passed before this step
    LaterTask,   // a task the ring reaches at or after this step: no list operation writes it
    OffRing,     // an entry the ring bypasses, whose own next leads back onto the ring
    Itself,      // the reached entry's own link: no list operation writes it
    Poison,      // list poison: the entry reached was taken off the list (list_del_rcu)
    Nothing,     // 0, unaligned, or no entry that leads back onto the ring: damage
};

const char* back_link_name(BackLink names);

// One step of the ring whose back link disagrees.
struct DisagreeingStep {
    std::uint64_t from = 0; // the link whose tasks.next was followed (init_task.tasks for the first step)
    std::uint64_t to = 0;   // the link it led to (init_task.tasks for the step that closes the ring)
    std::uint64_t back = 0; // what the reached link's tasks.prev holds instead of `from`
    BackLink names = BackLink::Nothing;
    std::string text; // the step, worded
};

// How the walk of the task list went: whether it came back to init_task, as
// the kernel's own walk (for_each_process) does, and, when the list is
// empty or did not close, what was tried and what failed (also logged as
// an error line): where the walk forward broke and where the walk back from
// init_task did.
struct TaskListStatus {
    // The walk along tasks.next came back to init_task: the tasks listed are
    // those of that ring, whatever a back link says.
    bool closed = false;
    // The walk forward did not come back to init_task, but the walk back
    // from it along the prev links reached where the forward walk stopped:
    // every task was reached, and only the broken link itself is lost.
    bool met = false;
    std::string problem; // empty when the list is non-empty and closed
    // Steps of the walk forward (that of the ring, when closed) whose back
    // link disagrees, in walk order: at most kDisagreeingStepsKept of them
    // are kept, `disagreeing_count` counts all. Each is a fact for the
    // readers that weigh the list (a copy taken while the kernel wrote it,
    // or a task taken off the ring); none cuts the ring.
    std::vector<DisagreeingStep> disagreeing;
    std::size_t disagreeing_count = 0;
    // The disagreeing steps, worded (count and the first few); empty when
    // none.
    std::string back_links;
};

inline constexpr std::size_t kDisagreeingStepsKept = 64;

// Highest id the kernel hands out to a task (PID_MAX_LIMIT on 64-bit).
inline constexpr std::uint32_t kTaskIdMax = 4'194'304;

// True when the task's pid and tgid are ids the kernel could have given it
// (1 to kTaskIdMax); the idle tasks (pid 0) are not on the task list.
bool task_ids_in_range(const Process& process);

// Walks init_task's task list through the kernel reader, as the kernel's
// own for_each_process does: along tasks.next from init_task until it comes
// back. Only tasks in the direct map are taken; the list's way back to
// init_task (in the kernel image) ends the walk.
//   - A walk that comes back to init_task is a closed ring: the tasks listed
//     are exactly those on it. A step whose back link disagrees (the task
//     reached names another link as its tasks.prev, or init_task.tasks.prev
//     names another task than the last one walked) neither cuts the ring
//     nor brings in a task: it is recorded in the status, with what its
//     back link names (BackLink). A task that only a back link names, which
//     the ring bypasses, is not listed: the kernel's own walk does not see
//     it either, and the hidden-task scan judges it. An entry whose
//     tasks.prev is list poison (taken off by list_del_rcu, its next left
//     for the readers on it) is passed over and never listed.
//   - A walk that never comes back has a structural fault no running kernel
//     could walk: a link at nothing (0, unreadable, unaligned, outside the
//     direct map and not init_task), at its own entry, or back to an entry
//     already walked. The status names it, and only then does a walk back
//     from init_task along the prev links run, with the same visited set
//     and cap, listing what it reaches. Each entry the walk back reaches
//     must name the link it came from as its tasks.next (the mirror of the
//     forward check); one that does not (a structure that is no task on the
//     list) is a cut of the walk back, named, and never listed. The two
//     walks meet when the walk back comes to the entry behind which the
//     walk forward broke: only that link is lost.
// The list holds the tasks the walk forward listed, then those the walk
// back listed, in forward order. Every task the walk reaches whose ids can
// be read is listed, whatever its name holds and whatever its ids are: a
// task with a pid of 0 or above kTaskIdMax stays listed under that pid
// (with a warning in the log), as a tampered or damaged task must not
// vanish from view.
std::vector<Process> list_processes(const KernelView& view, TaskListStatus* status = nullptr);

} // namespace orvik::linux
