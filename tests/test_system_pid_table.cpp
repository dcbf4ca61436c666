// The PID allocator walk on synthetic xarrays: what is compared with the
// task list, which tasks are flagged (leaders missing from either side),
// which are explained (threads of listed processes, PIDs no task uses as
// its own), and damaged or empty trees.

#include "linux/system/pid_table.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

namespace {

constexpr std::uint64_t kPidLinks = 0x300;
constexpr std::uint64_t kUnmapped = 0xffffffffc7f00000ULL;

struct PidKernel {
    SyntheticKernel k;
    std::uint64_t ns = 0;
    std::vector<Process> listed;

    PidKernel()
    {
        auto& isf = k.isf();
        isf.set_type("pid_namespace", 136);
        isf.set_field("pid_namespace", "idr", 0, SyntheticIsf::struct_type("idr"));
        isf.set_type("idr", 24);
        isf.set_field("idr", "idr_rt", 0, SyntheticIsf::struct_type("xarray"));
        isf.set_type("xarray", 16);
        isf.set_field("xarray", "xa_head", 8, SyntheticIsf::kPointer);
        isf.set_type("xa_node", 576);
        isf.set_field("xa_node", "slots", 40, SyntheticIsf::kPointer);
        isf.set_type("pid", 112);
        isf.set_field("pid", "tasks", 16, SyntheticIsf::kPointer);
        isf.set_field("pid", "numbers", 96, SyntheticIsf::kU32);
        isf.set_field("task_struct", "pid_links", kPidLinks, SyntheticIsf::kPointer);
        ns = k.add_image_symbol("init_pid_ns", 136);
    }

    // A struct pid numbered `nr`, used as its PID by `task` (0: by none).
    std::uint64_t make_pid(std::uint32_t nr, std::uint64_t task)
    {
        const std::uint64_t p = k.alloc(112);
        k.write_u32(p + 96, nr);
        k.write_u64(p + 16, task == 0 ? 0 : task + kPidLinks);
        return p;
    }

    // A task off the task list; `listed` adds it to the Engine's list.
    std::uint64_t task(std::uint32_t pid, std::uint32_t tgid, const std::string& comm, bool on_list)
    {
        const std::uint64_t t = k.add_task({.pid = pid, .tgid = tgid, .comm = comm, .link = false});
        if (on_list)
            listed.push_back(Process{pid, tgid, 1, 0, 0, comm, t, 0, 0});
        return t;
    }

    std::uint64_t node(const std::map<std::size_t, std::uint64_t>& slots)
    {
        const std::uint64_t n = k.alloc(576);
        for (const auto& [i, entry] : slots)
            k.write_u64(n + 40 + i * 8, entry);
        return n | 2;
    }

    // A two-level tree of struct pids indexed by number (numbers below 4096).
    std::uint64_t tree(const std::map<std::uint32_t, std::uint64_t>& pids)
    {
        std::map<std::size_t, std::map<std::size_t, std::uint64_t>> leaves;
        for (const auto& [nr, p] : pids)
            leaves[nr / 64][nr % 64] = p;
        std::map<std::size_t, std::uint64_t> root;
        for (const auto& [i, slots] : leaves)
            root[i] = node(slots);
        return node(root);
    }

    void set_head(std::uint64_t head) { k.write_u64(ns + 8, head); }

