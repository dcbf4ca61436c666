// A task whose struct pid names a forker that is no task. A live task taken
// off every list the kernel keeps of its tasks, TASK_RUNNING (running on a
// CPU, queued to run, or neither), its thread_pid pointed at a struct pid
// laid in free memory whose task lies outside the machine's RAM (past its
// end, in a hole between its ranges, a device window, a reserved range,
// across the end of a range, at a user address): HIDDEN, its credentials
// audited, the verdict SUSPICIOUS; a kernel thread and a process on
// guest-a, a thief given init's credentials flagged, and guest-c's planted
// hidden task and credential thief so dressed as well. The dump holds RAM
// only, as LiME and ELF capture it. Honest: a forker in RAM whose page the
// dump lacks leaves the task unknown and the scan partial, as does any
// forker when the iomem tree cannot be read (then a task the run queues
// hold is still no copy); a refused copy whose forker is gone stays
// refused, naming none. guest-a's RAM is its iomem's System RAM.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/iomem.hpp"
#include "linux/system/run_queues.hpp"
#include "linux/system/system_ram.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/cred_rows.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::flagged_with;
using tarvelin::test::has;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at_va;
using tarvelin::test::listed;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::sleeper;
using tarvelin::test::task_field;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

constexpr auto& offset = tarvelin::test::isf_offset;

using namespace tarvelin::test::task_words;

constexpr std::uint64_t kPage = 4096;

// A patched dump that holds the machine's RAM only (as LiME and ELF dumps
// capture it), less the pages of `lost`: the rest reads as zeros and is not
// counted.
class RamOnlyLayer final : public orvik::PhysicalLayer {
public:
    RamOnlyLayer(const orvik::PhysicalLayer& inner, std::vector<SystemRam::Range> ram,
                 std::vector<SystemRam::Range> lost)
        : inner_(inner), ram_(std::move(ram)), lost_(std::move(lost))
    {
    }
    std::uint64_t max_address() const override { return inner_.max_address(); }
    const std::string& format_name() const override { return inner_.format_name(); }
    const std::string& source_name() const override { return inner_.source_name(); }
    std::vector<Range> ranges() const override { return inner_.ranges(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        inner_.read(address, buffer, length);
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t end = address + length;
        std::uint64_t got = 0;
        // Stretch by stretch: each held whole or not at all.
        for (std::uint64_t at = address; at < end;) {
            std::uint64_t next = end;
            const bool held = at < inner_.max_address() && within(ram_, at, next) && !within(lost_, at, next);
            if (at < inner_.max_address())
                next = std::min(next, inner_.max_address());
            if (held)
                got += next - at;
            else
                std::memset(out + (at - address), 0, next - at);
            at = next;
        }
        return got;
    }

private:
    // Whether `pa` lies in one of `ranges`; `next` is lowered to where that
    // may change.
    static bool within(const std::vector<SystemRam::Range>& ranges, std::uint64_t pa, std::uint64_t& next)
    {
        bool in = false;
        for (const SystemRam::Range& r : ranges) {
            if (pa >= r.start && pa <= r.end) {
                in = true;
                next = std::min(next, r.end + 1);
            } else if (r.start > pa) {
                next = std::min(next, r.start);
            }
        }
        return in;
    }
    const orvik::PhysicalLayer& inner_;
    std::vector<SystemRam::Range> ram_, lost_;
};

// The guest's view over its patched dump, RAM only, its task list read
// again (a task taken off it is no longer listed).
struct DressedGuest {
    PatchedLayer patched;
    RamOnlyLayer layer;
    std::vector<Process> processes;
    KernelView view;
    DressedGuest(const GuestParts& g, const SystemRam& ram, std::vector<Patch> patches,
                 std::vector<SystemRam::Range> lost = {})
        : patched(*g.layer, std::move(patches)), layer(patched, ram.ranges, std::move(lost)), view(g.view())
    {
        view.layer = &layer;
        processes = list_processes(view);
        view.processes = &processes;
    }
};

// Where the dressed task is as far as the scheduler goes.
enum class Where { OffTheQueues, Running, Queued };
const char* where_name(Where where)
{
    return where == Where::Running ? "running on CPU 0" : where == Where::Queued ? "queued on CPU 0" : "off the queues";
}

// What a guest offers the dressing: its RAM, free RAM for the fake struct
// pids, and CPU 0's run queue.
struct Stage {
    const GuestParts& g;
    KernelView view;
    SystemRam ram;
    std::uint64_t base = 0;
    std::uint64_t free_pa = 0; // a zero-filled page of RAM for each fake struct pid
    std::uint64_t cpu0_area = 0;

