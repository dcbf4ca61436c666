#pragma once
// The time since boot from the kernel's tick counter: /sys/uptime and
// /sys/boottime.
//
// jiffies_64 starts at INITIAL_JIFFIES = 2^32 - 300 * HZ (so that the 32-bit
// jiffies wraps five minutes after boot) and advances HZ times a second.
// HZ is a build option (Debian's kernels use 250); it is derived from the
// kernel's tick length `tick_nsec` (HZ = 10^9 / tick_nsec, rounded), and
// taken as 1000 when that cannot be read.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

// HZ taken when the kernel's own cannot be read.
inline constexpr std::uint32_t kFallbackHz = 1000;

// The kernel's tick rate and where it came from.
struct TickRate {
    std::uint32_t hz = kFallbackHz;
    bool from_kernel = false;    // derived from tick_nsec
    std::uint64_t tick_nsec = 0; // as read (0 when unreadable)
};

// One reading of the tick counter.
struct UptimeReading {
    bool symbol_found = false; // jiffies_64 has an address
    bool read_ok = false;      // and 8 bytes could be read there
    std::uint64_t raw = 0;     // jiffies_64 as read (0 when unreadable)
    TickRate rate;
    std::uint64_t initial_jiffies = 0; // 2^32 - 300 * HZ
    // Ticks since boot: raw - initial_jiffies, or raw itself when below it
    // (a counter that did not start at INITIAL_JIFFIES).
    std::uint64_t ticks = 0;

    double seconds() const { return static_cast<double>(ticks) / rate.hz; }
    std::uint64_t whole_seconds() const { return ticks / rate.hz; }
};

// The kernel's HZ from tick_nsec; the fallback when it is missing,
// unreadable or gives an implausible rate.
TickRate resolve_tick_rate(const KernelView& view);

// INITIAL_JIFFIES for a tick rate.
std::uint64_t initial_jiffies(std::uint32_t hz);

// jiffies_64 and the tick rate, read afresh.
UptimeReading read_uptime(const KernelView& view);

// /sys/uptime: "<seconds> 0.00" and three comment lines; one line saying why
// when jiffies_64 is unknown or reads as 0.
std::string format_uptime(const KernelView& view);

// /sys/boottime: the time since boot in seconds and days with explanatory
// text (always twelve lines; zeros when nothing could be read).
std::string format_boottime(const KernelView& view);

} // namespace orvik::linux
