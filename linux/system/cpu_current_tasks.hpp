#pragma once
// The task each CPU was running when the dump was taken: the per-CPU
// variable current_task, read in every CPU's per-CPU area
// (__per_cpu_offset[cpu] + the variable's offset in the per-CPU section).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <set>

namespace orvik::linux {

// At most this many CPUs are read (NR_CPUS of the largest configurations).
inline constexpr std::uint32_t kMaxCpusRead = 8192;

// The task addresses of the CPUs whose current task could be read; empty
// when the ISF lacks current_task, __per_cpu_offset or nr_cpu_ids, or
// nr_cpu_ids cannot be read or is out of range.
std::set<std::uint64_t> cpu_current_tasks(const KernelView& view);

} // namespace orvik::linux