    explicit Stage(const GuestParts& parts) : g(parts), view(parts.view()), ram(read_system_ram(view))
    {
        base = g.kctx.direct_map_base;
        EXPECT_TRUE(ram.sound()) << ram.problem;
        cpu0_area = u64_at(view, symbol_address(view, "__per_cpu_offset").value_or(0));
        // Sixteen zero pages near the top of RAM.
        const std::uint64_t bytes = 16 * kPage;
        std::string buffer(bytes, '\0');
        for (std::uint64_t pa = ((ram.ranges.back().end + 1) & ~std::uint64_t{0xffff}) - bytes; pa > (64ULL << 20);
             pa -= 0x10000) {
            if (ram.holds(pa, bytes) && g.layer->read(pa, buffer.data(), bytes) == bytes &&
                std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; })) {
                free_pa = pa;
                break;
            }
        }
        EXPECT_NE(free_pa, 0u) << "no free RAM";
    }

    std::uint64_t per_cpu0(const char* symbol) const
    {
        const orvik::SymbolInfo* s = view.symbols->find_symbol(symbol);
        EXPECT_NE(s, nullptr) << symbol;
        return cpu0_area + (s ? s->address : 0);
    }

    // The task at `task` taken off every list the kernel keeps of its
    // tasks, its parents pointed at itself, TASK_RUNNING, and its
    // thread_pid at a struct pid of its own laid in free page `slot`,
    // whose task is `forker`; running on CPU 0 or queued there if asked.
    // The lists are read through `view` (a guest already dressed so, when
    // it is the second task off the same lists).
    std::vector<Patch> dressed(std::uint64_t task, Where where, std::uint64_t forker, int slot) const
    {
        return dressed(view, task, where, forker, slot);
    }
    std::vector<Patch> dressed(const KernelView& view, std::uint64_t task, Where where, std::uint64_t forker,
                               int slot) const
    {
        std::vector<Patch> out = Dresser(view).hidden_by_list_del(task);
        const auto at = [&](const char* member) { return task + task_field(view, member); };
        const std::uint64_t pa = pa_of(view, task);
        const auto word = [&](const char* member, const std::string& bytes) {
            out.push_back({pa + task_field(view, member), bytes});
        };
        word("__state", le32(kRunning));
        // The struct pid: its count, and the first task using it as its PID.
        const std::uint64_t pid_pa = free_pa + std::uint64_t(slot) * kPage;
        std::string pid(tarvelin::test::isf_type_size(view, "pid"), '\0');
        const std::string count = le32(1);
        pid.replace(offset(view, "pid", "count"), count.size(), count);
        const std::string first = le64(forker + task_field(view, "pid_links"));
        pid.replace(offset(view, "pid", "tasks"), first.size(), first);
        out.push_back({pid_pa, pid});
        word("thread_pid", le64(base + pid_pa));
        if (where == Where::Running) {
            out.push_back({pa_of(view, per_cpu0("current_task")), le64(task)});
        } else if (where == Where::Queued) {
            // At the head of CPU 0's list of CFS tasks.
            const std::uint64_t head = per_cpu0("runqueues") + offset(view, "rq", "cfs_tasks");
            const std::uint64_t node = at("se") + offset(view, "sched_entity", "group_node");
            const std::uint64_t old = u64_at(view, head);
            out.push_back({pa_of(view, node), le64(old) + le64(head)});
            out.push_back({pa_of(view, head), le64(node)});
            out.push_back({pa_of(view, old == head ? head + 8 : old + 8), le64(node)});
            word("on_rq", le32(1));
        }
        return out;
    }

    // Its credentials made those of the task at `victim`.
    std::vector<Patch> creds_of(std::uint64_t task, std::uint64_t victim) const
    {
        std::vector<Patch> out;
        for (const char* member : {"real_cred", "cred"})
            out.push_back(
                {pa_of(view, task) + task_field(view, member), le64(u64_at(view, victim + task_field(view, member)))});
        return out;
    }

    // iomem_resource's child link zeroed: the tree cannot be walked.
    Patch iomem_unreadable() const
    {
        return {pa_of(view, symbol_address(view, "iomem_resource").value_or(0) + offset(view, "resource", "child")),
                le64(0)};
    }
};

