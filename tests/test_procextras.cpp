// The per-process extras on synthetic tasks: stat values the kernel holds
// (priorities, terminal, groups, signals, faults, exit codes), limits and
// the capability, login and OOM files, the kernel-stack scan, the thread
// walk, and the process tables (command lines and a tree that stays bounded
// on crafted parents).

#include "base/error.hpp"
#include "linux/process/process_tables.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/process/task_extras.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/task_stat.hpp"
#include "linux/process/threads.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvik::linux;
using namespace std::string_view_literals;
using tarvelin::test::ProcViewsKernel;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

std::uint64_t signal_of(ProcViewsKernel& pk, const ProcViewsKernel::Proc& proc)
{
    return pk.kernel().read_u64(proc.task + pk.isf().offset("task_struct", "signal"));
}

// A struct pid whose number in the initial namespace is `nr`.
std::uint64_t add_pid(ProcViewsKernel& pk, std::uint32_t nr)
{
    const std::uint64_t pid = pk.alloc(pk.isf().size("pid"));
    pk.put32(pid + pk.isf().offset("pid", "numbers") + pk.isf().offset("upid", "nr"), nr);
    return pid;
}

TEST(ProcExtras, StatReadsWhatTheKernelHolds)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 186, .ppid = 184, .comm = "bash"});
    const std::uint64_t signal = signal_of(pk, proc);
    pk.set_task32(proc, "__state", 1);
    pk.set_task32(proc, "flags", 0x400100);
    pk.set_task32(proc, "prio", 125);
    pk.set_task32(proc, "static_prio", 125); // reniced to 5
    pk.set_task32(proc, "exit_signal", 17);
    pk.set_task32(proc, "policy", 0);
    pk.set32(proc.task, "thread_info", "cpu", 1);
    pk.set_task64(proc, "min_flt", 300);
    pk.set_task64(proc, "maj_flt", 2);
    pk.set64(signal, "signal_struct", "min_flt", 76);
    pk.set64(signal, "signal_struct", "cmin_flt", 640);
    pk.set64(signal, "signal_struct", "cutime", 80'000'000); // 8 ticks
    pk.put64(proc.task + pk.isf().offset("task_struct", "pending") + pk.isf().offset("sigpending", "signal"),
             (1ULL << 40) | 0x4);
    pk.put64(proc.task + pk.isf().offset("task_struct", "blocked"), 0x10000);
    // Process group and session 186, terminal pts/3 (major 136) with foreground group 190.
    const std::uint64_t pids = signal + pk.isf().offset("signal_struct", "pids");
    pk.put64(pids + 16, add_pid(pk, 186));
    pk.put64(pids + 24, add_pid(pk, 186));
    const std::uint64_t driver = pk.alloc(pk.isf().size("tty_driver"));
    pk.set32(driver, "tty_driver", "major", 136);
    pk.set32(driver, "tty_driver", "minor_start", 0);
    const std::uint64_t tty = pk.alloc(pk.isf().size("tty_struct"));
    pk.set64(tty, "tty_struct", "driver", driver);
    pk.set32(tty, "tty_struct", "index", 3);
    pk.set64(tty, "tty_struct", "pgrp", add_pid(pk, 190));
    pk.set64(signal, "signal_struct", "tty", tty);
    pk.put64(signal + pk.isf().offset("signal_struct", "rlim") + 5 * 16, ~0ULL);
    // SIGINT (2) ignored, SIGCHLD (17) and SIGWINCH (28) caught, signal 40 beyond the old fields.
    const std::uint64_t sighand = pk.kernel().read_u64(proc.task + pk.isf().offset("task_struct", "sighand"));
    const std::uint64_t action = sighand + pk.isf().offset("sighand_struct", "action");
    pk.put64(action + 1 * 32, 1);
    pk.put64(action + 16 * 32, 0xffffffff81234560ULL);
    pk.put64(action + 27 * 32, 0x401000);
    pk.put64(action + 39 * 32, 0x401000);
    const auto isf = pk.symbols();
    const auto view_ctx = pk.context();
    const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);

    const TaskStat stat = collect_task_stat(view, proc.record);
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.ppid, 184);
    EXPECT_EQ(stat.pgrp, 186);
    EXPECT_EQ(stat.session, 186);
    EXPECT_EQ(stat.tty_nr, (136 << 8) | 3);
    EXPECT_EQ(stat.tpgid, 190);
    EXPECT_EQ(stat.flags, 0x400100u);
    EXPECT_EQ(stat.minflt, 376u); // the group's total plus its live thread
    EXPECT_EQ(stat.cminflt, 640u);
    EXPECT_EQ(stat.majflt, 2u);
    EXPECT_EQ(stat.cutime, 8);
    EXPECT_EQ(stat.priority, 25);
    EXPECT_EQ(stat.nice, 5);
    EXPECT_EQ(stat.rsslim, ~0ULL);
    EXPECT_EQ(stat.signal, 0x4u);
    EXPECT_EQ(stat.blocked, 0x10000u);
    EXPECT_EQ(stat.sigignore, 0x2u);
    EXPECT_EQ(stat.sigcatch, (1u << 16) | (1u << 27));
    EXPECT_EQ(stat.wchan, 1u);
    EXPECT_EQ(stat.exit_signal, 17);
    EXPECT_EQ(stat.processor, 1);

    const auto fields = words(gen_stat(view, proc.record));
    ASSERT_EQ(fields.size(), 52u);
    EXPECT_EQ(fields[4], "186");
    EXPECT_EQ(fields[6], "34819");
    EXPECT_EQ(fields[7], "190");
    EXPECT_EQ(fields[17], "25");
    EXPECT_EQ(fields[18], "5");
    EXPECT_EQ(fields[24], "18446744073709551615");
    EXPECT_EQ(fields[37], "17");

    // Without a terminal the foreground group is -1; a real-time kernel thread
    // at nice -20 shows its priority and policy.
    pk.set64(signal, "signal_struct", "tty", 0);
    auto kthread = pk.add_process({.pid = 16, .ppid = 2, .comm = "migration/0", .user = false});
    pk.set_task32(kthread, "prio", 0);
    pk.set_task32(kthread, "static_prio", 100);
    pk.set_task32(kthread, "rt_priority", 99);
    pk.set_task32(kthread, "policy", 1);
    const auto isf2 = pk.symbols();
    const auto view2_ctx = pk.context();
    const KernelView view2 = kernel_view_of(pk.layer(), *isf2, view2_ctx);
    EXPECT_EQ(collect_task_stat(view2, proc.record).tpgid, -1);
    const TaskStat rt = collect_task_stat(view2, kthread.record);
    EXPECT_EQ(rt.priority, -100);
    EXPECT_EQ(rt.nice, -20);
    EXPECT_EQ(rt.rt_priority, 99u);
    EXPECT_EQ(rt.policy, 1u);
}

