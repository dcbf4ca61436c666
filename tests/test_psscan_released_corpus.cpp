// Live tasks dressed as tasks the kernel released, on guest-a and guest-c
// laid over the dump in memory. A kernel thread and a user process, taken
// off every list of the kernel's in place (the task list, their parent's
// children list, their css_set's list, the PID allocator) and given what
// release_task writes (EXIT_DEAD, no thread_pid, a self-linked sibling) are
// HIDDEN wherever they are: asleep, waiting on a run queue, running on a
// CPU, TASK_DEAD; so they are with PF_EXITING too, and with everything
// do_exit and release_task leave but one word. Given all of it they read
// exited where a released task is (TASK_DEAD; on a CPU or a run queue on
// its way to its last schedule; TASK_RUNNING where nothing wakes it),
// unknown asleep off the run queues in a sleep do_exit's tail may take (or
// with run queues that could not be read whole), and HIDDEN in any other
// sleep; with one of those words unreadable, unknown. guest-c's planted hidden task and its credential thief given the
// release's words are HIDDEN in every run state, and the thief's stolen
// root credential stays flagged, in every summary at once.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/pid_table.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/planted_pair.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::expect_planted_hidden;
using tarvelin::test::expect_thief_flagged;
using tarvelin::test::GuestParts;
using tarvelin::test::has;
using tarvelin::test::hex_value;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::lines_with;
using tarvelin::test::lone_sleepers;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::Planted;
using tarvelin::test::planted_off_every_list;
using tarvelin::test::planted_tasks;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

using namespace tarvelin::test::task_words;

// A page of free memory (all zero) high in the guest's memory; 0 when none.
std::uint64_t free_page(const GuestParts& g)
{
    std::string page(4096, '\0');
    for (std::uint64_t pa = (g.layer->max_address() & ~std::uint64_t{0xfff}) - 4096; pa > (64ULL << 20); pa -= 4096)
        if (g.layer->read(pa, page.data(), page.size()) == page.size() &&
            std::all_of(page.begin(), page.end(), [](char c) { return c == 0; }))
            return pa;
    return 0;
}

enum class Dress {
    ReleaseWords,        // EXIT_DEAD, no thread_pid (and off every list)
    ReleaseWordsExiting, // and PF_EXITING
    Everything,          // and all else do_exit and release_task leave, but `kept`
};
enum class Where { OffQueues, RunQueue, Cpu, StopTask };

struct Case {
    const char* what;
    Dress dress;
    std::optional<std::uint32_t> state; // written; none: the task's own sleep, as it lies
    Where where;
    const char* status;
    const char* kept = nullptr;  // Everything: the one word left as it was
    bool queues_cut = false;     // CPU 0's list of CFS tasks loops
    bool process_only = false;   // a kernel thread holds that word as do_exit leaves it
};

