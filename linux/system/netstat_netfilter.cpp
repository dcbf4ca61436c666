// init_net.nf holds, per protocol family, an array of pointers (one per
// hook point) to struct nf_hook_entries: a 16-bit count followed by that
// many struct nf_hook_entry {hook, priv}, in priority order.
//
// Built-in users of netfilter (the security modules' own hooks, for one)
// register functions of the kernel image, so a hook is judged by where its
// function lies: kernel text bounds (_stext.._etext) come from kallsyms
// (or the ISF, KASLR applied), module bounds from each module's core
// layout (or memory regions) on the module list.

#include "linux/system/netstat_netfilter.hpp"

#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kMaxModules = 4096;
constexpr std::uint64_t kMaxModuleSize = 1ULL << 30;

std::uint64_t text_bound(const KernelView& view, const char* name)
{
    if (view.kallsyms != nullptr && view.kallsyms->ok) {
        if (const KallsymsEntry* entry = find_symbol(*view.kallsyms, name); entry != nullptr && entry->address != 0)
            return entry->address;
    }
    return symbol_address(view, name).value_or(0);
}

// The count N of an ISF array member type "...[N]"; 0 when not an array.
std::uint32_t array_count(const KernelView& view, std::string_view type, std::string_view member)
{
    const std::optional<StructLayout> layout = find_layout(view, type);
    const FieldInfo* field = layout ? layout->field(member) : nullptr;
    if (field == nullptr || field->type.empty() || field->type.back() != ']')
        return 0;
    const std::size_t open = field->type.rfind('[');
    std::uint32_t count = 0;
    const char* first = field->type.data() + open + 1;
    const char* last = field->type.data() + field->type.size() - 1;
    if (open == std::string::npos || std::from_chars(first, last, count).ptr != last)
        return 0;
    return count;
}

} // namespace