TEST(ProcExtras, StatExitCodesAndReleasedTasks)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 50, .ppid = 1, .comm = "dying"});
    const std::uint64_t signal = signal_of(pk, proc);
    pk.set_task32(proc, "exit_code", 0x9);
    {
        const auto isf = pk.symbols();
        EXPECT_EQ(collect_task_stat(kernel_view_of(pk.layer(), *isf, pk.context()), proc.record).exit_code, 9);
    }
    // A group exit in progress reports the group's code.
    pk.set32(signal, "signal_struct", "flags", 0x4);
    pk.set32(signal, "signal_struct", "group_exit_code", 0x8b);
    {
        const auto isf = pk.symbols();
        EXPECT_EQ(collect_task_stat(kernel_view_of(pk.layer(), *isf, pk.context()), proc.record).exit_code, 0x8b);
    }
    // No signal handlers any more: the kernel's values for a released task.
    pk.set_task64(proc, "sighand", 0);
    const auto isf = pk.symbols();
    const TaskStat stat = collect_task_stat(kernel_view_of(pk.layer(), *isf, pk.context()), proc.record);
    EXPECT_EQ(stat.ppid, 0);
    EXPECT_EQ(stat.pgrp, -1);
    EXPECT_EQ(stat.session, -1);
    EXPECT_EQ(stat.num_threads, 0);
}

