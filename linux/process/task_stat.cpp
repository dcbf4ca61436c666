#include "linux/process/task_stat.hpp"

#include "linux/process/mm_counters.hpp"
#include "linux/process/task_cputime.hpp"
#include "linux/process/task_state.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kPageSize = 4096;
// The kernel stack of an x86-64 task; its user registers sit at the top.
constexpr std::uint64_t kThreadSize = 16 * 1024;
// Bits of task_struct.flags that let stat show the user stack and
// instruction pointers: exiting, no longer dumped, dumped core.
constexpr std::uint64_t kTaskExitingOrDumped = 0x4 | 0x8 | 0x200;
// signal_struct.flags: job-control stop in effect, group exit in progress.
constexpr std::uint32_t kSignalStopStopped = 0x1;
constexpr std::uint32_t kSignalGroupExit = 0x4;
// Process-group and session slots of signal_struct.pids.
constexpr std::uint64_t kPidTypePgid = 2;
constexpr std::uint64_t kPidTypeSid = 3;
// The old stat signal fields show signals 1 to 31 only.
constexpr unsigned kStatSignals = 31;
constexpr std::uint64_t kStatSignalMask = 0x7fffffff;
constexpr std::uint64_t kSigIgn = 1;
// Task priorities: 0..99 real-time, 100..139 normal (nice -20..19).
constexpr std::int64_t kMaxRtPrio = 100;
constexpr std::int64_t kDefaultPrio = 120;

// Reads members of one structure in a fixed order: a member the ISF lacks
// reads as 0, and so does every member asked for after it.
class FieldGroup {
public:
    FieldGroup(const KernelView& view, const char* type, std::uint64_t base) : object_(view, type, base) {}

    std::uint64_t u64(const char* field)
    {
        if (broken_)
            return 0;
        const KRead<std::uint64_t> value = object_.u64(field);
        if (value.layout_missing()) {
            broken_ = true;
            return 0;
        }
        return value.value_or(0);
    }

private:
    KernelObject object_;
    bool broken_ = false;
};

// The number of a struct pid in the initial namespace (numbers[0].nr); 0 for
// no pid, as the kernel shows it; empty when unreadable.
std::optional<std::int64_t> pid_number(const KernelView& view, std::uint64_t pid_va)
{
    if (pid_va == 0)
        return 0;
    const KernelObject pid(view, "pid", pid_va);
    const KRead<std::uint64_t> numbers = pid.member_address("numbers");
    if (!numbers)
        return std::nullopt;
    const KRead<std::int32_t> nr = KernelObject(view, "upid", *numbers).i32("nr");
    if (!nr)
        return std::nullopt;
    return *nr;
}

// The number of the struct pid in slot `type` of signal_struct.pids.
std::optional<std::int64_t> signal_pid_number(const KernelView& view, const KernelObject& signal, std::uint64_t type)
{
    const KRead<std::uint64_t> pids = signal.member_address("pids");
    if (!pids)
        return std::nullopt;
    const auto pid = kva_read_u64(view, *pids + 8 * type);
    if (!pid)
        return std::nullopt;
    return pid_number(view, *pid);
}

