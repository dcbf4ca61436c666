#include "linux/integrity/fork_copy.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace orvik::linux {

namespace {

// Task states a forker can be in while inside copy_process: running (or
// preempted), TASK_WAKING (woken, on its way back to a run queue), and
// the uninterruptible sleeps of its locks and allocations, killable or not.
constexpr std::array<std::uint32_t, 4> kForkerStates = {kTaskStateRunning, kTaskStateUninterruptible,
                                                        kTaskStateKillable, kTaskStateWaking};
// on_rq of a task queued to run (TASK_ON_RQ_QUEUED), as the running forker
// holds it.
constexpr std::uint32_t kOnRqQueued = 1;
// Bytes the top of a kernel stack may be kept free of (TOP_OF_KERNEL_STACK_PADDING:
// 0 on x86-64 to date, 16 on kernels that reserve it).
constexpr std::array<std::uint64_t, 2> kStackTopPaddings = {0, 16};
constexpr std::uint64_t kTaskCommBytes = 16;

// The words of a task that the judgement compares, read through the kernel
// reader; `problem` names the first that could not be read.
struct TaskImage {
    std::uint32_t state = 0, exit_state = 0, on_rq = 0, pid = 0, tgid = 0;
    std::optional<std::uint32_t> on_cpu; // kernels without SMP have none
    std::uint64_t stack = 0, mm = 0, signal = 0, group_leader = 0, start_time = 0, utime = 0, stime = 0;
    std::uint64_t runtime = 0, exec_start = 0, real_cred = 0, cred = 0, sp = 0;
    std::string comm;
    std::string problem;

