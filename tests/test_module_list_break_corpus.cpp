// Copies of the real guests whose module list the copy caught between the
// kernel's writes, or damaged: the walk along next breaks, the walk back
// from the head along prev meets it, and the list reads partial with every
// module but the break listed. The module checks judge the rest: nothing
// at the break reads HIDDEN, while guest-c's planted module (unlinked
// cleanly, truth/planted.json) still does, and a break that no list
// operation writes is said as damage, not as motion. Two breaks the walk
// back cannot pass leave the list unusable, as before. A module tree node
// inside the module at a break read as motion, its `mod` word 0, leaves the
// tree read in part, not refused.

#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/module_motion.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/system/modules.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a case changes, given the clean view and its modules in list order.
struct Scene {
    const KernelView& view;
    const std::vector<LoadedModule>& modules;
    std::uint64_t list_offset;

    std::uint64_t link(std::size_t i) const { return modules.at(i).module_va + list_offset; }
    std::size_t middle() const { return modules.size() / 2; }
    // Each word of [va, va + bytes) written as 0.
    std::vector<Patch> zeroed(std::uint64_t va, std::uint64_t bytes) const
    {
        std::vector<Patch> out;
        for (std::uint64_t at = va; at < va + bytes; at += 8)
            out.push_back({pa_of(view, at), le64(0)});
        return out;
    }
    // A module-area address no page maps, far past every listed module.
    std::uint64_t unmapped_module_memory() const
    {
        std::uint64_t end = kModulesStart;
        for (const LoadedModule& m : modules)
            end = std::max(end, m.module_va);
        for (std::uint64_t at = (end & ~std::uint64_t{0xfffff}) + 0x4000000; in_modules_area(at); at += 0x1000000)
            if (!kva_read_u64(view, at))
                return at;
        ADD_FAILURE() << "every candidate address is mapped";
        return 0;
    }
};

// guest-c's planted module: the address of its `struct module`.
std::uint64_t planted_module(const GuestParts& g)
{
    return hex_value(g.truth_json("planted.json")["module"]["module_struct"]);
}

struct Case {
    const char* what;
    const char* guest;
    std::vector<Patch> (*patch)(const Scene&);
    ModuleListCoverage coverage;
    // The module of the clean list lost at the break (its place), -1: none.
    int lost;
    // The break reads as a load or an unload in flight.
    bool motion;
    // Words the list's partial text (or, unusable, its reason) holds.
    const char* says;
};

} // namespace