CodeOwnerMap::CodeOwnerMap(const KernelView& view)
{
    text_start_ = text_bound(view, "_stext");
    if (text_start_ == 0)
        text_start_ = text_bound(view, "_text");
    text_end_ = text_bound(view, "_etext");
    if (view.kallsyms != nullptr && view.kallsyms->ok) {
        symbols_.reserve(view.kallsyms->entries.size());
        for (const KallsymsEntry& e : view.kallsyms->entries)
            if (e.address >= text_start_ && e.address < text_end_)
                symbols_.emplace_back(e.address, &e.name);
        std::stable_sort(symbols_.begin(), symbols_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const KRead<std::uint64_t> modules = symbol_address(view, "modules");
    if (!modules)
        return;
    walk_kernel_list(
        view, *modules, "module", "list",
        [&](const KernelObject& module) {
            const std::string name = shown_name(module.chars("name", 56).value_or("?"));
            auto add = [&](const KernelObject& layout) {
                Range range;
                range.name = name;
                range.start = layout.pointer("base").value_or(0);
                range.end = range.start + std::min<std::uint64_t>(layout.u32("size").value_or(0), kMaxModuleSize);
                if (range.end > range.start)
                    modules_.push_back(std::move(range));
            };
            // One core layout, or (newer kernels) an array of memory regions.
            if (const KRead<KernelObject> core = module.embedded("core_layout", "module_layout")) {
                add(*core);
            } else if (const KRead<std::uint64_t> mem = module.member_address("mem")) {
                const std::uint32_t count = std::min<std::uint32_t>(array_count(view, "module", "mem"), 16);
                const std::optional<StructLayout> region = find_layout(view, "module_memory");
                for (std::uint32_t i = 0; region && i < count; ++i)
                    add(KernelObject(view, "module_memory", *mem + i * region->size()));
            }
            return WalkStep::Continue;
        },
        kMaxModules);
}

CodeLocation CodeOwnerMap::locate(std::uint64_t address) const
{
    CodeLocation where;
    if (text_range_known() && address >= text_start_ && address < text_end_) {
        where.owner = CodeOwner::Kernel;
        auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                   [](std::uint64_t a, const auto& s) { return a < s.first; });
        if (it != symbols_.begin()) {
            --it;
            where.name = fmt::format("{}+{:#x}", shown_name(*it->second), address - it->first);
        } else {
            where.name = fmt::format("kernel text+{:#x}", address - text_start_);
        }
        return where;
    }
    for (const Range& m : modules_) {
        if (address >= m.start && address < m.end) {
            where.owner = CodeOwner::Module;
            where.name = fmt::format("{}+{:#x}", m.name, address - m.start);
            return where;
        }
    }
    where.owner = text_range_known() ? CodeOwner::Foreign : CodeOwner::Unknown;
    return where;
}

const char* code_owner_name(CodeOwner owner)
{
    switch (owner) {
    case CodeOwner::Kernel: return "kernel";
    case CodeOwner::Module: return "module";
    case CodeOwner::Foreign: return "FOREIGN";
    case CodeOwner::Unknown: return "unknown";
    }
    return "?";
}

NetfilterHooks enumerate_netfilter_hooks(const KernelView& view)
{
    NetfilterHooks result;
    const KRead<std::uint64_t> init_net = symbol_address(view, "init_net");
    if (!init_net) {
        result.problem = "init_net symbol not in ISF";
        return result;
    }
    result.init_net = *init_net;
    const std::string missing = missing_members(view, {{"net", "nf"},
                                                      {"netns_nf", "hooks_ipv4"},
                                                      {"nf_hook_entries", "num_hook_entries"},
                                                      {"nf_hook_entries", "hooks"},
                                                      {"nf_hook_entry", "hook"},
                                                      {"nf_hook_entry", "priv"}});
    if (!missing.empty()) {
        result.problem = "ISF lacks " + missing;
        return result;
    }
    const KRead<KernelObject> nf = KernelObject(view, "net", *init_net).embedded("nf", "netns_nf");
    if (!nf) {
        result.problem = "ISF lacks " + nf.missing();
        return result;
    }
    const CodeOwnerMap owners(view);
    result.text_range_known = owners.text_range_known();
    const std::optional<StructLayout> entry_layout = find_layout(view, "nf_hook_entry");
    const std::uint64_t entry_size = entry_layout->size();
    const std::uint64_t hooks_offset = *KernelObject(view, "nf_hook_entries", 0).offset("hooks");
    // Entries are read entry_size apart: the type must hold both pointers.
    const std::uint64_t entry_needs =
        std::max(entry_layout->offset("hook").value_or(0), entry_layout->offset("priv").value_or(0)) + 8;
    if (entry_size < entry_needs || entry_size > 4096) {
        result.problem = fmt::format("ISF type nf_hook_entry has size {}, which cannot hold its members", entry_size);
        return result;
    }
    std::uint64_t unreadable = 0;
    result.walked = true;
    for (const auto& [member, family] : {std::pair{"hooks_ipv4", "ipv4"}, std::pair{"hooks_ipv6", "ipv6"},
                                         std::pair{"hooks_arp", "arp"}, std::pair{"hooks_bridge", "bridge"}}) {
        const std::uint32_t points = std::min<std::uint32_t>(array_count(view, "netns_nf", member), 16);
        const KRead<std::uint64_t> array = nf->member_address(member);
        if (!array || points == 0)
            continue;
        for (std::uint32_t hook = 0; hook < points; ++hook) {
            const std::optional<std::uint64_t> entries = kva_read_u64(view, *array + 8 * hook);
            if (!entries) {
                ++unreadable;
                continue;
            }
            if (*entries == 0)
                continue;
            const KRead<std::uint16_t> count = KernelObject(view, "nf_hook_entries", *entries).u16("num_hook_entries");
            if (!count) {
                ++unreadable;
                continue;
            }
            const std::uint32_t n = std::min<std::uint32_t>(*count, kMaxHookEntries);
            for (std::uint32_t i = 0; i < n; ++i) {
                const KernelObject entry(view, "nf_hook_entry", *entries + hooks_offset + i * entry_size);
                NetfilterHook h;
                h.family = family;
                h.hooknum = hook;
                h.position = i;
                h.function = entry.pointer("hook").value_or(0);
                h.priv = entry.pointer("priv").value_or(0);
                const CodeLocation where = owners.locate(h.function);
                h.owner = where.owner;
                h.owner_name = where.name;
                result.hooks.push_back(std::move(h));
            }
        }
    }
    if (unreadable != 0)
        result.problem = fmt::format("{} hook tables unreadable", unreadable);
    return result;
}

std::string render_netfilter(const NetfilterHooks& hooks)
{
    std::string out = "# /sys/net/netfilter — netfilter hooks of init_net\n"
                      "# Owner: kernel (kernel text), module (a listed module's memory) or\n"
                      "# FOREIGN (neither: code the kernel does not account for).\n"
                      "#\n";
    out += fmt::format("init_net @ {:#x}\n", hooks.init_net);
    if (!hooks.problem.empty())
        out += fmt::format("; {}\n", hooks.problem);
    if (!hooks.walked)
        return out;
    if (!hooks.text_range_known)
        out += "; kernel text bounds unknown: hooks outside modules cannot be told from kernel code\n";
    out += fmt::format("\n{:<7} {:>4} {:>3}  {:<18}  {:<8} {}\n", "family", "hook", "pos", "function", "owner",
                       "where");
    std::size_t foreign = 0;
    for (const NetfilterHook& h : hooks.hooks) {
        foreign += h.owner == CodeOwner::Foreign ? 1 : 0;
        out += fmt::format("{:<7} {:>4} {:>3}  {:#018x}  {:<8} {}\n", h.family, h.hooknum, h.position, h.function,
                           code_owner_name(h.owner), h.owner_name.empty() ? "-" : h.owner_name);
    }
    out += fmt::format("\n{} hook(s), {} foreign\n", hooks.hooks.size(), foreign);
    return out;
}

std::string format_netfilter(const KernelView& view)
{
    return render_netfilter(enumerate_netfilter_hooks(view));
}

} // namespace orvik::linux
