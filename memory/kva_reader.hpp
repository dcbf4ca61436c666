#pragma once
// Reading kernel virtual memory of the dumped kernel.
//
// kva_read is the one reader of kernel virtual addresses. It tries, in order:
//   1. the direct map      (VA >= direct_map_base, VA < 0xffffffff80000000):
//                           PA = VA - direct_map_base
//   2. the kernel image    (the image's span, _text <= VA < _end, running
//                           addresses; the whole region 0xffffffff80000000
//                           to 0xffffffffc0000000 when the span is not known):
//                           PA = KernelContext::image_pa(VA). The rest of
//                           the region is read through the page tables
//                           alone, which map nothing below _text.
//   3. the kernel page table, when its root was validated
//   4. the page table of init_mm (its root is read once per Engine from
//      where KernelContext::init_mm_pgd_isf says and kept in
//      Engine::init_mm_pgd_cache)
// and succeeds only when one strategy delivers every byte. A window that runs
// into an unmapped page fails as a whole; the buffer then holds what the last
// attempted strategy found (zeros elsewhere).
//
// Every analysis reads kernel memory this way; a narrower rule (the task
// list accepts only direct-map tasks) is a check on the address on top of
// these reads (is_direct_map_address), never a second reader.
//
// All functions are safe to call from several threads at once. They take a
// KernelView; an Engine converts to one.

#include "memory/kernel_address_space.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::linux {

// Labels of KvaTranslation::strategy.
inline constexpr const char* kKvaDirectMap = "direct-map";
inline constexpr const char* kKvaKernelImage = "kernel-image";
inline constexpr const char* kKvaFallbackDtb = "fallback-dtb";
inline constexpr const char* kKvaFallbackInitMm = "fallback-init-mm";
inline constexpr const char* kKvaVmallocDtb = "vmalloc-dtb";
inline constexpr const char* kKvaVmallocInitMm = "vmalloc-init-mm";
inline constexpr const char* kKvaUnmapped = "unmapped";

// Lowest address of the module/vmalloc area served only by page tables.
inline constexpr std::uint64_t kKvaModulesStart = kModulesStart;
// Start of the kernel half's direct-map region.
inline constexpr std::uint64_t kKvaKernelHalfStart = kKernelHalfStart;

struct KvaTranslation {
    bool ok = false;
    std::uint64_t pa = 0;
    const char* strategy = kKvaUnmapped; // one of the labels above, never null
};

// True when one strategy read all `length` bytes of kernel memory at `va`.
bool kva_read(const KernelView& view, std::uint64_t va, void* buffer, std::uint64_t length);

// The NUL-terminated kernel string at `va`, at most `max` bytes (all `max`
// bytes when no NUL is among them). Read page piece by page piece up to the
// NUL, so a string that ends just before an unmapped page is still found.
// Empty when `va` is 0, `max` is 0 or a byte before the NUL (or before
// `max`) cannot be read.
std::string kva_read_cstr(const KernelView& view, std::uint64_t va, std::uint64_t max);

// Physical address of `va` and the label of the strategy that found it;
// {false, 0, "unmapped"} when none did. A strategy counts only when the
// physical address it gives is backed by the dump.
KvaTranslation kva_translate(const KernelView& view, std::uint64_t va);

// Little-endian values of kernel memory; empty unless every byte was read.
std::optional<std::uint64_t> kva_read_u64(const KernelView& view, std::uint64_t va);
std::optional<std::uint32_t> kva_read_u32(const KernelView& view, std::uint64_t va);

// True when `va` lies in the direct map and its physical address inside the
// dump's physical space.
bool is_direct_map_address(const KernelView& view, std::uint64_t va);

// Physical address of init_mm's top-level page table, looked up on first use
// and cached where the view says; 0 when unavailable.
std::uint64_t resolve_init_mm_pgd(const KernelView& view);

} // namespace orvik::linux
