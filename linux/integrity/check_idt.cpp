#include "linux/integrity/check_idt.hpp"

#include "base/log.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace orvik::linux {

std::uint64_t decode_idt_gate(std::span<const std::uint8_t, kIdtGateSize> g)
{
    std::uint64_t h = std::uint64_t{g[0]} | std::uint64_t{g[1]} << 8 | std::uint64_t{g[6]} << 16 |
                      std::uint64_t{g[7]} << 24 | std::uint64_t{g[8]} << 32 | std::uint64_t{g[9]} << 40 |
                      std::uint64_t{g[10]} << 48 | std::uint64_t{g[11]} << 56;
    if (h != 0 && (h & (1ULL << 47)) != 0)
        h |= 0xffff000000000000ULL;
    return h;
}

std::vector<IdtEntry> audit_idt(const KernelView& view, std::string* unavailable)
{
    std::string ignored;
    std::string& reason = unavailable ? *unavailable : ignored;
    reason.clear();
    if (std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("check_idt: {}", why);
        reason = std::move(why);
        return {};
    }
    // The ISF's address moved by the KASLR shift, else kallsyms' running one.
    std::uint64_t table = 0;
    if (view.symbols != nullptr && view.kernel != nullptr)
        table = symbol_address(view, "idt_table").value_or(0);
    if (table == 0)
        if (const KallsymsEntry* e = find_symbol(*view.kallsyms, "idt_table"))
            table = e->address;
    if (table == 0) {
        log::warn("check_idt: idt_table symbol not found");
        reason = "neither the ISF nor kallsyms name idt_table";
        return {};
    }
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    log::info("check_idt: idt_table @ {:#x}", table);
    std::array<std::uint8_t, kIdtGates * kIdtGateSize> bytes{};
    if (!kva_read(view, table, bytes.data(), bytes.size())) {
        log::warn("check_idt: failed to read IDT");
        reason = fmt::format("idt_table at {:#x} could not be read", table);
        return {};
    }
    std::vector<IdtEntry> entries;
    entries.reserve(kIdtGates);
    for (std::size_t i = 0; i < kIdtGates; ++i) {
        IdtEntry e;
        e.vector = static_cast<std::uint8_t>(i);
        e.handler = decode_idt_gate(std::span<const std::uint8_t, kIdtGateSize>(bytes.data() + i * kIdtGateSize,
                                                                                 kIdtGateSize));
        e.audit = classify_kernel_ptr(view, ctx, fmt::format("vec {}", i), e.handler);
        // Linux sets every gate: an empty one is damage, not a free vector.
        require_filled(e.audit, "Linux sets all 256 gates; unused vectors lead to its spurious-interrupt entry");
        entries.push_back(std::move(e));
    }
    // Linux sets every gate (unused vectors lead to its spurious-interrupt
    // entry): a table mostly without kernel handlers is not the IDT.
    const auto kernel_handlers = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const IdtEntry& e) { return e.handler >= kPtrCanonicalLow; }));
    if (kernel_handlers < kIdtMinKernelGates) {
        reason = fmt::format("idt_table at {:#x} does not look like an interrupt table: only {} of {} gates lead to "
                             "a kernel address, where the kernel sets every gate",
                             table, kernel_handlers, kIdtGates);
        log::warn("check_idt: {}", reason);
        return {};
    }
    return entries;
}

std::string render_check_idt(std::span<const IdtEntry> entries, std::string_view unavailable)
{
    if (entries.empty())
        return fmt::format("; check_idt: unavailable: {}.\n; No interrupt-gate conclusion was made from this "
                           "source.\n",
                           unavailable.empty() ? "could not read idt_table" : unavailable);
    const auto count = [&](std::uint32_t status) {
        return std::count_if(entries.begin(), entries.end(),
                             [&](const IdtEntry& e) { return e.audit.status == status; });
    };
    std::string out;
    out.reserve(32 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# check_idt — Interrupt Descriptor Table integrity\n"
                   "# 256 entries scanned: {} ★ HOOKED, {} SUSPICIOUS\n"
                   "# (HOOKED = handler points outside kernel text;\n"
                   "#  expected names: asm_exc_*, asm_sysvec_*, irq_entries_start, …)\n"
                   "#\n"
                   "# vec  handler              status       symbol (+offset)\n"
                   "# --- -------------------- ----------- ----------------------\n",
                   count(kPtrHooked), count(kPtrSuspicious));
    for (const IdtEntry& e : entries) {
        const char* status = e.audit.status == kPtrHooked       ? "★ HOOKED   "
                             : e.audit.status == kPtrSuspicious ? "  SUSPICIOUS"
                                                                : "  OK        ";
        fmt::format_to(it, " {:>3}  {:#018x}  {}  {}\n", unsigned{e.vector}, e.handler, status,
                       format_ptr_symbol(e.audit));
        if (e.audit.status != kPtrOk && !e.audit.note.empty())
            fmt::format_to(it, "                              └── {}\n", e.audit.note);
    }
    return out;
}

std::string format_check_idt(const KernelView& view)
{
    std::string reason;
    const std::vector<IdtEntry> entries = audit_idt(view, &reason);
    return render_check_idt(entries, reason);
}

} // namespace orvik::linux
