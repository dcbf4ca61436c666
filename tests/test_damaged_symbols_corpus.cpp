// The corpus guests with the kernel's own symbol and module structures
// damaged, laid over the dump in memory (or in a copy an Engine opens):
// kallsyms offsets zeroed or its relative base moved, so that its addresses
// disagree with the ISF; the module tree read through the wrong latch index
// or through a garbage node; the module list cut. The hook checks then
// place pointers with the ISF's addresses (same verdict per slot as on the
// undamaged dump) or say they did not check; the module cross-view says it
// read the tree in part; a cut list grants no "the module provides it"
// exemption. A clean guest never turns SUSPICIOUS.
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms_isf_check.hpp"
#include "symbols/kallsyms_plausibility.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;
using tarvelin::test::pa_of;

// A move of the whole table that keeps the kernel text on a page boundary:
// only the ISF shows it.
constexpr std::uint64_t kMoved = 2ULL << 20;

// One damage to the recovered kallsyms table.
struct KallsymsDamage {
    const char* what;
    std::function<std::vector<Patch>(const KallsymsResult&, const orvik::PhysicalLayer&)> patches;
    bool names_only; // the table then decodes without addresses
    // What the table's own plausibility rules say (a part of it); empty:
    // they see nothing, only the ISF does.
    const char* plausibility;
};