// One table, each case on a kernel thread and on a user process of
// guest-a: what reads HIDDEN, exited and unknown, the scan whole but for
// the unknown ones, and the verdict weighing the HIDDEN ones.
TEST(PsScanReleasedCorpus, OnlyWhatDoExitAndReleaseTaskLeaveWhereAReleasedTaskIsReadsExited)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    // A node in free memory whose next link is itself, put first on CPU
    // 0's list of CFS tasks (empty on the idle guest): the list never
    // comes back to its head.
    const std::uint64_t cfs_tasks = dresser.cfs_tasks();
    ASSERT_EQ(u64_at(dresser.view, cfs_tasks), cfs_tasks) << "CPU 0's list of CFS tasks is not empty";
    const std::uint64_t loop_pa = free_page(*g);
    ASSERT_NE(loop_pa, 0u);
    const std::uint64_t loop = g->kctx.direct_map_base + loop_pa;
    const std::vector<Patch> looping = {{loop_pa, le64(loop) + le64(loop)}, dresser.u64_to(cfs_tasks, loop)};
    const std::vector<Case> cases = {
        // Only what release_task writes: the task runs on wherever it is.
        {"release's words, asleep as it lies", Dress::ReleaseWords, std::nullopt, Where::OffQueues, "HIDDEN"},
        {"release's words, asleep uninterruptibly", Dress::ReleaseWords, kUninterruptible, Where::OffQueues,
         "HIDDEN"},
        {"release's words, TASK_DEAD", Dress::ReleaseWords, kTaskDead, Where::OffQueues, "HIDDEN"},
        {"release's words, TASK_RUNNING on no run queue", Dress::ReleaseWords, kRunning, Where::OffQueues,
         "HIDDEN"},
        {"release's words, waiting on a run queue", Dress::ReleaseWords, kRunning, Where::RunQueue, "HIDDEN"},
        {"release's words, running on a CPU", Dress::ReleaseWords, kRunning, Where::Cpu, "HIDDEN"},
        {"release's words and PF_EXITING, running on a CPU", Dress::ReleaseWordsExiting, kRunning, Where::Cpu,
         "HIDDEN"},
        {"release's words and PF_EXITING, TASK_DEAD", Dress::ReleaseWordsExiting, kTaskDead, Where::OffQueues,
         "HIDDEN"},
        // All that do_exit and release_task leave but one word, TASK_DEAD.
        {"all but PF_EXITING", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "flags"},
        {"all but a NULL mm", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "mm", false, true},
        {"all but NULL files", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "files"},
        {"all but a NULL fs", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "fs"},
        {"all but a NULL nsproxy", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "nsproxy"},
        {"all but a NULL sighand", Dress::Everything, kTaskDead, Where::OffQueues, "HIDDEN", "sighand"},
        // Where a released task is: exited.
        {"released, TASK_DEAD (its slab remnant)", Dress::Everything, kTaskDead, Where::OffQueues, "exited"},
        {"released, TASK_DEAD in its last schedule", Dress::Everything, kTaskDead, Where::Cpu, "exited"},
        {"released, running to its last schedule", Dress::Everything, kRunning, Where::Cpu, "exited"},
        {"released, on its CPU about to sleep on a lock", Dress::Everything, kUninterruptible, Where::Cpu,
         "exited"},
        {"released, preempted on a run queue", Dress::Everything, kRunning, Where::RunQueue, "exited"},
        {"released, TASK_RUNNING on no run queue (read while it ran)", Dress::Everything, kRunning,
         Where::OffQueues, "exited"},
        {"released, TASK_DEAD, the run queues cut", Dress::Everything, kTaskDead, Where::OffQueues, "exited", nullptr,
         true},
        // Asleep off the run queues as a released task is only on a lock in
        // do_exit's tail, or where a cut run queue may hold it: unknown.
        {"released, asleep uninterruptibly", Dress::Everything, kUninterruptible, Where::OffQueues, "unknown"},
        {"released, asleep killable", Dress::Everything, kKillable, Where::OffQueues, "unknown"},
        {"released, being woken", Dress::Everything, kWaking, Where::OffQueues, "unknown"},
        {"released, asleep interruptibly, the run queues cut", Dress::Everything, kInterruptible, Where::OffQueues,
         "unknown", nullptr, true},
        // All of it, asleep where do_exit's tail never sleeps: a wake-up
        // runs it on.
        {"all of it, asleep as it lies", Dress::Everything, std::nullopt, Where::OffQueues, "HIDDEN"},
        {"all of it, asleep interruptibly", Dress::Everything, kInterruptible, Where::OffQueues, "HIDDEN"},
        {"all of it, idle", Dress::Everything, kIdle, Where::OffQueues, "HIDDEN"},
        {"all of it, stopped", Dress::Everything, kStopped, Where::OffQueues, "HIDDEN"},
        {"all of it, parked", Dress::Everything, kParked, Where::OffQueues, "HIDDEN"},
        // A run queue's word for its stop task is no place a released task
        // is.
        {"all of it, asleep interruptibly, CPU 0's stop task", Dress::Everything, kInterruptible, Where::StopTask,
         "HIDDEN"},
    };
    for (const Process* subject : subjects) {
        const std::uint64_t t = subject->task_va;
        const std::uint64_t t_pa = pa_of(dresser.view, t);
        const bool kernel_thread = subject->mm == 0;
        std::set<std::string> weighed;
        for (const Case& c : cases) {
            if (c.process_only && kernel_thread)
                continue;
            SCOPED_TRACE(fmt::format("{} ({} {}): {}", kernel_thread ? "a kernel thread" : "a process", subject->pid,
                                     subject->comm, c.what));
            std::vector<Patch> patches = dresser.off_every_list(t, true);
            patches += dresser.release_words(t);
            if (c.dress == Dress::ReleaseWordsExiting)
                patches.push_back(dresser.exiting(t));
            if (c.dress == Dress::Everything)
                patches += dresser.do_exit_marks(t, c.kept);
            if (c.state)
                patches.push_back(dresser.state(t, *c.state));
            if (c.where == Where::RunQueue)
                patches += dresser.on_run_queue(t);
            if (c.where == Where::Cpu)
                patches.push_back(dresser.on_cpu(t));
            if (c.where == Where::StopTask)
                patches.push_back(dresser.as_stop_task(t));
            if (c.queues_cut)
                patches += looping;
            const PatchedGuest p(*g, patches, true);
            ASSERT_TRUE(std::none_of(p.processes.begin(), p.processes.end(),
                                     [&](const Process& listed) { return listed.task_va == t; }));
            const PsScan scan = run_psscan(p.view);
            const std::string text = text_of(scan);
            EXPECT_EQ(scan.unavailable, "");
            const PsScanHit* hit = hit_at(scan, t_pa);
            ASSERT_NE(hit, nullptr) << text;
            EXPECT_EQ(hit->pid, subject->pid);
            EXPECT_STREQ(psscan_status(*hit), c.status) << text;
            const bool hidden = std::string(c.status) == "HIDDEN";
            const bool unknown = std::string(c.status) == "unknown";
            EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0) << text;
            EXPECT_EQ(has(scan.partial, "could not be told hidden from exited"), unknown) << scan.partial;
            EXPECT_EQ(scan.partial.empty(), !unknown) << scan.partial;
            // The verdict weighs each kind of row alike: asked once per kind
            // and subject (it costs more than the scan).
            if (weighed.insert(c.status).second) {
                EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_compromise(), hidden);
            }
        }
    }
}

