#include "linux/integrity/fork_copy.hpp"

#include "base/list_walk.hpp"
#include "linux/process/task_list_gap.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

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
// A queued rwlock (qrwlock) held for write: the low byte of its count is
// _QW_LOCKED; readers that wait add to the bytes above it.
constexpr std::uint32_t kRwlockWriterByte = 0xff;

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

// Its saved stack pointer at the fork frame copy_thread lays on top of its
// own stack.
void weigh_fork_frame(const TaskImage& copy, const ForkEvidence& evidence, Weighing& w)
{
    if (evidence.fork_frame_size == 0) {
        w.unproven("the ISF lacks the size of struct fork_frame");
        return;
    }
    bool at_frame = false;
    for (const std::uint64_t padding : kStackTopPaddings)
        at_frame |= copy.sp == copy.stack + evidence.stack_size - padding - evidence.fork_frame_size;
    w.require(at_frame);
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
    weigh_fork_frame(copy, evidence, w);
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

// Whether the forker at `forker` is where a task inside fork is: running on
// a CPU, or (`may_wait`: preempted there) still queued to run; unproven
// when it could not be placed or the run queues could not be read whole.
void weigh_forker_scheduled(const KernelView& view, std::uint64_t forker, bool may_wait, const ForkEvidence& evidence,
                            Weighing& w)
{
    if (evidence.run_queues == nullptr) {
        w.unproven("the run queues were not read");
        return;
    }
    const RunQueues& queues = *evidence.run_queues;
    const KvaTranslation at = kva_translate(view, forker);
    if (at.ok && (may_wait ? queues.runs_or_waits(at.pa) : queues.running.count(at.pa) != 0))
        return;
    if (!at.ok)
        w.unproven(fmt::format("the forker at {:#x} could not be placed in physical memory", forker));
    else if (!queues.whole())
        w.unproven("the run queues could not be read whole: " + queues.problem());
    else
        w.require(false);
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
    weigh_forker_scheduled(view, forker, /*may_wait=*/true, evidence, w);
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
    if (queues.surely_holds(task.pa)) {
        w.require(false);
        return;
    }
    // A stale link of a queue read while the kernel changed it may lead
    // into the memory a fresh copy took: not held, but not shown to be off
    // every queue either.
    if (!queues.whole())
        w.unproven("the run queues could not be read whole: " + queues.problem());
}

// A list_head (or hlist_node) of a task: where it lies and its two words.
struct Link {
    std::uint64_t at = 0, next = 0, prev = 0;
    bool self() const { return next == at && prev == at; }
};

// The words of a copy being linked in that TaskImage does not hold;
// `problem` names the first that could not be read.
struct LinkingImage {
    Link tasks, sibling, children, cg_list, thread_group, pid_link;
    std::uint64_t real_parent = 0, nvcsw = 0, nivcsw = 0;
    std::string problem;

    LinkingImage(const KernelView& view, const TaskLayout& layout, std::uint64_t task)
    {
        const KernelObject object(view, "task_struct", task);
        for (auto [member, out] : {std::pair<std::string_view, Link*>{"tasks", &tasks},
                                   {"sibling", &sibling},
                                   {"children", &children},
                                   {"cg_list", &cg_list},
                                   {"thread_group", &thread_group}}) {
            const KRead<std::uint64_t> at = object.member_address(member);
            // A kernel without cgroups has no css_set lists to be on.
            if (!at && at.layout_missing() && member == "cg_list")
                continue;
            if (!at)
                fail(at.layout_missing() ? "the ISF lacks " + at.missing() : at.missing());
            else
                *out = link_at(view, *at);
        }
        if (layout.pid_links)
            pid_link = link_at(view, task + *layout.pid_links);
        else
            fail("the ISF lacks task_struct.pid_links");
        for (auto [member, out] : {std::pair<std::string_view, std::uint64_t*>{"real_parent", &real_parent},
                                   {"nvcsw", &nvcsw},
                                   {"nivcsw", &nivcsw}}) {
            const KRead<std::uint64_t> word = object.u64(member);
            if (word)
                *out = *word;
            else
                fail(word.layout_missing() ? "the ISF lacks " + word.missing()
                                           : "a task's words could not be read at " + word.missing());
        }
    }

private:
    void fail(std::string why)
    {
        if (problem.empty())
            problem = std::move(why);
    }
    Link link_at(const KernelView& view, std::uint64_t at)
    {
        const std::optional<std::uint64_t> next = kva_read_u64(view, at);
        const std::optional<std::uint64_t> prev = kva_read_u64(view, at + 8);
        if (!next || !prev)
            fail(fmt::format("a task's words could not be read at {:#x}", at));
        return {at, next.value_or(0), prev.value_or(0)};
    }
};

// tasklist_lock is held for write, as only a writer inside it holds it
// (copy_process linking a copy in, or an exit releasing a task).
void weigh_tasklist_lock(const KernelView& view, Weighing& w)
{
    const std::uint64_t lock = resolve_symbol_address(view, "tasklist_lock");
    if (lock == 0) {
        w.unproven("the symbols do not place tasklist_lock");
        return;
    }
    // Its count is the first word of rwlock_t, with or without lock
    // debugging.
    const std::optional<std::uint32_t> count = kva_read_u32(view, lock);
    if (!count) {
        w.unproven(fmt::format("tasklist_lock at {:#x} could not be read", lock));
        return;
    }
    w.require((*count & kRwlockWriterByte) == kRwlockWriterByte);
}

// Its task-list links are the forker's as the byte copy took them (the
// forker's own may have moved since, as its neighbours forked or exited
// before the lock was taken): neither its own link nor list_del's poison,
// and no task on the list points at it.
void weigh_off_task_list(const KernelView& view, const Link& tasks, Weighing& w)
{
    w.require(tasks.next != tasks.at && tasks.prev != tasks.at && !is_list_poison_link(tasks.next) &&
              !is_list_poison_link(tasks.prev));
    if (w.failed())
        return;
    // A word the dump lacks points at nothing.
    w.require(kva_read_u64(view, tasks.next + 8).value_or(0) != tasks.at &&
              kva_read_u64(view, tasks.prev).value_or(0) != tasks.at);
}

// The task at `forker` as the forker of a copy being linked in
// (fork_copy.hpp): inside the fork with tasklist_lock taken and interrupts
// off, so TASK_RUNNING and running on a CPU; the copy's name and
// credentials its, started no later than the copy.
void weigh_linking_forker(const KernelView& view, const TaskImage& copy, std::uint64_t forker,
                          const ForkEvidence& evidence, Weighing& w)
{
    const TaskImage theirs(view, forker);
    if (!theirs.problem.empty()) {
        w.unproven(theirs.problem);
        return;
    }
    w.require(theirs.state == kTaskStateRunning && theirs.exit_state == 0 && theirs.on_cpu.value_or(1) == 1);
    w.require(copy.comm == theirs.comm && copy.start_time >= theirs.start_time);
    // A group, signal_struct and stack of its own.
    w.require(copy.signal != theirs.signal && copy.stack != theirs.stack && copy.tgid != theirs.tgid);
    if (w.failed())
        return;
    weigh_creds(view, copy, theirs, w);
    if (w.failed())
        return;
    weigh_forker_scheduled(view, forker, /*may_wait=*/false, evidence, w);
}

// The tasks that may be forking the copy whose real parent is
// `real_parent`: that parent, then (CLONE_PARENT) each task a CPU runs
// whose real parent is the same, in address order.
std::vector<std::uint64_t> linking_forkers(const KernelView& view, std::uint64_t copy, std::uint64_t real_parent,
                                           const ForkEvidence& evidence)
{
    std::vector<std::uint64_t> out = {real_parent};
    if (evidence.run_queues == nullptr || view.kernel == nullptr || view.kernel->direct_map_base == 0)
        return out;
    std::vector<std::uint64_t> running;
    for (const std::uint64_t pa : evidence.run_queues->running) {
        const std::uint64_t task = view.kernel->direct_map_base + pa;
        if (task != copy && task != real_parent &&
            KernelObject(view, "task_struct", task).u64("real_parent").value_or(0) == real_parent)
            running.push_back(task);
    }
    std::sort(running.begin(), running.end());
    out.insert(out.end(), running.begin(), running.end());
    return out;
}

// A refused copy's words that say no run queue held it when they were
// read: no stack (which no queued task lacks: the scheduler would switch
// to it), on_rq 0 and not on a CPU. A queue that names such memory was read
// at another moment than those words, after a newer task took the memory
// and was queued, or is damaged. A queued task dressed so (four words)
// would run without a stack word, and its TASK_DEAD would free it at its
// next switch away.
bool refused_off_every_queue(const KernelView& view, const CarvedTask& task)
{
    const KernelObject object(view, "task_struct", task.va);
    const KRead<std::int32_t> on_rq = object.i32("on_rq");
    const KRead<std::int32_t> on_cpu = object.i32("on_cpu");
    return task.words.stack && *task.words.stack == 0 && on_rq && *on_rq == 0 && (!on_cpu || *on_cpu == 0);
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
    // forker (which need not be read for that). One that only a queue which
    // could not be walked whole reached is weighed (weigh_run_queues).
    if (evidence.run_queues != nullptr && evidence.run_queues->surely_holds(task.pa)) {
        if (refused && refused_off_every_queue(view, task))
            return {CopyStanding::Unproven, 0,
                    "a run queue names the memory of a copy a fork refused, whose own words say no queue held it "
                    "and which has no stack: the queue, read at another moment, may name a newer task there"};
        return {};
    }
    // Its struct pid is the forker's, which names the forker (or, for a
    // refused copy, whatever that memory names once the forker is gone),
    // never the copy itself.
    const std::optional<std::uint64_t> user = pid_user_link(view, layout, *words.thread_pid);
    if (!user || *user == task.va + *layout.pid_links)
        return {};
    // A struct pid that names no task: the copy's own, given it under
    // tasklist_lock before the lists hold it.
    if (*user == 0 && !refused)
        return linking_copy(view, layout, task, evidence);
    const std::uint64_t forker = *user > *layout.pid_links ? *user - *layout.pid_links : 0;
    // A task lies whole in the machine's RAM: a struct pid naming one that
    // does not names no forker.
    const bool forker_nowhere = forker != 0 && evidence.ram != nullptr &&
                                place_kernel_object(view, *evidence.ram, forker, evidence.task_size) ==
                                    RamPlace::NotInRam;
    Weighing w;
    if (refused) {
        // put_task_stack released its stack, or is still to: the copy's
        // credentials are let go already (exit_creds, before bad_fork_free),
        // which no task that runs can be without. It never ran do_exit.
        const KernelObject object(view, "task_struct", task.va);
        const bool creds_let_go = object.u64("cred").value_or(1) == 0 && object.u64("real_cred").value_or(1) == 0;
        w.require((words.stack && *words.stack == 0) || creds_let_go);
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

ForkCopy linking_copy(const KernelView& view, const TaskLayout& layout, const CarvedTask& task,
                      const ForkEvidence& evidence)
{
    const TaskWords& words = task.words;
    if (task.va == 0 || !words.state || *words.state != kTaskStateNew || !words.exit_state ||
        *words.exit_state != 0 || !words.thread_pid || *words.thread_pid == 0 || !layout.children)
        return {};
    // Surely on a run queue or a CPU it is no copy, whatever its forker.
    if (evidence.run_queues != nullptr && evidence.run_queues->surely_holds(task.pa))
        return {};
    // Its own struct pid, which no task uses until attach_pid.
    const std::optional<std::uint64_t> user = pid_user_link(view, layout, *words.thread_pid);
    if (!user || *user != 0)
        return {};
    const TaskImage copy(view, task.va);
    const LinkingImage links(view, layout, task.va);
    Weighing w;
    if (!copy.problem.empty() || !links.problem.empty()) {
        w.unproven(!copy.problem.empty() ? copy.problem : links.problem);
        return standing(CopyStanding::InMaking, 0, w);
    }
    // sched_fork ran, and it has not run since: scheduler words, CPU times
    // and switch counts (zeroed by copy_mm) as a fork leaves them, its
    // saved stack pointer at copy_thread's fork frame.
    w.require(copy.on_rq == 0 && copy.on_cpu.value_or(0) == 0 && copy.runtime == 0 && copy.exec_start == 0 &&
              copy.utime == 0 && copy.stime == 0 && links.nvcsw == 0 && links.nivcsw == 0 && copy.stack != 0);
    // A group of its own, with no children, on no css_set's list and no
    // thread list, its PID links as init_task_pid_links leaves them.
    w.require(copy.group_leader == task.va && copy.pid != 0 && copy.tgid == copy.pid);
    w.require(links.children.self() && links.cg_list.self() && links.thread_group.self() &&
              links.pid_link.next == 0 && links.pid_link.prev == 0);
    // Not yet on its real parent's children list, or last on it (put there
    // by list_add_tail, its last store perhaps not yet made).
    w.require(links.real_parent != 0 && links.real_parent != task.va &&
              (links.sibling.self() || links.sibling.next == links.real_parent + *layout.children));
    if (!w.failed())
        weigh_fork_frame(copy, evidence, w);
    if (!w.failed())
        weigh_off_task_list(view, links.tasks, w);
    if (w.failed())
        return {};
    weigh_tasklist_lock(view, w);
    if (w.failed())
        return {};
    weigh_run_queues(task, evidence, w);
    if (w.failed())
        return {};
    // The forker: the first that is it, or why none could be told.
    std::string unproven;
    for (const std::uint64_t forker : linking_forkers(view, task.va, links.real_parent, evidence)) {
        Weighing theirs;
        weigh_linking_forker(view, copy, forker, evidence, theirs);
        if (theirs.failed())
            continue;
        const std::string why = !w.why().empty() ? w.why() : theirs.why();
        if (why.empty())
            return {CopyStanding::InMaking, forker, {}};
        if (unproven.empty())
            unproven = why;
    }
    if (unproven.empty())
        return {};
    return {CopyStanding::Unproven, 0, unproven};
}

} // namespace orvik::linux