// The device number the kernel encodes for user space (new_encode_dev).
std::uint32_t encode_device(std::uint32_t major, std::uint32_t minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The terminal's foreground process group (a struct pid pointer). Since
// 5.17 it sits in `ctrl`, a member whose struct has no name of its own, so
// the ISF names that struct as its maker chose ("unnamed_<hash>" from
// DWARF, "unnamed_<id>" from BTF): it is read through the member's own
// type, whatever it is called. Older kernels keep `pgrp` in the tty itself.
KRead<std::uint64_t> foreground_group(const KernelObject& tty)
{
    const FieldInfo* ctrl = tty.layout() ? tty.layout()->field("ctrl") : nullptr;
    if (ctrl == nullptr || ctrl->kind != "struct" || ctrl->type.empty())
        return tty.u64("pgrp");
    const KRead<KernelObject> inner = tty.embedded("ctrl", ctrl->type);
    if (!inner)
        return KRead<std::uint64_t>::from(inner);
    return inner->u64("pgrp");
}

// tty_nr and tpgid of the controlling terminal at `tty_va` (non-zero).
void read_terminal(const KernelView& view, std::uint64_t tty_va, TaskStat& stat)
{
    const KernelObject tty(view, "tty_struct", tty_va);
    const KRead<KernelObject> driver = tty.deref("driver", "tty_driver");
    const KRead<std::int32_t> index = tty.i32("index");
    if (driver && index) {
        const KRead<std::int32_t> major = driver->i32("major");
        const KRead<std::int32_t> minor_start = driver->i32("minor_start");
        if (major && minor_start) {
            // MKDEV(major, minor_start) + index, then split again.
            const std::uint32_t dev = ((static_cast<std::uint32_t>(*major) << 20) |
                                       static_cast<std::uint32_t>(*minor_start)) +
                                      static_cast<std::uint32_t>(*index);
            stat.tty_nr = encode_device(dev >> 20, dev & 0xfffff);
        }
    }
    if (const KRead<std::uint64_t> pgrp = foreground_group(tty))
        if (const auto nr = pid_number(view, *pgrp))
            stat.tpgid = *nr;
}

// The first word of a sigset_t member of the task.
std::uint64_t first_signal_word(const KernelObject& set)
{
    return set.u64("sig").value_or(0);
}

// Ignored and caught signals (1 to 31) from the task's signal handlers.
void read_signal_actions(const KernelView& view, std::uint64_t sighand_va, TaskStat& stat)
{
    const KernelObject sighand(view, "sighand_struct", sighand_va);
    const KRead<std::uint64_t> action = sighand.member_address("action");
    const auto k_sigaction = find_layout(view, "k_sigaction");
    const auto sigaction = find_layout(view, "sigaction");
    if (!action || !k_sigaction || !sigaction)
        return;
    const auto sa = k_sigaction->offset("sa");
    const auto handler = sigaction->offset("sa_handler");
    const std::uint64_t stride = k_sigaction->size();
    // A layout that does not hold a handler word in each entry is no layout.
    if (!sa || !handler || stride == 0 || stride > 256 || *sa + *handler + 8 > stride)
        return;
    std::vector<std::uint8_t> entries(stride * kStatSignals);
    if (!kva_read(view, *action, entries.data(), entries.size()))
        return;
    for (unsigned i = 0; i < kStatSignals; ++i) {
        std::uint64_t value = 0;
        std::memcpy(&value, entries.data() + i * stride + *sa + *handler, 8);
        if (value == kSigIgn)
            stat.sigignore |= 1ULL << i;
        else if (value != 0)
            stat.sigcatch |= 1ULL << i;
    }
}

// The user stack and instruction pointers saved at the top of the task's
// kernel stack.
void read_user_registers(const KernelView& view, const KernelObject& task, TaskStat& stat)
{
    const auto regs = find_layout(view, "pt_regs");
    const std::uint64_t stack = task.u64("stack").value_or(0);
    if (!regs || stack == 0 || regs->size() == 0 || regs->size() > kThreadSize)
        return;
    const KernelObject frame(view, "pt_regs", stack + kThreadSize - regs->size());
    stat.kstk_eip = frame.u64("ip").value_or(0);
    stat.kstk_esp = frame.u64("sp").value_or(0);
}

// What the kernel reads from the signal structure under the sighand lock,
// the group's fault counts and the stats totals.
void read_signal_group(const KernelView& view, const KernelObject& task, const KernelObject& signal, TaskStat& stat)
{
    if (const auto pgrp = signal_pid_number(view, signal, kPidTypePgid))
        stat.pgrp = *pgrp;
    if (const auto session = signal_pid_number(view, signal, kPidTypeSid))
        stat.session = *session;

    const KRead<std::uint64_t> tty = signal.u64("tty");
    if (tty && *tty == 0) {
        stat.tty_nr = 0;
        stat.tpgid = -1;
    } else if (tty) {
        read_terminal(view, *tty, stat);
    }

    const std::int32_t threads = signal.i32("nr_threads").value_or(0);
    if (threads > 0 && static_cast<std::uint64_t>(threads) <= kMaxGroupThreads)
        stat.num_threads = threads;

    // rlim[RLIMIT_RSS].rlim_cur
    if (const KRead<std::uint64_t> rlim = signal.member_address("rlim"))
        stat.rsslim = kva_read_u64(view, *rlim + 5 * 16).value_or(0);

    const std::uint32_t flags = signal.u32("flags").value_or(0);
    if ((flags & (kSignalGroupExit | kSignalStopStopped)) != 0)
        if (const KRead<std::int32_t> code = signal.i32("group_exit_code"))
            stat.exit_code = *code;

    stat.cminflt = signal.u64("cmin_flt").value_or(0);
    stat.cmajflt = signal.u64("cmaj_flt").value_or(0);
    stat.cutime = static_cast<std::int64_t>(nsec_to_clock_ticks(signal.u64("cutime").value_or(0)));
    stat.cstime = static_cast<std::int64_t>(nsec_to_clock_ticks(signal.u64("cstime").value_or(0)));
    stat.cguest_time = static_cast<std::int64_t>(nsec_to_clock_ticks(signal.u64("cgtime").value_or(0)));

    // The group's own totals (threads that have exited) plus every live thread.
    std::uint64_t min_flt = signal.u64("min_flt").value_or(0);
    std::uint64_t maj_flt = signal.u64("maj_flt").value_or(0);
    std::uint64_t gtime = signal.u64("gtime").value_or(0);
    bool walked = false;
    if (const KRead<std::uint64_t> head = signal.member_address("thread_head")) {
        const KernelListResult result = walk_kernel_list(
            view, *head, "task_struct", "thread_node",
            [&](const KernelObject& thread) {
                min_flt += thread.u64("min_flt").value_or(0);
                maj_flt += thread.u64("maj_flt").value_or(0);
                gtime += thread.u64("gtime").value_or(0);
                return WalkStep::Continue;
            },
            kMaxGroupThreads);
        walked = result.missing.empty() && result.walk.visited > 0;
    }
    if (!walked) {
        min_flt += task.u64("min_flt").value_or(0);
        maj_flt += task.u64("maj_flt").value_or(0);
        gtime += task.u64("gtime").value_or(0);
    }
    stat.minflt = min_flt;
    stat.majflt = maj_flt;
    stat.guest_time = nsec_to_clock_ticks(gtime);
}

} // namespace

