// The kernel pointer audit on hand-made symbol tables: the verdict order
// (NULL, non-canonical, outside text, inside text by symbol distance), the
// text bounds chosen from kallsyms, the module that owns an outside
// pointer, and kallsyms that cannot back any verdict.

#include "linux/integrity/pointer_audit.hpp"
#include "linux/system/modules.hpp"
#include "symbols/kallsyms.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

constexpr std::uint64_t kText = 0xffffffff88e00000ULL;
constexpr std::uint64_t kEnd = 0xffffffff8b000000ULL;

KallsymsResult table(std::vector<KallsymsEntry> entries)
{
    KallsymsResult k;
    k.ok = true;
    k.relative_base = entries.empty() ? 0 : kText;
    k.entries = std::move(entries);
    for (std::size_t i = 0; i < k.entries.size(); ++i)
        k.by_name.emplace(k.entries[i].name, i);
    return k;
}

// Out of address order on purpose: the index sorts.
KallsymsResult kernel_table()
{
    return table({
        {kText + 0x2000, 'T', "__x64_sys_read"},
        {kText, 'T', "_text"},
        {kText + 0x100000, 'T', "asm_exc_page_fault"},
        {kEnd, 'B', "_end"},
        {kText + 0x1000, 'T', "_stext"},
        {kText + 0x180000, 'T', "_etext"},
        {kText + 0x200000, 'D', "init_task"},
        {kText + 0x300000, 'T', "_sinittext"},
        {kText + 0x340000, 'T', "_einittext"},
    });
}

TEST(PointerAudit, VerdictsInRuleOrder)
{
    const KallsymsResult k = kernel_table();
    const AddrIndex index = build_addr_index(k);
    const TextBounds bounds = resolve_text_bounds(k);
    ASSERT_TRUE(bounds.resolved);
    // Code is the text and the init text; the image around it is data.
    EXPECT_EQ(bounds.lo, kText + 0x1000);
    EXPECT_EQ(bounds.hi, kText + 0x180000);
    EXPECT_EQ(bounds.image_lo, kText);
    EXPECT_EQ(bounds.image_hi, kEnd);
    EXPECT_EQ(bounds.init_lo, kText + 0x300000);
    EXPECT_EQ(bounds.init_hi, kText + 0x340000);

    struct Case {
        std::uint64_t value;
        std::uint32_t status;
        const char* symbol;
        std::uint64_t offset;
        const char* note_part;
        bool damaged = false;
    };
    const Case cases[] = {
        {0, kPtrNull, "", 0, "NULL — handler not implemented"},
        {0xffffffff7fffffffULL, kPtrSuspicious, "", 0, "non-canonical pointer value 0xffffffff7fffffff;", true},
        {0xffff8abdc0000000ULL, kPtrSuspicious, "", 0, "non-canonical", true},
        // The first image address goes on to the text test: below _text.
        {0xffffffff80000000ULL, kPtrHooked, "", 0, "entry @ 0xffffffff80000000 is OUTSIDE kernel text"},
        // The image outside its code is data: no function, a damaged slot.
        {kText, kPtrSuspicious, "_text", 0, "points into the kernel image outside its code (at _text)", true},
        {kText + 0x1000, kPtrOk, "_stext", 0, ""},
        {kText + 0x2000, kPtrOk, "__x64_sys_read", 0, ""},
        {kText + 0x100000 + 0x10000, kPtrOk, "asm_exc_page_fault", 0x10000, ""},
        {kText + 0x100000 + 0x10001, kPtrSuspicious, "asm_exc_page_fault", 0x10001,
         "0x10001 bytes past nearest symbol — outside any known function"},
        {kText + 0x180000, kPtrSuspicious, "_etext", 0, "kernel data, not a function", true},
        {kText + 0x200000, kPtrSuspicious, "init_task", 0, "(at init_task): kernel data", true},
        {kText + 0x200040, kPtrSuspicious, "init_task", 0x40, "(at init_task +0x40)", true},
        // Early exception gates stay in the init text.
        {kText + 0x3000b4, kPtrOk, "_sinittext", 0xb4, ""},
        {kText + 0x340000, kPtrSuspicious, "_einittext", 0, "kernel data", true},
        // The image's end is outside, and carries the full distance to its symbol.
        {kEnd, kPtrHooked, "_end", 0, "OUTSIDE kernel text [0xffffffff88e01000..0xffffffff88f80000]"},
        {0xffffffffc0746010ULL, kPtrHooked, "_end", 0xffffffffc0746010ULL - kEnd, "OUTSIDE kernel text"},
    };
    for (const Case& c : cases) {
        const PtrAudit a = classify_ptr(k, index, bounds, "slot", c.value);
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        EXPECT_EQ(a.slot, "slot");
        EXPECT_EQ(a.value, c.value);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.symbol, c.symbol);
        EXPECT_EQ(a.offset, c.offset);
        EXPECT_EQ(a.damaged, c.damaged);
        if (*c.note_part == '\0') {
            EXPECT_EQ(a.note, "");
        } else {
            EXPECT_NE(a.note.find(c.note_part), std::string::npos) << a.note;
        }
    }
}