// Places outside the machine's RAM, from its own iomem: past its end, far
// past it, in the hole below 1 MiB, across the end of its last range, and
// addresses outside the direct map.
struct Nowhere {
    const char* what;
    std::uint64_t va;
};
std::vector<Nowhere> nowhere(const Stage& s)
{
    const std::uint64_t end = s.ram.ranges.back().end + 1;
    EXPECT_GE(s.ram.ranges.size(), 2u);
    return {
        {"just past the end of RAM", s.base + end},
        {"past the end of RAM, above 4 GiB", s.base + end + (4ULL << 30)},
        {"in the hole between the first two RAM ranges", s.base + s.ram.ranges[0].end + 1},
        {"in the legacy device window", s.base + 0xa0000},
        {"across the end of RAM", s.base + end - 0x100},
        {"at a user address", 0x7ffd00001000ULL},
    };
}

TEST(SystemRamCorpus, GuestARamIsTheSystemRamOfItsIomemAndHoldsItsTasks)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView view = g->view();
    const SystemRam ram = read_system_ram(view);
    ASSERT_TRUE(ram.sound()) << ram.problem;
    // The top-level "System RAM" lines of the guest's own /proc/iomem.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> truth, read;
    for (const std::string& line : tarvelin::test::read_lines(g->dir / "truth" / "proc" / "iomem")) {
        if (line.empty() || line[0] == ' ' || !line.ends_with(" : System RAM"))
            continue;
        const std::size_t dash = line.find('-');
        truth.emplace_back(std::stoull(line.substr(0, dash), nullptr, 16),
                           std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16));
    }
    for (const SystemRam::Range& r : ram.ranges)
        read.emplace_back(r.start, r.end);
    ASSERT_FALSE(truth.empty());
    EXPECT_EQ(read, truth);
    const std::uint64_t task_size = tarvelin::test::isf_type_size(view, "task_struct");
    EXPECT_EQ(place_kernel_object(view, ram, g->kctx.init_task_va, task_size), RamPlace::InRam);
    for (const Process& p : g->processes)
        EXPECT_EQ(place_kernel_object(view, ram, p.task_va, task_size), RamPlace::InRam) << p.pid;

    // Damaged: the tree cut at its root, a RAM range's name unreadable, a
    // listed task moved out of RAM by its list neighbours: nothing said.
    const Stage stage(*g);
    const IomemTree tree = collect_iomem(view);
    const auto first_ram = std::find_if(tree.resources.begin(), tree.resources.end(),
                                        [](const IomemResource& r) { return r.name == "System RAM"; });
    ASSERT_NE(first_ram, tree.resources.end());
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"iomem_resource's child link zeroed", {stage.iomem_unreadable()}, "the iomem tree names no System RAM"},
        {"a System RAM resource's name at a user address",
         {{pa_of(view, first_ram->address + offset(view, "resource", "name")), le64(0x1000)}},
         "the name of the iomem resource"},
        {"a System RAM resource's child link to a user address",
         {{pa_of(view, first_ram->address + offset(view, "resource", "child")), le64(0x1000)}},
         "the walk of the iomem tree was cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tarvelin::test::PatchedGuest patched(*g, c.patches);
        const SystemRam damaged = read_system_ram(patched.view);
        EXPECT_FALSE(damaged.sound());
        EXPECT_TRUE(has(damaged.problem, c.problem)) << damaged.problem;
    }
    // The kernel's own tasks outside the RAM read: the ranges (or the
    // direct map) are not the machine's.
    std::vector<Process> moved = g->processes;
    moved.back().task_va = g->kctx.direct_map_base + ram.ranges.back().end + 1;
    KernelView moved_view = view;
    moved_view.processes = &moved;
    const SystemRam contradicted = read_system_ram(moved_view);
    EXPECT_TRUE(has(contradicted.problem, "1 of the kernel's own tasks")) << contradicted.problem;
}