    TaskImage(const KernelView& view, std::uint64_t task)
    {
        const KernelObject object(view, "task_struct", task);
        state = take(object.u32(object.offset("__state") ? "__state" : "state"));
        exit_state = take(object.u32("exit_state"));
        on_rq = take(object.u32("on_rq"));
        pid = take(object.u32("pid"));
        tgid = take(object.u32("tgid"));
        if (const KRead<std::uint32_t> cpu = object.u32("on_cpu"); !cpu.layout_missing())
            on_cpu = take(cpu);
        for (auto [member, out] : {std::pair<std::string_view, std::uint64_t*>{"stack", &stack},
                                   {"mm", &mm},
                                   {"signal", &signal},
                                   {"group_leader", &group_leader},
                                   {"start_time", &start_time},
                                   {"utime", &utime},
                                   {"stime", &stime},
                                   {"real_cred", &real_cred},
                                   {"cred", &cred}})
            *out = take(object.u64(member));
        const KRead<KernelObject> se = object.embedded("se", "sched_entity");
        runtime = se ? take(se->u64("sum_exec_runtime")) : fail(se);
        exec_start = se ? take(se->u64("exec_start")) : fail(se);
        const KRead<KernelObject> thread = object.embedded("thread", "thread_struct");
        sp = thread ? take(thread->u64("sp")) : fail(thread);
        comm = take(object.chars("comm", kTaskCommBytes));
    }

private:
    template <typename T>
    T take(const KRead<T>& read)
    {
        if (read)
            return *read;
        fail(read);
        return T{};
    }
    template <typename T>
    std::uint64_t fail(const KRead<T>& read)
    {
        if (problem.empty())
            problem = read.layout_missing() ? "the ISF lacks " + read.missing()
                                            : "a task's words could not be read at " + read.missing();
        return 0;
    }
};

// The ids of a cred, in member order; empty when it cannot be read.
std::optional<std::array<std::uint32_t, 8>> cred_ids(const KernelView& view, std::uint64_t cred)
{
    const KernelObject object(view, "cred", cred);
    std::array<std::uint32_t, 8> ids{};
    std::size_t i = 0;
    for (const std::string_view member : {"uid", "gid", "suid", "sgid", "euid", "egid", "fsuid", "fsgid"}) {
        const KRead<std::uint32_t> id = object.u32(member);
        if (!id)
            return std::nullopt;
        ids[i++] = *id;
    }
    return ids;
}

// The candidate's and the forker's words, weighed: definite failures make
// it no copy; evidence that could not be read leaves it unproven.
class Weighing {
public:
    void require(bool holds) { failed_ |= !holds; }
    void unproven(std::string why)
    {
        if (why_.empty())
            why_ = std::move(why);
    }
    bool failed() const { return failed_; }
    const std::string& why() const { return why_; }

private:
    bool failed_ = false;
    std::string why_;
};

// Its credentials are the forker's: the same cred (before copy_creds, or
// shared by a thread), or one with the same ids (made by prepare_creds
// from the forker's).
void weigh_creds(const KernelView& view, const TaskImage& copy, const TaskImage& forker, Weighing& w)
{
    const std::optional<std::array<std::uint32_t, 8>> theirs = cred_ids(view, forker.cred);
    for (const std::uint64_t cred : {copy.real_cred, copy.cred}) {
        if (cred == forker.cred || cred == forker.real_cred)
            continue;
        const std::optional<std::array<std::uint32_t, 8>> mine = cred_ids(view, cred);
        if (!mine || !theirs)
            w.unproven("a copy's or its forker's credentials could not be read");
        else
            w.require(*mine == *theirs);
    }
}

// Whether `sp` lies inside the kernel stack at `stack`.
bool inside_stack(std::uint64_t sp, std::uint64_t stack, const ForkEvidence& evidence)
{
    return stack != 0 && sp >= stack && sp - stack < evidence.stack_size;
}

// Its saved stack pointer is a copy's: inside the forker's stack, or (once
// copy_thread ran, after sched_fork) at the fork frame on top of its own.
void weigh_stack_pointer(const TaskImage& copy, const TaskImage& forker, bool scheduled,
                         const ForkEvidence& evidence, Weighing& w)
{
    if (inside_stack(copy.sp, forker.stack, evidence))
        return;
    if (!scheduled) {
        w.require(false);
        return;
    }
    if (evidence.fork_frame_size == 0) {
        w.unproven("the ISF lacks the size of struct fork_frame");
        return;
    }
    bool at_frame = false;
    for (const std::uint64_t padding : kStackTopPaddings)
        at_frame |= copy.sp == copy.stack + evidence.stack_size - padding - evidence.fork_frame_size;
    w.require(at_frame);
}

// As the running forker was copied: runnable, queued and on a CPU.
void weigh_copied_running(const TaskImage& copy, Weighing& w)
{
    w.require(copy.state == kTaskStateRunning && copy.exit_state == 0 && copy.on_rq == kOnRqQueued &&
              copy.on_cpu.value_or(1) == 1);
}

// A copy with the forker's kernel stack (fork_copy.hpp): the running
// forker's bytes, its saved stack pointer too inside the forker's stack
// (switched to, it would run there), and what the forker keeps for its
// whole life. Whatever the forker did since (slept, renamed itself,
// changed its credentials, exec'd) is not asked about.
void weigh_unstacked(const TaskImage& copy, const TaskImage& forker, const ForkEvidence& evidence, Weighing& w)
{
    weigh_copied_running(copy, w);
    // __switch_to_asm saves it 8-aligned, after pushing the frame it pops
    // again.
    w.require(inside_stack(copy.sp, forker.stack, evidence) && copy.sp % 8 == 0);
    w.require(copy.pid == forker.pid && copy.tgid == forker.tgid && copy.signal == forker.signal &&
              copy.start_time == forker.start_time);
    w.require(copy.utime <= forker.utime && copy.stime <= forker.stime && copy.runtime <= forker.runtime);
}

// A copy caught inside arch_dup_task_struct's byte copy of the running
// forker (fork_copy.hpp): copied as far as past its credentials, the tail,
// its saved stack pointer with it, not yet reached. The forker is inside
// that copy now: running, or preempted and still queued to run.
void weigh_mid_copy(const KernelView& view, const TaskImage& copy, std::uint64_t forker, const TaskImage& theirs,
                    const ForkEvidence& evidence, Weighing& w)
{
    weigh_copied_running(copy, w);
    // Words the forker keeps while it copies itself; its CPU times and run
    // time only grow.
    w.require(copy.pid == theirs.pid && copy.tgid == theirs.tgid && copy.mm == theirs.mm &&
              copy.group_leader == theirs.group_leader && copy.start_time == theirs.start_time &&
              copy.real_cred == theirs.real_cred && copy.cred == theirs.cred);
    w.require(copy.utime <= theirs.utime && copy.stime <= theirs.stime && copy.runtime <= theirs.runtime);
    w.require(theirs.state == kTaskStateRunning && theirs.exit_state == 0);
    if (w.failed())
        return;
    if (evidence.run_queues == nullptr) {
        w.unproven("the run queues were not read");
        return;
    }
    const RunQueues& queues = *evidence.run_queues;
    const KvaTranslation at = kva_translate(view, forker);
    if (at.ok && queues.runs_or_waits(at.pa))
        return;
    if (!at.ok)
        w.unproven(fmt::format("the forker at {:#x} could not be placed in physical memory", forker));
    else if (!queues.whole())
        w.unproven("the run queues could not be read whole: " + queues.problem());
    else
        w.require(false);
}

// The words copy_process has not yet changed, or has changed as it does.
void weigh_progress(const TaskImage& copy, const TaskImage& forker, Weighing& w)
{
    if (copy.state == kTaskStateNew) {
        // sched_fork ran: __sched_fork zeroed the scheduler words, and the
        // CPU times were zeroed before it.
        w.require(copy.on_rq == 0 && copy.runtime == 0 && copy.exec_start == 0 && copy.utime == 0 &&
                  copy.stime == 0 && copy.start_time >= forker.start_time);
        // Its own stack was allocated long before (in dup_task_struct).
        w.require(copy.stack != 0 && copy.stack != forker.stack);
        return;
    }
    // As the running forker left it (__sched_fork may have zeroed on_rq and
    // the run time already, its TASK_NEW not yet written): alloc_pid,
    // copy_mm, copy_signal and the start time all come after sched_fork.
    w.require(copy.state == kTaskStateRunning && (copy.on_rq == kOnRqQueued || copy.on_rq == 0) &&
              copy.on_cpu.value_or(1) == 1 && copy.stack != 0);
    w.require(copy.pid == forker.pid && copy.tgid == forker.tgid && copy.mm == forker.mm &&
              copy.signal == forker.signal && copy.group_leader == forker.group_leader &&
              copy.start_time == forker.start_time);
}

// The task that the struct pid at `pid` names as using it as its PID
// (pid->tasks[PIDTYPE_PID].first, a task's pid_links[PIDTYPE_PID]), as the
// address of that hlist node: 0 when none does; empty when it cannot be
// read.
std::optional<std::uint64_t> pid_user_link(const KernelView& view, const TaskLayout& layout, std::uint64_t pid)
{
    if (!layout.pid_tasks)
        return std::nullopt;
    return kva_read_u64(view, pid + *layout.pid_tasks);
}

// Whether the run queues hold the candidate; unproven when they could not
// be read whole and do not.
void weigh_run_queues(const CarvedTask& task, const ForkEvidence& evidence, Weighing& w)
{
    if (evidence.run_queues == nullptr) {
        w.unproven("the run queues were not read");
        return;
    }
    const RunQueues& queues = *evidence.run_queues;
    if (queues.holds(task.pa)) {
        w.require(false);
        return;
    }
    if (!queues.whole())
        w.unproven("the run queues could not be read whole: " + queues.problem());
}

ForkCopy standing(CopyStanding standing, std::uint64_t forker, const Weighing& w)
{
    if (w.failed())
        return {};
    if (!w.why().empty())
        return {CopyStanding::Unproven, forker, w.why()};
    return {standing, forker, {}};
}

} // namespace

