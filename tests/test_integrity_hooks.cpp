// The kernel hook checks on a synthetic kernel: the system-call table
// (slot verdicts, sizing, rejection of tables that hold no pointers, a
// truncated table), the interrupt gates, the kprobe hash table and the
// tracepoint handler arrays; each one's "unavailable" report, and the
// listed module named for a pointer outside kernel text.

#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A synthetic kernel with hand-made kallsyms (running addresses) and an
// optional module list.
struct HookKernel {
    SyntheticKernel k;
    KallsymsResult kallsyms;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext context = k.context();
    std::uint64_t text = k.running(SyntheticKernel::kLinkText);
    std::uint64_t etext = text + 0x400000;
    std::uint64_t end = text + SyntheticKernel::kImageSize;
    std::uint64_t modules_head = 0;
    std::vector<std::uint64_t> module_links;

    HookKernel()
    {
        kallsyms.ok = true;
        kallsyms.relative_base = text;
        sym("_text", text);
        sym("_stext", text);
        sym("_etext", etext);
        sym("_end", end);
        sym("__x64_sys_read", text + 0x1000);
        sym("my_hook", text + 0x30000);
        sym("asm_exc_divide_error", text + 0x40000);
        sym("kprobe_dispatcher", text + 0x50000);
        sym("do_sys_openat2", text + 0x60000);
        sym("probe_sched_fork", text + 0x70000);
    }

    void sym(const std::string& name, std::uint64_t address)
    {
        kallsyms.by_name.emplace(name, kallsyms.entries.size());
        kallsyms.entries.push_back({address, 'T', name});
    }

    // A module named `name` on the `modules` list whose text region is
    // [base, base + size).
    struct Symbol {
        std::string name;
        std::uint64_t value;
        std::uint64_t size;
    };

    void add_module(const std::string& name, std::uint64_t base, std::uint32_t size,
                    const std::vector<Symbol>& symbols = {})
    {
        auto& i = k.isf();
        if (modules_head == 0) {
            i.set_type("module", 0x200);
            i.set_field("module", "state", 0, SyntheticIsf::kI32);
            i.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
            i.set_field("module", "name", 24, SyntheticIsf::char_array(56));
            for (const char* text : {"version", "srcversion", "args"}) // null pointers: none
                i.set_field("module", text, 80 + 8 * (text[0] == 's') + 16 * (text[0] == 'a'), SyntheticIsf::kPointer);
            i.set_type("module_memory", 24);
            i.set_field("module_memory", "base", 0, SyntheticIsf::kPointer);
            i.set_field("module_memory", "size", 8, SyntheticIsf::kU32);
            i.set_field("module", "mem", 0x100, SyntheticIsf::struct_type("module_memory"));
            i.set_field("module", "kallsyms", 0x1b0, SyntheticIsf::pointer_to("mod_kallsyms"));
            i.set_type("mod_kallsyms", 32);
            i.set_field("mod_kallsyms", "symtab", 0, SyntheticIsf::kPointer);
            i.set_field("mod_kallsyms", "num_symtab", 8, SyntheticIsf::kU32);
            i.set_field("mod_kallsyms", "strtab", 16, SyntheticIsf::kPointer);
            modules_head = k.add_image_symbol("modules", 16);
        }
        const std::uint64_t m = k.alloc_vmalloc(0x200);
        k.write_str(m + 24, name, 56);
        k.write_u64(m + 0x100, base);
        k.write_u32(m + 0x108, size);
        if (!symbols.empty()) {
            // An ELF symbol table after a null symbol, names in a string table.
            const std::uint64_t kallsyms = k.alloc(32);
            const std::uint64_t symtab = k.alloc(24 * (symbols.size() + 1));
            const std::uint64_t strtab = k.alloc(1 + 64 * symbols.size());
            for (std::size_t n = 0; n < symbols.size(); ++n) {
                const std::uint64_t at = symtab + 24 * (n + 1);
                k.write_u32(at, static_cast<std::uint32_t>(1 + 64 * n));
                k.write(at + 6, "\x02\x00", 2); // a defined symbol (section 2)
                k.write_u64(at + 8, symbols[n].value);
                k.write_u64(at + 16, symbols[n].size);
                k.write_str(strtab + 1 + 64 * n, symbols[n].name, 64);
            }
            k.write_u64(kallsyms, symtab);
            k.write_u32(kallsyms + 8, static_cast<std::uint32_t>(symbols.size() + 1));
            k.write_u64(kallsyms + 16, strtab);
            k.write_u64(m + 0x1b0, kallsyms);
        }
        module_links.push_back(m + 8);
        k.link_list(modules_head, module_links);
    }

    KernelView view()
    {
        isf = k.symbols();
        auto v = kernel_view_of(k.memory(), *isf, context);
        v.kallsyms = &kallsyms;
        return v;
    }
};

// --- system-call table ------------------------------------------------

