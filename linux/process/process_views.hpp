#pragma once
// The summary views of one process: its record with the size of its user
// memory, its memory map as a table, and the maps file.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct Process;

// info.txt: the process record, its area count and user memory in KiB.
std::string gen_info_txt(const KernelView& view, const Process& process);

// memmap.txt: one aligned row per memory area; empty for a kernel thread.
std::string gen_memmap_txt(const KernelView& view, const Process& process);

// maps: the areas in the kernel's /proc/<pid>/maps layout; empty for a
// kernel thread.
std::string gen_maps(const KernelView& view, const Process& process);

// comm: the task's name and a line feed.
std::string gen_comm(const KernelView& view, const Process& process);

} // namespace orvik::linux