// The dump with the bytes at [hole, hole + 8) unreadable to a read of a
// few words, as a word of a task's lying in a page the dump lacks is; the
// carving's window reads see them, so the task is still carved.
class WordHole : public PatchedLayer {
public:
    WordHole(const orvik::PhysicalLayer& base, std::vector<Patch> patches, std::uint64_t hole)
        : PatchedLayer(base, std::move(patches)), hole_(hole)
    {
    }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        if (length <= 64 && address < hole_ + 8 && hole_ < address + length)
            return 0;
        return PatchedLayer::read(address, buffer, length);
    }

private:
    std::uint64_t hole_;
};

// A released task one of whose words of do_exit's cannot be read is
// unknown, and the scan partial, naming the word: never exited.
TEST(PsScanReleasedCorpus, AReleasedTaskWithAWordUnreadIsUnknown)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::vector<const Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    const std::uint64_t t = subjects.back()->task_va;
    std::vector<Patch> patches = dresser.off_every_list(t, true);
    patches += dresser.release_words(t);
    patches += dresser.do_exit_marks(t, nullptr);
    patches.push_back(dresser.state(t, kTaskDead));
    for (const char* member : {"", "flags", "fs", "sighand"}) {
        SCOPED_TRACE(*member != 0 ? member : "every word read");
        const std::uint64_t hole = *member != 0 ? pa_of(dresser.view, t + dresser.task(member)) : 0;
        const WordHole layer(*g->layer, patches, hole);
        KernelView view = g->view();
        view.layer = &layer;
        const std::vector<Process> processes = list_processes(view);
        view.processes = &processes;
        const PsScan scan = run_psscan(view);
        const PsScanHit* hit = hit_at(scan, pa_of(dresser.view, t));
        ASSERT_NE(hit, nullptr);
        EXPECT_STREQ(psscan_status(*hit), *member != 0 ? "unknown" : "exited");
        EXPECT_EQ(has(scan.partial, "could not be told hidden from exited (the first: its words could not be read"),
                  *member != 0)
            << scan.partial;
        EXPECT_EQ(hidden_count(scan), 0);
    }
}

// Each of guest-c's planted tasks taken off every list and given the
// release's words, asleep as it lies, waiting on a run queue or running on
// a CPU: HIDDEN, and the thief's stolen root credential, shared with init,
// still flagged.
TEST(PsScanReleasedCorpus, GuestCsPlantedTasksGivenTheReleasesWordsStayHiddenAndFlagged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Dresser dresser(*g);
    for (const Planted& planted : planted_tasks(*g)) {
        for (const Where where : {Where::OffQueues, Where::RunQueue, Where::Cpu}) {
            SCOPED_TRACE(fmt::format("{}, {}", planted.what,
                                     where == Where::OffQueues  ? "asleep"
                                     : where == Where::RunQueue ? "on a run queue"
                                                                : "on a CPU"));
            std::vector<Patch> patches = dresser.off_every_list(planted.task, planted.listed);
            patches += dresser.release_words(planted.task);
            if (where != Where::OffQueues)
                patches.push_back(dresser.state(planted.task, kRunning));
            if (where == Where::RunQueue)
                patches += dresser.on_run_queue(planted.task);
            if (where == Where::Cpu)
                patches.push_back(dresser.on_cpu(planted.task));
            const PatchedGuest p(*g, patches, true);
            const PsScan scan = run_psscan(p.view);
            EXPECT_EQ(scan.partial, "");
            const PsScanHit* hit = hit_at(scan, pa_of(p.view, planted.task));
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->pid, planted.pid);
            EXPECT_STREQ(psscan_status(*hit), "HIDDEN");
            // The other planted task: HIDDEN as it was, or listed.
            EXPECT_EQ(hidden_count(scan), planted.listed ? 2 : 1);
            expect_thief_flagged(*g, p.view);
        }
    }
}

