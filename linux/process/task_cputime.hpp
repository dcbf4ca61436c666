#pragma once
// The CPU time of a whole thread group as the kernel reports it in
// /proc/<pid>/stat: the group's summed user and system time, scaled to the
// precise runtime and kept monotonic against the last report, read from the
// dumped task and signal structures.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>

namespace orvik::linux {

struct KernelContext;

struct GroupCputime {
    std::uint64_t utime_ns = 0;
    std::uint64_t stime_ns = 0;
};

// Threads of one group counted at most.
inline constexpr std::uint64_t kMaxGroupThreads = 65'536;

// Nanoseconds to the clock ticks of /proc files (USER_HZ = 100).
inline constexpr std::uint64_t nsec_to_clock_ticks(std::uint64_t ns) { return ns / 10'000'000; }

// The scaling the kernel applies to sampled times: `utime`/`stime` (tick
// samples) are scaled to the precise runtime `rtime`, and neither part falls
// below the previous report (`prev_utime`, `prev_stime`), which a real read
// would update.
GroupCputime adjust_cputime(std::uint64_t utime, std::uint64_t stime, std::uint64_t rtime,
                            std::uint64_t prev_utime, std::uint64_t prev_stime);

// The adjusted time of the thread group led by the task at `task_va`; empty
// when the ISF lacks a field it needs or the signal structure cannot be read
// (callers then fall back to the task's own utime and stime).
std::optional<GroupCputime> read_group_cputime(const KernelView& view, std::uint64_t task_va);

} // namespace orvik::linux
