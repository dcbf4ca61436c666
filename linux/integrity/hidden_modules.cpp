#include "linux/integrity/hidden_modules.hpp"

#include "base/shown_name.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/module_motion.hpp"
#include "linux/integrity/module_symbols.hpp"
#include "linux/system/module_kset.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

namespace orvik::linux {

namespace {

// Symbol-table entries read from one module outside the list.
constexpr std::uint64_t kUnlistedSymbolsRead = 20'000;

bool covered_by(const LoadedModule& m, std::uint64_t address)
{
    for (const auto& region : m.mem)
        if (region.base != 0 && region.size != 0 && address >= region.base && address - region.base < region.size)
            return true;
    return false;
}

bool covered(std::span<const LoadedModule> modules, std::uint64_t address)
{
    return std::any_of(modules.begin(), modules.end(),
                       [&](const LoadedModule& m) { return covered_by(m, address); });
}

bool covered_by_unlisted(std::span<const UnlistedModule> unlisted, std::uint64_t address)
{
    return std::any_of(unlisted.begin(), unlisted.end(), [&](const UnlistedModule& u) {
        return u.module && covered_by(*u.module, address);
    });
}

// The HIDDEN row of a module outside the list. The only thing that clears
// it is its own memory shown to lie in listed modules (a stale tree entry
// of a listed module): all its own symbols, or, without symbols, its text.
// A module whose symbols and text cannot be had is still a HIDDEN row: the
// tree shows it, the list does not.
std::optional<HiddenModuleHit> unlisted_row(std::span<const LoadedModule> modules, const UnlistedModule& u)
{
    const bool named = u.module && !u.module->name.empty();
    const std::string marked =
        named ? fmt::format("{} (read from the unlinked module)", shown_name(u.module->name)) : "(unknown)";
    // At the list's break: the module the list lost there, not judged.
    const auto at_break_row = [&] {
        HiddenModuleHit row{u.module_va, fmt::format("{} — {}", marked, u.at_break), false};
        row.at_break = true;
        return row;
    };
    if (u.symbols_read && !u.symbols.empty()) {
        const auto outside = std::count_if(u.symbols.begin(), u.symbols.end(),
                                           [&](std::uint64_t a) { return !covered(modules, a); });
        if (outside == 0)
            return std::nullopt;
        if (!u.motion.empty())
            return HiddenModuleHit{u.module_va, u.motion, false, true};
        if (!u.at_break.empty())
            return at_break_row();
        return HiddenModuleHit{u.module_va,
                               fmt::format("{} — {} of its {} own symbols lie in no listed module's memory{}", marked,
                                           outside, u.symbols.size(),
                                           u.in_tree ? "" : "; found in /sys/module's kset, not in the module tree"),
                               false};
    }
    const char* const no_symbols = "no own symbols read";
    if (!u.motion.empty()) {
        const std::uint64_t text = u.module ? u.module->mem[kModuleTextRegion].base : 0;
        if (text != 0 && covered(modules, text))
            return std::nullopt;
        return HiddenModuleHit{u.module_va, u.motion, false, true};
    }
    if (!u.at_break.empty()) {
        const std::uint64_t text = u.module ? u.module->mem[kModuleTextRegion].base : 0;
        if (text != 0 && covered(modules, text))
            return std::nullopt;
        return at_break_row();
    }
    const char* const where = u.in_tree ? "in the module tree" : "in /sys/module's kset (not in the module tree)";
    if (!u.module)
        return HiddenModuleHit{u.module_va,
                               fmt::format("{} — {} at {:#x}, not on the list; its structure cannot be read, {}",
                                           marked, where, u.module_va, no_symbols),
                               false};
    const std::uint64_t text = u.module->mem[kModuleTextRegion].base;
    if (text != 0 && covered(modules, text))
        return std::nullopt;
    if (text == 0)
        return HiddenModuleHit{u.module_va,
                               fmt::format("{} — {}; it records no text, and it is {} but not on the list", marked,
                                           no_symbols, where),
                               false};
    return HiddenModuleHit{u.module_va,
                           fmt::format("{} — {}; its text at {:#x} lies in no listed module's memory", marked,
                                       no_symbols, text),
                           false};
}

bool kallsyms_holds_module_symbols(const KernelView& view)
{
    if (!view.kallsyms || !view.kallsyms->ok)
        return false;
    return std::any_of(view.kallsyms->entries.begin(), view.kallsyms->entries.end(),
                       [](const KallsymsEntry& e) { return e.address >= kModulesStart; });
}

// Whether the ISF describes a module's own symbol table.
bool module_tables_described(const KernelView& view)
{
    const IsfSymbols* isf = view.symbols;
    if (!isf)
        return false;
    static constexpr std::pair<std::string_view, std::string_view> kMembers[] = {
        {"module", "kallsyms"}, {"mod_kallsyms", "symtab"}, {"mod_kallsyms", "num_symtab"}, {"mod_kallsyms", "strtab"}};
    for (const auto& [type, member] : kMembers)
        if (!offset_of(view, type, member))
            return false;
    return true;
}

// Why the module tree cannot show a module outside the list (empty: it
// can). One whose walk stopped only at a module caught mid-change was read
// in part, and shows what lies outside that module's node.
std::string module_tree_unusable(std::size_t listed, const ModTreeWalk& tree)
{
    if (!tree.present)
        return "the ISF lacks the mod_tree symbol, so no module outside the list can be reached";
    if (tree.modules.empty() && listed != 0 && !tree.stopped_only_at_a_change())
        return fmt::format("the module tree holds none of the {} listed modules", listed);
    return {};
}

} // namespace

std::vector<HiddenModuleHit> build_hidden_module_rows(std::span<const LoadedModule> modules,
                                                      const std::vector<KallsymsEntry>* symbols,
                                                      std::span<const UnlistedModule> unlisted)
{
    std::vector<HiddenModuleHit> rows;
    rows.reserve(modules.size() + unlisted.size() + 1);
    for (const LoadedModule& m : modules)
        rows.push_back({m.module_va, shown_name(m.name), true});
    for (const UnlistedModule& u : unlisted)
        if (std::optional<HiddenModuleHit> row = unlisted_row(modules, u))
            rows.push_back(std::move(*row));
    if (symbols && !symbols->empty()) {
        std::uint64_t in_range = 0;
        std::uint64_t orphans = 0;
        for (const KallsymsEntry& entry : *symbols) {
            if (entry.address < kModulesStart)
                continue;
            ++in_range;
            orphans += !covered(modules, entry.address) && !covered_by_unlisted(unlisted, entry.address);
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

HiddenModuleScan scan_hidden_modules(const KernelView& view)
{
    HiddenModuleScan scan;
    const ModuleListWalk list = walk_module_list(view);
    const ModTreeWalk walked = walk_mod_tree(view, list);
    const std::optional<std::set<std::uint64_t>> tree =
        walked.present ? std::optional<std::set<std::uint64_t>>(walked.modules) : std::nullopt;
    const std::string tree_unusable = module_tree_unusable(list.modules.size(), walked);
    const bool kallsyms_usable = kallsyms_holds_module_symbols(view);
    scan.partial = read_module_list_break(list).text;
    // A module outside the list below a node caught mid-change was not
    // reached.
    scan.tree_partial = module_tree_changing(walked);
    if (!scan.tree_partial.empty())
        scan.partial += (scan.partial.empty() ? "" : "; ") + scan.tree_partial;
    if (!list.unusable.empty())
        scan.unusable = list.unusable;
    else if (!tree_unusable.empty() && !kallsyms_usable)
        scan.unusable = fmt::format("no source of module symbols can be used: kallsyms holds no module-area "
                                    "symbol, and {}",
                                    tree_unusable);

    // Modules outside the list, each read once; the symbols read over all of
    // them are bounded, and past the bound a module is judged by its text.
    std::vector<UnlistedModule> unlisted;
    // /sys/module's kset reaches a module taken out of both the list and
    // the tree.
    const ModuleKsetWalk kset = walk_module_kset(view);
    if (kset.present && !kset.partial.empty())
        scan.partial += (scan.partial.empty() ? "" : "; ") + kset.partial;
    std::set<std::uint64_t> reached = tree ? *tree : std::set<std::uint64_t>{};
    reached.insert(kset.modules.begin(), kset.modules.end());
    if ((tree || kset.present) && list.unusable.empty()) {
        std::set<std::uint64_t> listed;
        for (const LoadedModule& m : list.modules)
            listed.insert(m.module_va);
        const std::set<std::uint64_t> in_tree = tree ? *tree : std::set<std::uint64_t>{};
        const bool tables = module_tables_described(view);
        std::uint64_t budget = kModuleSymbolsTotalMax;
        for (const std::uint64_t address : reached) {
            if (listed.contains(address))
                continue;
            if (unlisted.size() >= kModuleWalkCap)
                break;
            UnlistedModule u;
            u.module_va = address;
            u.in_tree = in_tree.contains(address);
            u.module = read_module_at(view, address);
            u.motion = module_view_motion(view, address, false, listed, in_tree);
            u.at_break = module_at_list_break(list, address);
            if (tables && budget != 0) {
                // The first entries of a table are enough to show where
                // its code lies; what may be read is taken from the budget.
                const std::uint64_t entries = std::min(budget, kUnlistedSymbolsRead);
                budget -= entries;
                const std::vector<ModuleSymbol> own = collect_module_symbols(
                    view, address, kModulesStart, std::numeric_limits<std::uint64_t>::max(), entries);
                u.symbols_read = !own.empty();
                for (const ModuleSymbol& s : own)
                    u.symbols.push_back(s.value);
            }
            unlisted.push_back(std::move(u));
        }
    }
    scan.rows = build_hidden_module_rows(list.modules, kallsyms_usable ? &view.kallsyms->entries : nullptr,
                                         unlisted);
    return scan;
}

std::vector<HiddenModuleHit> scan_for_modules(const KernelView& view) { return scan_hidden_modules(view).rows; }

std::string hidden_modules_motion(std::span<const HiddenModuleHit> rows)
{
    const auto first = std::find_if(rows.begin(), rows.end(), [](const HiddenModuleHit& r) { return r.moving; });
    if (first == rows.end())
        return {};
    const auto count = std::count_if(rows.begin(), rows.end(), [](const HiddenModuleHit& r) { return r.moving; });
    return fmt::format("{} module(s) off the list are being loaded or unloaded, as their own state and links say, "
                       "and are not judged (first: {})",
                       count, first->name);
}

std::string render_vavuvero_hidden_modules(std::span<const HiddenModuleHit> rows, std::string_view partial)
{
    const auto hidden = std::count_if(rows.begin(), rows.end(), [](const HiddenModuleHit& r) { return r.hidden(); });
    std::string out;
    out.reserve(4096);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# hidden_modules — diff between the `modules` list walk\n"
                   "#                  and module-symbol ranges (kallsyms, and the own\n"
                   "#                  symbol table of each module in `mod_tree`).\n"
                   "# {} module-name records, {} of them NOT in the visible list.\n"
                   "# (entries marked HIDDEN are suspicious — a rootkit may have\n"
                   "#  unlinked them from `modules` but missed the kallsyms tree.)\n"
                   "#\n"
                   "# status      name\n"
                   "#-----------+----------------------------------------\n",
                   rows.size(), hidden);
    if (!partial.empty())
        fmt::format_to(it, "# PARTIAL — {}.\n", partial);
    if (const std::string motion = hidden_modules_motion(rows); !motion.empty())
        fmt::format_to(it, "# PARTIAL — {}.\n", motion);
    for (const HiddenModuleHit& r : rows)
        fmt::format_to(it, "  {:<10}  {}\n",
                       r.visible    ? "visible"
                       : r.moving   ? "MOVING"
                       : r.at_break ? "UNKNOWN"
                                    : "HIDDEN",
                       r.name);
    return out;
}

std::string render_hidden_modules_not_checked(std::string_view why)
{
    return fmt::format("# hidden_modules — NOT CHECKED: {}.\n"
                       "# No hidden-module conclusion was made from this dump.\n",
                       why);
}

std::string format_vavuvero_hidden_modules(const KernelView& view)
{
    const HiddenModuleScan scan = scan_hidden_modules(view);
    if (!scan.unusable.empty())
        return render_hidden_modules_not_checked(scan.unusable);
    return render_vavuvero_hidden_modules(scan.rows, scan.partial);
}

} // namespace orvik::linux
