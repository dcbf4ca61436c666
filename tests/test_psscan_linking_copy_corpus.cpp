// A fork caught while copy_process links its copy in, under tasklist_lock
// held for write: the copy last on its real parent's children list (or not
// yet on it) and not yet on the task list, TASK_NEW and never run, its own
// struct pid naming no task yet, its task-list links still its forker's,
// the forker running on a CPU. Laid over guest-a by dressing a child of
// init so: in-making, forked by init (or, with CLONE_PARENT, by a sibling
// of the copy's that a CPU runs), no HIDDEN row, the verdict not
// SUSPICIOUS. The same task with one thing missing that only that moment
// holds (still asleep or TASK_RUNNING, run before, not last on the list,
// queued to run, its struct pid still naming it, tasklist_lock free, the
// forker asleep or on no CPU, a name of its own) is HIDDEN and the verdict
// SUSPICIOUS. With a CPU's run queue unreadable the copy reads unknown and
// the scan partial; the task still asleep stays HIDDEN.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/task_fate.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/task_naming.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"
#include "tests/support/text_lines.hpp"
#include "tests/test_formats_support.hpp" // le32, le64

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::has;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at_va;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::listed;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;
using tarvelin::test::operator+=;
using namespace tarvelin::test::task_words;

// qrwlock's count with a writer holding it (_QW_LOCKED).
constexpr std::uint32_t kWriteLocked = 0xff;
// PIDTYPE_MAX: PID, TGID, PGID, SID.
constexpr std::uint64_t kPidTypes = 4;

// The ids of the task at `task`'s cred.
std::array<std::uint32_t, 8> cred_ids(const KernelView& view, std::uint64_t task)
{
    const KernelObject cred(view, "cred", KernelObject(view, "task_struct", task).u64("cred").value_or(0));
    std::array<std::uint32_t, 8> ids{};
    std::size_t i = 0;
    for (const char* member : {"uid", "gid", "suid", "sgid", "euid", "egid", "fsuid", "fsgid"})
        ids[i++] = cred.u32(member).value_or(0xffffffffU);
    return ids;
}

// The entries of the children list of the task at `parent`, as task
// addresses in list order.
std::vector<std::uint64_t> children_of(const Dresser& d, std::uint64_t parent)
{
    const std::uint64_t head = parent + d.task("children");
    std::vector<std::uint64_t> out;
    for (std::uint64_t at = u64_at(d.view, head); at != head && out.size() < 4096; at = u64_at(d.view, at))
        out.push_back(at - d.task("sibling"));
    return out;
}

// What is laid over the dump, each part on by default: the honest moment.
struct Case {
    const char* what;
    const char* status;
    std::uint32_t state = kTaskNew;  // the copy's
    bool never_run = true;           // its scheduler words, CPU times and switch counts zeroed
    bool last = true;                // moved last on init's children list (else left where it is)
    bool on_children = true;         // on it at all (else its sibling link is its own)
    bool pid_cleared = true;         // its struct pid names no task, its PID links empty
    bool queued = false;             // on CPU 0's list of CFS tasks
    bool lock_held = true;           // tasklist_lock held for write
    bool clone_parent = false;       // forked by a sibling of the copy's, with CLONE_PARENT
    bool forker_on_cpu = true;       // CPU 0 runs the forker
    std::uint32_t forker_state = kRunning;
    bool forker_name = true; // the copy holds the forker's name
};

// The dressing of guest-a: `copy`, a childless root child of init that is
// not last on its children list, dressed as the copy a fork of init (or of
// `sibling`, another root child of init) is linking in.
struct LinkingFork {
    const GuestParts& g;
    Dresser d;
    std::uint64_t init = 0, copy = 0, sibling = 0;

    explicit LinkingFork(const GuestParts& parts) : g(parts), d(parts)
    {
        const Process* init_task = listed(g, 1);
        EXPECT_NE(init_task, nullptr);
        if (init_task == nullptr)
            return;
        init = init_task->task_va;
        const std::vector<std::uint64_t> children = children_of(d, init);
        const std::uint64_t sp_at = d.task("thread") + isf_offset(d.view, "thread_struct", "sp");
        for (std::size_t i = 0; i + 1 < children.size(); ++i) {
            const std::uint64_t t = children[i];
            const KernelObject task(d.view, "task_struct", t);
            const std::uint64_t stack = task.u64("stack").value_or(0);
            const std::uint64_t sp = u64_at(d.view, t + sp_at);
            const KRead<KernelObject> signal = task.deref("signal", "signal_struct");
            const bool lone = task.u64("mm").value_or(0) != 0 && task.u32("pid").value_or(0) == task.u32("tgid").value_or(1) &&
                              signal && signal->i32("nr_threads").value_or(0) == 1 &&
                              u64_at(d.view, t + d.task("children")) == t + d.task("children") &&
                              task.u32("__state").value_or(0) == kInterruptible && stack != 0 && sp > stack &&
                              sp < stack + kStackSize && cred_ids(d.view, t) == cred_ids(d.view, init);
            if (lone && copy == 0)
                copy = t;
            else if (lone && sibling == 0)
                sibling = t;
        }
        EXPECT_NE(copy, 0u) << "no childless root child of init before its last";
        EXPECT_NE(sibling, 0u) << "no second childless root child of init";
    }

