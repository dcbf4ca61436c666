// The forensic timeline on synthetic kernels and records: the sort keys and
// display times, the boot epoch from the kernel timekeeper, the rows each
// source makes, and the assembly with the state of every source.

#include "linux/report/crash_timeline_rows.hpp"
#include "linux/report/timeline.hpp"
#include "linux/report/timeline_boot_epoch.hpp"
#include "linux/report/timeline_sources.hpp"
#include "linux/system/kernel_clock.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

BootEpoch epoch_at(std::int64_t seconds, std::uint32_t ns = 0)
{
    BootEpoch e;
    e.known = true;
    e.seconds = seconds;
    e.nanoseconds = ns;
    return e;
}

// A kernel whose tk_core holds a sequence counter of `seq_size` bytes (0:
// the ISF does not know the counter's type) followed by the timekeeper.
struct TimekeeperKernel {
    SyntheticKernel k;
    std::uint64_t tk_core = 0;

    explicit TimekeeperKernel(std::uint64_t seq_size = 4)
    {
        k.isf().set_type("timekeeper", 0x120);
        k.isf().set_field("timekeeper", "xtime_sec", 112);
        k.isf().set_field("timekeeper", "ktime_sec", 120);
        k.isf().set_field("timekeeper", "offs_real", 144);
        k.isf().set_field("timekeeper", "offs_boot", 152);
        if (seq_size != 0)
            k.isf().set_type("seqcount_raw_spinlock_t", seq_size);
        tk_core = k.add_image_symbol("tk_core", 0x200);
    }
    // Sets the ISF's sequence-counter size (0: unknown) and clears tk_core.
    void reset(std::uint64_t seq_size)
    {
        k.isf().remove_type("seqcount_raw_spinlock_t");
        if (seq_size != 0)
            k.isf().set_type("seqcount_raw_spinlock_t", seq_size);
        const std::vector<std::uint8_t> zeros(0x200, 0);
        k.write(tk_core, zeros.data(), zeros.size());
    }
    void put(std::uint64_t at, std::uint64_t xtime, std::uint64_t ktime, std::int64_t offs_real = 0,
             std::int64_t offs_boot = 0)
    {
        k.write_u64(tk_core + at + 112, xtime);
        k.write_u64(tk_core + at + 120, ktime);
        k.write_u64(tk_core + at + 144, static_cast<std::uint64_t>(offs_real));
        k.write_u64(tk_core + at + 152, static_cast<std::uint64_t>(offs_boot));
    }
    BootEpoch epoch(std::string* why = nullptr)
    {
        const auto engine = k.make_engine();
        return compute_boot_epoch(engine->view(), why);
    }
};

} // namespace

