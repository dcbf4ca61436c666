#pragma once
// How much of the kernel's task list a view's process list holds, for the
// checks that go through every process (malfind, entropy, shared
// credentials) and the files that show the list or its count (pslist,
// threads, /proc, the PID allocator's comparison, the snapshot): a walk that
// looped or broke off before coming back to init_task reached only some of
// the tasks, unless the walk back from init_task met it, and a check or a
// listing must say so rather than present its counts as the whole.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

enum class TaskListCoverage {
    // The walk came back to init_task, or how it ended is not known (no
    // status, or one no walk filled in: not closed, no problem).
    Whole,
    // Some tasks were reached, the list did not close (or a step's back
    // link disagreed); also when the walk back from init_task met the walk
    // forward (every task was reached, but a link of the list is broken or
    // in doubt: the dump is damaged there, or was copied while it changed).
    Partial,
    None,    // no task was reached, or there is no task list
};

TaskListCoverage task_list_coverage(const KernelView& view);

// For Partial: "only N task(s) were reached: <why>", or, when the two walks
// met, "every task was reached (N listed), the task list walked from both
// ends: <why>"; for None: "no task could be reached: <why>"; empty for
// Whole. Without a line feed.
std::string task_list_shortfall(const KernelView& view);

// The line a per-process report puts under its header: "; partial: ...\n"
// or "; not checked: ...\n"; empty for Whole.
std::string task_list_coverage_line(const KernelView& view);

// The mark of a listing of the tasks (pslist, threads, /proc): the
// "; partial: ...\n" line for Partial, else empty (an empty listing says
// itself that nothing was reached).
std::string task_list_partial_line(const KernelView& view);

} // namespace orvik::linux
