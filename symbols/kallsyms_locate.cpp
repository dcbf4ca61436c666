#include "symbols/kallsyms_locate.hpp"

#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/neighbourhood_layer.hpp"

#include <optional>
#include <utility>

namespace orvik::linux {

namespace {

// The largest read-only data section believed (the kernel's is a few tens
// of MiB); a wider one from a damaged ISF is not searched on its own.
constexpr std::uint64_t kMaxRodataSpan = 256ULL << 20;

// The extraction over the token-index candidates a scan of `intervals`
// finds, reading the tables from the dump itself; nullopt when none holds
// them.
std::optional<KallsymsResult> extract_within(const PhysicalLayer& layer,
                                             std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals,
                                             const char* where)
{
    const auto view = make_neighbourhood_layer(layer, std::move(intervals));
    std::vector<std::uint64_t> candidates = scan_kallsyms_token_index(*view);
    log::debug("kallsyms: {} token index candidate(s) {}", candidates.size(), where);
    KallsymsResult result = extract_kallsyms_at(layer, std::move(candidates), false);
    if (result.ok)
        return result;
    return std::nullopt;
}

// Physical address of the kernel-image symbol `name`, when the ISF has it.
std::optional<std::uint64_t> image_symbol_pa(const IsfSymbols& isf, const KernelContext& kernel, const char* name)
{
    const SymbolInfo* symbol = isf.find_symbol(name);
    if (symbol == nullptr || symbol->address < kKernelImageBase)
        return std::nullopt;
    return kernel.image_pa(kernel.running_address(symbol->address));
}

} // namespace

KallsymsResult extract_kallsyms_for_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                                           const KernelContext& kernel)
{
    // The physical shift is measured (init_task found) when init_task_pa is set.
    if (kernel.init_task_pa == 0)
        return extract_kallsyms(layer);
    if (const auto pa = image_symbol_pa(isf, kernel, "kallsyms_token_index")) {
        log::debug("kallsyms: token index at its ISF symbol, PA {:#x}", *pa);
        KallsymsResult result = extract_kallsyms_at(layer, {*pa}, false);
        if (result.ok)
            return result;
        log::debug("kallsyms: nothing at the ISF's token index; searching near the kernel image");
    }
    // An ISF without the token index (one converted from the dump's BTF
    // lists only what kallsyms itself lists) still places the kernel image:
    // the tables lie in its read-only data, and near init_task, the image's
    // start and its banner.
    const auto rodata = image_symbol_pa(isf, kernel, "__start_rodata");
    const auto rodata_end = image_symbol_pa(isf, kernel, "__end_rodata");
    if (rodata && rodata_end && *rodata < *rodata_end && *rodata_end - *rodata <= kMaxRodataSpan) {
        if (auto result = extract_within(layer, {{*rodata, *rodata_end}}, "in the kernel's read-only data"))
            return std::move(*result);
    }
    std::vector<std::uint64_t> anchors = {kernel.init_task_pa};
    for (const char* name : {"_text", "linux_banner"})
        if (const auto pa = image_symbol_pa(isf, kernel, name))
            anchors.push_back(*pa);
    return extract_kallsyms_near(layer, anchors);
}

KallsymsResult extract_kallsyms_near(const PhysicalLayer& layer, const std::vector<std::uint64_t>& anchors)
{
    if (!anchors.empty()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
        for (const std::uint64_t pa : anchors)
            intervals.push_back(neighbourhood_of(pa, kKernelNeighbourhood));
        if (auto result = extract_within(layer, std::move(intervals), "near the kernel image"))
            return std::move(*result);
        log::debug("kallsyms: nothing near the kernel image; scanning the dump");
    }
    return extract_kallsyms(layer);
}

} // namespace orvik::linux