// A copy of guest-c whose planted tasks both wear the release's words,
// opened by the Engine: psscan.txt, check_creds.txt, the summary, the
// indicators, the snapshot and the flat exports all weigh the same two
// HIDDEN tasks and the flagged credential; the guest's own exited tasks
// stay exited.
TEST(PsScanReleasedCorpus, EverySummaryWeighsTheDressedTasksAlike)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::vector<Patch> patches = planted_off_every_list(
        *g, planted_tasks(*g), [](const Dresser& on, std::uint64_t t) { return on.release_words(t); });
    const PsScan clean = run_psscan(g->view());
    const auto exited = [](const std::vector<PsScanHit>& hits) {
        std::vector<std::uint64_t> out;
        for (const PsScanHit& h : hits)
            if (h.exited)
                out.push_back(h.task_pa);
        return out;
    };
    ASSERT_FALSE(exited(clean.hits).empty());
    const tarvelin::test::ScratchDir dir("psscan-released");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", patches));
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };

    const std::string psscan = read("/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 2 NOT in the official process list (HIDDEN).\n")) << psscan;
    EXPECT_FALSE(has(psscan, "; partial")) << psscan;
    for (const Planted& planted : planted_tasks(*g))
        EXPECT_TRUE(has(lines_with(psscan, fmt::format("{:#018x}", pa_of(dresser.view, planted.task))),
                        "  HIDDEN  "))
            << planted.what << "\n" << psscan;
    for (const std::uint64_t pa : exited(clean.hits))
        EXPECT_TRUE(has(lines_with(psscan, fmt::format("{:#018x}", pa)), "  exited  ")) << psscan;

    const std::string summary = read("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, ", 2 NOT in visible list (HIDDEN)")) << summary;
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
    const std::string indicators = read("/sys/vavuvero/indicators.txt");
    for (const Planted& planted : planted_tasks(*g))
        EXPECT_TRUE(has(lines_with(indicators, "PROC_HIDDEN"), fmt::format(" {} ", planted.pid))) << indicators;
    EXPECT_TRUE(has(indicators, "KERNEL_CRED_SHARING")) << indicators;
    const std::string creds = read("/sys/vavuvero/check_creds.txt");
    const std::string stolen = g->planted_item("shared_cred")["cred"].get<std::string>();
    EXPECT_TRUE(has(lines_with(creds, stolen), "SUSP")) << creds;
    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 2) << snapshot["threat_hunt"].dump();
    EXPECT_GE(snapshot["threat_hunt"]["creds_suspicious"].get<int>(), 1) << snapshot["threat_hunt"].dump();
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
    EXPECT_FALSE(snapshot["partial"].contains("psscan")) << snapshot["partial"].dump();
    EXPECT_EQ(nlohmann::json::parse(read("/json/vavuvero.json"))[0]["psscan_hidden"], 2);
}


// A listed user process other than init that leads its group and has no
// children.
bool childless_user_leader(const Dresser& d, const Process& p)
{
    const std::uint64_t children = p.task_va + d.task("children");
    return p.pid > 1 && p.mm != 0 && p.pid == p.tgid && u64_at(d.view, children) == children;
}

// Childless user leaders (not `skip`) whose struct at `member` (their
// struct pid, or their signal_struct) lies below their pointer to it (read
// before it), and above it; null where none does.
std::pair<const Process*, const Process*> by_order_of(const GuestParts& g, const Dresser& d, const Process* skip,
                                                      const char* member = "thread_pid")
{
    const std::uint64_t pointer = d.task(member);
    const Process* below = nullptr;
    const Process* above = nullptr;
    for (const Process& p : g.processes) {
        if (&p == skip || !childless_user_leader(d, p))
            continue;
        const std::uint64_t struct_pa = pa_of(d.view, u64_at(d.view, p.task_va + pointer));
        const std::uint64_t word_pa = pa_of(d.view, p.task_va + pointer);
        const Process*& slot = struct_pa < word_pa ? below : above;
        if (slot == nullptr)
            slot = &p;
    }
    return {below, above};
}

// Settled childless group leaders other than init (on guest-a, kernel
// threads started before the copy's window; no workqueue worker, whose
// pool's list judges it) whose signal_struct lies below their pointer to
// it (read before it), and above it; null where none does.
std::pair<const Process*, const Process*> settled_by_order_of_signal(const GuestParts& g, const Dresser& d)
{
    constexpr std::uint32_t kPfWqWorker = 0x20;
    const std::uint64_t settled = shared_live_copy(d.view)->settled_before();
    const std::uint64_t pointer = d.task("signal");
    const Process* below = nullptr;
    const Process* above = nullptr;
    for (const Process& p : g.processes) {
        const std::uint64_t children = p.task_va + d.task("children");
        if (p.pid <= 1 || p.pid != p.tgid || u64_at(d.view, children) != children ||
            (d.flags(p.task_va) & kPfWqWorker) != 0 || u64_at(d.view, p.task_va + d.task("start_time")) > settled)
            continue;
        const std::uint64_t struct_pa = pa_of(d.view, u64_at(d.view, p.task_va + pointer));
        const Process*& slot = struct_pa < pa_of(d.view, p.task_va + pointer) ? below : above;
        if (slot == nullptr)
            slot = &p;
    }
    return {below, above};
}

