#pragma once
// The tasks the kernel's own links reach from the task list, beside the
// list itself. A thread belongs to a group only when its leader's thread
// list (signal->thread_head) holds it and it shares the leader's signal,
// group_leader and mm: the tgid number a task carries is a single write away
// from any other group's. Only group leaders are on a children list, so a
// thread list entry that a children list holds too is a process posing as
// a thread. A process is on its parent's
// children list (through its sibling link) for as long as it is on the task
// list, the two being unlinked together when it is released; so a task on a
// children list that the task list lacks has been taken off the list. The
// walk starts at init_task and every listed task and thread, and goes on
// through the children and threads of every task it finds off the list.
// Last, every css_set's task lists (tasks, mg_tasks, dying_tasks, linked
// through task_struct.cg_list), which hold every task from its fork to its
// release and which unlinking a task from the task and children lists
// leaves alone: a task there that no other list holds is off the list too.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

// At most this many tasks off the task list are followed.
inline constexpr std::uint64_t kMaxUnlistedTasks = 0x10000;
// At most this many entries of one children list are walked.
inline constexpr std::uint64_t kMaxChildrenListed = 0x10000;
// Buckets of css_set_table (CSS_SET_HASH_BITS 7), and at most this many
// css_sets are read.
inline constexpr std::uint64_t kCssSetBuckets = 128;
inline constexpr std::uint64_t kMaxCssSets = 0x10000;
// At most this many thread-list entries are read over the whole walk: each
// group's list is read once (groups are told apart by their signal_struct),
// so the walk costs the sum of the lists, never their product.
inline constexpr std::uint64_t kMaxThreadEntriesWalked = 0x40000;
// Every process is on its parent's children list, and every task on its
// css_set's task list, once: an honest kernel's children lists hold its
// processes, its css_sets' lists its tasks. Each of the two looks reads at
// most this many entries (and css_sets) over all of its lists, beyond one
// per listed task (and, for the css_sets, one per thread on a listed
// leader's list), whatever the number and the lengths of the lists a
// damaged or crafted dump lays; the lists left unread then leave the walk
// partial.
inline constexpr std::uint64_t kChildrenEntriesBudget = 0x80000;
inline constexpr std::uint64_t kCssSetEntriesBudget = 0x80000;
inline constexpr std::size_t kStaleLinksKept = 64;

// A task reached through a children or thread list but not on the task
// list, nor on a listed leader's thread list.
struct LinkedTask {
    std::uint64_t task = 0; // task_struct address
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::string comm;          // shown_name of task_struct.comm
    std::uint64_t holder = 0;  // the task whose children or thread list holds it
    bool thread = false;       // reached through its leader's thread list
    std::uint64_t mm = 0;      // task_struct.mm (0 when unread)
    // Why it is off the task list although a thread list holds it: it only
    // poses as a thread of the holder's group (its signal, group_leader or
    // mm is not the leader's, or its parent's children list holds it too,
    // which holds group leaders only). Empty for the others.
    std::string posing;
    // Reached only through a css_set's task list (holder: the css_set).
    bool css_set = false;
};

struct TaskLinks {
    // Why the links could not be walked (the ISF lacks their members, or
    // there is no task list); empty when they were.
    std::string unavailable;
    std::unordered_set<std::uint64_t> listed; // task addresses of the task list
    // A task on a listed leader's thread list (other than a listed task),
    // with the address of that leader.
    std::unordered_map<std::uint64_t, std::uint64_t> threads;
    // tgid of each listed leader whose thread list was not walked whole:
    // a task of that group off the list may be one of its threads.
    std::set<std::uint32_t> uncertain_groups;
    std::vector<LinkedTask> unlisted; // in the order reached
    // Listed leaders whose ids disagree with those of all their threads
    // (ThreadListWalk::damaged_leader), by task address: damage, named.
    std::unordered_map<std::uint64_t, std::string> damaged_leaders;
    // Entries of children lists whose real_parent is not the list's task:
    // the walk went on past them. The count and the first few, worded.
    std::uint64_t odd_entries = 0;
    std::vector<std::string> odd;
    // Why the css_sets' task lists were not looked at (the ISF lacks
    // css_set_table or the members); empty when they were.
    std::string css_unavailable;
    // The lists that could not be walked whole: the count and the first few
    // reasons.
    std::uint64_t cut_lists = 0;
    std::vector<std::string> cuts;
    // Lists that lead to an entry whose own link points at itself (taken
    // off by list_del_init): a running kernel's lists never do, a copy of
    // the running machine that read the link before the entry was taken
    // off and the entry after does. Each names the list's owner (a task or
    // a css_set), the task reached and the list, worded; at most
    // kStaleLinksKept are kept.
    struct StaleLink {
        std::uint64_t owner = 0, task = 0;
        std::string text;
    };
    std::vector<StaleLink> stale;

    bool walked() const { return unavailable.empty(); }
    bool on_thread_list(std::uint64_t task) const { return threads.count(task) != 0; }
    // "N list(s) of tasks could not be walked whole (...)"; empty when all were.
    std::string partial() const;
    // "N listed leader(s) whose ids disagree with all of their threads' are
    // damaged: ..."; empty when none.
    std::string damage() const;
    // "N children-list entr(y/ies) whose parent is not the list's task: ...";
    // empty when none.
    std::string odd_note() const;
};

// Walks the lists of the view's tasks.
TaskLinks walk_task_links(const KernelView& view);

// The walk, once per Engine (every call, for a view without shared lists).
std::shared_ptr<const TaskLinks> shared_task_links(const KernelView& view);

} // namespace orvik::linux
