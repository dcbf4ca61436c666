// A kernel before its first process, on real dumps: a guest-a copy whose
// init_task links to itself (as before the kernel's first fork) takes its
// direct-map base from the kernel's own page_offset_base, or leaves it
// unresolved, never inside the kernel image; the busy sample's kernel
// dumped before init ran reads clean, malfind and entropy checked with no
// process holding user memory; a task list cut short with no user process
// reached stays not checked. A list of init_task alone while the PID
// allocator or a run queue names other tasks is no early kernel: psscan
// compares with those views and every file reads the tasks HIDDEN. A
// kernel still being unpacked reads as not started, no check made; a
// running one with one or more of those facts written still runs.

#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/kernel_start.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/report/json_export.hpp"
#include "linux/system/kernel_reports.hpp"
#include "linux/system/lone_init_task.hpp"
#include "memory/kernel_address_space.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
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

#include <algorithm>
#include <filesystem>
#include <iostream>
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

// The corpus ISF without one symbol.
std::unique_ptr<orvik::IsfSymbols> isf_without(const char* symbol)
{
    const std::vector<std::uint8_t> text = orvik::xz_decompress_file(tarvelin::test::corpus_isf().string());
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end());
    doc["symbols"].erase(symbol);
    return orvik::IsfSymbols::parse(doc.dump(), fmt::format("corpus ISF without {}", symbol));
}

std::unique_ptr<orvik::IsfSymbols> isf_without_page_offset_base() { return isf_without("page_offset_base"); }

// The PID allocator's xarray head (init_pid_ns.idr) zeroed: it names no PID.
Patch empty_pid_allocator(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t head = tarvelin::test::symbol_pa(view, "init_pid_ns") +
                               tarvelin::test::isf_offset(view, "pid_namespace", "idr") +
                               tarvelin::test::isf_offset(view, "idr", "idr_rt") +
                               tarvelin::test::isf_offset(view, "xarray", "xa_head");
    return {head, le64(0)};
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

// init_task linked to itself on guest-a (16 bytes), the rest of the kernel
// running: the PID allocator and the run queues still name the guest's
// tasks, so the list was cut, not an early kernel's, and psscan compares
// with them (every listed task HIDDEN, SUSPICIOUS). With the allocator
// emptied as well, the run queues still tell a cut list, and the children
// lists still hold every task: HIDDEN, SUSPICIOUS, the exited remnants only
// the allocator places unknown. Only with neither view naming another task
// (the allocator emptied, the run queues unread) does the list read as
// before the first fork; the children lists, which no such kernel has
// filled, still hold every task, and psscan still reads them HIDDEN.
TEST(KernelBeforeFirstForkCorpus, InitTaskAloneIsReadAgainstThePidAllocatorAndTheRunQueues)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    const std::unique_ptr<orvik::IsfSymbols> no_run_queues = isf_without("runqueues");
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const orvik::IsfSymbols* isf;
        bool early;  // neither view names another task
        bool hidden; // psscan finds the listed tasks HIDDEN, and is weighed
    };
    const Case cases[] = {
        {"init_task linked to itself", {self_linked_init_task(*g)}, g->isf.get(), false, true},
        {"and the PID allocator emptied", {self_linked_init_task(*g), empty_pid_allocator(*g)}, g->isf.get(), false,
         true},
        {"and the run queues unread", {self_linked_init_task(*g), empty_pid_allocator(*g)}, no_run_queues.get(),
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarvelin::test::PatchedGuest patched(*g, c.patches, true);
        patched.view.symbols = c.isf;
        ASSERT_TRUE(patched.processes.empty());
        const LoneInitTask lone = weigh_lone_init_task(patched.view);
        EXPECT_TRUE(lone.alone);
        EXPECT_EQ(lone.nobody_else(), c.early) << lone.allocated << " " << lone.on_run_queues;
        amend_lone_init_task_status(patched.view, patched.task_list);
        const std::string& problem = patched.task_list.problem;
        EXPECT_TRUE(has(problem, "holds no task but init_task")) << problem;
        EXPECT_EQ(has(problem, "as before the kernel's first fork"), c.early) << problem;
        EXPECT_EQ(has(problem, "no kernel before its first fork"), !c.early) << problem;

        const ThreatHuntTally tally = collect_threat_hunt_tally(patched.view);
        EXPECT_EQ(tally.checked(kCheckPsscan), c.hidden);
        if (!c.hidden) {
            EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Incomplete);
            continue;
        }
        // Every task of the unpatched list reads HIDDEN.
        const PsScan scan = run_psscan(patched.view);
        for (const Process& p : g->processes) {
            const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                         [&](const PsScanHit& h) { return h.task_va == p.task_va; });
            ASSERT_NE(it, scan.hits.end()) << p.pid;
            EXPECT_TRUE(it->hidden()) << p.pid << " " << psscan_status(*it);
        }
        EXPECT_GE(tally.psscan_hidden, g->processes.size());
        EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
    }
}