TaskStat collect_task_stat(const KernelView& view, const Process& process)
{
    TaskStat stat;
    stat.pid = process.pid;
    stat.comm = process.comm;
    stat.ppid = process.ppid;

    const KernelObject task(view, "task_struct", process.task_va);
    const auto state_word = read_task_state_word(view, process.task_va);
    if (const auto index = read_task_state_index(view, process.task_va))
        stat.state = task_state_letter(*index);

    stat.flags = task.u32("flags").value_or(0);
    if (const KRead<std::int32_t> prio = task.i32("prio"))
        stat.priority = *prio - kMaxRtPrio;
    if (const KRead<std::int32_t> static_prio = task.i32("static_prio"))
        stat.nice = *static_prio - kDefaultPrio;
    stat.exit_signal = task.i32("exit_signal").value_or(0);
    stat.exit_code = task.i32("exit_code").value_or(0);
    stat.rt_priority = task.u32("rt_priority").value_or(0);
    stat.policy = task.u32("policy").value_or(0);
    // task_cpu(): thread_info.cpu where the thread info lives in the task.
    KRead<std::uint32_t> cpu = KRead<std::uint32_t>::failure(KReadError::MissingField, "task_struct.thread_info");
    if (const KRead<KernelObject> info = task.embedded("thread_info", "thread_info"))
        cpu = info->u32("cpu");
    if (cpu.layout_missing())
        cpu = task.u32("cpu");
    stat.processor = cpu.value_or(0);

    if (const KRead<KernelObject> pending = task.embedded("pending", "sigpending"))
        if (const KRead<KernelObject> set = pending->embedded("signal", "sigset_t"))
            stat.signal = first_signal_word(*set) & kStatSignalMask;
    if (const KRead<KernelObject> blocked = task.embedded("blocked", "sigset_t"))
        stat.blocked = first_signal_word(*blocked) & kStatSignalMask;

    if (const KRead<KernelObject> delays = task.deref("delays", "task_delay_info"))
        stat.blkio_ticks = nsec_to_clock_ticks(delays->u64("blkio_delay").value_or(0));

    // Without a signal-handler structure the task has been released: the
    // kernel then reports no parent, group, session or threads.
    const KRead<std::uint64_t> sighand = task.u64("sighand");
    if (sighand && *sighand == 0) {
        stat.ppid = 0;
        stat.pgrp = -1;
        stat.session = -1;
        stat.tpgid = -1;
        stat.num_threads = 0;
    } else {
        if (sighand)
            read_signal_actions(view, *sighand, stat);
        if (const KRead<KernelObject> signal = task.deref("signal", "signal_struct"))
            read_signal_group(view, task, *signal, stat);
        else {
            stat.minflt = task.u64("min_flt").value_or(0);
            stat.majflt = task.u64("maj_flt").value_or(0);
            stat.guest_time = nsec_to_clock_ticks(task.u64("gtime").value_or(0));
        }
    }

    // /proc shows a wait channel flag for a sleeping single-threaded group.
    if (state_word && *state_word != 0 && stat.num_threads < 2)
        stat.wchan = 1;

    if (process.mm != 0) {
        FieldGroup mm(view, "mm_struct", process.mm);
        stat.vsize = mm.u64("total_vm") * kPageSize;
        stat.start_code = mm.u64("start_code");
        stat.end_code = mm.u64("end_code");
        stat.start_stack = mm.u64("start_stack");
        stat.arg_start = mm.u64("arg_start");
        stat.arg_end = mm.u64("arg_end");
        stat.env_start = mm.u64("env_start");
        stat.env_end = mm.u64("env_end");
        stat.start_data = mm.u64("start_data");
        stat.end_data = mm.u64("end_data");
        stat.start_brk = mm.u64("start_brk");
        stat.rss = read_rss_counters(view, process.mm).resident();
        if ((stat.flags & kTaskExitingOrDumped) != 0)
            read_user_registers(view, task, stat);
    }

    // Start time since boot (suspend included, as /proc counts it).
    KRead<std::uint64_t> start = task.u64("start_boottime");
    if (start.layout_missing())
        start = task.u64("start_time");
    stat.start_time = nsec_to_clock_ticks(start.value_or(0));

    std::uint64_t utime_ns = 0, stime_ns = 0;
    if (const auto group = read_group_cputime(view, process.task_va)) {
        utime_ns = group->utime_ns;
        stime_ns = group->stime_ns;
    } else {
        FieldGroup times(view, "task_struct", process.task_va);
        utime_ns = times.u64("utime");
        stime_ns = times.u64("stime");
    }
    stat.utime = nsec_to_clock_ticks(utime_ns);
    stat.stime = nsec_to_clock_ticks(stime_ns);
    return stat;
}

std::string format_task_stat(const TaskStat& s)
{
    return fmt::format("{} ({}) {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} 0 {} {} {} {} {} {} {} {} {} "
                       "{} {} {} {} {} 0 0 {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n",
                       s.pid, s.comm, s.state, s.ppid, s.pgrp, s.session, s.tty_nr, s.tpgid, s.flags, s.minflt,
                       s.cminflt, s.majflt, s.cmajflt, s.utime, s.stime, s.cutime, s.cstime, s.priority, s.nice,
                       s.num_threads, s.start_time, s.vsize, s.rss, s.rsslim, s.start_code, s.end_code,
                       s.start_stack, s.kstk_esp, s.kstk_eip, s.signal, s.blocked, s.sigignore, s.sigcatch, s.wchan,
                       s.exit_signal, s.processor, s.rt_priority, s.policy, s.blkio_ticks, s.guest_time,
                       s.cguest_time, s.start_data, s.end_data, s.start_brk, s.arg_start, s.arg_end, s.env_start,
                       s.env_end, s.exit_code);
}

} // namespace orvik::linux
