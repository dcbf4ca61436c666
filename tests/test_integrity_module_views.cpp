// The module views on a synthetic kernel with a module list and a module
// tree: a module unlinked from the list but still in the tree is HIDDEN by
// its own symbol table and named from its own structure in both cross-view
// reports; the CSV/JSON asymmetry counter counts list/tree asymmetry only;
// and a list that cannot be trusted, or no usable source of module symbols,
// makes the checks NOT CHECKED instead of clean.

#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/system/modules.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Modules with their own symbol tables, on the `modules` list and/or in the
// `mod_tree` tree (a chain of left children below the root).
struct ModuleKernel {
    SyntheticKernel k;
    KallsymsResult kallsyms;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext context = k.context();
    std::uint64_t head = 0;
    std::uint64_t tree = 0;
    std::vector<std::uint64_t> links;
    std::vector<std::uint64_t> nodes;
    std::uint64_t next_base = SyntheticKernel::kModuleAreaStart + 0x100000;
    static constexpr std::uint64_t kNodeInModule = 0x1c0;

    ModuleKernel()
    {
        kallsyms.ok = true;
        kallsyms.entries.push_back({0xffffffff81000000ULL, 'T', "_text"}); // vmlinux symbols only
        auto& i = k.isf();
        i.set_type("module", 0x200);
        i.set_field("module", "state", 0, SyntheticIsf::kI32);
        i.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
        i.set_field("module", "name", 24, SyntheticIsf::char_array(56));
        i.set_field("module", "version", 80, SyntheticIsf::kPointer);
        i.set_field("module", "srcversion", 88, SyntheticIsf::kPointer);
        i.set_field("module", "args", 96, SyntheticIsf::kPointer);
        i.set_type("module_memory", 24);
        i.set_field("module_memory", "base", 0, SyntheticIsf::kPointer);
        i.set_field("module_memory", "size", 8, SyntheticIsf::kU32);
        i.set_field("module", "mem", 0x100, SyntheticIsf::struct_type("module_memory"));
        i.set_field("module", "kallsyms", 0x1b0, SyntheticIsf::pointer_to("mod_kallsyms"));
        i.set_type("mod_kallsyms", 32);
        i.set_field("mod_kallsyms", "symtab", 0, SyntheticIsf::kPointer);
        i.set_field("mod_kallsyms", "num_symtab", 8, SyntheticIsf::kU32);
        i.set_field("mod_kallsyms", "strtab", 16, SyntheticIsf::kPointer);
        i.set_type("mod_tree_node", 40);
        i.set_field("mod_tree_node", "mod", 0, SyntheticIsf::kPointer);
        i.set_field("mod_tree_node", "node", 8, SyntheticIsf::struct_type("rb_node"));
        head = k.add_image_symbol("modules", 16);
        tree = k.add_image_symbol("mod_tree", 64);
        k.link_list(head, {});
    }

    // A module whose text is 0x1000 bytes with two symbols of its own.
    std::uint64_t add(const std::string& name, bool listed, bool in_tree)
    {
        const std::uint64_t m = k.alloc_vmalloc(0x200);
        const std::uint64_t base = next_base;
        next_base += 0x10000;
        k.write_str(m + 24, name, 56);
        k.write_u64(m + 0x100, base);
        k.write_u32(m + 0x108, 0x1000);
        const std::uint64_t table = k.alloc(32);
        const std::uint64_t symtab = k.alloc(24 * 3);
        const std::uint64_t strtab = k.alloc(64);
        for (std::uint64_t n = 1; n <= 2; ++n) {
            k.write_u32(symtab + 24 * n, static_cast<std::uint32_t>(n * 16));
            k.write(symtab + 24 * n + 6, "\x02\x00", 2);
            k.write_u64(symtab + 24 * n + 8, base + 0x10 * n);
            k.write_u64(symtab + 24 * n + 16, 0x10);
            k.write_str(strtab + n * 16, name.substr(0, 8) + std::to_string(n), 16);
        }
        k.write_u64(table, symtab);
        k.write_u32(table + 8, 3);
        k.write_u64(table + 16, strtab);
        k.write_u64(m + 0x1b0, table);
        if (listed) {
            links.push_back(m + 8);
            k.link_list(head, links);
        }
        if (in_tree) {
            // The tree node lies inside the module it names, as the kernel's does.
            const std::uint64_t node = m + kNodeInModule;
            k.write_u64(node, m);
            if (nodes.empty())
                k.write_u64(tree + 8, node + 8);
            else
                k.write_u64(nodes.back() + 8 + 16, node + 8); // left child
            nodes.push_back(node);
        }
        return m;
    }

