// guest-a, clean, with records laid in free memory that the hidden-task
// scan must not call HIDDEN: a record full of kernel pointers whose ids and
// name are zero (as a css_set reads), a garbage record (ids out of range, a
// name of pointer bytes, empty task-list links), and the copies a fork
// leaves at each stretch of copy_process, with a forker in a state a fork
// can be in: inside dup_task_struct, before sched_fork (with the forker's
// task-list links, parent or real parent changed under it meanwhile),
// inside sched_fork, after it (TASK_NEW, past alloc_pid), after
// copy_thread, the copy a refused fork leaves, and the whole copy of its
// forker that a fork unable to get a kernel stack frees (whatever the
// forker does next), and one caught inside the byte copy (its tail, saved
// stack pointer included, still zero) while its forker runs or is
// preempted. The first two are no tasks; the copies are shown
// in-making, refused and unstacked (still the forker's stack), outside
// every verdict and the credentials check. A task dressed as such a copy
// is HIDDEN when any of what only a copy has is missing: its forker
// asleep, stopped or traced (but for a whole unstacked copy; a copy caught
// mid-copy needs its forker running or queued to run), its own name, CPU
// times above the forker's, a run time after TASK_NEW, its own start time,
// pid or stack, its own saved stack pointer, a wakeable sleep, a place on
// a run queue or a CPU, a stack kept after a refusal, or a second copy in
// the making of the same forker; a credential thief dressed as a copy of
// init is HIDDEN and flagged by the shared-credentials check. Opened by
// the Engine, the copy with every harmless record reads as clean as the
// guest itself in every summary; and on the guests themselves, guest-c's
// unlinked task is HIDDEN in every format, guest-a hides nothing, and every
// other task off the task list is exited, none of them alive in the guest's
// own list of pids.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/cred_rows.hpp"
#include "tests/support/guest_engines.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::flagged_with;
using tarvelin::test::has;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::lines_with;
using tarvelin::test::listed;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::PatchedLayer;
using tarvelin::test::text_of;

constexpr auto& offset = tarvelin::test::isf_offset;

// Each record gets a slot of this many bytes, more than a task_struct.
constexpr std::uint64_t kSlot = 0x4000;
// Task states (a forker inside copy_process runs, or sleeps uninterruptibly,
// killable or not; one asleep interruptibly, stopped or traced is no
// forker) and THREAD_SIZE.
using namespace tarvelin::test::task_words;

