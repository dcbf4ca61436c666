#pragma once
// The report files of /sys that present what start-up established about the
// dump and its kernel. Each takes the Engine (read-only), returns the whole
// file, keeps no state and reports missing data in its text instead of
// throwing.

#include "vfs/vfs.hpp"

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// banner.txt: the kernel's linux_banner read through the kernel page table
// at its running address (ISF address + kaslr_virt) when the page-table root
// was validated; otherwise the banner recorded at start-up or found by a
// physical scan, with a note saying so.
Bytes gen_banner_via_kernel_pt(const Engine& engine);

// dtb.txt: the kernel context (page-table root, both KASLR shifts, init_task,
// direct-map base); reads nothing from the dump.
Bytes gen_dtb_info(const Engine& engine);

// mem_ranges.txt: the dump's format, source, highest address and captured
// physical ranges.
Bytes gen_physical_ranges(const Engine& engine);

// kallsyms: the recovered kernel symbol table, one "address type name" line
// per symbol in stored order, or two comment lines when extraction failed.
Bytes gen_kallsyms_listing(const Engine& engine);

// btf.txt: where the largest BTF blob of the dump lies (scans physical memory).
Bytes gen_btf_info(const Engine& engine);

} // namespace orvik::vfs
