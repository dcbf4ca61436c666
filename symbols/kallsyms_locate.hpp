#pragma once
// Finding the kallsyms tables without scanning the whole dump: at the
// token index's ISF symbol when the kernel's position is known, else in
// the kernel image's neighbourhood; the whole-dump extraction only when
// both fail.

#include "symbols/kallsyms.hpp"

#include <cstdint>
#include <vector>

namespace orvik {
class IsfSymbols;
}

namespace orvik::linux {

struct KernelContext;

// Half the width of the neighbourhood searched around a kernel-image
// address: the kernel's read-only data (banner, kallsyms, BTF) lies within
// a few tens of MiB of each other.
inline constexpr std::uint64_t kKernelNeighbourhood = 64ULL << 20;

// With the kernel's physical shift known: the extraction tried at the ISF's
// `kallsyms_token_index` when the ISF has it, then in the kernel's read-only
// data (`__start_rodata` to `__end_rodata`), then in the neighbourhood of
// the kernel image (init_task, `_text`, `linux_banner`), and over the whole
// dump only when all fail. Without the shift, extract_kallsyms over the
// whole dump.
KallsymsResult extract_kallsyms_for_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                                           const KernelContext& kernel);

// The extraction over the neighbourhoods of `anchors` (physical addresses
// inside the kernel image, such as the banner's) first, then over the whole
// dump when that finds nothing.
KallsymsResult extract_kallsyms_near(const PhysicalLayer& layer, const std::vector<std::uint64_t>& anchors);

} // namespace orvik::linux
