#pragma once
// Lookups the system files share: the running address of a kernel symbol
// (the ISF's address moved by the KASLR shift, or else the address kallsyms
// recovered from the dump, a running address already), and member offsets
// with the fallback a report uses where the ISF lacks the member.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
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

// Offset of `type.member` in the ISF; empty when it lacks the type or member.
std::optional<std::uint64_t> member_offset(const KernelView& view, std::string_view type, std::string_view member);

// The same, or `fallback` when the ISF lacks it.
std::uint64_t member_offset_or(const KernelView& view, std::string_view type, std::string_view member,
                               std::uint64_t fallback);

} // namespace orvik::linux
