// guest-a with its task list cut by damage. One bad link (sh's tasks.next,
// another task's, zeroed, into garbage or looping back): the walk back from
// init_task reaches every task, the list is the clean one in its order, and
// every file that shows it says every task was reached, marked partial. Two
// cuts (a next and, behind it, a prev: zeroed, garbage or looping): the
// tasks between are not listed, the walks did not meet, and the mark names
// both stops. Random words in the links: both walks stop, no task twice.
// The honest guests and the sample read as whole lists, unmarked.
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/process_tables.hpp"
#include "linux/process/threads.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "linux/report/json_export.hpp"
#include "linux/system/pid_table.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::le64;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::pa_of;

constexpr std::uint64_t kNext = 0, kPrev = 8;
constexpr const char* kEveryTask = "every task was reached";
constexpr std::uint64_t kGarbage = 0x4141414141414140ULL;

const GuestParts* guest_a() { return tarvelin::test::open_guest_parts("guest-a"); }

// pid -> comm of the guest's truth/ps.txt.
std::map<std::uint32_t, std::string> truth_processes(const GuestParts& g)
{
    std::map<std::uint32_t, std::string> out;
    const std::vector<std::string> lines = tarvelin::test::read_lines(g.dir / "truth" / "ps.txt");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::uint32_t pid = 0;
        std::string ppid, uid, gid, euid, egid, state, threads, comm;
        if (in >> pid >> ppid >> uid >> gid >> euid >> egid >> state >> threads >> comm)
            out[pid] = comm;
    }
    return out;
}

// The index in the clean list of the truth's process named `comm`.
std::size_t index_of_truth_process(const GuestParts& g, const std::string& comm)
{
    for (const auto& [pid, name] : truth_processes(g))
        if (name == comm)
            for (std::size_t i = 0; i < g.processes.size(); ++i)
                if (g.processes[i].pid == pid)
                    return i;
    ADD_FAILURE() << "no listed process of the truth is named " << comm;
    return 0;
}

std::uint64_t tasks_offset(const GuestParts& g) { return offset_of(g.view(), "task_struct", "tasks").value_or(0); }

// The physical address of the next (kNext) or prev (kPrev) word of the
// tasks link of the clean list's `index`th task.
std::uint64_t link_word_pa(const GuestParts& g, std::size_t index, std::uint64_t word)
{
    return pa_of(g.view(), g.processes.at(index).task_va + tasks_offset(g) + word);
}

std::uint64_t link_of(const GuestParts& g, std::size_t index)
{
    return g.processes.at(index).task_va + tasks_offset(g);
}

std::vector<std::uint64_t> task_vas(const std::vector<Process>& processes)
{
    std::vector<std::uint64_t> out;
    for (const Process& p : processes)
        out.push_back(p.task_va);
    return out;
}

// The clean list's tasks but those with index in (from, to).
std::vector<std::uint64_t> without_between(const GuestParts& g, std::size_t from, std::size_t to)
{
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < g.processes.size(); ++i)
        if (i <= from || i >= to)
            out.push_back(g.processes[i].task_va);
    return out;
}

