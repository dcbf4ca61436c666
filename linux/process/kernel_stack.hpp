#pragma once
// The size of a task's kernel stack (THREAD_SIZE).

#include "memory/kernel_view.hpp"

#include <cstdint>

namespace orvik::linux {

// THREAD_SIZE of x86-64 without KASAN, when the ISF does not give it.
inline constexpr std::uint64_t kDefaultKernelStackSize = 16 * 1024;

// THREAD_SIZE: the distance from init_stack to __end_init_task, when the
// ISF places both and it is a power of two from 8 to 64 KiB (as every
// THREAD_SIZE of x86-64 is); else kDefaultKernelStackSize.
std::uint64_t kernel_stack_size(const KernelView& view);

// Whether `sp` lies inside the kernel stack that starts at `stack`.
bool inside_kernel_stack(const KernelView& view, std::uint64_t sp, std::uint64_t stack);

} // namespace orvik::linux
