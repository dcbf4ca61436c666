#pragma once
// The shell commands found in one process's memory: bash's HIST_ENTRY
// records, and for shell-like processes the heap strings in zsh's extended
// form, in fish's "- cmd:" form and, for processes that keep a history, a
// few generic command-like strings.

#include "linux/logs/shell_history_parse.hpp"
#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"

#include <string>
#include <vector>

namespace orvik::linux {

// Bash rows first (heap-address order), then heap-string rows (heap order).
std::vector<ShellCmd> scan_shell_history(const KernelView& view, const Process& process);

// Whether a text looks like a typed command (for untimed and generic rows).
bool generic_command_candidate(const std::string& text);

} // namespace orvik::linux
