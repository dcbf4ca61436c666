#include "linux/process/kernel_stack.hpp"

#include "symbols/kernel_object.hpp"

namespace orvik::linux {

std::uint64_t kernel_stack_size(const KernelView& view)
{
    const KRead<std::uint64_t> start = symbol_address(view, "init_stack");
    const KRead<std::uint64_t> end = symbol_address(view, "__end_init_task");
    if (start && end && *end > *start) {
        const std::uint64_t size = *end - *start;
        if (size >= 8 * 1024 && size <= 64 * 1024 && (size & (size - 1)) == 0)
            return size;
    }
    return kDefaultKernelStackSize;
}

bool inside_kernel_stack(const KernelView& view, std::uint64_t sp, std::uint64_t stack)
{
    return stack != 0 && sp >= stack && sp - stack < kernel_stack_size(view);
}

} // namespace orvik::linux