    std::uint64_t at(const char* member) const { return copy + d.task(member); }
    std::uint64_t se(const char* member) const
    {
        return at("se") + isf_offset(d.view, "sched_entity", member);
    }

    // The copy's sibling link moved to the end of init's children list.
    std::vector<Patch> last_child() const
    {
        const std::uint64_t link = at("sibling");
        const std::uint64_t head = init + d.task("children");
        const std::uint64_t last = u64_at(d.view, head + 8);
        EXPECT_NE(last, link);
        std::vector<Patch> out = d.unlink(link);
        out.push_back(d.u64_to(last, link));
        out.push_back(d.u64_to(head + 8, link));
        out.push_back({pa_of(d.view, link), le64(head) + le64(last)});
        return out;
    }

    std::vector<Patch> patches(const Case& c) const
    {
        std::vector<Patch> out;
        const std::uint64_t forker = c.clone_parent ? sibling : init;
        // Off the task list as list_add_tail_rcu has not yet put it there:
        // its neighbours past it, its own links the forker's (as they read
        // once the copy is off the list).
        const std::uint64_t tasks = at("tasks");
        const std::uint64_t next = u64_at(d.view, tasks), prev = u64_at(d.view, tasks + 8);
        std::uint64_t forker_next = u64_at(d.view, forker + d.task("tasks"));
        std::uint64_t forker_prev = u64_at(d.view, forker + d.task("tasks") + 8);
        forker_next = forker_next == tasks ? next : forker_next;
        forker_prev = forker_prev == tasks ? prev : forker_prev;
        out += d.unlink(tasks);
        out.push_back({pa_of(d.view, tasks), le64(forker_next) + le64(forker_prev)});
        // Not yet on its css_set's list (cgroup_post_fork comes later).
        out += d.unlink(at("cg_list"));
        out.push_back(d.self_linked(at("cg_list")));
        if (!c.on_children) {
            out += d.unlink(at("sibling"));
            out.push_back(d.self_linked(at("sibling")));
        } else if (c.last) {
            out += last_child();
        }
        if (c.pid_cleared) {
            for (std::uint64_t type = 0; type < kPidTypes; ++type)
                out += d.hlist_del(at("pid_links") + 16 * type);
            out.push_back({pa_of(d.view, at("pid_links")), std::string(16 * kPidTypes, '\0')});
        }
        out.push_back(d.state(copy, c.state));
        if (c.never_run) {
            out.push_back(d.u32_at(at("on_rq"), 0));
            out.push_back(d.u32_at(at("on_cpu"), 0));
            for (const std::uint64_t word :
                 {se("sum_exec_runtime"), se("exec_start"), at("utime"), at("stime"), at("nvcsw"), at("nivcsw")})
                out.push_back(d.u64_to(word, 0));
        }
        // Started now (just before the lock was taken): after every task.
        std::uint64_t newest = 0;
        for (const Process& p : g.processes)
            newest = std::max(newest, KernelObject(d.view, "task_struct", p.task_va).u64("start_time").value_or(0));
        out.push_back(d.u64_to(at("start_time"), newest + 1000000));
        // copy_thread's fork frame on top of its own stack.
        const std::uint64_t stack = u64_at(d.view, at("stack"));
        out.push_back(d.u64_to(at("thread") + isf_offset(d.view, "thread_struct", "sp"),
                               stack + kStackSize - isf_type_size(d.view, "fork_frame")));
        if (c.forker_name) {
            std::string name(16, '\0');
            EXPECT_TRUE(kva_read(d.view, forker + d.task("comm"), name.data(), name.size()));
            out.push_back({pa_of(d.view, at("comm")), name});
        }
        if (c.queued)
            out += d.on_run_queue(copy);
        if (c.lock_held)
            out.push_back({tarvelin::test::symbol_pa(d.view, "tasklist_lock"), le32(kWriteLocked)});
        out.push_back(d.state(forker, c.forker_state));
        out.push_back(d.u32_at(forker + d.task("on_cpu"), c.forker_on_cpu ? 1 : 0));
        if (c.forker_on_cpu)
            out.push_back(d.on_cpu(forker));
        return out;
    }
};

