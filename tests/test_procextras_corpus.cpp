// The per-process extras and the process tables on both guest dumps against
// the guests' own files: limits, capabilities and stat against
// /proc/<pid>/{limits,status,stat}, the threads against each task folder,
// the kernel-stack scan against /proc/<pid>/stack, and the process tables
// against ps.txt.

#include "linux/process/process_tables.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/process/task_extras.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/threads.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::read_file;
using tarvelin::test::read_lines;

std::vector<std::string> split(const std::string& line, char by = ' ')
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; std::getline(in, word, by);)
        if (!word.empty())
            out.push_back(word);
    return out;
}

// The fields of a stat line: pid, comm (without parentheses), then the rest.
std::vector<std::string> stat_fields(const std::string& line)
{
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    std::vector<std::string> out{line.substr(0, open - 1), line.substr(open + 1, close - open - 1)};
    std::string rest = line.substr(close + 2);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    for (auto& word : split(rest))
        out.push_back(word);
    return out;
}

// One loaded guest: its dump, the kernel found in it, its task list and
// kallsyms, and its truth folder.
struct Guest {
    std::string name;
    fs::path truth;
    std::unique_ptr<orvik::PhysicalLayer> layer;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext kctx;
    std::vector<Process> processes;
    KallsymsResult kallsyms;
    KernelView view;
    std::uint32_t collector = 0;
    std::set<std::uint32_t> hidden; // planted: unlinked from the task list

    const Process* find(std::uint32_t pid) const
    {
        for (const auto& p : processes)
            if (p.pid == pid)
                return &p;
        return nullptr;
    }
};

std::unique_ptr<Guest> load_guest(const fs::path& dir, const std::string& name)
{
    if (!fs::exists(dir / (name + ".raw")) || !fs::exists(dir / "truth" / "ps.txt"))
        return nullptr;
    auto guest = std::make_unique<Guest>();
    guest->name = name;
    guest->truth = dir / "truth";
    guest->layer = orvik::open_dump((dir / (name + ".raw")).string());
    guest->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
    guest->kctx = resolve_kernel(*guest->layer, *guest->isf);
    guest->kallsyms = extract_kallsyms(*guest->layer);
    guest->view = kernel_view_of(*guest->layer, *guest->isf, guest->kctx);
    guest->processes = list_processes(guest->view);
    guest->view.processes = &guest->processes;
    guest->view.kallsyms = &guest->kallsyms;
    guest->collector = static_cast<std::uint32_t>(std::stoul(read_file(guest->truth / "collector-pid.txt")));
    if (fs::exists(guest->truth / "tvhook" / "hidden-pid.txt"))
        guest->hidden.insert(static_cast<std::uint32_t>(std::stoul(read_file(guest->truth / "tvhook" / "hidden-pid.txt"))));
    return guest;
}

class ProcExtrasCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tarvelin::test::corpus_dir())
            return;
        const fs::path a = *tarvelin::test::corpus_dir();
        if (auto guest = load_guest(a, "guest-a"))
            guests_.push_back(std::move(guest));
        if (auto guest = load_guest(a.parent_path() / "guest-c", "guest-c"))
            guests_.push_back(std::move(guest));
    }
    static void TearDownTestSuite() { guests_.clear(); }

    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        ASSERT_FALSE(guests_.empty());
        for (const auto& guest : guests_)
            ASSERT_GT(guest->processes.size(), 50u) << guest->name;
    }

    // The listed processes the guest reported, each with its truth folder.
    static std::vector<std::pair<const Process*, fs::path>> with_truth(const Guest& guest)
    {
        std::vector<std::pair<const Process*, fs::path>> out;
        for (const auto& p : guest.processes)
            if (fs::exists(guest.truth / "processes" / std::to_string(p.pid) / "stat"))
                out.emplace_back(&p, guest.truth / "processes" / std::to_string(p.pid));
        return out;
    }

    static inline std::vector<std::unique_ptr<Guest>> guests_;
};

TEST_F(ProcExtrasCorpus, LimitsAndCapabilitiesAreTheGuests)
{
    for (const auto& guest : guests_) {
        std::size_t compared = 0;
        for (const auto& [p, dir] : with_truth(*guest)) {
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p->pid) + " (" + p->comm + ")");
            EXPECT_EQ(gen_limits(guest->view, *p), read_file(dir / "limits"));
            std::string caps;
            for (const auto& line : read_lines(dir / "status"))
                if (line.rfind("Cap", 0) == 0)
                    caps += line + "\n";
            EXPECT_EQ(gen_capabilities(guest->view, *p), caps);
            // No login session in these guests: every task's login uid is unset.
            EXPECT_EQ(gen_loginuid(guest->view, *p), "4294967295\n");
            EXPECT_EQ(gen_oom_score_adj(guest->view, *p), "0\n");
            ++compared;
        }
        EXPECT_GT(compared, 60u) << guest->name;
    }
    // guest-c's service holds a capability as a non-root user.
    for (const auto& guest : guests_) {
        for (const auto& p : guest->processes) {
            if (p.comm != "tv-capsvc")
                continue;
            EXPECT_EQ(p.uid, 1000u);
            EXPECT_NE(gen_capabilities(guest->view, p).find("CapAmb:\t0000000000000400\n"), std::string::npos);
        }
    }
}

