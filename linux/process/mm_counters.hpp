#pragma once
// The resident-page counters of a memory descriptor, as the kernel keeps
// them per kind.

#include "memory/kernel_view.hpp"

#include <cstdint>

namespace orvik::linux {

// Resident pages of an mm by kind: file-backed, anonymous and shared memory
// (swap entries are not resident). Negative counts read as 0.
struct RssCounters {
    std::uint64_t file = 0;
    std::uint64_t anon = 0;
    std::uint64_t shmem = 0;
    std::uint64_t resident() const { return file + anon + shmem; }
};

// The counters of the mm at `mm`; zeros when the ISF lacks mm_struct.rss_stat
// (or both counter layouts) or the counters cannot be read.
RssCounters read_rss_counters(const KernelView& view, std::uint64_t mm);

} // namespace orvik::linux
