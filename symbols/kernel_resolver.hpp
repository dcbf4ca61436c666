#pragma once
// Identification of the dumped kernel: where init_task lies, the two KASLR
// shifts, the direct-map base and the kernel's top-level page table.
//
// KASLR on x86-64 picks the physical and the virtual position of the kernel
// image independently, so the two shifts are measured separately:
// kaslr_phys from where init_task was found physically, kaslr_virt from a
// running pointer to init_task (the first task's tasks.prev), or, failing
// that, from the page table. The kernel's own variable phys_base equals
// kaslr_phys - kaslr_virt. With KASLR off both are 0; with an ISF that holds
// running addresses kaslr_virt is 0.

#include "memory/kernel_address_space.hpp"
#include "symbols/banner_scan.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

struct KernelContext {
    std::uint64_t dtb_pa = 0;          // kernel top-level page table, 0 when unresolved
    std::int64_t kaslr_phys = 0;       // physical image position minus link-time image offset
    std::int64_t kaslr_virt = 0;       // running address minus ISF address of a symbol
    std::uint64_t init_task_va = 0;    // running address of init_task
    std::uint64_t init_task_pa = 0;
    std::uint64_t direct_map_base = 0; // virtual address of physical 0 in the direct map
    std::string banner;
    bool dtb_validated = false;
    const char* dtb_strategy = "?";

    // Running address of a symbol whose ISF address is `isf_address`.
    std::uint64_t running_address(std::uint64_t isf_address) const
    {
        return isf_address + static_cast<std::uint64_t>(kaslr_virt);
    }
    // Physical address of a running kernel-image address.
    std::uint64_t image_pa(std::uint64_t running_va) const
    {
        return running_va - kKernelImageBase + static_cast<std::uint64_t>(kaslr_phys - kaslr_virt);
    }
};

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
enum class KernelSearch { probe_first, scan };

KernelContext resolve_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                             const std::vector<BannerCandidate>* banners = nullptr,
                             KernelSearch search = KernelSearch::probe_first);

} // namespace orvik::linux