TEST(HookChecks, SyscallSlotsAreJudgedAndSortedInTheReport)
{
    HookKernel h;
    const std::uint64_t listed = h.k.alloc_vmalloc(0x1000);
    const std::uint64_t hidden = h.k.alloc_vmalloc(0x1000);
    h.add_module("dummy", listed, 0x1000);
    const std::uint64_t table = h.k.add_image_symbol("sys_call_table", 64);
    h.sym("sys_call_table", table);
    h.sym("vdso_mapping", table + 64);
    struct Slot {
        std::uint64_t value;
        std::uint32_t status;
        const char* symbol;
        const char* module;
    };
    const Slot slots[] = {
        {h.text + 0x1000, kSyscallOk, "__x64_sys_read", ""},
        {h.text + 0x1000 + 0x10000, kSyscallOk, "__x64_sys_read", ""},
        {h.text + 0x1000 + 0x10001, kSyscallSuspicious, "__x64_sys_read", ""},
        {h.text + 0x30000, kSyscallSuspicious, "my_hook", ""},
        // The kernel fills every slot: NULL is a damaged slot, not an unused one.
        {0, kSyscallSuspicious, "<null>", ""},
        {listed + 0x10, kSyscallHooked, "_end", "dummy"},
        {hidden + 0x10, kSyscallHooked, "_end", ""},
        // Past the text, inside the image: kernel data, a damaged slot.
        {h.etext, kSyscallSuspicious, "_etext", ""},
    };
    for (std::size_t i = 0; i < std::size(slots); ++i)
        h.k.write_u64(table + 8 * i, slots[i].value);

    std::string reason = "stale";
    const KernelView view = h.view();
    const std::vector<SyscallEntry> entries = check_syscall_table(view, &reason);
    EXPECT_EQ(reason, "");
    ASSERT_EQ(entries.size(), std::size(slots));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].nr, i);
        EXPECT_EQ(entries[i].target, slots[i].value);
        EXPECT_EQ(entries[i].status, slots[i].status);
        EXPECT_EQ(entries[i].symbol, slots[i].symbol);
        EXPECT_EQ(entries[i].module, slots[i].module);
    }
    EXPECT_TRUE(contains(entries[2].note, "65537 away from nearest kallsyms symbol (__x64_sys_read)"));
    EXPECT_EQ(entries[3].note, "resolved symbol `my_hook` doesn't match a syscall-handler naming pattern");
    EXPECT_TRUE(entries[6].in_module_area);
    EXPECT_TRUE(contains(entries[6].note, "in module memory that no listed module owns"));
    EXPECT_FALSE(entries[7].in_module_area);
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].damaged, i == 4 || i == 7) << i;
    EXPECT_TRUE(contains(entries[4].note, "NULL — the kernel fills every slot")) << entries[4].note;
    EXPECT_TRUE(contains(entries[7].note, "points into the kernel image outside its code (at _etext)"))
        << entries[7].note;

    const std::string text = render_check_syscall(entries, "");
    EXPECT_TRUE(contains(text, "# 8 entries scanned: 2 OK, 4 SUSPICIOUS, 2 ★ HOOKED\n"));
    // HOOKED rows first in slot order, then SUSPICIOUS, then OK; notes only
    // under flagged rows.
    const auto row = [&](std::uint32_t nr) { return text.find(fmt::format("\n  {:>3}  {:#018x}", nr, slots[nr].value)); };
    EXPECT_LT(row(5), row(6));
    EXPECT_LT(row(6), row(2));
    EXPECT_LT(row(4), row(7));
    EXPECT_LT(row(3), row(0));
    EXPECT_LT(row(0), row(1));
    EXPECT_TRUE(contains(text, fmt::format("    5  {:#018x}  ★ HOOKED    [module dummy] (nearest kernel symbol far below: _end +{:#x})\n        └── entry @",
                                           listed + 0x10, listed + 0x10 - h.end)));
    EXPECT_TRUE(contains(text, fmt::format("    4  {:#018x}    SUSPICIOUS  <null>\n        └── NULL — the kernel "
                                           "fills every slot",
                                           0)))
        << text;
    EXPECT_FALSE(contains(text, "<unused>"));
}

// The table's length: the kernel's own count where the ISF gives it (the
// array type of sys_call_table, unless it only counts the space to the next
// symbol, else NR_syscalls as trace_array's per-call arrays are sized), so
// every NULL slot up to it is damaged; else the distance to the next symbol
// less that symbol's alignment (at most 64 bytes), so that only the NULL
// words closer to it are padding.
TEST(HookChecks, SyscallTableLengthDecidesWhichNullWordsArePadding)
{
    struct Case {
        const char* what;
        int handlers;
        int nulls;           // NULL words up to the next symbol
        std::uint64_t align; // of the next symbol's address
        const char* type;    // of sys_call_table in the ISF ("" none)
        int nr_syscalls;     // length of trace_array.enter_syscall_files (0: not in the ISF)
        int entries;
        int damaged;
    };
    const Case cases[] = {
        {"one word before a cache line", 40, 1, 64, "", 0, 41, 0},
        {"seven words before a cache line", 40, 7, 64, "", 0, 47, 0},
        {"eight words before a cache line", 40, 8, 64, "", 0, 48, 1},
        {"four words before 32 bytes", 40, 4, 32, "", 0, 44, 1},
        {"a page-aligned next symbol counts as a cache line", 40, 8, 4096, "", 0, 48, 1},
        {"one word before an 8-byte symbol", 40, 1, 8, "", 0, 41, 1},
        {"the ISF type's count", 40, 8, 64, "[44]", 0, 44, 4},
        {"a type counting the space to the next symbol", 40, 8, 64, "[48]", 0, 48, 1},
        {"a type declared without a size", 40, 8, 64, "[0]", 0, 48, 1},
        {"a type longer than the space", 40, 8, 64, "[60]", 0, 48, 1},
        {"NR_syscalls", 40, 8, 64, "[0]", 46, 46, 6},
        {"NR_syscalls longer than the space", 40, 8, 64, "", 49, 48, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookKernel h;
        const int room = c.handlers + c.nulls;
        const std::uint64_t area = h.k.add_image_symbol("area", 0x4000);
        // The next symbol on a boundary of exactly `align` bytes.
        const std::uint64_t next = ((area + 0x3000) & ~std::uint64_t{0x1fff}) + c.align;
        const std::uint64_t table = next - 8 * room;
        h.sym("sys_call_table", table);
        h.sym("next", next);
        for (int i = 0; i < c.handlers; ++i)
            h.k.write_u64(table + 8 * i, h.text + 0x1000);
        if (*c.type != '\0')
            h.k.isf().set_symbol("sys_call_table", SyntheticKernel::kLinkText + 0x500000,
                                 fmt::format(R"({{"kind": "array", "count": {}, "subtype": {}}})",
                                             std::string_view(c.type).substr(1, std::string_view(c.type).size() - 2),
                                             SyntheticIsf::kPointer));
        if (c.nr_syscalls != 0)
            h.k.isf().set_field("trace_array", "enter_syscall_files", 0x40,
                                fmt::format(R"({{"kind": "array", "count": {}, "subtype": {}}})", c.nr_syscalls,
                                            SyntheticIsf::kPointer));
        const std::vector<SyscallEntry> entries = check_syscall_table(h.view());
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.entries));
        int damaged = 0;
        for (int i = 0; i < c.handlers; ++i)
            EXPECT_FALSE(entries[i].damaged) << i;
        for (int i = c.handlers; i < c.entries; ++i) {
            // The damaged slots come first, the padding after them.
            const bool slot = i < c.handlers + c.damaged;
            damaged += entries[i].damaged;
            EXPECT_EQ(entries[i].damaged, slot) << i;
            EXPECT_EQ(entries[i].status, slot ? kSyscallSuspicious : kSyscallOk) << i;
            EXPECT_EQ(entries[i].symbol, slot ? "<null>" : "<unused>") << i;
        }
        EXPECT_EQ(damaged, c.damaged);
    }
}

