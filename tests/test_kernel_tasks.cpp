// The task list over a synthetic kernel: records, tasks with odd ids,
// parents, credentials and lists that loop, break or end early.

#include "base/error.hpp"
#include "memory/paging.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

std::vector<Process> list(const SyntheticKernel& k)
{
    const auto isf = k.symbols();
    return list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, k.context()));
}

std::vector<std::uint32_t> pids(const std::vector<Process>& processes)
{
    std::vector<std::uint32_t> out;
    for (const auto& p : processes)
        out.push_back(p.pid);
    return out;
}

TEST(TaskList, RecordsInListOrder)
{
    SyntheticKernel k;
    const auto mm = k.add_mm();
    const auto init = k.add_task({.pid = 1, .comm = "init", .mm = mm});
    const auto kthreadd = k.add_task({.pid = 2, .comm = "kthreadd"});
    const auto shell = k.add_task({.pid = 310, .comm = "sh", .uid = 1000, .gid = 100, .parent = init, .mm = k.add_mm()});
    k.add_task({.pid = 311, .tgid = 311, .comm = "kworker/0:1", .parent = kthreadd});

    const auto processes = list(k);
    ASSERT_EQ(pids(processes), (std::vector<std::uint32_t>{1, 2, 310, 311}));
    const Process& p = processes[2];
    EXPECT_EQ(p.tgid, 310u);
    EXPECT_EQ(p.ppid, 1u);
    EXPECT_EQ(p.uid, 1000u);
    EXPECT_EQ(p.gid, 100u);
    EXPECT_EQ(p.comm, "sh");
    EXPECT_EQ(p.task_va, shell);
    EXPECT_NE(p.mm, 0u);
    EXPECT_EQ(processes[0].mm, mm);
    EXPECT_EQ(processes[0].ppid, 0u); // parent is init_task, outside the direct map
    EXPECT_EQ(processes[1].mm, 0u);   // kernel thread
    EXPECT_EQ(processes[3].ppid, 2u);
    for (const auto& q : processes)
        EXPECT_EQ(q.reserved, 0u);
}

// A task on the list stays listed under the ids it holds, even ids the
// kernel never hands out; only ids in 1..kTaskIdMax count as in range.
TEST(TaskList, TasksWithOddIdsStayListedAndTheWalkGoesOn)
{
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::uint32_t tgid;
        bool in_range;
    };
    const Case cases[] = {
        {"pid 0", 0, 50, false},
        {"pid beyond the limit", 4194305, 50, false},
        {"pid far beyond the limit", 0xffffffff, 50, false},
        {"tgid 0", 50, 0, false},
        {"tgid beyond the limit", 50, 4194305, false},
        {"the highest id", 4194304, 4194304, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        k.add_task({.pid = 1, .comm = "init"});
        const auto odd = k.add_task({.pid = c.pid, .comm = "x"});
        k.write_u32(odd + k.off("task_struct", "tgid"), c.tgid);
        k.add_task({.pid = 60, .comm = "after"});
        const auto processes = list(k);
        ASSERT_EQ(pids(processes), (std::vector<std::uint32_t>{1, c.pid, 60}));
        EXPECT_EQ(processes[1].tgid, c.tgid);
        EXPECT_EQ(processes[1].task_va, odd);
        EXPECT_EQ(task_ids_in_range(processes[1]), c.in_range);
        EXPECT_TRUE(task_ids_in_range(processes[0]));
    }
}