    KernelView view()
    {
        isf = k.symbols();
        auto v = kernel_view_of(k.memory(), *isf, context);
        v.kallsyms = &kallsyms;
        return v;
    }
};

std::vector<HiddenModuleHit> hidden_rows(const std::vector<HiddenModuleHit>& rows)
{
    std::vector<HiddenModuleHit> out;
    for (const HiddenModuleHit& r : rows)
        if (!r.visible)
            out.push_back(r);
    return out;
}

TEST(ModuleViews, CleanModulesAreVisibleAndSymmetric)
{
    ModuleKernel m;
    m.add("ext4", true, true);
    m.add("jbd2", true, true);
    const KernelView view = m.view();
    const HiddenModuleScan scan = scan_hidden_modules(view);
    EXPECT_EQ(scan.unusable, "");
    ASSERT_EQ(scan.rows.size(), 2u);
    EXPECT_TRUE(hidden_rows(scan.rows).empty());
    EXPECT_TRUE(contains(format_vavuvero_hidden_modules(view), "# 2 module-name records, 0 of them NOT"));
    for (const ModuleCrossView& r : audit_modules_cross(view))
        EXPECT_FALSE(r.asymmetric()) << r.name;
    // Modules without built-in kallsyms symbols are not asymmetric.
    EXPECT_EQ(count_vavuvero(view).modules_asymmetric, std::optional<std::uint64_t>(0));
}

TEST(ModuleViews, ModuleUnlinkedFromTheListIsHiddenAndNamed)
{
    ModuleKernel m;
    m.add("ext4", true, true);
    const std::uint64_t hidden = m.add("tvhook", false, true);
    m.add("jbd2", true, true);
    const KernelView view = m.view();

    const HiddenModuleScan scan = scan_hidden_modules(view);
    EXPECT_EQ(scan.unusable, "");
    const std::vector<HiddenModuleHit> flagged = hidden_rows(scan.rows);
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].module_va, hidden);
    EXPECT_TRUE(flagged[0].name.starts_with("tvhook (read from the unlinked module) — 2 of its 2 own symbols"))
        << flagged[0].name;
    EXPECT_EQ(scan.rows[0].module_va, hidden) << "hidden rows come first";
    const std::string report = format_vavuvero_hidden_modules(view);
    EXPECT_TRUE(contains(report, "# 3 module-name records, 1 of them NOT in the visible list.\n")) << report;
    EXPECT_TRUE(contains(report, "  HIDDEN      tvhook (read from the unlinked module)")) << report;

    const std::vector<ModuleCrossView> records = audit_modules_cross(view);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].module_va, hidden);
    EXPECT_EQ(records[0].name, "tvhook (read from the unlinked module)");
    EXPECT_TRUE(records[0].in_tree && !records[0].in_list);
    EXPECT_TRUE(contains(format_modxview(view), "tvhook (read from the unlinked module)\n"));
    EXPECT_TRUE(contains(format_check_modules(view), "tvhook (read from the unlinked module)\n"));
    EXPECT_EQ(count_vavuvero(view).modules_asymmetric, std::optional<std::uint64_t>(1));

    // A structure whose name cannot be read keeps "(unknown)".
    m.k.write_str(hidden + 24, "", 56);
    const KernelView damaged = m.view();
    EXPECT_EQ(audit_modules_cross(damaged)[0].name, "(unknown)");
}

