#include "linux/integrity/check_syscall.hpp"

#include "base/log.hpp"
#include "linux/integrity/hook_text.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_array_count.hpp"
#include "symbols/kallsyms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace orvik::linux {

namespace {

constexpr std::array<std::string_view, 9> kHandlerPrefixes = {
    "__x64_sys_", "__x64_compat_sys_", "__ia32_sys_", "__ia32_compat_sys_", "__do_sys_",
    "__se_sys_",  "sys_",              "compat_sys_", "__arm64_sys_",
};

// A table is sized from the next symbol only when it is this close.
constexpr std::uint64_t kMaxTableBytes = 0xffff;

// The text range of this check: the pointer audit's, from kallsyms or the
// ISF, with the image and init text to tell kernel data from a hook.
const TextBounds& syscall_text_range(const PointerAuditCtx& ctx)
{
    if (!ctx.text.resolved)
        log::warn("check_syscall: neither kallsyms nor the ISF bound the kernel text; using fallback range "
                  "{:#x}..{:#x}",
                  kFallbackTextLo, kFallbackTextHi);
    return ctx.text;
}

// x86-64 and arm64 name their own system-call handlers so; the kernel
// fills unimplemented calls with sys_ni_syscall.
constexpr std::array<std::string_view, 2> kNativeHandlerPrefixes = {"__x64_sys_", "__arm64_sys_"};

// The largest alignment the next symbol is taken to need: the padding before
// it is shorter.
constexpr std::uint64_t kMaxNextSymbolAlign = 64;

// How many slots the table has, and how that is known.
struct SyscallTableSize {
    std::uint64_t slots = kSyscallDefaultSlots; // words read
    std::uint64_t bytes = 0; // to the next symbol; 0 when no near symbol bounds the table
    // The slots the table surely has: a NULL below is a damaged slot, NULL
    // words from here on lie past its end (padding before the next symbol).
    std::uint64_t surely = kSyscallJudgedSlots;
    bool exact = false; // `slots` is the kernel's own count
    std::string source; // how `surely` was learned

