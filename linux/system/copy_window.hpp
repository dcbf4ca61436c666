#pragma once
// When a copy of a running machine began, as the dump itself bounds it.
//
// A copy that reads RAM in ascending physical address reads every word
// after the words below it. A time the kernel wrote (a task's start_time,
// its clock) was written before it was read, so it bounds from below the
// moment its address was read. The kernel's clock, updated every tick
// while any CPU is busy, is also that moment to within a tick. Each start
// time below the clock's address thus says how fast at least the copy
// went from it to the clock: (clock's address - its address) bytes in at
// most (clock + tick - start time). The fastest such pace, slackened by
// kPaceSlack for a copy whose pace varied, bounds how long the copy took
// to reach the clock, hence when it began. Where the start times below the
// clock are old (a quiet machine) the pace they show is slow and says
// little: the copy is then taken to have gone no slower than
// kSlowestCopyPace, slower than any acquisition tool copying RAM to a disk
// or a network share.

#include <cstdint>
#include <span>

namespace orvik::linux {

// A monotonic time (ns since boot) the kernel wrote, at the physical
// address the dump holds it.
struct WrittenTime {
    std::uint64_t pa = 0;
    std::uint64_t ns = 0;
};

// How much slower than the fastest pace its start times show a copy may
// have gone on average before it reached the clock.
inline constexpr std::uint64_t kPaceSlack = 2;

// Bytes per second.
inline constexpr std::uint64_t kSlowestCopyPace = 10ULL << 20;

struct CopyStart {
    std::uint64_t not_before_ns = 0; // the copy began no earlier than this
    std::uint64_t clock_ns = 0;      // the kernel's clock as read
    std::uint64_t clock_pa = 0;
    std::uint64_t paced_by_pa = 0;   // the start time that gave the pace; 0: the slowest pace
};

// The bound, from the kernel's clock (read at `clock_pa`, `tick_ns` its
// tick) and the times written below it (`paced_by_pa` is 0 when none is one
// the copy could have read before the clock, and the slowest pace bounds it
// alone).
CopyStart bound_copy_start(std::uint64_t clock_ns, std::uint64_t clock_pa, std::uint64_t tick_ns,
                           std::span<const WrittenTime> times);

} // namespace orvik::linux
