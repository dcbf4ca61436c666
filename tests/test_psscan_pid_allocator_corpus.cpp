// The hidden-task scan with the PID allocator's xarray head damaged (one
// word: zeroed, or garbage). The allocator places only the tasks no other
// list of the kernel holds: those read unknown, the scan is partial, and
// the allocator is named as damage beside the listed machine. A task the
// task list, a children list or a css_set list shows hidden stays HIDDEN
// and the verdict SUSPICIOUS: a sleeper unlinked as list_del_rcu leaves
// it, or every task of a list cut at init_task. The honest guests with
// the same word written read no HIDDEN row and are not SUSPICIOUS. Every
// file that shows the check says the same.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/other_build_isf.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::has;
using tarvelin::test::le64;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using Verdict = ThreatHuntTally::Verdict;

constexpr const char* kDamage = "listed task(s), whose PIDs a running kernel's PID allocator always holds: damage in "
                                "the dump";

// The physical address of the PID allocator's xarray head.
std::uint64_t allocator_head_pa(const KernelView& view)
{
    return tarvelin::test::symbol_pa(view, "init_pid_ns") + tarvelin::test::isf_offset(view, "pid_namespace", "idr") +
           tarvelin::test::isf_offset(view, "idr", "idr_rt") + tarvelin::test::isf_offset(view, "xarray", "xa_head");
}

// The head written with each value a damaged dump may hold there: zero,
// bits that read as a node nowhere, and a pointer at a kernel object that
// is no struct pid (init_task).
std::vector<std::pair<std::string, Patch>> damaged_heads(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t at = allocator_head_pa(view);
    return {{"head zeroed", {at, le64(0)}},
            {"head garbage", {at, le64(0x5a5a5a5a5a5a5a5aULL)}},
            {"head at init_task", {at, le64(g.kctx.init_task_va)}}};
}

// The sample machine's stopped dump with the corpus ISF; null, with the
// reason in `why`, when it is not made.
std::unique_ptr<GuestParts> open_sample(std::string* why)
{
    const std::optional<std::filesystem::path> dump = tarvelin::test::made_sample_dump(why);
    if (!dump)
        return nullptr;
    if (!std::filesystem::is_regular_file(tarvelin::test::corpus_isf())) {
        *why = "no corpus ISF at " + tarvelin::test::corpus_isf().string();
        return nullptr;
    }
    auto parts = std::make_unique<GuestParts>();
    parts->dir = dump->parent_path();
    parts->layer = orvik::open_dump(dump->string());
    parts->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
    parts->kctx = resolve_kernel(*parts->layer, *parts->isf);
    parts->processes = list_processes(kernel_view_of(*parts->layer, *parts->isf, parts->kctx));
    parts->kallsyms = extract_kallsyms(*parts->layer);
    return parts;
}

// The sample machine's stopped dump, opened once; null, with the reason in
// `reason`, when it is not made.
const GuestParts* sample_parts(std::string* reason)
{
    static std::string why;
    static const std::unique_ptr<GuestParts> parts = open_sample(&why);
    *reason = why;
    return parts.get();
}

// The task at `task` taken off the task list as list_del_rcu leaves it:
// its neighbours linked past it, its prev LIST_POISON2, its next kept.
std::vector<Patch> unlinked_by_list_del_rcu(const KernelView& view, std::uint64_t task)
{
    const Dresser d(view);
    const std::uint64_t link = task + d.task("tasks");
    std::vector<Patch> out = d.unlink(link);
    out.push_back(d.u64_to(link + 8, tarvelin::test::task_words::kListPoison2));
    return out;
}

// init_task.tasks' two words at its own address: the list holds no task
// but init_task.
Patch self_linked_init_task(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t tasks = tarvelin::test::isf_offset(view, "task_struct", "tasks");
    const std::uint64_t self = g.kctx.init_task_va + tasks;
    return {g.kctx.init_task_pa + tasks, le64(self) + le64(self)};
}

std::vector<std::string> hidden_rows(const PsScan& scan)
{
    std::vector<std::string> out;
    for (const PsScanHit& h : scan.hits)
        if (h.hidden())
            out.push_back(fmt::format("{} {}", h.pid, h.comm));
    return out;
}

