#include "linux/integrity/module_motion.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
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

namespace {

// How an unload reads when the copy caught it.
constexpr std::string_view kUnloadCaught = "a module being unloaded (list_del_rcu, then freed after a grace period), "
                                           "its neighbours read before the unlink and its memory after the free";

// The met entry of a break, worded.
std::string met_entry(const ModuleListBreak& gap)
{
    if (gap.met_head)
        return "the list's head";
    return gap.met_name.empty() ? fmt::format("the entry at {:#x}", gap.met_module)
                                : fmt::format("{} at {:#x}", shown_name(gap.met_name), gap.met_module);
}

// The entry at the break the lost link leads to; null when none does (the
// link is 0, or names no entry the walk forward reached).
const ModuleAtBreak* lost_target(const ModuleListBreak& gap)
{
    if (!gap.lost_next || *gap.lost_next == 0)
        return nullptr;
    for (const ModuleAtBreak& entry : gap.at_break)
        if (entry.link == *gap.lost_next)
            return &entry;
    return nullptr;
}

// How the memory the lost link leads to reads.
std::string target_reads(const ModuleAtBreak* target)
{
    if (target == nullptr || !target->readable)
        return "cannot be read";
    if (target->next == std::uint64_t{0} && target->prev == std::uint64_t{0})
        return "reads 0";
    return "holds no links of an entry after it";
}

ModuleListBreakReading motion(std::string sentence) { return {true, std::move(sentence)}; }
ModuleListBreakReading damage(std::string sentence)
{
    return {false, fmt::format("{}, which no list operation writes: damage", sentence)};
}

// What the break reads as, worded without the list's partial text.
ModuleListBreakReading break_shape(const ModuleListBreak& gap)
{
    const std::string met = met_entry(gap);
    if (gap.self_link)
        return damage(fmt::format("the next link of {} names its own entry", met));
    if (gap.loops_back)
        return damage(fmt::format("the next link of {} names {:#x}, an entry the list reached before it", met,
                                  *gap.lost_next));
    if (gap.lost_next && is_list_poison_link(*gap.lost_next))
        return damage(fmt::format("the next link of {} holds list poison ({:#x}) while the list still links it", met,
                                  *gap.lost_next));
    const ModuleAtBreak* target = lost_target(gap);
    if (gap.first) {
        // The head's own next is the kernel's word: it names a module's
        // memory, in the modules area.
        if (gap.met_head && !(gap.lost_next && in_modules_area(*gap.lost_next)))
            return damage(fmt::format("the list's head names {}, outside the modules area",
                                      gap.lost_next ? fmt::format("{:#x}", *gap.lost_next) : "nothing readable"));
        return motion(fmt::format("the break is at the list's first entry ({}'s next is {}): a module being loaded "
                                  "(list_add_rcu links it at the head), its memory read before the kernel filled it "
                                  "and the head after",
                                  gap.met_head ? std::string("the head") : met,
                                  gap.lost_next ? fmt::format("{:#x}", *gap.lost_next) : "unreadable"));
    }
    if (!gap.lost_next)
        return in_modules_area(gap.met_module)
                   ? motion(fmt::format("the list words of {} cannot be read while both its neighbours name it: {}",
                                        met, kUnloadCaught))
                   : damage(fmt::format("the list words of {}, outside the modules area, cannot be read", met));
    if (*gap.lost_next == 0) {
        if (gap.met_prev == std::uint64_t{0} && in_modules_area(gap.met_module))
            return motion(fmt::format("both neighbours of {} name it while its own list words read 0: {}", met,
                                      kUnloadCaught));
        return damage(fmt::format("the next link of {} is 0 while its prev still names the entry before it", met));
    }
    if (!in_modules_area(*gap.lost_next))
        return damage(fmt::format("the next link of {} names {:#x}, outside the modules area", met, *gap.lost_next));
    // The kernel unlinks a module with list_del_rcu, which keeps its next:
    // LIST_POISON1 there is list_del's, the usual unlink of a module hiding
    // itself.
    if (target != nullptr && target->next && (*target->next == kListPoison1 || *target->next == 0x100))
        return {false, fmt::format("the next link of {} names {:#x}, an entry taken off the list by list_del (its "
                                   "next is LIST_POISON1), which the kernel's module code never uses: tampering or "
                                   "damage",
                                   met, *gap.lost_next)};
    if (target != nullptr && target->readable && target->prev == gap.met_link)
        return damage(fmt::format("the next link of {} names {:#x}, an entry whose prev names it back while the walk "
                                  "back bypasses it",
                                  met, *gap.lost_next));
    return motion(fmt::format("the next link of {} names {:#x}, module memory that {}: {}", met, *gap.lost_next,
                              target_reads(target), kUnloadCaught));
}

} // namespace

ModuleListBreakReading read_module_list_break(const ModuleListWalk& walk)
{
    if (!walk.gap)
        return {};
    ModuleListBreakReading reading = break_shape(*walk.gap);
    reading.text = fmt::format("{}; {}", walk.partial, reading.text);
    return reading;
}

std::string module_at_list_break(const ModuleListWalk& walk, std::uint64_t module_va)
{
    const ModuleAtBreak* entry = walk.at_break(module_va);
    if (entry == nullptr)
        return {};
    if (entry->next && (*entry->next == kListPoison1 || *entry->next == 0x100 || *entry->next == entry->link))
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