TEST(HookChecks, SyscallTableSizeAndPlausibility)
{
    // One kernel; each case changes kallsyms and the slots only.
    HookKernel h;
    const std::uint64_t table = h.k.add_image_symbol("sys_call_table", 8 * 8192);
    h.sym("sys_call_table", table);
    for (int i = 0; i < 8192; ++i) // a filled table, as the kernel leaves it
        h.k.write_u64(table + 8 * i, h.text + 0x1000);
    h.kallsyms.entries[h.kallsyms.by_name["_end"]].address = table - 0x100; // nothing above unless asked
    const KallsymsResult base = h.kallsyms;
    const KernelView view = h.view();

    struct Case {
        std::uint64_t next_distance; // 0: no symbol above the table
        std::size_t slots;
    };
    for (const Case c : {Case{0x1000, 512}, Case{0xffff, 0xffff / 8}, Case{0x10000, 600}, Case{0, 600}}) {
        h.kallsyms = base;
        if (c.next_distance != 0)
            h.sym("next", table + c.next_distance);
        EXPECT_EQ(check_syscall_table(view).size(), c.slots) << std::hex << c.next_distance;
    }

    // Fewer than three slots in four holding a kernel address (null or not):
    // not the table (zeroed or overwritten).
    struct Plausible {
        int non_null;
        int canonical;
        bool rejected;
    };
    h.kallsyms = base;
    h.sym("next", table + 8 * 32);
    for (const Plausible p : {Plausible{32, 23, true}, Plausible{32, 24, false}, Plausible{23, 23, true},
                              Plausible{24, 24, false}, Plausible{0, 0, true}}) {
        for (int i = 0; i < 32; ++i)
            h.k.write_u64(table + 8 * i, i >= p.non_null ? 0 : i < p.canonical ? h.text + 0x1000 : 0x400000 + i);
        std::string reason;
        const auto entries = check_syscall_table(view, &reason);
        SCOPED_TRACE(testing::Message() << p.non_null << "/" << p.canonical);
        EXPECT_EQ(entries.empty(), p.rejected);
        if (p.rejected) {
            EXPECT_EQ(reason, fmt::format("sys_call_table at {:#x} does not look like the system-call table: only {} "
                                          "of 32 slots hold a kernel address ({} null), where the kernel fills every "
                                          "slot",
                                          table, p.canonical, 32 - p.non_null));
        }
    }
}

TEST(HookChecks, UnreadableSyscallSlotsAreDamagedOrEndATableOfUnknownSize)
{
    HookKernel h;
    // A module-area page followed by its guard page: a table of 32 slots of
    // which the last two lie in the guard page.
    const std::uint64_t page = h.k.alloc_vmalloc(0x1000);
    const std::uint64_t table = page + 0x1000 - 8 * 30;
    for (int i = 0; i < 30; ++i)
        h.k.write_u64(table + 8 * i, h.text + 0x1000);
    h.sym("sys_call_table", table);
    h.sym("next", table + 8 * 32);
    std::string reason;
    const std::vector<SyscallEntry> entries = check_syscall_table(h.view(), &reason);
    EXPECT_EQ(reason, "");
    ASSERT_EQ(entries.size(), 32u);
    for (std::size_t nr = 30; nr < 32; ++nr) {
        EXPECT_EQ(entries[nr].status, kSyscallSuspicious);
        EXPECT_TRUE(entries[nr].damaged);
        EXPECT_EQ(entries[nr].symbol, "<unreadable>");
        EXPECT_EQ(entries[nr].note, fmt::format("the slot at {:#x} could not be read — a damaged or missing table, "
                                                "not an unused slot",
                                                table + 8 * nr));
    }
    EXPECT_FALSE(entries[29].damaged);

    // Mostly unreadable: not the table.
    HookKernel m;
    const std::uint64_t tail = m.k.alloc_vmalloc(0x1000) + 0x1000 - 16;
    m.k.write_u64(tail, m.text + 0x1000);
    m.k.write_u64(tail + 8, m.text + 0x1000);
    m.sym("sys_call_table", tail);
    m.sym("next", tail + 0x100);
    EXPECT_TRUE(check_syscall_table(m.view(), &reason).empty());
    EXPECT_TRUE(contains(reason, "only 2 of 32 slots hold a kernel address (0 null, 30 unreadable)")) << reason;

    // Without the next symbol the table's size is a guess: it ends at the
    // first slot that cannot be read.
    HookKernel u;
    const std::uint64_t last = u.k.alloc_vmalloc(0x1000) + 0x1000 - 16;
    u.k.write_u64(last, u.text + 0x1000);
    u.k.write_u64(last + 8, u.text + 0x1000);
    u.sym("sys_call_table", last);
    u.kallsyms.entries[u.kallsyms.by_name["_end"]].address = u.text; // nothing above the table
    EXPECT_EQ(check_syscall_table(u.view()).size(), 2u);

    // Not even slot 0: no table.
    HookKernel g;
    const std::uint64_t guard = g.k.alloc_vmalloc(0x1000) + 0x1000;
    g.sym("sys_call_table", guard);
    EXPECT_TRUE(check_syscall_table(g.view(), &reason).empty());
    EXPECT_EQ(reason, fmt::format("sys_call_table at {:#x} could not be read", guard));
}

