#include "linux/integrity/keyboard_notifiers.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "linux/integrity/hook_text.hpp"
#include "linux/integrity/hook_walk.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>

namespace orvik::linux {

namespace {

// Lowest address of the kernel half of the address space.
constexpr std::uint64_t kKernelHalfLow = 0xffff800000000000ULL;

struct MemberDefault {
    const char* type;
    const char* member;
    std::uint64_t fallback;
};

// In lookup order: a member the ISF lacks takes its default, and so does
// every member after it.
constexpr std::array<MemberDefault, 4> kMembers = {{
    {"atomic_notifier_head", "head", 8},
    {"notifier_block", "notifier_call", 0},
    {"notifier_block", "next", 8},
    {"notifier_block", "priority", 16},
}};

std::string cut_reason() { return fmt::format("the chain was cut after {} entries", kKbdNotifierCap); }

KbdNotifierCheck unavailable(std::string reason)
{
    KbdNotifierCheck check;
    check.unavailable = std::move(reason);
    return check;
}

} // namespace

KbdNotifierCheck check_keyboard_notifiers(const KernelView& view)
{
    if (const std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("keyboard_notifiers: kallsyms not extracted");
        return unavailable(fmt::format("unavailable: {}; keyboard notifiers were not audited", why));
    }
    const std::uint64_t list = resolve_symbol_address(view, "keyboard_notifier_list");
    if (list == 0) {
        log::warn("keyboard_notifiers: keyboard_notifier_list not found");
        return unavailable("unavailable: neither the ISF nor kallsyms names `keyboard_notifier_list`; keyboard "
                           "notifiers were not audited");
    }
    std::array<std::uint64_t, kMembers.size()> off{};
    bool defaults = false;
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        std::optional<std::uint64_t> found;
        if (!defaults)
            if (const auto at = offset_of(view, kMembers[i].type, kMembers[i].member))
                found = *at;
        defaults = defaults || !found;
        off[i] = found.value_or(kMembers[i].fallback);
    }
    const std::uint64_t head_off = off[0], call_off = off[1], next_off = off[2], priority_off = off[3];

    const std::optional<std::uint64_t> first = kva_read_u64(view, list + head_off);
    if (!first) {
        log::warn("keyboard_notifiers: can't read .head");
        return unavailable(fmt::format("unavailable: the head of `keyboard_notifier_list` @ {:#x} cannot be read; "
                                       "keyboard notifiers were not audited",
                                       list));
    }
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    if (!ctx.unavailable.empty())
        return unavailable(fmt::format("unavailable: {}; keyboard notifiers were not audited", ctx.unavailable));

    KbdNotifierCheck check;
    WalkOptions options;
    options.cap = kKbdNotifierCap;
    // A registered block lies in kernel memory and names its callback; a
    // link to anything else means the chain read is not the chain.
    std::uint64_t stray = 0;
    const WalkResult walked = walk_chain(
        *first, [&](std::uint64_t block) { return kva_read_u64(view, block + next_off); },
        [&](std::uint64_t block) {
            const std::optional<std::uint64_t> read_call =
                block >= kKernelHalfLow ? kva_read_u64(view, block + call_off) : std::nullopt;
            if (!read_call) {
                stray = block;
                return WalkStep::Stop;
            }
            KbdNotifierAudit record;
            record.block = block;
            const std::uint64_t call = *read_call;
            record.priority = static_cast<std::int32_t>(kva_read_u32(view, block + priority_off).value_or(0));
            record.audit = classify_kernel_ptr(view, ctx, fmt::format("notifier #{}", check.notifiers.size()), call);
            // The chain calls every block's callback.
            require_filled(record.audit, "the chain calls the callback of every block on it");
            check.notifiers.push_back(std::move(record));
            return WalkStep::Continue;
        },
        options);
    // A damaged chain keeps the blocks read before the damage: a rootkit
    // that breaks the link after its own block must not take that block out
    // of the verdict. A chain of which not one block could be read is no
    // chain at all.
    const std::string damage =
        stray != 0 ? fmt::format("links to {:#x}, which is no notifier block (not readable kernel memory)", stray)
                   : walk_damage(walked, WalkEnd::Null, "block");
    if (!damage.empty()) {
        log::warn("keyboard_notifiers: the chain {} after {} block(s)", damage, check.notifiers.size());
        if (check.notifiers.empty())
            return unavailable(fmt::format("unavailable: the chain of `keyboard_notifier_list` @ {:#x} {} at its "
                                           "first block; keyboard notifiers were not audited",
                                           list, damage));
        check.damaged = fmt::format("the chain of `keyboard_notifier_list` @ {:#x} is damaged: it {} after {} "
                                    "block(s); the blocks before were audited, any after were not read",
                                    list, damage, check.notifiers.size());
    }
    check.walk_cut = walked.end == WalkEnd::Cap;
    if (check.walk_cut)
        log::warn("keyboard_notifiers: chain cut at {} entries", walked.visited);
    log::info("keyboard_notifiers: {} entries in chain", check.notifiers.size());
    return check;
}

std::string KbdNotifierCheck::partial() const { return hook_walk_partial(walk_cut, cut_reason(), damaged); }

std::vector<KbdNotifierAudit> audit_keyboard_notifiers(const KernelView& view)
{
    return check_keyboard_notifiers(view).notifiers;
}

std::string render_keyboard_notifiers(const KbdNotifierCheck& check)
{
    std::size_t hooked = 0, suspicious = 0;
    for (const KbdNotifierAudit& n : check.notifiers) {
        hooked += n.audit.status == kPtrHooked;
        suspicious += n.audit.status == kPtrSuspicious;
    }
    std::string out;
    out.reserve(4096);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# keyboard_notifiers — chain of notifier_blocks called on every\n"
                   "# keyboard event. A rogue notifier_call is the classic kernel\n"
                   "# keylogger primitive.\n"
                   "#\n"
                   "# {} entries in keyboard_notifier_list: {} ★ HOOKED, {} SUSPICIOUS\n"
                   "#\n"
                   "# block_va             priority   status       notifier_call\n"
                   "# -------------------- --------- ------------ -------------\n",
                   check.notifiers.size(), hooked, suspicious);
    if (!check.checked()) {
        fmt::format_to(it, "; {}\n", check.unavailable);
        return out;
    }
    if (check.walk_cut)
        fmt::format_to(it, "; partial: {}\n", cut_reason());
    out += partial_line(check.damaged);
    for (const KbdNotifierAudit& n : check.notifiers) {
        const PtrAudit& a = n.audit;
        fmt::format_to(it, "  {:#018x}  {:>8}   {}  {:#016x}  {}\n", n.block, n.priority,
                       padded_status_word(a.status, 11), a.value,
                       format_ptr_name(a));
        if (a.status != kPtrOk && !a.note.empty())
            fmt::format_to(it, "                                          └── {}\n", a.note);
    }
    return out;
}

std::string format_keyboard_notifiers(const KernelView& view)
{
    return render_keyboard_notifiers(check_keyboard_notifiers(view));
}

} // namespace orvik::linux
