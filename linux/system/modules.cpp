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
#include "memory/kernel_address_space.hpp"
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

const ModuleAtBreak* ModuleListWalk::at_break(std::uint64_t module_va) const
{
    if (!gap)
        return nullptr;
    for (const ModuleAtBreak& entry : gap->at_break)
        if (entry.module_va == module_va)
            return &entry;
    return nullptr;
}

namespace {

// One entry the walk forward reached: its list_head's address and its
// record (none when its state cannot be read, which ends the walk).
struct Reached {
    std::uint64_t link = 0;
    std::optional<LoadedModule> record;
};

// The walk back from the head along the prev links.
struct WalkBack {
    WalkResult walk;
    std::vector<LoadedModule> listed; // in the order walked: the list's last module first
    std::uint64_t stop_link = 0;      // the entry the walk stopped at (WalkEnd::Stopped)
    std::string stop_reason;          // why
};

// Walks the module list back from its head, each entry reached having to
// name (its next) the link it was reached from, so that only entries of the
// list are listed: one that does not cuts the walk back there, as does one
// taken off the list (its prev is list poison) or whose state cannot be
// read. Shares `visited` with the walk forward: it ends as Revisited where
// it reaches an entry that walk went through.
WalkBack walk_back(const KernelView& view, std::uint64_t head, std::uint64_t list_offset, const LayoutChoice& choice,
                   std::unordered_set<std::uint64_t>& visited)
{
    WalkBack back;
    std::uint64_t from = head;
    KernelListOptions options;
    options.backward = true;
    options.cap = kModuleWalkCap;
    options.visited = &visited;
    const KernelListResult walked = walk_kernel_list(
        view, head, "module", "list",
        [&](const KernelObject& module) {
            const std::uint64_t link = module.address() + list_offset;
            back.stop_link = link;
            // An unreadable next is no evidence either way.
            if (const std::optional<std::uint64_t> next = kva_read_u64(view, link); next && *next != from) {
                back.stop_reason = fmt::format("whose next names {:#x}, not the link {:#x} it was reached from",
                                               *next, from);
                return WalkStep::Stop;
            }
            if (const std::optional<std::uint64_t> prev = kva_read_u64(view, link + 8);
                prev && is_list_poison_link(*prev)) {
                back.stop_reason = "taken off the list (its prev is list poison)";
                return WalkStep::Stop;
            }
            const KRead<std::int32_t> state = module.i32("state");
            if (!state) {
                back.stop_reason = "where no module can be read (its state is unreadable)";
                return WalkStep::Stop;
            }
            back.listed.push_back(*read_module(view, module, choice, *state));
            from = link;
            return WalkStep::Continue;
        },
        options);
    back.walk = walked.walk;
    return back;
}

// How the walk forward ended, for the list's verdict.
std::string forward_break(const WalkResult& walk, std::uint64_t stopped_at, std::size_t records)
{
    switch (walk.end) {
    case WalkEnd::Cap: return fmt::format("the module list was cut at {} entries", walk.visited);
    case WalkEnd::Revisited:
        return fmt::format("the module list loops back to {:#x} after {} entries without reaching its head",
                           walk.last, walk.visited);
    case WalkEnd::Stopped:
        return fmt::format("the module list links to {:#x} after {} module(s), where no module can be read (its "
                           "state is unreadable)",
                           stopped_at, records);
    case WalkEnd::Null:
        if (walk.visited == 0)
            return "the module list's head names no entry (its next is 0)";
        [[fallthrough]];
    case WalkEnd::Unreadable:
        return fmt::format("the module list breaks at {:#x} ({} link) after {} entries", walk.last,
                           walk_end_name(walk.end), walk.visited);
    case WalkEnd::Head: break;
    }
    return {};
}

// Where the walk back stopped short of the walk forward.
std::string back_stop(const WalkBack& back)
{
    const WalkResult& walk = back.walk;
    switch (walk.end) {
    case WalkEnd::Stopped:
        return fmt::format("stopped after {} module(s) at the entry at {:#x}, {}", back.listed.size(), back.stop_link,
                           back.stop_reason);
    case WalkEnd::Revisited:
        return fmt::format("loops back to {:#x} after {} entries", walk.last, walk.visited);
    case WalkEnd::Cap: return fmt::format("was cut at {} entries", walk.visited);
    case WalkEnd::Null:
    case WalkEnd::Unreadable:
        return fmt::format("breaks at {:#x} ({} link) after {} entries", walk.last, walk_end_name(walk.end),
                           walk.visited);
    case WalkEnd::Head: break;
    }
    return {};
}

// The place in the walk forward (1 for the first entry) of the entry where
// the walk back ended, 0 when it came round to the head; none when the
// walks did not meet.
std::optional<std::size_t> meeting_place(const WalkResult& back, const std::vector<Reached>& forward)
{
    if (back.end == WalkEnd::Head)
        return 0;
    if (back.end != WalkEnd::Revisited)
        return std::nullopt;
    for (std::size_t i = 0; i < forward.size(); ++i)
        if (forward[i].link == back.last)
            return i + 1;
    return std::nullopt;
}

std::string entry_named(std::string_view name, std::uint64_t module_va)
{
    return name.empty() ? fmt::format("the entry at {:#x}", module_va)
                        : fmt::format("{} at {:#x}", shown_name(name), module_va);
}

std::string word_text(const std::optional<std::uint64_t>& word)
{
    return word ? fmt::format("{:#x}", *word) : std::string("unreadable");
}

// One entry at the break, worded.
std::string at_break_text(const ModuleAtBreak& entry)
{
    if (!entry.readable)
        return fmt::format("the entry at {:#x} (its state cannot be read)", entry.module_va);
    if (entry.next == std::uint64_t{0} && entry.prev == std::uint64_t{0})
        return fmt::format("{} (its list words read 0)", entry_named(entry.name, entry.module_va));
    return fmt::format("{} (next {}, prev {})", entry_named(entry.name, entry.module_va), word_text(entry.next),
                       word_text(entry.prev));
}

// What the break loses, worded.
std::string lost_text(const ModuleListBreak& gap)
{
    const std::string met = gap.met_head ? std::string("the list's head") : entry_named(gap.met_name, gap.met_module);
    const std::string value = !gap.lost_next ? std::string("unreadable")
                              : gap.self_link ? fmt::format("{:#x}, its own link", *gap.lost_next)
                              : gap.loops_back
                                  ? fmt::format("{:#x}, an entry the walk reached before it", *gap.lost_next)
                                  : fmt::format("{:#x}", *gap.lost_next);
    if (gap.at_break.empty())
        return fmt::format("only the next link of {} ({}) is lost", met, value);
    // The met entry itself at the break, alone: its words are what is lost.
    if (gap.at_break.size() == 1 && gap.at_break.front().module_va == gap.met_module && !gap.met_head)
        return fmt::format("only {} is lost, at the break", at_break_text(gap.at_break.front()));
    constexpr std::size_t kNamed = 3;
    std::string named;
    for (std::size_t i = 0; i < gap.at_break.size() && i < kNamed; ++i)
        named += (i == 0 ? "" : "; ") + at_break_text(gap.at_break[i]);
    if (gap.at_break.size() > kNamed)
        named += "; ...";
    return fmt::format("the next link of {} ({}) is lost with the {} entr{} at the break it leads to: {}", met, value,
                       gap.at_break.size(), gap.at_break.size() == 1 ? "y" : "ies", named);
}

ModuleAtBreak at_break_entry(const KernelView& view, const Reached& reached, std::uint64_t list_offset)
{
    ModuleAtBreak entry;
    entry.module_va = reached.link - list_offset;
    entry.link = reached.link;
    entry.readable = reached.record.has_value();
    entry.next = kva_read_u64(view, reached.link);
    entry.prev = kva_read_u64(view, reached.link + 8);
    if (reached.record)
        entry.name = reached.record->name;
    return entry;
}

} // namespace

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
    const std::uint64_t list_offset = offset_of(view, "module", "list").value_or(0);
    log::debug("modules: head_va = {:#x}", *head);
    const std::optional<std::uint64_t> first = kva_read_u64(view, *head);
    if (!first) {
        log::warn("modules: cannot read modules list head @ {:#x}", *head);
        out.unusable = fmt::format("the module list head at {:#x} cannot be read", *head);
        return out;
    }
    log::debug("modules: first list_head.next = {:#x}", *first);
    // A head naming memory that cannot be read is no list, unless it names
    // the modules area: a module being loaded, whose mapping the copy read
    // before the kernel made it; the walks then say what was lost. A head
    // whose next is 0 names nothing: the walk back along prev, each entry
    // naming the one it was reached from, still reaches every module the
    // list holds, and the break says what the head lost.
    if (*first != 0 && *first != *head && !kva_read_u64(view, *first) && !in_modules_area(*first)) {
        log::warn("modules: list head @ {:#x} points nowhere ({:#x})", *head, *first);
        out.unusable = fmt::format("the module list head at {:#x} points nowhere ({:#x})", *head, *first);
        return out;
    }

    // The kernel's walk: along next from the head.
    std::unordered_set<std::uint64_t> visited;
    std::vector<Reached> forward;
    std::uint64_t stopped_at = 0;
    std::size_t records = 0;
    KernelListOptions forward_options;
    forward_options.cap = kModuleWalkCap;
    forward_options.visited = &visited;
    const KernelListResult walked = walk_kernel_list(
        view, *head, "module", "list",
        [&](const KernelObject& module) {
            const std::uint64_t link = module.address() + list_offset;
            const KRead<std::int32_t> state = module.i32("state");
            if (!state) {
                log::debug("modules: read state @ {:#x} FAILED — stopping walk",
                           module.member_address("state").value_or(0));
                stopped_at = module.address();
                forward.push_back({link, std::nullopt});
                return WalkStep::Stop;
            }
            forward.push_back({link, read_module(view, module, choice, *state)});
            ++records;
            return WalkStep::Continue;
        },
        forward_options);
    const WalkResult& walk = walked.walk;
    const auto list_forward = [&](std::size_t count) {
        for (std::size_t i = 0; i < count && i < forward.size(); ++i)
            if (forward[i].record)
                modules.push_back(*forward[i].record);
    };
    if (walk.end == WalkEnd::Head) {
        list_forward(forward.size());
        log::info("modules: enumerated {} loaded module(s)", modules.size());
        return out;
    }
    const std::string broke = forward_break(walk, stopped_at, records);
    log::debug("modules: walk ended ({}) at {:#x}", walk_end_name(walk.end), walk.last);
    if (walk.end == WalkEnd::Cap) {
        log::warn("modules: list cut at {} entries", walk.visited);
        out.unusable = broke;
        list_forward(forward.size());
        return out;
    }

    // A walk that broke is walked back from the head along the prev links,
    // with the same cap and visited set, so that one bad link loses only
    // what lies at it.
    WalkBack back = walk_back(view, *head, list_offset, choice, visited);
    const std::optional<std::size_t> met = meeting_place(back.walk, forward);
    if (!met) {
        out.unusable =
            fmt::format("{}; the walk back from its head along prev {}: the modules between where the two walks "
                        "stopped were not reached",
                        broke, back_stop(back));
        list_forward(forward.size());
        modules.insert(modules.end(), back.listed.rbegin(), back.listed.rend());
        log::debug("modules: {}", out.unusable);
        return out;
    }

    // The walks met at the entry at place `j` of the walk forward (0: the
    // head): its next is the lost link. Everything the walk forward reached
    // past it, the walk back does not reach: it lies at the break. So does
    // the met entry itself when its own prev does not name the entry before
    // it (its words were read before they were written, or after its memory
    // was freed).
    const std::size_t j = *met;
    ModuleListBreak gap;
    gap.forward_end = walk.end;
    gap.met_head = j == 0;
    gap.first = j <= 1;
    gap.met_link = j == 0 ? *head : forward[j - 1].link;
    gap.lost_next = j == 0 ? first : kva_read_u64(view, gap.met_link);
    bool met_listed = false;
    if (j != 0) {
        const Reached& at = forward[j - 1];
        gap.met_module = at.link - list_offset;
        gap.met_prev = kva_read_u64(view, at.link + 8);
        if (at.record)
            gap.met_name = at.record->name;
        const std::uint64_t before = j == 1 ? *head : forward[j - 2].link;
        met_listed = at.record && gap.met_prev == before;
        if (!met_listed)
            gap.at_break.push_back(at_break_entry(view, at, list_offset));
    }
    if (gap.lost_next && j != 0) {
        gap.self_link = *gap.lost_next == gap.met_link;
        for (std::size_t i = 0; i + 1 < j && !gap.self_link; ++i)
            gap.loops_back = gap.loops_back || forward[i].link == *gap.lost_next;
    }
    for (std::size_t i = j; i < forward.size(); ++i)
        gap.at_break.push_back(at_break_entry(view, forward[i], list_offset));

    list_forward(j == 0 ? 0 : j - 1);
    if (met_listed)
        modules.push_back(*forward[j - 1].record);
    modules.insert(modules.end(), back.listed.rbegin(), back.listed.rend());
    out.partial = fmt::format("{}; the walk back from its head along prev met it at {} after {} module(s), so every "
                              "module but the break is listed: {}",
                              broke,
                              gap.met_head ? std::string("the list's head") : entry_named(gap.met_name, gap.met_module),
                              back.listed.size(), lost_text(gap));
    out.gap = std::move(gap);
    log::debug("modules: {}", out.partial);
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
        !walk.unusable.empty()
            ? fmt::format("{}; modules past that point are not listed, so the count is a lower bound", walk.unusable)
        : !walk.partial.empty()
            ? fmt::format("{}; a module at the break may not be listed, so the count is a lower bound", walk.partial)
            : std::string();
    if (modules.empty()) {
        if (!walk.unusable.empty() || !walk.partial.empty())
            return fmt::format("; no loaded modules could be listed: {}.\n",
                               walk.unusable.empty() ? walk.partial : walk.unusable);
        return "; no loaded modules found.\n"
               "; either the kernel has no out-of-tree modules, or `modules`\n"
               "; symbol is missing / list walk failed.\n";
    }
    std::string out;
    out.reserve(64 * 1024);
    out += partial_line(shortfall);
    out += fmt::format("# {}{} loaded modules. Format:\n", shortfall.empty() ? "" : "at least ", modules.size());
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