TEST(PointerAudit, TextBoundsFallBackInOrder)
{
    // _text not below _end (names-only tables hold 0 everywhere): _stext/_etext.
    KallsymsResult k = table({{kText, 'T', "_text"},
                              {kText, 'B', "_end"},
                              {kText + 0x1000, 'T', "_stext"},
                              {kText + 0x9000, 'T', "_etext"}});
    TextBounds b = resolve_text_bounds(k);
    EXPECT_TRUE(b.resolved);
    EXPECT_EQ(b.lo, kText + 0x1000);
    EXPECT_EQ(b.hi, kText + 0x9000);

    k = table({{kText, 'T', "_stext"}});
    b = resolve_text_bounds(k);
    EXPECT_FALSE(b.resolved);
    EXPECT_EQ(b.lo, kFallbackTextLo);
    EXPECT_EQ(b.hi, kFallbackTextHi);

    // No symbols at all: inside the fallback range nothing resolves.
    const KallsymsResult empty = table({});
    const PtrAudit a = classify_ptr(empty, build_addr_index(empty), resolve_text_bounds(empty), "x",
                                    0xffffffff81000000ULL);
    EXPECT_EQ(a.status, kPtrSuspicious);
    EXPECT_EQ(a.note, "kallsyms can't resolve a containing symbol");
    // A value below every symbol inside text is unresolved too.
    const KallsymsResult high = table({{kText + 0x1000, 'T', "_text"}, {kEnd, 'B', "_end"}});
    const TextBounds hb{kText, kEnd, true};
    EXPECT_EQ(classify_ptr(high, build_addr_index(high), hb, "x", kText).note,
              "kallsyms can't resolve a containing symbol");
}

