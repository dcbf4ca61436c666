#pragma once
// The one rule every kernel hook check applies to a function pointer read
// from the dump (tty and seq operations, keyboard notifiers, interrupt
// gates, kprobe and tracepoint handlers): does it point into the kernel's
// own code, at a known function?
//
// The verdict works from the kernel symbol table recovered from memory
// (kallsyms, running addresses) and from the loaded-module list. Kernel
// code is the image's text [_stext, _etext) and its init text
// [_sinittext, _einittext) (early exception gates keep pointing there); a
// pointer into the rest of the image (data such as &init_task) or below
// the kernel's addresses is no function: SUSPICIOUS, a damaged slot. A
// pointer outside the image is HOOKED whatever it points to, but the record says
// which listed module's memory holds it, or that it lies in module memory
// no listed module owns, so that later verdicts can tell a module-provided
// driver from a hook.
//
//   const PointerAuditCtx ctx = build_ptr_audit_ctx(view);     // once per report
//   if (!ctx.unavailable.empty()) ...                          // not checked
//   const PtrAudit a = classify_kernel_ptr(view, ctx, "open", value);
//
// Nothing reads memory here except the module list walk of
// build_ptr_audit_ctx; the context is read-only once built and may be
// shared by threads.

#include "linux/integrity/module_symbols.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::linux {

struct KallsymsResult;
struct KallsymsEntry;
struct LoadedModule;

// Verdicts of PtrAudit::status.
inline constexpr std::uint32_t kPtrOk = 0;
inline constexpr std::uint32_t kPtrNull = 1;
inline constexpr std::uint32_t kPtrSuspicious = 2;
inline constexpr std::uint32_t kPtrHooked = 3;

// Lowest kernel-image address; a pointer below it is not taken as code.
inline constexpr std::uint64_t kPtrCanonicalLow = 0xffffffff80000000ULL;
// The fixed text range used when kallsyms names no usable bounds.
inline constexpr std::uint64_t kFallbackTextLo = 0xffffffff80000000ULL;
inline constexpr std::uint64_t kFallbackTextHi = 0xffffffffa0000000ULL;
// The module mapping area of x86-64 (MODULES_VADDR..MODULES_END).
inline constexpr std::uint64_t kModuleAreaLo = 0xffffffffc0000000ULL;
inline constexpr std::uint64_t kModuleAreaHi = 0xffffffffff000000ULL;
// Inside text, a pointer further than this past its nearest symbol is
// outside any known function.
inline constexpr std::uint64_t kPtrMaxSymbolDistance = 0x10000;

// The verdict on one kernel function pointer.
struct PtrAudit {
    std::string slot;        // the caller's name of the slot, unchanged
    std::uint64_t value = 0; // the pointer audited
    std::string symbol;      // nearest kallsyms symbol at or below value (shown_name); empty when none
    std::uint64_t offset = 0; // value - symbol's address; 0 when no symbol
    std::uint32_t status = kPtrOk;
    std::string note;        // why a verdict is not OK; empty for OK
    // The listed module whose memory holds `value`; empty when none does.
    std::string module;
    // `value` lies in the module mapping area (also when no listed module
    // owns it: a hidden module, a JIT image or freed module memory).
    bool in_module_area = false;
    // A module that holds `value` and that the kernel's module address tree
    // knows but its module list does not (hidden from lsmod); empty otherwise.
    std::string tree_module;
    // The function of that module (listed or tree-only) holding `value`, from
    // the module's own symbol table, and the distance from its start; empty
    // when the table does not name one.
    std::string module_symbol;
    std::uint64_t module_symbol_offset = 0;
    // The slot holds no function where the kernel keeps one: a non-null
    // pointer to no code (kernel data, a non-kernel value), or, marked by
    // the check that knows the slot is always filled, NULL or unreadable.
    // Always SUSPICIOUS; counted apart, since a damaged handler slot is no
    // naming doubt.
    bool damaged = false;
};

// kallsyms positions sorted by address (positions into KallsymsResult::entries).
struct AddrIndex {
    std::vector<std::uint64_t> by_addr;
};