// A released task (off every list, all that do_exit and release_task leave,
// TASK_DEAD) whose struct pid the PID allocator still names, the struct's
// list of users still at the task: the allocator was read before the
// release. Where the struct pid lies below the task's own pointer (read
// before it), the task reads exited, and /sys/pidhashtable counts it
// released since, not missing. Read after it, no copy gives that order:
// HIDDEN, and suspect. With its pointer cleared but no end in its words,
// HIDDEN either way.
TEST(PsScanReleasedCorpus, AReleasedTaskTheAllocatorReadBeforeStillNamesIsAnExitOnlyInTheCopysOrder)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const std::uint64_t thread_pid = d.task("thread_pid");
    const auto [below, above] = by_order_of(*g, d, nullptr);
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    const struct {
        const char* what;
        const Process* task;
        bool ended;
        const char* status;
    } cases[] = {
        {"the struct pid read before the task", below, true, "exited"},
        {"the struct pid read after the task", above, true, "HIDDEN"},
        {"its pointer cleared, no end in its words", below, false, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t t = c.task->task_va;
        std::vector<Patch> patches = d.off_lists(t, true);
        patches.push_back(d.u64_to(t + thread_pid, 0));
        if (c.ended) {
            patches += d.release_words(t);
            patches += d.do_exit_marks(t, nullptr);
            patches.push_back(d.state(t, kTaskDead));
        }
        const PatchedGuest p(*g, patches, true);
        const PsScan scan = run_psscan(p.view);
        const PsScanHit* hit = hit_at(scan, pa_of(d.view, t));
        ASSERT_NE(hit, nullptr) << text_of(scan);
        EXPECT_STREQ(psscan_status(*hit), c.status) << text_of(scan);
        const bool exited = std::string(c.status) == "exited";
        const PidTableScan table = scan_pid_table(p.view);
        EXPECT_EQ(table.released_since, exited ? 1U : 0U);
        EXPECT_EQ(std::count_if(table.unlisted.begin(), table.unlisted.end(),
                                [&](const UnlistedTask& u) { return u.task == t; }),
                  exited ? 0 : 1);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, format_pidhashtable(p.view)),
                  std::vector<std::string>{});
        EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_compromise(), !exited);
    }
}

// The task at `t` as a copy that `forker` makes, read past copy_thread:
// the forker's bytes (its struct pid, name and credentials), its own lists
// empty, `state`, never run, its own pid and stack, its saved stack pointer
// at the fork frame on top of that stack; the task taken off the lists
// that held it.
std::vector<Patch> forks_copy_in_place_of(const Dresser& d, std::uint64_t t, std::uint64_t forker, std::uint32_t state)
{
    const std::uint64_t size = tarvelin::test::isf_type_size(d.view, "task_struct");
    std::string record(size, '\0');
    EXPECT_TRUE(orvik::linux::kva_read(d.view, forker, record.data(), size));
    const auto put = [&](std::uint64_t at, const std::string& bytes) { record.replace(at, bytes.size(), bytes); };
    for (const char* member : {"children", "sibling", "cg_list"})
        put(d.task(member), le64(t + d.task(member)) + le64(t + d.task(member)));
    const std::uint64_t se = d.task("se");
    const std::uint64_t stack = u64_at(d.view, t + d.task("stack"));
    put(d.task("__state"), le32(state));
    put(d.task("on_rq"), le32(0));
    put(d.task("on_cpu"), le32(0));
    put(d.task("pid"), le32(static_cast<std::uint32_t>(u64_at(d.view, t + d.task("pid")))));
    put(d.task("tgid"), le32(static_cast<std::uint32_t>(u64_at(d.view, t + d.task("pid")))));
    put(d.task("utime"), le64(0));
    put(d.task("stime"), le64(0));
    put(se + tarvelin::test::isf_offset(d.view, "sched_entity", "sum_exec_runtime"), le64(0));
    put(se + tarvelin::test::isf_offset(d.view, "sched_entity", "exec_start"), le64(0));
    put(d.task("stack"), le64(stack));
    put(d.task("thread") + tarvelin::test::isf_offset(d.view, "thread_struct", "sp"),
        le64(stack + kStackSize - tarvelin::test::isf_type_size(d.view, "fork_frame")));
    std::vector<Patch> out = d.off_lists(t, true);
    out.push_back({pa_of(d.view, t), record});
    out.push_back(d.state(forker, kRunning));
    return out;
}