    bool bounded() const { return exact || bytes != 0; }
};

// The table's length, from the first source that has it:
// - the ISF's array type of sys_call_table, unless it merely counts the
//   space up to the next symbol (a type made from BTF does, padding
//   included);
// - NR_syscalls, as the ISF sizes the tracer's per-call arrays
//   (trace_array.enter_syscall_files);
// - the distance to the next symbol less its alignment (read from its
//   address, at most kMaxNextSymbolAlign): a NULL word closer to the next
//   symbol than that may be padding.
// A count that does not fit before the next symbol is not the table's.
SyscallTableSize size_syscall_table(const KernelView& view, const KallsymsResult& kallsyms,
                                    std::span<const std::uint64_t> by_addr, std::uint64_t table)
{
    SyscallTableSize size;
    std::uint64_t next_at = 0;
    if (const KallsymsEntry* next = find_sym_above(kallsyms, by_addr, table);
        next && next->address - table <= kMaxTableBytes) {
        size.bytes = next->address - table;
        next_at = next->address;
    }
    const std::uint64_t room = size.bytes / 8;
    const auto fits = [&](std::optional<std::uint64_t> n) {
        return n && *n != 0 && *n <= kMaxTableBytes / 8 && (size.bytes == 0 || *n <= room);
    };
    std::optional<std::uint64_t> count = symbol_array_count(view, "sys_call_table");
    if (fits(count) && *count != room) {
        size.source = "the ISF's array type of sys_call_table";
    } else {
        count = member_array_count(view, "trace_array", "enter_syscall_files");
        if (fits(count))
            size.source = "NR_syscalls, the length of trace_array.enter_syscall_files in the ISF";
    }
    if (!size.source.empty()) {
        size.exact = true;
        size.slots = size.surely = *count;
        return size;
    }
    if (size.bytes == 0) {
        size.source = "no symbol bounds the table: the slots every x86-64 kernel fills";
        return size;
    }
    const std::uint64_t align = std::min(next_at & (~next_at + 1), kMaxNextSymbolAlign);
    size.slots = room;
    size.surely = std::min(room, size.bytes > align ? (size.bytes - align) / 8 + 1 : 1);
    size.source = fmt::format("{} bytes to the next symbol, less its alignment of {} bytes", size.bytes, align);
    return size;
}

// `value` is the start of one of the kernel's own system-call handlers.
bool holds_native_handler(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                          std::uint64_t value)
{
    const KallsymsEntry* s = find_sym_below(kallsyms, by_addr, value);
    if (s == nullptr || s->address != value)
        return false;
    return s->name == "sys_ni_syscall" || std::any_of(kNativeHandlerPrefixes.begin(), kNativeHandlerPrefixes.end(),
                                                      [&](std::string_view p) { return s->name.starts_with(p); });
}

// A count the ISF gives is refused when the kernel's own handlers run
// past it: the slot of the last native handler read before the next
// symbol (or within the default slots) bounds the table from below. Returns
// the note saying so, with `size` raised; empty when the count stands.
std::string raise_count_to_handlers(const KernelView& view, const KallsymsResult& kallsyms,
                                    std::span<const std::uint64_t> by_addr, std::uint64_t table,
                                    SyscallTableSize& size)
{
    if (!size.exact)
        return {};
    const std::uint64_t limit = size.bytes != 0 ? size.bytes / 8 : std::uint64_t{kSyscallDefaultSlots};
    std::uint64_t last = 0; // one past the last native handler's slot
    for (std::uint64_t nr = size.slots; nr < limit; ++nr) {
        const std::optional<std::uint64_t> word = kva_read_u64(view, table + 8 * nr);
        if (!word)
            break;
        if (*word != 0 && holds_native_handler(kallsyms, by_addr, *word))
            last = nr + 1;
    }
    if (last <= size.slots)
        return {};
    const std::uint64_t value = kva_read_u64(view, table + 8 * (last - 1)).value_or(0);
    const KallsymsEntry* handler = find_sym_below(kallsyms, by_addr, value);
    std::string why = fmt::format("{} gives {} slots, but slot {} still holds the system-call handler {}: that count "
                                  "is refused and the table read to the last handler, {} slots",
                                  size.source, size.slots, last - 1,
                                  handler ? printable_text(handler->name) : std::string("?"), last);
    size.slots = size.surely = last;
    size.source = fmt::format("the last system-call handler in the table (the ISF's count of {} was too low)",
                              size.slots);
    return why;
}

void damage(SyscallEntry& e, std::string note)
{
    e.status = kSyscallSuspicious;
    e.damaged = true;
    e.note = std::move(note);
}

void judge(SyscallEntry& e, const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
           const TextBounds& text, std::span<const ModuleSpan> modules)
{
    const std::uint64_t v = e.target;
    const bool outside = v < text.lo || v >= text.hi;
    const std::string outside_note =
        fmt::format("entry @ {:#x} is OUTSIDE kernel text [{:#x}..{:#x}] — almost certainly hooked", v, text.lo,
                    text.hi);
    const KallsymsEntry* s = find_sym_below(kallsyms, by_addr, v);
    if (s) {
        e.symbol = printable_text(s->name);
        e.offset = v - s->address;
    }
    // A handler is code: a slot leading below the kernel's addresses or
    // into the image's data holds no handler at all.
    if (v < kPtrCanonicalLow) {
        damage(e, fmt::format("entry @ {:#x} is no kernel address — a damaged slot, not a handler", v));
        return;
    }
    if (outside && in_kernel_image_data(text, v)) {
        damage(e, fmt::format("entry @ {:#x} points into the kernel image outside its code (at {}): kernel data, "
                              "not a handler — a damaged slot",
                              v, s ? fmt::format("{}{}", e.symbol, e.offset ? fmt::format(" +{:#x}", e.offset) : "")
                                   : std::string("no symbol")));
        return;
    }
    if (s) {
        if (outside) {
            e.status = kSyscallHooked;
            e.note = outside_note;
        } else if (e.offset <= kPtrMaxSymbolDistance && name_is_syscall_handler(s->name)) {
            e.status = kSyscallOk;
        } else if (e.offset <= kPtrMaxSymbolDistance) {
            e.status = kSyscallSuspicious;
            e.note = fmt::format("resolved symbol `{}` doesn't match a syscall-handler naming pattern", e.symbol);
        } else {
            e.status = kSyscallSuspicious;
            e.note = fmt::format("{} away from nearest kallsyms symbol ({}) — likely outside any known function",
                                 e.offset, e.symbol);
        }
    } else if (outside) {
        e.status = kSyscallHooked;
        e.note = outside_note;
    } else {
        e.status = kSyscallSuspicious;
        e.note = "kallsyms can't resolve a containing symbol";
    }
    if (outside) {
        e.in_module_area = v >= kModuleAreaLo && v < kModuleAreaHi;
        const ModuleSpan* span = find_module_span(modules, v);
        if (span && span->listed) {
            e.module = span->name;
            e.note += fmt::format("; inside module `{}`", span->name);
        } else if (span) {
            e.tree_module = span->name;
            e.note += fmt::format("; in module memory that no listed module owns: module `{}`, which the module "
                                  "tree holds and the module list does not",
                                  span->name);
        } else if (e.in_module_area) {
            e.note += "; in module memory that no listed module owns";
        }
    }
}

} // namespace

