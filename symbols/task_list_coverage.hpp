#pragma once
// How much of the kernel's task list a view's process list holds, for the
// checks that go through every process (malfind, entropy, shared
// credentials): a walk that looped or broke off before coming back to
// init_task reached only some of the tasks, and a check over them must say
// so rather than report its counts as the whole.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

enum class TaskListCoverage {
    Whole,   // the walk came back to init_task (or how it ended is not known)
    Partial, // some tasks were reached, the list did not close
    None,    // no task was reached, or there is no task list
};

TaskListCoverage task_list_coverage(const KernelView& view);

// For Partial: "only N task(s) were reached: <why>"; for None: "no task
// could be reached: <why>"; empty for Whole. Without a line feed.
std::string task_list_shortfall(const KernelView& view);

// The line a per-process report puts under its header: "; partial: ...\n"
// or "; not checked: ...\n"; empty for Whole.
std::string task_list_coverage_line(const KernelView& view);

} // namespace orvik::linux