// A task is listed whatever its name holds (any process can give itself any
// 15 bytes); the name is shown with what cannot be shown as it is escaped.
TEST(TaskList, EveryNameIsListedAndShownEscaped)
{
    struct Case {
        const char* what;
        std::string bytes; // the 16 comm bytes, NUL-padded when shorter
        std::string shown;
    };
    const Case cases[] = {
        {"UTF-8 letters", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"empty name", "", ""},
        {"16 bytes without a NUL", "abcdefghijklmnop", "abcdefghijklmnop"},
        {"control byte", "bad\x01name", "bad\\x01name"},
        {"line feed", "two\nlines", "two\\x0alines"},
        {"DEL", "bad\x7fname", "bad\\x7fname"},
        {"right-to-left override", "\xe2\x80\xaegpj.exe", "\\u202egpj.exe"},
        {"bytes that are no UTF-8", "\xff\xfeok", "\\xff\\xfeok"},
        {"UTF-8 cut by the end", "ab\xe2\x80", "ab\\xe2\\x80"},
        {"blank and colon", "my prog: 1", "my prog: 1"},
        {"backslash", "a\\x0ab", "a\\\\x0ab"},
    };
    for (const auto& c : cases) {
        SyntheticKernel k;
        k.add_task({.pid = 1, .comm = "init"});
        const auto named = k.add_task({.pid = 50, .comm = "x"});
        std::string field = c.bytes;
        field.resize(16, '\0');
        k.write(named + k.off("task_struct", "comm"), field.data(), 16);
        k.add_task({.pid = 60, .comm = "after"});
        const auto processes = list(k);
        ASSERT_EQ(pids(processes), (std::vector<std::uint32_t>{1, 50, 60})) << c.what;
        EXPECT_EQ(processes[1].comm, c.shown) << c.what;
    }
}

TEST(TaskList, ParentsAndCredentials)
{
    SyntheticKernel k;
    const auto parent = k.add_task({.pid = 10, .tgid = 10, .comm = "parent"});
    // real_parent 0: parent is used.
    const auto a = k.add_task({.pid = 11, .comm = "a", .parent = parent});
    k.set_u64(a, "task_struct", "real_parent", 0);
    // The parent's comm at P starts with a NUL, a task at P + 64 is printable.
    const auto shifted = k.alloc(k.isf().size("task_struct") + 64, 64);
    k.write_str(shifted + 64 + k.off("task_struct", "comm"), "shifted", 16);
    k.write_u32(shifted + 64 + k.off("task_struct", "tgid"), 77);
    const auto b = k.add_task({.pid = 12, .comm = "b", .parent = shifted});
    // Neither position printable: no ppid.
    const auto blank = k.alloc(k.isf().size("task_struct") + 64, 64);
    k.add_task({.pid = 13, .comm = "c", .parent = blank});
    // No cred.
    k.add_task({.pid = 14, .comm = "d", .cred = false});
    // Both parent pointers 0.
    const auto e = k.add_task({.pid = 15, .comm = "e"});
    k.set_u64(e, "task_struct", "real_parent", 0);
    k.set_u64(e, "task_struct", "parent", 0);
    (void)b;
    // A parent whose name is not ASCII, and one whose name is empty: both
    // are parents all the same.
    const auto accented = k.add_task({.pid = 20, .comm = "x"});
    k.write_str(accented + k.off("task_struct", "comm"), "\xc3\xa9t\xc3\xa9", 16);
    k.add_task({.pid = 16, .comm = "f", .parent = accented});
    const auto unnamed = k.add_task({.pid = 21, .comm = "x"});
    k.write_str(unnamed + k.off("task_struct", "comm"), "", 16);
    k.add_task({.pid = 17, .comm = "g", .parent = unnamed});
    const auto controlled = k.add_task({.pid = 22, .comm = "x"});
    k.write_str(controlled + k.off("task_struct", "comm"), "\x01\x02", 16);
    k.add_task({.pid = 18, .comm = "h", .parent = controlled});

    const auto processes = list(k);
    ASSERT_EQ(pids(processes), (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 20, 16, 21, 17, 22, 18}));
    EXPECT_EQ(processes[7].ppid, 20u);
    EXPECT_EQ(processes[9].ppid, 21u);
    EXPECT_EQ(processes[11].ppid, 22u);
    EXPECT_EQ(processes[1].ppid, 10u);
    EXPECT_EQ(processes[2].ppid, 77u);
    EXPECT_EQ(processes[3].ppid, 0u);
    EXPECT_EQ(processes[4].uid, 0u);
    EXPECT_EQ(processes[4].gid, 0u);
    EXPECT_EQ(processes[5].ppid, 0u);
}