TEST(ProcExtras, StatKeepsNeutralValuesWhereTheIsfHasNone)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 7, .comm = "x"});
    for (const char* field : {"prio", "static_prio", "sighand", "signal", "exit_signal", "flags"})
        pk.isf().remove_field("task_struct", field);
    const auto isf = pk.symbols();
    const auto fields = words(gen_stat(kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
    ASSERT_EQ(fields.size(), 52u);
    EXPECT_EQ(fields[3], "1");   // ppid from the record
    EXPECT_EQ(fields[17], "20"); // priority
    EXPECT_EQ(fields[18], "0");  // nice
    EXPECT_EQ(fields[19], "1");  // threads
    EXPECT_EQ(fields[37], "0");  // exit signal
}

TEST(ProcExtras, LimitsInTheKernelsColumns)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 9, .comm = "x"});
    const std::uint64_t rlim = signal_of(pk, proc) + pk.isf().offset("signal_struct", "rlim");
    for (unsigned i = 0; i < 16; ++i) {
        pk.put64(rlim + 16 * i, ~0ULL);
        pk.put64(rlim + 16 * i + 8, ~0ULL);
    }
    pk.put64(rlim + 16 * 3, 8388608);       // stack soft
    pk.put64(rlim + 16 * 7, 1024);          // open files
    pk.put64(rlim + 16 * 7 + 8, 4096);
    pk.put64(rlim + 16 * 1, ~0ULL - 1);     // file size: not unlimited
    pk.put64(rlim + 16 * 13, 0);            // nice
    pk.put64(rlim + 16 * 13 + 8, 0);
    const auto isf = pk.symbols();
    const auto view_ctx = pk.context();
    const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
    const std::string limits = gen_limits(view, proc.record);
    const auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(limits);
        for (std::string line; std::getline(in, line);)
            out.push_back(line + "\n");
        return out;
    }();
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Limit                     Soft Limit           Hard Limit           Units     \n");
    EXPECT_EQ(lines[2], "Max file size             18446744073709551614 unlimited            bytes     \n");
    EXPECT_EQ(lines[4], "Max stack size            8388608              unlimited            bytes     \n");
    EXPECT_EQ(lines[8], "Max open files            1024                 4096                 files     \n");
    EXPECT_EQ(lines[14], "Max nice priority         0                    0                    \n");
    EXPECT_EQ(lines[15], "Max realtime priority     unlimited            unlimited            \n");

    pk.set_task64(proc, "signal", 0);
    EXPECT_EQ(gen_limits(view, proc.record), "(signal_struct unavailable)\n");
    EXPECT_EQ(gen_oom_score_adj(view, proc.record), "0\n");

    pk.isf().remove_field("task_struct", "signal");
    const auto without = pk.symbols();
    EXPECT_THROW(gen_limits(kernel_view_of(pk.layer(), *without, pk.context()), proc.record), orvik::Error);
}