// A copy its fork was making (TASK_NEW, its pointer to its PID still its
// forker's) when the copy read it, whose own struct pid the PID allocator
// names with it as its user: where that struct pid lies above the task's
// pointer (read after it), the fork linked it in between the reads. It
// reads in-making, /sys/pidhashtable counts it linked since, not missing,
// and the dump says it was copied while the machine ran. Read the other
// way round, or with the copy still its running forker's words (before
// sched_fork), no fork gives that: HIDDEN, and suspect.
TEST(PsScanReleasedCorpus, ACopyTheAllocatorReadAfterItsForkLinkedItIsInTheMakingOnlyInTheCopysOrder)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const auto lone = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return childless_user_leader(d, p);
    });
    ASSERT_NE(lone, g->processes.end());
    const Process* forker = &*lone;
    const auto [below, above] = by_order_of(*g, d, forker);
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    const struct {
        const char* what;
        const Process* task;
        std::uint32_t state;
        const char* status;
    } cases[] = {
        {"the struct pid read after the task", above, kTaskNew, "in-making"},
        {"the struct pid read before the task", below, kTaskNew, "HIDDEN"},
        {"the struct pid read after, the copy still its running forker's words", above, kRunning, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t t = c.task->task_va;
        const PatchedGuest p(*g, forks_copy_in_place_of(d, t, forker->task_va, c.state), true);
        const PsScan scan = run_psscan(p.view);
        const PsScanHit* hit = hit_at(scan, pa_of(d.view, t));
        ASSERT_NE(hit, nullptr) << text_of(scan);
        EXPECT_STREQ(psscan_status(*hit), c.status) << text_of(scan);
        const bool linked = std::string(c.status) != "HIDDEN";
        const PidTableScan table = scan_pid_table(p.view);
        EXPECT_EQ(table.linked_since, linked ? 1U : 0U);
        EXPECT_EQ(std::count_if(table.unlisted.begin(), table.unlisted.end(),
                                [&](const UnlistedTask& u) { return u.task == t; }),
                  linked ? 0 : 1);
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, format_pidhashtable(p.view)),
                  std::vector<std::string>{});
        EXPECT_EQ(has(scan.partial, "linked in by its fork between the reads"), linked) << scan.partial;
        EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_compromise(), !linked);
    }
}

// How the released task is dressed: as it lies (asleep), in its exit
// (PF_EXITING: on its way out, which no other list of the kernel's names),
// or running on CPU 0 (whose run queue names it).
enum class ReleasedDress { Asleep, Exiting, OnCpu };

// The task at `t` taken off every list of the kernel's (the PID allocator
// too) with its own task-list links as the copy read them, before the
// release, and `words` besides; dressed as `dress`, with evidence
// elsewhere that the copy is live, or none: psscan reads it as `status`,
// and the verdict weighs it as a HIDDEN row.
void expect_released_read(const GuestParts& g, const Dresser& d, std::uint64_t t, const std::vector<Patch>& words,
                          ReleasedDress dress, bool live, const char* status)
{
    std::vector<Patch> patches = d.off_every_list(t, true, false);
    patches.push_back(d.u64_to(t + d.task("tasks"), u64_at(d.view, t + d.task("tasks"))));
    patches.push_back(d.u64_to(t + d.task("tasks") + 8, u64_at(d.view, t + d.task("tasks") + 8)));
    patches += words;
    if (dress == ReleasedDress::Exiting)
        patches.push_back(d.exiting(t));
    if (dress == ReleasedDress::OnCpu)
        patches.insert(patches.end(), {d.state(t, kRunning), d.on_cpu(t)});
    if (live)
        patches.push_back(tarvelin::test::live_elsewhere(g, d, {t}));
    const PatchedGuest p(g, patches, true);
    const PsScan scan = run_psscan(p.view);
    const PsScanHit* hit = hit_at(scan, pa_of(d.view, t));
    ASSERT_NE(hit, nullptr) << text_of(scan);
    EXPECT_STREQ(psscan_status(*hit), status) << text_of(scan);
    EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_compromise(), std::string(status) == "HIDDEN");
}

