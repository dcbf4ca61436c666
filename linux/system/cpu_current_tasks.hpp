#pragma once
// Per-CPU reads: each CPU's per-CPU area (__per_cpu_offset[cpu], for the
// CPUs below nr_cpu_ids), and in it the task each CPU was running when the
// dump was taken (the per-CPU variable current_task, at the variable's
// offset in the per-CPU section).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::linux {

// At most this many CPUs are read (NR_CPUS of the largest configurations).
inline constexpr std::uint32_t kMaxCpusRead = 8192;
// A per-CPU variable's address is its offset in the per-CPU section, which
// starts at 0 and is not moved by KASLR; anything beyond this is not one.
inline constexpr std::uint64_t kPerCpuSectionMax = 16ULL << 20;

struct PerCpuAreas {
    // Why no area could be listed (the ISF lacks __per_cpu_offset or
    // nr_cpu_ids, or nr_cpu_ids is unreadable or out of range); empty
    // otherwise.
    std::string unavailable;
    std::uint32_t cpus = 0;                                     // nr_cpu_ids
    std::vector<std::pair<std::uint32_t, std::uint64_t>> areas; // (cpu, area base), ascending
    std::vector<std::uint32_t> unread;                          // CPUs whose offset could not be read
};

// The per-CPU areas of the CPUs that exist (below nr_cpu_ids).
PerCpuAreas per_cpu_areas(const KernelView& view);

// The running address of the per-CPU variable `symbol` in the area at
// `area`; empty when the ISF lacks it or its address is no per-CPU offset.
std::optional<std::uint64_t> per_cpu_variable(const KernelView& view, std::string_view symbol, std::uint64_t area);

// The task addresses of the CPUs whose current task could be read; empty
// when the ISF lacks current_task, __per_cpu_offset or nr_cpu_ids, or
// nr_cpu_ids cannot be read or is out of range.
std::set<std::uint64_t> cpu_current_tasks(const KernelView& view);

} // namespace orvik::linux
