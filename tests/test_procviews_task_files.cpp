// comm, status, stat and statm of synthetic tasks: reported states, ids,
// sizes, thread-group times and ISF gaps.

#include "base/error.hpp"
#include "linux/process/task_cputime.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/task_state.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::ProcViewsKernel;

const std::string& text(const std::string& s) { return s; }

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

TEST(ProcviewsTaskFiles, ReportedStateFollowsTheKernelsRules)
{
    struct Case {
        std::uint32_t state;
        std::uint32_t exit_state;
        char letter;
        const char* name;
    };
    const Case cases[] = {
        {0x0000, 0x00, 'R', "R (running)"},
        {0x0001, 0x00, 'S', "S (sleeping)"},
        {0x2001, 0x00, 'S', "S (sleeping)"},       // freezable sleep
        {0x0002, 0x00, 'D', "D (disk sleep)"},
        {0x0102, 0x00, 'D', "D (disk sleep)"},     // killable
        {0x0402, 0x00, 'I', "I (idle)"},           // uninterruptible + no-load
        {0x0104, 0x00, 'T', "T (stopped)"},        // stopped with wake-kill
        {0x0008, 0x00, 't', "t (tracing stop)"},
        {0x0080, 0x20, 'Z', "Z (zombie)"},         // dead task, zombie exit state
        {0x0080, 0x10, 'X', "X (dead)"},
        {0x0040, 0x00, 'P', "P (parked)"},
        {0x1001, 0x00, 'D', "D (disk sleep)"},     // waiting for an RT lock
        {0x8001, 0x00, 'D', "D (disk sleep)"},     // frozen
    };
    for (const Case& c : cases) {
        const unsigned index = task_state_index(c.state, c.exit_state);
        EXPECT_EQ(task_state_letter(index), c.letter) << std::hex << c.state << "/" << c.exit_state;
        EXPECT_STREQ(task_state_name(index), c.name) << std::hex << c.state << "/" << c.exit_state;
    }
    EXPECT_STREQ(task_state_name(42), "? (unknown)");
    EXPECT_EQ(task_state_letter(42), '?');
}

TEST(ProcviewsTaskFiles, StatusShowsStateUmaskAndRealCredentials)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 180, .ppid = 1, .comm = "tv-holder", .uid = 1000, .gid = 1000});
    pk.set_task32(proc, "__state", 0x0402);
    const std::uint64_t fs = pk.kernel().read_u64(proc.task + pk.isf().offset("task_struct", "fs"));
    pk.set32(fs, "fs_struct", "umask", 027);
    // Real credentials with distinct ids; the subjective ones differ and are not shown.
    const std::uint64_t real = pk.kernel().add_cred(1000, 1000);
    pk.set32(real, "cred", "euid", 1001);
    pk.set32(real, "cred", "suid", 1002);
    pk.set32(real, "cred", "fsuid", 1003);
    pk.set32(real, "cred", "egid", 2001);
    pk.set32(real, "cred", "sgid", 2002);
    pk.set32(real, "cred", "fsgid", 2003);
    pk.set_task64(proc, "real_cred", real);
    pk.set_task64(proc, "cred", pk.kernel().add_cred(0, 0));
    const auto isf = pk.symbols();
    EXPECT_EQ(text(gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record)),
              "Name:\ttv-holder\nUmask:\t0027\nState:\tI (idle)\nTgid:\t180\nPid:\t180\nPPid:\t1\nTracerPid:\t0\n"
              "Uid:\t1000\t1001\t1002\t1003\nGid:\t1000\t2001\t2002\t2003\n");

    // No credentials at all: every column is the record's id.
    pk.set_task64(proc, "real_cred", 0);
    pk.set_task64(proc, "cred", 0);
    const std::string status = text(gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
    EXPECT_NE(status.find("Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"), std::string::npos);
}

TEST(ProcviewsTaskFiles, TaskInTheKernelImageIsReadThroughTheImageMapping)
{
    // init_task and init_cred live in the kernel image, not in the direct map.
    ProcViewsKernel pk;
    auto& k = pk.kernel();
    const std::uint64_t task = k.init_task_va();
    const std::uint64_t cred = k.running(*pk.isf().symbol("init_cred"));
    k.write_u32(task + pk.isf().offset("task_struct", "__state"), 0x0402);
    k.write_u32(cred + pk.isf().offset("cred", "euid"), 7);
    orvik::linux::Process swapper;
    swapper.comm = "swapper/0";
    swapper.task_va = task;
    const auto isf = pk.symbols();
    const std::string status = text(gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), swapper));
    EXPECT_NE(status.find("State:\tI (idle)\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Uid:\t0\t7\t0\t0\n"), std::string::npos) << status;
}