// An honest machine with its allocator head damaged: no HIDDEN row, every
// row the allocator decided on the clean machine (hidden or exited) now
// unknown and the rest as before, the scan partial (not unavailable) with
// the allocator named as damage, the PID table saying so, and the verdict
// INCOMPLETE.
void expect_honest(const GuestParts& g)
{
    const PsScan clean = run_psscan(g.view());
    const std::map<std::uint64_t, std::string> clean_rows = tarvelin::test::rows_of(clean);
    for (const auto& [what, head] : damaged_heads(g)) {
        SCOPED_TRACE(what);
        const PatchedGuest p(g, {head}, true);
        ASSERT_EQ(p.processes.size(), g.processes.size());
        const PsScan scan = run_psscan(p.view);
        const std::string text = tarvelin::test::text_of(scan);
        EXPECT_EQ(hidden_rows(scan), std::vector<std::string>{}) << text;
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_TRUE(has(scan.partial, kDamage)) << scan.partial;
        std::size_t unknown = 0;
        for (const auto& [pa, status] : tarvelin::test::rows_of(scan)) {
            const auto before = clean_rows.find(pa);
            ASSERT_NE(before, clean_rows.end()) << std::hex << pa << " " << status;
            if (status != before->second) {
                EXPECT_EQ(status, "unknown") << std::hex << pa << " was " << before->second;
                EXPECT_EQ(before->second, "exited") << std::hex << pa;
                ++unknown;
            }
        }
        if (unknown != 0) {
            EXPECT_TRUE(has(scan.partial, fmt::format("{} task(s) found off the task list that no other list of the "
                                                      "kernel holds could not be told hidden from exited without the "
                                                      "PID allocator",
                                                      unknown)))
                << scan.partial;
        }
        EXPECT_TRUE(has(format_pidhashtable(p.view), kDamage)) << format_pidhashtable(p.view);
        const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
        EXPECT_TRUE(tally.checked(kCheckPsscan));
        EXPECT_EQ(tally.psscan_hidden, 0u);
        EXPECT_EQ(tally.kernel_verdict(), Verdict::Incomplete);
    }
}

TEST(PsScanPidAllocatorCorpus, AnHonestMachineWithItsAllocatorDamagedHidesNothing)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    // guest-a holds remnants of exited tasks, which only the allocator
    // tells from hidden ones: without them the test would not ask much.
    const PsScan clean = run_psscan(g->view());
    ASSERT_NE(std::count_if(clean.hits.begin(), clean.hits.end(), [](const PsScanHit& h) { return h.exited; }), 0);
    expect_honest(*g);
}

TEST(PsScanPidAllocatorCorpus, TheBusySampleWithItsAllocatorDamagedHidesNothing)
{
    std::string why;
    const GuestParts* g = sample_parts(&why);
    if (g == nullptr)
        GTEST_SKIP() << "the sample machine's dump: " << why;
    expect_honest(*g);
}

// A sleeper unlinked as list_del_rcu leaves it, with the allocator head
// damaged: its parent's children list still holds it, so it reads HIDDEN
// and the verdict SUSPICIOUS; the allocator's remnants are unknown, the
// scan partial. A list cut at init_task, with the head damaged: every task
// the children lists reach reads HIDDEN, SUSPICIOUS.
TEST(PsScanPidAllocatorCorpus, ATaskOtherListsShowHiddenStaysHiddenBesideADamagedAllocator)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(clean);
    const Process* sleeper = tarvelin::test::sleeper(*g, *queues, false);
    ASSERT_NE(sleeper, nullptr);
    for (const auto& [what, head] : damaged_heads(*g)) {
        SCOPED_TRACE(what);
        {
            std::vector<Patch> patches = unlinked_by_list_del_rcu(clean, sleeper->task_va);
            patches.push_back(head);
            const PatchedGuest p(*g, patches, true);
            const PsScan scan = run_psscan(p.view);
            const std::string text = tarvelin::test::text_of(scan);
            EXPECT_EQ(hidden_rows(scan), std::vector<std::string>{fmt::format("{} {}", sleeper->pid, sleeper->comm)})
                << text;
            EXPECT_EQ(scan.unavailable, "");
            EXPECT_TRUE(has(scan.partial, kDamage)) << scan.partial;
            EXPECT_TRUE(has(text, "; partial: ")) << text;
            const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
            EXPECT_TRUE(tally.checked(kCheckPsscan));
            EXPECT_EQ(tally.psscan_hidden, 1u);
            EXPECT_EQ(tally.kernel_verdict(), Verdict::Suspicious);
        }
        {
            const PatchedGuest p(*g, {self_linked_init_task(*g), head}, true);
            ASSERT_TRUE(p.processes.empty());
            const PsScan scan = run_psscan(p.view);
            EXPECT_EQ(scan.unavailable, "");
            for (const Process& q : g->processes) {
                const PsScanHit* row = tarvelin::test::hit_at_va(scan, q.task_va);
                ASSERT_NE(row, nullptr) << q.pid;
                EXPECT_STREQ(psscan_status(*row), "HIDDEN") << q.pid << " " << q.comm;
            }
            const ThreatHuntTally tally = collect_threat_hunt_tally(p.view);
            EXPECT_TRUE(tally.checked(kCheckPsscan));
            EXPECT_EQ(tally.psscan_hidden, static_cast<std::uint64_t>(tarvelin::test::hidden_count(scan)));
            EXPECT_EQ(tally.kernel_verdict(), Verdict::Suspicious);
        }
    }
}

