#pragma once
// Where the dumped kernel lies in memory: the two KASLR shifts, the
// direct-map base, its top-level page table and where init_mm keeps the
// root of its own. Identifying the kernel (symbols/kernel_resolver.hpp)
// fills it from the ISF and the dump; the kernel reader
// (memory/kva_reader.hpp) translates kernel addresses with it alone.
//
// KASLR on x86-64 picks the physical and the virtual position of the kernel
// image independently, so the two shifts are measured separately:
// kaslr_phys from where init_task was found physically, kaslr_virt from a
// running pointer to init_task (the first task's tasks.prev), or, failing
// that, from the page table. The kernel's own variable phys_base equals
// kaslr_phys - kaslr_virt. With KASLR off both are 0; with an ISF that holds
// running addresses kaslr_virt is 0.

#include "memory/kernel_address_space.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

struct KernelContext {
    std::uint64_t dtb_pa = 0;          // kernel top-level page table, 0 when unresolved
    std::int64_t kaslr_phys = 0;       // physical image position minus link-time image offset
    std::int64_t kaslr_virt = 0;       // running address minus ISF address of a symbol
    std::uint64_t init_task_va = 0;    // running address of init_task
    std::uint64_t init_task_pa = 0;
    std::uint64_t direct_map_base = 0; // virtual address of physical 0 in the direct map, 0 when unresolved
    // Why the direct-map base was not measured from the first task's links
    // (init_task's list holds no other task, or its first link leads to no
    // task): with a base, it was read from the kernel's page_offset_base;
    // with 0, why that failed too. Empty when the links gave the base.
    std::string direct_map_note;
    std::string banner;
    bool dtb_validated = false;
    const char* dtb_strategy = "?";
    // ISF address of init_mm's pgd member (the init_mm symbol plus the
    // offset of mm_struct.pgd), 0 when the ISF lacks either: the kernel
    // reader's last way in reads the page-table root from there.
    std::uint64_t init_mm_pgd_isf = 0;
    // Running addresses of _text and _end: the span the kernel image
    // occupies, which the kernel maps linearly onto its physical copy. The
    // rest of the image region (below _text, above _end) is mapped only as
    // the kernel's page table says, mostly not at all. Both 0 when the span
    // is not known (no _text or _end in the ISF or kallsyms): the whole
    // image region is then taken as linear, for want of anything better.
    std::uint64_t image_start = 0;
    std::uint64_t image_end = 0;
    // Why the ISF does not describe the dumped kernel (another release or
    // build than the dump's banner names), empty when it does: every layout
    // and address taken from the ISF is then suspect.
    std::string isf_mismatch;
    // Why the kernel's own banner (at linux_banner) is not what the kernel's
    // other copies of its name say (init_uts_ns, the boot log's "Linux
    // version" line), empty when they agree: the kernel's read-only data was
    // written after boot.
    std::string banner_altered;
    // Why the ISF describes another build of the dump's release (its banner
    // is not the one the kernel's banner and init_uts_ns agree on) although
    // every address it was held to lies where it puts it, empty otherwise:
    // what is read through its structure layouts is not proven, so no
    // all-clear is given.
    std::string isf_other_build;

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
    bool image_span_known() const { return image_start != 0 && image_end > image_start; }
    // Whether a running address lies where the image is mapped linearly:
    // its span when known, else anywhere in the image region.
    bool in_linear_image(std::uint64_t running_va) const
    {
        if (image_span_known())
            return running_va >= image_start && running_va < image_end;
        return running_va >= kKernelImageBase && running_va < kModulesStart;
    }
};

} // namespace orvik::linux