TEST(ModuleListBreakCorpus, TheWalkBackRecoversAllButTheBreak)
{
    // A load caught mid-copy: the first module's next read as 0.
    const auto first_next_zero = [](const Scene& s) {
        return std::vector<Patch>{{pa_of(s.view, s.link(0)), le64(0)}};
    };
    // An unload caught mid-copy: a middle module's memory read as 0.
    const auto middle_zeroed = [](const Scene& s) {
        const LoadedModule& m = s.modules.at(s.middle());
        return s.zeroed(m.module_va, isf_offset(s.view, "module", "name") + kModuleNameMax);
    };
    const Case cases[] = {
        {"a load caught mid-copy: the first module's next read as 0", "guest-a",
         first_next_zero,
         ModuleListCoverage::Partial, -1, true, "only the next link of"},
        {"an unload caught mid-copy: a middle module's memory read as 0 after its free", "guest-a",
         middle_zeroed,
         ModuleListCoverage::Partial, -2, true, "(its list words read 0)"},
        {"an unload caught mid-copy: a neighbour's next names the freed module, no longer mapped", "guest-a",
         [](const Scene& s) {
             return std::vector<Patch>{
                 {pa_of(s.view, s.link(s.middle())), le64(s.unmapped_module_memory() + s.list_offset)}};
         },
         ModuleListCoverage::Partial, -1, true, "(its state cannot be read)"},
        {"damage: a middle module's next names its own link", "guest-a",
         [](const Scene& s) { return std::vector<Patch>{{pa_of(s.view, s.link(s.middle())), le64(s.link(s.middle()))}}; },
         ModuleListCoverage::Partial, -1, false, "its own link"},
        {"damage: the first module's next and the last module's prev read as 0: the walks do not meet", "guest-a",
         [](const Scene& s) {
             return std::vector<Patch>{{pa_of(s.view, s.link(0)), le64(0)},
                                       {pa_of(s.view, s.link(s.modules.size() - 1) + 8), le64(0)}};
         },
         ModuleListCoverage::Unusable, -1, false, "were not reached"},
        {"guest-c, an unload caught mid-copy: a middle module's memory read as 0", "guest-c",
         middle_zeroed,
         ModuleListCoverage::Partial, -2, true, "(its list words read 0)"},
        {"guest-c, a load caught mid-copy: the first module's next read as 0", "guest-c",
         first_next_zero,
         ModuleListCoverage::Partial, -1, true, "only the next link of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestParts* g = tarvelin::test::open_guest_parts(c.guest);
        if (g == nullptr)
            GTEST_SKIP() << c.guest << " (raw dump) not materialised";
        const KernelView clean = g->view();
        const ModuleListWalk whole = walk_module_list(clean);
        ASSERT_EQ(whole.coverage(), ModuleListCoverage::Whole) << whole.unusable << whole.partial;
        ASSERT_GT(whole.modules.size(), 4u);
        const Scene scene{clean, whole.modules, isf_offset(clean, "module", "list")};
        // -2: the middle module, whose memory the case zeroes.
        const int lost = c.lost == -2 ? static_cast<int>(scene.middle()) : c.lost;
        const bool planted = std::string(c.guest) == "guest-c";

        const PatchedGuest patched(*g, c.patch(scene));
        const KernelView& view = patched.view;
        const ModuleListWalk walk = walk_module_list(view);
        ASSERT_EQ(walk.coverage(), c.coverage) << walk.unusable << walk.partial;
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        const std::string summary = format_vavuvero_summary(view);

        if (c.coverage == ModuleListCoverage::Unusable) {
            EXPECT_TRUE(has(walk.unusable, c.says)) << walk.unusable;
            EXPECT_FALSE(tally.checked(kCheckModules));
            EXPECT_FALSE(tally.checked(kCheckHiddenModules));
            EXPECT_TRUE(has(summary, "check_modules:   NOT CHECKED — ")) << summary;
            continue;
        }

        // Every module but the one lost at the break, in the list's order.
        EXPECT_TRUE(has(walk.partial, c.says)) << walk.partial;
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < whole.modules.size(); ++i)
            if (static_cast<int>(i) != lost)
                expected.push_back(whole.modules[i].module_va);
        std::vector<std::uint64_t> listed;
        for (const LoadedModule& m : walk.modules)
            listed.push_back(m.module_va);
        EXPECT_EQ(listed, expected);
        const std::string modules_txt = format_modules_summary(view);
        EXPECT_TRUE(modules_txt.starts_with("; partial: ")) << modules_txt;

        // The module lost at the break is unknown, never HIDDEN; the planted
        // module, off the list's links, is HIDDEN.
        const HiddenModuleScan scan = scan_hidden_modules(view);
        ASSERT_EQ(scan.unusable, "");
        EXPECT_EQ(scan.partial, read_module_list_break(walk).text);
        std::vector<std::uint64_t> hidden;
        for (const HiddenModuleHit& row : scan.rows)
            if (row.hidden())
                hidden.push_back(row.module_va);
        EXPECT_EQ(hidden, planted ? std::vector<std::uint64_t>{planted_module(*g)} : std::vector<std::uint64_t>{});
        const std::vector<ModuleCrossView> records = audit_modules_cross(view);
        for (const ModuleCrossView& r : records) {
            const bool is_planted = planted && r.module_va == planted_module(*g);
            EXPECT_EQ(r.asymmetric(), is_planted) << r.name;
            if (lost >= 0 && r.module_va == whole.modules[lost].module_va) {
                EXPECT_TRUE(r.unknown()) << r.name;
            }
        }
        if (lost >= 0) {
            const auto row = std::find_if(scan.rows.begin(), scan.rows.end(), [&](const HiddenModuleHit& r) {
                return r.module_va == whole.modules[lost].module_va;
            });
            ASSERT_NE(row, scan.rows.end());
            EXPECT_TRUE(row->at_break) << row->name;
            EXPECT_TRUE(has(format_vavuvero_hidden_modules(view), "  UNKNOWN ")) << format_vavuvero_hidden_modules(view);
            EXPECT_TRUE(has(format_check_modules(view), "lie at the module list's break")) << format_check_modules(view);
        }

        // The checks ran, partial, naming the break; motion joins the
        // copied-while-running caveat, damage does not.
        for (const std::string_view check : {kCheckModules, kCheckHiddenModules}) {
            EXPECT_TRUE(tally.checked(check)) << check;
            ASSERT_TRUE(tally.partial.contains(check)) << check;
            EXPECT_TRUE(has(tally.partial.find(check)->second, walk.partial)) << check;
        }
        EXPECT_TRUE(has(summary, "check_modules:   " + std::to_string(records.size()) + " module records")) << summary;
        EXPECT_FALSE(has(summary, "NOT CHECKED — the module list")) << summary;
        const ModuleListBreakReading reading = read_module_list_break(walk);
        EXPECT_EQ(reading.motion, c.motion) << reading.text;
        EXPECT_EQ(has(reading.text, ": damage"), !c.motion) << reading.text;
        const bool motion_kept = std::any_of(tally.motion.begin(), tally.motion.end(), [&](const MotionEvidence& m) {
            return has(m.text, walk.partial);
        });
        EXPECT_EQ(motion_kept, c.motion);
        EXPECT_EQ(tally.kernel_compromise(), planted);
        EXPECT_TRUE(has(summary, planted ? "VERDICT: SUSPICIOUS" : "VERDICT: INCOMPLETE")) << summary;
    }
}

