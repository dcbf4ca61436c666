// A kernel before its first process, on real dumps: a guest-a copy whose
// init_task links to itself (as before the kernel's first fork) takes its
// direct-map base from the kernel's own page_offset_base, or leaves it
// unresolved, never inside the kernel image; the busy sample's kernel
// dumped before init ran reads clean, malfind and entropy checked with no
// process holding user memory; a task list cut short with no user process
// reached stays not checked.

#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/report/json_export.hpp"
#include "linux/system/kernel_reports.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/other_build_isf.hpp"
#include "tests/support/patched_dump.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

const GuestParts* guest_a()
{
    std::string why;
    if (!tarvelin::test::corpus_dir(&why))
        return nullptr;
    return tarvelin::test::open_guest_parts("guest-a");
}

std::string le64(std::uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// init_task.tasks.next and .prev both at init_task.tasks' own running
// address: the list holds no task but init_task.
Patch self_linked_init_task(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::isf_offset(view, "task_struct", "tasks");
    const std::uint64_t self = g.kctx.init_task_va + tasks;
    return {g.kctx.init_task_pa + tasks, le64(self) + le64(self)};
}

// The corpus ISF without page_offset_base.
std::unique_ptr<orvik::IsfSymbols> isf_without_page_offset_base()
{
    const std::vector<std::uint8_t> text = orvik::xz_decompress_file(tarvelin::test::corpus_isf().string());
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end());
    doc["symbols"].erase("page_offset_base");
    return orvik::IsfSymbols::parse(doc.dump(), "corpus ISF without page_offset_base");
}

// What identification and the task list make of a patched guest-a.
struct Identified {
    KernelContext kctx;
    TaskListStatus list;
    std::size_t listed = 0;
    std::string dtb_txt;
};

Identified identify(const orvik::PhysicalLayer& layer, const orvik::IsfSymbols& isf)
{
    Identified out;
    out.kctx = resolve_kernel(layer, isf);
    const KernelView view = kernel_view_of(layer, isf, out.kctx);
    out.listed = list_processes(view, &out.list).size();
    out.dtb_txt = gen_dtb_info(view);
    return out;
}

TEST(KernelBeforeFirstForkCorpus, TheDirectMapBaseIsTheKernelsPageOffsetBase)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    const PatchedLayer layer(*g->layer, {self_linked_init_task(*g)});
    const Identified got = identify(layer, *g->isf);

    // The unpatched guest's own base, read from page_offset_base.
    EXPECT_EQ(got.kctx.direct_map_base, g->kctx.direct_map_base);
    EXPECT_TRUE(has(got.dtb_txt, fmt::format("direct_map_base:{:#018x}\n", g->kctx.direct_map_base))) << got.dtb_txt;
    EXPECT_TRUE(has(got.dtb_txt, "# direct_map_base read from the kernel's page_offset_base: init_task's task list "
                                 "holds no other task"))
        << got.dtb_txt;
    // The rest of the context is the guest's, the virtual shift measured
    // from init_task's own link.
    EXPECT_EQ(got.kctx.kaslr_virt, g->kctx.kaslr_virt);
    EXPECT_EQ(got.kctx.init_task_va, g->kctx.init_task_va);
    EXPECT_TRUE(got.kctx.dtb_validated);

    // The list is empty (the ring came back to init_task at once) and says
    // why, blaming no damage.
    EXPECT_EQ(got.listed, 0u);
    EXPECT_TRUE(got.list.closed);
    EXPECT_TRUE(has(got.list.problem, "holds no task but init_task")) << got.list.problem;
    EXPECT_FALSE(has(got.list.problem, "damaged")) << got.list.problem;
}

// page_offset_base that the ISF does not place, or that holds no base the
// direct map can have: the base is unresolved (0) and said so, never an
// address of the kernel image.
TEST(KernelBeforeFirstForkCorpus, WithoutAUsablePageOffsetBaseTheBaseIsUnresolved)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    const KernelView view = g->view();
    const std::uint64_t variable_pa = tarvelin::test::symbol_pa(view, "page_offset_base");
    const Patch self = self_linked_init_task(*g);
    const std::unique_ptr<orvik::IsfSymbols> without = isf_without_page_offset_base();
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const orvik::IsfSymbols* isf;
        const char* why;
    };
    const Case cases[] = {
        {"no page_offset_base in the ISF", {self}, without.get(), "the ISF does not place page_offset_base"},
        {"page_offset_base zeroed", {self, {variable_pa, le64(0)}}, g->isf.get(), "where no direct map can start"},
        {"page_offset_base in the kernel image", {self, {variable_pa, le64(kKernelImageBase)}}, g->isf.get(),
         "where no direct map can start"},
        {"page_offset_base garbage", {self, {variable_pa, le64(0x4141414141414141ULL)}}, g->isf.get(),
         "where no direct map can start"},
        {"page_offset_base a possible base that does not map init_task",
         {self, {variable_pa, le64(g->kctx.direct_map_base + (64ULL << 30))}}, g->isf.get(),
         "does not map init_task"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer layer(*g->layer, c.patches);
        const Identified got = identify(layer, *c.isf);
        EXPECT_EQ(got.kctx.direct_map_base, 0u);
        EXPECT_TRUE(has(got.kctx.direct_map_note, c.why)) << got.kctx.direct_map_note;
        EXPECT_TRUE(has(got.dtb_txt, "direct_map_base:0x0000000000000000\n# direct_map_base unresolved: "
                                     "init_task's task list holds no other task"))
            << got.dtb_txt;
        EXPECT_TRUE(has(got.dtb_txt, c.why)) << got.dtb_txt;
        EXPECT_TRUE(got.kctx.dtb_validated);
        EXPECT_EQ(got.listed, 0u);
        EXPECT_TRUE(has(got.list.problem, "holds no task but init_task")) << got.list.problem;
    }
    // A first link into the kernel image that is not init_task's own (a
    // damaged link) gives no base inside the image either.
    const std::uint64_t tasks = tarvelin::test::isf_offset(view, "task_struct", "tasks");
    const PatchedLayer layer(*g->layer, {{g->kctx.init_task_pa + tasks, le64(g->kctx.init_task_va + 0x1000)}});
    const Identified damaged = identify(layer, *without);
    EXPECT_EQ(damaged.kctx.direct_map_base, 0u);
    EXPECT_TRUE(has(damaged.kctx.direct_map_note, "points into the kernel image")) << damaged.kctx.direct_map_note;
    EXPECT_TRUE(has(damaged.list.problem, "the direct-map base is unresolved")) << damaged.list.problem;
}

