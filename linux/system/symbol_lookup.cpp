#include "linux/system/symbol_lookup.hpp"

#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"

namespace orvik::linux {

std::uint64_t resolve_symbol_address(const KernelView& view, std::string_view name, SymbolLookup mode)
{
    const SymbolInfo* info = view.symbols ? view.symbols->find_symbol(name) : nullptr;
    if (info != nullptr) {
        if (info->address != 0 && view.kernel != nullptr)
            return view.kernel->running_address(info->address);
        if (mode == SymbolLookup::Strict)
            return 0;
    }
    if (view.kallsyms != nullptr && view.kallsyms->ok) {
        if (const KallsymsEntry* entry = find_symbol(*view.kallsyms, name))
            return entry->address;
    }
    return 0;
}

} // namespace orvik::linux