TEST(ProcExtras, LoginOomAndCapabilityFiles)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 149, .comm = "tv-capsvc", .uid = 1000, .gid = 1000});
    pk.set_task32(proc, "loginuid", 1000);
    pk.put32(signal_of(pk, proc) + pk.isf().offset("signal_struct", "oom_score_adj"), 0xfc18); // -1000
    const std::uint64_t cred = pk.kernel().add_cred(1000, 1000);
    for (const char* set : {"cap_inheritable", "cap_permitted", "cap_effective", "cap_ambient"})
        pk.set64(cred, "cred", set, 0x400);
    pk.set64(cred, "cred", "cap_bset", 0x1ffffffffffULL);
    pk.set_task64(proc, "real_cred", cred);
    pk.set_task64(proc, "cred", pk.kernel().add_cred(0, 0)); // subjective credentials are not shown
    {
        const auto isf = pk.symbols();
        const auto view_ctx = pk.context();
        const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
        EXPECT_EQ(gen_loginuid(view, proc.record), "1000\n");
        EXPECT_EQ(gen_oom_score_adj(view, proc.record), "-1000\n");
        EXPECT_EQ(gen_capabilities(view, proc.record),
                  "CapInh:\t0000000000000400\nCapPrm:\t0000000000000400\nCapEff:\t0000000000000400\n"
                  "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000400\n");
    }
    pk.isf().remove_field("cred", "cap_ambient");
    pk.isf().remove_field("task_struct", "loginuid");
    {
        const auto isf = pk.symbols();
        const auto view_ctx = pk.context();
        const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
        EXPECT_EQ(gen_loginuid(view, proc.record), "4294967295\n");
        EXPECT_NE(gen_capabilities(view, proc.record).find("CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n"),
                  std::string::npos);
    }
    pk.set_task64(proc, "real_cred", 0);
    pk.set_task64(proc, "cred", 0);
    const auto isf = pk.symbols();
    EXPECT_EQ(gen_capabilities(kernel_view_of(pk.layer(), *isf, pk.context()), proc.record), "");
}

KallsymsResult fake_kallsyms(bool with_text_bounds)
{
    KallsymsResult result;
    result.ok = true;
    const auto add = [&](std::uint64_t address, const char* name) {
        result.by_name.emplace(name, result.entries.size());
        result.entries.push_back(KallsymsEntry{address, 'T', name});
    };
    if (with_text_bounds)
        add(0xffffffff81000000ULL, "_stext");
    add(0xffffffff81100000ULL, "schedule");
    add(0xffffffff81100000ULL, "schedule_alias");
    add(0xffffffff81200000ULL, "do_syscall_64");
    add(0xffffffff81300000ULL, "entry_SYSCALL_64");
    if (with_text_bounds)
        add(0xffffffff82000000ULL, "_etext");
    return result;
}

std::vector<std::uint8_t> stack_with(const std::vector<std::uint64_t>& words)
{
    std::vector<std::uint8_t> stack(kKernelStackSize, 0);
    std::memcpy(stack.data(), words.data(), std::min(stack.size(), words.size() * 8));
    return stack;
}

TEST(ProcExtras, KernelStackScanTakesWordsCloseAfterSymbols)
{
    const KallsymsResult kallsyms = fake_kallsyms(true);
    const KallsymsAddressIndex index = build_kallsyms_address_index(kallsyms);
    const auto frames = scan_stack_words(stack_with({
                                             0x1234,                      // not kernel text
                                             0xffffffff81100000ULL,       // exactly a symbol (first alias)
                                             0xffffffff81210000ULL,       // +0x10000: taken
                                             0xffffffff81110001ULL,       // schedule again: not repeated
                                             0xffffffff81310001ULL,       // +0x10001: too far
                                             0xffffffff80800000ULL,       // below the text
                                             0xffffffff81000010ULL,       // just after _stext
                                         }),
                                         kallsyms, index);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].symbol, "schedule");
    EXPECT_EQ(frames[0].stack_offset, 8u);
    EXPECT_EQ(frames[0].symbol_offset, 0u);
    EXPECT_EQ(frames[1].symbol, "do_syscall_64");
    EXPECT_EQ(frames[1].symbol_offset, 0x10000u);
    EXPECT_EQ(frames[2].symbol, "_stext");

    // Without _stext and _etext the fixed kernel text range is used.
    const KallsymsResult bare = fake_kallsyms(false);
    const auto fixed = scan_stack_words(stack_with({0xffffffff80800000ULL, 0xffffffffa0000010ULL,
                                                    0xffffffff81200008ULL}),
                                        bare, build_kallsyms_address_index(bare));
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].symbol, "do_syscall_64");
}