void put32(std::string& record, std::uint64_t at, std::uint32_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

void put64(std::string& record, std::uint64_t at, std::uint64_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

std::uint64_t get64(const std::string& record, std::uint64_t at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

// `slots` zero-filled slots of free memory, from the top of the guest's
// memory down: no live object is written over.
std::uint64_t free_area(const GuestParts& g, std::uint64_t slots)
{
    const std::uint64_t bytes = slots * kSlot;
    std::string buffer(bytes, '\0');
    for (std::uint64_t pa = (g.layer->max_address() & ~std::uint64_t{0xffff}) - bytes; pa > (64ULL << 20);
         pa -= 0x10000) {
        if (g.layer->read(pa, buffer.data(), bytes) != bytes)
            continue;
        if (std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }))
            return pa;
    }
    ADD_FAILURE() << "no free area of " << bytes << " bytes";
    return 0;
}

// User processes that lead their groups, init left out.
std::vector<const Process*> user_leaders(const GuestParts& g)
{
    std::vector<const Process*> out;
    for (const Process& p : g.processes)
        if (p.mm != 0 && p.pid == p.tgid && p.pid > 1)
            out.push_back(&p);
    return out;
}

// Where a record is queued to run, or running, if anywhere.
enum class Queue { None, CfsList, CfsTree, Rt, Deadline, Cpu };

// The records, each built for the slot at physical address `pa`, copied
// from one forker.
struct Records {
    const GuestParts& g;
    KernelView view;
    std::uint64_t size = 0; // of task_struct
    const Process* forker = nullptr;
    std::string forker_bytes;
    std::uint64_t base = 0; // direct map

    Records(const GuestParts& parts, const Process* copied) : g(parts), view(parts.view()), forker(copied)
    {
        size = tarvelin::test::isf_type_size(view, "task_struct");
        base = g.kctx.direct_map_base;
        EXPECT_NE(forker, nullptr);
        forker_bytes.assign(size, '\0');
        if (forker != nullptr) {
            EXPECT_TRUE(orvik::linux::kva_read(view, forker->task_va, forker_bytes.data(), size));
        }
    }

    std::uint64_t task(const char* member) const { return offset(view, "task_struct", member); }
    std::uint64_t se(const char* member) const { return task("se") + offset(view, "sched_entity", member); }
    std::uint64_t saved_sp() const { return task("thread") + offset(view, "thread_struct", "sp"); }

    // The forker's state word written over.
    Patch forker_state(std::uint32_t state) const
    {
        return {pa_of(view, forker->task_va) + task("__state"), le32(state)};
    }

    // A task's own lists as copy_process starts them: empty.
    void self_linked(std::string& record, std::uint64_t pa, const char* member) const
    {
        const std::uint64_t at = base + pa + task(member);
        put64(record, task(member), at);
        put64(record, task(member) + 8, at);
    }

    // Kernel pointers where a task keeps its parents, leader and
    // credentials, an empty children list; the rest zero.
    std::string pointers_only(std::uint64_t pa) const
    {
        std::string record(size, '\0');
        for (const char* member : {"real_parent", "parent", "group_leader"})
            put64(record, task(member), g.kctx.init_task_va);
        for (const char* member : {"real_cred", "cred"})
            put64(record, task(member), get64(forker_bytes, task(member)));
        self_linked(record, pa, "children");
        return record;
    }

    std::string garbage(std::uint64_t pa) const
    {
        std::string record = pointers_only(pa);
        put32(record, task("pid"), 2248256552U);
        put32(record, task("tgid"), 0xffffffffU);
        const std::string name = le64(forker->task_va + 0x28) + le64(forker->task_va + 0x68);
        record.replace(task("comm"), 16, name);
        return record;
    }

    // The forker's task_struct as dup_task_struct copies it while the
    // forker runs (TASK_RUNNING, queued, on a CPU), its own lists started
    // empty; its stack still the forker's.
    std::string copy(std::uint64_t pa) const
    {
        std::string record = forker_bytes;
        for (const char* member : {"children", "sibling", "cg_list"})
            self_linked(record, pa, member);
        put32(record, task("__state"), kRunning);
        put32(record, task("on_rq"), 1);
        put32(record, task("on_cpu"), 1);
        return record;
    }

    std::uint64_t own_stack() const { return get64(forker_bytes, task("stack")) + 0x10000; }

    // Between dup_task_struct and sched_fork: a stack of its own.
    std::string just_copied(std::uint64_t pa) const
    {
        std::string record = copy(pa);
        put64(record, task("stack"), own_stack());
        return record;
    }

    // The forker's task-list links, tracer or parent changed while it
    // forks: the copy keeps the old ones.
    std::string stale_tasks(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        const std::vector<const Process*> others = user_leaders(g);
        put64(record, task("tasks"), others.back()->task_va + task("tasks"));
        put64(record, task("tasks") + 8, others.front()->task_va + task("tasks"));
        return record;
    }
    std::string stale_parent(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        put64(record, task("parent"), user_leaders(g).back()->task_va);
        return record;
    }
    std::string stale_real_parent(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        const std::uint64_t old = listed(g, 1) != nullptr && get64(forker_bytes, task("real_parent")) ==
                                                                 listed(g, 1)->task_va
                                      ? user_leaders(g).back()->task_va
                                      : listed(g, 1)->task_va;
        put64(record, task("real_parent"), old);
        put64(record, task("parent"), old);
        return record;
    }

    // Inside sched_fork: __sched_fork zeroed the scheduler words, TASK_NEW
    // not yet written.
    std::string in_sched_fork(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        put32(record, task("on_rq"), 0);
        put64(record, se("sum_exec_runtime"), 0);
        put64(record, se("exec_start"), 0);
        return record;
    }

    // Past sched_fork: TASK_NEW, never run, its CPU times zeroed.
    std::string in_making(std::uint64_t pa) const
    {
        std::string record = in_sched_fork(pa);
        put32(record, task("__state"), kTaskStateNew);
        put32(record, task("on_cpu"), 0);
        put64(record, task("utime"), 0);
        put64(record, task("stime"), 0);
        return record;
    }

    // Past alloc_pid, waiting in cgroup_can_fork: a pid of its own, still
    // the forker's thread_pid and task-list links.
    std::string in_making_own_pid(std::uint64_t pa) const
    {
        std::string record = in_making(pa);
        std::uint32_t pid = 0;
        for (const Process& p : g.processes)
            pid = std::max(pid, p.pid);
        put32(record, task("pid"), pid + 1000);
        put32(record, task("tgid"), pid + 1000);
        return record;
    }

    // Past copy_thread: its saved stack pointer at the fork frame on top
    // of its own stack.
    std::string thread_copied(std::uint64_t pa) const
    {
        std::string record = in_making_own_pid(pa);
        put64(record, saved_sp(), own_stack() + kStackSize - tarvelin::test::isf_type_size(view, "fork_frame"));
        return record;
    }

    // Given up on (pids.max, RLIMIT_NPROC): TASK_DEAD without exit_state,
    // its stack and credentials released.
    std::string refused(std::uint64_t pa) const
    {
        std::string record = refused_before_put_task_stack(pa);
        put64(record, task("stack"), 0);
        return record;
    }

    // Caught in bad_fork_free between TASK_DEAD and put_task_stack: its
    // credentials released already (exit_creds), its stack not yet.
    std::string refused_before_put_task_stack(std::uint64_t pa) const
    {
        std::string record = refused_with_stack(pa);
        put64(record, task("real_cred"), 0);
        put64(record, task("cred"), 0);
        return record;
    }

    // Refused while its forker slept: no queue's words (on_rq and on_cpu
    // 0), as a copy read before the memory's newer occupant was queued.
    std::string refused_off_queue(std::uint64_t pa) const
    {
        std::string record = refused(pa);
        put32(record, task("on_rq"), 0);
        put32(record, task("on_cpu"), 0);
        return record;
    }

    // TASK_DEAD without an exit state, but its stack and credentials kept:
    // no refusal leaves both.
    std::string refused_with_stack(std::uint64_t pa) const
    {
        std::string record = copy(pa);
        put32(record, task("__state"), kTaskStateDead);
        put32(record, task("exit_state"), 0);
        return record;
    }

    // What dup_task_struct frees when it cannot get a kernel stack (a
    // vmalloc failure, a memory cgroup at memory.max): the forker's bytes
    // as it ran (its stack and lists still the forker's), but for the FPU
    // state pointer arch_dup_task_struct drops and the free-list word the
    // slab allocator writes mid-object. The forker then goes on: here it
    // is as the dump holds it.
    std::string leftover(std::uint64_t) const
    {
        std::string record = forker_bytes;
        put32(record, task("__state"), kRunning);
        put32(record, task("on_rq"), 1);
        put32(record, task("on_cpu"), 1);
        put64(record, task("thread") + offset(view, "thread_struct", "fpu") + offset(view, "fpu", "fpstate"), 0);
        put64(record, size / 2 & ~std::uint64_t{7}, 0x5a17c3e9d2b14f60ULL);
        return record;
    }
    // Left before the forker renamed itself, or changed its credentials.
    std::string leftover_renamed(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        record.replace(task("comm"), 16, std::string("before-rename") + std::string(3, '\0'));
        return record;
    }
    std::string leftover_other_creds(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        const std::uint64_t init_cred = symbol_address(view, "init_cred").value_or(0);
        EXPECT_NE(init_cred, 0u);
        EXPECT_NE(get64(forker_bytes, task("cred")), init_cred);
        put64(record, task("real_cred"), init_cred);
        put64(record, task("cred"), init_cred);
        return record;
    }
    // Caught inside arch_dup_task_struct's byte copy of the running forker:
    // its bytes up to just past its name, the zeros of a fresh slab object
    // after them (its signal_struct and saved stack pointer among them).
    std::string mid_copy(std::uint64_t) const
    {
        std::string record = forker_bytes;
        put32(record, task("__state"), kRunning);
        put32(record, task("on_rq"), 1);
        put32(record, task("on_cpu"), 1);
        const std::uint64_t reached = task("comm") + 16;
        EXPECT_GT(reached, std::max({task("stack"), task("pid"), task("tgid"), task("cred")}));
        EXPECT_LT(reached, task("signal"));
        std::fill(record.begin() + std::ptrdiff_t(reached), record.end(), '\0');
        return record;
    }
    // With a saved stack pointer of its own, in a stack of its own.
    std::string mid_copy_own_stack_pointer(std::uint64_t pa) const { return deep_stack_pointer(mid_copy(pa)); }
    // A copy caught inside the byte copy as a copy of the running machine
    // reads it: the page holding its task-list links read before the byte
    // copy reached them (the fresh object's zeros), a later page after it
    // had passed its name and `reached` (its saved stack pointer, past it,
    // still zero).
    std::string torn_copy(std::uint64_t pa, std::uint64_t reached) const
    {
        std::string record = mid_copy(pa);
        std::copy_n(forker_bytes.begin() + std::ptrdiff_t(task("comm")), reached - task("comm"),
                    record.begin() + std::ptrdiff_t(task("comm")));
        std::fill_n(record.begin() + std::ptrdiff_t(task("tasks")), 16, '\0');
        EXPECT_LT(reached, saved_sp());
        return record;
    }
    // Torn past its signal_struct, or before it.
    std::string torn_mid_copy(std::uint64_t pa) const { return torn_copy(pa, task("signal") + 8); }
    std::string torn_early_copy(std::uint64_t pa) const { return torn_copy(pa, task("comm") + 16); }

    // The forker TASK_RUNNING, running on CPU 0 (Queue::Cpu) or preempted
    // and queued to run there.
    std::vector<Patch> forker_at(Queue queue) const
    {
        std::string record = forker_bytes;
        put32(record, task("__state"), kRunning);
        return queued(record, pa_of(view, forker->task_va), queue);
    }

    // Dressed as a leftover, each with one thing a task that runs has.
    // A kernel thread keeping its own saved stack pointer, deep in its own
    // stack, under the forker's stack word.
    std::string leftover_own_stack_pointer(std::uint64_t pa) const { return deep_stack_pointer(leftover(pa)); }
    std::string leftover_own_stack(std::uint64_t pa) const
    {
        std::string record = leftover_own_stack_pointer(pa);
        put64(record, task("stack"), own_stack());
        return record;
    }
    // Another live task's stack and saved stack pointer (kthreadd's).
    std::string leftover_other_stack(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        const Process* kthreadd = listed(g, 2);
        EXPECT_NE(kthreadd, nullptr);
        for (const std::uint64_t at : {task("stack"), saved_sp()})
            put64(record, at, tarvelin::test::u64_at(view, kthreadd->task_va + at));
        return record;
    }
    std::string leftover_asleep(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        put32(record, task("__state"), kInterruptible);
        return record;
    }
    // Runnable, but with a sleeping task's scheduler words.
    std::string leftover_dequeued(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        put32(record, task("on_rq"), 0);
        put32(record, task("on_cpu"), 0);
        return record;
    }
    std::string leftover_more_run_time(std::uint64_t pa) const
    {
        return raised(leftover(pa), se("sum_exec_runtime"), 1);
    }
    std::string leftover_own_start_time(std::uint64_t pa) const { return raised(leftover(pa), task("start_time"), 1); }
    std::string leftover_own_pid(std::uint64_t pa) const
    {
        std::string record = leftover(pa);
        put32(record, task("pid"), forker->pid + 7000);
        put32(record, task("tgid"), forker->pid + 7000);
        return record;
    }

    // Dressed as copies, each with one thing only a task of its own has.
    std::string own_name(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        record.replace(task("comm"), 16, std::string("intruder") + std::string(8, '\0'));
        return record;
    }
    // The forker's word at `at` in `record`, raised by `more`.
    std::string raised(std::string record, std::uint64_t at, std::uint64_t more) const
    {
        put64(record, at, get64(forker_bytes, at) + more);
        return record;
    }
    std::string more_user_time(std::uint64_t pa) const { return raised(just_copied(pa), task("utime"), 1000000); }
    std::string more_run_time(std::uint64_t pa) const { return raised(just_copied(pa), se("sum_exec_runtime"), 1); }
    std::string ran(std::uint64_t pa) const
    {
        EXPECT_NE(get64(forker_bytes, se("sum_exec_runtime")), 0u);
        return raised(in_making(pa), se("sum_exec_runtime"), 0);
    }
    std::string own_start_time(std::uint64_t pa) const { return raised(just_copied(pa), task("start_time"), 1); }
    // A sleeping task's saved stack pointer, deep in its own stack.
    std::string own_stack_pointer(std::uint64_t pa) const { return deep_stack_pointer(just_copied(pa)); }
    std::string own_stack_pointer_after_sched_fork(std::uint64_t pa) const
    {
        return deep_stack_pointer(in_making(pa));
    }
    std::string deep_stack_pointer(std::string record) const
    {
        put64(record, saved_sp(), own_stack() + kStackSize - 0x300);
        return record;
    }

    // CPU 0's run queue.
    std::uint64_t cpu0_rq() const
    {
        const std::uint64_t area =
            tarvelin::test::u64_at(view, symbol_address(view, "__per_cpu_offset").value_or(0));
        const orvik::SymbolInfo* runqueues = view.symbols->find_symbol("runqueues");
        EXPECT_NE(runqueues, nullptr);
        return area + (runqueues ? runqueues->address : 0);
    }
    std::uint64_t cfs_tasks_head() const { return cpu0_rq() + offset(view, "rq", "cfs_tasks"); }

    // The record put alone on one of CPU 0's queues, each empty on the
    // idle guest: the list of its CFS tasks, the CFS tree, an RT priority
    // list or the deadline tree.
    std::vector<Patch> queued(std::string record, std::uint64_t pa, Queue queue) const
    {
        const std::uint64_t rq = cpu0_rq();
        const auto on_list = [&](std::uint64_t head, std::uint64_t link) {
            EXPECT_EQ(tarvelin::test::u64_at(view, head), head) << "the list is not empty";
            put64(record, link, head);
            put64(record, link + 8, head);
            const std::uint64_t node = base + pa + link;
            return std::vector<Patch>{{pa, record}, {pa_of(view, head), le64(node) + le64(node)}};
        };
        const auto on_tree = [&](std::uint64_t root, std::uint64_t rb_node) {
            EXPECT_EQ(tarvelin::test::u64_at(view, root), 0u) << "the tree is not empty";
            put64(record, rb_node + offset(view, "rb_node", "rb_left"), 0);
            put64(record, rb_node + offset(view, "rb_node", "rb_right"), 0);
            return std::vector<Patch>{{pa, record}, {pa_of(view, root), le64(base + pa + rb_node)}};
        };
        switch (queue) {
        case Queue::CfsList:
            return on_list(cfs_tasks_head(), se("group_node"));
        case Queue::CfsTree:
            return on_tree(rq + offset(view, "rq", "cfs") + offset(view, "cfs_rq", "tasks_timeline"),
                           se("run_node"));
        case Queue::Rt:
            return on_list(rq + offset(view, "rq", "rt") + offset(view, "rt_rq", "active") +
                               offset(view, "rt_prio_array", "queue") + 16 * 50,
                           task("rt") + offset(view, "sched_rt_entity", "run_list"));
        case Queue::Deadline:
            return on_tree(rq + offset(view, "rq", "dl") + offset(view, "dl_rq", "root"),
                           task("dl") + offset(view, "sched_dl_entity", "rb_node"));
        case Queue::Cpu:
            return {{pa, record}, {pa_of(view, rq + offset(view, "rq", "curr")), le64(base + pa)}};
        case Queue::None:
            break;
        }
        return {{pa, record}};
    }
};

using Build = std::string (Records::*)(std::uint64_t) const;

struct Case {
    const char* what;
    Build build;
    std::optional<std::uint32_t> forker_state; // written over the forker's; none: left as it is
    const char* status;                        // nullptr: not carved at all
    Queue queue = Queue::None;                 // where on CPU 0's run queue the record is queued
    Queue forker_queue = Queue::None;          // where the forker runs or is queued, TASK_RUNNING
};

// Harmless records: no task, or a copy a fork is making or gave up on.
const std::vector<Case>& harmless()
{
    static const std::vector<Case> cases = {
        {"kernel pointers, ids and name zero", &Records::pointers_only, std::nullopt, nullptr},
        {"ids out of range, a name of pointer bytes, empty links", &Records::garbage, std::nullopt, nullptr},
        {"a copy in the making with the forker's pid", &Records::in_making, kRunning, "in-making"},
        {"a copy a fork refused", &Records::refused, std::nullopt, "refused"},
        {"a copy a fork refused, its stack not yet put", &Records::refused_before_put_task_stack, std::nullopt,
         "refused"},
    };
    return cases;
}

const GuestParts* guest_a() { return tarvelin::test::open_guest_parts("guest-a"); }

// One table: each record alone, its forker in the state the case gives.
// The honest shapes of a copy read in-making (or refused), nothing hidden,
// the scan whole; a task dressed as one but lacking what only a copy has
// reads HIDDEN, and the verdict weighs it.
TEST(PsScanCopiesCorpus, AForkCopyIsToldFromAHiddenTaskByWhatOnlyACopyHas)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    ASSERT_FALSE(user_leaders(*g).empty());
    const Records records(*g, user_leaders(*g).front());
    const std::uint64_t pa = free_area(*g, 1);
    ASSERT_NE(pa, 0u);
    std::vector<Case> cases = harmless();
    const std::vector<Case> more = {
        // Honest: every stretch of copy_process, whatever the forker's
        // task-list links, tracer or parent became meanwhile.
        {"caught inside dup_task_struct", &Records::copy, kRunning, "unstacked"},
        {"left by a fork that could not get a stack, the forker asleep", &Records::leftover, std::nullopt,
         "unstacked"},
        {"left by a fork that could not get a stack, the forker stopped", &Records::leftover, kStopped,
         "unstacked"},
        {"caught before sched_fork", &Records::just_copied, kRunning, "in-making"},
        {"before sched_fork, the forker's task-list neighbours changed", &Records::stale_tasks, kRunning,
         "in-making"},
        {"before sched_fork, the forker seized by a tracer", &Records::stale_parent, kRunning, "in-making"},
        {"before sched_fork, the forker reparented", &Records::stale_real_parent, kRunning, "in-making"},
        {"caught inside sched_fork", &Records::in_sched_fork, kRunning, "in-making"},
        {"past alloc_pid", &Records::in_making_own_pid, kRunning, "in-making"},
        {"past copy_thread", &Records::thread_copied, kRunning, "in-making"},
        {"the forker waiting for a lock, killable", &Records::just_copied, kKillable, "in-making"},
        // Dressed: one thing only a task of its own has.
        {"the forker asleep interruptibly", &Records::just_copied, kInterruptible, "HIDDEN"},
        {"the forker as it lies in the dump", &Records::just_copied, std::nullopt, "HIDDEN"},
        {"the forker stopped", &Records::just_copied, kStopped, "HIDDEN"},
        {"the forker traced", &Records::just_copied, kTraced, "HIDDEN"},
        {"a name of its own", &Records::own_name, kRunning, "HIDDEN"},
        {"more user time than the forker", &Records::more_user_time, kRunning, "HIDDEN"},
        {"more run time than the forker", &Records::more_run_time, kRunning, "HIDDEN"},
        {"TASK_NEW and has run", &Records::ran, kRunning, "HIDDEN"},
        {"a start time of its own before sched_fork", &Records::own_start_time, kRunning, "HIDDEN"},
        {"its own saved stack pointer", &Records::own_stack_pointer, kRunning, "HIDDEN"},
        {"TASK_NEW with its own saved stack pointer", &Records::own_stack_pointer_after_sched_fork, kRunning,
         "HIDDEN"},
        {"on a run queue's list of CFS tasks", &Records::just_copied, kRunning, "HIDDEN", Queue::CfsList},
        {"in a CFS tree", &Records::just_copied, kRunning, "HIDDEN", Queue::CfsTree},
        {"on an RT priority list", &Records::just_copied, kRunning, "HIDDEN", Queue::Rt},
        {"in the deadline tree", &Records::just_copied, kRunning, "HIDDEN", Queue::Deadline},
        {"TASK_NEW, on a run queue", &Records::in_making, kRunning, "HIDDEN", Queue::CfsList},
        {"a refused copy that kept its stack and its credentials", &Records::refused_with_stack, std::nullopt,
         "HIDDEN"},
        {"a refused copy on a run queue", &Records::refused, std::nullopt, "HIDDEN", Queue::CfsTree},
        {"a leftover with its own saved stack pointer, the forker running", &Records::leftover_own_stack_pointer,
         kRunning, "HIDDEN"},
        {"a leftover of a failed fork in a CFS tree", &Records::leftover, std::nullopt, "HIDDEN", Queue::CfsTree},
        {"a leftover of a failed fork running on CPU 0", &Records::leftover, std::nullopt, "HIDDEN", Queue::Cpu},
        // Caught inside the byte copy, its saved stack pointer not yet
        // copied: honest while the forker runs or is preempted, never while
        // it sleeps, whatever the sleep.
        {"caught mid-copy, the forker running", &Records::mid_copy, std::nullopt, "unstacked", Queue::None,
         Queue::Cpu},
        {"caught mid-copy, the forker preempted", &Records::mid_copy, std::nullopt, "unstacked", Queue::None,
         Queue::CfsList},
        {"mid-copy, the forker asleep as in the dump", &Records::mid_copy, std::nullopt, "HIDDEN"},
        {"mid-copy, the forker waiting for a lock, killable", &Records::mid_copy, kKillable, "HIDDEN"},
        {"mid-copy, the forker stopped", &Records::mid_copy, kStopped, "HIDDEN"},
        {"mid-copy, the forker TASK_RUNNING on no CPU and no run queue", &Records::mid_copy, kRunning, "HIDDEN"},
        {"mid-copy with its own saved stack pointer in its own stack", &Records::mid_copy_own_stack_pointer,
         std::nullopt, "HIDDEN", Queue::None, Queue::Cpu},
        {"mid-copy in a CFS tree", &Records::mid_copy, std::nullopt, "HIDDEN", Queue::CfsTree, Queue::Cpu},
        {"mid-copy running on CPU 0", &Records::mid_copy, std::nullopt, "HIDDEN", Queue::Cpu, Queue::CfsList},
        // Torn by a copy of the running machine, its task-list links still
        // zero: a mark no task holds, but for such a copy, which runs on
        // another task's stack.
        {"caught mid-copy, its task-list links read still zero, the forker running", &Records::torn_mid_copy,
         std::nullopt, "unstacked", Queue::None, Queue::Cpu},
        {"torn mid-copy, the forker asleep as in the dump", &Records::torn_mid_copy, std::nullopt, "HIDDEN"},
        {"torn mid-copy running on CPU 0", &Records::torn_mid_copy, std::nullopt, "HIDDEN", Queue::Cpu,
         Queue::CfsList},
        // Torn before its signal_struct was copied: no live task's words,
        // and a name and ids beside no task-list link; no task.
        {"torn before its signal_struct was copied", &Records::torn_early_copy, std::nullopt, nullptr, Queue::None,
         Queue::Cpu},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string record = (records.*c.build)(pa);
        std::vector<Patch> patches = records.queued(record, pa, c.queue);
        if (c.forker_state)
            patches.push_back(records.forker_state(*c.forker_state));
        if (c.forker_queue != Queue::None)
            for (Patch& p : records.forker_at(c.forker_queue))
                patches.push_back(std::move(p));
        const PatchedGuest patched(*g, patches);
        const KernelView& view = patched.view;
        const PsScan scan = run_psscan(view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        const PsScanHit* hit = hit_at(scan, pa);
        const std::string text = text_of(scan);
        if (c.status == nullptr) {
            EXPECT_EQ(hit, nullptr) << text;
            continue;
        }
        ASSERT_NE(hit, nullptr) << text;
        EXPECT_STREQ(psscan_status(*hit), c.status) << text;
        const bool hidden = std::string(c.status) == "HIDDEN";
        EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0) << text;
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        EXPECT_EQ(tally.kernel_compromise(), hidden);
        if (!hidden) {
            // No copy holds credentials of its own.
            EXPECT_EQ(tally.creds_flagged, 0u);
            // The row says what it is and whose copy it is.
            const std::string forker = "pid " + std::to_string(records.forker->pid) + " (" + records.forker->comm + ")";
            const std::string status = c.status;
            const std::string note = status == "in-making" ? "(being forked by " + forker
                                     : status == "refused" ? "(a fork refused to " + forker
                                                           : "(a copy of " + forker;
            EXPECT_TRUE(has(text, fmt::format("  {:<10}  {:#018x}  ", c.status, pa))) << text;
            EXPECT_TRUE(has(text, note)) << text;
            EXPECT_EQ(has(text, "its kernel stack still that task's, caught while that task was copying it)"),
                      c.build == &Records::mid_copy || c.build == &Records::torn_mid_copy)
                << text;
            EXPECT_TRUE(has(text, ", 0 NOT in the official process list (HIDDEN).\n")) << text;
        }
    }
}