// The unlinked sleeper with the head zeroed, through every file that shows
// the check: each gives psscan.txt's HIDDEN count, none calls psscan NOT
// CHECKED, the verdict is SUSPICIOUS, and the allocator is named as damage.
TEST(PsScanPidAllocatorCorpus, EveryFileAgreesBesideAnEmptyAllocator)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(clean);
    const Process* sleeper = tarvelin::test::sleeper(*g, *queues, false);
    ASSERT_NE(sleeper, nullptr);
    std::vector<Patch> patches = unlinked_by_list_del_rcu(clean, sleeper->task_va);
    patches.push_back(damaged_heads(*g).front().second);
    const tarvelin::test::ScratchDir dir("empty-pid-allocator");
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", patches));
    const auto file = [&](const char* path) { return tarvelin::test::file_of(*engine, path); };

    const std::string psscan = file("/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 1 NOT in the official process list (HIDDEN)")) << psscan;
    EXPECT_TRUE(has(psscan, "; partial: ")) << psscan;
    EXPECT_FALSE(has(psscan, "; not checked")) << psscan;
    const std::string summary = file("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, ", 1 NOT in visible list (HIDDEN)")) << summary;
    EXPECT_FALSE(has(summary, "psscan:          NOT CHECKED")) << summary;
    EXPECT_TRUE(has(summary, kDamage)) << summary;
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
    EXPECT_TRUE(has(file("/sys/vavuvero/indicators.txt"), "PROC_HIDDEN"));
    const std::string coverage = file("/sys/vavuvero/indicators.coverage.json");
    EXPECT_TRUE(has(coverage, "partial: psscan — the PID allocator could not be read")) << coverage;
    EXPECT_FALSE(has(coverage, "unavailable: psscan")) << coverage;
    const nlohmann::json counters = nlohmann::json::parse(file("/json/vavuvero.json"))[0];
    EXPECT_EQ(counters["psscan_hidden"], 1) << counters.dump();
    EXPECT_EQ(counters["verdict"], "SUSPICIOUS");
    for (const nlohmann::json& name : counters["not_checked"])
        EXPECT_NE(name, "psscan");
    const std::string csv = file("/csv/vavuvero.csv");
    EXPECT_TRUE(has(csv, ",SUSPICIOUS,")) << csv;
    const nlohmann::json snapshot = nlohmann::json::parse(file("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 1) << snapshot.dump();
    EXPECT_FALSE(snapshot["not_checked"].contains("psscan"));
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
    const std::string triage = file("/sys/vavuvero/triage.txt");
    EXPECT_TRUE(has(triage, "\nSUSPICIOUS — ")) << triage;
    EXPECT_TRUE(has(triage, "partial: psscan — the PID allocator could not be read")) << triage;
    EXPECT_TRUE(has(triage, fmt::format("HIGH PROC_HIDDEN conf=medium pid={} ", sleeper->pid))) << triage;
    EXPECT_FALSE(has(triage, "unavailable: psscan")) << triage;
}

} // namespace