TEST(TimelineKeys, FormsAndOrderOfTheThreeClasses)
{
    EXPECT_EQ(boot_rel_keys(5, 7), std::make_pair(std::string("0|000000000005.000000007"),
                                                  std::string("boot+5.000000007s")));
    EXPECT_EQ(boot_rel_keys(7, 0).second, "boot+7.000000000s");
    EXPECT_EQ(dated_keys(0, 5, ""), std::make_pair(std::string("1|1970-01-01 00:00:00 UTC.000000005"),
                                                   std::string("1970-01-01 00:00:00 UTC")));
    EXPECT_EQ(dated_keys(60, 0, "(boot+12.345s)"),
              std::make_pair(std::string("1|1970-01-01 00:01:00 UTC.000000000"),
                             std::string("1970-01-01 00:01:00 UTC (boot+12.345s)")));

    // Boot-relative before dated before untimed; within a class by time.
    const std::vector<std::string> ordered = {
        boot_rel_keys(1, 500'000'000).first, boot_rel_keys(10, 0).first,
        dated_keys(1'700'000'000, 0, "").first, dated_keys(1'700'000'000, 1, "").first,
        dated_keys(1'800'000'000, 0, "").first, "2|crash-9999-crash-log", "2|net-00000000", "2|vavuvero-00000000"};
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
    EXPECT_LT(std::string("2|crash-x"), "2|vavuvero-00000000");
    // Untimed groups in byte order: crash lines, sockets, indicators.
    EXPECT_LT(std::string("2|net-99999999"), "2|vavuvero-00000000");
}

TEST(TimelineKeys, KernelTimesAreDatedOnlyWithABootEpoch)
{
    struct Case {
        const char* what;
        BootEpoch epoch;
        std::uint64_t seconds, ns;
        StampPrecision precision;
        std::string key, time;
    };
    const std::vector<Case> cases = {
        {"no epoch: boot-relative", {}, 12, 500'000'000, StampPrecision::Milliseconds, "0|000000000012.500000000",
         "boot+12.500000000s"},
        {"task start 12.5 s after boot", epoch_at(1'700'000'000), 12, 500'000'000, StampPrecision::Milliseconds,
         "1|2023-11-14 22:13:32 UTC.500000000", "2023-11-14 22:13:32 UTC (boot+12.500s)"},
        {"kernel-log stamp keeps microseconds", epoch_at(1'700'000'000), 3, 141'592'000,
         StampPrecision::Microseconds, "1|2023-11-14 22:13:23 UTC.141592000",
         "2023-11-14 22:13:23 UTC (boot+3.141592s)"},
        {"boot instant's fraction carries into the seconds", epoch_at(1'700'000'000, 700'000'000), 1,
         400'000'000, StampPrecision::Milliseconds, "1|2023-11-14 22:13:22 UTC.100000000",
         "2023-11-14 22:13:22 UTC (boot+1.400s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [key, time] = kernel_time_keys(c.epoch, c.seconds, c.ns, c.precision);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(time, c.time);
    }
    // A damaged stamp far beyond any date neither wraps nor throws.
    EXPECT_EQ(kernel_time_keys(epoch_at(1'700'000'000), ~0ULL, 0, StampPrecision::Milliseconds).first.substr(0, 2),
              "1|");
}

TEST(TimelineBootEpoch, PlausibilityBounds)
{
    struct Case {
        std::uint64_t xtime, ktime;
        bool ok;
    };
    const std::vector<Case> cases = {
        {1'700'000'100, 100, true},
        {1'700'000'100, 0, false},                   // not yet counted
        {1'700'000'100, 1'700'000'100, false},       // ktime equal to xtime
        {1'262'304'000 + 50, 50, true},              // boot exactly 2010-01-01
        {1'262'303'999 + 50, 50, false},             // one second earlier
        {2'240'000'000 + 50, 50, true},              // latest boot
        {2'240'000'001 + 50, 50, false},             // one second later
        {1'999'999'999ULL + 1'500'000'000, 1'999'999'999, true},
        {2'000'000'000ULL + 1'500'000'000, 2'000'000'000, false}, // uptime beyond ~63 years
    };
    for (const Case& c : cases)
        EXPECT_EQ(plausible_timekeeper(c.xtime, c.ktime), c.ok) << c.xtime << " " << c.ktime;
}

TEST(TimelineBootEpoch, FindsTheTimekeeperBehindTheSequenceCounter)
{
    struct Case {
        const char* what;
        std::uint64_t seq_size;
        std::uint64_t at;
        bool known;
    };
    const std::vector<Case> cases = {
        {"counter of 4 bytes, aligned to 8", 4, 8, true},
        {"counter of 64 bytes", 64, 64, true},
        {"counter type unknown: the usual paddings", 0, 24, true},
        {"no padding", 0, 0, true},
        {"nowhere the candidates look", 4, 40, false},
    };
    TimekeeperKernel tk;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tk.reset(c.seq_size);
        tk.put(c.at, 1'797'256'746, 20);
        std::string why;
        const BootEpoch e = tk.epoch(&why);
        EXPECT_EQ(e.known, c.known);
        if (c.known) {
            EXPECT_EQ(e.seconds, 1'797'256'726);
            EXPECT_TRUE(why.empty());
        } else {
            EXPECT_EQ(why, "no self-consistent timekeeper offset");
        }
    }
}

TEST(TimelineBootEpoch, OffsetsRefineTheSecondAndCountSuspendedTime)
{
    struct Case {
        const char* what;
        std::int64_t offs_real, offs_boot;
        std::int64_t seconds;
        std::uint32_t ns;
    };
    const std::vector<Case> cases = {
        {"offs_real agrees: the boot instant to the nanosecond", 1'797'256'726'300'000'000, 0, 1'797'256'726,
         300'000'000},
        {"time spent suspended moves boot earlier", 1'797'256'726'300'000'000, 5'500'000'000, 1'797'256'720,
         800'000'000},
        {"offs_real disagrees: the whole-second difference", 1'600'000'000'000'000'000, 0, 1'797'256'726, 0},
        {"implausible offs_boot is ignored", 1'797'256'726'300'000'000, -7, 1'797'256'726, 300'000'000},
    };
    TimekeeperKernel tk;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tk.put(8, 1'797'256'746, 20, c.offs_real, c.offs_boot);
        const BootEpoch e = tk.epoch();
        ASSERT_TRUE(e.known);
        EXPECT_EQ(e.seconds, c.seconds);
        EXPECT_EQ(e.nanoseconds, c.ns);
    }
}

TEST(TimelineBootEpoch, SymbolAndMembersComeFromTheIsfThenKallsyms)
{
    {
        TimekeeperKernel tk;
        tk.k.isf().remove_symbol("tk_core");
        std::string why;
        EXPECT_FALSE(tk.epoch(&why).known);
        EXPECT_EQ(why, "tk_core symbol not found");

        // kallsyms names the running address when the ISF has no entry.
        tk.put(8, 1'797'256'746, 20);
        auto engine = tk.k.make_engine();
        engine->kallsyms.ok = true;
        engine->kallsyms.entries.push_back({tk.tk_core, 'd', "tk_core"});
        engine->kallsyms.by_name["tk_core"] = 0;
        EXPECT_TRUE(compute_boot_epoch(engine->view()).known);
    }
    {
        TimekeeperKernel tk;
        tk.k.isf().remove_field("timekeeper", "ktime_sec");
        std::string why;
        EXPECT_FALSE(tk.epoch(&why).known);
        EXPECT_EQ(why, "timekeeper.xtime_sec/ktime_sec not in ISF");
    }
}

TEST(TimelineRows, CrashLinesKeepTheirStampInTheProvisionalKey)
{
    struct Case {
        const char* what;
        CrashEvent event;
        std::optional<std::string> key; // none: no row
        std::string time;
    };
    const std::vector<Case> cases = {
        {"blanks inside the brackets", {"CRITICAL", "/sys/dmesg", "[    5.00025]", "kernel-oops", "x"},
         "0000-boot+00000005.000250", "boot+00000005.000250s"},
        {"nine-digit seconds, one-digit fraction", {"HIGH", "/sys/dmesg", "[123456789.5]", "call-trace", "x"},
         "0000-boot+123456789.500000", "boot+123456789.500000s"},
        {"empty brackets", {"HIGH", "/sys/dmesg", "[]", "call-trace", "x"}, "0000-boot+00000000.000000",
         "boot+00000000.000000s"},
        {"no point in the stamp", {"HIGH", "/sys/dmesg", "[42]", "call-trace", "x"}, "0000-boot+00000042.000000",
         "boot+00000042.000000s"},
        {"syslog line without a stamp", {"CRITICAL", "/var/log/messages", "", "kernel-panic", "x"},
         "9999-crash-log", "unknown"},
        {"MEDIUM makes no row", {"MEDIUM", "/sys/dmesg", "[1.0]", "resource-or-io", "x"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TimelineEvent> row = crash_timeline_row(c.event);
        ASSERT_EQ(row.has_value(), c.key.has_value());
        if (!row)
            continue;
        EXPECT_EQ(row->key, *c.key);
        EXPECT_EQ(row->time, c.time);
        EXPECT_EQ(row->source, "crash");
        EXPECT_EQ(row->actor, c.event.source);
        EXPECT_EQ(row->confidence, "medium");
        EXPECT_TRUE(row->type.empty() && row->action.empty() && row->object.empty());
    }
    const CrashEvent oops{"CRITICAL", "/sys/dmesg", "[    7.000001]", "kernel-oops",
                          "[    7.000001] <1>Oops: 0002 [#1] SMP"};
    EXPECT_EQ(crash_timeline_row(oops)->summary, "CRITICAL kernel-oops: [    7.000001] <1>Oops: 0002 [#1] SMP");
}

TEST(TimelineRows, CrashRowsArePlacedOnTheTimelineAxis)
{
    struct Case {
        const char* what;
        std::string key;
        BootEpoch epoch;
        std::string new_key, new_time;
    };
    const std::vector<Case> cases = {
        {"kernel stamp, no epoch", "0000-boot+00000017.000250", {}, "0|000000000017.000250000",
         "boot+17.000250000s"},
        {"kernel stamp, dated", "0000-boot+00000017.000250", epoch_at(1'700'000'000),
         "1|2023-11-14 22:13:37 UTC.000250000", "2023-11-14 22:13:37 UTC (boot+17.000250s)"},
        {"digits before letters still count", "0000-boot+0000017x.000250", {}, "0|000000000017.000250000",
         "boot+17.000250000s"},
        {"seconds without digits make zero", "0000-boot+abcd0017.000250", {}, "0|000000000000.000000000",
         "boot+0.000000000s"},
        {"letters in the fraction make zero", "0000-boot+00000017.zz", {}, "0|000000000017.000000000",
         "boot+17.000000000s"},
        {"untimed", "9999-crash-log", {}, "2|crash-9999-crash-log", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimelineEvent row;
        row.key = c.key;
        row.time = "unknown";
        row.source = "crash";
        row.actor = "/sys/dmesg";
        row.confidence.clear();
        place_crash_row(row, c.epoch);
        EXPECT_EQ(row.key, c.new_key);
        EXPECT_EQ(row.time, c.new_time);
        EXPECT_EQ(row.type, "KERN");
        EXPECT_EQ(row.action, "EVENT");
        EXPECT_EQ(row.object, "crash");
        EXPECT_EQ(row.confidence, "high");
    }
}

TEST(TimelineRows, ProcessKernelLogShellAndEbpfRows)
{
    const Process bash{812, 812, 1, 1000, 1000, "bash", 0, 0, 0};
    const TimelineEvent start = task_start_row(bash, 12'500'000'000, "systemd", epoch_at(1'700'000'000));
    EXPECT_EQ(start.time, "2023-11-14 22:13:32 UTC (boot+12.500s)");
    EXPECT_EQ(start.actor, "pid=812 ppid=1/systemd uid=1000");
    EXPECT_EQ(start.summary, "process started: bash");
    EXPECT_EQ(start.object, "bash");
    EXPECT_EQ(std::tie(start.pid, start.uid), std::make_tuple(812u, 1000u));
    EXPECT_EQ(start.confidence, "high");
    EXPECT_EQ(task_start_row(bash, 1, "", {}).actor, "pid=812 ppid=1 uid=1000");

    PrintkRecord record;
    record.ts_nsec = 3'141'592'653;
    record.level = 6;
    record.text = "usb 1-1: new device\x01";
    const TimelineEvent kmsg = dmesg_row(record, {});
    EXPECT_EQ(kmsg.key, "0|000000000003.141592000");
    EXPECT_EQ(kmsg.summary, "<6>usb 1-1: new device\\x01");
    EXPECT_EQ(std::tie(kmsg.source, kmsg.type, kmsg.action, kmsg.actor, kmsg.object),
              std::make_tuple("dmesg", "KERN", "EVENT", "kernel", "dmesg"));

    ShellCmd cmd;
    cmd.source = "bash/heap";
    cmd.pid = 0;
    cmd.timestamp = "2026-12-14 13:58:55 UTC";
    cmd.command = "history -a";
    const std::optional<TimelineEvent> shell = shell_row(bash, cmd);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->key, "1|2026-12-14 13:58:55 UTC.000000000");
    EXPECT_EQ(shell->time, "2026-12-14 13:58:55 UTC");
    EXPECT_EQ(shell->actor, "pid=812 uid=1000 bash/heap");
    EXPECT_EQ(shell->pid, 812u); // the process's, not the record's
    EXPECT_EQ(shell->summary, "history -a");
    cmd.timestamp.clear();
    EXPECT_FALSE(shell_row(bash, cmd));

    BpfProgInfo program;
    program.id = 7;
    program.type = 1;
    program.name = "tv_filter";
    program.tag = "57a311af460e9c0f";
    program.load_time = 15'616'675'440;
    const TimelineEvent named = bpf_load_row(program, {});
    EXPECT_EQ(named.time, "boot+15.616675440s");
    EXPECT_EQ(named.actor, std::string("prog id=7 type=") + bpf_prog_type_name(1));
    EXPECT_EQ(named.summary, "loaded tv_filter tag=57a311af460e9c0f");
    EXPECT_EQ(named.object, "tv_filter");
    program.name.clear();
    program.tag.clear();
    const TimelineEvent unnamed = bpf_load_row(program, {});
    EXPECT_EQ(unnamed.summary, "loaded (unnamed)");
    EXPECT_EQ(unnamed.object, "ebpf");
}

TEST(TimelineRows, FileTimesAreBoundedAndCappedToTheMostRecent)
{
    CachedInode inode;
    inode.ino = 42;
    inode.fs = "ext4";
    inode.path = "/etc/passwd";
    const auto row = file_time_row(inode, 1'700'000'000, true);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->time, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(row->actor, "ext4 ino=42");
    EXPECT_EQ(row->summary, "modified /etc/passwd");
    EXPECT_EQ(file_time_row(inode, 1'700'000'000, false)->summary, "inode-changed /etc/passwd");
    inode.fs.clear();
    EXPECT_EQ(file_time_row(inode, 1'700'000'000, false)->actor, "fs ino=42");
    EXPECT_FALSE(file_time_row(inode, 1'262'303'999, true));
    EXPECT_TRUE(file_time_row(inode, 1'262'304'000, true));
    EXPECT_TRUE(file_time_row(inode, 2'240'000'000, true));
    EXPECT_FALSE(file_time_row(inode, 2'240'000'001, true));

    std::vector<TimelineEvent> rows;
    for (std::int64_t i = 0; i < 8001; ++i)
        rows.push_back(*file_time_row(inode, 1'700'000'000 + (i * 7919) % 8001, true));
    cap_file_time_rows(rows, kMaxFileTimeRows);
    ASSERT_EQ(rows.size(), kMaxFileTimeRows);
    const std::string oldest = file_time_row(inode, 1'700'000'000, true)->key;
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const TimelineEvent& r) { return r.key == oldest; }));
}

TEST(TimelineRows, SocketsAndIndicatorsAreUntimedSnapshots)
{
    SocketInfo v4;
    v4.sock_va = 0xffff888004a1b000;
    v4.proto = SocketInfo::Proto::TCP;
    v4.family = 2;
    v4.state = 10;
    v4.local_ip = {127, 0, 0, 1};
    v4.local_port = 5433;
    v4.ino = 9001;
    v4.uid = 1001;
    const TimelineEvent row = socket_row(v4, 3);
    EXPECT_EQ(row.key, "2|net-00000003");
    EXPECT_EQ(row.time, "snapshot-time-unavailable");
    EXPECT_EQ(row.actor, "sock=0xffff888004a1b000");
    EXPECT_EQ(row.object, "tcp ino=9001");
    EXPECT_EQ(row.summary, "tcp 127.0.0.1:5433 -> 0.0.0.0:0 state=LISTEN uid=1001");
    EXPECT_EQ(row.uid, 1001u);
    EXPECT_EQ(row.confidence, "low");

    SocketInfo v6;
    v6.proto = SocketInfo::Proto::UDP;
    v6.family = 10;
    v6.state = 13;
    v6.local_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x0c, 0x29, 0xff, 0xfe, 0x12, 0x34, 0x56};
    v6.local_port = 22;
    EXPECT_EQ(socket_row(v6, 0).summary,
              "udp [fe80:0000:0000:0000:020c:29ff:fe12:3456]:22 -> "
              "[0000:0000:0000:0000:0000:0000:0000:0000]:0 state=UNKNOWN uid=0");
    SocketInfo odd;
    odd.family = 1;
    odd.local_port = 7;
    EXPECT_EQ(timeline_endpoint(odd, false), "?:7");
    EXPECT_EQ(timeline_endpoint(odd, true), "?");

    Finding finding;
    finding.severity = "HIGH";
    finding.confidence = "high";
    finding.type = "PROC_PRIVATE_RWX";
    finding.pid = 77;
    finding.uid = 1000;
    finding.comm = "tv-inject";
    finding.summary = "RWX anonymous memory";
    const TimelineEvent indicator = indicator_row(finding, 0);
    EXPECT_EQ(indicator.key, "2|vavuvero-00000000");
    EXPECT_EQ(indicator.actor, "pid=77 tv-inject");
    EXPECT_EQ(indicator.summary, "HIGH: RWX anonymous memory");
    EXPECT_EQ(indicator.object, "PROC_PRIVATE_RWX");
    EXPECT_EQ(std::tie(indicator.pid, indicator.uid, indicator.confidence), std::make_tuple(77u, 1000u, "high"));
    finding.comm.clear();
    EXPECT_EQ(indicator_row(finding, 1).actor, "-");
}

TEST(TimelineBuild, SyntheticKernelDatesTaskStartsAndNamesEverySource)
{
    TimekeeperKernel tk;
    SyntheticKernel& k = tk.k;
    k.isf().set_field("task_struct", "start_boottime", 0x300);
    const std::uint64_t init = k.add_task({.pid = 1, .comm = "init"});
    const std::uint64_t late = k.add_task({.pid = 300, .comm = "late", .parent = init});
    const std::uint64_t zero = k.add_task({.pid = 301, .comm = "zero", .parent = init});
    k.write_u64(init + 0x300, 1'000'000'000);
    k.write_u64(late + 0x300, 12'500'000'000);
    (void)zero; // start time 0: no row
    tk.put(8, 1'797'256'746, 20);

    auto engine = k.make_engine();
    engine->processes = {{1, 1, 0, 0, 0, "init", init, 0, 0},
                         {300, 300, 1, 0, 0, "late", late, 0, 0},
                         {301, 301, 1, 0, 0, "zero", zero, 0, 0}};
    const Timeline t = build_timeline(engine->view());
    ASSERT_TRUE(t.boot_epoch.known);
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].time, "2026-12-14 13:58:47 UTC (boot+1.000s)");
    EXPECT_EQ(t.events[1].time, "2026-12-14 13:58:58 UTC (boot+12.500s)");
    EXPECT_EQ(t.events[1].actor, "pid=300 ppid=1/init uid=0");

    // Every source is named, in build order; those that could not run on
    // this bare kernel are not "checked".
    std::vector<std::string> names;
    for (const TimelineSourceState& s : t.sources)
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"proc", "dmesg", "crash", "shell", "fs", "ebpf", "netstat",
                                               "vavuvero"}));
    EXPECT_EQ(t.source("proc")->state, "checked: start times of 2 of 3 tasks (task_struct.start_boottime)");
    EXPECT_EQ(t.source("proc")->rows, 2u);
    for (const char* name : {"dmesg", "fs", "ebpf", "netstat"})
        EXPECT_FALSE(t.source(name)->checked()) << name << ": " << t.source(name)->state;

    // Without a timekeeper the task starts stay boot-relative and lead.
    tk.put(8, 0, 0);
    auto bare_engine = k.make_engine();
    bare_engine->processes = engine->processes;
    const Timeline bare = build_timeline(bare_engine->view());
    EXPECT_FALSE(bare.boot_epoch.known);
    EXPECT_EQ(bare.boot_epoch_problem, "no self-consistent timekeeper offset");
    ASSERT_EQ(bare.events.size(), 2u);
    EXPECT_EQ(bare.events[0].key, "0|000000000001.000000000");
    EXPECT_EQ(bare.events[1].time, "boot+12.500000000s");
}
