#include "linux/integrity/module_symbols.hpp"

#include "base/log.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kElfSymSize = 24;
constexpr std::uint64_t kUnsizedReach = 0x10000;

} // namespace

std::vector<ModuleSymbol> collect_module_symbols(const KernelView& view, std::uint64_t module_va, std::uint64_t lo,
                                                 std::uint64_t hi, std::uint64_t max_symbols)
{
    std::vector<ModuleSymbol> out;
    const KernelObject module(view, "module", module_va);
    const KRead<KernelObject> table = module.deref("kallsyms", "mod_kallsyms");
    if (!table)
        return out;
    const std::uint64_t symtab = table->pointer("symtab").value_or(0);
    const std::uint64_t strtab = table->pointer("strtab").value_or(0);
    const std::uint32_t stored = table->u32("num_symtab").value_or(0);
    if (symtab == 0 || strtab == 0 || stored == 0 || stored > kModuleSymbolsMax)
        return out;
    const std::uint64_t count = std::min<std::uint64_t>(stored, max_symbols);
    std::vector<std::uint8_t> bytes(count * kElfSymSize);
    if (!kva_read(view, symtab, bytes.data(), bytes.size())) {
        log::debug("pointer_audit: symbol table of module {:#x} at {:#x} unreadable", module_va, symtab);
        return out;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* s = bytes.data() + i * kElfSymSize;
        std::uint32_t name = 0;
        std::uint16_t section = 0;
        ModuleSymbol sym;
        std::memcpy(&name, s, 4);
        std::memcpy(&section, s + 6, 2);
        std::memcpy(&sym.value, s + 8, 8);
        std::memcpy(&sym.size, s + 16, 8);
        if (name == 0 || section == 0 || sym.value < lo || sym.value >= hi)
            continue;
        sym.name_va = strtab + name;
        out.push_back(sym);
    }
    std::sort(out.begin(), out.end(), [](const ModuleSymbol& a, const ModuleSymbol& b) { return a.value < b.value; });
    return out;
}

const ModuleSymbol* find_module_symbol(std::span<const ModuleSymbol> symbols, std::uint64_t value)
{
    auto it = std::upper_bound(symbols.begin(), symbols.end(), value,
                               [](std::uint64_t v, const ModuleSymbol& s) { return v < s.value; });
    if (it == symbols.begin())
        return nullptr;
    // Among the symbols that share the address, the smallest that covers
    // the value, else an unsized one close enough.
    const std::uint64_t at = std::prev(it)->value;
    const ModuleSymbol* best = nullptr;
    const ModuleSymbol* unsized = nullptr;
    for (auto s = std::prev(it);; --s) {
        if (s->value != at)
            break;
        if (s->size != 0 && value - s->value < s->size && (!best || s->size < best->size))
            best = &*s;
        if (s->size == 0 && value - s->value <= kUnsizedReach)
            unsized = &*s;
        if (s == symbols.begin())
            break;
    }
    return best ? best : unsized;
}

} // namespace orvik::linux