// guest-a: a kernel thread, a process, and a thief given init's
// credentials, each taken off every list and TASK_RUNNING, running, queued
// or neither, its struct pid naming a task outside RAM: HIDDEN, the
// verdict SUSPICIOUS, the thief flagged.
TEST(PsScanForkerCorpus, ATaskWhoseStructPidNamesATaskOutsideRamIsHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Stage stage(*g);
    ASSERT_TRUE(stage.ram.sound());
    const RunQueues queues = read_run_queues(stage.view);
    const Process* process = sleeper(*g, queues, false);
    const Process* kthread = sleeper(*g, queues, true);
    const Process* init = listed(*g, 1);
    ASSERT_NE(process, nullptr);
    ASSERT_NE(kthread, nullptr);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(init->mm, 0u);
    {
        // The dump as LiME holds it reads as the whole one does.
        const DressedGuest plain(*g, stage.ram, {});
        const PsScan scan = run_psscan(plain.view);
        EXPECT_EQ(scan.partial, "");
        EXPECT_EQ(hidden_count(scan), 0);
    }
    struct Kind {
        const char* what;
        const Process* task;
        bool thief;
    };
    for (const Kind& kind : {Kind{"a kernel thread", kthread, false}, Kind{"a process", process, false},
                             Kind{"a thief with init's credentials", process, true}}) {
        for (const Where where : {Where::OffTheQueues, Where::Running, Where::Queued}) {
            // Off the queues only the forker's place tells it from a copy:
            // every place is tried there, one on the queues. The verdicts
            // are read for the first.
            const std::vector<Nowhere> places = nowhere(stage);
            for (std::size_t i = 0; i < (where == Where::OffTheQueues ? places.size() : 1); ++i) {
                const Nowhere& forker = places[i];
                SCOPED_TRACE(fmt::format("{}, {}, its forker {} ({:#x})", kind.what, where_name(where), forker.what,
                                         forker.va));
                std::vector<Patch> patches = stage.dressed(kind.task->task_va, where, forker.va, 0);
                if (kind.thief)
                    for (Patch& p : stage.creds_of(kind.task->task_va, init->task_va))
                        patches.push_back(std::move(p));
                const DressedGuest dressed(*g, stage.ram, patches);
                ASSERT_EQ(std::count_if(dressed.processes.begin(), dressed.processes.end(),
                                        [&](const Process& p) { return p.task_va == kind.task->task_va; }),
                          0);
                const PsScan scan = run_psscan(dressed.view);
                const std::string text =
                    text_of(scan);
                const PsScanHit* hit = hit_at_va(scan, kind.task->task_va);
                ASSERT_NE(hit, nullptr) << text;
                EXPECT_STREQ(psscan_status(*hit), "HIDDEN") << text;
                EXPECT_FALSE(hit->from_allocator || hit->from_links);
                EXPECT_EQ(hidden_count(scan), 1) << text;
                EXPECT_EQ(scan.partial, "") << text;
                if (i != 0)
                    continue;
                const ThreatHuntTally tally = collect_threat_hunt_tally(dressed.view);
                EXPECT_TRUE(tally.kernel_compromise());
                EXPECT_TRUE(tally.snapshot_suspicious());
                EXPECT_FALSE(tally.partial.contains(std::string(kCheckPsscan)));
                if (kind.thief) {
                    const CredAudit audit = run_cred_audit(dressed.view);
                    EXPECT_TRUE(flagged_with(audit, kind.task->task_va, init->task_va))
                        << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
                    EXPECT_GE(tally.creds_flagged, 1u);
                }
            }
        }
    }
}