// The busy sample's kernel before init ran: the task list is whole and no
// process has user memory, so malfind and entropy are checked and the
// honest machine reads clean in every file that gives a verdict.
TEST(KernelBeforeInitCorpus, AKernelWithNoUserProcessReadsClean)
{
    std::string why;
    const auto dump = tarvelin::test::early_boot_dump(&why);
    if (!dump)
        GTEST_SKIP() << why;
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(*dump);
    const auto file = [&](const char* path) { return tarvelin::test::file_of(*engine, path); };

    const std::string summary = file("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
    EXPECT_FALSE(has(summary, "NOT CHECKED")) << summary;
    EXPECT_FALSE(has(summary, "PARTIAL")) << summary;
    // Under malfind's and entropy's counters.
    const std::string note = "(checked: no process has user memory)\n";
    const std::size_t first = summary.find(note);
    ASSERT_NE(first, std::string::npos) << summary;
    EXPECT_LT(summary.find("malfind:"), first);
    EXPECT_LT(first, summary.find("psscan:"));
    EXPECT_NE(summary.find(note, first + 1), std::string::npos) << summary;
    EXPECT_LT(summary.find("entropy:"), summary.find(note, first + 1));
    for (const char* path : {"/sys/vavuvero/malfind.txt", "/sys/vavuvero/entropy.txt"})
        EXPECT_TRUE(has(file(path), "; checked: no process has user memory\n")) << path;
    EXPECT_TRUE(has(file("/sys/vavuvero/triage.txt"), "no kernel-level compromise indicators"));
    EXPECT_TRUE(has(file("/forensic/snapshot.txt"), "VERDICT: no high-severity findings."));
    const nlohmann::json coverage = nlohmann::json::parse(file("/sys/vavuvero/malfind.coverage.json"));
    EXPECT_EQ(coverage["status"], "checked") << coverage.dump();
    const std::string psscan = file("/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 0 NOT in the official process list (HIDDEN)")) << psscan;
}

// The other way: guest-a's kernel threads alone, as a walk cut short
// before any user process was reached, leave malfind and entropy NOT
// CHECKED in every file that shows them; the same threads as a whole list
// read checked, with no process holding user memory.
TEST(AreaWalkCoverageCorpus, NoUserProcessIsCheckedOnlyOnAWholeList)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    std::vector<Process> threads;
    for (const Process& p : g->processes)
        if (p.mm == 0)
            threads.push_back(p);
    ASSERT_FALSE(threads.empty());
    ASSERT_LT(threads.size(), g->processes.size());
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole list" : "list cut short");
        TaskListStatus status;
        status.closed = whole;
        if (!whole)
            status.problem = "the task list does not come back to init_task (cut for the test)";
        KernelView view = g->view();
        view.processes = &threads;
        view.task_list = &status;

        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        for (const std::string_view check : {kCheckMalfind, kCheckEntropy}) {
            EXPECT_EQ(tally.checked(check), whole) << check;
            if (whole)
                EXPECT_EQ(tally.checked_notes.at(std::string(check)), "no process has user memory");
            else
                EXPECT_TRUE(has(tally.not_checked.at(std::string(check)), "no process with user memory was reached"))
                    << tally.not_checked.at(std::string(check));
        }
        const nlohmann::json coverage = nlohmann::json::parse(format_malfind_coverage_json(view));
        EXPECT_EQ(coverage["status"], whole ? "checked" : "not checked") << coverage.dump();
        for (const std::string& report : {format_vavuvero_malfind(view), format_vavuvero_entropy(view)}) {
            EXPECT_EQ(has(report, "; checked: no process has user memory\n"), whole) << report;
            EXPECT_EQ(has(report, "; partial: only "), !whole) << report;
        }
    }
}

} // namespace
