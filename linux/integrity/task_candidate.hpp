#pragma once
// Whether bytes carved out of physical memory are a task_struct: the first
// of the hidden-task scan's two questions (what became of a task is
// task_fate.hpp's). A candidate starts on a cache-line boundary and must
// pass one of two tests:
//   - it names itself as a task does: a plausible name, ids the kernel hands
//     out (pid and tgid up to PID_MAX_LIMIT, pid 0 only for an idle task
//     named "swapper/N", else 1 <= tgid <= pid), task-list links into the
//     kernel half (the prev one may be the poison list_del_rcu leaves in a
//     task taken off the list; both may be list_del's pair, below); and it
//     holds a live task's words (below), or, holding none, the next link
//     leads to a task with a plausible name. One that holds those words
//     passes with a task-list link outside the kernel half too, which it
//     carries as a mark (below). That name is the successor's
//     own (list_del_rcu keeps next at the old successor, whatever it calls
//     itself): it sorts freed task_structs from other objects, and never
//     takes away the name of a candidate that holds a live task's words;
//   - or, whatever its name, ids and task-list links hold (a rootkit may
//     write them, and unlinking a task poisons its links), it holds what a
//     live task cannot do without and nobody writes for show: a reference
//     count (refcount_t's: one or more, or saturated, as a count that over-
//     or underflowed stays, its task never freed), a kernel stack, its
//     signal_struct and both credentials in kernel memory; and one more
//     witness of its life, any of:
//       - a real_parent that is a task the kernel's own lists or this scan
//         know, or a task-list neighbour that points back at it;
//       - a run queue that holds it (it runs, or is queued to);
//       - its own: the stack pointer saved when it was last switched out
//         inside its own kernel stack (it is switched back in on it), a
//         state word that a wake-up matches or without TASK_DEAD and
//         TASK_NEW (a task in either with no sleep bit is never woken; a
//         running one is on a run queue), and credentials and a
//         signal_struct whose reference counts are in use.
//     A freed task_struct has none of the live words (free_task runs once
//     its reference count is 0, after the task's stack and credentials
//     were let go of and set NULL). Its name, ids and exit state are each
//     one write away from any task and decide nothing here, nor does its
//     real_parent alone.
// It must also have the structure of a task_struct: a state word of
// task-state bits, an exit state of exit bits, its parents, group leader
// and credentials pointing at kernel objects where they belong, a children
// list that is empty or links tasks, an aligned stack. Many other kernel
// objects full of pointers pass the second test's words (css_sets, freed
// slab objects), and the structure sorts those out. A candidate that has a
// task's name and ids and holds a live task's words is never dropped for
// its structure: each of those words is one write that a live task
// survives (a kernel thread never reads its real_parent, a task that forks
// no child never reads its children list, and nobody reads the unused bits
// of an exit state). It is weighed as any other; a word of its structure
// that no live task holds in any state the kernel passes through is a mark
// of tampering, carried with it (`mark`), and makes it hidden unless it is
// listed. So is list_del's poison pair in its task-list links (LIST_POISON1
// in next, LIST_POISON2 in prev): the kernel takes a task off the list only
// with list_del_rcu or list_replace_rcu, which both keep next. And so is a
// task-list link outside the kernel half (but LIST_POISON2 in prev) in such
// a candidate: the kernel links a task only into the kernel half, and no
// running kernel reads the links of a task off the list, so that a hidden
// task survives the write; the candidate is carved with it as with a word of
// its structure off, whatever else its words hold.

#include "linux/process/kernel_stack.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

// Physical memory is carved in windows of this many bytes, each read with
// as many bytes of the next as one candidate is read over
// (TaskLayout::reach), so that a task is judged whole wherever it lies.
inline constexpr std::uint64_t kPsScanWindow = 4ULL << 20;
// The most bytes beyond a window that are read with it: a task_struct is
// some 10 KiB; an ISF that places the members the carving reads further
// out than this gets them read only where the window holds them.
inline constexpr std::uint64_t kPsScanMaxReach = 64ULL << 10;
// A task's state word holds only the kernel's task-state bits, all below
// TASK_STATE_MAX (bit 16 at most on kernels to date). Sleeping tasks carry
// flag bits above the basic states: TASK_FREEZABLE (0x2000) with
// TASK_INTERRUPTIBLE in a sleeping shell, TASK_NOLOAD (0x400) in an idle
// kernel thread (TASK_IDLE, 0x402), and a task being forked is TASK_NEW
// (0x800).
inline constexpr std::uint32_t kPsScanStateMax = 0xffff;
// Words of the kernel's task state the scan reads: TASK_DEAD in the state
// word (the task ran its last schedule, or a fork gave up on it), TASK_NEW
// (sched_fork sets it on a task copy_process is making; only
// wake_up_new_task, called by that fork once it is through, clears it), and
// EXIT_DEAD in exit_state (the task was released).
inline constexpr std::uint32_t kTaskStateDead = 0x80;
inline constexpr std::uint32_t kTaskStateNew = 0x800;
inline constexpr std::uint32_t kExitStateDead = 0x10;
// The states a task is in while it runs or is woken (TASK_RUNNING,
// TASK_WAKING) and the sleeps of a lock or an allocation
// (TASK_UNINTERRUPTIBLE, TASK_KILLABLE).
inline constexpr std::uint32_t kTaskStateRunning = 0;
inline constexpr std::uint32_t kTaskStateUninterruptible = 0x2;
inline constexpr std::uint32_t kTaskStateKillable = 0x102;
inline constexpr std::uint32_t kTaskStateWaking = 0x200;
// The largest pid or tgid a candidate may hold: PID_MAX_LIMIT of 64-bit
// kernels (4,194,304).
inline constexpr std::uint32_t kPsScanIdMax = 0x400000;
// The bits of a state word that a wake-up matches (ttwu_state_match ANDs
// the state with the states the waker names): TASK_INTERRUPTIBLE,
// TASK_UNINTERRUPTIBLE, __TASK_STOPPED, __TASK_TRACED, TASK_PARKED,
// TASK_WAKEKILL, TASK_RTLOCK_WAIT and TASK_FROZEN. A task whose state holds
// one of them is woken, whatever else the word holds.
inline constexpr std::uint32_t kTaskStateSleepBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x100 | 0x1000 | 0x8000;
inline constexpr std::uint64_t kPsScanDefaultStackSize = kDefaultKernelStackSize;