TEST(ModuleViews, AStaleTreeEntryInsideAListedModuleIsNotHidden)
{
    // A tree entry whose symbols all lie in a listed module's memory (the
    // same module at a second address) shows nothing the list hides.
    ModuleKernel m;
    const std::uint64_t listed = m.add("ext4", true, true);
    const std::uint64_t copy = m.k.alloc_vmalloc(0x200);
    for (std::uint64_t at = 0; at < 0x200; at += 8)
        m.k.write_u64(copy + at, m.k.read_u64(listed + at));
    const std::uint64_t node = copy + ModuleKernel::kNodeInModule;
    m.k.write_u64(node, copy);
    m.k.write_u64(m.nodes.back() + 8 + 16, node + 8);
    const KernelView view = m.view();
    EXPECT_TRUE(hidden_rows(scan_for_modules(view)).empty());
}

// A module is judged by its structure, never by its name: listed modules
// named with a blank, a letter beyond ASCII or a control byte stay visible
// (nothing hidden), and a module outside the list is a HIDDEN row even with
// such a name and no symbols of its own, or with nothing readable at all.
TEST(ModuleViews, NamesNeverHideOrClearAModule)
{
    ModuleKernel m;
    const std::string names[] = {"dummy-caf\xc3\xa9", "ext4 x", "ctl\x01x"};
    for (const std::string& name : names)
        m.add(name, true, true);
    {
        const KernelView view = m.view();
        const HiddenModuleScan scan = scan_hidden_modules(view);
        EXPECT_EQ(scan.unusable, "");
        EXPECT_EQ(scan.rows.size(), 3u);
        EXPECT_TRUE(hidden_rows(scan.rows).empty());
        const std::string report = format_vavuvero_hidden_modules(view);
        EXPECT_TRUE(contains(report, "  visible     ext4 x\n")) << report;
        EXPECT_TRUE(contains(report, "  visible     ctl\\x01x\n")) << report;
        EXPECT_TRUE(contains(report, "  visible     dummy-caf\xc3\xa9\n")) << report;
        for (const ModuleCrossView& r : audit_modules_cross(view))
            EXPECT_FALSE(r.asymmetric()) << r.name;
    }

    // Unlinked, with a blank in its name and an empty symbol table.
    const std::uint64_t blank = m.add("evil mod", false, true);
    const std::uint64_t table = m.k.read_u64(blank + 0x1b0);
    m.k.write_u32(table + 8, 0);
    // A tree node outside the module it names (the structure it points at
    // unreadable) is no node the kernel made: it is refused, and the tree
    // is said read in part, instead of a HIDDEN row for a module no one can
    // read.
    const std::uint64_t node = m.k.alloc(40);
    const std::uint64_t nowhere = SyntheticKernel::kModuleAreaStart + 0x7f00000;
    m.k.write_u64(node, nowhere);
    m.k.write_u64(m.nodes.back() + 8 + 16, node + 8);
    const KernelView view = m.view();
    const std::vector<HiddenModuleHit> flagged = hidden_rows(scan_hidden_modules(view).rows);
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].module_va, blank);
    EXPECT_TRUE(flagged[0].name.starts_with("evil mod (read from the unlinked module) — no own symbols read; its "
                                            "text at 0x"))
        << flagged[0].name;
    EXPECT_NE(module_tree_partial(view), "");
}