// A forker makes one copy at a time: two copies of one running forker are
// both HIDDEN in a dump of one moment; where the task list shows the copy
// live (another listed task's prev at the task two before it), they are
// its forks read at two moments: unknown, and motion. Copies of two
// forkers are both in the making.
TEST(PsScanCopiesCorpus, TwoCopiesOfOneForkerAreBothHiddenUnlessTheCopyIsLive)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::vector<const Process*> leaders = user_leaders(*g);
    ASSERT_GE(leaders.size(), 2u);
    const Records first(*g, leaders[0]);
    const Records second(*g, leaders[1]);
    const std::uint64_t area = free_area(*g, 2);
    ASSERT_NE(area, 0u);
    const std::uint64_t tasks = offset(g->view(), "task_struct", "tasks");
    const Process& moved = g->processes[g->processes.size() - 2];
    const Patch live_elsewhere{pa_of(g->view(), moved.task_va + tasks + 8),
                               le64(g->processes[g->processes.size() - 4].task_va + tasks)};
    struct Case {
        const char* what;
        bool same;
        bool live;
        const char* status;
    };
    for (const Case& c : {Case{"one forker", true, false, "HIDDEN"}, Case{"two forkers", false, false, "in-making"},
                          Case{"one forker, a live copy", true, true, "unknown"},
                          Case{"two forkers, a live copy", false, true, "in-making"}}) {
        SCOPED_TRACE(c.what);
        const Records& other = c.same ? first : second;
        std::vector<Patch> patches = {{area, first.just_copied(area)},
                                      {area + kSlot, other.in_making(area + kSlot)},
                                      first.forker_state(kRunning),
                                      other.forker_state(kRunning)};
        if (c.live)
            patches.push_back(live_elsewhere);
        const PatchedGuest patched(*g, patches);
        const KernelView& view = patched.view;
        const PsScan scan = run_psscan(view);
        if (!c.live) {
            EXPECT_EQ(scan.partial, "");
        }
        for (const std::uint64_t pa : {area, area + kSlot}) {
            const PsScanHit* hit = hit_at(scan, pa);
            ASSERT_NE(hit, nullptr);
            EXPECT_STREQ(psscan_status(*hit), c.status);
        }
        EXPECT_EQ(hidden_count(scan), std::string(c.status) == "HIDDEN" ? 2 : 0);
        EXPECT_EQ(has(scan.motion, "copies in the making name one forker"), std::string(c.status) == "unknown")
            << scan.motion;
        if (std::string(c.status) == "unknown") {
            EXPECT_TRUE(has(scan.partial, "forks read at different moments")) << scan.partial;
            EXPECT_TRUE(has(format_vavuvero_summary(view), "psscan: 2 copies in the making name one forker"))
                << format_vavuvero_summary(view);
        }
    }
}