std::uint64_t read_u64_pa(const orvik::PhysicalLayer& layer, std::uint64_t pa)
{
    std::uint8_t b[8] = {};
    layer.read(pa, b, 8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

std::vector<KallsymsDamage> kallsyms_damages()
{
    return {
        {"offsets zeroed whole",
         [](const KallsymsResult& k, const orvik::PhysicalLayer&) {
             return std::vector<Patch>{{k.offsets_pa, std::string(4ULL * k.num_syms, '\0')}};
         },
         true, ""},
        {"offsets zeroed from the middle on (a third of them)",
         [](const KallsymsResult& k, const orvik::PhysicalLayer&) {
             return std::vector<Patch>{
                 {k.offsets_pa + 4ULL * (k.num_syms / 2), std::string(4ULL * (k.num_syms / 3), '\0')}};
         },
         false, "fall below the one before them"},
        {"relative base moved by 8 bytes",
         [](const KallsymsResult& k, const orvik::PhysicalLayer& layer) {
             return std::vector<Patch>{{k.relative_base_pa, le64(read_u64_pa(layer, k.relative_base_pa) + 8)}};
         },
         false, "not on a page boundary"},
        {"relative base moved by 2 MiB (text still on a page boundary)",
         [](const KallsymsResult& k, const orvik::PhysicalLayer& layer) {
             return std::vector<Patch>{{k.relative_base_pa, le64(read_u64_pa(layer, k.relative_base_pa) + kMoved)}};
         },
         false, ""},
    };
}

// Per-slot verdicts of the two table checks, to compare whole runs.
std::vector<std::uint32_t> syscall_statuses(const KernelView& view)
{
    std::vector<std::uint32_t> out;
    for (const SyscallEntry& e : check_syscall_table(view))
        out.push_back(e.status);
    return out;
}

std::vector<std::uint32_t> idt_statuses(const KernelView& view)
{
    std::vector<std::uint32_t> out;
    for (const IdtEntry& e : audit_idt(view))
        out.push_back(e.audit.status);
    return out;
}

} // namespace

TEST(DamagedSymbolsCorpus, CleanKallsymsAgreeWithTheIsfAndAreKept)
{
    for (const char* guest : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(guest);
        if (g == nullptr)
            GTEST_SKIP() << guest << " (raw dump) not materialised";
        SCOPED_TRACE(guest);
        EXPECT_EQ(isf_addresses_unusable(*g->isf, g->kctx), "");
        EXPECT_EQ(cross_check_kallsyms(g->kallsyms, *g->isf, g->kctx), "");
        KallsymsResult copy = g->kallsyms;
        reconcile_kallsyms_with_isf(copy, *g->isf, g->kctx);
        EXPECT_FALSE(copy.addresses_from_isf);
        EXPECT_EQ(copy.isf_note, "");
        EXPECT_EQ(copy.address_problem, "");
        EXPECT_EQ(copy.entries.size(), g->kallsyms.entries.size());
    }
}

// Each damage on each guest: the ISF stands in and every syscall slot and
// IDT gate gets the verdict of the undamaged dump (the planted hook on
// guest-c stays HOOKED, clean guest-a stays clean); without ISF symbol
// addresses the checks are not checked instead.
TEST(DamagedSymbolsCorpus, DamagedKallsymsGiveWayToTheIsfOrNotChecked)
{
    for (const char* guest : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(guest);
        if (g == nullptr)
            GTEST_SKIP() << guest << " (raw dump) not materialised";
        ASSERT_TRUE(g->kallsyms.ok);
        ASSERT_NE(g->kallsyms.offsets_pa, 0u);
        ASSERT_NE(g->kallsyms.relative_base_pa, 0u);
        const std::vector<std::uint32_t> clean_syscalls = syscall_statuses(g->view());
        const std::vector<std::uint32_t> clean_gates = idt_statuses(g->view());
        ASSERT_FALSE(clean_syscalls.empty());
        for (const KallsymsDamage& d : kallsyms_damages()) {
            SCOPED_TRACE(fmt::format("{}: {}", guest, d.what));
            const PatchedLayer patched(*g->layer, d.patches(g->kallsyms, *g->layer));
            const KallsymsResult damaged = extract_kallsyms_at(patched, {g->kallsyms.token_index_pa}, false);
            ASSERT_TRUE(damaged.ok) << damaged.error;
            EXPECT_EQ(damaged.relative_base == 0, d.names_only);
            if (*d.plausibility == '\0') {
                EXPECT_EQ(damaged.address_problem, "");
            } else {
                EXPECT_NE(damaged.address_problem.find(d.plausibility), std::string::npos) << damaged.address_problem;
            }
            if (!d.names_only) {
                EXPECT_FALSE(damaged.address_problem.empty() &&
                             cross_check_kallsyms(damaged, *g->isf, g->kctx).empty())
                    << "the damage is seen";
            }

            KallsymsResult repaired = damaged;
            reconcile_kallsyms_with_isf(repaired, *g->isf, g->kctx);
            EXPECT_TRUE(repaired.addresses_from_isf);
            EXPECT_EQ(repaired.address_problem, "");
            EXPECT_NE(repaired.isf_note, "");
            EXPECT_EQ(find_symbol(repaired, "sys_call_table")->address,
                      find_symbol(g->kallsyms, "sys_call_table")->address);
            KernelView view = g->view();
            view.layer = &patched;
            view.kallsyms = &repaired;
            std::string why;
            const std::vector<std::uint32_t> statuses = syscall_statuses(view);
            EXPECT_EQ(statuses, clean_syscalls);
            if (std::string(guest) == "guest-c") {
                const std::uint32_t slot = g->planted_item("sys_call_table")["slot"];
                ASSERT_GT(statuses.size(), slot);
                EXPECT_EQ(statuses[slot], kSyscallHooked) << "the planted hook";
                EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kSyscallHooked), 1);
            }
            check_syscall_table(view, &why);
            EXPECT_EQ(why, "");
            EXPECT_EQ(idt_statuses(view), clean_gates);

            // An ISF without symbol addresses cannot stand in: not checked.
            orvik::IsfSymbols types_only = *g->isf;
            types_only.symbols.clear();
            KallsymsResult refused = damaged;
            reconcile_kallsyms_with_isf(refused, types_only, g->kctx);
            EXPECT_FALSE(refused.addresses_from_isf);
            view.kallsyms = &refused;
            EXPECT_TRUE(check_syscall_table(view, &why).empty());
            EXPECT_NE(why, "");
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
}

TEST(DamagedSymbolsCorpus, ThousandsOfSymbolsOnOneAddressAreDamage)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    // Offsets zeroed after a third of the table: the rest sit on one
    // address, still in order.
    KallsymsResult k = g->kallsyms;
    const std::uint64_t last = k.entries.back().address;
    for (std::size_t i = k.entries.size() / 3; i < k.entries.size(); ++i)
        k.entries[i].address = last;
    EXPECT_NE(judge_kallsyms_addresses(k).find("symbols share the address"), std::string::npos)
        << judge_kallsyms_addresses(k);
}