// guest-c's planted hidden task and credential thief, each taken off every
// list and dressed so (the thief running, the hidden task queued): both
// HIDDEN, the thief's root credentials shared with init flagged.
TEST(PsScanForkerCorpus, GuestCsPlantedPairDressedSoIsHiddenAndTheThiefFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Stage stage(*g);
    ASSERT_TRUE(stage.ram.sound());
    const nlohmann::json hidden = g->planted_item("hidden_task");
    const nlohmann::json thief = g->planted_item("shared_cred");
    const std::uint64_t hidden_va = tarvelin::test::hex_value(hidden["task"]);
    const std::uint64_t thief_va = tarvelin::test::hex_value(thief["task"]);
    const std::uint64_t victim_va = tarvelin::test::hex_value(thief["source_task"]);
    const std::uint64_t past_ram = stage.base + stage.ram.ranges.back().end + 1 + (1ULL << 30);
    for (const bool iomem_whole : {true, false}) {
        SCOPED_TRACE(iomem_whole ? "iomem whole" : "iomem unreadable");
        std::vector<Patch> patches = stage.dressed(hidden_va, Where::Queued, past_ram, 0);
        const tarvelin::test::PatchedGuest first(*g, patches);
        for (Patch& p : stage.dressed(first.view, thief_va, Where::Running, past_ram + 0x10000, 1))
            patches.push_back(std::move(p));
        // Whatever the iomem tree says, a task the run queues hold is no
        // fork's copy.
        if (!iomem_whole)
            patches.push_back(stage.iomem_unreadable());
        const DressedGuest dressed(*g, stage.ram, patches);
        const PsScan scan = run_psscan(dressed.view);
        const std::string text = text_of(scan);
        for (const std::uint64_t va : {hidden_va, thief_va}) {
            const PsScanHit* hit = hit_at_va(scan, va);
            ASSERT_NE(hit, nullptr) << text;
            EXPECT_STREQ(psscan_status(*hit), "HIDDEN") << text;
            EXPECT_FALSE(hit->from_allocator || hit->from_links) << text;
        }
        EXPECT_EQ(hidden_count(scan), 2) << text;
        EXPECT_EQ(scan.partial, "") << text;
        const ThreatHuntTally tally = collect_threat_hunt_tally(dressed.view);
        EXPECT_TRUE(tally.snapshot_suspicious());
        const CredAudit audit = run_cred_audit(dressed.view);
        EXPECT_TRUE(flagged_with(audit, thief_va, victim_va))
            << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
    }
}