// A listed process taken off every list of the kernel's, the PID
// allocator too, as a copy reads one released after it read the task's
// words (its own links kept) and before it read every list: named
// nowhere. Its own struct pid lying above it (read after it) and naming
// another number with no user yet (freed and handed on since, as alloc_pid
// leaves it) is no sign of a release that excuses it: detaching a task's
// struct pid is the very write that hides it from /proc, free for a hidden
// task. In its exit (PF_EXITING) or asleep, read after it or before it,
// still naming it or not: HIDDEN. Its signal_struct, read after it, freed
// besides is a sign a running group cannot fake: unknown on a copy live by
// other evidence, HIDDEN on one nothing else shows live. Running on a CPU,
// which names it, it reads unknown by that alone with motion elsewhere.
TEST(PsScanReleasedCorpus, ATaskWhoseOwnStructPidReadAfterItNamesAnotherWasReleasedSince)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const std::uint64_t thread_pid = d.task("thread_pid");
    const std::uint64_t numbers = tarvelin::test::isf_offset(d.view, "pid", "numbers");
    const std::uint64_t users = tarvelin::test::isf_offset(d.view, "pid", "tasks");
    const auto [below, above] = by_order_of(*g, d, nullptr);
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    // A task whose signal_struct lies above it (read after it).
    const Process* signal_above = by_order_of(*g, d, nullptr, "signal").second;
    ASSERT_NE(signal_above, nullptr);
    const struct {
        const char* what;
        const Process* task;
        ReleasedDress dress;
        bool live;
        const char* status;
        bool still_its_user = false; // the struct pid's users' list left at the task
        bool signal_freed = false;   // its signal_struct freed too
    } cases[] = {
        {"in its exit, its struct pid read after it", above, ReleasedDress::Exiting, true, "HIDDEN"},
        {"asleep, its struct pid read after it", above, ReleasedDress::Asleep, true, "HIDDEN"},
        {"in its exit, its struct pid read after it, another number, still naming it", above,
         ReleasedDress::Exiting, true, "HIDDEN", true},
        {"in its exit, its struct pid read before it", below, ReleasedDress::Exiting, true, "HIDDEN"},
        {"in its exit, its signal_struct, read after it, freed too", signal_above, ReleasedDress::Exiting, true,
         "unknown", false, true},
        {"in its exit, its signal_struct freed too, on a copy nothing else shows live", signal_above,
         ReleasedDress::Exiting, false, "HIDDEN", false, true},
        {"running on a CPU, its struct pid read after it", above, ReleasedDress::OnCpu, true, "unknown"},
        {"running on a CPU, on a copy nothing else shows live", above, ReleasedDress::OnCpu, false, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t t = c.task->task_va;
        const std::uint64_t pid = u64_at(d.view, t + thread_pid);
        std::vector<Patch> words{d.u32_at(pid + numbers, c.task->pid + 1000)};
        if (!c.still_its_user)
            words.push_back(d.u64_to(pid + users, 0));
        if (c.signal_freed)
            words += d.freed_signal(u64_at(d.view, t + d.task("signal")));
        expect_released_read(*g, d, t, words, c.dress, c.live, c.status);
    }
}

// The same, the release shown by the task's own signal_struct instead:
// lying above it (read after it) and freed (no task_struct holding it, no
// thread living in it, its thread list empty, its group id detached), it
// was let go after the copy read the task, read in its exit or asleep and
// settled (whatever its own words: a running task keeps its group's):
// unknown. Each of those words left as a running process keeps it, or the
// signal_struct read before the task, or a copy nothing else shows live:
// HIDDEN. Its thread list left holding it is tried on a settled task: in
// its exit, that list naming it is an exit caught between its reads.
TEST(PsScanReleasedCorpus, ATaskWhoseOwnSignalStructReadAfterItWasFreedWasReleasedSince)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const auto [below, above] = by_order_of(*g, d, nullptr, "signal");
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    const auto [settled_below, settled_above] = settled_by_order_of_signal(*g, d);
    ASSERT_NE(settled_below, nullptr);
    ASSERT_NE(settled_above, nullptr);
    const struct {
        const char* what;
        const Process* task;
        const char* kept; // the one word of the freed signal_struct left as a live group keeps it
        ReleasedDress dress;
        bool live;
        const char* status;
    } cases[] = {
        {"its signal_struct read after it, freed", above, nullptr, ReleasedDress::Exiting, true, "unknown"},
        {"its signal_struct read before it", below, nullptr, ReleasedDress::Exiting, true, "HIDDEN"},
        {"a task_struct still holding it", above, "sigcnt", ReleasedDress::Exiting, true, "HIDDEN"},
        {"a thread still living in it", above, "live", ReleasedDress::Exiting, true, "HIDDEN"},
        {"a thread still counted in it", above, "nr_threads", ReleasedDress::Exiting, true, "HIDDEN"},
        {"its thread list still holding the task", settled_above, "thread_head", ReleasedDress::Asleep, true,
         "HIDDEN"},
        {"its group id still attached", above, "pids", ReleasedDress::Exiting, true, "HIDDEN"},
        {"asleep and settled", settled_above, nullptr, ReleasedDress::Asleep, true, "unknown"},
        {"asleep and settled, its signal_struct read before it", settled_below, nullptr, ReleasedDress::Asleep, true,
         "HIDDEN"},
        {"on a copy nothing else shows live", above, nullptr, ReleasedDress::Exiting, false, "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t t = c.task->task_va;
        expect_released_read(*g, d, t, d.freed_signal(u64_at(d.view, t + d.task("signal")), c.kept), c.dress,
                             c.live, c.status);
    }
}

