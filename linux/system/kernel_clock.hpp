#pragma once
// The kernel's own clock as the dump holds it: `tk_core`, a sequence
// counter followed by `struct timekeeper`. Its monotonic reading (the
// nanoseconds since boot at the timekeeper's last update, one tick ago at
// most while any CPU is busy) is the same clock as a task's start_time.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::linux {

// The plausibility test of one timekeeper reading: wall-clock and
// monotonic seconds (uptime between 1 s and about 63 years, boot between
// 2010-01-01 and 2040-12-24).
bool plausible_timekeeper(std::uint64_t xtime_sec, std::uint64_t ktime_sec);

// The `struct timekeeper` of tk_core: its address and its wall-clock and
// monotonic seconds.
struct TimekeeperAt {
    std::uint64_t va = 0;
    std::uint64_t xtime_sec = 0;
    std::uint64_t ktime_sec = 0;
    std::uint64_t offset = 0; // behind tk_core
};

// The timekeeper at the first place it may sit inside tk_core (the ISF's
// own member when the symbol's type is described, then behind a sequence
// counter of the ISF's size, 8-byte aligned, then the usual paddings) whose
// seconds are plausible; empty, with the reason in `why`, when the symbol,
// the members or such a reading are missing.
std::optional<TimekeeperAt> locate_timekeeper(const KernelView& view, std::string* why = nullptr);

struct KernelClockReading {
    std::uint64_t monotonic_ns = 0; // tkr_mono.base + (tkr_mono.xtime_nsec >> tkr_mono.shift)
    std::uint64_t pa = 0;           // the physical address of the words read
    std::uint64_t tick_ns = 0;      // tick_nsec, or 10 ms (HZ=100) when it cannot be read
};

// The located timekeeper's monotonic reading; empty when there is none,
// its monotonic nanoseconds disagree with its monotonic seconds, or its
// words have no physical address.
std::optional<KernelClockReading> read_kernel_clock(const KernelView& view);

} // namespace orvik::linux