// A fork that could not get a kernel stack frees a whole copy of its
// forker, which stays in memory as the forker goes on. Honest: leftovers of
// a shell (as it ran, and from before it renamed itself or changed its
// credentials) and of init, with the shell's next copy in the making
// beside them: no task hidden, none the forker's second copy, no
// credentials flagged, the verdict clean, and psscan.txt says what they
// are. Dressed as leftovers, each with one thing a task that runs has (its
// own saved stack pointer, its own or another task's stack, a wakeable
// sleep, a sleeping task's scheduler words, its own run time, start time
// or pid), with its forker asleep: HIDDEN, and a thief dressed as a
// leftover of init is flagged by the shared-credentials check.
TEST(PsScanCopiesCorpus, AFailedForksLeftoverIsNoProcessAndATaskDressedAsOneIsHidden)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Records shell(*g, user_leaders(*g).front());
    const Records init(*g, listed(*g, 1));
    ASSERT_NE(init.forker, nullptr);
    struct Slot {
        const char* what;
        const Records& forker;
        Build build;
        const char* status;
    };
    const auto scan_of = [&](const std::vector<Slot>& slots, std::uint64_t area, std::vector<Patch> patches) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            patches.push_back({area + i * kSlot, (slots[i].forker.*slots[i].build)(area + i * kSlot)});
        return std::make_unique<PatchedGuest>(*g, std::move(patches));
    };
    const auto expect_statuses = [&](const std::vector<Slot>& slots, std::uint64_t area, const PsScan& scan) {
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        for (std::size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE(slots[i].what);
            const PsScanHit* hit = hit_at(scan, area + i * kSlot);
            ASSERT_NE(hit, nullptr);
            EXPECT_STREQ(psscan_status(*hit), slots[i].status);
        }
    };

    const std::vector<Slot> honest = {
        {"a shell's leftover", shell, &Records::leftover, "unstacked"},
        {"a shell's leftover from before it renamed itself", shell, &Records::leftover_renamed, "unstacked"},
        {"a shell's leftover from before it changed its credentials", shell, &Records::leftover_other_creds,
         "unstacked"},
        {"the shell's next copy", shell, &Records::in_making, "in-making"},
        {"init's leftover", init, &Records::leftover, "unstacked"},
    };
    const std::uint64_t area = free_area(*g, honest.size());
    ASSERT_NE(area, 0u);
    {
        SCOPED_TRACE("honest");
        const auto patched = scan_of(honest, area, {shell.forker_state(kRunning)});
        const KernelView& view = patched->view;
        const PsScan scan = run_psscan(view);
        expect_statuses(honest, area, scan);
        EXPECT_EQ(hidden_count(scan), 0);
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        EXPECT_FALSE(tally.kernel_compromise());
        EXPECT_EQ(tally.creds_flagged, 0u);
        const CredAudit audit = run_cred_audit(view);
        EXPECT_EQ(audit.unlisted, 0u);
        EXPECT_TRUE(std::none_of(audit.records.begin(), audit.records.end(), [](const CredShare& r) {
            return r.flagged;
        })) << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
        const std::string text = text_of(scan);
        EXPECT_TRUE(has(text, "# 4 more are copies of a forking task that never got a kernel stack of\n")) << text;
        EXPECT_TRUE(has(text, ", 0 NOT in the official process list (HIDDEN).\n")) << text;
        const std::string row = lines_with(text, fmt::format("{:#018x}", area + 4 * kSlot));
        EXPECT_TRUE(has(row, "  unstacked   ")) << row;
        EXPECT_TRUE(has(row, fmt::format("  (a copy of pid 1 (init) at {:#x}, its kernel stack still that task's)",
                                         init.forker->task_va)))
            << row;
    }

    const std::vector<Slot> dressed = {
        {"its own saved stack pointer", shell, &Records::leftover_own_stack_pointer, "HIDDEN"},
        {"its own stack", shell, &Records::leftover_own_stack, "HIDDEN"},
        {"another task's stack", shell, &Records::leftover_other_stack, "HIDDEN"},
        {"asleep, wakeable", shell, &Records::leftover_asleep, "HIDDEN"},
        {"a sleeping task's scheduler words", shell, &Records::leftover_dequeued, "HIDDEN"},
        {"more run time than the forker", shell, &Records::leftover_more_run_time, "HIDDEN"},
        {"a start time of its own", shell, &Records::leftover_own_start_time, "HIDDEN"},
        {"a pid of its own", shell, &Records::leftover_own_pid, "HIDDEN"},
        {"a thief dressed as init's leftover, with its own saved stack pointer", init,
         &Records::leftover_own_stack_pointer, "HIDDEN"},
    };
    const std::uint64_t dressed_area = free_area(*g, dressed.size());
    ASSERT_NE(dressed_area, 0u);
    {
        SCOPED_TRACE("dressed");
        const auto patched = scan_of(dressed, dressed_area, {});
        const KernelView& view = patched->view;
        const PsScan scan = run_psscan(view);
        expect_statuses(dressed, dressed_area, scan);
        EXPECT_EQ(hidden_count(scan), std::int64_t(dressed.size()));
        EXPECT_TRUE(collect_threat_hunt_tally(view).kernel_compromise());
        const std::uint64_t thief = init.base + dressed_area + (dressed.size() - 1) * kSlot;
        const CredAudit audit = run_cred_audit(view);
        EXPECT_TRUE(flagged_with(audit, thief, init.forker->task_va))
            << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
    }
}

