#pragma once
// System-wide tables of the task list (the thread-group leaders, in list
// order): a flat listing with command lines, a `ps aux`-style listing with
// virtual sizes, and the process tree by parent pid. The rows are records
// first (collect_ps_records, build_pstree); the text files and any other
// export are rendered from them.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

// One row of the process tables.
struct PsRecord {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t tgid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string comm;
    std::string cmdline;        // printable command line (printable_cmdline)
    bool kernel_thread = false; // no memory descriptor
    std::uint64_t vsz_kb = 0;   // sum of the memory areas in KiB (only when asked for)
    VmaWalk vsz_walk;           // how the walk of the areas behind vsz_kb went
};

// The command line of `process` as one printable line: cmdline_one_line
// shown with shown_name. "[comm]" for a kernel thread, and for a process
// whose arguments cannot be read or are empty.
std::string printable_cmdline(const KernelView& view, const Process& process);

// One record per listed process, in list order; `with_vsz` also sums each
// process's memory areas (those reached, with how the walk went; 0 when
// they cannot be listed).
std::vector<PsRecord> collect_ps_records(const KernelView& view, bool with_vsz);

// One drawn line of the process tree.
struct PsTreeLine {
    std::string prefix; // the connectors of the ancestors ("|   " or four blanks each)
    bool last = false;  // the last of its siblings ("\-- " rather than "+-- ")
    std::uint32_t depth = 0;
    std::uint32_t pid = 0;
    std::string comm;
};

struct PsTree {
    std::size_t processes = 0;
    std::size_t roots = 0;
    std::vector<PsTreeLine> lines;
    bool cut = false; // the line cap was reached (only with repeated pids)
};

// Deepest level drawn (the roots are level 0).
inline constexpr std::uint32_t kMaxTreeDepth = 64;

// The tree by ppid: roots are the processes whose ppid is not a listed pid
// or is their own pid, sorted by pid, and each node's children sorted by
// pid. A child whose pid is already on its ancestor path is not drawn again,
// levels below kMaxTreeDepth are left out, and the whole drawing stops at
// four lines per process (more only arise from repeated pids).
PsTree build_pstree(const std::vector<Process>& processes);

// /sys/processes/pslist.txt, psaux.txt and pstree.txt.
std::string format_pslist(const KernelView& view);
std::string format_psaux(const KernelView& view);
std::string format_pstree(const KernelView& view);

} // namespace orvik::linux
