// Copies of the real guests whose module list the copy caught between the
// kernel's writes, or damaged: the walk along next breaks, the walk back
// from the head along prev meets it, and the list reads partial with every
// module but the break listed. The module checks judge the rest: nothing
// at the break reads HIDDEN, while guest-c's planted module (unlinked
// cleanly, truth/planted.json) still does, and a break that no list
// operation writes is said as damage, not as motion. Two breaks the walk
// back cannot pass leave the list unusable, as before.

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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::isf_offset;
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