struct RunQueues;

// Offsets of the task_struct members the scan reads.
struct TaskLayout {
    // Members the scan cannot run without.
    std::uint64_t comm = 0, pid = 0, tgid = 0, tasks = 0, mm = 0;
    // The others, each judged when the ISF places it.
    std::optional<std::uint64_t> state, exit_state, flags, usage, stack, signal, real_cred, cred, real_parent, parent,
        group_leader, children, sibling, thread_pid, pid_links, active_mm;
    // struct pid's hlist of the tasks using it as their PID (tasks[PIDTYPE_PID]).
    std::optional<std::uint64_t> pid_tasks;
    // The stack pointer a task saves when switched out (thread.sp).
    std::optional<std::uint64_t> thread_sp;
    std::uint64_t stack_size = kPsScanDefaultStackSize; // kernel_stack_size()
    // The word of a freed task_struct where the slab allocator keeps its
    // free list: SLUB places it mid-object (half the size, aligned down to
    // 8) in a cache without a constructor, as task_struct's is, and a freed
    // object holds whatever it wrote there. Empty when the ISF gives no
    // size for task_struct.
    std::optional<std::uint64_t> free_pointer;
    // Where kernel objects live: the direct map (slab) and the kernel image
    // (init_task, init_cred, init_signals).
    std::uint64_t map_base = 0, map_end = 0;

    bool kernel_object(std::uint64_t value) const;
    // The bytes from a candidate's start that the carving reads: up to the
    // end of the last member it reads.
    std::uint64_t reach() const;
};

// The layout of task_struct as the ISF gives it; empty, with `missing`
// naming the first member of the five required ones it lacks, when it
// lacks one.
std::optional<TaskLayout> task_layout(const KernelView& view, std::string& missing);

// The 16-byte comm field holds a name as the kernel writes one: its first
// byte a letter, a digit or '_'; at least two characters, each a letter, a
// digit or one of "+-./:@[]_~"; NUL-padded to the end of the field. A task
// whose name is anything else is still a task when it holds a live task's
// words (see above): the name alone neither makes nor unmakes one.
bool plausible_comm(std::span<const std::uint8_t, 16> bytes);

// What a candidate's own words say of its life, for what became of it:
// each empty when the ISF does not place it or it lies beyond the bytes
// read.
struct TaskWords {
    std::optional<std::uint32_t> state, exit_state, usage;
    std::optional<std::uint64_t> stack, thread_pid;
    std::optional<std::uint64_t> sibling_next, sibling_prev;
};

// A carved candidate.
struct CarvedTask {
    std::uint64_t pa = 0;
    std::uint64_t va = 0; // its direct-map address; 0 without a direct map
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::string comm;       // shown_name of the name up to its first NUL
    bool named = false;     // names itself as a task does
    bool holds = false;     // holds a live task's reference count, stack, signal and credentials
    // Judged only for a candidate that holds them and does not name
    // itself as a task:
    bool linked_back = false; // a task-list neighbour points back at it
    // Carries a live task's own evidence: a saved stack pointer inside its
    // own stack, a state a task is woken from or runs in, credentials and
    // a signal_struct in use.
    bool lives = false;
    // Why that evidence could not be read (the ISF does not place it, or
    // its credentials or signal_struct are not in the dump); empty when it
    // was.
    std::string lives_unread;
    // A word of its structure that no live task holds, as "exit_state 0x40,
    // bits outside EXIT_ZOMBIE and EXIT_DEAD", a task-list link outside
    // the kernel half, or list_del's poison pair in its task-list links;
    // empty when none. Only a candidate that has a task's name and ids and
    // holds a live task's words is carved with a word of its structure or
    // a task-list link off.
    std::string mark;
    // The mark is a task-list link outside the kernel half, and nothing
    // else.
    bool link_mark_only = false;
    std::uint64_t real_parent = 0;
    TaskWords words;
};

struct TaskCarving {
    // In ascending physical address order: the candidates with a task's
    // structure that name themselves as a task or hold a live task's words
    // (their parent is judged by keep_tasks), and those that have a task's
    // name and ids and hold a live task's words whatever their structure.
    std::vector<CarvedTask> candidates;
    std::uint64_t signatures = 0; // candidate starts whose name field is not empty
};

// Every window of physical memory that touches captured memory, carved.
TaskCarving carve_task_candidates(const KernelView& view, const TaskLayout& layout);

// What keep_tasks let go of for want of evidence it could not read.
struct UnprovenTasks {
    std::uint64_t count = 0; // candidates holding a live task's words, neither kept nor proven no task
    std::string why;         // the first one's lives_unread
};

// Keeps the candidates that are tasks: those that name themselves as one,
// and those that hold a live task's words and either live on their own
// evidence, or are held by `run_queues` (null: not read), or have a
// task-list neighbour pointing back, or a real_parent that is `known` (task
// addresses the kernel's lists reach) or another kept candidate. Order is
// kept.
UnprovenTasks keep_tasks(std::vector<CarvedTask>& candidates, const std::unordered_set<std::uint64_t>& known,
                         const RunQueues* run_queues);

} // namespace orvik::linux