// With `resolved` false the bounds are the fixed fallback range, which
// KASLR makes wrong: a pointer outside it but inside the kernel image
// mapping is then SUSPICIOUS (text bounds unknown), never HOOKED.
struct TextBounds {
    std::uint64_t lo = kFallbackTextLo; // inclusive
    std::uint64_t hi = kFallbackTextHi; // exclusive
    bool resolved = false;              // from a symbol pair (kallsyms, else the ISF)
    // The whole image [_text, _end) around the text, and its init text
    // [_sinittext, _einittext); each 0..0 when kallsyms does not name it.
    std::uint64_t image_lo = 0, image_hi = 0;
    std::uint64_t init_lo = 0, init_hi = 0;
};

// `value` lies in kernel code: the text range or the init text.
bool in_kernel_code(const TextBounds& bounds, std::uint64_t value);
// `value` lies in the kernel image but in no code of it (data, read-only
// data, bss).
bool in_kernel_image_data(const TextBounds& bounds, std::uint64_t value);

// One memory region of a listed module.
struct ModuleSpan {
    std::uint64_t base = 0;
    std::uint64_t end = 0; // exclusive
    std::string name;
    std::size_t region = 0; // index into the kernel's module.mem[] names
    bool listed = true;     // false: found in the module address tree only
    std::uint64_t module_va = 0;
    // The list walk that found the module came back to its head, or broke
    // where a load or unload in flight leaves the list and was met by the
    // walk back (module_list_trusted). A walk that was cut (a loop, a broken
    // link, the cap) or broke by damage is not the kernel's whole list: its
    // modules are named, but grant no "the module provides it" exemption;
    // nor does a module at the break.
    bool whole_list = true;
};

struct PointerAuditCtx {
    std::vector<std::uint64_t> by_addr;
    // The kernel's code and image, from kallsyms, else the ISF, else the
    // fixed range.
    TextBounds text;
    // Regions of every listed module and of every module only the module
    // address tree holds, sorted by base.
    std::vector<ModuleSpan> modules;
    // Each of those modules' own symbols (by module address), sorted by value.
    std::map<std::uint64_t, std::vector<ModuleSymbol>> module_symbols;
    // Why no verdict of this context can be trusted (no kallsyms, or
    // kallsyms decoded without addresses); empty when the audit can run.
    // Checks that find it set report "unavailable" and count as not checked.
    std::string unavailable;
};

// Why kallsyms cannot back a pointer audit: "kallsyms were not extracted",
// "kallsyms hold names without addresses (relative base 0)"; empty when
// they can.
std::string kallsyms_unavailable_reason(const KallsymsResult* kallsyms);

AddrIndex build_addr_index(const KallsymsResult& kallsyms);
// Text [_stext, _etext), else the whole image [_text, _end) when kallsyms
// does not bound the text, each only when ordered; else the fixed fallback
// range. The image and init text ranges alongside when ordered.
TextBounds resolve_text_bounds(const KallsymsResult& kallsyms);
// The context's bounds as one value.

// A slot the kernel always fills that holds NULL (status kPtrNull): made
// SUSPICIOUS and damaged with `why` ("the kernel sets every gate") in the
// note. Other verdicts are left as they are.
void require_filled(PtrAudit& audit, std::string_view why);
// The verdict on a slot whose memory at `address` could not be read:
// SUSPICIOUS and damaged.
PtrAudit unreadable_slot(const std::string& slot, std::uint64_t address);
// Nearest entry at or below `value`; null when none.
const KallsymsEntry* find_sym_below(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                                    std::uint64_t value);
// The first entry above `value`; null when none.
const KallsymsEntry* find_sym_above(const KallsymsResult& kallsyms, std::span<const std::uint64_t> by_addr,
                                    std::uint64_t value);

// The regions of the given modules, sorted by base (empty regions left out).
std::vector<ModuleSpan> build_module_spans(std::span<const LoadedModule> modules, bool listed = true);
// The module region holding `value`; null when none does.
const ModuleSpan* find_module_span(std::span<const ModuleSpan> spans, std::uint64_t value);