std::string named(const Process& p) { return fmt::format("{} (pid {})", p.comm, p.pid); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The files that show the task list or its count, of a view.
std::vector<std::pair<const char*, std::string>> listings(const KernelView& view)
{
    return {{"pslist", format_pslist(view)},
            {"psaux", format_psaux(view)},
            {"pstree", format_pstree(view)},
            {"threads", format_global_threads(view)},
            {"pidhashtable", format_pidhashtable(view)},
            {"snapshot", format_forensic_snapshot_txt(view)},
            {"snapshot.json", format_forensic_snapshot_json(view)},
            {"pslist.csv", format_pslist_csv(view)},
            {"pslist.coverage.json", format_pslist_coverage_json(view)}};
}

TEST(DamagedTaskList, OneBadLinkLosesNoTask)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::size_t sh = index_of_truth_process(*g, "sh");
    const std::size_t last = g->processes.size() - 1;
    ASSERT_GT(sh, 2u);
    ASSERT_LT(sh + 2, last);
    struct Case {
        const char* what;
        std::size_t task; // whose tasks.next is spoiled
        std::uint64_t value;
    };
    const std::vector<Case> cases = {
        {"sh's tasks.next zeroed", sh, 0},
        {"another task's tasks.next into garbage", 2, 0x4141414141414141ULL},
        {"sh's tasks.next back to the first task", sh, link_of(*g, 0)},
        {"sh's tasks.next to itself", sh, link_of(*g, sh)},
        {"the last task's tasks.next zeroed", last, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g, {{link_word_pa(*g, c.task, kNext), le64(c.value)}}, true);
        EXPECT_EQ(task_vas(p.processes), task_vas(g->processes));
        EXPECT_FALSE(p.task_list.closed);
        EXPECT_TRUE(p.task_list.met);
        EXPECT_TRUE(has(p.task_list.problem, kEveryTask)) << p.task_list.problem;
        EXPECT_TRUE(has(p.task_list.problem, "only one link is lost: the tasks.next of " + named(g->processes[c.task])))
            << p.task_list.problem;
    }

    // Every process of the truth, and every file marked.
    const PatchedGuest p(*g, {{link_word_pa(*g, sh, kNext), le64(0)}}, true);
    std::set<std::uint32_t> listed;
    for (const Process& process : p.processes)
        listed.insert(process.pid);
    for (const auto& [pid, comm] : truth_processes(*g))
        EXPECT_TRUE(listed.contains(pid)) << "missing " << pid << " " << comm;
    const std::string mark = fmt::format("every task was reached ({} listed)", p.processes.size());
    for (const auto& [file, text] : listings(p.view))
        EXPECT_TRUE(has(text, mark)) << file << ":\n" << text.substr(0, 1500);
    EXPECT_TRUE(has(format_pslist(p.view), "; partial: " + mark));
    // No task is called hidden, and the kernel is not judged compromised.
    const nlohmann::json snapshot = nlohmann::json::parse(format_forensic_snapshot_json(p.view));
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 0) << snapshot.dump();
    EXPECT_EQ(snapshot["processes"]["total"], p.processes.size());
    EXPECT_FALSE(has(format_vavuvero_summary(p.view), "VERDICT: SUSPICIOUS")) << format_vavuvero_summary(p.view);
    // Nothing reached is taken for a task the allocator alone names.
    EXPECT_FALSE(has(format_pidhashtable(p.view), "missing from pslist (")) << format_pidhashtable(p.view);
}

TEST(DamagedTaskList, TwoCutsLeaveTheTasksBetweenThemUnlistedAndNameBothStops)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::size_t sh = index_of_truth_process(*g, "sh");
    const std::size_t behind = sh + 5; // whose tasks.prev is spoiled
    ASSERT_LT(behind + 1, g->processes.size());
    struct Case {
        const char* what;
        std::uint64_t prev;
    };
    const std::vector<Case> cases = {
        {"zeroed", 0},
        {"into garbage", kGarbage},
        {"looping back to the task behind it", link_of(*g, behind + 1)},
    };
    const Process& forward_stop = g->processes[sh];
    const Process& back_stop = g->processes[behind];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest p(*g,
                             {{link_word_pa(*g, sh, kNext), le64(0)}, {link_word_pa(*g, behind, kPrev), le64(c.prev)}},
                             true);
        EXPECT_EQ(task_vas(p.processes), without_between(*g, sh, behind));
        EXPECT_FALSE(p.task_list.closed);
        EXPECT_FALSE(p.task_list.met);
        const std::string& problem = p.task_list.problem;
        EXPECT_FALSE(has(problem, kEveryTask)) << problem;
        const std::string forward = fmt::format("the tasks.next of the task at {:#x}, {}", forward_stop.task_va,
                                                named(forward_stop));
        const std::string back =
            fmt::format("the tasks.prev of the task at {:#x}, {}", back_stop.task_va, named(back_stop));
        EXPECT_TRUE(has(problem, forward)) << problem;
        EXPECT_TRUE(has(problem, back)) << problem;
        const std::string mark = fmt::format("only {} task(s) were reached", p.processes.size());
        for (const auto& [file, text] : listings(p.view)) {
            EXPECT_TRUE(has(text, mark)) << file << ":\n" << text.substr(0, 1500);
            EXPECT_TRUE(has(text, forward) && has(text, back)) << file;
        }
        // The tasks the allocator alone names may lie between the stops:
        // unknown where their place on the list is intact, suspect where it
        // reads as list_del leaves it (the task behind the stop's next
        // neighbour, when that stop's back link leads past it to the task
        // behind), each as the hidden-task scan reads it.
        const std::string table = format_pidhashtable(p.view);
        EXPECT_EQ(has(table, "★ TASKS in PID xarray"), c.prev != 0 && c.prev != kGarbage) << table;
        EXPECT_TRUE(has(table, "(unknown: the task list is cut")) << table;
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(run_psscan(p.view), table), std::vector<std::string>{});
    }
}

