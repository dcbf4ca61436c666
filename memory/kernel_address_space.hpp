#pragma once
// The fixed regions of the x86-64 kernel address space (4-level paging).

#include <cstdint>

namespace orvik::linux {

// Start of the kernel half (the direct map lies above it).
inline constexpr std::uint64_t kKernelHalfStart = 0xffff800000000000ULL;
// Link-time base of the kernel image mapping (__START_KERNEL_map).
inline constexpr std::uint64_t kKernelImageBase = 0xffffffff80000000ULL;
// First address after the kernel image mapping: the modules area starts
// here and is reached only through page tables.
inline constexpr std::uint64_t kModulesStart = 0xffffffffc0000000ULL;
// First address after the modules area (MODULES_END): module memory, a
// module's own `struct module` with it, lies in [kModulesStart, kModulesEnd).
inline constexpr std::uint64_t kModulesEnd = 0xffffffffff000000ULL;

inline constexpr bool in_modules_area(std::uint64_t va) { return va >= kModulesStart && va < kModulesEnd; }

} // namespace orvik::linux
