#include "linux/integrity/module_motion.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
#include "linux/process/list_poison.hpp"
#include "linux/system/modules.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <optional>

namespace orvik::linux {

namespace {

constexpr std::int32_t kStateLive = 0;
constexpr std::int32_t kStateComing = 1;
constexpr std::int32_t kStateGoing = 2;
constexpr std::uint64_t kKernelHalf = 0xffff800000000000ULL;

// What the state says the kernel was doing.
std::string_view doing(std::int32_t state)
{
    switch (state) {
    case kStateComing: return "being loaded";
    case kStateGoing: return "being unloaded (or a failed load undone)";
    default: return "being loaded or unloaded";
    }
}

// Whether `link` (a list_head address) leads to the list: its head or the
// list node of a module of either view.
bool leads_to_list(std::uint64_t link, std::uint64_t head, std::uint64_t list_offset,
                   const std::set<std::uint64_t>& listed, const std::set<std::uint64_t>& tree)
{
    return link == head ||
           (link > list_offset && (listed.contains(link - list_offset) || tree.contains(link - list_offset)));
}

} // namespace

std::string module_view_motion(const KernelView& view, std::uint64_t module_va, bool in_list,
                               const std::set<std::uint64_t>& listed, const std::set<std::uint64_t>& tree)
{
    const std::optional<LoadedModule> module = read_module_at(view, module_va);
    if (!module || module->state == kStateLive || !is_known_module_state(module->state))
        return {};
    const std::int32_t state = module->state;
    const std::string named = fmt::format("module {} at {:#x} (state {})", shown_name(module->name), module_va,
                                          module_state_name(state));
    if (in_list)
        return fmt::format("{} is on the module list but not in the module tree: {}, between the kernel's writes "
                           "of the two",
                           named, doing(state));

    const KRead<std::uint64_t> list_offset = offset_of(view, "module", "list");
    const KRead<std::uint64_t> head = symbol_address(view, "modules");
    if (!list_offset || !head)
        return {};
    const std::uint64_t own = module_va + *list_offset;
    const std::optional<std::uint64_t> next = kva_read_u64(view, own);
    const std::optional<std::uint64_t> prev = kva_read_u64(view, own + 8);
    if (!next || !prev)
        return {};
    // Its next must lead back to the list: list_add_rcu writes it before the
    // module is reachable, and list_del_rcu keeps it.
    if (!leads_to_list(*next, *head, *list_offset, listed, tree))
        return {};
    if (*prev == kListPoison2) {
        // list_del_rcu done: only free_module (UNFORMED) or an undone load
        // (GOING, or UNFORMED before COMING) unlinks a module.
        if (state == kStateComing)
            return {};
        return fmt::format("{} is in the module tree but off the list, its own links as list_del_rcu leaves them "
                           "(prev poisoned, next at {:#x} on the list): {}, unlinked from the list before the tree",
                           named, *next, doing(state));
    }
    // Both links still name the list: the module was read before the
    // kernel unlinked it, or after it added it, and the list at the other
    // moment.
    if (*prev < kKernelHalf || *prev == own || !leads_to_list(*prev, *head, *list_offset, listed, tree))
        return {};
    // list_add_rcu adds at the head: a module still loading sits before
    // every module the list held when it was added.
    if (state == kStateComing && *prev != *head && listed.contains(*prev - *list_offset))
        return {};
    return fmt::format("{} is in the module tree but off the list while its own links still name the list "
                       "(prev {:#x}, next {:#x}): {}, the list read at another moment than the module",
                       named, *prev, *next, doing(state));
}

std::string module_at_list_break(const ModuleListWalk& walk, std::uint64_t module_va)
{
    const ModuleAtBreak* entry = walk.at_break(module_va);
    if (entry == nullptr)
        return {};
    if (entry->next && (is_list_poison1(*entry->next) || *entry->next == entry->link))
        return {};
    return fmt::format("at the module list's break, which its next links reach: it may be the module being loaded "
                       "or unloaded (next {}, prev {})",
                       entry->next ? fmt::format("{:#x}", *entry->next) : "unreadable",
                       entry->prev ? fmt::format("{:#x}", *entry->prev) : "unreadable");
}

bool module_list_trusted(const ModuleListWalk& walk)
{
    switch (walk.coverage()) {
    case ModuleListCoverage::Whole: return true;
    case ModuleListCoverage::Partial: return read_module_list_break(walk).motion;
    case ModuleListCoverage::Unusable: return false;
    }
    return false;
}

} // namespace orvik::linux
