#pragma once
// What each CPU's run queue (the per-CPU `runqueues`, for the CPUs below
// nr_cpu_ids) held when the dump was taken: the task it ran (rq->curr, and
// the CPU's current_task), its idle task (rq->idle), its stop task, and
// every task queued to run on it: the CFS tasks (rq->cfs_tasks, and the CFS
// trees from rq->cfs down through the queues of group entities, the running
// one's included), the RT priority lists and the deadline tree. A task is
// on a run queue from its wake-up to its next sleep; a copy a fork is still
// making is on none, whatever its own on_rq word says (it holds the
// forker's until sched_fork). Every list and tree is walked with the shared
// capped, cycle-safe walkers under one budget, and what could not be read
// whole is named.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

// At most this many queue entries (list nodes, tree nodes, group queues) are
// read over all CPUs.
inline constexpr std::uint64_t kRunQueueEntriesBudget = 0x40000;
// At most this many RT priority lists are read per RT queue (MAX_RT_PRIO is
// 100 on kernels to date).
inline constexpr std::uint64_t kMaxRtPriorityLists = 1024;

struct RunQueues {
    // Why the run queues could not be read at all (the ISF lacks runqueues
    // or rq's curr and idle, or the per-CPU areas could not be listed);
    // empty when they were.
    std::string unavailable;
    std::uint32_t cpus = 0; // nr_cpu_ids
    // Physical addresses of the task_structs the run queues name.
    std::unordered_set<std::uint64_t> running; // rq->curr and current_task of each CPU read
    std::unordered_set<std::uint64_t> idle;    // rq->idle of each CPU read
    std::unordered_set<std::uint64_t> queued;  // queued to run
    std::unordered_set<std::uint64_t> stop;    // rq->stop of each CPU read
    // Of `queued`, the tasks that only lists or trees which could not be
    // walked whole reached (or, where some could not be, whose own on_rq
    // word is 0), and that nothing else names: a list the kernel was
    // changing while a copy of the running machine read it may lead
    // through a stale link to memory a task no longer queued (or a fresh
    // copy a fork is making) now holds.
    std::unordered_set<std::uint64_t> queued_by_cut;
    // CPUs whose run queue could not be read (their idle and running tasks
    // are not known), CPUs whose run queue's idle word names no idle task
    // of theirs (NULL, unreadable, or a task that is not the CPU's
    // swapper/N), and the queues that could not be walked whole.
    std::vector<std::string> unread_cpus;
    std::vector<std::string> unknown_idle;
    std::vector<std::string> cut_queues;
    // A CPU's list of CFS tasks whose walk came back to an entry it had
    // passed: `to`, named by `from`'s link (or the list's head's:
    // `from_task` 0), either an entry before it (`self` false)
    // or `to`'s own link naming itself (`self`: list_del_init's, when the
    // scheduler dequeued the task). The scheduler dequeues, enqueues at the
    // front and moves to the front (list_move) the tasks of that list over
    // and over, so a copy that reads it while it runs meets both; so may
    // damage. Tasks by address.
    struct Revisit {
        std::uint32_t cpu = 0;
        bool self = false;
        std::uint64_t from_task = 0, to_task = 0;
    };
    std::vector<Revisit> revisits;

    // Every CPU's idle task is known.
    bool idle_known() const { return unavailable.empty() && unread_cpus.empty() && unknown_idle.empty(); }
    // Every task the run queues name is known.
    bool whole() const { return idle_known() && cut_queues.empty(); }
    // The task at physical address `task_pa` runs, idles or is queued on a
    // CPU, or is a CPU's stop task.
    bool holds(std::uint64_t task_pa) const;
    // holds(), by a pointer of a run queue or a walk that ended whole: not
    // only through a list or tree that could not be walked whole.
    bool surely_holds(std::uint64_t task_pa) const;
    // The task at physical address `task_pa` runs on a CPU or is queued to
    // run (neither an idle task nor a stop task is named for that alone).
    bool runs_or_waits(std::uint64_t task_pa) const;
    // Why the run queues are not known whole; empty when they are.
    std::string problem() const;
};

// Reads every CPU's run queue.
RunQueues read_run_queues(const KernelView& view);

// The run queues, read once per Engine (every call, for a view without
// shared lists).
std::shared_ptr<const RunQueues> shared_run_queues(const KernelView& view);

} // namespace orvik::linux
