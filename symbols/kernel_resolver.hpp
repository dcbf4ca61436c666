#pragma once
// Identification of the dumped kernel: where init_task lies, the two KASLR
// shifts, the direct-map base and the kernel's top-level page table (the
// KernelContext of memory/kernel_context.hpp).

#include "memory/kernel_context.hpp"
#include "symbols/banner_scan.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// Identifies the kernel of the dump described by `isf`. Throws orvik::Error
// "kernel: no swapper signature found", "kernel: failed to validate
// init_task against any swapper hit" or "kernel: failed to derive validated
// direct-map base", or the ISF's lookup error when task_struct lacks comm,
// pid, tgid or tasks. A page-table root that cannot be found or validated is
// not an error: dtb_strategy says "none" or dtb_validated stays false.
// Without an init_task symbol (types-only ISF) the shifts stay 0,
// init_task_va is its direct-map address and dtb_strategy "btf-types-only".
// `banners`, when given, is the result of an earlier scan_banner_candidates
// over the same layer (start-up has one from identifying the release); the
// dump is then not scanned for banners again.
//
// With linux_banner, init_task and the task layout in the ISF, the kernel
// image's possible positions (2 MiB apart) are probed first: where the
// banner and init_task are both in place, they are taken from there and the
// dump is not scanned. Only when no position holds them (an ISF of another
// build, an image not captured) does one whole-dump pass look for the banner
// candidates and the swapper signature. KernelSearch::scan skips the probe.
//
// The ISF is held to the kernel the dump holds at the ISF's own addresses,
// not to banner text anywhere in memory. isf_mismatch says so when neither
// linux_banner holds a banner, nor init_uts_ns a uts name, nor the
// page-table root validates (init_task alone is not enough: the flavours
// of a release share its address), or when the banner and init_uts_ns
// there name another release, or another build that does not lie wholly
// where the ISF puts it. Another build that does (init_task, init_uts_ns and
// the root in place) is isf_other_build, a caveat. A banner at
// linux_banner that init_uts_ns contradicts, or that is not its build's
// banner byte for byte, is banner_altered, whatever bytes were changed (a
// version signature after the version, as Ubuntu's kernels add, is allowed
// where the ISF carries no banner of the build or carries that one); the
// context's banner is then what lies there. An ISF without init_task is
// held to its banner text (or release) alone. White space at the ends of
// the ISF's banner that the kernel's lacks says nothing of the dump
// (symbols/banner_witnesses.hpp).
enum class KernelSearch { probe_first, scan };

KernelContext resolve_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                             const std::vector<BannerCandidate>* banners = nullptr,
                             KernelSearch search = KernelSearch::probe_first);

// Whether the kernel `isf` describes lies in the dump where the ISF puts
// it: its banner at linux_banner and init_task in place at one 2 MiB-aligned
// position of the kernel image, and init_uts_ns there (when it reads as a
// uts name) naming the ISF's release. A few thousand small reads; false
// for an ISF without those symbols (a types-only ISF cannot be placed).
bool isf_kernel_in_place(const PhysicalLayer& layer, const IsfSymbols& isf);

// ISF address of init_mm's pgd member (KernelContext::init_mm_pgd_isf): the
// init_mm symbol plus the offset of mm_struct.pgd; 0 when the ISF lacks
// either. resolve_kernel sets it; a context made by other means sets it
// with this.
std::uint64_t init_mm_pgd_isf_address(const IsfSymbols& isf);

} // namespace orvik::linux