// Kernel threads are forked by kthreadd: a copy of it is in the making
// while it runs, and a kernel thread dressed as its copy is HIDDEN while
// it sleeps, as it does on an idle machine.
TEST(PsScanCopiesCorpus, AKernelThreadDressedAsACopyOfKthreaddIsHidden)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Process* kthreadd = listed(*g, 2);
    ASSERT_NE(kthreadd, nullptr);
    ASSERT_EQ(kthreadd->comm, "kthreadd");
    const Records records(*g, kthreadd);
    const std::uint64_t pa = free_area(*g, 1);
    ASSERT_NE(pa, 0u);
    for (const Case& c : {Case{"kthreadd forking", &Records::in_making, kRunning, "in-making"},
                          Case{"kthreadd asleep", &Records::in_making, std::nullopt, "HIDDEN"},
                          Case{"kthreadd forking, a name of its own", &Records::own_name, kRunning, "HIDDEN"}}) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = {{pa, (records.*c.build)(pa)}};
        if (c.forker_state)
            patches.push_back(records.forker_state(*c.forker_state));
        const PatchedGuest patched(*g, patches);
        const KernelView& view = patched.view;
        const PsScan scan = run_psscan(view);
        EXPECT_EQ(scan.partial, "");
        const PsScanHit* hit = hit_at(scan, pa);
        ASSERT_NE(hit, nullptr);
        EXPECT_STREQ(psscan_status(*hit), c.status);
    }
}