// A list damaged forward is walked back from init_task along the prev
// links, with the same checks: every task either walk reaches is listed, in
// the kernel's order. The walks meet when the walk back ends at the task
// whose next link is broken (or at init_task, when init_task's own next
// link is): then every task was reached. The walk back survives damage of
// its own: a cut, a loop or garbage in a prev link ends it there, and the
// tasks between the two stops are not listed.
TEST(TaskList, ABrokenLinkIsWalkedAroundFromInitTask)
{
    // Given init_task's list_head and the five tasks' list_heads (tasks
    // t1..t5, pids 1..5), spoils the links; a link's prev word is at +8.
    using Spoil = void (*)(SyntheticKernel&, std::uint64_t, const std::vector<std::uint64_t>&);
    struct Case {
        const char* what;
        Spoil spoil;
        std::vector<std::uint32_t> expect;
        bool met;
        std::vector<const char*> problem; // parts of the status problem
    };
    const std::vector<std::uint32_t> all = {1, 2, 3, 4, 5};
    const Case cases[] = {
        {"null next", [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[2], 0); },
         all, true,
         {"it ended (null) after 3 link(s) at 0x0, the tasks.next of the task at ", ", t3 (pid 3)",
          "it ended (revisited) after 2 link(s) at ", "every task was reached (5 listed)",
          "only one link is lost: the tasks.next of t3 (pid 3)"}},
        {"loop back to the second task",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[3], n[1]); },
         all, true, {"(revisited) after 4 link(s)", "every task was reached"}},
        {"self loop", [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[1], n[1]); },
         all, true, {"every task was reached"}},
        {"unaligned next",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[1], n[2] + 4); },
         all, true, {"(stopped) after 3 link(s)", "every task was reached"}},
        {"next beyond the dump",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[1], k.dm(1ULL << 40)); },
         all, true, {"every task was reached"}},
        {"next into the user half",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[0], 0x7fff0000); },
         all, true, {"every task was reached"}},
        {"the last task's next", [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) { k.write_u64(n[4], 0); },
         all, true, {"it ended (revisited) after 0 link(s)", "every task was reached"}},
        {"init_task's next into garbage",
         [](SyntheticKernel& k, std::uint64_t head, const std::vector<std::uint64_t>& n) { k.write_u64(head, n[0] + 4); },
         all, true, {"the tasks.next of init_task", "every task was reached", "only one link is lost: init_task's tasks.next"}},
        // Two cuts, the second on the prev side: t3 lies between them.
        {"a gap between a cut next and a cut prev",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) {
             k.write_u64(n[1], 0);
             k.write_u64(n[3] + 8, 0);
         },
         {1, 2, 4, 5}, false,
         {"(null) after 2 link(s) at 0x0, the tasks.next of the task at ", ", t2 (pid 2)",
          "walked back from init_task along tasks.prev, it ended (null) after 2 link(s) at 0x0, the tasks.prev of "
          "the task at ",
          ", t4 (pid 4)", "the 4 process(es) listed may be incomplete", "were not reached"}},
        {"garbage in a prev link",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) {
             k.write_u64(n[1], 0);
             k.write_u64(n[4] + 8, 0x4141414141414141ULL);
         },
         {1, 2, 5}, false, {"(stopped) after 2 link(s) at 0x4141414141414141", "were not reached"}},
        {"a prev link looping back", [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) {
             k.write_u64(n[1], 0);
             k.write_u64(n[3] + 8, n[4]);
         },
         {1, 2, 4, 5}, false, {"(revisited) after 2 link(s)", "were not reached"}},
        {"a prev link into the other walk's part",
         [](SyntheticKernel& k, std::uint64_t, const std::vector<std::uint64_t>& n) {
             k.write_u64(n[2], 0);
             k.write_u64(n[3] + 8, n[0]);
         },
         {1, 2, 3, 4, 5}, false, {"(revisited) after 2 link(s)", "were not reached"}},
        {"init_task's prev cut too",
         [](SyntheticKernel& k, std::uint64_t head, const std::vector<std::uint64_t>& n) {
             k.write_u64(n[1], 0);
             k.write_u64(head + 8, 0);
         },
         {1, 2}, false, {"(null) after 0 link(s)", "were not reached"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        std::vector<std::uint64_t> nodes;
        for (std::uint32_t i = 0; i < 5; ++i)
            nodes.push_back(k.add_task({.pid = i + 1, .comm = "t" + std::to_string(i + 1)}) +
                            k.off("task_struct", "tasks"));
        c.spoil(k, k.init_task_va() + k.off("task_struct", "tasks"), nodes);
        const auto isf = k.symbols();
        TaskListStatus status;
        testing::internal::CaptureStderr();
        const auto processes = list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, k.context()), &status);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(pids(processes), c.expect);
        EXPECT_FALSE(status.closed);
        EXPECT_EQ(status.met, c.met);
        for (const char* part : c.problem)
            EXPECT_NE(status.problem.find(part), std::string::npos) << part << "\n" << status.problem;
        EXPECT_EQ(status.problem.find("every task was reached") != std::string::npos, c.met) << status.problem;
    }
    // Damage to a prev link alone: the walk along next still comes back to
    // init_task, so the ring is whole and every task listed; the step into
    // the task whose prev is damaged is recorded, named as damage.
    SyntheticKernel k;
    std::vector<std::uint64_t> nodes;
    for (std::uint32_t i = 0; i < 5; ++i)
        nodes.push_back(k.add_task({.pid = i + 1, .comm = "t"}) + k.off("task_struct", "tasks"));
    k.write_u64(nodes[2] + 8, 0);
    const auto isf = k.symbols();
    TaskListStatus status;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pids(list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, k.context()), &status)), all);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status.closed);
    EXPECT_TRUE(status.problem.empty()) << status.problem;
    ASSERT_EQ(status.disagreeing.size(), 1u);
    EXPECT_EQ(status.disagreeing[0].names, BackLink::Nothing);
    EXPECT_NE(status.back_links.find(fmt::format("t (pid 2) leads to {:#x}, the task at {:#x}, t (pid 3), whose "
                                                 "tasks.prev names 0x0, not that link (no entry of the list: damage)",
                                                 nodes[2], nodes[2] - k.off("task_struct", "tasks"))),
              std::string::npos)
        << status.back_links;
}

