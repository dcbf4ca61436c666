#include "linux/integrity/check_afinfo.hpp"

#include "base/log.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

namespace orvik::linux {

namespace {

constexpr std::string_view kAfinfoSyms[] = {
    "tcp4_seq_ops", "tcp6_seq_ops", "udp_seq_ops", "udp6_seq_ops",  "udplite_seq_ops",
    "udplite6_seq_ops", "arp_seq_ops", "raw_seq_ops", "unix_seq_ops", "packet_seq_ops",
};

struct SeqSlot {
    const char* name;
    std::uint64_t offset;
};

// struct seq_operations: four pointers in this order on every kernel.
constexpr SeqSlot kSeqSlots[] = {{"start", 0}, {"stop", 8}, {"next", 16}, {"show", 24}};

constexpr std::string_view kSeqOpsSuffix = "_seq_ops";

std::string table_name(std::string_view symbol)
{
    if (symbol.size() > kSeqOpsSuffix.size() && symbol.ends_with(kSeqOpsSuffix))
        symbol.remove_suffix(kSeqOpsSuffix.size());
    return std::string(symbol);
}

// The status column, each text padded to its width.
const char* status_column(std::uint32_t status)
{
    switch (status) {
    case kPtrSuspicious: return "  SUSPICIOUS";
    case kPtrHooked: return "★ HOOKED   ";
    case kPtrNull: return "  (null)    ";
    default: return "  OK        ";
    }
}

} // namespace

std::span<const std::string_view> afinfo_table_symbols() { return kAfinfoSyms; }

AfinfoCheck check_afinfo(const KernelView& view)
{
    AfinfoCheck check;
    if (const std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("check_afinfo: kallsyms not extracted");
        check.unavailable = fmt::format("unavailable: {}; /proc/net operations were not audited", why);
        return check;
    }
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    if (!ctx.unavailable.empty()) {
        check.unavailable = fmt::format("unavailable: {}; /proc/net operations were not audited", ctx.unavailable);
        return check;
    }
    std::size_t with_code = 0;
    for (const std::string_view symbol : kAfinfoSyms) {
        // kallsyms first (running addresses); the ISF names the tables too
        // when kallsyms holds no data symbols.
        const std::uint64_t table = resolve_symbol_address(view, symbol);
        if (table == 0)
            continue;
        AfinfoAudit record;
        record.name = table_name(symbol);
        record.table = table;
        bool code = false;
        for (const SeqSlot& slot : kSeqSlots) {
            const std::optional<std::uint64_t> value = kva_read_u64(view, table + slot.offset);
            PtrAudit audit = value ? classify_kernel_ptr(view, ctx, slot.name, *value)
                                   : unreadable_slot(slot.name, table + slot.offset);
            // seq_file calls all four routines of every table it is given.
            require_filled(audit, "seq_file calls start, stop, next and show of every table");
            code = code || audit.status == kPtrOk || audit.status == kPtrHooked;
            record.slots.push_back(std::move(audit));
        }
        with_code += code ? 1 : 0;
        check.tables.push_back(std::move(record));
    }
    // Tables of which not one routine is a kernel function are not the
    // tables: what was read proves nothing about hooks.
    if (check.tables.empty()) {
        check.unavailable = "unavailable: neither kallsyms nor the ISF names any /proc/net seq_operations table; "
                            "/proc/net operations were not audited";
    } else if (with_code == 0) {
        check.unavailable = fmt::format("unavailable: none of the {} /proc/net seq_operations table(s) read holds a "
                                        "kernel function (all null, unreadable or not kernel code): they are not "
                                        "the tables; /proc/net operations were not audited",
                                        check.tables.size());
        check.tables.clear();
    }
    if (!check.unavailable.empty())
        log::warn("check_afinfo: {}", check.unavailable);
    log::info("check_afinfo: audited {} /proc/net protocols", check.tables.size());
    return check;
}

std::vector<AfinfoAudit> audit_afinfo(const KernelView& view)
{
    return check_afinfo(view).tables;
}

std::string render_check_afinfo(const AfinfoCheck& check)
{
    std::size_t hooked = 0, suspicious = 0;
    for (const AfinfoAudit& t : check.tables)
        for (const PtrAudit& a : t.slots) {
            hooked += a.status == kPtrHooked;
            suspicious += a.status == kPtrSuspicious;
        }
    std::string out;
    out.reserve(8192);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# check_afinfo — /proc/net seq_operations vtable audit\n"
                   "# {} protocols audited, {} ★ HOOKED, {} SUSPICIOUS\n"
                   "# Network-stack rootkits hook seq_operations.show to hide\n"
                   "# connections from `netstat`/`ss`.\n"
                   "#\n",
                   check.tables.size(), hooked, suspicious);
    if (!check.checked()) {
        fmt::format_to(it, "; {}\n", check.unavailable);
        return out;
    }
    for (const AfinfoAudit& t : check.tables) {
        fmt::format_to(it, "\n=== {} seq_ops @ {:#x} ===\n", t.name, t.table);
        for (const PtrAudit& a : t.slots) {
            fmt::format_to(it, "  {:<6}  {}  {:#018x}  {}\n", a.slot, status_column(a.status), a.value,
                           format_ptr_symbol(a));
            if ((a.status == kPtrSuspicious || a.status == kPtrHooked) && !a.note.empty())
                fmt::format_to(it, "                                              └── {}\n", a.note);
        }
    }
    return out;
}

std::string format_check_afinfo(const KernelView& view)
{
    return render_check_afinfo(check_afinfo(view));
}

} // namespace orvik::linux
