// The module list: `modules` is a list_head whose entries are the `list`
// members of struct module. Each module's name is an inline array; version,
// srcversion and args are pointers to strings; its memory is either the
// array `mem` of module_memory {base, size} (6.4 and later) or the two
// module_layout members `core_layout` and `init_layout` {base, size, ...}
// (before 6.4). Module memory lies in the modules area, read through the
// kernel page table like every other kernel address.

#include "linux/system/modules.hpp"

#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kVersionMax = 64;
constexpr std::uint64_t kSrcversionMax = 64;
constexpr std::uint64_t kArgsMax = 256;

// Where a module keeps the description of its memory.
enum class MemoryLayout {
    RegionArray, // module.mem[7] of module_memory
    CoreAndInit, // module.core_layout / module.init_layout of module_layout
};

// The layout the ISF describes, or the members it lacks for either.
struct LayoutChoice {
    std::optional<MemoryLayout> layout;
    std::uint64_t region_stride = 0; // size of module_memory
    std::string missing;
};

LayoutChoice choose_layout(const KernelView& view)
{
    LayoutChoice choice;
    const std::string common = missing_members(
        view, {{"module", "state"}, {"module", "list"}, {"module", "name"}, {"module", "version"},
               {"module", "srcversion"}, {"module", "args"}});
    const std::string regions =
        missing_members(view, {{"module", "mem"}, {"module_memory", "base"}, {"module_memory", "size"}});
    const std::string layouts = missing_members(view, {{"module", "core_layout"},
                                                       {"module", "init_layout"},
                                                       {"module_layout", "base"},
                                                       {"module_layout", "size"}});
    if (!common.empty()) {
        choice.missing = common;
        return choice;
    }
    if (regions.empty()) {
        const std::optional<StructLayout> memory = find_layout(view, "module_memory");
        choice.region_stride = memory ? memory->size() : 0;
        // Regions are read region_stride apart: the type must hold the
        // members read from each.
        const std::uint64_t needs = memory ? std::max(memory->offset("base").value_or(0) + 8,
                                                      memory->offset("size").value_or(0) + 4)
                                           : 1;
        if (choice.region_stride < needs || choice.region_stride > 4096) {
            choice.missing = fmt::format("module_memory (size {} cannot hold its members)", choice.region_stride);
            return choice;
        }
        choice.layout = MemoryLayout::RegionArray;
        return choice;
    }
    if (layouts.empty()) {
        choice.layout = MemoryLayout::CoreAndInit;
        return choice;
    }
    choice.missing = fmt::format("{} (or {})", regions, layouts);
    return choice;
}

LoadedModule::Region read_region(const KernelView& view, std::string_view type, std::uint64_t address)
{
    const KernelObject region(view, type, address);
    LoadedModule::Region out;
    out.base = region.u64("base").value_or(0);
    out.size = region.u32("size").value_or(0);
    return out;
}

void read_memory(const KernelView& view, const KernelObject& module, const LayoutChoice& choice,
                 LoadedModule& out)
{
    if (*choice.layout == MemoryLayout::RegionArray) {
        const std::uint64_t array = module.member_address("mem").value_or(0);
        for (std::size_t i = 0; i < kModuleRegionCount; ++i)
            out.mem[i] = read_region(view, "module_memory", array + i * choice.region_stride);
        return;
    }
    out.mem[kModuleTextRegion] =
        read_region(view, "module_layout", module.member_address("core_layout").value_or(0));
    out.mem[kModuleInitTextRegion] =
        read_region(view, "module_layout", module.member_address("init_layout").value_or(0));
}

std::string read_text(const KernelObject& module, std::string_view member, std::uint64_t max)
{
    return module.c_string(member, max).value_or(std::string());
}

std::optional<LoadedModule> read_module(const KernelView& view, const KernelObject& module,
                                        const LayoutChoice& choice, std::int32_t state)
{
    LoadedModule record;
    record.name = module.chars("name", kModuleNameMax).value_or(std::string());
    record.state = state;
    record.module_va = module.address();
    record.version = read_text(module, "version", kVersionMax);
    record.srcversion = read_text(module, "srcversion", kSrcversionMax);
    record.args = read_text(module, "args", kArgsMax);
    read_memory(view, module, choice, record);
    return record;
}

} // namespace

std::optional<LoadedModule> read_module_at(const KernelView& view, std::uint64_t module_va)
{
    const LayoutChoice choice = choose_layout(view);
    if (!choice.layout)
        return std::nullopt;
    const KernelObject module(view, "module", module_va);
    const KRead<std::int32_t> state = module.i32("state");
    if (!state || !is_known_module_state(*state))
        return std::nullopt;
    return read_module(view, module, choice, *state);
}

std::uint64_t LoadedModule::total_size() const
{
    std::uint64_t total = 0;
    for (const Region& region : mem)
        total += region.size;
    return total;
}

std::string_view module_state_name(std::int32_t state)
{
    switch (state) {
    case 0: return "LIVE";
    case 1: return "COMING";
    case 2: return "GOING";
    default: return "UNFORMED";
    }
}

bool is_known_module_state(std::int32_t state) { return state >= 0 && state <= 3; }