TEST(PointerAudit, OutsidePointerNamesTheListedModule)
{
    LoadedModule dummy;
    dummy.name = "dummy";
    dummy.mem[kModuleTextRegion] = {0xffffffffc0100000ULL, 0x2000};
    dummy.mem[1] = {0xffffffffc0104000ULL, 0x1000};
    LoadedModule ext4;
    ext4.name = "ext4";
    ext4.mem[kModuleTextRegion] = {0xffffffffc0200000ULL, 0x80000};
    LoadedModule broken; // empty and wrapping regions are left out
    broken.name = "broken";
    broken.mem[0] = {0xfffffffffffff000ULL, 0x2000};
    broken.mem[1] = {0xffffffffc0300000ULL, 0};
    const std::vector<LoadedModule> modules{ext4, dummy, broken};
    std::vector<ModuleSpan> spans = build_module_spans(modules);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].name, "dummy");
    // A module only the module address tree holds.
    LoadedModule hidden;
    hidden.name = "tvhook";
    hidden.mem[kModuleTextRegion] = {0xffffffffc0746000ULL, 0x1000};
    const std::vector<LoadedModule> tree_only{hidden};
    const std::vector<ModuleSpan> hidden_spans = build_module_spans(tree_only, false);
    spans.insert(spans.begin(), hidden_spans.begin(), hidden_spans.end());
    std::sort(spans.begin(), spans.end(), [](const ModuleSpan& a, const ModuleSpan& b) { return a.base < b.base; });

    const KallsymsResult k = kernel_table();
    const AddrIndex index = build_addr_index(k);
    const TextBounds bounds = resolve_text_bounds(k);
    struct Case {
        std::uint64_t value;
        const char* module;
        const char* tree_module;
        bool in_area;
        const char* column;
    };
    const Case cases[] = {
        {0xffffffffc0100010ULL, "dummy", "", true, " [module dummy]"},
        {0xffffffffc0104fffULL, "dummy", "", true, " [module dummy]"},
        {0xffffffffc0105000ULL, "", "", true, " [module area, no listed module]"},
        {0xffffffffc027ffffULL, "ext4", "", true, " [module ext4]"},
        {0xffffffffc0746010ULL, "", "tvhook", true, " [module area, no listed module; tree-only module tvhook]"},
        {0xffffffffc0747000ULL, "", "", true, " [module area, no listed module]"},
        {0xffffffffa0000000ULL, "", "", false, ""}, // outside text, not module memory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        const PtrAudit a = classify_ptr(k, index, bounds, "s", c.value, spans);
        EXPECT_EQ(a.status, kPtrHooked);
        EXPECT_EQ(a.module, c.module);
        EXPECT_EQ(a.tree_module, c.tree_module);
        EXPECT_EQ(a.in_module_area, c.in_area);
        // The owner first (no function of the module is known here), the
        // kernel symbol only as far below.
        const std::string column = format_ptr_symbol(a);
        if (*c.column) {
            EXPECT_EQ(column.rfind(std::string(c.column).substr(1), 0), 0u) << column;
        }
        if (!a.symbol.empty() && a.offset > kPtrMaxSymbolDistance) {
            EXPECT_NE(column.find(" (nearest kernel symbol far below: " + a.symbol + " +"), std::string::npos)
                << column;
        }
        if (*c.module) {
            EXPECT_NE(a.note.find(std::string("inside module `") + c.module + "`"), std::string::npos) << a.note;
        }
    }
    // A pointer into the listed module that also holds the table it was read
    // from is a driver that module provides; into another module, into a
    // tree-only module or a doubtful verdict is not.
    const PtrAudit into_dummy = classify_ptr(k, index, bounds, "ioctl", 0xffffffffc0100010ULL, spans);
    const PtrAudit into_hidden = classify_ptr(k, index, bounds, "ioctl", 0xffffffffc0746010ULL, spans);
    PtrAudit doubtful = into_dummy;
    doubtful.status = kPtrSuspicious;
    struct Provided {
        const PtrAudit* audit;
        std::uint64_t holder;
        bool provided;
    };
    const Provided provided_cases[] = {
        {&into_dummy, 0xffffffffc0104100ULL, true},   // table in dummy's data
        {&into_dummy, 0xffffffffc0200100ULL, false},  // ext4's table pointing into dummy
        {&into_dummy, 0xffffffffa0001000ULL, false},  // a kernel table pointing into dummy
        {&into_hidden, 0xffffffffc0746100ULL, false}, // the tree-only module's own table
        {&doubtful, 0xffffffffc0104100ULL, false},
    };
    for (const Provided& c : provided_cases)
        EXPECT_EQ(is_module_provided(*c.audit, spans, c.holder), c.provided) << std::hex << c.holder;

    // Inside text no module is named even when a (damaged) region covers it.
    LoadedModule odd;
    odd.name = "odd";
    odd.mem[0] = {kText, 0x1000};
    const std::vector<LoadedModule> odd_list{odd};
    EXPECT_EQ(classify_ptr(k, index, bounds, "s", kText + 0x10, build_module_spans(odd_list)).module, "");
}

TEST(PointerAudit, ModuleSymbolHoldingAPointer)
{
    // Sorted by value, as collect_module_symbols returns them.
    const std::vector<ModuleSymbol> symbols = {
        {0x1000, 0x40, 1}, {0x1040, 0, 2}, {0x2000, 0x10, 3}, {0x2000, 0x100, 4}, {0x30000, 0, 5},
    };
    struct Case {
        std::uint64_t value;
        std::uint64_t name; // name_va of the answer; 0: none
    };
    for (const Case c : {Case{0xfff, 0}, Case{0x1000, 1}, Case{0x103f, 1}, Case{0x1040, 2}, Case{0x1fff, 2},
                         Case{0x2008, 3}, Case{0x20ff, 4}, Case{0x2100, 0}, Case{0x40000, 5}, Case{0x40001, 0}}) {
        const ModuleSymbol* found = find_module_symbol(symbols, c.value);
        EXPECT_EQ(found ? found->name_va : 0, c.name) << std::hex << c.value;
    }
    EXPECT_EQ(find_module_symbol({}, 0x1000), nullptr);
}

