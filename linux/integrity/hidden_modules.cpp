#include "linux/integrity/hidden_modules.hpp"

#include "linux/system/modules.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/kallsyms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace orvik::linux {

namespace {

bool covered(std::span<const LoadedModule> modules, std::uint64_t address)
{
    for (const LoadedModule& m : modules)
        for (const auto& region : m.mem)
            if (region.base != 0 && region.size != 0 && address >= region.base &&
                address - region.base < region.size)
                return true;
    return false;
}

} // namespace

std::vector<HiddenModuleHit> build_hidden_module_rows(std::span<const LoadedModule> modules,
                                                      const std::vector<KallsymsEntry>* symbols)
{
    std::vector<HiddenModuleHit> rows;
    rows.reserve(modules.size() + 1);
    for (const LoadedModule& m : modules)
        rows.push_back({m.module_va, m.name, true});
    if (symbols && !symbols->empty()) {
        std::uint64_t in_range = 0;
        std::uint64_t orphans = 0;
        for (const KallsymsEntry& entry : *symbols) {
            if (entry.address < kModulesStart)
                continue;
            ++in_range;
            orphans += !covered(modules, entry.address);
        }
        if (orphans != 0)
            rows.push_back({0,
                            fmt::format("(suspected hidden module — {} orphan kallsyms entries in module memory not "
                                        "covered by any visible module's range; total in-range syms = {})",
                                        orphans, in_range),
                            false});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const HiddenModuleHit& a, const HiddenModuleHit& b) {
        if (a.visible != b.visible)
            return !a.visible;
        return a.name < b.name;
    });
    return rows;
}

std::vector<HiddenModuleHit> scan_for_modules(const KernelView& view)
{
    const std::vector<LoadedModule> modules = enumerate_modules(view);
    const bool usable = view.kallsyms && view.kallsyms->ok;
    return build_hidden_module_rows(modules, usable ? &view.kallsyms->entries : nullptr);
}

std::string render_vavuvero_hidden_modules(std::span<const HiddenModuleHit> rows)
{
    const auto hidden = std::count_if(rows.begin(), rows.end(), [](const HiddenModuleHit& r) { return !r.visible; });
    std::string out;
    out.reserve(4096);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# hidden_modules — diff between the `modules` list walk\n"
                   "#                  and kallsyms' module-symbol ranges.\n"
                   "# {} module-name records, {} of them NOT in the visible list.\n"
                   "# (entries marked HIDDEN are suspicious — a rootkit may have\n"
                   "#  unlinked them from `modules` but missed the kallsyms tree.)\n"
                   "#\n"
                   "# status      name\n"
                   "#-----------+----------------------------------------\n",
                   rows.size(), hidden);
    for (const HiddenModuleHit& r : rows)
        fmt::format_to(it, "  {:<10}  {}\n", r.visible ? "visible" : "HIDDEN", r.name);
    return out;
}

std::string format_vavuvero_hidden_modules(const KernelView& view)
{
    return render_vavuvero_hidden_modules(scan_for_modules(view));
}

} // namespace orvik::linux
