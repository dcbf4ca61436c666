#include "linux/integrity/tty_check.hpp"

#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "linux/integrity/hook_text.hpp"
#include "linux/integrity/hook_walk.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace orvik::linux {

namespace {

constexpr TtyOpsSlot kTtyOpsSlots[] = {
    {"lookup", "lookup"},
    {"install", "install"},
    {"remove", "remove"},
    {"open", "open"},
    {"close", "close"},
    {"shutdown", "shutdown"},
    {"cleanup", "cleanup"},
    {"write", "write"},
    {"put_char", "put_char"},
    {"flush_chars", "flush_chars"},
    {"write_room", "write_room"},
    {"chars_in_buffer", "chars_in_buffer"},
    {"ioctl", "ioctl"},
    {"compat_ioctl", "compat_ioctl"},
    {"set_termios", "set_termios"},
    {"throttle", "throttle"},
    {"unthrottle", "unthrottle"},
    {"stop", "stop"},
    {"start", "start"},
    {"hangup", "hangup"},
    {"break_ctl", "break_ctl"},
    {"flush_buffer", "flush_buffer"},
    {"ldisc_ok", "ldisc_ok"},
    {"set_ldisc", "set_ldisc"},
    {"wait_until_sent", "wait_until_sent"},
    {"send_xchar", "send_xchar"},
    {"tiocmget", "tiocmget"},
    {"tiocmset", "tiocmset"},
    {"resize", "resize"},
    {"get_icount", "get_icount"},
    {"get_serial", "get_serial"},
    {"set_serial", "set_serial"},
    {"show_fdinfo", "show_fdinfo"},
    {"poll_init", "poll_init"},
    {"poll_get_char", "poll_get_char"},
    {"poll_put_char", "poll_put_char"},
    {"proc_show", "proc_show"},
};

constexpr std::uint64_t kTtyNameMax = 32;

// The operations every terminal driver provides: a driver cannot be opened,
// released or written to without them.
bool is_required_tty_op(std::string_view label)
{
    return label == "open" || label == "close" || label == "write";
}

struct SlotAt {
    std::string label;
    std::uint64_t offset = 0;
};

// The slots the ISF describes, in table order.
std::vector<SlotAt> resolve_slots(const KernelView& view)
{
    std::vector<SlotAt> slots;
    const std::optional<StructLayout> ops = find_layout(view, "tty_operations");
    if (!ops)
        return slots;
    for (const TtyOpsSlot& s : kTtyOpsSlots)
        if (const std::optional<std::uint64_t> off = ops->offset(s.member))
            slots.push_back({std::string(s.label), *off});
    return slots;
}

std::string cut_reason() { return fmt::format("the driver list was cut after {} drivers", kTtyDriverCap); }

TtyCheck unavailable(std::string reason)
{
    TtyCheck check;
    check.unavailable = std::move(reason);
    return check;
}

} // namespace

std::span<const TtyOpsSlot> tty_ops_slots() { return kTtyOpsSlots; }