ForkEvidence fork_evidence(const KernelView& view, const RunQueues* run_queues, const SystemRam* ram)
{
    ForkEvidence evidence;
    evidence.run_queues = run_queues;
    evidence.ram = ram;
    evidence.stack_size = kernel_stack_size(view);
    if (const std::optional<StructLayout> frame = find_layout(view, "fork_frame"))
        evidence.fork_frame_size = frame->size();
    if (const std::optional<StructLayout> task = find_layout(view, "task_struct"))
        evidence.task_size = task->size();
    return evidence;
}

ForkCopy fork_copy(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                   const ForkEvidence& evidence)
{
    const TaskWords& words = task.words;
    if (task.va == 0 || !words.state || !words.exit_state || *words.exit_state != 0 || !words.thread_pid ||
        *words.thread_pid == 0 || !layout.pid_links)
        return {};
    const bool refused = *words.state == kTaskStateDead;
    if (!refused && *words.state != kTaskStateNew && *words.state != 0)
        return {};
    // A copy is on no run queue and no CPU: one there is none, whatever its
    // forker (which need not be read for that).
    if (evidence.run_queues != nullptr && evidence.run_queues->holds(task.pa))
        return {};
    // Its struct pid is the forker's, which names the forker (or, for a
    // refused copy, whatever that memory names once the forker is gone),
    // never the copy itself.
    const std::optional<std::uint64_t> user = pid_user_link(view, layout, *words.thread_pid);
    if (!user || *user == task.va + *layout.pid_links)
        return {};
    const std::uint64_t forker = *user > *layout.pid_links ? *user - *layout.pid_links : 0;
    // A task lies whole in the machine's RAM: a struct pid naming one that
    // does not names no forker.
    const bool forker_nowhere = forker != 0 && evidence.ram != nullptr &&
                                place_kernel_object(view, *evidence.ram, forker, evidence.task_size) ==
                                    RamPlace::NotInRam;
    Weighing w;
    if (refused) {
        // put_task_stack released its stack; it never ran do_exit.
        w.require(words.stack && *words.stack == 0);
        if (!w.failed())
            weigh_run_queues(task, evidence, w);
        // An unproven refused copy names no forker: it is no copy in the
        // making of one. Nor does one whose struct pid names no task (the
        // forker gone, its struct pid's memory reused): the refusal is told
        // without it.
        return standing(CopyStanding::Refused, w.why().empty() && !forker_nowhere ? forker : 0, w);
    }
    // The forker of a copy in the making is inside the fork: alive, its
    // struct pid naming it. An unstacked copy is judged against its forker
    // too: without one it is no copy of anything.
    if (forker == 0 || forker_nowhere)
        return {};
    const TaskImage copy(view, task.va);
    const TaskImage theirs(view, forker);
    if (!copy.problem.empty() || !theirs.problem.empty()) {
        w.unproven(!copy.problem.empty() ? copy.problem : theirs.problem);
        return standing(CopyStanding::InMaking, forker, w);
    }
    // Never given a stack of its own: judged as such a copy alone, whatever
    // the forker does now.
    if (copy.stack != 0 && copy.stack == theirs.stack) {
        if (copy.sp == 0)
            weigh_mid_copy(view, copy, forker, theirs, evidence, w);
        else
            weigh_unstacked(copy, theirs, evidence, w);
        if (!w.failed())
            weigh_run_queues(task, evidence, w);
        // An unproven one names no forker: it is no copy in the making.
        ForkCopy judged = standing(CopyStanding::Unstacked, w.why().empty() ? forker : 0, w);
        judged.mid_copy = copy.sp == 0 && judged.standing == CopyStanding::Unstacked;
        return judged;
    }
    w.require(copy.exit_state == 0 && theirs.exit_state == 0);
    w.require(std::find(kForkerStates.begin(), kForkerStates.end(), theirs.state) != kForkerStates.end());
    w.require(copy.comm == theirs.comm);
    w.require(copy.utime <= theirs.utime && copy.stime <= theirs.stime && copy.runtime <= theirs.runtime);
    weigh_progress(copy, theirs, w);
    weigh_stack_pointer(copy, theirs, copy.state == kTaskStateNew, evidence, w);
    if (!w.failed())
        weigh_creds(view, copy, theirs, w);
    if (!w.failed())
        weigh_run_queues(task, evidence, w);
    return standing(CopyStanding::InMaking, forker, w);
}

} // namespace orvik::linux