// The same, the task's own signal_struct, read after it, holding a newer
// group whole: its thread list that group's alone (here a listed process's,
// pointed at it), its counts that group's thread count and its group id the
// leader's struct pid, the leader (read after the task) forked after the
// copy began (a moment before the kernel's clock), after the task and after
// every task the copy read below it: unknown, in its exit or asleep and
// settled alike. A group forked before the copy began, one read before the
// task, counts that still hold the task, a group id not the leader's, or
// the signal_struct read before the task: HIDDEN.
TEST(PsScanReleasedCorpus, ATaskWhoseOwnSignalStructReadAfterItHoldsAGroupForkedSinceWasReleasedSince)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const auto [below, above] = by_order_of(*g, d, nullptr, "signal");
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    const auto [settled_below, settled_above] = settled_by_order_of_signal(*g, d);
    ASSERT_NE(settled_below, nullptr);
    ASSERT_NE(settled_above, nullptr);
    const std::optional<KernelClockReading> clock = read_kernel_clock(d.view);
    ASSERT_TRUE(clock.has_value());
    const std::shared_ptr<const LiveCopy> stopped = shared_live_copy(d.view);
    ASSERT_TRUE(stopped->began.has_value());
    const auto field = [&](const char* member) {
        return tarvelin::test::isf_offset(d.view, "signal_struct", member);
    };
    enum class Taker { Fresh, BeforeTheCopy, ReadBeforeTheTask, CountsWithTheTask, OtherGroupId };
    const struct {
        const char* what;
        const Process* task;
        Taker taker;
        ReleasedDress dress;
        const char* status;
    } cases[] = {
        {"a group forked since holds it", above, Taker::Fresh, ReleasedDress::Exiting, "unknown"},
        {"a group forked before the copy began", above, Taker::BeforeTheCopy, ReleasedDress::Exiting, "HIDDEN"},
        {"a group read before the task", above, Taker::ReadBeforeTheTask, ReleasedDress::Exiting, "HIDDEN"},
        {"its counts still hold the task", above, Taker::CountsWithTheTask, ReleasedDress::Exiting, "HIDDEN"},
        {"its group id not the leader's", above, Taker::OtherGroupId, ReleasedDress::Exiting, "HIDDEN"},
        {"its signal_struct read before the task", below, Taker::Fresh, ReleasedDress::Exiting, "HIDDEN"},
        {"asleep and settled", settled_above, Taker::Fresh, ReleasedDress::Asleep, "unknown"},
        {"asleep and settled, its signal_struct read before it", settled_below, Taker::Fresh, ReleasedDress::Asleep,
         "HIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t t = c.task->task_va;
        const std::uint64_t signal = u64_at(d.view, t + d.task("signal"));
        // A childless single-threaded process of another group, read after
        // the task (or before it), takes it.
        const bool after = c.taker != Taker::ReadBeforeTheTask;
        const auto taker_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
            return &p != c.task && childless_user_leader(d, p) &&
                   (pa_of(d.view, p.task_va) > pa_of(d.view, t)) == after &&
                   kva_read_u32(d.view, u64_at(d.view, p.task_va + d.task("signal")) + field("nr_threads")) ==
                       1U;
        });
        ASSERT_NE(taker_it, g->processes.end());
        const std::uint64_t taker = taker_it->task_va;
        const std::uint64_t node = taker + d.task("thread_node");
        const std::uint64_t head = signal + field("thread_head");
        const std::uint32_t holders = c.taker == Taker::CountsWithTheTask ? 2 : 1;
        std::vector<Patch> words{
            d.u64_to(taker + d.task("signal"), signal),
            d.u64_to(head, node),
            d.u64_to(head + 8, node),
            d.u64_to(node, head),
            d.u64_to(node + 8, head),
            d.u32_at(signal + field("sigcnt"), holders),
            d.u32_at(signal + field("live"), holders),
            d.u32_at(signal + field("nr_threads"), holders),
            d.u64_to(signal + field("pids") + 8, c.taker == Taker::OtherGroupId
                                                     ? u64_at(d.view, t + d.task("thread_pid"))
                                                     : u64_at(d.view, taker + d.task("thread_pid"))),
            d.u64_to(taker + d.task("start_time"), c.taker == Taker::BeforeTheCopy
                                                       ? stopped->began->not_before_ns - 1'000'000
                                                       : clock->monotonic_ns - 1'000),
        };
        expect_released_read(*g, d, t, words, c.dress, true, c.status);
    }
}

} // namespace