TEST(ProcExtras, KernelStackFileOfATask)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 182, .comm = "tv-threads"});
    const std::uint64_t stack = pk.alloc(kKernelStackSize, 4096);
    pk.set_task64(proc, "stack", stack);
    pk.put64(proc.task + pk.isf().offset("task_struct", "thread") + pk.isf().offset("thread_struct", "sp"),
             stack + 0x3e00);
    pk.put64(stack + 0x3e08, 0xffffffff81200024ULL);
    pk.put64(stack + 0x3e20, 0xffffffff81300000ULL);
    const KallsymsResult kallsyms = fake_kallsyms(true);
    const auto isf = pk.symbols();
    const auto view_ctx = pk.context();
    KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
    const std::string none = format_kstack(view, proc.record); // no kallsyms yet
    EXPECT_EQ(none, "; pid 182 (tv-threads) — no kernel stack readable\n"
                    "; (kernel task with no `stack` pointer, or direct-map unreadable)\n");
    view.kallsyms = &kallsyms;
    const std::string text = format_kstack(view, proc.record);
    EXPECT_NE(text.find(fmt::format("# stack base = {:#018x}, thread.sp = {:#018x}\n", stack, stack + 0x3e00)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# 2 unique kernel-text return addresses"), std::string::npos) << text;
    EXPECT_NE(text.find("  0x3e08  0xffffffff81200024  do_syscall_64 +0x24\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  0x3e20  0xffffffff81300000  entry_SYSCALL_64\n"), std::string::npos) << text;

    pk.set_task64(proc, "stack", 0);
    EXPECT_EQ(format_kstack(view, proc.record), none);
}

TEST(ProcExtras, ThreadsOfAGroup)
{
    ProcViewsKernel pk;
    auto leader = pk.add_process({.pid = 182, .comm = "tv-threads"});
    auto t1 = pk.add_process({.pid = 187, .comm = "tv-thr-0"});
    auto t2 = pk.add_process({.pid = 188, .comm = "0123456789abcdef"});
    const std::uint64_t head = signal_of(pk, leader) + pk.isf().offset("signal_struct", "thread_head");
    const std::uint64_t node_off = pk.isf().offset("task_struct", "thread_node");
    pk.put64(leader.task + node_off, t1.task + node_off);
    pk.put64(t1.task + node_off, t2.task + node_off);
    pk.put64(t2.task + node_off, head);
    // Threads share their leader's signal_struct, group_leader and mm, and
    // are on no children list (their sibling link points at itself).
    const std::uint64_t sibling_off = pk.isf().offset("task_struct", "sibling");
    for (const auto* t : {&t1, &t2}) {
        pk.set_task32(*t, "tgid", 182);
        pk.set_task64(*t, "signal", signal_of(pk, leader));
        pk.set_task64(*t, "group_leader", leader.task);
        pk.set_task64(*t, "mm", leader.mm);
        pk.put64(t->task + sibling_off, t->task + sibling_off);
        pk.put64(t->task + sibling_off + 8, t->task + sibling_off);
    }
    pk.set_task32(t1, "__state", 0x402);
    pk.set_task32(t2, "__state", 0x1);
    {
        const auto isf = pk.symbols();
        const auto view_ctx = pk.context();
        const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
        const auto threads = enumerate_threads(view, leader.record);
        ASSERT_EQ(threads.size(), 3u);
        EXPECT_EQ(threads[1].tid, 187u);
        EXPECT_EQ(threads[1].tgid, 182u);
        EXPECT_EQ(threads[2].comm, "0123456789abcdef");
        const std::string file = format_proc_threads(view, leader.record);
        EXPECT_NE(file.find("# 3 thread(s) total (incl. leader).\n"), std::string::npos);
        EXPECT_NE(file.find(fmt::format("     187  I (idle)                tv-thr-0                {:#018x}\n", t1.task)),
                  std::string::npos)
            << file;
    }
    // A thread id beyond the kernel's limit ends the list; a loop ends it too.
    pk.set_task32(t2, "pid", 0x400001);
    pk.put64(t1.task + node_off, leader.task + node_off);
    {
        const auto isf = pk.symbols();
        EXPECT_EQ(enumerate_threads(kernel_view_of(pk.layer(), *isf, pk.context()), leader.record).size(), 2u);
    }
    pk.put64(t1.task + node_off, t2.task + node_off);
    {
        const auto isf = pk.symbols();
        EXPECT_EQ(enumerate_threads(kernel_view_of(pk.layer(), *isf, pk.context()), leader.record).size(), 2u);
    }
    // No signal structure: the record itself.
    pk.set_task64(leader, "signal", 0);
    const auto isf = pk.symbols();
    const auto alone = enumerate_threads(kernel_view_of(pk.layer(), *isf, pk.context()), leader.record);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].tid, 182u);
    EXPECT_EQ(alone[0].comm, "tv-threads");
    EXPECT_STREQ(thread_state_word(0, 0), "R (running)");
    EXPECT_STREQ(thread_state_word(0x80, 0x20), "Z (zombie)");
    EXPECT_STREQ(thread_state_word(0x41, 0), "P (parked)");
}