    std::unique_ptr<orvik::Engine> engine() const
    {
        auto e = k.make_engine();
        e->processes = listed;
        return e;
    }
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

const std::vector<std::string> kHeader = {
    "# /sys/pidhashtable — third-source process listing via init_pid_ns.idr",
    "# Walks the PID xarray independently of init_task.tasks. Used to",
    "# detect rootkits that hide a process from pslist but leave it in",
    "# the PID allocator (so e.g. /proc/<pid>/ still works for them).",
    "#",
};

} // namespace

TEST(SystemPidTable, ACleanMachineFlagsNothingAndExplainsTheExtraPids)
{
    PidKernel pk;
    const std::uint64_t init = pk.task(1, 1, "init", true);
    const std::uint64_t kthread = pk.task(2, 2, "kthreadd", true);
    const std::uint64_t worker = pk.task(100, 100, "worker", true);
    const std::uint64_t thread = pk.task(101, 100, "worker-thr", false);
    pk.k.add_thread_group(worker, {thread});
    pk.set_head(pk.tree({{1, pk.make_pid(1, init)},
                         {2, pk.make_pid(2, kthread)},
                         {50, pk.make_pid(50, 0)}, // a process group whose leader is gone
                         {100, pk.make_pid(100, worker)},
                         {101, pk.make_pid(101, thread)},
                         {300, pk.make_pid(300, 0)}}));
    auto engine = pk.engine();

    const PidTableScan scan = scan_pid_table(*engine);
    EXPECT_TRUE(scan.unavailable.empty());
    EXPECT_EQ(scan.entries_walked, 6u);
    EXPECT_EQ(scan.allocator_pids, (std::set<std::uint32_t>{1, 2, 50, 100, 101, 300}));
    EXPECT_EQ(scan.in_both, 3u);
    EXPECT_EQ(scan.only_in_allocator, 3u);
    EXPECT_TRUE(scan.only_in_task_list.empty());
    EXPECT_TRUE(scan.classified);
    EXPECT_EQ(scan.threads_of_listed, 1u);
    EXPECT_EQ(scan.without_task, 2u);
    EXPECT_TRUE(scan.unlisted.empty());

    std::vector<std::string> expected = kHeader;
    for (const std::string& line : {
             fmt::format("init_pid_ns @ {:#x}", pk.ns),
             std::string("xarray entries walked     : 6"),
             std::string("PIDs/TIDs via xarray walk : 6"),
             std::string("Leaders via pslist walk   : 3"),
             std::string("Leaders in both sources   : 3"),
             std::string("Leaders only in pslist    : 0  (should be 0; >0 is rootkit-suspect)"),
             std::string("TIDs only in xarray       : 3  (almost all are non-leader threads;"),
             std::string("                                  cross-correlate with"),
             std::string("                                  /sys/processes/threads.txt to"),
             std::string("                                  positively rule out hiding)"),
             std::string(""),
             std::string("xarray-only PIDs, by their task:"),
             std::string("  threads of listed processes  : 1"),
             std::string("  no task with that PID        : 2  (process groups, sessions)"),
             std::string("  tasks missing from pslist    : 0"),
             std::string(""),
         })
        expected.push_back(line);
    EXPECT_EQ(lines_of(format_pidhashtable(*engine)), expected);
}

TEST(SystemPidTable, HiddenTasksAndMissingLeadersAreFlagged)
{
    PidKernel pk;
    const std::uint64_t init = pk.task(1, 1, "init", true);
    pk.task(7, 7, "vanished", true); // listed, but the allocator does not know it
    const std::uint64_t hidden = pk.task(243, 243, "tv-hideme", false);
    const std::uint64_t hidden_thread = pk.task(244, 243, "tv-hideme-t", false);
    pk.set_head(pk.tree({{1, pk.make_pid(1, init)},
                         {243, pk.make_pid(243, hidden)},
                         {244, pk.make_pid(244, hidden_thread)}}));
    auto engine = pk.engine();

    const PidTableScan scan = scan_pid_table(*engine);
    EXPECT_EQ(scan.only_in_task_list, (std::vector<std::uint32_t>{7}));
    ASSERT_EQ(scan.unlisted.size(), 2u);
    EXPECT_EQ(scan.unlisted[0].pid, 243u);
    EXPECT_EQ(scan.unlisted[0].comm, "tv-hideme");
    EXPECT_EQ(scan.unlisted[0].task, hidden);
    EXPECT_TRUE(scan.unlisted[0].leader());
    EXPECT_FALSE(scan.unlisted[1].leader());

    const std::string text = format_pidhashtable(*engine);
    EXPECT_NE(text.find("★ LEADERS in pslist but missing from PID xarray (suspect):\n    7\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("★ TASKS in PID xarray but missing from pslist (suspect):\n"
                                    "    243     tv-hideme        task {:#x}\n"
                                    "    244     tv-hideme-t      task {:#x}  (thread of 243)\n\n",
                                    hidden, hidden_thread)),
              std::string::npos)
        << text;
}