// A sound list is a ring back to init_task; an empty list, or one that ends
// anywhere else, is reported in the status and as an error line (what was
// walked and how it ended), so a wrong identification is never a silent
// "0 processes".
TEST(TaskList, StatusSaysWhenTheListIsEmptyOrDoesNotClose)
{
    struct Case {
        const char* what;
        std::size_t tasks;
        void (*spoil)(SyntheticKernel&, const std::vector<std::uint64_t>&);
        const char* problem; // empty: healthy
        bool closed;
    };
    const Case cases[] = {
        {"sound ring", 3, [](SyntheticKernel&, const std::vector<std::uint64_t>&) {}, "", true},
        {"only init_task", 0, [](SyntheticKernel&, const std::vector<std::uint64_t>&) {},
         "the task list holds no task but init_task: init_task.tasks links to itself", true},
        {"loop that misses init_task", 3,
         [](SyntheticKernel& k, const std::vector<std::uint64_t>& n) { k.write_u64(n[2], n[1]); },
         "the task list does not come back to init_task: walked init_task.tasks", false},
        {"cut short", 3, [](SyntheticKernel& k, const std::vector<std::uint64_t>& n) { k.write_u64(n[1], 0); },
         "(null) after 2 link(s)", false},
        // The walk back from init_task reaches every task.
        {"first link into garbage", 3,
         [](SyntheticKernel& k, const std::vector<std::uint64_t>& n) { k.write_u64(k.init_task_va() + k.off("task_struct", "tasks"), n[0] + 4); },
         "the task list does not come back to init_task: walked init_task.tasks", false},
        {"both of init_task's links into garbage", 3,
         [](SyntheticKernel& k, const std::vector<std::uint64_t>& n) {
             const std::uint64_t head = k.init_task_va() + k.off("task_struct", "tasks");
             k.write_u64(head, n[0] + 4);
             k.write_u64(head + 8, n[2] + 4);
         },
         "the task list is empty", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        std::vector<std::uint64_t> nodes;
        for (std::uint32_t i = 0; i < c.tasks; ++i)
            nodes.push_back(k.add_task({.pid = i + 1, .comm = "task"}) + k.off("task_struct", "tasks"));
        c.spoil(k, nodes);
        const auto isf = k.symbols();
        TaskListStatus status;
        testing::internal::CaptureStderr();
        list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, k.context()), &status);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status.closed, c.closed);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(status.problem, "");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(status.problem.find(c.problem), std::string::npos) << status.problem;
            EXPECT_NE(err.find("processes: " + status.problem), std::string::npos) << err;
        }
    }
}

