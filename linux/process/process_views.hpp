#pragma once
// The summary views of one process: its record with the size of its user
// memory, its memory map as a table, and the maps file.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

// info.txt: the process record, its area count and user memory in KiB.
std::string gen_info_txt(const KernelView& view, const Process& process);

// memmap.txt: one aligned row per memory area; empty for a kernel thread.
// When the areas could not be walked whole, a last line starting "; " says why.
std::string gen_memmap_txt(const KernelView& view, const Process& process);

// The lines of the maps file as the kernel writes them: each area with the
// path, device and inode of its file (" (deleted)" after an unlinked one,
// "[mapped]" when the path cannot be recovered), [heap], [stack] and the
// names of special mappings ([vdso], [vvar]), then the [vsyscall] gate
// area when the kernel shows it. Empty for a kernel thread. `walk` (when
// given) receives whether the areas were walked whole.
std::vector<MapsLine> collect_maps_lines(const KernelView& view, const Process& process, VmaWalk* walk = nullptr);

// maps: collect_maps_lines in the kernel's layout; empty for a kernel thread.
// When the areas could not be walked whole, a last line starting "; " says
// why (the kernel's own file has no such line).
std::string gen_maps(const KernelView& view, const Process& process);

// comm: the task's name and a line feed.
std::string gen_comm(const KernelView& view, const Process& process);

} // namespace orvik::linux
