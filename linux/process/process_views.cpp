#include "linux/process/process_views.hpp"

#include "linux/process/task_files.hpp"
#include "linux/process/vma.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvik::linux {

std::string gen_info_txt(const KernelView& view, const Process& p)
{
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    if (p.mm != 0) {
        for (const Vma& vma : enumerate_vmas(view, p)) {
            ++count;
            bytes += vma.end - vma.start;
        }
    }
    return fmt::format("PID:        {}\nTGID:       {}\nPPID:       {}\nCOMM:       {}\n"
                       "UID:        {}\nGID:        {}\nTASK_VA:    {:#x}\nMM:         {:#x}\n"
                       "VMA_COUNT:  {}\nUSERMEM_KB: {}\n",
                       p.pid, p.tgid, p.ppid, p.comm, p.uid, p.gid, p.task_va, p.mm, count, bytes / 1024);
}

std::string gen_memmap_txt(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return {};
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:>16}  {:>16}  {:>5}  {:>10}  {:>8}\n", "vm_start", "vm_end",
                   "perm", "size_kb", "file?");
    for (const Vma& vma : enumerate_vmas(view, process)) {
        const char perm[4] = {
            (vma.flags & kVmaRead) ? 'r' : '-',
            (vma.flags & kVmaWrite) ? 'w' : '-',
            (vma.flags & kVmaExec) ? 'x' : '-',
            '\0',
        };
        fmt::format_to(std::back_inserter(out), "{:>16x}  {:>16x}  {:>5}  {:>10}  {:>8}\n", vma.start, vma.end,
                       perm, (vma.end - vma.start) / 1024, vma.file != 0 ? "yes" : "no");
    }
    return fmt::to_string(out);
}

std::string gen_maps(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return {};
    return gen_maps(enumerate_vmas(view, process));
}

std::string gen_comm(const KernelView&, const Process& process) { return gen_comm(process); }

} // namespace orvik::linux
