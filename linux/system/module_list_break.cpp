#include "linux/system/module_list_break.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
#include "memory/kernel_address_space.hpp"

#include <fmt/format.h>

namespace orvik::linux {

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
        if (gap.met_head && gap.lost_next == std::uint64_t{0})
            return damage("the list's head names nothing (its next is 0; list_add_rcu and list_del_rcu write it "
                          "with an entry or the head itself)");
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
    if (target != nullptr && target->next && is_list_poison1(*target->next))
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

} // namespace orvik::linux