TEST(TaskList, EmptyListAndErrors)
{
    SyntheticKernel k;
    EXPECT_TRUE(list(k).empty()); // init_task.tasks points to itself

    auto ctx = k.context();
    ctx.init_task_pa = k.memory().max_address();
    const auto isf = k.symbols();
    try {
        list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, ctx));
        ADD_FAILURE() << "no error";
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "processes: cannot read init_task.tasks.next");
    }
    k.isf().remove_field("cred", "gid");
    const auto partial = k.symbols();
    try {
        list_processes(orvik::linux::kernel_view_of(k.memory(), *partial, k.context()));
        ADD_FAILURE() << "no error";
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "ISF: type 'cred' has no field 'gid'");
    }
}

} // namespace

// What a check over every process is told of the list it got: the whole,
// part of it (the walk did not close) or none of it. A list whose walk back
// from init_task met the walk forward holds every task, but stays partial:
// a link of it is broken.
TEST(TaskListCoverage, WholePartialOrNoneFromHowTheWalkEnded)
{
    struct Case {
        const char* what;
        std::size_t processes;
        bool status_known;
        bool closed;
        bool met;
        TaskListCoverage coverage;
        const char* line; // start of the report line; "" for none
    };
    const std::vector<Case> cases = {
        {"closed list", 3, true, true, false, TaskListCoverage::Whole, ""},
        {"walk end unknown", 3, false, false, false, TaskListCoverage::Whole, ""},
        {"list that loops", 2, true, false, false, TaskListCoverage::Partial, "; partial: only 2 task(s) were reached: "},
        {"walks from both ends that met", 3, true, false, true, TaskListCoverage::Partial,
         "; partial: every task was reached (3 listed), the task list walked from both ends: the task list does not "
         "come back"},
        {"no task reached", 0, true, false, false, TaskListCoverage::None, "; not checked: no task could be reached: "},
        {"no task, walk end unknown", 0, false, false, false, TaskListCoverage::None, "; not checked: "},
    };
    for (const Case& c : cases) {
        const std::vector<Process> processes(c.processes);
        TaskListStatus status;
        status.closed = c.closed;
        status.met = c.met;
        status.problem = c.closed ? "" : "the task list does not come back to init_task";
        KernelView view;
        view.processes = &processes;
        view.task_list = c.status_known ? &status : nullptr;
        EXPECT_EQ(task_list_coverage(view), c.coverage) << c.what;
        const std::string line = task_list_coverage_line(view);
        EXPECT_TRUE(line.starts_with(c.line)) << c.what << ": " << line;
        EXPECT_EQ(line.empty(), std::string(c.line).empty()) << c.what;
        EXPECT_EQ(task_list_shortfall(view).empty(), c.coverage == TaskListCoverage::Whole) << c.what;
        // The listings' mark: the partial line only.
        EXPECT_EQ(task_list_partial_line(view), c.coverage == TaskListCoverage::Partial ? line : "") << c.what;
    }
    // A status no walk filled in (a list given, not walked) says nothing.
    const std::vector<Process> given(3);
    const TaskListStatus unfilled;
    KernelView view;
    view.processes = &given;
    view.task_list = &unfilled;
    EXPECT_EQ(task_list_coverage(view), TaskListCoverage::Whole);
}
