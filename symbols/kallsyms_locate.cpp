#include "symbols/kallsyms_locate.hpp"

#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/neighbourhood_layer.hpp"

namespace orvik::linux {

KallsymsResult extract_kallsyms_for_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                                           const KernelContext& kernel)
{
    const SymbolInfo* token_index = isf.find_symbol("kallsyms_token_index");
    // The physical shift is measured (init_task found) when init_task_pa is set.
    if (token_index != nullptr && token_index->address >= kKernelImageBase && kernel.init_task_pa != 0) {
        const std::uint64_t pa = kernel.image_pa(kernel.running_address(token_index->address));
        log::debug("kallsyms: token index at its ISF symbol, PA {:#x}", pa);
        KallsymsResult result = extract_kallsyms_at(layer, {pa}, false);
        if (result.ok)
            return result;
        log::debug("kallsyms: nothing at the ISF's token index; scanning the dump");
    }
    return extract_kallsyms(layer);
}

KallsymsResult extract_kallsyms_near(const PhysicalLayer& layer, const std::vector<std::uint64_t>& anchors)
{
    if (!anchors.empty()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
        for (const std::uint64_t pa : anchors)
            intervals.push_back(neighbourhood_of(pa, kKernelNeighbourhood));
        const auto near = make_neighbourhood_layer(layer, std::move(intervals));
        std::vector<std::uint64_t> candidates = scan_kallsyms_token_index(*near);
        log::debug("kallsyms: {} token index candidate(s) near the kernel image", candidates.size());
        // The tables are read from the dump itself, not through the view.
        KallsymsResult result = extract_kallsyms_at(layer, std::move(candidates), false);
        if (result.ok)
            return result;
        log::debug("kallsyms: nothing near the kernel image; scanning the dump");
    }
    return extract_kallsyms(layer);
}

} // namespace orvik::linux