// Run queues that cannot be read whole cannot show that a copy is on none:
// a copy in the making, a refused one and a failed fork's leftover are
// unknown and the scan partial, never clean; a task dressed as a copy that lacks what only a copy has
// stays HIDDEN. A whole queue that names the memory of a refused copy
// whose own words say no queue held it (no stack, on_rq and on_cpu 0) was
// read at another moment than those words: unknown, the scan partial; with
// its on_rq set, a queued task's words, HIDDEN.
TEST(PsScanCopiesCorpus, ACopyTheRunQueuesCannotClearIsUnknown)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Records records(*g, user_leaders(*g).front());
    const std::uint64_t area = free_area(*g, 2);
    ASSERT_NE(area, 0u);
    const std::uint64_t pa = area + kSlot;
    // A node whose next link is itself, put first on CPU 0's list of CFS
    // tasks: the list never comes back to its head.
    const std::uint64_t loop = records.base + area;
    const std::vector<Patch> looping = {{area, le64(loop) + le64(loop)},
                                        {pa_of(records.view, records.cfs_tasks_head()), le64(loop) + le64(loop)}};
    const std::vector<Patch> cpu1_gone = {
        {pa_of(records.view, symbol_address(records.view, "__per_cpu_offset").value_or(0) + 8),
         le64(0x0000800000000000ULL)}};
    struct Shape {
        const char* what;
        Build build;
        const char* status;
    };
    const std::vector<Shape> shapes = {{"a copy in the making", &Records::just_copied, "unknown"},
                                       {"a refused copy", &Records::refused, "unknown"},
                                       {"a leftover of a failed fork", &Records::leftover, "unknown"},
                                       {"a copy with a name of its own", &Records::own_name, "HIDDEN"}};
    struct Damage {
        const char* what;
        std::vector<Patch> patches;
        bool idle_unknown; // CPU 1's idle task can no longer be told an idle task
    };
    for (const auto& [damage, damage_patches, idle_unknown] :
         {Damage{"CPU 0's list of CFS tasks loops", looping, false},
          Damage{"CPU 1's run queue unreadable", cpu1_gone, true}}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(fmt::format("{}, {}", shape.what, damage));
            std::vector<Patch> patches = damage_patches;
            patches.push_back({pa, (records.*shape.build)(pa)});
            patches.push_back(records.forker_state(kRunning));
            const PatchedGuest patched(*g, patches);
            const KernelView& view = patched.view;
            const PsScan scan = run_psscan(view);
            const PsScanHit* hit = hit_at(scan, pa);
            ASSERT_NE(hit, nullptr);
            EXPECT_STREQ(psscan_status(*hit), shape.status);
            const bool hidden = std::string(shape.status) == "HIDDEN";
            EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0);
            EXPECT_EQ(scan.partial.find("shaped as copies a fork is making or gave up on could not be told from "
                                        "hidden tasks") != std::string::npos,
                      !hidden)
                << scan.partial;
            const ThreatHuntTally tally = collect_threat_hunt_tally(view);
            EXPECT_EQ(tally.kernel_compromise(), hidden);
            EXPECT_EQ(tally.partial.contains(std::string(kCheckPsscan)), !hidden || idle_unknown);
        }
    }
    struct Queued {
        const char* what;
        Build build;
        const char* status;
    };
    for (const Queued& queued : {Queued{"off every queue by its own words", &Records::refused_off_queue, "unknown"},
                                 Queued{"queued by its own words", &Records::refused, "HIDDEN"}}) {
        SCOPED_TRACE(fmt::format("a refused copy in a CFS tree, {}", queued.what));
        const PatchedGuest patched(*g, records.queued((records.*queued.build)(pa), pa, Queue::CfsTree));
        const PsScan scan = run_psscan(patched.view);
        const PsScanHit* hit = hit_at(scan, pa);
        ASSERT_NE(hit, nullptr);
        EXPECT_STREQ(psscan_status(*hit), queued.status);
        const bool hidden = std::string(queued.status) == "HIDDEN";
        EXPECT_EQ(scan.partial.find("could not be told from hidden tasks") != std::string::npos, !hidden)
            << scan.partial;
        EXPECT_EQ(collect_threat_hunt_tally(patched.view).kernel_compromise(), hidden);
    }
}

