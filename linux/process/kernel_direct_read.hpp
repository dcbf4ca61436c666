#pragma once
// Reads of kernel memory for the per-process readers, which take the
// physical layer and the kernel context instead of the whole Engine: an
// address is served by the direct map (physical = address - direct-map base)
// or, for the kernel image (init_task, init_cred, ...), by the image mapping
// of the kernel context. Nothing else (no page-table walk) is tried.

#include <cstdint>
#include <optional>

namespace orvik {
class PhysicalLayer;
}

namespace orvik::linux {

struct KernelContext;

// Physical address of the `length` bytes at kernel address `va`, when they
// lie whole inside the layer through the direct map or the image mapping.
std::optional<std::uint64_t> kernel_direct_pa(const PhysicalLayer& layer, const KernelContext& kctx,
                                              std::uint64_t va, std::uint64_t length);

// Zero-fills `buffer` and copies the bytes at `va` into it. True only when
// the address translates and the dump backs every byte; a window that does
// not translate leaves the buffer zero.
bool read_kernel_direct(const PhysicalLayer& layer, const KernelContext& kctx, std::uint64_t va,
                        void* buffer, std::uint64_t length);

// An unsigned 64-bit (or 32-bit) value at `va`; empty unless all its bytes were read.
std::optional<std::uint64_t> read_kernel_u64(const PhysicalLayer& layer, const KernelContext& kctx,
                                             std::uint64_t va);
std::optional<std::uint32_t> read_kernel_u32(const PhysicalLayer& layer, const KernelContext& kctx,
                                             std::uint64_t va);

} // namespace orvik::linux
