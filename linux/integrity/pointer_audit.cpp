#include "linux/integrity/pointer_audit.hpp"

#include "linux/shared_lists.hpp"

#include "base/shown_name.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/module_motion.hpp"
#include "linux/system/modules.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_isf_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <set>

namespace orvik::linux {

namespace {

const KallsymsEntry* named(const KallsymsResult& kallsyms, std::string_view name)
{
    return find_symbol(kallsyms, name);
}

std::string module_where(const PtrAudit& audit)
{
    if (!audit.module.empty())
        return fmt::format("inside module `{}`", audit.module);
    if (!audit.tree_module.empty())
        return fmt::format("in module memory that no listed module owns: module `{}`, which the module tree "
                           "holds and the module list does not",
                           audit.tree_module);
    if (audit.in_module_area)
        return "in module memory that no listed module owns";
    return {};
}

} // namespace

std::string format_module_owner(std::string_view module, std::string_view tree_module, bool in_module_area)
{
    if (!module.empty())
        return fmt::format("[module {}]", module);
    if (!tree_module.empty())
        return fmt::format("[module area, no listed module; tree-only module {}]", tree_module);
    if (in_module_area)
        return "[module area, no listed module]";
    return {};
}

std::string format_hook_target(const HookTarget& t, std::string_view none, std::string_view separator)
{
    const auto with_offset = [&](std::string_view name, std::uint64_t offset) {
        return offset != 0 ? fmt::format("{}{}{:#x}", name, separator, offset) : std::string(name);
    };
    const std::string kernel = t.symbol.empty() ? std::string() : with_offset(t.symbol, t.offset);
    const std::string owner = format_module_owner(t.module, t.tree_module, t.in_module_area);
    const bool far = !t.symbol.empty() && t.outside_code && t.offset > kPtrMaxSymbolDistance;
    if (owner.empty() && !far)
        return kernel.empty() ? std::string(none) : kernel;
    // Outside the kernel's code the nearest kernel symbol is no name of the
    // target: the module's own function comes first, the kernel symbol only
    // with the word that it lies far below.
    std::string out;
    if (!t.function.empty())
        out = with_offset(t.function, t.function_offset);
    else if (owner.empty())
        out = none;
    if (!owner.empty())
        out += out.empty() ? owner : " " + owner;
    if (!kernel.empty())
        out += fmt::format(" (nearest kernel symbol {}below: {})", far ? "far " : "", kernel);
    return out;
}

std::string kallsyms_unavailable_reason(const KallsymsResult* kallsyms)
{
    if (kallsyms != nullptr && !kallsyms->ok && !kallsyms->error.empty())
        return fmt::format("kallsyms were not extracted: {}", kallsyms->error);
    if (kallsyms == nullptr || !kallsyms->ok || kallsyms->entries.empty())
        return "kallsyms were not extracted";
    // A table decoded without its offsets carries names only: every address
    // is 0 and no pointer can be placed.
    const bool any_address = std::any_of(kallsyms->entries.begin(), kallsyms->entries.end(),
                                         [](const KallsymsEntry& e) { return e.address != 0; });
    if (kallsyms->relative_base == 0 && !any_address)
        return "kallsyms hold names without addresses (relative base 0)";
    return kallsyms->address_problem;
}

AddrIndex build_addr_index(const KallsymsResult& kallsyms)
{
    AddrIndex index;
    index.by_addr.resize(kallsyms.entries.size());
    std::iota(index.by_addr.begin(), index.by_addr.end(), std::uint64_t{0});
    std::sort(index.by_addr.begin(), index.by_addr.end(), [&](std::uint64_t a, std::uint64_t b) {
        return kallsyms.entries[a].address < kallsyms.entries[b].address;
    });
    return index;
}

namespace {

// The kernel's code and image bounds from a symbol's address by name
// (kallsyms, or the ISF plus the KASLR shift): text [_stext, _etext), else
// the whole image [_text, _end); the image and the init text beside it.
template <typename AddressOf>
TextBounds text_bounds_from(const AddressOf& address_of)
{
    const auto pair = [&](std::string_view lo_name, std::string_view hi_name) -> std::optional<TextBounds> {
        const std::optional<std::uint64_t> lo = address_of(lo_name);
        const std::optional<std::uint64_t> hi = address_of(hi_name);
        if (lo && hi && *lo < *hi)
            return TextBounds{*lo, *hi, true};
        return std::nullopt;
    };
    const std::optional<TextBounds> image = pair("_text", "_end");
    std::optional<TextBounds> text = pair("_stext", "_etext");
    // Text outside its own image is no text of it.
    if (text && image && (text->lo < image->lo || text->hi > image->hi))
        text.reset();
    TextBounds b = text ? *text : image ? *image : TextBounds{};
    if (!b.resolved)
        return b;
    if (image) {
        b.image_lo = image->lo;
        b.image_hi = image->hi;
    }
    if (const std::optional<TextBounds> init = pair("_sinittext", "_einittext"))
        if (!image || (init->lo >= image->lo && init->hi <= image->hi)) {
            b.init_lo = init->lo;
            b.init_hi = init->hi;
        }
    return b;
}

} // namespace

TextBounds resolve_text_bounds(const KallsymsResult& kallsyms)
{
    return text_bounds_from([&](std::string_view name) -> std::optional<std::uint64_t> {
        const KallsymsEntry* e = named(kallsyms, name);
        return e != nullptr ? std::optional<std::uint64_t>(e->address) : std::nullopt;
    });
}

bool in_kernel_code(const TextBounds& bounds, std::uint64_t value)
{
    return (value >= bounds.lo && value < bounds.hi) || (value >= bounds.init_lo && value < bounds.init_hi);
}

bool in_kernel_image_data(const TextBounds& bounds, std::uint64_t value)
{
    return value >= bounds.image_lo && value < bounds.image_hi && !in_kernel_code(bounds, value);
}

void require_filled(PtrAudit& audit, std::string_view why)
{
    if (audit.status != kPtrNull)
        return;
    audit.status = kPtrSuspicious;
    audit.damaged = true;
    audit.note = fmt::format("NULL in a slot the kernel always fills ({}) — a damaged slot, not an unused one", why);
}

PtrAudit unreadable_slot(const std::string& slot, std::uint64_t address)
{
    PtrAudit a;
    a.slot = slot;
    a.status = kPtrSuspicious;
    a.damaged = true;
    a.note = fmt::format("the slot at {:#x} could not be read — a damaged or missing table, not an unused slot",
                         address);
    return a;
}

const KallsymsEntry* find_sym_below(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                                    std::uint64_t value)
{
    const auto it = std::upper_bound(by_addr.begin(), by_addr.end(), value, [&](std::uint64_t v, std::uint64_t pos) {
        return v < kallsyms.entries[pos].address;
    });
    if (it == by_addr.begin())
        return nullptr;
    const std::uint64_t pos = *std::prev(it);
    return pos < kallsyms.entries.size() ? &kallsyms.entries[pos] : nullptr;
}

const KallsymsEntry* find_sym_above(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                                    std::uint64_t value)
{
    const auto it = std::upper_bound(by_addr.begin(), by_addr.end(), value, [&](std::uint64_t v, std::uint64_t pos) {
        return v < kallsyms.entries[pos].address;
    });
    if (it == by_addr.end() || *it >= kallsyms.entries.size())
        return nullptr;
    return &kallsyms.entries[*it];
}

std::vector<ModuleSpan> build_module_spans(std::span<const LoadedModule> modules, bool listed)
{
    std::vector<ModuleSpan> spans;
    for (const LoadedModule& m : modules)
        for (std::size_t i = 0; i < m.mem.size(); ++i) {
            const auto& r = m.mem[i];
            if (r.base == 0 || r.size == 0 || r.base + r.size < r.base)
                continue;
            spans.push_back({r.base, r.base + r.size, shown_name(m.name), i, listed, m.module_va});
        }
    std::sort(spans.begin(), spans.end(), [](const ModuleSpan& a, const ModuleSpan& b) { return a.base < b.base; });
    return spans;
}

namespace {

// A HOOKED pointer into module `audit.module`, whose region also holds
// `address`, of a whole walk of the module list.
bool hooked_into_listed(const PtrAudit& audit, std::span<const ModuleSpan> spans, std::uint64_t address)
{
    if (audit.status != kPtrHooked || audit.module.empty())
        return false;
    const ModuleSpan* owner = find_module_span(spans, address);
    return owner != nullptr && owner->listed && owner->whole_list && owner->name == audit.module;
}

} // namespace

bool is_module_provided(const PtrAudit& audit, std::span<const ModuleSpan> spans, std::uint64_t holder)
{
    return hooked_into_listed(audit, spans, holder);
}

bool in_listed_module(const PtrAudit& audit, std::span<const ModuleSpan> spans)
{
    return hooked_into_listed(audit, spans, audit.value);
}

const ModuleSpan* find_module_span(std::span<const ModuleSpan> spans, std::uint64_t value)
{
    // Regions of a damaged list may overlap: look back from the last region
    // starting at or below the value until one holds it.
    auto it = std::upper_bound(spans.begin(), spans.end(), value,
                               [](std::uint64_t v, const ModuleSpan& s) { return v < s.base; });
    for (int steps = 0; it != spans.begin() && steps < 64; ++steps) { // bounded look-back
        --it;
        if (value < it->end)
            return &*it;
    }
    return nullptr;
}

namespace {

// The bounds from the ISF plus the measured KASLR shift; the fallback range
// when the ISF cannot give them.
TextBounds isf_text_bounds(const KernelView& view)
{
    if (view.symbols == nullptr || view.kernel == nullptr ||
        !isf_addresses_unusable(*view.symbols, *view.kernel).empty())
        return TextBounds{};
    return text_bounds_from([&](std::string_view name) -> std::optional<std::uint64_t> {
        const std::uint64_t va = isf_running_address(*view.symbols, *view.kernel, std::string(name).c_str());
        return va >= kPtrCanonicalLow ? std::optional<std::uint64_t>(va) : std::nullopt;
    });
}

PtrAudit classify_with(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                       const TextBounds& bounds, const std::string& slot, std::uint64_t value,
                       std::span<const ModuleSpan> modules)
{
    PtrAudit a;
    a.slot = slot;
    a.value = value;
    if (value == 0) {
        a.status = kPtrNull;
        a.note = "NULL — handler not implemented";
        return a;
    }
    if (value < kPtrCanonicalLow) {
        a.status = kPtrSuspicious;
        a.damaged = true;
        a.note = fmt::format("non-canonical pointer value {:#x}; source structure may be unreadable or not a "
                             "function-pointer table, so no hook conclusion is made from this slot",
                             value);
        return a;
    }
    const KallsymsEntry* below = find_sym_below(kallsyms, by_addr, value);
    if (below) {
        // kallsyms names are the dump's bytes like any other name.
        a.symbol = shown_name(below->name);
        a.offset = value - below->address;
    }
    if (in_kernel_image_data(bounds, value)) {
        a.status = kPtrSuspicious;
        a.damaged = true;
        a.note = fmt::format("entry @ {:#x} points into the kernel image outside its code (at {}): kernel data, "
                             "not a function — a damaged slot",
                             value, below ? fmt::format("{}{}", a.symbol,
                                                        a.offset != 0 ? fmt::format(" +{:#x}", a.offset) : "")
                                          : std::string("no symbol"));
        return a;
    }
    if (!bounds.resolved && !in_kernel_code(bounds, value) && value < kModuleAreaLo) {
        // The fixed range is a guess that KASLR defeats: the kernel image
        // may lie anywhere in its mapping.
        a.status = kPtrSuspicious;
        a.note = fmt::format("entry @ {:#x} lies outside the fixed range [{:#x}..{:#x}] but inside the kernel image "
                             "mapping, and neither kallsyms nor the ISF bound the kernel text; not judged HOOKED",
                             value, bounds.lo, bounds.hi);
        return a;
    }
    if (!in_kernel_code(bounds, value)) {
        a.status = kPtrHooked;
        a.in_module_area = value >= kModuleAreaLo && value < kModuleAreaHi;
        if (const ModuleSpan* span = find_module_span(modules, value))
            (span->listed ? a.module : a.tree_module) = span->name;
        a.note = fmt::format("entry @ {:#x} is OUTSIDE kernel text [{:#x}..{:#x}]", value, bounds.lo, bounds.hi);
        if (const std::string where = module_where(a); !where.empty())
            a.note += fmt::format(" — {}", where);
        return a;
    }
    if (!below) {
        a.status = kPtrSuspicious;
        a.note = "kallsyms can't resolve a containing symbol";
    } else if (a.offset > kPtrMaxSymbolDistance) {
        a.status = kPtrSuspicious;
        a.note = fmt::format("{:#x} bytes past nearest symbol — outside any known function", a.offset);
    }
    return a;
}

} // namespace

PtrAudit classify_ptr(const KallsymsResult& kallsyms, const AddrIndex& index, const TextBounds& bounds,
                      const std::string& slot, std::uint64_t value, std::span<const ModuleSpan> modules)
{
    // An index made over another table would name foreign entries.
    const bool matches = index.by_addr.size() == kallsyms.entries.size();
    const std::span<const std::uint64_t> by_addr = matches ? std::span<const std::uint64_t>(index.by_addr)
                                                           : std::span<const std::uint64_t>();
    return classify_with(kallsyms, by_addr, bounds, slot, value, modules);
}

PointerAuditCtx build_ptr_audit_ctx(const KernelView& view)
{
    PointerAuditCtx ctx;
    ctx.unavailable = kallsyms_unavailable_reason(view.kallsyms);
    if (view.kallsyms != nullptr) {
        ctx.by_addr = build_addr_index(*view.kallsyms).by_addr;
        ctx.text = resolve_text_bounds(*view.kallsyms);
    }
    if (!ctx.text.resolved)
        ctx.text = isf_text_bounds(view);
    if (view.symbols != nullptr) {
        const ModuleListWalk walk = walk_module_list(view);
        const std::vector<LoadedModule>& listed = walk.modules;
        ctx.modules = build_module_spans(listed);
        // A list read but for a break that a load or unload in flight
        // leaves lists the kernel's modules as its walk would; one read
        // but for damage, or not read whole, does not.
        const bool trusted = module_list_trusted(walk);
        if (!trusted)
            for (ModuleSpan& span : ctx.modules)
                span.whole_list = false;
        // Modules unlinked from the list stay in the address tree the kernel
        // uses to find the module of a code address.
        std::set<std::uint64_t> known;
        for (const LoadedModule& m : listed)
            known.insert(m.module_va);
        // One the kernel is loading or unloading (its state and links say
        // so, module_view_motion) is read as the list will hold it or held
        // it: what it provides is the module's own. One at the break of a
        // partial list is named as listed, and provides nothing.
        std::vector<LoadedModule> hidden, moving, at_break;
        const std::set<std::uint64_t> tree = collect_mod_tree_modules(view).value_or(std::set<std::uint64_t>());
        for (const std::uint64_t va : tree) {
            if (hidden.size() + moving.size() + at_break.size() >= kModuleWalkCap) // a damaged tree
                break;
            if (known.count(va))
                continue;
            std::optional<LoadedModule> m = read_module_at(view, va);
            if (!m)
                continue;
            if (!module_view_motion(view, va, false, known, tree).empty())
                moving.push_back(std::move(*m));
            else if (!module_at_list_break(walk, va).empty())
                at_break.push_back(std::move(*m));
            else
                hidden.push_back(std::move(*m));
        }
        std::vector<ModuleSpan> spans = build_module_spans(hidden, false);
        ctx.modules.insert(ctx.modules.end(), spans.begin(), spans.end());
        spans = build_module_spans(moving, true);
        if (!trusted)
            for (ModuleSpan& span : spans)
                span.whole_list = false;
        ctx.modules.insert(ctx.modules.end(), spans.begin(), spans.end());
        spans = build_module_spans(at_break, true);
        for (ModuleSpan& span : spans)
            span.whole_list = false;
        ctx.modules.insert(ctx.modules.end(), spans.begin(), spans.end());
        std::sort(ctx.modules.begin(), ctx.modules.end(),
                  [](const ModuleSpan& a, const ModuleSpan& b) { return a.base < b.base; });
        // Each module's symbols within the span of its regions.
        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> extent;
        for (const ModuleSpan& span : ctx.modules) {
            auto [it, added] = extent.try_emplace(span.module_va, span.base, span.end);
            it->second.first = std::min(it->second.first, span.base);
            it->second.second = std::max(it->second.second, span.end);
        }
        std::uint64_t budget = kModuleSymbolsTotalMax;
        for (const auto& [va, range] : extent) {
            if (va == 0 || budget == 0)
                continue;
            std::vector<ModuleSymbol> symbols = collect_module_symbols(view, va, range.first, range.second, budget);
            budget -= std::min<std::uint64_t>(budget, symbols.size());
            ctx.module_symbols[va] = std::move(symbols);
        }
    }
    return ctx;
}

std::optional<std::pair<std::string, std::uint64_t>> resolve_module_symbol(const KernelView& view,
                                                                           const PointerAuditCtx& ctx,
                                                                           std::uint64_t value)
{
    const ModuleSpan* span = find_module_span(ctx.modules, value);
    if (!span)
        return std::nullopt;
    const auto table = ctx.module_symbols.find(span->module_va);
    if (table == ctx.module_symbols.end())
        return std::nullopt;
    const ModuleSymbol* symbol = find_module_symbol(table->second, value);
    if (!symbol)
        return std::nullopt;
    const std::string name = kva_read_cstr(view, symbol->name_va, kModuleSymbolNameMax);
    if (name.empty())
        return std::nullopt;
    // Read from module memory, which whoever loaded the module wrote.
    return std::pair{shown_name(name), value - symbol->value};
}

std::shared_ptr<const PointerAuditCtx> pointer_audit_ctx(const KernelView& view)
{
    return shared_or_built<PointerAuditCtx>(view.shared, [&] { return build_ptr_audit_ctx(view); });
}

PtrAudit classify_kernel_ptr(const KernelView& view, const PointerAuditCtx& ctx, const std::string& slot,
                             std::uint64_t value)
{
    static const KallsymsResult kEmpty;
    const KallsymsResult& kallsyms = view.kallsyms ? *view.kallsyms : kEmpty;
    // The index belongs to this kallsyms only when the sizes agree; any other
    // index would name foreign entries.
    const bool matches = ctx.by_addr.size() == kallsyms.entries.size();
    const std::span<const std::uint64_t> by_addr = matches ? std::span<const std::uint64_t>(ctx.by_addr)
                                                           : std::span<const std::uint64_t>();
    PtrAudit a = classify_with(kallsyms, by_addr, ctx.text, slot, value, ctx.modules);
    if (!a.module.empty() || !a.tree_module.empty())
        if (auto named = resolve_module_symbol(view, ctx, value)) {
            a.module_symbol = std::move(named->first);
            a.module_symbol_offset = named->second;
        }
    return a;
}

HookTarget hook_target_of(const PtrAudit& audit)
{
    return HookTarget{audit.symbol,        audit.offset,          audit.module,
                      audit.tree_module,   audit.in_module_area,  audit.module_symbol,
                      audit.module_symbol_offset, audit.status == kPtrHooked};
}

std::string format_ptr_symbol(const PtrAudit& audit, std::string_view none, std::string_view separator)
{
    return format_hook_target(hook_target_of(audit), none, separator);
}

std::string format_ptr_name(const PtrAudit& audit)
{
    if (audit.status == kPtrHooked || !audit.module.empty() || !audit.tree_module.empty() || audit.in_module_area)
        return format_ptr_symbol(audit);
    return audit.symbol.empty() ? std::string("<unknown>") : audit.symbol;
}

} // namespace orvik::linux
