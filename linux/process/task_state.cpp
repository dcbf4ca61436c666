#include "linux/process/task_state.hpp"

#include "symbols/kernel_object.hpp"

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

std::optional<std::uint32_t> read_task_state_word(const KernelView& view, std::uint64_t task_va)
{
    const KernelObject task(view, "task_struct", task_va);
    KRead<std::uint32_t> state = task.u32("__state");
    if (state.layout_missing())
        state = task.u32("state");
    if (state.layout_missing())
        return std::nullopt;
    return state.value_or(0);
}

std::optional<unsigned> read_task_state_index(const KernelView& view, std::uint64_t task_va)
{
    const auto state = read_task_state_word(view, task_va);
    if (!state)
        return std::nullopt;
    const KernelObject task(view, "task_struct", task_va);
    const std::uint32_t exit_state = task.u32("exit_state").value_or(0);
    return task_state_index(*state, exit_state);
}

} // namespace orvik::linux