// Random words in a task's tasks.next and, behind it, another's tasks.prev:
// garbage, addresses in the direct map, links back to a task the walk
// passed (loops) and links shifted off their word. Both walks stop, no task is listed twice,
// the tasks before the first and from the second on are listed, and a
// status that says the walks met has every task.
TEST(DamagedTaskList, RandomWordsInTheLinksStopBothWalks)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::size_t count = g->processes.size();
    ASSERT_GT(count, 10u);
    std::mt19937_64 rng(71);
    const std::uint64_t dm_base = g->kctx.direct_map_base;
    const std::uint64_t memory = g->layer->max_address();
    const auto word = [&](int kind) -> std::uint64_t {
        switch (kind) {
        case 0: return rng();
        case 1: return dm_base + (rng() % memory & ~std::uint64_t{7});
        default: return link_of(*g, rng() % count) + 4;
        }
    };
    // A loop: a link back to a task the walk has passed.
    const auto loop = [&](std::size_t from, std::size_t to) { return link_of(*g, from + rng() % (to - from + 1)); };
    for (int trial = 0; trial < 32; ++trial) {
        const std::size_t first = rng() % (count - 3);
        const std::size_t second = first + 2 + rng() % (count - first - 2);
        const int next_kind = trial % 4, prev_kind = (trial / 4) % 4;
        SCOPED_TRACE(fmt::format("trial {}: next of #{} ({}), prev of #{} ({})", trial, first, next_kind, second,
                                 prev_kind));
        const PatchedGuest p(*g,
                             {{link_word_pa(*g, first, kNext), le64(next_kind == 2 ? loop(0, first) : word(next_kind))},
                              {link_word_pa(*g, second, kPrev),
                               le64(prev_kind == 2 ? loop(second, count - 1) : word(prev_kind))}},
                             true);
        const std::vector<std::uint64_t> listed = task_vas(p.processes);
        EXPECT_EQ(std::set<std::uint64_t>(listed.begin(), listed.end()).size(), listed.size());
        const std::set<std::uint64_t> reached(listed.begin(), listed.end());
        ASSERT_GE(listed.size(), first + 1);
        for (std::size_t i = 0; i <= first; ++i)
            EXPECT_EQ(listed[i], g->processes[i].task_va) << i;
        for (std::size_t i = second; i < count; ++i)
            EXPECT_TRUE(reached.contains(g->processes[i].task_va)) << i;
        EXPECT_FALSE(p.task_list.closed);
        EXPECT_TRUE(has(p.task_list.problem, "walked back from init_task along tasks.prev")) << p.task_list.problem;
        if (p.task_list.met) {
            for (const Process& process : g->processes)
                EXPECT_TRUE(reached.contains(process.task_va)) << process.pid;
        }
    }
}