// A HOOKED pointer into the listed module whose memory also holds
// `holder`, the structure the pointer was read from (a tty driver's
// operations, a notifier block, a protocol's seq_operations): a driver
// that module provides, not a hook by itself. Only modules of a whole list
// walk (ModuleSpan::whole_list) provide.
bool is_module_provided(const PtrAudit& audit, std::span<const ModuleSpan> spans, std::uint64_t holder);

// A HOOKED pointer into the memory of a listed module (of a whole list
// walk): that module's own code, where out-of-tree code registers its
// callbacks such as tracepoint probes. Module memory no listed module owns,
// or a module only the module address tree knows, is not.
bool in_listed_module(const PtrAudit& audit, std::span<const ModuleSpan> spans);

// The rule over given parts. `modules` fills PtrAudit::module (listed
// regions) and PtrAudit::tree_module (the others).
PtrAudit classify_ptr(const KallsymsResult& kallsyms, const AddrIndex& index, const TextBounds& bounds,
                      const std::string& slot, std::uint64_t value, std::span<const ModuleSpan> modules = {});

// Index, text bounds and module regions (the module list, then the module
// address tree for modules the list lacks) of the view's kernel. The text
// bounds come from kallsyms, else from the ISF plus the KASLR shift, else
// the fallback range applies. Without kallsyms the index is empty and
// `unavailable` says why.
PointerAuditCtx build_ptr_audit_ctx(const KernelView& view);

// The context of the view's kernel: built once per Engine (through the
// shared lists) and shared by every report, since kallsyms and the module
// structures of a dump do not change; built on each call without them.
std::shared_ptr<const PointerAuditCtx> pointer_audit_ctx(const KernelView& view);

// The function a module pointer leads to, from the module's own symbol
// table: {name (shown_name), offset}; empty when no module of the context holds `value`
// or its table does not name it.
std::optional<std::pair<std::string, std::uint64_t>> resolve_module_symbol(const KernelView& view,
                                                                           const PointerAuditCtx& ctx,
                                                                           std::uint64_t value);

// The rule over the view's kallsyms and the context; a pointer into a
// module also gets the module's function name.
PtrAudit classify_kernel_ptr(const KernelView& view, const PointerAuditCtx& ctx, const std::string& slot,
                             std::uint64_t value);

// Where a hook pointer leads, for the one text every hook report and the
// indicator evidence print.
struct HookTarget {
    std::string_view symbol;    // nearest kallsyms symbol at or below; empty when none
    std::uint64_t offset = 0;   // from that symbol
    std::string_view module;    // listed module holding the target
    std::string_view tree_module; // module only the module address tree holds
    bool in_module_area = false;
    std::string_view function;  // the owning module's function at the target
    std::uint64_t function_offset = 0;
    bool outside_code = false;  // the target lies outside kernel code (HOOKED)
};

// The owner part of a hook target: "[module dummy]", "[module area, no
// listed module; tree-only module tvhook]", "[module area, no listed
// module]"; empty when no module memory holds the target.
std::string format_module_owner(std::string_view module, std::string_view tree_module, bool in_module_area);

// The target column of the hook reports. Inside kernel code: "name +0x40",
// "name" at offset 0, `none` without a symbol. Where a module owns the
// target, its own function first, then the owner, then the nearest kernel
// symbol with the word that it lies far below:
// "dummy_xmit +0x10 [module dummy] (nearest kernel symbol far below: _end
// +0x1b346010)"; without a known function the owner comes first. A target
// outside kernel code and module memory: "<none> (nearest kernel symbol far
// below: ...)".
std::string format_hook_target(const HookTarget& target, std::string_view none = "<unknown>",
                               std::string_view separator = " +");
HookTarget hook_target_of(const PtrAudit& audit);
std::string format_ptr_symbol(const PtrAudit& audit, std::string_view none = "<unknown>",
                              std::string_view separator = " +");

// The name column of the reports that show a kernel symbol without its
// offset (tty operations, keyboard notifiers): the symbol name alone inside
// kernel code, format_ptr_symbol wherever module memory or a far symbol is
// involved, so that a hook is named the same way in every file.
std::string format_ptr_name(const PtrAudit& audit);

} // namespace orvik::linux
