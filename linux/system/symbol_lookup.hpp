#pragma once
// The lookup the system files share: the running address of a kernel symbol
// (the ISF's address moved by the KASLR shift, or else the address kallsyms
// recovered from the dump, a running address already). Member offsets come
// from the typed layer (offset_of in symbols/kernel_object.hpp).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string_view>

namespace orvik::linux {

enum class SymbolLookup {
    // An ISF entry whose address is 0 counts as absent: kallsyms is asked.
    Lenient,
    // Kallsyms is asked only when the ISF has no entry of that name at all.
    Strict,
};

// The symbol's running address, 0 when neither source knows it. From
// kallsyms the first entry of that exact name is taken, even when its
// address is 0.
std::uint64_t resolve_symbol_address(const KernelView& view, std::string_view name,
                                     SymbolLookup mode = SymbolLookup::Lenient);

} // namespace orvik::linux
