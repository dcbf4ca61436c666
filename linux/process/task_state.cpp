#include "linux/process/task_state.hpp"

#include <bit>
#include <iterator>

namespace orvik::linux {

namespace {

// Bits of the kernel's task state words.
constexpr std::uint32_t kUninterruptible = 0x0002;
constexpr std::uint32_t kNoLoad = 0x0400;
constexpr std::uint32_t kRtLockWait = 0x1000;
constexpr std::uint32_t kFrozen = 0x8000;
// running, interruptible, uninterruptible, stopped, traced, dead, zombie, parked
constexpr std::uint32_t kReportMask = 0x7F;
constexpr std::uint32_t kReportIdle = kReportMask + 1;

constexpr const char* kNames[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};
constexpr char kLetters[] = "RSDTtXZPI";

} // namespace

unsigned task_state_index(std::uint32_t state, std::uint32_t exit_state)
{
    std::uint32_t reported = (state | exit_state) & kReportMask;
    if ((state & (kUninterruptible | kNoLoad)) == (kUninterruptible | kNoLoad))
        reported = kReportIdle;
    if ((state & kRtLockWait) != 0 || (state & kFrozen) != 0)
        reported = kUninterruptible;
    // Position of the highest set bit, counted from 1; 0 when none is set.
    return static_cast<unsigned>(std::bit_width(reported));
}

const char* task_state_name(unsigned index)
{
    return index < std::size(kNames) ? kNames[index] : "? (unknown)";
}

char task_state_letter(unsigned index)
{
    return index < std::size(kNames) ? kLetters[index] : '?';
}

} // namespace orvik::linux