// Through the Engine: a copy of clean guest-a with the relative base moved
// by 2 MiB is not SUSPICIOUS, and the kallsyms command warns of the
// disagreement when it has the ISF (and not without it: the table is
// self-consistent).
TEST(DamagedSymbolsCorpus, AMovedRelativeBaseLeavesTheCleanGuestClean)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const tarvelin::test::ScratchDir dir("kallsyms-rb");
    const std::uint64_t rb = g->kallsyms.relative_base_pa;
    const auto copy = tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw",
                                                         {{rb, le64(read_u64_pa(*g->layer, rb) + kMoved)}});
    {
        const auto engine = tarvelin::test::open_corpus_engine(copy);
        EXPECT_TRUE(engine->kallsyms.addresses_from_isf);
        const std::string summary =
            tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/vavuvero.txt"));
        EXPECT_EQ(summary.find("VERDICT: SUSPICIOUS"), std::string::npos) << summary;
        EXPECT_NE(summary.find("# Symbols: the recovered kallsyms table disagrees with the ISF"), std::string::npos)
            << summary;
        EXPECT_NE(summary.find("check_syscall:   "), std::string::npos);
        const std::string listing =
            tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/kallsyms"));
        EXPECT_TRUE(listing.starts_with("; the recovered kallsyms table disagrees with the ISF")) << listing.substr(0, 300);
        EXPECT_EQ(summary.find("HOOKED (outside kernel text), 0 SUSPICIOUS"), summary.find("HOOKED (outside"))
            << summary;
    }
    const std::string isf = tarvelin::test::corpus_isf().string();
    const auto with_isf = tarvelin::test::run_tarvelin({"-q", "--dump", copy.string(), "--symbols", isf, "kallsyms"});
    EXPECT_NE(with_isf.out.find("WARNING: the recovered kallsyms table disagrees with the ISF"), std::string::npos)
        << with_isf.out << with_isf.err;
    const auto without = tarvelin::test::run_tarvelin({"-q", "--dump", copy.string(), "kallsyms"});
    EXPECT_EQ(without.out.find("WARNING"), std::string::npos) << without.out;
}