bool name_is_syscall_handler(std::string_view name)
{
    return std::any_of(kHandlerPrefixes.begin(), kHandlerPrefixes.end(),
                       [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<SyscallEntry> check_syscall_table(const KernelView& view, std::string* unavailable, std::string* note)
{
    std::string ignored;
    std::string& reason = unavailable ? *unavailable : ignored;
    reason.clear();
    if (note)
        note->clear();
    if (std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("check_syscall: {}", why);
        reason = std::move(why);
        return {};
    }
    const KallsymsResult& kallsyms = *view.kallsyms;
    // kallsyms hold running addresses; the ISF's (moved by the KASLR shift)
    // is the second choice.
    std::uint64_t table = 0;
    if (const KallsymsEntry* e = find_symbol(kallsyms, "sys_call_table"))
        table = e->address;
    if (table == 0)
        table = resolve_symbol_address(view, "sys_call_table");
    if (table == 0) {
        log::warn("check_syscall: kallsyms lacks `sys_call_table`");
        reason = "kallsyms does not contain sys_call_table";
        return {};
    }

    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    const std::span<const std::uint64_t> by_addr(ctx.by_addr);
    SyscallTableSize size = size_syscall_table(view, kallsyms, by_addr, table);
    if (std::string raised = raise_count_to_handlers(view, kallsyms, by_addr, table, size); !raised.empty()) {
        log::warn("check_syscall: {}", raised);
        if (note)
            *note = std::move(raised);
    }
    log::info("check_syscall: sys_call_table size = {} bytes ({} entries)", size.bytes, size.slots);
    const TextBounds& text = syscall_text_range(ctx);
    log::info("check_syscall: sys_call_table={:#x} text=[{:#x}..{:#x}]", table, text.lo, text.hi);

    // The words first: where the handlers end tells how far a table of
    // unknown length surely runs.
    std::vector<std::optional<std::uint64_t>> words;
    words.reserve(size.slots);
    for (std::uint64_t nr = 0; nr < size.slots; ++nr) {
        words.push_back(kva_read_u64(view, table + 8ULL * nr));
        if (!words.back()) {
            log::debug("check_syscall: read failed at nr={}", nr);
            // A table of unknown length may simply end here.
            if (!size.bounded()) {
                words.pop_back();
                break;
            }
        }
    }
    if (!size.exact) {
        // Every slot up to the last one in use belongs to the table: up to
        // the last non-null word before the next symbol, or, with nothing
        // to bound the table, up to the last native system-call handler.
        std::uint64_t last = 0;
        for (std::uint64_t nr = 0; nr < words.size(); ++nr)
            if (words[nr] && *words[nr] != 0 &&
                (size.bounded() || holds_native_handler(kallsyms, by_addr, *words[nr])))
                last = nr + 1;
        if (last > size.surely) {
            size.surely = last;
            log::info("check_syscall: slots in use up to nr={}", last - 1);
        }
    }
    log::info("check_syscall: {} slots surely in the table ({})", size.surely, size.source);

    std::vector<SyscallEntry> entries;
    entries.reserve(words.size());
    std::uint64_t non_null = 0;
    std::uint64_t canonical = 0;
    std::uint64_t unreadable = 0;
    // The words judged for being a table at all: every word up to the
    // table's bound, padding included; without a bound, the slots it surely has.
    const std::uint64_t judged = size.bounded() ? words.size() : size.surely;
    for (std::uint32_t nr = 0; nr < words.size(); ++nr) {
        const bool inside = nr < size.surely;
        const bool counted = nr < judged;
        SyscallEntry e;
        e.nr = nr;
        if (!words[nr]) {
            unreadable += counted ? 1 : 0;
            e.symbol = "<unreadable>";
            damage(e, fmt::format("the slot at {:#x} could not be read — a damaged or missing table, not an "
                                  "unused slot",
                                  table + 8ULL * nr));
            entries.push_back(std::move(e));
            continue;
        }
        e.target = *words[nr];
        if (e.target == 0 && !inside) {
            e.symbol = "<unused>";
            e.note = size.bounded()
                         ? "NULL after the last handler, before the next symbol: alignment padding past the table"
                         : "NULL past the slots every kernel fills, in a table of unknown size";
        } else if (e.target == 0) {
            e.symbol = "<null>";
            damage(e, fmt::format("NULL — the kernel fills every slot (unimplemented calls lead to sys_ni_syscall): "
                                  "a damaged slot, not an unused one{}",
                                  size.exact ? fmt::format(" (the table has {} slots: {})", size.slots, size.source)
                                             : std::string()));
        } else {
            non_null += counted ? 1 : 0;
            canonical += counted && e.target >= kPtrCanonicalLow ? 1 : 0;
            judge(e, kallsyms, by_addr, text, ctx.modules);
            if (!e.module.empty() || !e.tree_module.empty())
                if (auto named = resolve_module_symbol(view, ctx, e.target)) {
                    e.module_symbol = std::move(named->first);
                    e.module_symbol_offset = named->second;
                }
        }
        entries.push_back(std::move(e));
    }
    // The kernel fills every slot (unimplemented calls point at
    // sys_ni_syscall): a table mostly null, or mostly not kernel addresses,
    // is not the table, and auditing it would prove nothing.
    const std::uint64_t seen = std::min<std::uint64_t>(entries.size(), judged);
    if (seen != 0 && unreadable == seen) {
        reason = fmt::format("sys_call_table at {:#x} could not be read", table);
        log::warn("check_syscall: {}", reason);
        return {};
    }
    if (seen != 0 && canonical * 4 < seen * 3) {
        reason = fmt::format("sys_call_table at {:#x} does not look like the system-call table: only {} of {} slots "
                             "hold a kernel address ({} null{}), where the kernel fills every slot",
                             table, canonical, seen, seen - non_null - unreadable,
                             unreadable != 0 ? fmt::format(", {} unreadable", unreadable) : std::string());
        log::warn("check_syscall: {}", reason);
        return {};
    }
    if (entries.empty()) {
        reason = size.slots == 0 ? fmt::format("sys_call_table at {:#x} holds no slot before the next symbol", table)
                            : fmt::format("sys_call_table at {:#x} could not be read", table);
        log::warn("check_syscall: {}", reason);
        return {};
    }
    log::info("check_syscall: {} entries checked", entries.size());
    return entries;
}

std::string render_check_syscall(std::span<const SyscallEntry> entries, std::string_view unavailable,
                                 std::string_view note)
{
    if (entries.empty())
        return fmt::format("; check_syscall: unavailable: {}.\n; No syscall-hook conclusion was made from this "
                           "source.\n",
                           unavailable.empty() ? "could not recover a usable sys_call_table" : unavailable);
    std::size_t counts[3] = {0, 0, 0};
    for (const SyscallEntry& e : entries)
        ++counts[std::min<std::uint32_t>(e.status, 2)];
    std::string out;
    out.reserve(64 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# check_syscall — sys_call_table integrity check\n"
                   "# {} entries scanned: {} OK, {} SUSPICIOUS, {} ★ HOOKED\n"
                   "# (HOOKED = entry points outside the kernel-text range; that's\n"
                   "#  unambiguous rootkit behaviour. SUSPICIOUS = inside text but\n"
                   "#  the symbol name doesn't match a syscall-handler convention.)\n"
                   "#\n"
                   "# nr   entry_addr           status      resolved_symbol (+offset)\n"
                   "# --- -------------------- ----------- -------------------------\n",
                   entries.size(), counts[0], counts[1], counts[2]);
    if (!note.empty())
        fmt::format_to(it, "# note: {}.\n#\n", note);
    std::vector<const SyscallEntry*> order;
    order.reserve(entries.size());
    for (const SyscallEntry& e : entries)
        order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const SyscallEntry* a, const SyscallEntry* b) { return a->status > b->status; });
    for (const SyscallEntry* e : order) {
        const char* status = e->status >= kSyscallHooked      ? "★ HOOKED  "
                             : e->status == kSyscallSuspicious ? "  SUSPICIOUS"
                                                               : "  OK       ";
        const std::string symbol = format_hook_target(HookTarget{
            e->symbol, e->offset, e->module, e->tree_module, e->in_module_area, e->module_symbol,
            e->module_symbol_offset, e->status == kSyscallHooked});
        fmt::format_to(it, "  {:>3}  {:#018x}  {}  {}\n", e->nr, e->target, status, symbol);
        if (e->status != kSyscallOk && !e->note.empty())
            fmt::format_to(it, "        └── {}\n", e->note);
    }
    return out;
}

std::string format_check_syscall(const KernelView& view)
{
    std::string reason;
    std::string note;
    const std::vector<SyscallEntry> entries = check_syscall_table(view, &reason, &note);
    return render_check_syscall(entries, reason, note);
}

} // namespace orvik::linux