// Honest: a forker in RAM whose page the dump lacks, or any forker while
// the iomem tree cannot be read, leaves a task off the run queues unknown
// and the scan partial, never clean and never HIDDEN; a refused copy whose
// struct pid names a task outside RAM (its forker gone) stays refused and
// names no forker.
TEST(PsScanForkerCorpus, AForkerThatMayBeATaskLeavesItUnknownAndARefusalStands)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Stage stage(*g);
    ASSERT_TRUE(stage.ram.sound());
    const RunQueues queues = read_run_queues(stage.view);
    const Process* process = sleeper(*g, queues, false);
    ASSERT_NE(process, nullptr);
    // A page of RAM the dump lacks, and a place past the end of RAM.
    const std::uint64_t lost_pa = stage.free_pa + 8 * kPage;
    const SystemRam::Range lost{lost_pa, lost_pa + 4 * kPage - 1};
    const std::uint64_t in_lost_ram = stage.base + lost_pa + 0x100;
    const std::uint64_t past_ram = stage.base + stage.ram.ranges.back().end + 1;
    struct Case {
        const char* what;
        std::uint64_t forker;
        bool iomem_whole;
        Where where;
        const char* status;
    };
    for (const Case& c : {Case{"its forker in RAM the dump lacks", in_lost_ram, true, Where::OffTheQueues, "unknown"},
                          Case{"its forker past RAM, iomem unreadable", past_ram, false, Where::OffTheQueues,
                               "unknown"},
                          Case{"its forker in RAM the dump lacks, queued", in_lost_ram, true, Where::Queued,
                               "HIDDEN"},
                          Case{"its forker past RAM, iomem unreadable, running", past_ram, false, Where::Running,
                               "HIDDEN"}}) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = stage.dressed(process->task_va, c.where, c.forker, 0);
        // An honest copy holds its forker's task-list links, never
        // list_del's pair: the links the process held.
        const std::uint64_t tasks = task_field(stage.view, "tasks");
        patches.push_back({pa_of(stage.view, process->task_va) + tasks,
                           le64(u64_at(stage.view, process->task_va + tasks)) +
                               le64(u64_at(stage.view, process->task_va + tasks + 8))});
        if (!c.iomem_whole)
            patches.push_back(stage.iomem_unreadable());
        const DressedGuest dressed(*g, stage.ram, patches, {lost});
        const PsScan scan = run_psscan(dressed.view);
        const std::string text = text_of(scan);
        const PsScanHit* hit = hit_at_va(scan, process->task_va);
        ASSERT_NE(hit, nullptr) << text;
        EXPECT_STREQ(psscan_status(*hit), c.status) << text;
        const bool unknown = std::string(c.status) == "unknown";
        EXPECT_EQ(hidden_count(scan), unknown ? 0 : 1) << text;
        EXPECT_EQ(has(scan.partial, "1 task(s) shaped as copies a fork is making or gave up on could not be told "
                                    "from hidden tasks (a task's words could not be read at "),
                  unknown)
            << scan.partial;
        const ThreatHuntTally tally = collect_threat_hunt_tally(dressed.view);
        EXPECT_EQ(tally.partial.contains(std::string(kCheckPsscan)), unknown);
        EXPECT_EQ(tally.kernel_compromise(), !unknown);
    }

    // A refused copy of the process (TASK_DEAD, no exit state, no stack,
    // no credentials), its struct pid's task past RAM.
    std::string refused(tarvelin::test::isf_type_size(stage.view, "task_struct"), '\0');
    ASSERT_TRUE(kva_read(stage.view, process->task_va, refused.data(), refused.size()));
    const auto put = [&](const char* member, const std::string& bytes) {
        refused.replace(task_field(stage.view, member), bytes.size(), bytes);
    };
    put("__state", le32(kTaskDead));
    put("exit_state", le32(0));
    for (const char* member : {"stack", "real_cred", "cred"})
        put(member, le64(0));
    const std::uint64_t copy_pa = stage.free_pa + 2 * kPage; // spans pages 2 to 4
    // Its own lists started empty, as copy_process starts them.
    for (const char* member : {"children", "sibling", "cg_list"}) {
        const std::uint64_t self = stage.base + copy_pa + task_field(stage.view, member);
        put(member, le64(self) + le64(self));
    }
    const std::uint64_t pid_pa = stage.free_pa + 5 * kPage;
    std::string pid(tarvelin::test::isf_type_size(stage.view, "pid"), '\0');
    const std::string first = le64(past_ram + task_field(stage.view, "pid_links"));
    pid.replace(offset(stage.view, "pid", "tasks"), first.size(), first);
    put("thread_pid", le64(stage.base + pid_pa));
    const DressedGuest dressed(*g, stage.ram, {{copy_pa, refused}, {pid_pa, pid}});
    const PsScan scan = run_psscan(dressed.view);
    const std::string text = text_of(scan);
    const PsScanHit* hit = hit_at_va(scan, stage.base + copy_pa);
    ASSERT_NE(hit, nullptr) << text;
    EXPECT_STREQ(psscan_status(*hit), "refused") << text;
    EXPECT_EQ(hit->fork_of, "");
    EXPECT_TRUE(has(text, "  (a fork refused to a task no longer in the dump)")) << text;
    EXPECT_EQ(hidden_count(scan), 0) << text;
    EXPECT_EQ(scan.partial, "") << text;
}

} // namespace
