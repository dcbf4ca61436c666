#pragma once
// The shell history reports: /proc/<pid>-<comm>/shell_history.txt (the
// commands found in one process's memory) and /sys/shell_history.txt (every
// process's commands with those of the history files the page cache holds,
// deduplicated and sorted, and the history files that could not be read).

#include "linux/logs/shell_history_parse.hpp"
#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"

#include <string>
#include <vector>

namespace orvik::linux {

// True when the row belongs to the high-confidence section.
bool is_high_confidence(const ShellCmd& row);

std::string format_shell_history(const KernelView& view, const Process& process);
std::string format_global_shell_history(const KernelView& view);

} // namespace orvik::linux