// A credential thief holding init's credentials (its own user memory),
// laid as a copy of init: HIDDEN, the verdict SUSPICIOUS, and the
// shared-credentials check flags the root cred it shares with init.
TEST(PsScanCopiesCorpus, AThiefDressedAsACopyOfItsVictimIsHiddenAndFlagged)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Process* init = listed(*g, 1);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(init->mm, 0u);
    const Records records(*g, init);
    const std::uint64_t pa = free_area(*g, 1);
    ASSERT_NE(pa, 0u);
    std::string thief = records.just_copied(pa);
    put64(thief, records.task("mm"), user_leaders(*g).front()->mm);
    const std::uint64_t thief_va = records.base + pa;
    const PatchedGuest patched(*g, {{pa, thief}});
    const KernelView& view = patched.view;
    const PsScan scan = run_psscan(view);
    const PsScanHit* hit = hit_at(scan, pa);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(psscan_status(*hit), "HIDDEN");
    const ThreatHuntTally tally = collect_threat_hunt_tally(view);
    EXPECT_TRUE(tally.kernel_compromise());
    EXPECT_TRUE(tally.snapshot_suspicious());
    const CredAudit audit = run_cred_audit(view);
    EXPECT_TRUE(flagged_with(audit, thief_va, init->task_va)) << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
    EXPECT_EQ(audit.unlisted, 1u);
    EXPECT_GE(tally.creds_flagged, 1u);
    // The clean guest flags no credentials.
    const CredAudit clean = run_cred_audit(g->view());
    EXPECT_TRUE(std::none_of(clean.records.begin(), clean.records.end(), [](const CredShare& r) { return r.flagged; }));
}

