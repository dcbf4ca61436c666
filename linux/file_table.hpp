#pragma once
// How an analysis registers its files: each area folder under linux/ lists
// its files in one table (name, cost, generator), and the tree builders of
// vfs/ read the tables. Adding an analysis is one file in its area plus one
// line in that area's table.
//
// A generator returns the whole file and reports missing data in its text
// ("; " diagnostics) instead of throwing; it may be called from several
// threads at once and keeps no state of its own.

#include "base/file_cost.hpp"
#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvik::linux {

// Cost classes the tables use.
inline constexpr FileCost kCheapFile{0, 0, WarmCategory::None};
inline constexpr FileCost kNormalFile{1, 0, WarmCategory::None};
inline constexpr FileCost kSystemInfoFile{2, 0, WarmCategory::SystemInfo};
inline constexpr FileCost kThreatHuntFile{2, 0, WarmCategory::ThreatHunt};
inline constexpr FileCost kPerProcessFile{1, 0, WarmCategory::PerProcess};
inline constexpr FileCost kExportFile{2, 0, WarmCategory::ThreatHunt};
// A per-process scan worth warming in forensic mode (kernel stacks, threads).
inline constexpr FileCost kPerProcessScanFile{2, 0, WarmCategory::PerProcess};
// A report that reads a process's memory (its areas' bytes): expensive.
inline constexpr FileCost kUserMemoryReport{2, 0, WarmCategory::PerProcess};

// How a file depends on the ISF's structure layouts. Under an ISF that does
// not describe the dumped kernel, a file that reads through them is not
// produced: the tree shows the mismatch in its place (linux/
// isf_mismatch_mark.hpp). A file that reads none (the dump's own bytes, the
// kernel's identification, kallsyms) or that names the mismatch itself (the
// summaries) is produced as usual.
enum class LayoutUse {
    reads,      // reads kernel structures through the layouts
    none,       // reads no kernel structure through the layouts
    names_own,  // reads through them but names a mismatch itself
};

// A file of the whole system. `path` is relative to the tree's root and
// names its top-level folder first ("sys/dmesg", "sys/net/tcp.txt"); the
// folders between are made as needed, in the order files name them.
struct SystemFile {
    std::string_view path;
    FileCost cost;
    std::string (*generate)(const KernelView& view);
    LayoutUse layouts = LayoutUse::reads;
};

// A file of each process directory. With `user_memory_only` only processes
// with user memory (not kernel threads) get it; `kernel_thread_cost`, when
// set, is the cost for a kernel thread instead of `cost`.
struct ProcessFile {
    std::string_view name;
    FileCost cost;
    std::string (*generate)(const KernelView& view, const Process& process);
    bool user_memory_only = false;
    std::optional<FileCost> kernel_thread_cost = std::nullopt;
    LayoutUse layouts = LayoutUse::reads;

    FileCost cost_for(const Process& process) const
    {
        return kernel_thread_cost && process.mm == 0 ? *kernel_thread_cost : cost;
    }
};

} // namespace orvik::linux