std::vector<std::string> module_dir_names(const std::vector<LoadedModule>& modules)
{
    std::vector<std::string> names;
    names.reserve(modules.size());
    std::unordered_set<std::string> taken;
    for (const LoadedModule& module : modules) {
        std::string name = shown_path_component(module.name);
        if (name.empty() || taken.contains(name)) {
            const std::string base = fmt::format("{}@{:x}", name, module.module_va);
            name = base;
            // The walk visits a module once; a list handed in from
            // elsewhere may still repeat one, and gets a count.
            for (std::size_t n = 2; taken.contains(name); ++n)
                name = fmt::format("{}#{}", base, n);
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<LoadedModule> enumerate_modules(const KernelView& view) { return walk_module_list(view).modules; }

ModuleListWalk walk_module_list(const KernelView& view)
{
    ModuleListWalk out;
    std::vector<LoadedModule>& modules = out.modules;
    const KRead<std::uint64_t> head = symbol_address(view, "modules");
    if (!head) {
        log::warn("modules: ISF lacks `modules` symbol");
        out.unusable = "the ISF lacks the `modules` symbol";
        return out;
    }
    const LayoutChoice choice = choose_layout(view);
    if (!choice.layout) {
        log::warn("modules: ISF missing struct field — {}", choice.missing);
        out.unusable = fmt::format("the ISF lacks {}", choice.missing);
        return out;
    }
    log::debug("modules: head_va = {:#x}", *head);
    const std::optional<std::uint64_t> first = kva_read_u64(view, *head);
    if (!first) {
        log::warn("modules: cannot read modules list head @ {:#x}", *head);
        out.unusable = fmt::format("the module list head at {:#x} cannot be read", *head);
        return out;
    }
    log::debug("modules: first list_head.next = {:#x}", *first);
    if (*first != *head && !kva_read_u64(view, *first)) {
        log::warn("modules: list head @ {:#x} points nowhere ({:#x})", *head, *first);
        out.unusable = fmt::format("the module list head at {:#x} points nowhere ({:#x})", *head, *first);
        return out;
    }

    std::uint64_t stopped_at = 0;
    const KernelListResult walked = walk_kernel_list(
        view, *head, "module", "list",
        [&](const KernelObject& module) {
            const KRead<std::int32_t> state = module.i32("state");
            if (!state) {
                log::debug("modules: read state @ {:#x} FAILED — stopping walk",
                           module.member_address("state").value_or(0));
                stopped_at = module.address();
                return WalkStep::Stop;
            }
            if (std::optional<LoadedModule> record = read_module(view, module, choice, *state))
                modules.push_back(std::move(*record));
            return WalkStep::Continue;
        },
        kModuleWalkCap);
    const WalkResult& walk = walked.walk;
    switch (walk.end) {
    case WalkEnd::Head: break;
    case WalkEnd::Cap:
        log::warn("modules: list cut at {} entries", walk.visited);
        out.unusable = fmt::format("the module list was cut at {} entries", walk.visited);
        break;
    case WalkEnd::Revisited:
        out.unusable = fmt::format("the module list loops back to {:#x} after {} entries without reaching its head",
                                   walk.last, walk.visited);
        break;
    case WalkEnd::Stopped:
        out.unusable =
            fmt::format("the module list links to {:#x} after {} module(s), where no module can be read (its state "
                        "is unreadable)",
                        stopped_at, modules.size());
        break;
    case WalkEnd::Null:
    case WalkEnd::Unreadable:
        out.unusable = fmt::format("the module list breaks at {:#x} ({} link) after {} entries", walk.last,
                                   walk_end_name(walk.end), walk.visited);
        break;
    }
    if (!out.unusable.empty() && walk.end != WalkEnd::Cap)
        log::debug("modules: walk ended ({}) at {:#x}", walk_end_name(walk.end), walk.last);
    log::info("modules: enumerated {} loaded module(s)", modules.size());
    return out;
}

std::string format_modules_summary(const KernelView& view)
{
    const ModuleListWalk walk = walk_module_list(view);
    const std::vector<LoadedModule>& modules = walk.modules;
    // Why the list read is not the whole list, with what it means for the
    // count shown.
    const std::string shortfall =
        walk.unusable.empty() ? std::string()
                              : fmt::format("{}; modules past that point are not listed, so the count is a lower "
                                            "bound",
                                            walk.unusable);
    if (modules.empty()) {
        if (!walk.unusable.empty())
            return fmt::format("; no loaded modules could be listed: {}.\n", walk.unusable);
        return "; no loaded modules found.\n"
               "; either the kernel has no out-of-tree modules, or `modules`\n"
               "; symbol is missing / list walk failed.\n";
    }
    std::string out;
    out.reserve(64 * 1024);
    out += partial_line(shortfall);
    out += fmt::format("# {}{} loaded modules. Format:\n", walk.unusable.empty() ? "" : "at least ", modules.size());
    out += "# <name>  <total_size_kb>  <state>  <text_base_va>  <version>\n";
    out += "#\n";
    for (const LoadedModule& m : modules)
        out += fmt::format("{:<24} {:>6}  {:<8}  {:#018x}  {}\n", shown_name(m.name), m.total_size() / 1024,
                           module_state_name(m.state), m.mem[kModuleTextRegion].base, shown_name(m.version));
    return out;
}

std::string format_module_info(const LoadedModule& module)
{
    std::string out;
    out.reserve(2 * 1024);
    out += fmt::format("Name:        {}\n", shown_name(module.name));
    out += fmt::format("Version:     {}\n", shown_name(module.version));
    out += fmt::format("Srcversion:  {}\n", shown_name(module.srcversion));
    out += fmt::format("State:       {} ({})\n", module_state_name(module.state),
                       static_cast<std::uint32_t>(module.state));
    out += fmt::format("Module VA:   {:#018x}\n", module.module_va);
    out += fmt::format("Args:        {}\n", shown_name(module.args));
    out += "\nMemory layout:\n";
    for (std::size_t i = 0; i < kModuleRegionCount; ++i)
        out += fmt::format("  {:<14} {:#018x}  {:>10} bytes\n", mem_names[i], module.mem[i].base,
                           module.mem[i].size);
    out += fmt::format("  {:<14} {:>30} bytes\n", "TOTAL", module.total_size());
    return out;
}

} // namespace orvik::linux
