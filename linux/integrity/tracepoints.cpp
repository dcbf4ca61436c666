#include "linux/integrity/tracepoints.hpp"

#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/hook_text.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

namespace orvik::linux {

bool tracepoint_prio_plausible(std::int32_t prio)
{
    return prio == std::numeric_limits<std::int32_t>::min() || prio == std::numeric_limits<std::int32_t>::max() ||
           (prio >= -kTracepointPrioMax && prio <= kTracepointPrioMax);
}

std::vector<TracepointInfo> enumerate_active_tracepoints(const KernelView& view, std::string* unavailable)
{
    std::string ignored;
    std::string& reason = unavailable ? *unavailable : ignored;
    reason.clear();
    if (std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("tracepoints: {} — skipping", why);
        reason = std::move(why);
        return {};
    }
    std::uint64_t funcs_off = kTracepointFuncsFallback;
    const auto name_off = offset_of(view, "tracepoint", "name");
    const auto isf_funcs = offset_of(view, "tracepoint", "funcs");
    if (name_off && isf_funcs) {
        funcs_off = *isf_funcs;
        log::info("tracepoint: ISF struct tracepoint: name@{:#x} funcs@{:#x}", *name_off, funcs_off);
    } else {
        log::warn("tracepoint: ISF lacks struct tracepoint — using fallback offsets name@0 funcs@0x40");
    }
    const std::uint64_t func_off = offset_of(view, "tracepoint_func", "func").value_or(0);
    // The priority each probe was registered with, when the ISF has it (or
    // has no tracepoint_func at all: then at its usual place).
    const KRead<std::uint64_t> isf_prio = offset_of(view, "tracepoint_func", "prio");
    const bool prio_known = isf_prio || isf_prio.error() == KReadError::MissingType;
    const std::uint64_t prio_off = isf_prio.value_or(kTracepointPrioFallback);
    const std::uint64_t name_at = name_off.value_or(0);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;

    std::vector<TracepointInfo> out;
    std::size_t scanned = 0;
    // Tracepoints whose structure carries their own name: the table rule.
    std::size_t named = 0;
    for (const KallsymsEntry& entry : view.kallsyms->entries) {
        if (scanned >= kTracepointScanMax)
            break;
        if (entry.name.size() <= kTracepointPrefix.size() || !entry.name.starts_with(kTracepointPrefix))
            continue;
        ++scanned;
        const std::string_view name = std::string_view(entry.name).substr(kTracepointPrefix.size());
        if (const std::optional<std::uint64_t> name_va = kva_read_u64(view, entry.address + name_at))
            named += *name_va >= kKernelHalfStart && kva_read_cstr(view, *name_va, name.size() + 1) == name;
        const std::optional<std::uint64_t> funcs = kva_read_u64(view, entry.address + funcs_off);
        if (!funcs || *funcs == 0)
            continue;
        TracepointInfo tp;
        tp.name = std::string(name);
        tp.tp_va = entry.address;
        tp.funcs_va = *funcs;
        const auto damaged = [&](PtrAudit audit) {
            TracepointHandler h;
            h.audit = std::move(audit);
            h.func_va = h.audit.value;
            tp.handlers.push_back(std::move(h));
        };
        // The array as a whole is damaged (no handler of its own to blame).
        const auto damaged_array = [&](std::uint64_t value, std::string note) {
            PtrAudit a;
            a.slot = "tracepoint_handler";
            a.value = value;
            a.status = kPtrSuspicious;
            a.damaged = true;
            a.note = std::move(note);
            damaged(std::move(a));
        };
        bool bad_prio = false;
        // The array is allocated in kernel memory and ends at a NULL func
        // (read up to the cap).
        bool ended = false;
        if (tp.funcs_va < kKernelHalfStart) {
            damaged_array(tp.funcs_va, fmt::format("the funcs array pointer {:#x} is no kernel address — a damaged "
                                                   "tracepoint",
                                                   tp.funcs_va));
            ended = true;
        }
        for (std::size_t k = 0; k < kTracepointHandlersMax && !ended; ++k) {
            const std::uint64_t at = tp.funcs_va + func_off + kTracepointFuncSize * k;
            const std::optional<std::uint64_t> func = kva_read_u64(view, at);
            if (!func) {
                PtrAudit a = unreadable_slot("tracepoint_handler", at);
                a.note = fmt::format("the funcs array at {:#x} could not be read (entry {}) — a damaged "
                                     "tracepoint, not one without handlers",
                                     tp.funcs_va, k);
                damaged(std::move(a));
                ended = true;
                break;
            }
            if (*func == 0) {
                ended = true;
                break;
            }
            TracepointHandler h;
            h.func_va = *func;
            h.data = kva_read_u64(view, at + 8).value_or(0);
            h.audit = classify_kernel_ptr(view, ctx, "tracepoint_handler", h.func_va);
            // After garbage, what follows is no array either.
            ended = h.audit.damaged;
            tp.handlers.push_back(std::move(h));
            // A probe's priority is a small number, or one of the kernel's
            // two extremes: anything else is no tracepoint_func entry.
            const std::uint64_t entry_at = tp.funcs_va + kTracepointFuncSize * k;
            const std::optional<std::uint32_t> prio =
                prio_known ? kva_read_u32(view, entry_at + prio_off) : std::nullopt;
            if (prio && !bad_prio && !ended && !tracepoint_prio_plausible(static_cast<std::int32_t>(*prio))) {
                bad_prio = true;
                damaged_array(0, fmt::format("entry {} of the funcs array at {:#x} has the priority {} ({:#x}), which "
                                          "no probe is registered with: a damaged tracepoint_func array",
                                          k, tp.funcs_va, static_cast<std::int32_t>(*prio), *prio));
            }
        }
        // Well-formed entries up to the bound, and more after it: the
        // entries past the bound (a hook among them maybe) were not read.
        if (!ended) {
            const std::uint64_t at = tp.funcs_va + func_off + kTracepointFuncSize * kTracepointHandlersMax;
            const std::optional<std::uint64_t> func = kva_read_u64(view, at);
            tp.cut = !func || *func != 0;
            if (tp.cut)
                log::warn("tracepoints: {}: the funcs array at {:#x} runs past {} entries; the rest not read",
                          printable_text(tp.name), tp.funcs_va, kTracepointHandlersMax);
        }
        out.push_back(std::move(tp));
    }
    log::info("tracepoints: scanned {} `__tracepoint_*` symbols; {} have ≥1 handler attached", scanned, out.size());
    // The tracepoints read must be tracepoints: each names itself. Without
    // them no conclusion about handlers can be drawn.
    if (scanned == 0) {
        reason = "kallsyms name no `__tracepoint_*` symbol";
    } else if (named * 4 < scanned * 3) {
        reason = fmt::format("only {} of {} `__tracepoint_*` structures carry their own name: what was read is not "
                             "the tracepoints (damaged, or a wrong struct tracepoint layout)",
                             named, scanned);
    }
    if (!reason.empty()) {
        log::warn("tracepoints: {}", reason);
        return {};
    }
    return out;
}

std::string tracepoints_partial(std::span<const TracepointInfo> tracepoints)
{
    std::size_t cut = 0;
    const TracepointInfo* first = nullptr;
    for (const TracepointInfo& tp : tracepoints)
        if (tp.cut) {
            first = first ? first : &tp;
            ++cut;
        }
    if (cut == 0)
        return {};
    return fmt::format("the handler array of {} tracepoint(s) (first: {}) runs past {} well-formed entries; entries "
                       "past {} not read",
                       cut, printable_text(first->name), kTracepointHandlersMax, kTracepointHandlersMax);
}

std::string tracepoint_symbols_cut(const KernelView& view)
{
    if (view.kallsyms == nullptr || !view.kallsyms->ok)
        return {};
    std::size_t symbols = 0;
    for (const KallsymsEntry& entry : view.kallsyms->entries)
        symbols += entry.name.size() > kTracepointPrefix.size() && entry.name.starts_with(kTracepointPrefix);
    if (symbols <= kTracepointScanMax)
        return {};
    return fmt::format("kallsyms name {} `__tracepoint_*` symbols; the {} past the first {} were not read", symbols,
                       symbols - kTracepointScanMax, kTracepointScanMax);
}

std::string tracepoints_partial(const KernelView& view, std::span<const TracepointInfo> tracepoints)
{
    std::string why = tracepoint_symbols_cut(view);
    if (std::string arrays = tracepoints_partial(tracepoints); !arrays.empty())
        why += (why.empty() ? "" : "; ") + arrays;
    return why;
}

std::string render_tracepoints(std::span<const TracepointInfo> tracepoints, std::string_view unavailable,
                               std::string_view symbols_cut)
{
    std::size_t hooked = 0;
    std::size_t suspicious = 0;
    for (const TracepointInfo& tp : tracepoints)
        for (const TracepointHandler& h : tp.handlers) {
            hooked += h.audit.status == kPtrHooked;
            suspicious += h.audit.status == kPtrSuspicious;
        }
    std::string out;
    out.reserve(8 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# /sys/vavuvero/tracepoints.txt — kernel tracepoints with active\n"
                   "# handlers. Walks every `__tracepoint_*` symbol from kallsyms and\n"
                   "# reads its `tracepoint.funcs` array. Each handler is\n"
                   "# classify_ptr-audited against kernel-text bounds + kallsyms\n"
                   "# handler-name conventions.\n"
                   "#\n"
                   "# {} tracepoint(s) with handlers; {} handler(s) flagged HOOKED.\n"
                   "#\n"
                   "# tracepoint                          tp_va             func_va           audit\n"
                   "# ----------------------------------+----------------+----------------+--------\n",
                   tracepoints.size(), hooked);
    if (suspicious != 0)
        fmt::format_to(it, "# {} handler(s) SUSPICIOUS (damaged or not kernel code; notes below).\n", suspicious);
    if (!unavailable.empty()) {
        fmt::format_to(it, "; tracepoints: unavailable: {}.\n; No tracepoint conclusion was made from this source.\n",
                       unavailable);
        return out;
    }
    out += partial_line(symbols_cut);
    out += partial_line(tracepoints_partial(tracepoints));
    if (tracepoints.empty()) {
        out += "; no tracepoints have handlers (clean kernel) — or ISF\n"
               "; lacks `struct tracepoint`; check the warn-level log.\n";
        return out;
    }
    for (const TracepointInfo& tp : tracepoints) {
        bool first = true;
        for (const TracepointHandler& h : tp.handlers) {
            const char* verdict = h.audit.status == kPtrHooked       ? "* HOOKED"
                                  : h.audit.status == kPtrSuspicious ? "  SUSP. "
                                                                     : "  ok    ";
            fmt::format_to(it, "  {:<34}  {:#018x}  {:#018x}  {}  {}\n",
                           first ? shown_prefix(printable_text(tp.name), 34) : std::string(),
                           tp.tp_va, h.func_va, verdict, format_ptr_symbol(h.audit, "?", "+"));
            if (h.audit.status == kPtrSuspicious && !h.audit.note.empty())
                fmt::format_to(it, "      └── {}\n", h.audit.note);
            first = false;
        }
        if (tp.cut)
            fmt::format_to(it, "      └── PARTIAL: entries past {} not read\n", kTracepointHandlersMax);
    }
    return out;
}

std::string format_tracepoints(const KernelView& view)
{
    std::string reason;
    const std::vector<TracepointInfo> tracepoints = enumerate_active_tracepoints(view, &reason);
    return render_tracepoints(tracepoints, reason, tracepoint_symbols_cut(view));
}

} // namespace orvik::linux