// The twin of the unload caught mid-copy: a neighbour's next names guest-c's
// planted module, which list_del took off the list (LIST_POISON1 in its
// next, which the kernel's own unload never leaves). The list's links reach
// it, but it is not excused as the module at the break: it stays HIDDEN,
// and the break reads as tampering or damage, not motion.
TEST(ModuleListBreakCorpus, AModuleUnlinkedByListDelAtTheBreakStaysHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const ModuleListWalk whole = walk_module_list(clean);
    ASSERT_EQ(whole.coverage(), ModuleListCoverage::Whole);
    const std::uint64_t list_offset = isf_offset(clean, "module", "list");
    const std::uint64_t tvhook = planted_module(*g);
    ASSERT_EQ(tarvelin::test::u64_at(clean, tvhook + list_offset), kListPoison1);
    const std::size_t at = whole.modules.size() / 2;
    const PatchedGuest patched(
        *g, {{pa_of(clean, whole.modules[at].module_va + list_offset), le64(tvhook + list_offset)}});
    const KernelView& view = patched.view;

    const ModuleListWalk walk = walk_module_list(view);
    ASSERT_EQ(walk.coverage(), ModuleListCoverage::Partial) << walk.unusable;
    ASSERT_NE(walk.at_break(tvhook), nullptr);
    EXPECT_EQ(module_at_list_break(walk, tvhook), "");
    EXPECT_EQ(walk.modules.size(), whole.modules.size());
    const ModuleListBreakReading reading = read_module_list_break(walk);
    EXPECT_FALSE(reading.motion);
    EXPECT_TRUE(has(reading.text, "list_del")) << reading.text;

    const HiddenModuleScan scan = scan_hidden_modules(view);
    const auto hidden = std::count_if(scan.rows.begin(), scan.rows.end(), [&](const HiddenModuleHit& r) {
        return r.hidden() && r.module_va == tvhook;
    });
    EXPECT_EQ(hidden, 1);
    const ThreatHuntTally tally = collect_threat_hunt_tally(view);
    EXPECT_TRUE(tally.kernel_compromise());
    EXPECT_EQ(tally.modules_asymmetric, 1u);
    EXPECT_TRUE(tally.motion.empty() || std::none_of(tally.motion.begin(), tally.motion.end(), [&](const MotionEvidence& m) {
        return has(m.text, walk.partial);
    }));
}

