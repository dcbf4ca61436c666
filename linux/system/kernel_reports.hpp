#pragma once
// The report files of /sys that present what start-up established about the
// dump and its kernel. Each takes the kernel view, returns the whole
// file, keeps no state and reports missing data in its text instead of
// throwing.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

// banner.txt: the kernel's linux_banner read through the kernel page table
// at its running address (ISF address + kaslr_virt) when the page-table root
// was validated; otherwise the banner recorded at start-up or found by a
// physical scan, with a note saying so.
std::string gen_banner_via_kernel_pt(const KernelView& view);

// dtb.txt: the kernel context (page-table root, both KASLR shifts, init_task,
// direct-map base); reads nothing from the dump.
std::string gen_dtb_info(const KernelView& view);

// mem_ranges.txt: the dump's format, source, highest address and captured
// physical ranges, and the stretches it names but cannot give (for AVML,
// every frame's checksum is checked on the first call).
std::string gen_physical_ranges(const KernelView& view);

// kallsyms: the recovered kernel symbol table, one "address type name" line
// per symbol in stored order (after a "; partial:" line naming symbols lost
// to memory the dump cannot give), or two comment lines when extraction
// failed.
std::string gen_kallsyms_listing(const KernelView& view);

// btf.txt: where the largest BTF blob of the dump lies (scans physical memory).
std::string gen_btf_info(const KernelView& view);

} // namespace orvik::linux
