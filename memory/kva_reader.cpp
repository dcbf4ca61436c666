#include "memory/kva_reader.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/kernel_context.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvik::linux {
namespace {

constexpr std::uint64_t kNotLookedUp = ~0ULL;
constexpr std::uint64_t kPage = 4096;

bool in_direct_map_region(std::uint64_t va)
{
    return va >= kKvaKernelHalfStart && va < kKernelImageBase;
}

bool in_image_region(std::uint64_t va) { return va >= kKernelImageBase && va < kKvaModulesStart; }

// Physical address of `va` by the two linear mappings, when one applies.
std::optional<std::uint64_t> linear_pa(const KernelContext& kernel, std::uint64_t va, const char** label)
{
    if (in_direct_map_region(va)) {
        if (kernel.direct_map_base == 0 || va < kernel.direct_map_base)
            return std::nullopt;
        *label = kKvaDirectMap;
        return va - kernel.direct_map_base;
    }
    // Outside the image's span the kernel maps the region only as its
    // page table says (below _text nothing at all): no linear guess there.
    if (in_image_region(va) && kernel.in_linear_image(va)) {
        *label = kKvaKernelImage;
        return kernel.image_pa(va);
    }
    return std::nullopt;
}

std::uint64_t lookup_init_mm_pgd(const KernelView& view)
{
    if (!view.layer || !view.kernel || view.kernel->init_mm_pgd_isf == 0)
        return 0;
    const KernelContext& kernel = *view.kernel;
    const std::uint64_t pgd_pa = kernel.image_pa(kernel.running_address(kernel.init_mm_pgd_isf));
    std::uint64_t value = 0;
    if (view.layer->read(pgd_pa, &value, 8) < 8 || value == 0) {
        log::debug("kva_reader: init_mm.pgd read failed (PA={:#x})", pgd_pa);
        return 0;
    }
    if (value >= kKernelImageBase && kernel.in_linear_image(value)) {
        const std::uint64_t root = kernel.image_pa(value);
        log::info("kva_reader: init_mm.pgd VA={:#x} (image) → PA={:#x}", value, root);
        return root;
    }
    if (kernel.direct_map_base == 0 || value < kernel.direct_map_base || !in_direct_map_region(value)) {
        log::warn("kva_reader: init_mm.pgd VA={:#x} in no known range", value);
        return 0;
    }
    const std::uint64_t root = value - kernel.direct_map_base;
    log::info("kva_reader: init_mm.pgd VA={:#x} (direct-map) → PA={:#x}", value, root);
    return root;
}

// A page table usable for kernel reads, or null.
const x86_64::PageTable* validated_kernel_table(const KernelView& view)
{
    if (!view.kernel || !view.kernel->dtb_validated || !view.kernel_page_table ||
        view.kernel_page_table->layer == nullptr)
        return nullptr;
    return view.kernel_page_table;
}

} // namespace

std::uint64_t resolve_init_mm_pgd(const KernelView& view)
{
    if (view.init_mm_pgd_cache == nullptr)
        return lookup_init_mm_pgd(view);
    const std::uint64_t cached = view.init_mm_pgd_cache->load(std::memory_order_acquire);
    if (cached != kNotLookedUp)
        return cached;
    const std::uint64_t root = lookup_init_mm_pgd(view);
    view.init_mm_pgd_cache->store(root, std::memory_order_release);
    return root;
}

bool kva_read(const KernelView& view, std::uint64_t va, void* buffer, std::uint64_t length)
{
    if (length == 0)
        return true;
    // Every strategy zero-fills the buffer itself; this covers the case
    // where none applies.
    std::memset(buffer, 0, length);
    if (!view.layer || !view.kernel)
        return false;
    const PhysicalLayer& layer = *view.layer;

    const char* label = nullptr;
    if (const auto pa = linear_pa(*view.kernel, va, &label)) {
        if (layer.read(*pa, buffer, length) == length)
            return true;
    }
    if (const x86_64::PageTable* table = validated_kernel_table(view)) {
        if (table->read(va, buffer, length) == length)
            return true;
    }
    if (const std::uint64_t root = resolve_init_mm_pgd(view); root != 0) {
        const x86_64::PageTable table{&layer, root};
        if (table.read(va, buffer, length) == length)
            return true;
    }
    return false;
}

std::string kva_read_cstr(const KernelView& view, std::uint64_t va, std::uint64_t max)
{
    // Read page piece by page piece and stop at the first NUL, so that a
    // string lying wholly in readable memory is found even when the
    // `max`-byte window would run into an unmapped page.
    std::string text;
    if (va == 0 || max == 0)
        return text;
    char piece[kPage];
    std::uint64_t done = 0;
    while (done < max) {
        const std::uint64_t at = va + done;
        const std::uint64_t n = std::min(max - done, kPage - (at & (kPage - 1)));
        if (!kva_read(view, at, piece, n))
            return {};
        const auto* nul = static_cast<const char*>(std::memchr(piece, 0, n));
        if (nul != nullptr) {
            text.append(piece, static_cast<std::size_t>(nul - piece));
            return text;
        }
        text.append(piece, n);
        done += n;
    }
    return text;
}

std::optional<std::uint64_t> kva_read_u64(const KernelView& view, std::uint64_t va)
{
    std::uint64_t value = 0;
    if (!kva_read(view, va, &value, sizeof value))
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> kva_read_u32(const KernelView& view, std::uint64_t va)
{
    std::uint32_t value = 0;
    if (!kva_read(view, va, &value, sizeof value))
        return std::nullopt;
    return value;
}

bool is_direct_map_address(const KernelView& view, std::uint64_t va)
{
    if (!view.layer || !view.kernel || !in_direct_map_region(va))
        return false;
    const std::uint64_t base = view.kernel->direct_map_base;
    return base != 0 && va >= base && va - base < view.layer->max_address();
}

KvaTranslation kva_translate(const KernelView& view, std::uint64_t va)
{
    KvaTranslation result;
    if (!view.layer || !view.kernel)
        return result;
    const PhysicalLayer& layer = *view.layer;
    auto backed = [&](std::uint64_t pa) {
        std::uint8_t byte = 0;
        return layer.read(pa, &byte, 1) == 1;
    };
    auto accept = [&](std::uint64_t pa, const char* label) {
        if (!backed(pa))
            return false;
        result = {true, pa, label};
        return true;
    };

    const bool vmalloc = va >= kKvaModulesStart;
    if (!vmalloc) {
        const char* label = nullptr;
        if (const auto pa = linear_pa(*view.kernel, va, &label); pa && accept(*pa, label))
            return result;
    }
    if (const x86_64::PageTable* table = validated_kernel_table(view)) {
        if (const auto pa = table->translate(va); pa && accept(*pa, vmalloc ? kKvaVmallocDtb : kKvaFallbackDtb))
            return result;
    }
    if (const std::uint64_t root = resolve_init_mm_pgd(view); root != 0) {
        const x86_64::PageTable table{&layer, root};
        if (const auto pa = table.translate(va);
            pa && accept(*pa, vmalloc ? kKvaVmallocInitMm : kKvaFallbackInitMm))
            return result;
    }
    return result;
}

} // namespace orvik::linux