TEST(ProcExtras, GlobalThreadsStartWithTheTotal)
{
    ProcViewsKernel pk;
    auto a = pk.add_process({.pid = 1, .ppid = 0, .comm = "init"});
    auto b = pk.add_process({.pid = 2, .ppid = 0, .comm = "kthreadd", .user = false});
    const auto isf = pk.symbols();
    const auto view_ctx = pk.context();
    KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
    const std::vector<Process> none;
    view.processes = &none;
    EXPECT_EQ(format_global_threads(view).rfind("# Total: 0 threads across 0 thread-group leaders\n#\n# /sys/", 0), 0u);
    const std::vector<Process> two = {a.record, b.record};
    view.processes = &two;
    const std::string text = format_global_threads(view);
    EXPECT_EQ(text.rfind("# Total: 2 threads across 2 thread-group leaders\n", 0), 0u) << text;
    EXPECT_NE(text.find("       2       2  R (running)             kthreadd\n"), std::string::npos) << text;
}

Process proc_of(std::uint32_t pid, std::uint32_t ppid, std::string comm)
{
    Process p;
    p.pid = pid;
    p.tgid = pid;
    p.ppid = ppid;
    p.comm = std::move(comm);
    return p;
}

std::string drawn(const PsTree& tree)
{
    std::string out;
    for (const auto& line : tree.lines)
        out += line.prefix + (line.last ? "\\-- " : "+-- ") + std::to_string(line.pid) + " " + line.comm + "\n";
    return out;
}

TEST(ProcExtras, TreeByParent)
{
    const std::vector<Process> list = {proc_of(500, 1, "c"), proc_of(1, 0, "a"), proc_of(3, 2, "e"),
                                       proc_of(400, 1, "b"), proc_of(2, 0, "d")};
    const PsTree tree = build_pstree(list);
    EXPECT_EQ(tree.roots, 2u);
    EXPECT_EQ(drawn(tree), "+-- 1 a\n|   +-- 400 b\n|   \\-- 500 c\n\\-- 2 d\n    \\-- 3 e\n");

    // Its own parent: a root drawn once. A pair that are each other's parent: not drawn.
    const PsTree odd = build_pstree({proc_of(7, 7, "self"), proc_of(8, 9, "x"), proc_of(9, 8, "y")});
    EXPECT_EQ(odd.processes, 3u);
    EXPECT_EQ(drawn(odd), "\\-- 7 self\n");

    // A chain of 70 is drawn down to level 64.
    std::vector<Process> chain;
    for (std::uint32_t pid = 1; pid <= 70; ++pid)
        chain.push_back(proc_of(pid, pid - 1, "p"));
    EXPECT_EQ(build_pstree(chain).lines.size(), 65u);
}