namespace {

// guest-a's LiME copy of the same running machine, taken seconds after its
// stopped dump while LiME's own module was being loaded; null when absent.
const GuestParts* lime_copy(const GuestParts& stopped)
{
    static std::unique_ptr<GuestParts> opened;
    const std::filesystem::path dump = stopped.dir / "guest-a.module.lime";
    if (!opened && std::filesystem::exists(dump)) {
        opened = std::make_unique<GuestParts>();
        opened->dir = stopped.dir;
        opened->layer = orvik::open_dump(dump.string());
        opened->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
        opened->kctx = resolve_kernel(*opened->layer, *opened->isf);
        opened->processes = list_processes(kernel_view_of(*opened->layer, *opened->isf, opened->kctx));
        opened->kallsyms = extract_kallsyms(*opened->layer);
    }
    return opened.get();
}

// The pages of `earlier` in [0, to), as patches over a later copy.
std::vector<Patch> pages_below(const orvik::PhysicalLayer& earlier, std::uint64_t to)
{
    std::vector<Patch> out;
    for (const orvik::PhysicalLayer::Range& r : earlier.ranges()) {
        const std::uint64_t hi = std::min(to, r.start + r.length);
        if (r.start >= hi)
            continue;
        std::string bytes(hi - r.start, '\0');
        earlier.read(r.start, bytes.data(), bytes.size());
        out.push_back({r.start, std::move(bytes)});
    }
    return out;
}

} // namespace

// A genuine load caught by a copy read in one pass: guest-a's stopped dump
// (read first) below a cut, its LiME copy (read seconds later, LiME's own
// module just linked at the list's head) above it. The cut lies above the
// page of LiME's `struct module` and below the list's head: the head names
// the new module, whose memory reads as it did before the load. The walks
// meet at the break; every other module of the LiME copy is listed, LiME's
// module lies at the break, the break reads as a load, and the verdict is
// not SUSPICIOUS.
TEST(ModuleListBreakCorpus, AGenuineLoadCaughtByTheCopyReadsAsALoad)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    const GuestParts* later = g != nullptr ? lime_copy(*g) : nullptr;
    if (later == nullptr)
        GTEST_SKIP() << "guest-a or its LiME copy is not in the corpus cache";
    const KernelView after = later->view();
    const ModuleListWalk whole = walk_module_list(after);
    ASSERT_EQ(whole.coverage(), ModuleListCoverage::Whole);
    ASSERT_FALSE(whole.modules.empty());
    const LoadedModule& loading = whole.modules.front();
    ASSERT_EQ(module_state_name(loading.state), "COMING") << "the LiME copy's own module is being loaded";
    const std::uint64_t cut = (pa_of(after, loading.module_va) | 0xfff) + 1;
    ASSERT_LT(cut, pa_of(after, *symbol_address(after, "modules")));

    const PatchedGuest spliced(*later, pages_below(*g->layer, cut), true);
    const KernelView& view = spliced.view;
    const ModuleListWalk walk = walk_module_list(view);
    ASSERT_EQ(walk.coverage(), ModuleListCoverage::Partial) << walk.unusable;
    EXPECT_NE(walk.at_break(loading.module_va), nullptr) << walk.partial;
    std::vector<std::uint64_t> expected, listed;
    for (std::size_t i = 1; i < whole.modules.size(); ++i)
        expected.push_back(whole.modules[i].module_va);
    for (const LoadedModule& m : walk.modules)
        listed.push_back(m.module_va);
    EXPECT_EQ(listed, expected);
    const ModuleListBreakReading reading = read_module_list_break(walk);
    EXPECT_TRUE(reading.motion) << reading.text;
    EXPECT_TRUE(has(reading.text, "a module being loaded")) << reading.text;

    const HiddenModuleScan scan = scan_hidden_modules(view);
    EXPECT_EQ(scan.unusable, "");
    EXPECT_TRUE(std::none_of(scan.rows.begin(), scan.rows.end(), [](const HiddenModuleHit& r) { return r.hidden(); }))
        << render_vavuvero_hidden_modules(scan.rows, scan.partial);
    const std::vector<ModuleCrossView> records = audit_modules_cross(view);
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const ModuleCrossView& r) { return r.asymmetric(); }))
        << render_check_modules(records);
    const ThreatHuntTally tally = collect_threat_hunt_tally(view);
    EXPECT_TRUE(tally.checked(kCheckModules) && tally.checked(kCheckHiddenModules));
    EXPECT_NE(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious) << format_vavuvero_summary(view);
    EXPECT_NE(tally.kernel_verdict(), ThreatHuntTally::Verdict::Clean);
}

