#include "linux/process/task_unlink.hpp"

#include "linux/process/list_poison.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

namespace orvik::linux {

namespace {

constexpr std::uint32_t kPfExiting = 0x4;

} // namespace

bool unlinked_without_exit(std::uint64_t prev, std::uint32_t exit_state, std::uint32_t flags,
                           std::uint64_t tasks_offset, std::uint64_t exit_state_offset)
{
    return is_list_poison2(prev) && exit_state == 0 && (flags & kPfExiting) == 0 &&
           exit_state_offset >= tasks_offset + 16;
}

bool read_unlinked_without_exit(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    const KRead<std::uint64_t> exit_state_at = offset_of(view, "task_struct", "exit_state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    if (!tasks_at || !exit_state_at || !exit_state || !flags)
        return false;
    const std::optional<std::uint64_t> prev = kva_read_u64(view, task + *tasks_at + 8);
    return prev && unlinked_without_exit(*prev, *exit_state, *flags, *tasks_at, *exit_state_at);
}

} // namespace orvik::linux