TEST(PsScanLinkingCopyCorpus, ACopyBeingLinkedInIsInMakingAndATaskDressedShortOfItIsHidden)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const LinkingFork fork(*g);
    ASSERT_NE(fork.copy, 0u);
    ASSERT_NE(fork.sibling, 0u);
    const std::vector<Case> cases = {
        // Honest: between list_add_tail and list_add_tail_rcu, before
        // list_add_tail, and forked with CLONE_PARENT by a sibling.
        {"last on its parent's children list, not yet on the task list", "in-making"},
        {.what = "not yet on its parent's children list", .status = "in-making", .on_children = false},
        {.what = "forked by a sibling with CLONE_PARENT", .status = "in-making", .clone_parent = true},
        // Dressed: one thing that moment holds missing.
        {.what = "still asleep", .status = "HIDDEN", .state = kInterruptible},
        {.what = "TASK_RUNNING", .status = "HIDDEN", .state = kRunning},
        {.what = "has run", .status = "HIDDEN", .never_run = false},
        {.what = "not last on its parent's children list", .status = "HIDDEN", .last = false},
        {.what = "its struct pid still names it", .status = "HIDDEN", .pid_cleared = false},
        {.what = "queued to run", .status = "HIDDEN", .queued = true},
        {.what = "tasklist_lock free", .status = "HIDDEN", .lock_held = false},
        {.what = "the forker asleep interruptibly", .status = "HIDDEN", .forker_state = kInterruptible},
        {.what = "the forker TASK_RUNNING on no CPU", .status = "HIDDEN", .forker_on_cpu = false},
        {.what = "a name of its own", .status = "HIDDEN", .forker_name = false},
        {.what = "not yet on the children list, still asleep",
         .status = "HIDDEN",
         .state = kInterruptible,
         .on_children = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest patched(*g, fork.patches(c), true);
        const KernelView& view = patched.view;
        ASSERT_EQ(patched.processes.size() + 1, g->processes.size());
        const PsScan scan = run_psscan(view);
        const std::string text = text_of(scan);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "") << text;
        const PsScanHit* hit = hit_at_va(scan, fork.copy);
        ASSERT_NE(hit, nullptr) << text;
        EXPECT_STREQ(psscan_status(*hit), c.status) << text;
        const bool hidden = std::string(c.status) == "HIDDEN";
        EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0) << text;
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        EXPECT_EQ(tally.kernel_compromise(), hidden);
        EXPECT_EQ(tally.kernel_verdict() == ThreatHuntTally::Verdict::Suspicious, hidden);
        // check_creds.txt counts a task off the task list as hidden only
        // where psscan calls it so.
        const std::string creds = format_check_creds(view);
        EXPECT_EQ(has(creds, "1 hidden one(s)"), hidden) << creds;
        if (!hidden) {
            // Its credentials are its own copy of the forker's: none shared.
            EXPECT_EQ(tally.creds_flagged, 0u);
            const std::uint64_t forker = c.clone_parent ? fork.sibling : fork.init;
            EXPECT_TRUE(has(text, fmt::format("(being forked by {})", task_named_at(view, forker)))) << text;
            EXPECT_TRUE(has(text, ", 0 NOT in the official process list (HIDDEN).\n")) << text;
        }
    }
}


// Run queues that cannot be read whole cannot show that the copy is on
// none: the copy being linked in reads unknown, the scan partial and the
// verdict not SUSPICIOUS, also when a queue leads to it (a stale link of a
// queue read while the kernel changed it, to a task whose own on_rq word
// says it is queued nowhere); the same task still asleep stays HIDDEN.
TEST(PsScanLinkingCopyCorpus, ACopyBeingLinkedInThatTheRunQueuesCannotClearIsUnknown)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const LinkingFork fork(*g);
    ASSERT_NE(fork.copy, 0u);
    // CPU 1's per-CPU area moved where nothing is mapped.
    const Patch cpu1_gone = {pa_of(fork.d.view, symbol_address(fork.d.view, "__per_cpu_offset").value_or(0) + 8),
                             le64(0x0000800000000000ULL)};
    for (const Case& c : {Case{"the honest copy", "unknown"},
                          Case{.what = "the honest copy, a CFS list leading to it", .status = "unknown", .queued = true},
                          Case{.what = "still asleep", .status = "HIDDEN", .state = kInterruptible}}) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = fork.patches(c);
        patches.push_back(cpu1_gone);
        const PatchedGuest patched(*g, patches, true);
        const PsScan scan = run_psscan(patched.view);
        const PsScanHit* hit = hit_at_va(scan, fork.copy);
        ASSERT_NE(hit, nullptr);
        EXPECT_STREQ(psscan_status(*hit), c.status);
        const bool hidden = std::string(c.status) == "HIDDEN";
        EXPECT_EQ(hidden_count(scan), hidden ? 1 : 0);
        EXPECT_EQ(has(scan.partial, "shaped as copies a fork is making or gave up on could not be told from hidden "
                                    "tasks (the run queues could not be read whole"),
                  !hidden)
            << scan.partial;
        const ThreatHuntTally tally = collect_threat_hunt_tally(patched.view);
        EXPECT_EQ(tally.kernel_compromise(), hidden);
        EXPECT_TRUE(tally.partial.contains(std::string(kCheckPsscan)));
    }
}

} // namespace
