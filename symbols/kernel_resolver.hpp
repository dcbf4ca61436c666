#pragma once
// Identification of the dumped kernel: where init_task lies, the two KASLR
// shifts, the direct-map base and the kernel's top-level page table.

#include <cstdint>
#include <string>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// Start of the kernel image mapping; the "image offset" of a kernel-image
// address is its distance from here.
inline constexpr std::uint64_t kKernelImageBase = 0xffffffff80000000ULL;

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

KernelContext resolve_kernel(const PhysicalLayer& layer, const IsfSymbols& isf);

} // namespace orvik::linux