TEST_F(ProcExtrasCorpus, StatIsTheGuestsButForTheTimesThatMoved)
{
    // Fields that went on between the guest's report and the dump: fault
    // counts and CPU times (and, for the collector that was running, more).
    // counts, CPU times and the processor a task last ran on (and, for the
    // collector that was running, its state and memory too).
    const std::set<int> moving = {10, 12, 14, 15, 16, 17, 39, 42, 43, 44};
    const std::set<int> collector_moving = {3, 23, 24, 29, 30, 31, 35};
    for (const auto& guest : guests_) {
        std::size_t compared = 0;
        for (const auto& [p, dir] : with_truth(*guest)) {
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p->pid) + " (" + p->comm + ")");
            const auto ours = stat_fields(gen_stat(guest->view, *p));
            const auto theirs = stat_fields(read_file(dir / "stat"));
            ASSERT_EQ(ours.size(), 52u);
            ASSERT_EQ(theirs.size(), 52u);
            EXPECT_EQ(theirs[1].rfind(ours[1], 0), 0u) << theirs[1] << " vs " << ours[1];
            for (int position = 1; position <= 52; ++position) {
                if (position == 2 || moving.count(position) ||
                    (p->pid == guest->collector && collector_moving.count(position)))
                    continue;
                // A kernel thread that ran while the guest read it is idle in the dump.
                if (position == 3 && p->mm == 0 && theirs[2] == "R")
                    continue;
                EXPECT_EQ(ours[position - 1], theirs[position - 1]) << "stat field " << position;
            }
            for (const int position : {10, 12, 14, 15})
                EXPECT_GE(std::stoull(ours[position - 1]), std::stoull(theirs[position - 1])) << "stat field " << position;
            ++compared;
        }
        EXPECT_GT(compared, 60u) << guest->name;
    }
}

TEST_F(ProcExtrasCorpus, ThreadsAreTheGuestsTasks)
{
    for (const auto& guest : guests_) {
        bool named_threads = false;
        std::size_t compared = 0;
        std::vector<std::string> global;
        for (const auto& line : split(format_global_threads(guest->view), '\n'))
            if (line[0] != '#')
                global.push_back(line);
        std::size_t expected_lines = 0;
        for (const auto& [p, dir] : with_truth(*guest)) {
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p->pid) + " (" + p->comm + ")");
            std::vector<std::pair<std::uint32_t, std::string>> truth;
            for (const auto& line : read_lines(dir / "tasks.txt")) {
                const auto tab = line.find('\t');
                if (tab != std::string::npos)
                    truth.emplace_back(std::stoul(line.substr(0, tab)), line.substr(tab + 1));
            }
            std::vector<std::pair<std::uint32_t, std::string>> ours;
            for (const auto& thread : enumerate_threads(guest->view, *p)) {
                EXPECT_EQ(thread.tgid, p->tgid);
                ours.emplace_back(thread.tid, thread.comm);
            }
            // The guest names a kernel worker with its current work queue
            // after the task's own name.
            ASSERT_EQ(ours.size(), truth.size());
            for (std::size_t i = 0; i < truth.size(); ++i) {
                EXPECT_EQ(ours[i].first, truth[i].first);
                EXPECT_EQ(truth[i].second.rfind(ours[i].second, 0), 0u) << truth[i].second << " vs " << ours[i].second;
            }
            const std::string file = format_proc_threads(guest->view, *p);
            EXPECT_NE(file.find(fmt::format("# {} thread(s) total", truth.size())), std::string::npos);
            named_threads |= p->comm == "tv-threads" && truth.size() == 4 && ours == truth;
            expected_lines += ours.size();
            ++compared;
        }
        EXPECT_GT(compared, 60u);
        EXPECT_EQ(named_threads, guest->name == "guest-a") << guest->name;
        EXPECT_GE(global.size(), expected_lines);
    }
}

