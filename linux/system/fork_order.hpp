#pragma once
// The start time a task's place in fork order allows.
//
// copy_process takes a new task's start_time just before it takes
// tasklist_lock and links the task at the tail of the task list
// (list_add_tail_rcu); de_thread gives the thread that takes its leader's
// place the leader's start time, and list_replace_rcu puts it in the
// leader's place. So the task list is in fork order: a task started later
// than a task after it on the list (two forks racing for the lock swap by
// little) holds no start a fork gave it. Its start_time is a word any
// task may write for nothing, and its place on the list is not: the
// start is a mark, and the task is judged started no later than the
// tasks after it.
//
// The PID allocator hands out numbers in cyclic order, and below
// RESERVED_PIDS (300) only in its first cycle: a task whose number lies
// below 300 was given it before every task with a higher number, and
// took its start time (after alloc_pid, in the same copy_process) before
// them too, give or take the sleeps between the two. A task started later
// than a task with a higher number holds a mark there as well. Above 300
// the order turns with every wrap of the allocator and says nothing.
//
// Only a group leader's own list words are a place on the list: a thread's,
// and those of a fork's copy in TASK_NEW, are its creator's copy, and bound
// nothing. Numbers bound only by listed tasks not in their exit (a
// de_thread's old leader keeps its own start under the thread's number).
// The list bounds a task by the tasks after it up to a step out of a task
// in its exit
// (list_del_rcu leaves its next as it was, and the memory it names may
// have been read before a newer task took it) or a step the caller names
// as leading into older memory (a live copy's LiveCopy::older_steps).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvik::linux {

// Numbers below this are handed out only in the PID allocator's first
// cycle (RESERVED_PIDS).
inline constexpr std::uint32_t kReservedPids = 300;

// How far apart two forks racing may take their start times against the
// order of the list (start_time is taken just before tasklist_lock) and of
// the allocator (alloc_pid comes earlier in copy_process, with sleeps
// between, cgroup_can_fork among them).
inline constexpr std::uint64_t kForkRaceSlack = 100'000'000;
inline constexpr std::uint64_t kPidRaceNs = 1'000'000'000;

// A task's start time as read, and the latest its place in fork order
// allows.
struct ForkOrderStart {
    std::uint64_t written = 0; // task_struct.start_time as read
    std::uint64_t allowed = 0; // `written`, or the bound when it is a mark
    bool mark = false;         // later than a task after it on the list, or with a higher number below 300
    std::uint64_t bounded_by = 0; // the task whose start is the bound (0 when none)

    // "start_time 18.326 s, later than the start of pid 163 (tv-udpsink)
    // (4.969 s), forked after it: no fork's order; taken as started by then"
    std::string text(const KernelView& view) const;
};

// The listed tasks' start times in fork order, read once for a pass.
class ForkOrder {
public:
    // `older_steps`: steps of the list (from, to task addresses) that lead
    // into memory read before a newer task took it; the order is not
    // carried across them.
    struct Step {
        std::uint64_t from = 0, to = 0;
    };
    ForkOrder() = default;
    explicit ForkOrder(const KernelView& view, std::span<const Step> older_steps = {});

    // The start of the task at `task` (listed or not) as fork order allows
    // it; empty when its start time cannot be read.
    std::optional<ForkOrderStart> start_of(const KernelView& view, std::uint64_t task) const;

private:
    struct Bound {
        std::uint64_t start = 0;
        std::uint64_t task = 0;
    };
    // For each listed task, the earliest start of the tasks after it on the
    // list up to the first step that breaks the order.
    std::unordered_map<std::uint64_t, Bound> after_on_list_;
    // The listed tasks not in their exit, by number: (pid, start, task).
    struct Numbered {
        std::uint32_t pid = 0;
        std::uint64_t start = 0;
        std::uint64_t task = 0;
    };
    std::vector<Numbered> by_pid_;  // ascending pid
    std::vector<Bound> later_pids_; // [i]: the earliest start among by_pid_[i..]
};

// The start the task at `task` is judged to have, as fork order allows
// it (the bound when the written start is a mark); empty when its start
// cannot be read. Reads the task list whole: a pass over many tasks holds
// one ForkOrder instead.
std::optional<std::uint64_t> start_bound_by_fork_order(const KernelView& view, std::uint64_t task);

} // namespace orvik::linux
