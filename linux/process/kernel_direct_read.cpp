#include "linux/process/kernel_direct_read.hpp"

#include "memory/physical_layer.hpp"
#include "symbols/kernel_resolver.hpp"

#include <cstring>

namespace orvik::linux {

namespace {

// End (exclusive) of the kernel image mapping.
constexpr std::uint64_t kKernelImageEnd = 0xffffffffc0000000ULL;

bool fits(std::uint64_t pa, std::uint64_t length, std::uint64_t max)
{
    return pa < max && length <= max - pa;
}

} // namespace

std::optional<std::uint64_t> kernel_direct_pa(const PhysicalLayer& layer, const KernelContext& kctx,
                                              std::uint64_t va, std::uint64_t length)
{
    const std::uint64_t max = layer.max_address();
    if (va >= kKernelImageBase && va < kKernelImageEnd) {
        if (length > kKernelImageEnd - va)
            return std::nullopt;
        const std::uint64_t pa = kctx.image_pa(va);
        if (fits(pa, length, max))
            return pa;
        return std::nullopt;
    }
    const std::uint64_t base = kctx.direct_map_base;
    if (base == 0 || va < base)
        return std::nullopt;
    const std::uint64_t pa = va - base;
    if (fits(pa, length, max))
        return pa;
    return std::nullopt;
}

bool read_kernel_direct(const PhysicalLayer& layer, const KernelContext& kctx, std::uint64_t va,
                        void* buffer, std::uint64_t length)
{
    std::memset(buffer, 0, length);
    const auto pa = kernel_direct_pa(layer, kctx, va, length);
    if (!pa)
        return false;
    return layer.read(*pa, buffer, length) == length;
}

std::optional<std::uint64_t> read_kernel_u64(const PhysicalLayer& layer, const KernelContext& kctx,
                                             std::uint64_t va)
{
    std::uint64_t value = 0;
    if (!read_kernel_direct(layer, kctx, va, &value, sizeof value))
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> read_kernel_u32(const PhysicalLayer& layer, const KernelContext& kctx,
                                             std::uint64_t va)
{
    std::uint32_t value = 0;
    if (!read_kernel_direct(layer, kctx, va, &value, sizeof value))
        return std::nullopt;
    return value;
}

} // namespace orvik::linux