namespace {

// The module tree's shape as the clean dump holds it: the nodes of each of
// its two copies, each with the `struct module` that holds it.
struct TreeNodeAt {
    std::uint64_t node = 0;
    std::uint64_t holder = 0; // the mod_tree_node
    std::uint64_t module = 0; // its `mod` word
    bool leaf = false;
};

std::vector<TreeNodeAt> tree_copy(const KernelView& view, int copy)
{
    constexpr std::size_t kNodesMax = 4096;
    const std::uint64_t node_offset = isf_offset(view, "mod_tree_node", "node") + 24 * copy;
    const std::uint64_t mod_offset = isf_offset(view, "mod_tree_node", "mod");
    const std::uint64_t tree = *symbol_address(view, "mod_tree");
    std::vector<TreeNodeAt> out;
    std::vector<std::uint64_t> pending{tarvelin::test::u64_at(view, tree + 8 + 8 * copy)};
    while (!pending.empty() && out.size() < kNodesMax) {
        const std::uint64_t at = pending.back();
        pending.pop_back();
        if (at == 0)
            continue;
        const std::uint64_t right = tarvelin::test::u64_at(view, at + 8);
        const std::uint64_t left = tarvelin::test::u64_at(view, at + 16);
        const std::uint64_t holder = at - node_offset;
        out.push_back({at, holder, tarvelin::test::u64_at(view, holder + mod_offset), right == 0 && left == 0});
        pending.push_back(right);
        pending.push_back(left);
    }
    return out;
}

// The module a case zeroes: its `struct module`, and the `mod` word of its
// tree node.
struct TreeScene {
    std::uint64_t module = 0;
    std::uint64_t module_size = 0;
    std::uint64_t holder = 0;
    std::uint64_t mod_word = 0;
    std::uint64_t node_size = 0;
};

struct TreeCase {
    const char* what;
    const char* guest;
    // The module zeroed: the one whose node is the root of both copies,
    // else one whose node is a leaf of both (not guest-c's planted one).
    bool root;
    std::vector<Patch> (*patch)(const Scene&, const TreeScene&);
    ModuleListCoverage coverage;
    bool motion;
    // The tree read in part at the zeroed module's node (the module checks
    // PARTIAL); else its node refused as before.
    bool changing;
};

// The module's whole `struct module` read as 0: the list breaks at it, and
// its tree node reads 0.
std::vector<Patch> module_zeroed(const Scene& s, const TreeScene& t) { return s.zeroed(t.module, t.module_size); }

// The physical address of the kernel page-table entry that maps the 4 KiB
// page holding `va`; a test failure and 0 when a larger page maps it or an
// entry on the way is not present.
std::uint64_t page_entry_pa(const KernelView& view, std::uint64_t va)
{
    std::uint64_t table = view.kernel->dtb_pa;
    for (const int shift : {39, 30, 21}) {
        std::uint64_t entry = 0;
        view.layer->read(table + ((va >> shift) & 511) * 8, &entry, 8);
        if ((entry & 1) == 0 || (shift != 39 && (entry & 0x80) != 0)) {
            ADD_FAILURE() << std::hex << va << " is not mapped by a 4 KiB page";
            return 0;
        }
        table = entry & 0x000ffffffffff000ULL;
    }
    return table + ((va >> 12) & 511) * 8;
}

// The module's `struct module` unmapped, as vfree leaves it: the list
// breaks at it, and its tree node cannot be read.
std::vector<Patch> module_unmapped(const Scene& s, const TreeScene& t)
{
    std::vector<Patch> out;
    for (std::uint64_t page = t.module & ~std::uint64_t{4095}; page < t.module + t.module_size; page += 4096)
        out.push_back({page_entry_pa(s.view, page), le64(0)});
    return out;
}

} // namespace