// Every harmless record at once, in a copy of the dump opened by the
// Engine, with a second copy in the making of another running forker and
// the leftover of a fork of init that could not get a stack (init's root
// credentials, its memory map): psscan.txt shows the copies for what they
// are, and the summary, the triage report, the credentials check, the
// snapshot and the flat exports read as they read on the guest itself.
TEST(PsScanCopiesCorpus, EverySummaryOfTheCopyReadsAsTheCleanGuest)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::vector<const Process*> leaders = user_leaders(*g);
    ASSERT_GE(leaders.size(), 2u);
    const Records records(*g, leaders[0]);
    const Records second(*g, leaders[1]);
    const Records init(*g, listed(*g, 1));
    const std::uint64_t area = free_area(*g, harmless().size() + 2);
    ASSERT_NE(area, 0u);
    std::vector<Patch> patches = {records.forker_state(kRunning), second.forker_state(kRunning)};
    for (std::size_t i = 0; i < harmless().size(); ++i)
        patches.push_back({area + i * kSlot, (records.*harmless()[i].build)(area + i * kSlot)});
    const std::uint64_t own_pid_at = area + harmless().size() * kSlot;
    patches.push_back({own_pid_at, second.in_making_own_pid(own_pid_at)});
    const std::uint64_t leftover_at = own_pid_at + kSlot;
    patches.push_back({leftover_at, init.leftover(leftover_at)});
    const tarvelin::test::ScratchDir dir("psscan-copies");
    const auto patched = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", patches));
    const auto clean = tarvelin::test::open_corpus_engine(g->dir / "guest-a.raw");
    const auto read = [](const orvik::Engine& engine, const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine.root, path));
    };

    const std::string psscan = read(*patched, "/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 0 NOT in the official process list (HIDDEN).\n")) << psscan;
    EXPECT_TRUE(has(psscan, "# 2 more are tasks a fork is still making")) << psscan;
    EXPECT_TRUE(has(psscan, "# 2 more are copies a fork gave up on")) << psscan;
    EXPECT_TRUE(has(psscan, "# 1 more are copies of a forking task that never got a kernel stack")) << psscan;
    EXPECT_FALSE(has(psscan, "; partial")) << psscan;
    for (std::size_t i = 0; i < harmless().size(); ++i)
        EXPECT_EQ(has(psscan, fmt::format("{:#018x}", area + i * kSlot)), harmless()[i].status != nullptr)
            << harmless()[i].what << "\n" << psscan;
    EXPECT_TRUE(has(lines_with(psscan, fmt::format("{:#018x}", own_pid_at)), "  in-making  ")) << psscan;
    EXPECT_TRUE(has(lines_with(psscan, fmt::format("{:#018x}", leftover_at)), "  unstacked  ")) << psscan;

    const std::string summary = read(*patched, "/sys/vavuvero/vavuvero.txt");
    EXPECT_EQ(lines_with(summary, "VERDICT"), lines_with(read(*clean, "/sys/vavuvero/vavuvero.txt"), "VERDICT"));
    EXPECT_TRUE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
    for (const char* path : {"/sys/vavuvero/triage.txt", "/csv/vavuvero.csv", "/sys/vavuvero/indicators.txt"})
        EXPECT_EQ(read(*patched, path), read(*clean, path)) << path;
    const std::string creds = read(*patched, "/sys/vavuvero/check_creds.txt");
    EXPECT_EQ(creds, read(*clean, "/sys/vavuvero/check_creds.txt"));
    const nlohmann::json snapshot = nlohmann::json::parse(read(*patched, "/forensic/snapshot.json"));
    const nlohmann::json clean_snapshot = nlohmann::json::parse(read(*clean, "/forensic/snapshot.json"));
    // The guest's own verdict (its injected process's memory is what it
    // weighs), not one raised by the records.
    EXPECT_EQ(snapshot["verdict"], clean_snapshot["verdict"]);
    // Every counter as on the guest, but the count of carved tasks.
    nlohmann::json hunt = snapshot["threat_hunt"], clean_hunt = clean_snapshot["threat_hunt"];
    EXPECT_EQ(hunt["psscan_total"], clean_hunt["psscan_total"].get<int>() + 5);
    hunt.erase("psscan_total");
    clean_hunt.erase("psscan_total");
    EXPECT_EQ(hunt, clean_hunt);
    EXPECT_EQ(hunt["psscan_hidden"], 0);
    EXPECT_EQ(snapshot["partial"], clean_snapshot["partial"]);
    const nlohmann::json flat = nlohmann::json::parse(read(*patched, "/json/vavuvero.json"));
    EXPECT_EQ(flat[0]["psscan_hidden"], 0) << flat.dump();
}

// The value of `column` in the one row of a flat CSV export.
std::string csv_value(const std::string& csv, const std::string& column)
{
    const std::size_t header_end = csv.find("\r\n");
    std::vector<std::string> names, values;
    for (auto* out : {&names, &values}) {
        const std::string line = out == &names ? csv.substr(0, header_end)
                                               : csv.substr(header_end + 2, csv.find("\r\n", header_end + 2) -
                                                                                 header_end - 2);
        std::size_t at = 0;
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            out->push_back(line.substr(at, comma - at));
        out->push_back(line.substr(at));
    }
    const auto it = std::find(names.begin(), names.end(), column);
    return it == names.end() || std::size_t(it - names.begin()) >= values.size() ? "<none>"
                                                                                  : values[it - names.begin()];
}

class PsScanGuestsCorpus : public tarvelin::test::GuestEnginesTest {};

TEST_F(PsScanGuestsCorpus, TheUnlinkedTaskIsHiddenInEveryFormatAndTheCleanGuestHidesNone)
{
    for (const char* name : {"guest-c", "guest-a"}) {
        const tarvelin::test::GuestEngine* g = guest(name);
        if (g == nullptr)
            continue;
        SCOPED_TRACE(name);
        const bool planted = std::string(name) == "guest-c";
        std::string pid = "-";
        if (planted) {
            const GuestParts* parts = tarvelin::test::open_guest_parts(name);
            ASSERT_NE(parts, nullptr);
            pid = std::to_string(parts->planted_item("hidden_task")["pid"].get<std::uint32_t>());
        }
        const std::string psscan = g->file("/sys/vavuvero/psscan.txt");
        EXPECT_TRUE(has(psscan, fmt::format(", {} NOT in the official process list (HIDDEN).\n", planted ? 1 : 0)))
            << psscan;
        EXPECT_EQ(has(lines_with(psscan, "  HIDDEN  "), " " + pid + " "), planted) << psscan;
        // An honest kernel stopped at rest has no fork in flight.
        EXPECT_EQ(lines_with(psscan, "  in-making  ") + lines_with(psscan, "  refused  "), "") << psscan;
        // Every other row off the task list is the remnant of a task that
        // ran before the dump and was released after do_exit: none of
        // them is alive in the guest's own list of pids, none unknown.
        const std::vector<std::string> alive = tarvelin::test::read_lines(g->dir / "truth" / "pids.txt");
        std::istringstream exited(lines_with(psscan, "  exited  "));
        std::size_t rows = 0;
        for (std::string row; std::getline(exited, row); ++rows) {
            std::string row_pid;
            std::istringstream(row) >> row_pid;
            EXPECT_EQ(std::count(alive.begin(), alive.end(), row_pid), 0) << row;
        }
        EXPECT_NE(rows, 0u) << psscan;
        EXPECT_EQ(lines_with(psscan, "  unknown  "), "") << psscan;
        EXPECT_FALSE(has(psscan, "; partial")) << psscan;
        EXPECT_EQ(has(lines_with(g->file("/sys/vavuvero/indicators.txt"), "PROC_HIDDEN"), " " + pid + " "), planted);
        EXPECT_EQ(has(g->file("/sys/vavuvero/triage.txt"), "PROC_HIDDEN conf=medium pid=" + pid + " "), planted);
        EXPECT_EQ(has(g->file("/sys/vavuvero/vavuvero.txt"), "1 NOT in visible list (HIDDEN)"), planted);
        const nlohmann::json snapshot = nlohmann::json::parse(g->file("/forensic/snapshot.json"));
        EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], planted ? 1 : 0);
        EXPECT_EQ(nlohmann::json::parse(g->file("/json/vavuvero.json"))[0]["psscan_hidden"], planted ? 1 : 0);
        EXPECT_EQ(csv_value(g->file("/csv/vavuvero.csv"), "psscan_hidden"), planted ? "1" : "0");
    }
}

} // namespace