TEST(SystemPidTable, UnreadableOrEmptyTablesNeverAccuseTheTaskList)
{
    struct Case {
        const char* what;
        std::function<void(PidKernel&)> setup;
        std::vector<std::string> tail; // the lines after the header
    };
    const std::vector<Case> cases = {
        {"no init_pid_ns", [](PidKernel& pk) { pk.k.isf().remove_symbol("init_pid_ns"); },
         {"init_pid_ns not in ISF/kallsyms — walk unavailable."}},
        // Beside a listed task, an empty allocator is damage, and said so.
        {"empty xarray",
         [](PidKernel&) {},
         {"init_pid_ns.idr xarray is empty.",
          "; the PID allocator could not be read (init_pid_ns.idr xarray is empty.) beside 1 listed task(s), whose "
          "PIDs a running kernel's PID allocator always holds: damage in the dump."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PidKernel pk;
        pk.task(1, 1, "init", true);
        c.setup(pk);
        auto engine = pk.engine();
        std::vector<std::string> expected = kHeader;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lines_of(format_pidhashtable(*engine)), expected);
    }

    // A head that is a value entry, and a root whose nodes cannot be read:
    // nothing to compare with, said as such instead of a starred list.
    for (const std::uint64_t head : {std::uint64_t{0x5}, kUnmapped | 2}) {
        PidKernel pk;
        pk.task(1, 1, "init", true);
        pk.set_head(head);
        auto engine = pk.engine();
        const std::string text = format_pidhashtable(*engine);
        EXPECT_EQ(text.find("★"), std::string::npos) << text;
        EXPECT_NE(text.find("the PID table could not be read"), std::string::npos) << text;
        EXPECT_EQ(text.find("Leaders only in pslist"), std::string::npos) << text;
        EXPECT_EQ(text.find("rootkit-suspect"), std::string::npos) << text;
    }
}

TEST(SystemPidTable, WalkShapes)
{
    {
        // A one-entry xarray: the head is the struct pid itself.
        PidKernel pk;
        const std::uint64_t init = pk.task(1, 1, "init", true);
        pk.set_head(pk.make_pid(1, init));
        auto engine = pk.engine();
        const PidTableScan scan = scan_pid_table(*engine);
        EXPECT_EQ(scan.entries_walked, 1u);
        EXPECT_EQ(scan.in_both, 1u);
    }
    {
        // An unreadable node is skipped; its siblings are walked. Sibling
        // markers and out-of-range numbers add nothing.
        PidKernel pk;
        const std::uint64_t init = pk.task(1, 1, "init", true);
        const std::uint64_t leaf = pk.node({{1, pk.make_pid(1, init)}, {2, 0x6 /* sibling marker */},
                                            {3, pk.make_pid(0x400000, 0)}});
        pk.set_head(pk.node({{0, kUnmapped | 2}, {1, leaf}}));
        auto engine = pk.engine();
        const PidTableScan scan = scan_pid_table(*engine);
        EXPECT_EQ(scan.entries_walked, 2u);
        EXPECT_EQ(scan.allocator_pids, (std::set<std::uint32_t>{1}));
    }
    for (const int depth : {16, 17}) {
        // A struct pid at depth 16 is found; one at depth 17 is not.
        SCOPED_TRACE(depth);
        PidKernel pk;
        const std::uint64_t init = pk.task(1, 1, "init", true);
        std::uint64_t entry = pk.make_pid(1, init);
        for (int d = 0; d < depth; ++d)
            entry = pk.node({{0, entry}});
        pk.set_head(entry);
        auto engine = pk.engine();
        EXPECT_EQ(scan_pid_table(*engine).entries_walked, depth == 16 ? 1u : 0u);
    }
    {
        // A node whose slot points back to itself is walked once.
        PidKernel pk;
        const std::uint64_t init = pk.task(1, 1, "init", true);
        const std::uint64_t n = pk.node({{0, pk.make_pid(1, init)}});
        pk.k.write_u64((n & ~3ULL) + 40 + 8, n);
        pk.set_head(n);
        auto engine = pk.engine();
        EXPECT_EQ(scan_pid_table(*engine).entries_walked, 1u);
    }
}

// A task list holding init_task alone while the allocator names a task was
// cut at init_task: the allocator's task is judged missing from it, as the
// hidden-task scan judges it, never left unjudged.
TEST(SystemPidTable, AListCutAtInitTaskLeavesTheAllocatorsTasksJudged)
{
    PidKernel pk;
    const std::uint64_t t = pk.task(5, 5, "five", false);
    pk.set_head(pk.tree({{5, pk.make_pid(5, t)}}));
    auto engine = pk.engine();
    const std::string text = format_pidhashtable(*engine);
    EXPECT_EQ(text.find("; the task list is empty"), std::string::npos) << text;
    EXPECT_NE(text.find("the list was cut at init_task"), std::string::npos) << text;
    EXPECT_NE(text.find("★ TASKS in PID xarray but missing from pslist (suspect):\n    5 "), std::string::npos)
        << text;
}