// sh's tasks.next zeroed in a copy of the dump: `list` shows every process
// of the truth, with the partial mark; the overview says so; the Engine's
// files, /proc among them, carry the mark; nothing reads SUSPICIOUS.
TEST(DamagedTaskList, ACopyWithOneCutLinkListsEveryProcessOfTheTruth)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::size_t sh = index_of_truth_process(*g, "sh");
    const tarvelin::test::ScratchDir dir("cut-task-list");
    const std::filesystem::path copy = tarvelin::test::write_patched_copy(
        g->dir / "guest-a.raw", dir.path, "guest-a.raw", {{link_word_pa(*g, sh, kNext), le64(0)}});
    const std::vector<std::string> args = {"--dump", copy.string(), "--symbols",
                                           tarvelin::test::corpus_isf().string(), "-q"};
    const auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> all = args;
        all.insert(all.end(), more.begin(), more.end());
        return tarvelin::test::run_tarvelin(all);
    };

    const tarvelin::test::CliResult list = run({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::set<std::uint32_t> listed;
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::uint32_t pid = 0, tgid = 0;
        if (fields >> pid >> tgid)
            listed.insert(pid);
    }
    const auto truth = truth_processes(*g);
    for (const auto& [pid, comm] : truth)
        EXPECT_TRUE(listed.contains(pid)) << "missing " << pid << " " << comm;
    EXPECT_EQ(listed.size(), g->processes.size());
    const std::string mark = fmt::format("every task was reached ({} listed)", g->processes.size());
    EXPECT_TRUE(has(list.out, "\n; partial: " + mark)) << list.out.substr(list.out.size() - 600);

    const tarvelin::test::CliResult overview = run({});
    ASSERT_EQ(overview.status, 0) << overview.err;
    EXPECT_TRUE(has(overview.out, "processes, filesystem reconstructed; the task list is partial: ")) << overview.out;
    EXPECT_TRUE(has(overview.out, kEveryTask)) << overview.out;

    const auto engine = tarvelin::test::open_corpus_engine(copy);
    ASSERT_TRUE(engine->task_list_status.met) << engine->task_list_status.problem;
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    for (const char* path : {"/proc/PARTIAL.txt", "/sys/processes/pslist.txt", "/sys/processes/psaux.txt",
                             "/sys/processes/pstree.txt", "/sys/processes/threads.txt", "/sys/pidhashtable",
                             "/forensic/snapshot.txt", "/csv/pslist.csv", "/json/pslist.coverage.json"})
        EXPECT_TRUE(has(read(path), mark)) << path << ":\n" << read(path).substr(0, 1500);
    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    EXPECT_TRUE(snapshot["partial"]["processes"].get<std::string>().starts_with(mark)) << snapshot["partial"].dump();
    EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], 0) << snapshot.dump();
    EXPECT_FALSE(has(read("/sys/vavuvero/vavuvero.txt"), "VERDICT: SUSPICIOUS"));
}

// The honest guests and the busy sample: whole lists, no mark anywhere.
TEST(DamagedTaskList, HonestGuestsListWholeAndUnmarked)
{
    bool any = false;
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        SCOPED_TRACE(name);
        any = true;
        TaskListStatus status;
        const std::vector<Process> processes = list_processes(g->view(), &status);
        EXPECT_TRUE(status.closed);
        EXPECT_FALSE(status.met);
        EXPECT_EQ(status.problem, "");
        EXPECT_EQ(task_vas(processes), task_vas(g->processes));
        KernelView view = g->view();
        view.task_list = &status;
        for (const auto& [file, text] : listings(view))
            EXPECT_FALSE(has(text, "does not come back to init_task") || has(text, kEveryTask) ||
                         has(text, "task(s) were reached"))
                << file << ":\n"
                << text.substr(0, 1500);
    }
    if (!any)
        GTEST_SKIP() << "no corpus guest materialised";
    const std::filesystem::path sample = std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") /
                                         ".cache" / "tarvelin" / "sample" / "sample.raw";
    if (!std::filesystem::is_regular_file(sample))
        return;
    const tarvelin::test::CliResult list = tarvelin::test::run_tarvelin(
        {"--dump", sample.string(), "--symbols", tarvelin::test::corpus_isf().string(), "-q", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_FALSE(has(list.out, "; partial") || has(list.out, "; not checked")) << list.out;
    EXPECT_FALSE(has(list.err, "does not come back to init_task")) << list.err;
}

} // namespace