// A copy read while a module was being loaded or unloaded finds its tree
// node still (or already) linked in the module tree while its memory reads
// 0 or the words its page held before, as its list entry does: the module
// at the list's break caught mid-change. Below that node the tree was not reached: the module checks
// run, PARTIAL, naming the node and the module, and never call a listed
// module the tree lacks unlinked. The same zeroed node with the list whole
// or its break read as damage, stay refused as before: the module checks are NOT CHECKED.
TEST(ModuleListBreakCorpus, ATreeNodeOfTheModuleAtTheBreakReadsAsThatModuleMidChange)
{
    const TreeCase cases[] = {
        {"a load or unload caught mid-copy: the module whose node is the tree's root reads 0", "guest-a", true,
         module_zeroed, ModuleListCoverage::Partial, true, true},
        {"a module freed mid-copy: the module whose node is the tree's root unmapped", "guest-a", true,
         module_unmapped, ModuleListCoverage::Partial, true, true},
        {"twin: the root's node alone reads 0, the list whole", "guest-a", true,
         [](const Scene& s, const TreeScene& t) { return s.zeroed(t.holder, t.node_size); },
         ModuleListCoverage::Whole, false, false},
        {"twin: the root's module reads 0 but its next names its own link: the break is damage", "guest-a", true,
         [](const Scene& s, const TreeScene& t) {
             std::vector<Patch> out = s.zeroed(t.module, t.module_size);
             const std::uint64_t link = t.module + s.list_offset;
             out.push_back({pa_of(s.view, link), le64(link)});
             return out;
         },
         ModuleListCoverage::Partial, false, false},
        {"the root's module read before the kernel filled it: its node's mod word holds the page's old words",
         "guest-a", true,
         [](const Scene& s, const TreeScene& t) {
             std::vector<Patch> out = s.zeroed(t.module, t.module_size);
             out.push_back({pa_of(s.view, t.mod_word), le64(0x100000002ULL)});
             return out;
         },
         ModuleListCoverage::Partial, true, true},
        {"guest-c, a module whose node is a leaf reads 0: the planted module is still reached", "guest-c", false,
         module_zeroed, ModuleListCoverage::Partial, true, true},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const GuestParts* g = tarvelin::test::open_guest_parts(c.guest);
        if (g == nullptr)
            GTEST_SKIP() << c.guest << " (raw dump) not materialised";
        const KernelView clean = g->view();
        const ModuleListWalk whole = walk_module_list(clean);
        ASSERT_EQ(whole.coverage(), ModuleListCoverage::Whole);
        const Scene scene{clean, whole.modules, isf_offset(clean, "module", "list")};
        const bool planted = std::string(c.guest) == "guest-c";
        const std::uint64_t tvhook = planted ? planted_module(*g) : 0;
        const ModTreeWalk clean_tree = walk_mod_tree(clean);
        ASSERT_EQ(clean_tree.refused, 0u);
        ASSERT_EQ(clean_tree.changing, 0u);

        // The zeroed module: its node the root, or a leaf, of both copies.
        const std::vector<TreeNodeAt> first = tree_copy(clean, 0);
        const std::vector<TreeNodeAt> second = tree_copy(clean, 1);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        std::optional<TreeNodeAt> chosen;
        if (c.root) {
            ASSERT_EQ(first.front().holder, second.front().holder) << "both copies share their root";
            chosen = first.front();
        } else {
            for (const TreeNodeAt& n : first) {
                const bool leaf_in_both = std::any_of(second.begin(), second.end(), [&](const TreeNodeAt& m) {
                    return m.holder == n.holder && m.leaf;
                });
                if (n.leaf && leaf_in_both && n.module != tvhook) {
                    chosen = n;
                    break;
                }
            }
            ASSERT_TRUE(chosen.has_value()) << "no leaf of both copies";
        }
        ASSERT_TRUE(std::any_of(whole.modules.begin(), whole.modules.end(),
                                [&](const LoadedModule& m) { return m.module_va == chosen->module; }));
        const TreeScene tree_scene{chosen->module, isf_type_size(clean, "module"), chosen->holder,
                                   chosen->holder + isf_offset(clean, "mod_tree_node", "mod"),
                                   isf_type_size(clean, "mod_tree_node")};

        const PatchedGuest patched(*g, c.patch(scene, tree_scene));
        const KernelView& view = patched.view;
        const ModuleListWalk walk = walk_module_list(view);
        ASSERT_EQ(walk.coverage(), c.coverage) << walk.unusable << walk.partial;
        if (c.coverage == ModuleListCoverage::Partial) {
            EXPECT_NE(walk.at_break(chosen->module), nullptr) << walk.partial;
            EXPECT_EQ(read_module_list_break(walk).motion, c.motion) << read_module_list_break(walk).text;
        }
        const ModTreeWalk tree = walk_mod_tree(view);
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        const std::string summary = format_vavuvero_summary(view);
        const std::string check_modules = format_check_modules(view);
        const std::string modxview = format_modxview(view);
        const std::string hidden_txt = format_vavuvero_hidden_modules(view);
        const HiddenModuleScan scan = scan_hidden_modules(view);

        if (!c.changing) {
            // Refused as before: no node caught mid-change; a tree with no
            // node accepted is not read, and the module checks do not run.
            EXPECT_EQ(tree.changing, 0u);
            EXPECT_EQ(module_tree_changing(tree), "");
            EXPECT_GT(tree.refused, 0u);
            if (c.root) {
                EXPECT_TRUE(tree.modules.empty());
                EXPECT_TRUE(has(module_crossview_unusable(view), "the module tree cannot be read: none of its"))
                    << module_crossview_unusable(view);
                EXPECT_TRUE(check_modules.starts_with("# check_modules — NOT CHECKED: the module tree cannot be read"))
                    << check_modules;
                EXPECT_TRUE(modxview.starts_with("# modxview — NOT CHECKED: ")) << modxview;
                EXPECT_FALSE(tally.checked(kCheckModules));
                EXPECT_TRUE(has(summary, "check_modules:   NOT CHECKED — the module tree cannot be read")) << summary;
                // Without module symbols in kallsyms the tree is the only
                // source, and one that holds no listed module is no source.
                if (!scan.unusable.empty()) {
                    EXPECT_TRUE(has(scan.unusable, "the module tree holds none of the")) << scan.unusable;
                }
            }
            EXPECT_FALSE(has(summary, "caught mid-change by the copy")) << summary;
            EXPECT_FALSE(has(hidden_txt, "caught mid-change by the copy")) << hidden_txt;
            EXPECT_NE(tally.kernel_verdict(), ThreatHuntTally::Verdict::Clean);
            continue;
        }

        // The zeroed module's node (in each copy) read as the module at the
        // break mid-change, nothing refused.
        EXPECT_EQ(tree.changing, 2u);
        EXPECT_EQ(tree.refused, 0u);
        EXPECT_EQ(tree.first_changing, chosen->node);
        EXPECT_EQ(tree.first_changing_module, chosen->module);
        const std::string changing = module_tree_changing(tree);
        EXPECT_TRUE(has(changing, fmt::format("its node at {:#x} lies inside the module at {:#x}", chosen->node,
                                              chosen->module)))
            << changing;
        EXPECT_TRUE(has(module_tree_partial(tree), changing));
        EXPECT_EQ(module_crossview_unusable(view), "");
        EXPECT_EQ(scan.unusable, "");
        if (c.root) {
            EXPECT_TRUE(tree.modules.empty()) << "nothing below the root was reached";
        } else {
            EXPECT_EQ(tree.modules.size() + 1, clean_tree.modules.size());
        }

        // PARTIAL in every file that shows the module checks, naming the
        // node and the module.
        EXPECT_TRUE(has(check_modules, "# PARTIAL — " + changing)) << check_modules;
        EXPECT_TRUE(has(modxview, "# PARTIAL — " + changing)) << modxview;
        EXPECT_TRUE(has(hidden_txt, changing)) << hidden_txt;
        EXPECT_TRUE(has(scan.partial, changing)) << scan.partial;
        EXPECT_FALSE(has(check_modules + modxview + hidden_txt, "NOT CHECKED"));
        for (const std::string_view check : {kCheckModules, kCheckHiddenModules}) {
            EXPECT_TRUE(tally.checked(check)) << check;
            ASSERT_TRUE(tally.partial.contains(check)) << check;
            EXPECT_TRUE(has(tally.partial.find(check)->second, changing)) << check;
        }
        EXPECT_FALSE(has(summary, "NOT CHECKED — the module")) << summary;
        EXPECT_TRUE(has(summary, changing)) << summary;

        // No listed module the tree lacks is judged; only the planted
        // module, off the list's links, is HIDDEN and asymmetric.
        const std::vector<ModuleCrossView> records = audit_modules_cross(view);
        for (const ModuleCrossView& r : records)
            EXPECT_EQ(r.asymmetric(), planted && r.module_va == tvhook) << r.name;
        std::vector<std::uint64_t> hidden;
        for (const HiddenModuleHit& row : scan.rows)
            if (row.hidden())
                hidden.push_back(row.module_va);
        EXPECT_EQ(hidden, planted ? std::vector<std::uint64_t>{tvhook} : std::vector<std::uint64_t>{});
        EXPECT_EQ(tally.kernel_compromise(), planted);
        EXPECT_TRUE(has(summary, planted ? "VERDICT: SUSPICIOUS" : "VERDICT: INCOMPLETE")) << summary;
    }
}
