// The kallsyms command: kernel symbols straight from the dump, no Engine.
#include "app/commands.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_isf_check.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace orvik::cli {

namespace {

constexpr const char* kWellKnownSymbols[] = {
    "linux_banner",       "init_task",         "init_top_pgt",           "swapper_pg_dir",
    "modules",            "log_buf",           "log_buf_len",            "kallsyms_addresses",
    "kallsyms_offsets",   "kallsyms_relative_base", "kallsyms_num_syms", "kallsyms_names",
    "kallsyms_markers",   "kallsyms_token_table", "kallsyms_token_index", "_text",
    "_etext",             "_stext",
};

// Why the table disagrees with the ISF file at `isf_path`; empty when it
// agrees, or when there is no ISF file to hold it against (a folder of
// ISFs is not searched here) or the kernel cannot be identified with it.
std::string isf_disagreement(const PhysicalLayer& layer, const linux::KallsymsResult& result,
                             const std::string& isf_path)
{
    std::error_code ec;
    if (isf_path.empty() || !std::filesystem::is_regular_file(isf_path, ec))
        return {};
    try {
        const std::unique_ptr<IsfSymbols> isf = IsfSymbols::load(isf_path);
        const linux::KernelContext kernel = linux::resolve_kernel(layer, *isf);
        return linux::cross_check_kallsyms(result, *isf, kernel);
    } catch (const Error& e) {
        log::warn("kallsyms: not held against the ISF: {}", e.what());
        return {};
    }
}

// One entry's line: its type letter and name are the dump's bytes, shown
// and never obeyed by the terminal.
void print_entry(const linux::KallsymsEntry& entry, std::string_view separator)
{
    fmt::print("{:#018x}{}{}{}{}\n", entry.address, separator, shown_name(std::string_view(&entry.type, 1)), separator,
               shown_name(entry.name));
}

} // namespace

int run_kallsyms(const std::string& dump, const std::string& name, const std::string& isf)
{
    const std::unique_ptr<PhysicalLayer> layer = open_dump(dump);
    linux::KallsymsResult result = linux::extract_kallsyms(*layer);
    if (!result.ok) {
        fmt::print(stderr, "kallsyms extraction failed: {}\n", result.error);
        return 1;
    }
    if (result.address_problem.empty())
        result.address_problem = isf_disagreement(*layer, result, isf);
    if (!name.empty()) {
        const linux::KallsymsEntry* entry = linux::find_symbol(result, name);
        if (entry == nullptr) {
            fmt::print(stderr, "Symbol not found: {}\n", name);
            return 1;
        }
        print_entry(*entry, " ");
        if (!result.address_problem.empty())
            fmt::print(stderr, "warning: {}\n", result.address_problem);
        return 0;
    }
    fmt::print("\nkallsyms: {} symbols  (relative_base = {:#x})\n", result.num_syms, result.relative_base);
    if (!result.address_problem.empty())
        fmt::print("WARNING: {}\n", result.address_problem);
    fmt::print("Tables (PA): names={:#x} markers={:#x} token_table={:#x} token_index={:#x} num_syms={:#x} "
               "offsets={:#x} relative_base={:#x}\n\n",
               result.names_pa, result.markers_pa, result.token_table_pa, result.token_index_pa,
               result.num_syms_pa, result.offsets_pa, result.relative_base_pa);
    fmt::print("{:>18}  T  Name\n", "Address");
    fmt::print("{:->18}--+-{:->32}\n", "", "");
    for (const char* symbol : kWellKnownSymbols) {
        if (const linux::KallsymsEntry* entry = linux::find_symbol(result, symbol))
            print_entry(*entry, "  ");
        else
            fmt::print("{:>18}  ?  {} (NOT FOUND)\n", "-", symbol);
    }
    return 0;
}

} // namespace orvik::cli