TEST(ProcExtras, TreeStaysBoundedOnCraftedParents)
{
    // Two tasks claim pid 5; one of them names 5 as its parent, and 6 is a
    // child of 5 whose own child claims pid 5 again: no pid is drawn below
    // itself.
    const std::vector<Process> loop = {proc_of(1, 0, "init"), proc_of(5, 1, "a"), proc_of(5, 5, "b"),
                                       proc_of(6, 5, "c"), proc_of(5, 6, "d")};
    const PsTree tree = build_pstree(loop);
    for (std::size_t i = 0; i < tree.lines.size(); ++i)
        for (std::size_t j = i + 1; j < tree.lines.size() && tree.lines[j].depth > tree.lines[i].depth; ++j)
            EXPECT_NE(tree.lines[j].pid, tree.lines[i].pid) << drawn(tree);
    EXPECT_LE(tree.lines.size(), 4 * loop.size() + 16);

    // Repeated pids at every level would double the drawing per level: it
    // is cut at four lines per process.
    std::vector<Process> doubled = {proc_of(1, 0, "init")};
    for (std::uint32_t level = 2; level < 40; ++level) {
        doubled.push_back(proc_of(level, level - 1, "x"));
        doubled.push_back(proc_of(level, level - 1, "y"));
    }
    const PsTree big = build_pstree(doubled);
    EXPECT_TRUE(big.cut);
    EXPECT_LE(big.lines.size(), 4 * doubled.size() + 16);
}

TEST(ProcExtras, PrintableCommandLines)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 147, .comm = "tv-dbserv"});
    constexpr std::uint64_t kStack = 0x7ffd00000000ULL;
    pk.map_user(proc, kStack, 0x4000);
    const auto set_args = [&](std::string_view bytes) {
        pk.write_user(proc, kStack + 0x100, bytes);
        pk.set_mm(proc, "arg_start", kStack + 0x100);
        pk.set_mm(proc, "arg_end", kStack + 0x100 + bytes.size());
        pk.set_mm(proc, "env_start", kStack + 0x100 + bytes.size());
        pk.set_mm(proc, "env_end", kStack + 0x200 + bytes.size());
    };
    auto kthread = pk.add_process({.pid = 2, .ppid = 0, .comm = "kthreadd", .user = false});
    const auto isf = pk.symbols();
    const auto view_ctx = pk.context();
    const KernelView view = kernel_view_of(pk.layer(), *isf, view_ctx);
    struct Case {
        std::string_view bytes;
        const char* printed;
    };
    const Case cases[] = {
        {"a\0b\0c\0"sv, "a b c"},
        {"x\ty\0"sv, "x y"},
        {"caf\xc3\xa9\0"sv, "caf\xc3\xa9"},
        {"a\x1b[2Jb\x9b\\\0"sv, "a\\x1b[2Jb\\x9b\\\\"},
        {"run \t\0"sv, "run"},
        {"\t\t\0"sv, ""},
    };
    for (const Case& c : cases) {
        set_args(c.bytes);
        EXPECT_EQ(printable_cmdline(view, proc.record), c.printed);
    }
    pk.set_mm(proc, "arg_end", kStack + 0x100); // empty range
    EXPECT_EQ(printable_cmdline(view, proc.record), "[tv-dbserv]");
    EXPECT_EQ(printable_cmdline(view, kthread.record), "[kthreadd]");
}

} // namespace