TEST_F(ProcExtrasCorpus, KernelStackShowsTheGuestsFunctions)
{
    for (const auto& guest : guests_) {
        std::size_t compared = 0;
        std::size_t functions = 0;
        std::size_t missed_in_kernel_threads = 0;
        for (const auto& [p, dir] : with_truth(*guest)) {
            if (p->pid == guest->collector)
                continue; // it was running while it read its own stack
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p->pid) + " (" + p->comm + ")");
            const KStackWalk walk = walk_kernel_stack(guest->view, *p);
            ASSERT_TRUE(walk.ok);
            std::set<std::string> found;
            for (const auto& frame : walk.frames)
                found.insert(frame.symbol);
            // "[<0>] name+0x24/0x50", module functions with " [module]" after
            // it (outside the kernel text the scan takes).
            for (const auto& line : read_lines(dir / "stack")) {
                const auto space = line.find(' ');
                const auto plus = line.find('+');
                if (space == std::string::npos || plus == std::string::npos || line.find(" [") != std::string::npos)
                    continue;
                const std::string function = line.substr(space + 1, plus - space - 1);
                ++functions;
                if (p->mm != 0) {
                    EXPECT_TRUE(found.count(function)) << function;
                } else if (!found.count(function)) {
                    // A kernel thread woken by a timer may have moved on
                    // between the guest's report and the dump.
                    ++missed_in_kernel_threads;
                }
            }
            const std::string text = format_kstack(guest->view, *p);
            EXPECT_EQ(text.rfind("# /proc/", 0), 0u) << text;
            ++compared;
        }
        EXPECT_GT(compared, 60u);
        EXPECT_GT(functions, 150u);
        EXPECT_LE(missed_in_kernel_threads, 3u) << guest->name;
    }
}

// One ps.txt row: PID PPID UID GID EUID EGID S THR COMM CMDLINE.
struct PsRow {
    std::uint32_t pid = 0, ppid = 0, uid = 0;
    std::string comm, cmdline;
};

std::map<std::uint32_t, PsRow> read_ps(const fs::path& file)
{
    std::map<std::uint32_t, PsRow> rows;
    const auto lines = read_lines(file);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto words = split(lines[i]);
        if (words.size() < 9)
            continue;
        PsRow row;
        row.pid = std::stoul(words[0]);
        row.ppid = std::stoul(words[1]);
        row.uid = std::stoul(words[2]);
        row.comm = words[8];
        for (std::size_t w = 9; w < words.size(); ++w)
            row.cmdline += (row.cmdline.empty() ? "" : " ") + words[w];
        rows[row.pid] = row;
    }
    return rows;
}

TEST_F(ProcExtrasCorpus, ProcessTablesAgreeWithPs)
{
    for (const auto& guest : guests_) {
        SCOPED_TRACE(guest->name);
        const auto ps = read_ps(guest->truth / "ps.txt");
        const auto records = collect_ps_records(guest->view, true);
        std::set<std::uint32_t> listed;
        for (const auto& r : records) {
            listed.insert(r.pid);
            const auto it = ps.find(r.pid);
            if (it == ps.end())
                continue; // started after the truth was read (none expected to matter)
            SCOPED_TRACE("pid " + std::to_string(r.pid));
            EXPECT_EQ(r.ppid, it->second.ppid);
            EXPECT_EQ(r.uid, it->second.uid);
            if (r.kernel_thread) {
                // ps shows the kernel thread's full name, the task keeps 15 bytes of it.
                EXPECT_EQ(("[" + it->second.comm + "]").rfind(r.cmdline.substr(0, r.cmdline.size() - 1), 0), 0u)
                    << r.cmdline;
            } else if (r.pid != guest->collector) {
                // Words joined by single blanks on both sides.
                EXPECT_EQ(split(r.cmdline), split(it->second.cmdline));
            }
            if (!r.kernel_thread) {
                EXPECT_GT(r.vsz_kb, 0u);
            }
        }
        for (const auto& [pid, row] : ps) {
            if (!guest->hidden.count(pid) && pid != guest->collector) {
                EXPECT_TRUE(listed.count(pid)) << "pid " << pid << " (" << row.comm << ") not listed";
            }
        }

        // The text files carry the same rows.
        const std::string pslist = format_pslist(guest->view);
        const std::string psaux = format_psaux(guest->view);
        EXPECT_NE(pslist.find(fmt::format("# Total: {} processes\n", records.size())), std::string::npos);
        EXPECT_NE(psaux.find(fmt::format("# Total: {} processes\n", records.size())), std::string::npos);
        for (const auto& r : records) {
            EXPECT_NE(pslist.find(fmt::format("{:>8} {:>6} {:>6} {:>6}  {:<16}  {}\n", r.pid, r.ppid, r.tgid, r.uid,
                                              r.comm, r.cmdline)),
                      std::string::npos);
        }

        // Every listed process is drawn once in the tree, under its parent.
        const PsTree tree = build_pstree(guest->processes);
        EXPECT_EQ(tree.lines.size(), guest->processes.size());
        EXPECT_FALSE(tree.cut);
        std::vector<std::uint32_t> stack;
        for (const auto& line : tree.lines) {
            stack.resize(line.depth);
            if (line.depth > 0) {
                const auto it = ps.find(line.pid);
                if (it != ps.end()) {
                    EXPECT_EQ(it->second.ppid, stack.back()) << "pid " << line.pid;
                }
            }
            stack.push_back(line.pid);
        }
        const std::string pstree = format_pstree(guest->view);
        EXPECT_NE(pstree.find("\n+-- 1 init\n"), std::string::npos) << pstree.substr(0, 800);
    }
}

} // namespace