// The module tree through the wrong latch index (the second tree's root
// where the first's belongs, read with the first tree's node offsets) or
// with a garbage node under the root: the cross-view refuses the nodes
// that do not lie inside the module they name and does not call the
// listed modules unlinked.
TEST(DamagedSymbolsCorpus, AnUnreadableModuleTreeMakesTheCrossViewPartialNotSuspicious)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const ModTreeWalk whole = walk_mod_tree(clean);
    ASSERT_TRUE(whole.present);
    ASSERT_EQ(whole.refused, 0u);
    ASSERT_FALSE(whole.modules.empty());
    EXPECT_EQ(module_crossview_unusable(clean), "");
    EXPECT_EQ(module_tree_partial(clean), "");

    const std::uint64_t tree = resolve_symbol_address(clean, "mod_tree");
    const std::uint64_t root = orvik::linux::kva_read_u64(clean, tree + 8).value_or(0);
    const std::uint64_t second_root = orvik::linux::kva_read_u64(clean, tree + 16).value_or(0);
    ASSERT_NE(root, 0u);
    ASSERT_NE(second_root, 0u);
    const std::uint64_t init_task = resolve_symbol_address(clean, "init_task");

    struct Case {
        const char* what;
        std::vector<Patch> patches;
    };
    // A node in the direct map whose mod word names memory just below it,
    // as a node read from freed memory may: no module lies outside the
    // kernel's module area.
    const std::uint64_t stray = g->processes.back().task_va + 0x200;
    const std::uint64_t stray_holder = stray - 8;
    const Case cases[] = {
        {"wrong latch index", {{pa_of(clean, tree + 8), le64(second_root)}}},
        {"garbage node under the root", {{pa_of(clean, root + 16), le64(init_task + 0x100)}}},
        {"a node in the direct map naming a module below it",
         {{pa_of(clean, root + 16), le64(stray)},
          {pa_of(clean, stray_holder), le64(stray_holder - 0x100) + le64(0) + le64(0) + le64(0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer patched(*g->layer, c.patches);
        KernelView view = clean;
        view.layer = &patched;
        const ModTreeWalk walk = walk_mod_tree(view);
        EXPECT_GT(walk.refused, 0u);
        const std::string unusable = module_crossview_unusable(view);
        const std::string partial = module_tree_partial(view);
        EXPECT_NE(unusable.empty(), partial.empty()) << "either not checked or partial, with the reason";
        if (unusable.empty()) {
            for (const ModuleCrossView& r : audit_modules_cross(view))
                EXPECT_FALSE(r.asymmetric()) << r.name;
            EXPECT_NE(format_check_modules(view).find("# PARTIAL — the module tree was read only in part"),
                      std::string::npos)
                << format_check_modules(view);
        }
        for (const HiddenModuleHit& h : scan_for_modules(view))
            EXPECT_FALSE(h.hidden()) << h.name << " at " << std::hex << h.module_va;
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        EXPECT_EQ(t.modules_asymmetric, 0u);
        EXPECT_TRUE(t.not_checked.contains(kCheckModules) || t.partial.contains(kCheckModules));
    }
}

// A module list whose walk loops is not the kernel's whole list, even read
// but for the loop by the walk back (a loop is damage, which no load or
// unload leaves): the modules it reached are named, but provide no driver.
TEST(DamagedSymbolsCorpus, ACutModuleListGrantsNoModuleProvidedExemption)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const PointerAuditCtx whole = build_ptr_audit_ctx(clean);
    ASSERT_FALSE(whole.modules.empty());
    for (const ModuleSpan& span : whole.modules)
        EXPECT_TRUE(span.whole_list) << span.name;

    const PatchedLayer patched(*g->layer, tarvelin::test::loop_list(clean, resolve_symbol_address(clean, "modules")));
    KernelView view = clean;
    view.layer = &patched;
    // The loop is damage: the list may be read but for it, never whole.
    ASSERT_NE(walk_module_list(view).coverage(), ModuleListCoverage::Whole);
    const PointerAuditCtx cut = build_ptr_audit_ctx(view);
    ASSERT_FALSE(cut.modules.empty());
    for (const ModuleSpan& span : cut.modules)
        EXPECT_FALSE(span.listed && span.whole_list) << span.name;

    // A pointer into a reached module, read from that module's own memory.
    const auto reached_it =
        std::find_if(cut.modules.begin(), cut.modules.end(), [](const ModuleSpan& s) { return s.listed; });
    ASSERT_NE(reached_it, cut.modules.end());
    const ModuleSpan& reached = *reached_it;
    PtrAudit audit;
    audit.status = kPtrHooked;
    audit.value = reached.base;
    audit.module = reached.name;
    EXPECT_FALSE(is_module_provided(audit, cut.modules, reached.base));
    const ModuleSpan* same = find_module_span(whole.modules, reached.base);
    ASSERT_NE(same, nullptr);
    audit.module = same->name;
    EXPECT_TRUE(is_module_provided(audit, whole.modules, reached.base));
}

// Without text bounds from kallsyms or the ISF the fixed range stands in;
// KASLR may put the kernel anywhere in its image mapping, so a pointer
// there outside the range is SUSPICIOUS, not HOOKED. Module memory is
// judged as before.
TEST(DamagedSymbolsCorpus, TheFixedTextRangeNeverCallsAnImagePointerHooked)
{
    const KallsymsResult none;
    const TextBounds fallback;
    ASSERT_FALSE(fallback.resolved);
    struct Case {
        std::uint64_t value;
        std::uint32_t status;
    };
    for (const Case& c : {Case{0xffffffffa1abce50ULL, kPtrSuspicious}, Case{0xffffffffbfffffffULL, kPtrSuspicious},
                          Case{0xffffffffc0746010ULL, kPtrHooked}}) {
        const PtrAudit a = classify_ptr(none, build_addr_index(none), fallback, "slot", c.value);
        EXPECT_EQ(a.status, c.status) << std::hex << c.value << " " << a.note;
    }
    const TextBounds resolved{0xffffffffa1a00000ULL, 0xffffffffa2801d32ULL, true};
    EXPECT_EQ(classify_ptr(none, build_addr_index(none), resolved, "slot", 0xffffffffa3000000ULL).status, kPtrHooked);
}
