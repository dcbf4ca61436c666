#pragma once
// A third view of the processes: the PID allocator of the initial PID
// namespace (the xarray behind init_pid_ns.idr), walked on its own and
// compared with the task list (init_task.tasks). A thread-group leader on
// the task list but missing from the allocator, or a task the allocator
// holds whose thread group is missing from the task list (a task unlinked
// from the list to hide it), is flagged as suspect. /sys/pidhashtable shows
// the comparison.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvik::linux {

// Highest PID number the kernel hands out (PID_MAX_LIMIT on 64-bit).
inline constexpr std::uint32_t kPidNumberMax = 0x3fffff;
// Deepest xarray level followed (the head is level 0).
inline constexpr int kPidXarrayMaxDepth = 16;
// At most this many non-empty xarray entries are visited.
inline constexpr std::uint64_t kPidXarrayBudget = 1'000'000;

// A task the allocator names whose thread group is not on the task list.
struct UnlistedTask {
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::string comm;
    std::uint64_t pid_struct = 0; // the allocator's struct pid
    std::uint64_t task = 0;       // the task_struct using it as its PID

    bool leader() const { return pid == tgid; }
};

struct PidTableScan {
    // Set when the allocator cannot be walked at all (no init_pid_ns, an
    // empty xarray): the one diagnostic line, without its line feed.
    std::string unavailable;
    std::uint64_t pid_ns = 0;         // running address of init_pid_ns
    std::uint64_t entries_walked = 0; // struct pid addresses collected
    bool walk_cut = false;            // the entry budget ran out
    std::set<std::uint32_t> allocator_pids;
    std::set<std::uint32_t> listed_pids; // task-list PIDs
    std::uint64_t in_both = 0;
    std::uint64_t only_in_allocator = 0;
    std::vector<std::uint32_t> only_in_task_list; // ascending

    // How the allocator-only PIDs were explained, when the ISF describes
    // struct pid's task links (else `classified` is false).
    bool classified = false;
    std::uint64_t threads_of_listed = 0; // threads of a listed thread group
    std::uint64_t without_task = 0;      // no task uses the PID as its own (process groups, sessions)
    std::uint64_t released_since = 0;    // its task, read after it, released since (its own pointer cleared, its
                                         // exit done): an exit caught between the reads
    std::uint64_t linked_since = 0;      // its task, read before it, its fork's copy then (TASK_NEW, its own
                                         // pointer still its forker's): linked in by that fork between the reads
    std::vector<UnlistedTask> changed_since; // the tasks of both, ascending by PID
    std::vector<UnlistedTask> unlisted;  // ascending by PID

    // Why the allocator read cannot be held against the task list (not
    // walked, cut, or naming fewer than half of the listed PIDs, so not read
    // as it is); empty when it can. Without a line feed.
    std::string problem() const;
    // The allocator as damage in the dump: beside a task list that holds
    // tasks, whose PIDs a running kernel's allocator always holds, one
    // that could not be read (empty, naming no PID, or fewer than half of
    // the listed ones). Empty when it was read as it is, when the walk was
    // only cut by its budget, when init_pid_ns is not known, or when the
    // list holds no task. Without a line feed.
    std::string damage() const;
};

// Walks the allocator and compares it with the view's task list.
PidTableScan scan_pid_table(const KernelView& view);

// The allocator's slot for PID `nr`: where it lies (the xarray node's slot,
// or its head when no node holds the number) and what it holds (a struct
// pid, 0 when empty). Empty when the allocator cannot be read down to it.
struct PidSlot {
    std::uint64_t at = 0;
    std::uint64_t entry = 0;
};
std::optional<PidSlot> pid_slot(const KernelView& view, std::uint32_t nr);

// /sys/pidhashtable.
std::string format_pidhashtable(const KernelView& view);

} // namespace orvik::linux