TtyCheck check_tty_drivers(const KernelView& view)
{
    if (const std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("tty_check: kallsyms not extracted");
        return unavailable(fmt::format("unavailable: {}; tty operations were not audited", why));
    }
    const std::uint64_t head = resolve_symbol_address(view, "tty_drivers");
    if (head == 0) {
        log::warn("tty_check: ISF lacks tty_drivers");
        return unavailable("unavailable: neither the ISF nor kallsyms names `tty_drivers`; tty operations were not "
                           "audited");
    }
    if (const std::string missing = missing_members(
            view, {{"tty_driver", "tty_drivers"}, {"tty_driver", "ops"}, {"tty_driver", "name"},
                   {"tty_driver", "driver_name"}});
        !missing.empty()) {
        log::warn("tty_check: ISF missing tty_driver field — {}", missing);
        return unavailable(fmt::format("unavailable: the ISF lacks {}; tty operations were not audited", missing));
    }
    const std::vector<SlotAt> slots = resolve_slots(view);
    if (!kva_read_u64(view, head)) {
        log::warn("tty_check: can't read tty_drivers list head");
        return unavailable(fmt::format("unavailable: the `tty_drivers` list head @ {:#x} cannot be read; tty "
                                       "operations were not audited",
                                       head));
    }
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    if (!ctx.unavailable.empty())
        return unavailable(fmt::format("unavailable: {}; tty operations were not audited", ctx.unavailable));

    TtyCheck check;
    const std::uint64_t link_off = offset_of(view, "tty_driver", "tty_drivers").value_or(0);
    // A registered driver lies in kernel memory, its link readable; a link
    // to anything else is no driver, and nothing is made up from it.
    std::uint64_t stray = 0;
    const KernelListResult walked = walk_kernel_list(
        view, head, "tty_driver", "tty_drivers",
        [&](const KernelObject& driver) {
            const std::uint64_t link = driver.address() + link_off;
            if (link < kKernelHalfStart || !kva_read_u64(view, link)) {
                stray = link;
                return WalkStep::Stop;
            }
            TtyDriverAudit record;
            record.driver = driver.address();
            record.driver_name = driver.c_string("driver_name", kTtyNameMax).value_or(std::string());
            record.name = driver.c_string("name", kTtyNameMax).value_or(std::string());
            const KRead<std::uint64_t> ops = driver.pointer("ops");
            record.ops = ops.value_or(0);
            if (!ops) {
                record.slots.push_back(
                    unreadable_slot("ops", driver.member_address("ops").value_or(driver.address())));
            } else if (record.ops == 0) {
                PtrAudit none;
                none.slot = "ops";
                none.status = kPtrNull;
                require_filled(none, "a registered driver is opened through its operations table");
                record.slots.push_back(std::move(none));
            } else {
                record.slots.reserve(slots.size());
                for (const SlotAt& slot : slots) {
                    const std::uint64_t at = record.ops + slot.offset;
                    const std::optional<std::uint64_t> value = kva_read_u64(view, at);
                    PtrAudit audit = value ? classify_kernel_ptr(view, ctx, slot.label, *value)
                                           : unreadable_slot(slot.label, at);
                    // Drivers leave the operations they lack NULL; the ones
                    // every terminal has cannot be.
                    if (is_required_tty_op(slot.label))
                        require_filled(audit, "every tty driver opens, closes and writes");
                    record.slots.push_back(std::move(audit));
                }
            }
            check.drivers.push_back(std::move(record));
            return WalkStep::Continue;
        },
        kTtyDriverCap);
    // The driver list is a ring through `tty_drivers`. One damaged before
    // coming back to its head keeps the drivers read before the damage: a
    // rootkit that breaks the link after its own driver must not take that
    // driver out of the verdict. A list of which not one driver could be
    // read is no list at all.
    const std::string damage =
        stray != 0 ? fmt::format("links to {:#x}, which is no tty driver (not readable kernel memory)", stray)
                   : walk_damage(walked.walk, WalkEnd::Head, "driver", link_off);
    if (!damage.empty()) {
        log::warn("tty_check: the tty_drivers list {} after {} driver(s)", damage, check.drivers.size());
        if (check.drivers.empty())
            return unavailable(fmt::format("unavailable: the `tty_drivers` list @ {:#x} {} at its first driver; "
                                           "tty operations were not audited",
                                           head, damage));
        check.damaged = fmt::format("the `tty_drivers` list @ {:#x} is damaged: it {} after {} driver(s) instead "
                                    "of coming back to its head; the drivers before were audited, any after were "
                                    "not read",
                                    head, damage, check.drivers.size());
    }
    // Drivers of which not one operation is a kernel function are not the
    // drivers (a list through zeroed or foreign memory): nothing is audited.
    const auto has_code = [](const TtyDriverAudit& d) {
        return std::any_of(d.slots.begin(), d.slots.end(),
                           [](const PtrAudit& a) { return a.status == kPtrOk || a.status == kPtrHooked; });
    };
    if (!slots.empty() && !check.drivers.empty() && std::none_of(check.drivers.begin(), check.drivers.end(), has_code))
        return unavailable(fmt::format("unavailable: none of the {} driver(s) on the `tty_drivers` list @ {:#x} has "
                                       "an operations table holding a kernel function (all null, unreadable or not "
                                       "kernel code): they are not the drivers; tty operations were not audited",
                                       check.drivers.size(), head));
    check.walk_cut = walked.walk.end == WalkEnd::Cap;
    if (check.walk_cut)
        log::warn("tty_check: tty_drivers list cut at {} drivers", walked.walk.visited);
    log::info("tty_check: audited {} tty drivers", check.drivers.size());
    return check;
}

std::string TtyCheck::partial() const { return hook_walk_partial(walk_cut, cut_reason(), damaged); }

std::vector<TtyDriverAudit> audit_tty_drivers(const KernelView& view)
{
    return check_tty_drivers(view).drivers;
}

std::string render_tty_check(const TtyCheck& check)
{
    std::size_t slots = 0, hooked = 0, suspicious = 0;
    for (const TtyDriverAudit& d : check.drivers)
        for (const PtrAudit& a : d.slots) {
            ++slots;
            hooked += a.status == kPtrHooked;
            suspicious += a.status == kPtrSuspicious;
        }
    std::string out;
    out.reserve(16384);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# tty_check — every tty_driver's tty_operations vtable\n"
                   "# {} driver(s) walked, {} slots audited: {} ★ HOOKED, {} SUSPICIOUS\n"
                   "# Keyloggers commonly hook tty_operations.open / ioctl / write.\n"
                   "#\n",
                   check.drivers.size(), slots, hooked, suspicious);
    if (!check.checked()) {
        fmt::format_to(it, "; {}\n", check.unavailable);
        return out;
    }
    if (check.drivers.empty()) {
        out += "; (tty_drivers list empty or unreadable)\n";
        return out;
    }
    if (check.walk_cut)
        fmt::format_to(it, "; partial: {}\n", cut_reason());
    out += partial_line(check.damaged);
    for (const TtyDriverAudit& d : check.drivers) {
        fmt::format_to(it, "\n=== {} (driver_name=\"{}\" @ {:#x}, ops @ {:#x}) ===\n",
                       d.name.empty() ? std::string("?") : printable_text(d.name), printable_text(d.driver_name),
                       d.driver, d.ops);
        for (const PtrAudit& a : d.slots) {
            if (a.status == kPtrNull) {
                fmt::format_to(it, "  {:<18}  (null)\n", a.slot);
                continue;
            }
            fmt::format_to(it, "  {:<18}  {}  {:#016x}  {}\n", a.slot, padded_status_word(a.status, 11), a.value,
                           format_ptr_name(a));
            if ((a.status == kPtrSuspicious || a.status == kPtrHooked) && !a.note.empty())
                fmt::format_to(it, "                      └── {}\n", a.note);
        }
    }
    return out;
}

std::string format_tty_check(const KernelView& view)
{
    return render_tty_check(check_tty_drivers(view));
}

} // namespace orvik::linux