// What makes the module checks unable to judge, each with its reason in the
// files, the tally behind vavuvero.txt and the snapshot, and the indicators.
TEST(ModuleViews, ChecksThatCannotJudgeSayNotChecked)
{
    struct Case {
        const char* what;
        void (*spoil)(ModuleKernel&);
        const char* hidden_reason;     // part of hidden_modules' reason
        const char* crossview_reason;  // part of the cross-view's reason; null: it still runs
    };
    const Case cases[] = {
        // A head whose next alone is 0 is walked back from along prev; with
        // its prev 0 too, no walk meets.
        {"zeroed list head",
         [](ModuleKernel& m) {
             m.k.write_u64(m.head, 0);
             m.k.write_u64(m.head + 8, 0);
         },
         "were not reached", "were not reached"},
        {"list head into unmapped memory",
         [](ModuleKernel& m) { m.k.write_u64(m.head, 0xffffc90000000000ULL); }, "points nowhere", "points nowhere"},
        {"list looping before its head, the head's prev 0 (the walk back cannot meet it)",
         [](ModuleKernel& m) {
             m.k.write_u64(m.links.back(), m.links.front());
             m.k.write_u64(m.head + 8, 0);
         },
         "loops back", "loops back"},
        {"no mod_tree and no module symbols in kallsyms",
         [](ModuleKernel& m) { m.k.isf().remove_symbol("mod_tree"); }, "no source of module symbols", nullptr},
        {"a tree holding none of the listed modules",
         [](ModuleKernel& m) { m.k.write_u64(m.tree + 8, 0); }, "the module tree holds none of the 2 listed",
         "the module tree holds none of the 2 listed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleKernel m;
        m.add("ext4", true, true);
        m.add("jbd2", true, true);
        c.spoil(m);
        const KernelView view = m.view();

        const HiddenModuleScan scan = scan_hidden_modules(view);
        EXPECT_TRUE(contains(scan.unusable, c.hidden_reason)) << scan.unusable;
        EXPECT_EQ(hidden_modules_unavailable(view), scan.unusable);
        const std::string hidden_file = format_vavuvero_hidden_modules(view);
        EXPECT_TRUE(hidden_file.starts_with("# hidden_modules — NOT CHECKED: ")) << hidden_file;

        const std::string crossview = module_crossview_unavailable(view);
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        EXPECT_FALSE(tally.checked(kCheckHiddenModules));
        const VavuveroCounters counters = count_vavuvero(view);
        if (c.crossview_reason) {
            EXPECT_TRUE(contains(crossview, c.crossview_reason)) << crossview;
            EXPECT_TRUE(format_modxview(view).starts_with("# modxview — NOT CHECKED: "));
            EXPECT_TRUE(format_check_modules(view).starts_with("# check_modules — NOT CHECKED: "));
            EXPECT_FALSE(tally.checked(kCheckModules));
            EXPECT_FALSE(counters.modules_asymmetric.has_value()) << "not checked, never 0";
        } else {
            EXPECT_EQ(crossview, "");
        }

        // The indicator sources say the same.
        for (const KernelIndicatorSource& source : kernel_indicator_sources()) {
            if (source.name != "hidden_modules" && !(c.crossview_reason && source.name == "check_modules"))
                continue;
            std::vector<Finding> findings;
            const SourceOutcome outcome = source.collect(view, findings);
            EXPECT_EQ(outcome.state, SourceState::NotChecked) << source.name;
            EXPECT_TRUE(findings.empty()) << source.name;
        }
    }
}

TEST(ModuleViews, ModuleListWalkEndsAreJudged)
{
    ModuleKernel m;
    EXPECT_EQ(walk_module_list(m.view()).unusable, "") << "an empty list is a whole list";
    m.add("ext4", true, true);
    const ModuleListWalk whole = walk_module_list(m.view());
    EXPECT_EQ(whole.unusable, "");
    ASSERT_EQ(whole.modules.size(), 1u);
    m.k.write_u64(m.links.back(), 0);
    // The walk back from the head meets the break: partial, not unusable.
    const ModuleListWalk broken = walk_module_list(m.view());
    EXPECT_EQ(broken.coverage(), ModuleListCoverage::Partial) << broken.unusable;
    EXPECT_TRUE(contains(broken.partial, "breaks")) << broken.partial;
    EXPECT_EQ(broken.unusable, "");
    EXPECT_EQ(enumerate_modules(m.view()).size(), 1u) << "what was read is still returned";
    // With the head's prev 0, the walk back cannot.
    m.k.write_u64(m.head + 8, 0);
    const ModuleListWalk cut = walk_module_list(m.view());
    EXPECT_EQ(cut.coverage(), ModuleListCoverage::Unusable);
    EXPECT_TRUE(contains(cut.unusable, "breaks")) << cut.unusable;
    EXPECT_EQ(enumerate_modules(m.view()).size(), 1u) << "what was read is still returned";
}

} // namespace