// init_task.tasks' two words set to `next` and `prev`.
Patch init_task_links(const GuestParts& g, std::uint64_t next, std::uint64_t prev)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::isf_offset(view, "task_struct", "tasks");
    return {g.kctx.init_task_pa + tasks, le64(next) + le64(prev)};
}

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A list cut at init_task through every file that shows psscan's count or
// judges the tasks it lists: each gives the HIDDEN count of psscan.txt and
// a SUSPICIOUS verdict; the PID allocator's file names each of those tasks
// missing from the list; check_creds audits them, counted as psscan calls
// them, and is checked in every file. The same for init_task's words set
// to garbage, or one of them to zero (an open dump whose list is cut, when
// such words are not refused).
TEST(KernelBeforeFirstForkCorpus, EveryFileAgreesOnAListCutAtInitTask)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    const KernelView view = g->view();
    const std::uint64_t self = g->kctx.init_task_va + tarvelin::test::isf_offset(view, "task_struct", "tasks");
    struct Case {
        const char* name;
        Patch patch;
        const char* reading; // what the task-list status says of the cut
        bool may_be_refused = false;
    };
    const std::vector<Case> cases{
        {"init_task linked to itself", self_linked_init_task(*g), "no kernel before its first fork"},
        {"init_task's words garbage", init_task_links(*g, 0x4141414141414141ULL, 0x4242424242424242ULL),
         "init_task's links lead to no task"},
        {"init_task's next zero", init_task_links(*g, 0, self), "init_task's links lead to no task", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tarvelin::test::ScratchDir dir("lone-init-task");
        const std::filesystem::path copy =
            tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", {c.patch});
        std::unique_ptr<orvik::Engine> engine;
        std::string refused;
        try {
            engine = tarvelin::test::open_corpus_engine(copy);
        } catch (const std::exception& error) {
            refused = error.what();
        }
        if (engine == nullptr && c.may_be_refused) {
            // A zero word of init_task's links still fails the kernel's
            // identification in a build that refuses such a dump: noted,
            // not judged here.
            std::cerr << "[ NOTE ] " << c.name << ": dump refused (" << refused << "), not judged\n";
            continue;
        }
        ASSERT_NE(engine, nullptr) << refused;
        const auto file = [&](const char* path) { return tarvelin::test::file_of(*engine, path); };

        EXPECT_TRUE(has(engine->task_list_status.problem, c.reading)) << engine->task_list_status.problem;
        const std::string psscan = file("/sys/vavuvero/psscan.txt");
        const std::size_t hidden = count_of(psscan, "  HIDDEN  ");
        ASSERT_GE(hidden, g->processes.size()) << psscan;
        EXPECT_TRUE(has(psscan, fmt::format(", {} NOT in the official process list (HIDDEN)", hidden))) << psscan;

        const std::string summary = file("/sys/vavuvero/vavuvero.txt");
        EXPECT_TRUE(has(summary, fmt::format(", {} NOT in visible list (HIDDEN)", hidden))) << summary;
        EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
        EXPECT_TRUE(has(summary, c.reading)) << summary;
        EXPECT_FALSE(has(summary, "check_creds:     NOT CHECKED")) << summary;

        const std::string indicators = file("/sys/vavuvero/indicators.txt");
        EXPECT_GE(count_of(indicators, "PROC_HIDDEN"), hidden) << indicators;

        // The PID allocator's file lists every task psscan reads HIDDEN
        // that the allocator names, as missing from the list.
        const std::string pids = file("/sys/pidhashtable");
        EXPECT_FALSE(has(pids, "no task of the PID xarray can be judged missing")) << pids;
        EXPECT_TRUE(has(pids, "TASKS in PID xarray but missing from pslist (suspect)")) << pids;
        for (const Process& p : g->processes)
            EXPECT_TRUE(has(pids, fmt::format("task {:#x}", p.task_va))) << p.pid << "\n" << pids;

        // check_creds audits the carved tasks: counted in its header as
        // psscan calls them, none called visible, and checked everywhere.
        const std::string creds = file("/sys/vavuvero/check_creds.txt");
        EXPECT_TRUE(has(creds, fmt::format("no visible task (the task list reached none) but {} hidden one(s)",
                                           hidden)))
            << creds;
        EXPECT_FALSE(has(creds, "across visible tasks")) << creds;
        EXPECT_FALSE(has(creds, "; not checked")) << creds;

        const nlohmann::json counters = nlohmann::json::parse(file("/json/vavuvero.json"))[0];
        EXPECT_EQ(counters["psscan_hidden"], hidden) << counters.dump();
        EXPECT_EQ(counters["verdict"], "SUSPICIOUS");
        const auto& not_checked = counters["not_checked"];
        EXPECT_EQ(std::find(not_checked.begin(), not_checked.end(), "check_creds"), not_checked.end())
            << counters.dump();
        const std::string csv = file("/csv/vavuvero.csv");
        EXPECT_TRUE(has(csv, fmt::format("\r\n,,{},", hidden))) << csv;
        EXPECT_TRUE(has(csv, ",SUSPICIOUS,")) << csv;
        EXPECT_FALSE(has(csv, "check_creds")) << csv;
        const std::string snapshot = file("/forensic/snapshot.txt");
        EXPECT_TRUE(has(snapshot, "SUSPICIOUS"));
        EXPECT_FALSE(has(snapshot, "check_creds     : NOT CHECKED")) << snapshot;
        const nlohmann::json snap = nlohmann::json::parse(file("/forensic/snapshot.json"));
        EXPECT_FALSE(has(snap.dump(), "\"creds_suspicious\":null")) << snap.dump();
    }
}