TEST(PointerAudit, SymbolColumnForms)
{
    PtrAudit a;
    EXPECT_EQ(format_ptr_symbol(a), "<unknown>");
    EXPECT_EQ(format_ptr_symbol(a, "?", "+"), "?");
    a.symbol = "asm_exc_page_fault";
    EXPECT_EQ(format_ptr_symbol(a), "asm_exc_page_fault");
    a.offset = 0x40;
    EXPECT_EQ(format_ptr_symbol(a), "asm_exc_page_fault +0x40");
    EXPECT_EQ(format_ptr_symbol(a, "?", "+"), "asm_exc_page_fault+0x40");
    // Outside kernel code a symbol far below is shown as such, after the
    // placeholder when nothing else names the target.
    a.status = kPtrHooked;
    a.offset = 0x1b346010;
    EXPECT_EQ(format_ptr_symbol(a), "<unknown> (nearest kernel symbol far below: asm_exc_page_fault +0x1b346010)");
    // A module's function comes first, then its owner, then the kernel symbol.
    a.tree_module = "tvhook";
    a.in_module_area = true;
    EXPECT_EQ(format_ptr_symbol(a), "[module area, no listed module; tree-only module tvhook] (nearest kernel symbol "
                                    "far below: asm_exc_page_fault +0x1b346010)");
    a.module_symbol = "tvhook_syscall";
    EXPECT_EQ(format_ptr_symbol(a), "tvhook_syscall [module area, no listed module; tree-only module tvhook] "
                                    "(nearest kernel symbol far below: asm_exc_page_fault +0x1b346010)");
    a.module = "dummy";
    a.module_symbol_offset = 8;
    a.offset = 0x40;
    EXPECT_EQ(format_ptr_symbol(a, "?", "+"),
              "tvhook_syscall+0x8 [module dummy] (nearest kernel symbol below: asm_exc_page_fault+0x40)");
    // The name-only column of the tty and keyboard reports: the same text
    // wherever a module is involved, the bare symbol inside kernel code.
    EXPECT_EQ(format_ptr_name(a), format_ptr_symbol(a));
    PtrAudit in_text;
    in_text.symbol = "pty_unix98_ioctl";
    in_text.offset = 0x10;
    EXPECT_EQ(format_ptr_name(in_text), "pty_unix98_ioctl");
}

TEST(PointerAudit, UnusableKallsymsMakeTheContextUnavailable)
{
    EXPECT_EQ(kallsyms_unavailable_reason(nullptr), "kallsyms were not extracted");
    KallsymsResult failed;
    EXPECT_EQ(kallsyms_unavailable_reason(&failed), "kallsyms were not extracted");
    // The extraction's reason, which names memory the dump could not give.
    failed.error = "no token_index candidate produced a valid kallsyms layout (...); the dump cannot give PA "
                   "0x1000-0x2000 just below the markers at PA 0x2000, where the names table ends";
    EXPECT_EQ(kallsyms_unavailable_reason(&failed), "kallsyms were not extracted: " + failed.error);
    failed.error.clear();
    KallsymsResult names_only = table({{0, 'T', "_text"}, {0, 'T', "sys_call_table"}});
    names_only.relative_base = 0;
    EXPECT_EQ(kallsyms_unavailable_reason(&names_only), "kallsyms hold names without addresses (relative base 0)");
    const KallsymsResult good = kernel_table();
    EXPECT_EQ(kallsyms_unavailable_reason(&good), "");

    // Through a view: no kallsyms at all.
    KernelView view;
    const PointerAuditCtx none = build_ptr_audit_ctx(view);
    EXPECT_EQ(none.unavailable, "kallsyms were not extracted");
    EXPECT_FALSE(none.text.resolved);
    view.kallsyms = &names_only;
    const PointerAuditCtx ctx = build_ptr_audit_ctx(view);
    EXPECT_NE(ctx.unavailable, "");
    EXPECT_EQ(ctx.by_addr.size(), 2u);
    view.kallsyms = &good;
    const PointerAuditCtx ok = build_ptr_audit_ctx(view);
    EXPECT_EQ(ok.unavailable, "");
    EXPECT_EQ(classify_kernel_ptr(view, ok, "open", kText + 0x2001).symbol, "__x64_sys_read");
    // A context built over another table is not used to name symbols.
    view.kallsyms = &names_only;
    EXPECT_EQ(classify_kernel_ptr(view, ok, "open", kText + 0x2001).symbol, "");
}

} // namespace
