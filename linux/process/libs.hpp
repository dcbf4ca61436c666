#pragma once
// libs.txt: the files mapped into a process, one row per distinct file,
// those with executable pages (libraries and the program) first.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

struct MappedFile {
    std::string path;                  // name_file() of the mapping, or "(file@0x...)"
    std::uint64_t vma_first = ~0ULL;   // lowest start of its areas
    std::uint64_t vma_last = 0;        // highest end
    std::uint64_t bytes = 0;           // sum of the area sizes
    int rx = 0;                        // areas with exec
    int ro = 0;                        // areas with neither exec nor write
    int rw = 0;                        // areas with write but not exec
};

struct MappedFiles {
    std::vector<MappedFile> libraries; // with executable pages, by vma_first
    std::vector<MappedFile> others;    // the rest, by vma_first
    VmaWalk walk;                      // how the walk of the areas went
};

// Groups the file-backed areas of the process by file path; an area tree
// that could not be walked whole gives the files of the areas reached,
// with the reason in `walk`.
MappedFiles collect_mapped_files(const KernelView& view, const Process& process);

std::string gen_libs(const KernelView& view, const Process& process);

} // namespace orvik::linux