TEST(ProcviewsTaskFiles, IsfGapsInStatusAndStat)
{
    {
        ProcViewsKernel pk;
        auto proc = pk.add_process({.pid = 7, .comm = "sleeper"});
        pk.set_task32(proc, "__state", 1);
        pk.isf().remove_field("task_struct", "__state");
        const auto isf = pk.symbols();
        EXPECT_NE(text(gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record)).find("State:\tR (running)\n"),
                  std::string::npos);
        EXPECT_EQ(words(text(gen_stat(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record)))[2], "?");
    }
    {
        ProcViewsKernel pk;
        auto proc = pk.add_process({.pid = 7, .comm = "sleeper"});
        pk.isf().remove_field("task_struct", "cred");
        const auto isf = pk.symbols();
        EXPECT_THROW(gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record), orvik::Error);
        EXPECT_NO_THROW(gen_stat(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
        EXPECT_NO_THROW(gen_statm(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
    }
    {
        ProcViewsKernel pk;
        auto proc = pk.add_process({.pid = 7, .comm = "sleeper"});
        pk.isf().remove_field("cred", "fsgid");
        const auto isf = pk.symbols();
        try {
            gen_status(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record);
            ADD_FAILURE() << "no error";
        } catch (const orvik::Error& error) {
            EXPECT_STREQ(error.what(), "ISF: type 'cred' has no field 'fsgid'");
        }
    }
}

struct StatFixture {
    ProcViewsKernel pk;
    ProcViewsKernel::Proc proc;

    StatFixture()
    {
        proc = pk.add_process({.pid = 147, .ppid = 1, .comm = "tv db (x)"});
        pk.set_task32(proc, "__state", 1);
        pk.set_task64(proc, "start_boottime", 4'571'234'567ULL); // 457 ticks
        pk.set_task64(proc, "start_time", 4'560'000'000ULL);
        const struct {
            const char* field;
            std::uint64_t value;
        } mm[] = {
            {"total_vm", 291},       {"exec_vm", 155},       {"data_vm", 43},        {"stack_vm", 33},
            {"start_code", 0x401000}, {"end_code", 0x49b391}, {"start_data", 0x4cca00}, {"end_data", 0x4d2d10},
            {"start_brk", 0xb454000}, {"start_stack", 0x7ffe43dc7ea0}, {"arg_start", 0x7ffe43dc8fda},
            {"arg_end", 0x7ffe43dc9009}, {"env_start", 0x7ffe43dc9009}, {"env_end", 0x7ffe43dc9fe5},
        };
        for (const auto& f : mm)
            pk.set_mm(proc, f.field, f.value);
        // Resident pages: file 5, anon 7, swap 100 (not resident), shmem -2 (reads as 0).
        const std::uint64_t rss = proc.mm + pk.isf().offset("mm_struct", "rss_stat");
        pk.put64(rss + 0, 5);
        pk.put64(rss + 8, 7);
        pk.put64(rss + 16, 100);
        pk.put64(rss + 24, static_cast<std::uint64_t>(-2));
        // Times: one thread sampled 1 tick user, 3 ticks system (4 ms each),
        // 50 ms of precise runtime; no earlier report.
        pk.set_task64(proc, "utime", 4'000'000);
        pk.set_task64(proc, "stime", 12'000'000);
        pk.put64(proc.task + pk.isf().offset("task_struct", "se") + pk.isf().offset("sched_entity", "sum_exec_runtime"),
                 50'000'000);
    }
};

TEST(ProcviewsTaskFiles, StatFieldsFromTheKernel)
{
    StatFixture f;
    const auto isf = f.pk.symbols();
    const std::string stat = text(gen_stat(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), f.proc.record));
    // stime = 50 ms * 12 / 16 = 37.5 ms -> 3 ticks; utime = 12.5 ms -> 1 tick.
    // No terminal (tpgid -1); sleeping and single-threaded (wait channel 1).
    EXPECT_EQ(stat, "147 (tv db (x)) S 1 0 0 0 -1 0 0 0 0 0 1 3 0 0 20 0 1 0 457 1191936 12 0 4198400 4830097 "
                    "140730036944544 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 5032448 5057808 189087744 140730036948954 "
                    "140730036949001 140730036949001 140730036953061 0\n");
    EXPECT_EQ(words(stat).size(), 54u); // 52 fields, the comm holding two blanks
}

TEST(ProcviewsTaskFiles, StatmCountsAsTheKernel)
{
    StatFixture f;
    const auto isf = f.pk.symbols();
    // size, resident (file + anon + shmem), shared (file + shmem), text pages, 0, data + stack, 0.
    EXPECT_EQ(text(gen_statm(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), f.proc.record)), "291 12 5 155 0 76 0\n");

    auto kthread = f.pk.add_process({.pid = 2, .comm = "kthreadd", .user = false});
    EXPECT_EQ(text(gen_statm(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), kthread.record)), "0 0 0 0 0 0 0\n");
    const auto fields = words(text(gen_stat(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), kthread.record)));
    for (const int position : {23, 24, 26, 27, 28, 45, 46, 47, 48, 49, 50, 51})
        EXPECT_EQ(fields[position - 1], "0") << position;
    EXPECT_NE(text(gen_status(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), kthread.record)).find("Name:\tkthreadd\n"),
              std::string::npos);
    EXPECT_EQ(text(gen_comm(kthread.record)), "kthreadd\n");
}

