#include "symbols/kernel_image_span.hpp"

#include "base/log.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"

#include <optional>

namespace orvik::linux {

namespace {

struct Span {
    std::uint64_t start = 0, end = 0;
};

std::optional<Span> isf_span(const KernelContext& kernel, const IsfSymbols& isf)
{
    const SymbolInfo* text = isf.find_symbol("_text");
    const SymbolInfo* end = isf.find_symbol("_end");
    if (text == nullptr || end == nullptr || text->address < kKernelImageBase || end->address < kKernelImageBase)
        return std::nullopt;
    return Span{kernel.running_address(text->address), kernel.running_address(end->address)};
}

std::optional<Span> kallsyms_span(const KallsymsResult* kallsyms)
{
    if (kallsyms == nullptr || !kallsyms->ok)
        return std::nullopt;
    const KallsymsEntry* text = find_symbol(*kallsyms, "_text");
    const KallsymsEntry* end = find_symbol(*kallsyms, "_end");
    if (text == nullptr || end == nullptr)
        return std::nullopt;
    return Span{text->address, end->address};
}

// A span the image can have, holding init_task.
bool plausible(const Span& span, const KernelContext& kernel)
{
    return span.start >= kKernelImageBase && span.start < span.end && span.end <= kModulesStart &&
           kernel.init_task_va >= span.start && kernel.init_task_va < span.end;
}

} // namespace

void place_kernel_image_span(KernelContext& kernel, const IsfSymbols& isf, const KallsymsResult* kallsyms)
{
    if (kernel.image_span_known())
        return;
    for (const auto& [span, source] :
         {std::pair{isf_span(kernel, isf), "the ISF"}, std::pair{kallsyms_span(kallsyms), "kallsyms"}}) {
        if (!span)
            continue;
        if (!plausible(*span, kernel)) {
            log::debug("kernel: _text {:#x} and _end {:#x} of {} make no image span that holds init_task ({:#x})",
                       span->start, span->end, source, kernel.init_task_va);
            continue;
        }
        kernel.image_start = span->start;
        kernel.image_end = span->end;
        log::debug("kernel: the image runs from _text {:#x} to _end {:#x} ({})", span->start, span->end, source);
        return;
    }
    if (kallsyms != nullptr)
        log::debug("kernel: the image's span is not known; the whole image region is read linearly");
}

} // namespace orvik::linux