// Every check says "unavailable" (never an empty, clean-looking report)
// when kallsyms cannot back it or its table is unknown.
TEST(HookChecks, ChecksThatCannotRunSayUnavailable)
{
    struct Case {
        const char* what;
        void (*spoil)(HookKernel&);
        const char* reason;
    };
    const Case cases[] = {
        {"no kallsyms", [](HookKernel& h) { h.kallsyms = KallsymsResult{}; }, "kallsyms were not extracted"},
        {"names only",
         [](HookKernel& h) {
             h.kallsyms.relative_base = 0;
             for (auto& e : h.kallsyms.entries)
                 e.address = 0;
         },
         "kallsyms hold names without addresses (relative base 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookKernel h;
        h.sym("__tracepoint_x", h.k.add_image_symbol("__tracepoint_x", 0x80));
        c.spoil(h);
        const KernelView view = h.view();
        std::string reason;
        EXPECT_TRUE(check_syscall_table(view, &reason).empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(audit_idt(view, &reason).empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(enumerate_kprobes(view, &reason).empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(enumerate_active_tracepoints(view, &reason).empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(format_check_syscall(view), fmt::format("; check_syscall: unavailable: {}.\n; No syscall-hook "
                                                          "conclusion was made from this source.\n",
                                                          c.reason));
        EXPECT_EQ(format_check_idt(view), fmt::format("; check_idt: unavailable: {}.\n; No interrupt-gate conclusion "
                                                      "was made from this source.\n",
                                                      c.reason));
        EXPECT_TRUE(contains(format_kprobes(view), fmt::format("\n; kprobes: unavailable: {}.\n", c.reason)));
        EXPECT_TRUE(contains(format_tracepoints(view), fmt::format("\n; tracepoints: unavailable: {}.\n", c.reason)));
    }

    // Usable kallsyms but no table symbols anywhere.
    HookKernel h;
    const KernelView view = h.view();
    std::string reason;
    EXPECT_TRUE(check_syscall_table(view, &reason).empty());
    EXPECT_EQ(reason, "kallsyms does not contain sys_call_table");
    EXPECT_TRUE(audit_idt(view, &reason).empty());
    EXPECT_EQ(reason, "neither the ISF nor kallsyms name idt_table");
    EXPECT_TRUE(enumerate_kprobes(view, &reason).empty());
    EXPECT_EQ(reason, "neither the ISF nor kallsyms name kprobe_table");
    // No tracepoint read is no clean answer either.
    EXPECT_TRUE(enumerate_active_tracepoints(view, &reason).empty());
    EXPECT_EQ(reason, "kallsyms name no `__tracepoint_*` symbol");
    EXPECT_FALSE(contains(format_tracepoints(view), "clean kernel"));
}

// More `__tracepoint_*` symbols than the scan reads: the ones past the
// bound are unread, and the file says so.
TEST(HookChecks, TracepointSymbolsPastTheBoundArePartial)
{
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{25}}) {
        SCOPED_TRACE(extra);
        HookKernel h;
        for (std::size_t i = 0; i < kTracepointScanMax + extra; ++i)
            h.sym(fmt::format("__tracepoint_t{}", i), h.text + 0x70000);
        h.sym("__tracepoint_", h.text + 0x70000); // the bare prefix is no tracepoint
        const KernelView view = h.view();
        const std::string cut = tracepoint_symbols_cut(view);
        EXPECT_EQ(cut.empty(), extra == 0) << cut;
        if (extra != 0) {
            EXPECT_TRUE(contains(cut, fmt::format("the {} past the first {} were not read", extra,
                                                  kTracepointScanMax)))
                << cut;
            EXPECT_TRUE(contains(tracepoints_partial(view, {}), cut));
            EXPECT_TRUE(contains(render_tracepoints({}, "", cut), "\n; partial: kallsyms name ")) << cut;
        }
    }
}

// --- interrupt gates ----------------------------------------------------

std::array<std::uint8_t, kIdtGateSize> gate(std::uint64_t handler)
{
    std::array<std::uint8_t, kIdtGateSize> g{};
    g[0] = handler & 0xff;
    g[1] = (handler >> 8) & 0xff;
    g[2] = 0x10; // selector and type bytes are not part of the address
    g[5] = 0x8e;
    g[6] = (handler >> 16) & 0xff;
    g[7] = (handler >> 24) & 0xff;
    for (int i = 0; i < 4; ++i)
        g[8 + i] = (handler >> (32 + 8 * i)) & 0xff;
    g[12] = 0xff; // reserved
    return g;
}

TEST(HookChecks, IdtGatesDecodeSignExtendAndAudit)
{
    struct Decode {
        std::uint64_t stored;
        std::uint64_t handler;
    };
    for (const Decode d : {Decode{0, 0}, Decode{0xffffffff81000010ULL, 0xffffffff81000010ULL},
                           Decode{0x0000800000001000ULL, 0xffff800000001000ULL},
                           Decode{0x0000ffff81000000ULL, 0xffffffff81000000ULL},
                           Decode{0x00007fffffffffffULL, 0x00007fffffffffffULL}}) {
        const auto g = gate(d.stored);
        EXPECT_EQ(decode_idt_gate(g), d.handler) << std::hex << d.stored;
    }

    HookKernel h;
    const std::uint64_t listed = h.k.alloc_vmalloc(0x1000);
    h.add_module("virtio_pci", listed, 0x1000);
    // Only the ISF names the table: its address is moved by the KASLR shift.
    const std::uint64_t idt = h.k.add_image_symbol("idt_table", 4096);
    const auto put = [&](int vector, std::uint64_t handler) {
        const auto g = gate(handler);
        h.k.write(idt + 16 * vector, g.data(), g.size());
    };
    for (int vector = 3; vector < 256; ++vector) // the kernel sets every gate (here all but 2)
        put(vector, h.text + 0x40000);
    put(0, h.text + 0x40000);
    put(1, h.text + 0x40040);
    put(0x80, listed + 0x20);
    put(0x81, 0x0000800000001000ULL);
    const KernelView view = h.view();
    const std::vector<IdtEntry> gates = audit_idt(view);
    ASSERT_EQ(gates.size(), kIdtGates);
    EXPECT_EQ(gates[0x80].audit.status, kPtrHooked);
    EXPECT_EQ(gates[0x80].audit.module, "virtio_pci");
    EXPECT_EQ(gates[0x80].audit.slot, "vec 128");
    EXPECT_EQ(gates[0x81].audit.status, kPtrSuspicious);
    // Linux sets every gate: an empty one is damaged.
    EXPECT_EQ(gates[2].audit.status, kPtrSuspicious);
    EXPECT_TRUE(gates[2].audit.damaged);
    EXPECT_TRUE(gates[0x81].audit.damaged); // no kernel address

    const std::string text = render_check_idt(gates, "");
    EXPECT_TRUE(contains(text, "# 256 entries scanned: 1 ★ HOOKED, 2 SUSPICIOUS\n"));
    EXPECT_TRUE(contains(text, fmt::format("\n   0  {:#018x}    OK          asm_exc_divide_error\n", h.text + 0x40000)));
    EXPECT_TRUE(contains(text, fmt::format("\n   1  {:#018x}    OK          asm_exc_divide_error +0x40\n", h.text + 0x40040)));
    EXPECT_TRUE(contains(text, fmt::format("\n 128  {:#018x}  ★ HOOKED     [module virtio_pci] (nearest kernel symbol far below: _end +{:#x})\n"
                                           "                              └── entry @ {:#x} is OUTSIDE kernel text",
                                           listed + 0x20, listed + 0x20 - h.end, listed + 0x20)));
    EXPECT_TRUE(contains(text, "\n   2  0x0000000000000000    SUSPICIOUS  <unknown>\n"
                               "                              └── NULL in a slot the kernel always fills (Linux sets "
                               "all 256 gates"))
        << text;

    // All-zero gates: not the IDT (zeroed), so no gate is audited; the
    // report says why instead of "0 HOOKED".
    HookKernel z;
    z.sym("idt_table", z.k.add_image_symbol("idt_table_copy", 4096));
    std::string why;
    const std::vector<IdtEntry> zero = audit_idt(z.view(), &why);
    EXPECT_TRUE(zero.empty());
    EXPECT_TRUE(contains(why, "only 0 of 256 gates lead to a kernel address")) << why;
    const std::string refused = render_check_idt(zero, why);
    EXPECT_TRUE(refused.starts_with("; check_idt: unavailable: idt_table at ")) << refused;
    EXPECT_FALSE(contains(refused, "0 ★ HOOKED"));
}

// --- kprobes ------------------------------------------------------------

struct KprobeLayout {
    static constexpr std::uint64_t hlist = 0, addr = 40, symbol_name = 48, offset = 56, pre = 64, post = 72,
                                   flags = 88, size = 96;
};

void set_kprobe_isf(SyntheticIsf& isf)
{
    isf.set_type("kprobe", KprobeLayout::size);
    isf.set_field("kprobe", "hlist", KprobeLayout::hlist, SyntheticIsf::struct_type("hlist_node"));
    isf.set_field("kprobe", "addr", KprobeLayout::addr, SyntheticIsf::kPointer);
    isf.set_field("kprobe", "symbol_name", KprobeLayout::symbol_name, SyntheticIsf::kPointer);
    isf.set_field("kprobe", "offset", KprobeLayout::offset, SyntheticIsf::kU32);
    isf.set_field("kprobe", "pre_handler", KprobeLayout::pre, SyntheticIsf::kPointer);
    isf.set_field("kprobe", "post_handler", KprobeLayout::post, SyntheticIsf::kPointer);
    isf.set_field("kprobe", "flags", KprobeLayout::flags, SyntheticIsf::kU32);
}

TEST(HookChecks, KprobesAreWalkedPerBucketWithBothHandlersAudited)
{
    HookKernel h;
    set_kprobe_isf(h.k.isf());
    const std::uint64_t listed = h.k.alloc_vmalloc(0x1000);
    h.add_module("dummy", listed, 0x1000, {{"dummy_init", listed, 0x20}, {"dummy_probe", listed + 0x30, 0x20}});
    const std::uint64_t hidden = h.k.alloc_vmalloc(0x1000);
    const std::uint64_t table = h.k.add_image_symbol("kprobe_table", 8 * kKprobeBuckets);
    const std::uint64_t name = h.k.alloc(32);
    h.k.write_str(name, "do_sys_openat2", 32);

    const auto kprobe = [&](std::uint64_t addr, std::uint64_t pre, std::uint64_t post, std::uint32_t flags,
                            std::uint64_t symbol_name) {
        const std::uint64_t kp = h.k.alloc(KprobeLayout::size);
        h.k.write_u64(kp + KprobeLayout::addr, addr);
        h.k.write_u64(kp + KprobeLayout::pre, pre);
        h.k.write_u64(kp + KprobeLayout::post, post);
        h.k.write_u32(kp + KprobeLayout::flags, flags);
        h.k.write_u64(kp + KprobeLayout::symbol_name, symbol_name);
        return kp;
    };
    // Bucket 5: a planted probe by name, then the kernel's own; bucket 9: a
    // probe alone (a probe whose next pointer is itself is kept, and the
    // table read in part).
    const std::uint64_t a = kprobe(h.text + 0x60000, hidden + 0x10, 0, 0x08, name);
    const std::uint64_t b = kprobe(h.text + 0x60010, h.text + 0x50000, listed + 0x40, 0x03, 0);
    const std::uint64_t c = kprobe(h.text - 0x10, 0, 0, 0x20, 0);
    h.k.write_u64(table + 8 * 5, a);
    h.k.write_u64(a, b);
    h.k.write_u64(table + 8 * 9, c);
    h.k.write_u64(c, c);
    const KprobeScan looped = scan_kprobes(h.view());
    EXPECT_TRUE(looped.checked()) << looped.unavailable;
    EXPECT_EQ(looped.kprobes.size(), 3u);
    EXPECT_TRUE(contains(looped.partial, "the chain of bucket 9 is damaged: it points to itself at the kprobe"))
        << looped.partial;
    h.k.write_u64(c, 0);
    EXPECT_EQ(scan_kprobes(h.view()).partial, "");

    std::string reason = "stale";
    const KernelView view = h.view();
    const std::vector<KprobeInfo> kprobes = enumerate_kprobes(view, &reason);
    EXPECT_EQ(reason, "");
    ASSERT_EQ(kprobes.size(), 3u);
    EXPECT_EQ(kprobes[0].bucket, 5u);
    EXPECT_EQ(kprobes[0].kprobe_va, a);
    EXPECT_EQ(kprobes[0].probed_symbol, "do_sys_openat2");
    EXPECT_EQ(kprobes[0].probed_offset, 0u);
    EXPECT_EQ(kprobes[0].symbol_name, "do_sys_openat2");
    EXPECT_EQ(kprobes[0].pre_audit.status, kPtrHooked);
    EXPECT_TRUE(kprobes[0].pre_audit.in_module_area);
    EXPECT_EQ(kprobes[0].pre_audit.module, "");
    EXPECT_EQ(kprobes[0].post_audit.status, kPtrNull);
    EXPECT_EQ(kprobes[1].pre_audit.status, kPtrOk);
    EXPECT_EQ(kprobes[1].post_audit.module, "dummy");
    EXPECT_EQ(kprobes[1].post_audit.module_symbol, "dummy_probe");
    EXPECT_EQ(kprobes[1].post_audit.module_symbol_offset, 0x10u);
    EXPECT_EQ(kprobes[2].bucket, 9u);
    EXPECT_EQ(kprobes[2].probed_symbol, "");

    const std::string text = render_kprobes(kprobes, reason);
    EXPECT_TRUE(contains(text, "# 3 kprobe(s) registered. Handler audit: 1 pre_handler ★ HOOKED, 1 post_handler ★ HOOKED.\n"));
    EXPECT_TRUE(contains(text, fmt::format("     5    {:#018x}  {:#018x}  FTRACE         do_sys_openat2 (req=do_sys_openat2)\n"
                                           "            pre_handler:   {:#018x}  ★ HOOKED     [module area, no listed module] (nearest kernel symbol far below: _end +{:#x})\n"
                                           "     5",
                                           a, h.text + 0x60000, hidden + 0x10, hidden + 0x10 - h.end)));
    EXPECT_TRUE(contains(text, fmt::format("  GONE|DISABLED  do_sys_openat2 +0x10\n"
                                           "            pre_handler:   {:#018x}    OK          kprobe_dispatcher\n"
                                           "            post_handler:  {:#018x}  ★ HOOKED     dummy_probe +0x10 [module dummy] (nearest kernel symbol far below: _end +{:#x})\n",
                                           h.text + 0x50000, listed + 0x40, listed + 0x40 - h.end)));
    // Unknown flag bits and no handler at all: a damaged probe.
    EXPECT_TRUE(kprobes[2].pre_audit.damaged);
    EXPECT_FALSE(kprobes[0].post_audit.damaged); // one handler suffices
    EXPECT_TRUE(contains(text, "# 1 kprobe(s) with a SUSPICIOUS handler"));
    EXPECT_TRUE(contains(text, fmt::format("     9    {:#018x}  {:#018x}                 <unknown>\n"
                                           "            pre_handler:   0x0000000000000000    SUSPICIOUS  <unknown>\n"
                                           "                           └── NULL in a slot the kernel always fills",
                                           c, h.text - 0x10)))
        << text;
}

TEST(HookChecks, KprobeFlagsAndDamagedTables)
{
    EXPECT_EQ(kprobe_flag_str(0), "");
    EXPECT_EQ(kprobe_flag_str(3), "GONE|DISABLED");
    EXPECT_EQ(kprobe_flag_str(0x1f), "GONE|DISABLED|OPTIMIZED|FTRACE|ON_FUNC_ENTRY");
    EXPECT_EQ(kprobe_flag_str(0x20), "");

    // A bucket of 2,000 chained probes gives 1,024; a missing member makes
    // the check unavailable.
    HookKernel h;
    set_kprobe_isf(h.k.isf());
    const std::uint64_t table = h.k.add_image_symbol("kprobe_table", 8 * kKprobeBuckets);
    const std::uint64_t nodes = h.k.alloc(2000 * KprobeLayout::size);
    for (std::uint64_t i = 0; i < 2000; ++i) {
        h.k.write_u64(nodes + i * KprobeLayout::size, i + 1 < 2000 ? nodes + (i + 1) * KprobeLayout::size : 0);
        h.k.write_u64(nodes + i * KprobeLayout::size + KprobeLayout::addr, h.text + 0x1000);
    }
    h.k.write_u64(table, nodes);
    EXPECT_EQ(enumerate_kprobes(h.view()).size(), kKprobesPerBucket);
    // The cut is said in the file, not only in the log.
    const KprobeScan cut = scan_kprobes(h.view());
    EXPECT_TRUE(contains(cut.partial, "bucket 0 was cut after 1024 kprobes")) << cut.partial;
    EXPECT_TRUE(contains(render_kprobes(cut.kprobes, cut.unavailable, cut.partial), "\n; partial: kprobe_table @ "));

    h.k.isf().remove_field("kprobe", "offset");
    std::string reason;
    EXPECT_TRUE(enumerate_kprobes(h.view(), &reason).empty());
    EXPECT_EQ(reason, "the ISF lacks kprobe.offset");
}

// A chain of one bucket damaged after a hooked probe: the probes read
// before the damage are kept, with every other bucket's, and the table is
// read in part; a table that leads to no kprobe at all is not the table.
TEST(HookChecks, DamagedKprobeChainsKeepEveryProbeRead)
{
    struct Case {
        const char* what;
        int node;        // the probe whose link is written (-1: the head of bucket 5, -2: every head)
        int target;      // the probe it is made to name (-1: `value`)
        std::uint64_t value;
        std::vector<const char*> kept; // "" when not audited
        const char* why;
    };
    const std::vector<Case> cases = {
        {"the hooked probe points to itself", 0, 0, 0, {"g", "a", "x"}, "bucket 5 is damaged: it points to itself"},
        {"the second probe loops back to the hooked one", 1, 0, 0, {"g", "a", "b", "x"}, "loops back to the kprobe"},
        {"the hooked probe links to user space", 0, -1, 0x4141414141414141ULL, {"g", "a", "x"}, "which is no kprobe"},
        {"the hooked probe links to an unmapped kernel address", 0, -1, 0xffff800000001000ULL, {"g", "a", "x"},
         "which is no kprobe"},
        {"the head of bucket 5 links to user space", -1, -1, 0x4141414141414141ULL, {"g", "x"},
         "bucket 5 is damaged: it links to 0x4141414141414141"},
        {"every head links to user space", -2, -1, 0x4141414141414141ULL, {}, "does not look like a kprobe hash table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookKernel h;
        set_kprobe_isf(h.k.isf());
        const std::uint64_t hidden = h.k.alloc_vmalloc(0x1000);
        const std::uint64_t table = h.k.add_image_symbol("kprobe_table", 8 * kKprobeBuckets);
        std::map<std::uint64_t, std::string> names;
        const auto kprobe = [&](const char* name, std::uint64_t pre) {
            const std::uint64_t kp = h.k.alloc(KprobeLayout::size);
            h.k.write_u64(kp + KprobeLayout::addr, h.text + 0x60000);
            h.k.write_u64(kp + KprobeLayout::pre, pre);
            names[kp] = name;
            return kp;
        };
        const std::uint64_t g = kprobe("g", h.text + 0x50000);
        const std::uint64_t a = kprobe("a", hidden + 0x10);
        const std::uint64_t b = kprobe("b", h.text + 0x50000);
        const std::uint64_t x = kprobe("x", h.text + 0x50000);
        h.k.write_u64(table + 8 * 3, g);
        h.k.write_u64(table + 8 * 5, a);
        h.k.write_u64(a, b);
        h.k.write_u64(table + 8 * 7, x);
        const std::uint64_t chain[] = {a, b};
        if (c.node == -2)
            for (std::uint32_t i = 0; i < kKprobeBuckets; ++i)
                h.k.write_u64(table + 8 * i, c.value);
        else
            h.k.write_u64(c.node == -1 ? table + 8 * 5 : chain[c.node], c.target >= 0 ? chain[c.target] : c.value);

        const KprobeScan scan = scan_kprobes(h.view());
        const std::string text = render_kprobes(scan.kprobes, scan.unavailable, scan.partial);
        if (c.kept.empty()) {
            EXPECT_FALSE(scan.checked());
            EXPECT_TRUE(contains(scan.unavailable, c.why)) << scan.unavailable;
            EXPECT_TRUE(scan.kprobes.empty());
            continue;
        }
        ASSERT_TRUE(scan.checked()) << scan.unavailable;
        std::vector<std::string> kept;
        for (const KprobeInfo& k : scan.kprobes)
            kept.push_back(names[k.kprobe_va]);
        EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
        EXPECT_TRUE(contains(scan.partial, c.why)) << scan.partial;
        EXPECT_TRUE(contains(text, "\n; partial: kprobe_table @ ")) << text;
        // The hooked probe read before the damage still counts.
        const bool hooked_kept = std::find(kept.begin(), kept.end(), "a") != kept.end();
        EXPECT_EQ(contains(text, "Handler audit: 1 pre_handler ★ HOOKED"), hooked_kept) << text;
    }
}

// --- tracepoints --------------------------------------------------------

TEST(HookChecks, TracepointHandlersAreReadUpToTheTerminator)
{
    HookKernel h;
    h.k.isf().set_type("tracepoint", 0x80);
    h.k.isf().set_field("tracepoint", "name", 0, SyntheticIsf::kPointer);
    h.k.isf().set_field("tracepoint", "funcs", 0x48, SyntheticIsf::kPointer);
    const std::uint64_t hidden = h.k.alloc_vmalloc(0x1000);
    const auto tracepoint = [&](const std::string& name, std::vector<std::uint64_t> funcs) {
        const std::uint64_t tp = h.k.add_image_symbol(name, 0x80);
        h.sym(name, tp);
        // Each tracepoint carries its own name.
        const std::string own = name.substr(std::string_view(kTracepointPrefix).size());
        const std::uint64_t name_va = h.k.alloc(own.size() + 1);
        h.k.write_str(name_va, own, own.size() + 1);
        h.k.write_u64(tp, name_va);
        if (!funcs.empty()) {
            const std::uint64_t array = h.k.alloc(kTracepointFuncSize * (funcs.size() + 1));
            for (std::size_t i = 0; i < funcs.size(); ++i) {
                h.k.write_u64(array + kTracepointFuncSize * i, funcs[i]);
                h.k.write_u64(array + kTracepointFuncSize * i + 8, 0x1000 + i);
            }
            h.k.write_u64(tp + 0x48, array);
        }
        return tp;
    };
    const std::string long_name(40, 'n');
    const std::uint64_t fork = tracepoint("__tracepoint_sched_process_fork",
                                          {h.text + 0x70000, hidden + 0x30, 0xffff800000000000ULL});
    tracepoint("__tracepoint_", {h.text + 0x70000});                 // the bare prefix is no tracepoint
    tracepoint("__tracepoint_idle", {});                              // funcs 0
    tracepoint("__tracepoint_x", {h.text + 0x70000, h.text + 0x70008, 0, h.text + 0x70000}); // ends at the 0
    tracepoint("__tracepoint_" + long_name, std::vector<std::uint64_t>(70, h.text + 0x70000));
    tracepoint("__tracepoint_below", {0xffff7fffffffffffULL});      // below the kernel half: damaged

    const std::vector<TracepointInfo> tps = enumerate_active_tracepoints(h.view());
    ASSERT_EQ(tps.size(), 4u);
    EXPECT_EQ(tps[0].name, "sched_process_fork");
    EXPECT_EQ(tps[0].tp_va, fork);
    ASSERT_EQ(tps[0].handlers.size(), 3u);
    EXPECT_EQ(tps[0].handlers[1].data, 0x1001u);
    EXPECT_EQ(tps[0].handlers[1].audit.status, kPtrHooked);
    EXPECT_EQ(tps[0].handlers[2].audit.status, kPtrSuspicious);
    EXPECT_EQ(tps[1].name, "x");
    EXPECT_EQ(tps[1].handlers.size(), 2u);
    // 70 well-formed entries and the terminator: all read, no damage (the
    // kernel sets no limit on a tracepoint's probes).
    ASSERT_EQ(tps[2].handlers.size(), 70u);
    EXPECT_FALSE(tps[2].cut);
    for (const TracepointHandler& handler : tps[2].handlers)
        EXPECT_EQ(handler.audit.status, kPtrOk) << handler.audit.note;
    EXPECT_TRUE(tps[0].handlers[2].audit.damaged);
    EXPECT_EQ(tps[3].name, "below");
    ASSERT_EQ(tps[3].handlers.size(), 1u);
    EXPECT_EQ(tps[3].handlers[0].audit.status, kPtrSuspicious);
    EXPECT_TRUE(tps[3].handlers[0].audit.damaged);

    const std::string text = render_tracepoints(tps, "");
    EXPECT_TRUE(contains(text, "# 4 tracepoint(s) with handlers; 1 handler(s) flagged HOOKED.\n")) << text;
    EXPECT_TRUE(contains(text, "\n# 2 handler(s) SUSPICIOUS (damaged or not kernel code; notes below).\n")) << text;
    EXPECT_TRUE(contains(text, fmt::format("\n  {:<34}  {:#016x}  {:#016x}    ok      probe_sched_fork\n"
                                           "  {:<34}  {:#016x}  {:#016x}  * HOOKED  [module area, no listed module] (nearest kernel symbol far below: _end+{:#x})\n",
                                           "sched_process_fork", fork, h.text + 0x70000, "", fork, hidden + 0x30,
                                           hidden + 0x30 - h.end)));
    EXPECT_TRUE(contains(text, "\n  " + long_name.substr(0, 34) + "  0x"));
    EXPECT_TRUE(contains(text, "  x   "));
}

// A funcs array that cannot be read or is no kernel address is a damaged
// tracepoint, never one without handlers; tracepoint structures that do
// not carry their own names are not the tracepoints, and nothing is
// concluded from them.
TEST(HookChecks, DamagedTracepointsAreSuspiciousAndUnnamedOnesNotChecked)
{
    HookKernel h;
    h.k.isf().set_type("tracepoint", 0x80);
    h.k.isf().set_field("tracepoint", "name", 0, SyntheticIsf::kPointer);
    h.k.isf().set_field("tracepoint", "funcs", 0x48, SyntheticIsf::kPointer);
    const std::uint64_t guard = h.k.alloc_vmalloc(0x1000) + 0x1000; // unmapped
    std::vector<std::uint64_t> tps;
    for (const char* name : {"a", "b", "c", "d"}) {
        const std::string symbol = std::string("__tracepoint_") + name;
        const std::uint64_t tp = h.k.add_image_symbol(symbol, 0x80);
        h.sym(symbol, tp);
        const std::uint64_t name_va = h.k.alloc(8);
        h.k.write_str(name_va, name, 8);
        h.k.write_u64(tp, name_va);
        tps.push_back(tp);
    }
    struct Case {
        const char* what;
        std::uint64_t funcs;
        const char* note;
    };
    for (const Case& c : {Case{"unreadable array", guard, "could not be read (entry 0)"},
                          Case{"array pointer out of kernel memory", 0x41414141ULL, "is no kernel address"}}) {
        SCOPED_TRACE(c.what);
        h.k.write_u64(tps[1] + 0x48, c.funcs);
        std::string reason;
        const std::vector<TracepointInfo> found = enumerate_active_tracepoints(h.view(), &reason);
        EXPECT_EQ(reason, "");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, "b");
        ASSERT_EQ(found[0].handlers.size(), 1u);
        EXPECT_EQ(found[0].handlers[0].audit.status, kPtrSuspicious);
        EXPECT_TRUE(found[0].handlers[0].audit.damaged);
        EXPECT_TRUE(contains(found[0].handlers[0].audit.note, c.note)) << found[0].handlers[0].audit.note;
        const std::string text = render_tracepoints(found, reason);
        EXPECT_FALSE(contains(text, "clean kernel"));
        EXPECT_TRUE(contains(text, "  SUSP. ")) << text;
    }

    // Two of four names gone (3 in 4 are needed): not the tracepoints.
    h.k.write_u64(tps[0], 0);
    h.k.write_u64(tps[2], 0x41414141ULL);
    std::string reason;
    EXPECT_TRUE(enumerate_active_tracepoints(h.view(), &reason).empty());
    EXPECT_EQ(reason, "only 2 of 4 `__tracepoint_*` structures carry their own name: what was read is not the "
                      "tracepoints (damaged, or a wrong struct tracepoint layout)");
    EXPECT_TRUE(contains(format_tracepoints(h.view()), "; tracepoints: unavailable: only 2 of 4"));
}

} // namespace