// idt_table's 4096 bytes zeroed.
Patch zeroed_idt(const GuestParts& g)
{
    const KernelView view = g.view();
    return {g.kctx.image_pa(symbol_address(view, "idt_table").value_or(0)), std::string(4096, '\0')};
}

bool every_check_not_started(const ThreatHuntTally& tally)
{
    return tally.not_checked.size() == 16 &&
           std::all_of(tally.not_checked.begin(), tally.not_checked.end(),
                       [](const auto& entry) { return entry.second.starts_with("the kernel has not started: "); });
}

// The busy sample's kernel still being unpacked: no check is made, every
// file says why, and nothing in its half-made image is an alarm. One gate
// of its interrupt table set, and it reads as a running kernel again (its
// system-call slots in the decompressor's filtered form DAMAGED).
TEST(KernelNotStartedCorpus, TheKernelBeingUnpackedReadsNotStarted)
{
    std::string why;
    const auto dump = tarvelin::test::moment_dump("kernel-unpacking.elf", &why);
    if (!dump)
        GTEST_SKIP() << why;
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(*dump);
    const auto file = [&](const char* path) { return tarvelin::test::file_of(*engine, path); };
    const KernelView view = engine->view();

    const ThreatHuntTally tally = *shared_threat_hunt_tally(view);
    EXPECT_TRUE(tally.kernel_not_started.starts_with("the kernel has not started: ")) << tally.kernel_not_started;
    EXPECT_TRUE(every_check_not_started(tally));
    EXPECT_FALSE(tally.kernel_compromise());
    EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Incomplete);

    const std::string summary = file("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, "VERDICT: INCOMPLETE — the kernel has not started")) << summary;
    EXPECT_TRUE(has(summary, "check_syscall:   NOT CHECKED — the kernel has not started: ")) << summary;
    for (const char* alarm : {"SUSPICIOUS", "HOOKED", "ALTERED", "DAMAGED"})
        EXPECT_FALSE(has(summary, alarm)) << alarm;
    const std::string snapshot = file("/forensic/snapshot.txt");
    EXPECT_TRUE(has(snapshot, "Kernel          : NOT STARTED — the kernel has not started: ")) << snapshot;
    EXPECT_TRUE(has(snapshot, "VERDICT: INCOMPLETE — the kernel has not started")) << snapshot;
    EXPECT_FALSE(has(snapshot, "SUSPICIOUS")) << snapshot;
    const nlohmann::json counters = nlohmann::json::parse(file("/json/vavuvero.json"))[0];
    EXPECT_EQ(counters["verdict"], "incomplete");
    EXPECT_EQ(counters["kernel_not_started"], tally.kernel_not_started);
    EXPECT_EQ(counters["not_checked"].size(), 16u);
    EXPECT_TRUE(has(file("/csv/vavuvero.csv"), ",incomplete,")) << file("/csv/vavuvero.csv");
    const nlohmann::json snapshot_json = nlohmann::json::parse(file("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot_json["env"]["kernel_not_started"], tally.kernel_not_started);
    // The check files show the reason in place of what they would read.
    for (const char* path : {"/sys/vavuvero/check_syscall.txt", "/sys/vavuvero/check_idt.txt",
                             "/sys/vavuvero/psscan.txt", "/sys/vavuvero/indicators.txt"}) {
        const std::string text = file(path);
        EXPECT_TRUE(text.starts_with("; KERNEL NOT STARTED: the kernel has not started: ")) << path << "\n" << text;
        EXPECT_FALSE(has(text, "SUSPICIOUS")) << path;
    }
    const std::string triage = file("/sys/vavuvero/triage.txt");
    EXPECT_TRUE(has(triage, "coverage: INCOMPLETE — KERNEL NOT STARTED: ")) << triage;
    EXPECT_TRUE(has(triage, "total indicators: 0")) << triage;

    // One gate set: a fact gone, the kernel read as running.
    const std::uint64_t table = symbol_address(view, "idt_table").value_or(0);
    const std::uint64_t handler = symbol_address(view, "asm_exc_divide_error").value_or(0);
    ASSERT_NE(table, 0u);
    ASSERT_NE(handler, 0u);
    std::string gate(16, '\0');
    for (int i = 0; i < 2; ++i)
        gate[i] = static_cast<char>(handler >> (8 * i));
    for (int i = 0; i < 6; ++i)
        gate[6 + i] = static_cast<char>(handler >> (16 + 8 * i));
    gate[2] = 0x10;
    gate[5] = static_cast<char>(0x8e);
    const PatchedLayer layer(*engine->layer, {{engine->kernel.image_pa(table), gate}});
    KernelView running = view;
    running.layer = &layer;
    running.shared = nullptr;
    const KernelStart start = weigh_kernel_start(running);
    EXPECT_TRUE(start.started());
    EXPECT_EQ(start.running, "gate 0 of idt_table is set");
    const ThreatHuntTally as_running = collect_threat_hunt_tally(running);
    EXPECT_TRUE(as_running.kernel_not_started.empty());
    EXPECT_TRUE(as_running.checked(kCheckSyscall));
    EXPECT_NE(as_running.syscall_damaged, 0u);
}

// guest-a running, with one or several facts of a kernel that has not
// started written (its interrupt table zeroed; also init_task linked to
// itself, the PID allocator emptied and the run queues unread; also its
// page-table root taken as not validated): it reads as running, by the
// first fact still missing, and the zeroed table reads as it does today.
TEST(KernelNotStartedCorpus, ARunningKernelWithSomeFactsWrittenStillRuns)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "corpus not available";
    const std::unique_ptr<orvik::IsfSymbols> no_run_queues = isf_without("runqueues");
    KernelContext unvalidated = g->kctx;
    unvalidated.dtb_validated = false;
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const orvik::IsfSymbols* isf;
        const KernelContext* kernel;
        const char* running; // the first fact missing
    };
    const Case cases[] = {
        {"interrupt table zeroed", {zeroed_idt(*g)}, g->isf.get(), &g->kctx,
         "the kernel's page table maps its banner"},
        {"and init_task alone",
         {zeroed_idt(*g), self_linked_init_task(*g), empty_pid_allocator(*g)},
         no_run_queues.get(),
         &g->kctx,
         "the kernel's page table maps its banner"},
        {"and the page-table root not validated",
         {zeroed_idt(*g), self_linked_init_task(*g), empty_pid_allocator(*g)},
         no_run_queues.get(),
         &unvalidated,
         "the kernel log holds "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarvelin::test::PatchedGuest patched(*g, c.patches, true);
        patched.view.symbols = c.isf;
        patched.view.kernel = c.kernel;
        const KernelStart start = weigh_kernel_start(patched.view);
        EXPECT_TRUE(start.started());
        EXPECT_TRUE(start.running.starts_with(c.running)) << start.running;
        const ThreatHuntTally tally = collect_threat_hunt_tally(patched.view);
        EXPECT_TRUE(tally.kernel_not_started.empty());
        EXPECT_FALSE(every_check_not_started(tally));
        ASSERT_FALSE(tally.checked(kCheckIdt));
        EXPECT_TRUE(has(tally.not_checked.at(std::string(kCheckIdt)), "does not look like an interrupt table"))
            << tally.not_checked.at(std::string(kCheckIdt));
    }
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