TEST(ProcviewsTaskFiles, MissingMemoryFieldZeroesTheRestOfItsGroup)
{
    StatFixture f;
    f.pk.isf().remove_field("mm_struct", "start_stack");
    const auto isf = f.pk.symbols();
    const auto fields = words(text(gen_stat(orvik::linux::kernel_view_of(f.pk.layer(), *isf, f.pk.context()), f.proc.record)));
    ASSERT_EQ(fields.size(), 54u);
    // Shifted by the two blanks inside the comm.
    const auto at = [&](int position) { return fields[position + 1]; };
    EXPECT_EQ(at(23), "1191936");
    EXPECT_EQ(at(26), "4198400");
    EXPECT_EQ(at(27), "4830097");
    for (const int position : {28, 45, 46, 47, 48, 49, 50, 51})
        EXPECT_EQ(at(position), "0") << position;
}

TEST(ProcviewsTaskFiles, ThreadGroupTimesAreSummedAndKeptMonotonic)
{
    StatFixture f;
    auto& pk = f.pk;
    // A second thread and the times of threads that have exited.
    const std::uint64_t signal = pk.kernel().read_u64(f.proc.task + pk.isf().offset("task_struct", "signal"));
    auto second = pk.add_process({.pid = 148, .comm = "tv-thr-0"});
    pk.set_task64(second, "utime", 8'000'000);
    pk.set_task64(second, "stime", 0);
    pk.put64(second.task + pk.isf().offset("task_struct", "se") + pk.isf().offset("sched_entity", "sum_exec_runtime"),
             30'000'000);
    const std::uint64_t head = signal + pk.isf().offset("signal_struct", "thread_head");
    const std::uint64_t first_node = f.proc.task + pk.isf().offset("task_struct", "thread_node");
    const std::uint64_t second_node = second.task + pk.isf().offset("task_struct", "thread_node");
    pk.put64(first_node, second_node);
    pk.put64(second_node, head);
    pk.set32(signal, "signal_struct", "nr_threads", 2);
    pk.set64(signal, "signal_struct", "utime", 4'000'000);
    pk.set64(signal, "signal_struct", "stime", 0);
    pk.set64(signal, "signal_struct", "sum_sched_runtime", 20'000'000);
    const auto isf = pk.symbols();

    // utime 16 ms, stime 12 ms sampled; 100 ms runtime: stime 100*12/28 = 42.857 ms.
    auto times = read_group_cputime(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), f.proc.task);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->stime_ns, 42'857'142u);
    EXPECT_EQ(times->utime_ns, 100'000'000u - 42'857'142u);
    auto fields = words(text(gen_stat(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), f.proc.record)));
    EXPECT_EQ(fields[13 + 2], "5"); // utime ticks (comm has two blanks)
    EXPECT_EQ(fields[14 + 2], "4");
    EXPECT_EQ(fields[19 + 2], "2"); // threads

    // An earlier report with more system time than the new ratio gives keeps it.
    const std::uint64_t prev = signal + pk.isf().offset("signal_struct", "prev_cputime");
    pk.put64(prev + 0, 10'000'000);
    pk.put64(prev + 8, 60'000'000);
    times = read_group_cputime(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), f.proc.task);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->stime_ns, 60'000'000u);
    EXPECT_EQ(times->utime_ns, 40'000'000u);

    // A thread list that loops does not hang the sum.
    pk.put64(second_node, first_node);
    EXPECT_TRUE(read_group_cputime(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), f.proc.task));
}

TEST(ProcviewsTaskFiles, CputimeAdjustment)
{
    struct Case {
        std::uint64_t utime, stime, rtime, prev_utime, prev_stime, want_utime, want_stime;
    };
    const Case cases[] = {
        {4, 12, 48, 0, 0, 12, 36},  // scaled to the runtime
        {0, 12, 48, 0, 0, 0, 48},   // no user samples: all system
        {4, 0, 48, 0, 0, 48, 0},    // no system samples: all user
        {4, 12, 48, 30, 20, 30, 20}, // the previous report covers the runtime already
        {4, 12, 48, 20, 5, 20, 28}, // user time may not go backwards
        {4, 12, 48, 1, 40, 8, 40},  // system time may not go backwards
    };
    for (const Case& c : cases) {
        const auto got = adjust_cputime(c.utime, c.stime, c.rtime, c.prev_utime, c.prev_stime);
        EXPECT_EQ(got.utime_ns, c.want_utime) << c.utime << "/" << c.stime << "/" << c.rtime;
        EXPECT_EQ(got.stime_ns, c.want_stime) << c.utime << "/" << c.stime << "/" << c.rtime;
    }
}

} // namespace
