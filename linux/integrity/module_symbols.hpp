#pragma once
// A module's own symbol table (module.kallsyms: the ELF symbols the kernel
// keeps for /proc/kallsyms), read to name the function a pointer into a
// module leads to. The table stays with the module's memory when the module
// is unlinked from the module list, so it names a hidden module's code too.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::linux {

// One symbol of a module; its name is read only when asked for.
struct ModuleSymbol {
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint64_t name_va = 0; // the NUL-terminated name in the module's string table
};

// At most this many symbols are read from one module, and kept over all
// modules of one report.
inline constexpr std::uint32_t kModuleSymbolsMax = 200'000;
inline constexpr std::uint64_t kModuleSymbolsTotalMax = 1'000'000;
// Names are read up to this many bytes.
inline constexpr std::uint64_t kModuleSymbolNameMax = 128;

// The defined symbols of the module at `module_va` inside [lo, hi), sorted by
// value, from at most `max_symbols` table entries; empty when the ISF lacks
// module.kallsyms or mod_kallsyms, the table holds more than
// kModuleSymbolsMax entries or cannot be read.
std::vector<ModuleSymbol> collect_module_symbols(const KernelView& view, std::uint64_t module_va, std::uint64_t lo,
                                                 std::uint64_t hi, std::uint64_t max_symbols = kModuleSymbolsMax);

// The symbol of `symbols` (sorted by value) that holds `value`: of those at
// the greatest address at or below it, the smallest whose size covers it,
// else one of size 0 no further than 64 KiB below. Null when none.
const ModuleSymbol* find_module_symbol(std::span<const ModuleSymbol> symbols, std::uint64_t value);

} // namespace orvik::linux
