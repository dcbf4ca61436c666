// The shared-credentials check against the kernel's own transitions, on
// guest-a with words written: a task dressed as a fork's copy caught before
// copy_creds, a thread being made, de_thread's pair, each read as that
// transition and not flagged; their tampering twins (the same share without
// the words no running task keeps) flagged, with a SUSPICIOUS verdict; and
// guest-c's planted shared root cred flagged as before.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/cred_transition.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/task_links.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/live_copy.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/cred_rows.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::live_elsewhere;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::u64_at;
namespace words = tarvelin::test::task_words;

const GuestParts* guest(const char* name) { return tarvelin::test::open_guest_parts(name); }

// The offset in task_struct of `member`, or of the saved stack pointer
// (thread.sp) for "thread.sp".
std::uint64_t member_offset(const KernelView& view, const char* member)
{
    if (std::string(member) == "thread.sp")
        return tarvelin::test::task_field(view, "thread") + tarvelin::test::isf_offset(view, "thread_struct", "sp");
    return tarvelin::test::task_field(view, member);
}

std::uint64_t task_word(const KernelView& view, std::uint64_t task, const char* member)
{
    return u64_at(view, task + member_offset(view, member));
}

// The members of `from` written into `to`, word for word (pid and tgid as
// their 4 bytes, the others as 8).
std::vector<Patch> copied(const Dresser& d, std::uint64_t to, std::uint64_t from, std::vector<const char*> members)
{
    std::vector<Patch> out;
    for (const char* m : members) {
        const std::string name(m);
        const std::uint64_t at = to + member_offset(d.view, m);
        if (name == "pid" || name == "tgid")
            out.push_back(d.u32_at(at, static_cast<std::uint32_t>(task_word(d.view, from, m))));
        else
            out.push_back(d.u64_to(at, task_word(d.view, from, m)));
    }
    return out;
}

bool any_transition(const CredAudit& audit, ShareTransition kind, std::uint64_t copy)
{
    return std::any_of(audit.transitions.begin(), audit.transitions.end(),
                       [&](const CredTransition& t) { return t.kind == kind && t.copy == copy; });
}

// The root cred `gone` and `reuser` share is read as the one `gone` freed
// and `reuser` took (motion, not flagged), or flagged (no such reading).
void expect_cred_reused(const KernelView& view, std::uint64_t gone, std::uint64_t reuser, bool motion)
{
    const CredAudit audit = run_cred_audit(view);
    const std::string text = tarvelin::test::audit_text(audit);
    EXPECT_EQ(tarvelin::test::flagged_with(audit, gone, reuser), !motion) << text;
    EXPECT_EQ(any_transition(audit, ShareTransition::Reused, gone) ||
                  any_transition(audit, ShareTransition::Reused, reuser),
              motion)
        << text;
}

bool pid_flagged(const CredAudit& audit, std::uint64_t task)
{
    return std::any_of(audit.shared_pids.begin(), audit.shared_pids.end(), [&](const SharedPid& s) {
        return std::count(s.tasks.begin(), s.tasks.end(), task) == 1;
    });
}

// A listed root user process (init) and a listed user process asleep alone
// in its group (the one dressed), both settled.
struct Pair {
    const Process* forker = nullptr;
    const Process* copy = nullptr;
};

Pair settled_pair(const GuestParts& g)
{
    Pair p;
    p.forker = tarvelin::test::listed(g, 1);
    const std::vector<const Process*> sleepers = tarvelin::test::lone_sleepers(g);
    if (sleepers.size() == 2)
        p.copy = sleepers[1];
    return p;
}

// Each way of giving the sleeper init's root cred: the honest shapes (a
// fork's copy, a thread being made, a thread met on the task list) read as
// a transition, never flagged; their twins, which lack a word no running
// task keeps, flagged (cred, and pid where it is shared) with a SUSPICIOUS
// verdict.
TEST(CredTransitionCorpus, AForkCopyAndAThreadBeingMadeAreTransitionsTheirTwinsAreFindings)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Pair pair = settled_pair(*g);
    ASSERT_NE(pair.forker, nullptr);
    ASSERT_NE(pair.copy, nullptr);
    const Dresser d(*g);
    const std::uint64_t a = pair.forker->task_va;
    const std::uint64_t b = pair.copy->task_va;
    const std::vector<const char*> creds{"cred", "real_cred"};
    const std::vector<const char*> ids{"pid", "tgid", "thread_pid", "start_time"};
    const std::vector<const char*> group{"signal", "mm"};
    const std::vector<const char*> stack{"thread.sp"};
    const auto with = [](std::vector<const char*> x, const std::vector<const char*>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    struct Case {
        const char* name;
        std::vector<const char*> members;      // init's words written into the sleeper
        std::optional<std::uint32_t> state;    // the sleeper's state written, if any
        ShareTransition transition;            // None: a finding
        bool motion;                           // a listed fork copy: two moments read as one
        bool pid_shared;                       // the twin shares init's pid too
        // The sleeper's saved stack pointer set this far into init's kernel
        // stack, its own stack kept.
        std::optional<std::uint64_t> sp_into_forkers_stack = std::nullopt;
    };
    const std::vector<Case> cases{
        {"a fork's copy before copy_creds, already on the task list", with(with(with(creds, ids), group), stack),
         words::kRunning, ShareTransition::ForkCopy, true, false},
        {"a thread of init's group being made", with(with(creds, group), {"tgid"}), words::kTaskNew,
         ShareTransition::ThreadInMaking, false, false},
        // The fewest words that borrow each shape (the README's counts):
        // 7 and a state, 4 and a state, 4.
        {"the fewest words of a fork's copy",
         {"cred", "pid", "thread_pid", "start_time", "signal", "mm", "thread.sp"}, words::kRunning,
         ShareTransition::ForkCopy, true, false},
        {"a fork copy's words with a saved stack pointer of its own", with(with(creds, ids), group),
         words::kRunning, ShareTransition::None, false, true},
        // Never given a stack of its own, its saved stack pointer not the
        // forker's as read (a live copy read the forker before the fork).
        {"a fork's copy on the forker's kernel stack", with(with(with(creds, ids), group), {"stack"}),
         words::kRunning, ShareTransition::ForkCopy, true, false},
        // dup_task_struct gave it a stack of its own; its saved stack
        // pointer is still the forker's, which has moved on since.
        {"a fork's copy whose saved stack pointer lies in the forker's stack", with(with(creds, ids), group),
         words::kRunning, ShareTransition::ForkCopy, true, false, 0x3b88},
        {"a fork copy's words with a saved stack pointer just past the forker's stack", with(with(creds, ids), group),
         words::kRunning, ShareTransition::None, false, true, 0x4000},
        {"the fewest words of a thread being made", {"cred", "tgid", "signal", "mm"}, words::kTaskNew,
         ShareTransition::ThreadInMaking, false, false},
        {"a thread of init's group met on the task list", {"cred", "tgid", "signal", "mm"}, std::nullopt,
         ShareTransition::ThreadListed, true, false},
        {"init's tgid without its group's signal_struct and memory map", {"cred", "tgid", "signal"}, std::nullopt,
         ShareTransition::None, false, false},
        {"init's cred alone", creds, std::nullopt, ShareTransition::None, false, false},
        {"a fork copy's words, asleep", with(with(creds, ids), group), std::nullopt, ShareTransition::None, false,
         true},
        {"a fork copy's words on its own struct pid", with(with(creds, group), {"start_time"}), words::kRunning,
         ShareTransition::None, false, false},
        {"TASK_NEW in a group of its own", creds, words::kTaskNew, ShareTransition::None, false, false},
        {"running on init's ids in a group of its own", with(creds, ids), words::kRunning, ShareTransition::None,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Patch> patches = copied(d, b, a, c.members);
        if (c.state)
            patches.push_back(d.state(b, *c.state));
        if (c.sp_into_forkers_stack)
            patches.push_back(d.u64_to(b + member_offset(d.view, "thread.sp"),
                                       task_word(d.view, a, "stack") + *c.sp_into_forkers_stack));
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        const bool flagged = tarvelin::test::flagged_with(audit, b, a);
        const ThreatHuntTally tally = collect_threat_hunt_tally(patched.view);
        if (c.transition != ShareTransition::None) {
            EXPECT_FALSE(flagged) << text;
            EXPECT_FALSE(pid_flagged(audit, b)) << text;
            EXPECT_TRUE(any_transition(audit, c.transition, b)) << text;
            EXPECT_EQ(!audit.motion().empty(), c.motion) << text;
            EXPECT_NE(text.find(c.motion ? "~ motion" : "~ transition"), std::string::npos) << text;
            EXPECT_EQ(tally.creds_flagged, 0U) << text;
        } else {
            EXPECT_TRUE(flagged) << text;
            EXPECT_EQ(pid_flagged(audit, b), c.pid_shared) << text;
            EXPECT_TRUE(audit.transitions.empty()) << text;
            EXPECT_GE(tally.creds_flagged, 1U) << text;
            EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
        }
    }
}

// de_thread: the exec-ing thread holds its old leader's pid while the
// leader is a zombie (EXIT_ZOMBIE, PF_EXITING, no memory map): a
// transition. The same pid on a thread whose leader is alive is flagged.
TEST(CredTransitionCorpus, DeThreadsPidSwapIsATransitionAThreadTakingALiveLeadersPidIsAFinding)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView view = g->view();
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    ASSERT_FALSE(links->threads.empty()) << "guest-a has no threaded process";
    const auto [thread, leader] = *links->threads.begin();
    const Dresser d(*g);
    const Patch same_pid = d.u32_at(thread + d.task("pid"), static_cast<std::uint32_t>(task_word(view, leader, "pid")));
    const std::vector<Patch> zombie{d.u32_at(leader + d.task("exit_state"), 0x20),
                                    d.u32_at(leader + d.task("flags"), d.flags(leader) | words::kPfExiting),
                                    d.u64_to(leader + d.task("mm"), 0)};
    for (const bool dying : {true, false}) {
        SCOPED_TRACE(dying ? "the leader a zombie" : "the leader alive");
        std::vector<Patch> patches{same_pid};
        if (dying)
            patches.insert(patches.end(), zombie.begin(), zombie.end());
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(pid_flagged(audit, thread), !dying) << text;
        EXPECT_EQ(any_transition(audit, ShareTransition::DeThread, thread), dying) << text;
        EXPECT_TRUE(audit.motion().empty()) << text;
    }
}

// A copy of the running machine read a task before it exited (its words
// still name its cred) and, later, another task that took the freed cred:
// two processes on one root cred. One of them is off the task list and in
// its exit, found changed while the copy was taken (another task's link
// back shows the copy live). Lying below the other, it is the one read
// before its exit: a transition, with motion, not flagged. Lying above the
// other and forked after it, on a cred free when read (its usage 0: no
// running task holds it), or as a fork's copy not yet woken past
// copy_creds (TASK_NEW, its start time its own), it is the one that took
// the other's freed cred: motion too. The same with the cred in use, or
// forked before the other, or a copy still holding its parent's start time
// (before copy_creds), or settled asleep (HIDDEN), is a finding.
TEST(CredTransitionCorpus, ACredFreedByAnExitAndTakenByATaskReadLaterIsMotion)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const std::vector<const Process*> sleepers = tarvelin::test::lone_sleepers(*g);
    ASSERT_EQ(sleepers.size(), 2u);
    const Process& gone = *sleepers[1];
    const std::uint64_t gone_pa = tarvelin::test::pa_of(d.view, gone.task_va);
    // User processes on either side of it in physical memory, and a listed
    // task whose link back is set to the task two before it (motion that
    // involves neither).
    const Process* above = nullptr;
    const Process* below = nullptr;
    for (const Process& p : g->processes) {
        if (p.mm == 0 || p.pid <= 1 || &p == &gone)
            continue;
        const std::uint64_t pa = tarvelin::test::pa_of(d.view, p.task_va);
        if (pa > gone_pa && above == nullptr)
            above = &p;
        if (pa < gone_pa && below == nullptr)
            below = &p;
    }
    ASSERT_NE(above, nullptr);
    ASSERT_NE(below, nullptr);
    std::size_t gone_at = 0;
    while (g->processes[gone_at].task_va != gone.task_va)
        ++gone_at;
    const std::size_t far = gone_at > g->processes.size() / 2 ? 3 : g->processes.size() - 3;
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t start_time = d.task("start_time");
    const Patch back_link = d.u64_to(g->processes[far].task_va + tasks + 8, g->processes[far - 2].task_va + tasks);
    const std::uint64_t below_start = task_word(d.view, below->task_va, "start_time");
    const std::uint64_t cred = task_word(d.view, gone.task_va, "cred");
    enum class Start { AsItIs, AfterTheOther, BeforeTheOther, Parents };
    enum class Dress { Exiting, TaskNew, Asleep };
    const std::uint64_t parent_start =
        task_word(d.view, task_word(d.view, gone.task_va, "real_parent"), "start_time");
    const struct {
        const char* what;
        const Process* reuser;
        Dress dress;
        Start start;
        bool free;
        bool transition;
    } cases[] = {
        {"read before the task that took its cred", above, Dress::Exiting, Start::AsItIs, false, true},
        {"read after the task whose freed cred it took, forked after it, the cred free", below, Dress::Exiting,
         Start::AfterTheOther, true, true},
        {"the same, the cred in use", below, Dress::Exiting, Start::AfterTheOther, false, false},
        {"read after the other, forked before it, the cred free", below, Dress::Exiting, Start::BeforeTheOther, true,
         false},
        {"a fork's copy past copy_creds, read after the other, forked after it, the cred in use", below,
         Dress::TaskNew, Start::AfterTheOther, false, true},
        {"a fork's copy still holding its parent's start time", below, Dress::TaskNew, Start::Parents, false, false},
        {"settled asleep", above, Dress::Asleep, Start::AsItIs, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = d.unlink(gone.task_va + tasks);
        // A fork's copy is never unlinked: its own links are as it was
        // read (an exit's poison, set after its exit state, is none of its).
        if (c.dress != Dress::TaskNew)
            patches.push_back(d.u64_to(gone.task_va + tasks + 8, 0xdead000000000122ULL));
        patches.push_back(back_link);
        if (c.dress == Dress::Exiting)
            patches.push_back(d.exiting(gone.task_va));
        if (c.dress == Dress::TaskNew)
            patches.push_back(d.state(gone.task_va, tarvelin::test::task_words::kTaskNew));
        if (c.start != Start::AsItIs)
            patches.push_back(d.u64_to(gone.task_va + start_time, c.start == Start::AfterTheOther ? below_start + 1'000'000'000
                                                                  : c.start == Start::Parents     ? parent_start
                                                                                                  : below_start - 1));
        if (c.free)
            patches.push_back(d.u32_at(cred + tarvelin::test::isf_offset(d.view, "cred", "usage"), 0));
        patches += d.cred_of(c.reuser->task_va, gone.task_va);
        const PatchedGuest patched(*g, patches, true);
        const CredAudit audit = run_cred_audit(patched.view);
        const std::string text = tarvelin::test::audit_text(audit);
        EXPECT_EQ(tarvelin::test::flagged_with(audit, gone.task_va, c.reuser->task_va), !c.transition) << text;
        EXPECT_EQ(any_transition(audit, ShareTransition::Reused, gone.task_va) ||
                      any_transition(audit, ShareTransition::Reused, c.reuser->task_va),
                  c.transition)
            << text;
        if (c.transition)
            EXPECT_NE(text.find("~ motion"), std::string::npos) << text;
        else
            EXPECT_EQ(collect_threat_hunt_tally(patched.view).kernel_verdict(),
                      ThreatHuntTally::Verdict::Suspicious);
    }
}

// guest-c's planted shared root cred (its thief and the task it took the
// cred from, from the truth file) stays flagged, and the verdict SUSPICIOUS.
TEST(CredTransitionCorpus, ThePlantedSharedRootCredStaysFlagged)
{
    const GuestParts* g = guest("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json item = g->planted_item("shared_cred");
    const std::uint64_t thief = tarvelin::test::hex_value(item["task"]);
    const std::uint64_t source = tarvelin::test::hex_value(item["source_task"]);
    const KernelView view = g->view();
    const CredAudit audit = run_cred_audit(view);
    EXPECT_TRUE(tarvelin::test::flagged_with(audit, thief, source));
    EXPECT_TRUE(audit.transitions.empty());
    EXPECT_EQ(share_transition(view, source, thief).kind, ShareTransition::None);
    EXPECT_EQ(collect_threat_hunt_tally(view).kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
}


// Two processes of stopped guest-a sharing a root cred, the first settled
// (init: a task forked within the copy's window may hand its cred on to
// any later fork): the later one, the newest fork (the tail, numbered
// above RESERVED_PIDS), forked after the copy read the cred, its parent's children list and the task list (its
// start after the kernel's clock, which lies above both, and neither list
// holding it) took the other's cred freed since: motion, not a finding, on
// a copy live by evidence that involves neither. Started before the clock,
// still on its parent's children list, on the task list while off its
// parent's (copy_process links both under one lock), or on a copy nothing
// else shows live (the shape its own evidence), it is a thief.
TEST(CredTransitionCorpus, ACredTheCopyReadBeforeALaterForkTookItIsMotion)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const std::optional<KernelClockReading> clock = read_kernel_clock(d.view);
    ASSERT_TRUE(clock.has_value());
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(d.view, va); };
    const std::uint64_t children = d.task("children");
    // A settled root process (started before the copy's window: init on
    // guest-a) whose cred lies below the clock, and a user process above it
    // in memory whose parent's children list lies below the clock.
    const std::uint64_t settled = shared_live_copy(d.view)->settled_before();
    const Process* gone = nullptr;
    const Process* reuser = nullptr;
    for (const Process& p : g->processes) {
        if (p.mm == 0 || p.pid < 1)
            continue;
        const std::uint64_t cred = task_word(d.view, p.task_va, "cred");
        if (gone == nullptr && p.uid == 0 && pa(cred) < clock->pa &&
            task_word(d.view, p.task_va, "start_time") <= settled)
            gone = &p;
    }
    ASSERT_NE(gone, nullptr);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t tail = u64_at(d.view, d.view.kernel->init_task_va + tasks + 8) - tasks;
    for (const Process& p : g->processes)
        if (p.task_va == tail && p.mm != 0 && p.pid >= kReservedPids && pa(p.task_va) > pa(gone->task_va) &&
            pa(task_word(d.view, p.task_va, "real_parent") + children) < clock->pa &&
            task_word(d.view, p.task_va, "cred") != task_word(d.view, gone->task_va, "cred"))
            reuser = &p;
    ASSERT_NE(reuser, nullptr) << "guest-a's tail is no user process above the other numbered above 300";
    const struct {
        const char* what;
        bool started_after_the_clock;
        bool off_its_parents_list;
        bool off_the_task_list;
        bool live;
        bool motion;
    } cases[] = {
        {"forked after the clock, off its parent's list and the task list", true, true, true, true, true},
        {"started before the clock", false, true, true, true, false},
        {"still on its parent's list", true, false, true, true, false},
        {"on the task list, off its parent's list", true, true, false, true, false},
        {"the same shape on a copy nothing else shows live", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches;
        if (c.live)
            patches.push_back(live_elsewhere(*g, d, {gone->task_va, reuser->task_va}));
        patches += d.cred_of(reuser->task_va, gone->task_va);
        if (c.started_after_the_clock)
            patches.push_back(
                d.u64_to(reuser->task_va + d.task("start_time"), clock->monotonic_ns + clock->tick_ns + 1'000'000));
        if (c.off_its_parents_list)
            patches += d.unlink(reuser->task_va + d.task("sibling"));
        if (c.off_the_task_list)
            patches += d.unlink(reuser->task_va + tasks);
        const PatchedGuest patched(*g, patches, true);
        expect_cred_reused(patched.view, gone->task_va, reuser->task_va, c.motion);
    }
}


// Two listed processes of stopped guest-a sharing a root cred, the later
// forked after the other and lying above it: when the other's struct pid,
// lying above it (read after it), names it no more (another number, its
// users' list empty), the other was released after the copy read it and
// its cred went to the later one: motion, on a copy live by evidence that
// involves neither. Its struct pid still its own, lying below it (read
// before it), the later one started first, or nothing else showing the
// copy live: a thief.
TEST(CredTransitionCorpus, ACredOfATaskReleasedAfterTheCopyReadItTakenByALaterForkIsMotion)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(d.view, va); };
    const auto start = [&](const Process& p) { return task_word(d.view, p.task_va, "start_time"); };
    // Root processes whose struct pid lies above them and below them.
    const Process* above = nullptr;
    const Process* below = nullptr;
    for (const Process& p : g->processes) {
        if (p.mm == 0 || p.pid <= 1 || p.uid != 0)
            continue;
        const Process*& slot = pa(task_word(d.view, p.task_va, "thread_pid")) > pa(p.task_va) ? above : below;
        if (slot == nullptr)
            slot = &p;
    }
    ASSERT_NE(above, nullptr);
    ASSERT_NE(below, nullptr);
    // A user process lying above `gone`, forked after it.
    const auto later_than = [&](const Process& gone) -> const Process* {
        for (const Process& p : g->processes)
            if (p.mm != 0 && p.pid > 1 && pa(p.task_va) > pa(gone.task_va) && start(p) > start(gone) &&
                task_word(d.view, p.task_va, "cred") != task_word(d.view, gone.task_va, "cred"))
                return &p;
        return nullptr;
    };
    const struct {
        const char* what;
        const Process* gone;
        bool released;
        bool started_first;
        bool live;
        bool motion;
    } cases[] = {
        {"its struct pid, read after it, names it no more", above, true, false, true, true},
        {"its struct pid still its own", above, false, false, true, false},
        {"its struct pid read before it", below, true, false, true, false},
        {"the later one started first", above, true, true, true, false},
        {"the same shape on a copy nothing else shows live", above, true, false, false, false},
    };
    const std::uint64_t numbers = tarvelin::test::isf_offset(d.view, "pid", "numbers");
    const std::uint64_t users = tarvelin::test::isf_offset(d.view, "pid", "tasks");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process* reuser = later_than(*c.gone);
        ASSERT_NE(reuser, nullptr);
        std::vector<Patch> patches;
        if (c.live)
            patches.push_back(live_elsewhere(*g, d, {c.gone->task_va, reuser->task_va}));
        patches += d.cred_of(reuser->task_va, c.gone->task_va);
        if (c.released) {
            const std::uint64_t pid = task_word(d.view, c.gone->task_va, "thread_pid");
            patches.push_back(d.u32_at(pid + numbers, c.gone->pid + 1000));
            patches.push_back(d.u64_to(pid + users, 0));
        }
        if (c.started_first)
            patches.push_back(d.u64_to(reuser->task_va + d.task("start_time"), start(*c.gone) - 1));
        const PatchedGuest patched(*g, patches, true);
        expect_cred_reused(patched.view, c.gone->task_va, reuser->task_va, c.motion);
    }
}

// Two processes of stopped guest-a sharing a root cred: one listed, the
// other lying above it, forked after it, off the task list in its exit
// (found changed while the copy was taken). When the PID allocator's slot
// for the listed one's number is empty, its life did not span the copy
// (forked after the copy read the slot, or released before), and when its
// own words show do_exit begun (PF_EXITING, or PF_POSTCOREDUMP, its first
// mark, which it sets before it may sleep in exit_signals), or when the
// other's group names its signal_struct too and that struct's thread list
// (read after it) holds it no more (it was released, the struct taken by
// the other's fork), it let its cred go after the copy read it: the cred
// went to the other's fork, motion, on a copy live by evidence that
// involves neither. Its slot its own and no exit begun, its signal_struct
// still holding it, the other started first, the other listed (not
// changed), or nothing else showing the copy live: a thief.
TEST(CredTransitionCorpus, ACredOfATaskThePidAllocatorLacksOrInItsExitTakenByALaterChangedForkIsMotion)
{
    const GuestParts* g = guest("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser d(*g);
    const auto pa = [&](std::uint64_t va) { return tarvelin::test::pa_of(d.view, va); };
    const auto start = [&](const Process& p) { return task_word(d.view, p.task_va, "start_time"); };
    const std::uint64_t thread_head = tarvelin::test::isf_offset(d.view, "signal_struct", "thread_head");
    const auto gone_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.mm != 0 && p.pid > 1 && p.uid == 0 &&
               pa(task_word(d.view, p.task_va, "signal") + thread_head) > pa(p.task_va);
    });
    ASSERT_NE(gone_it, g->processes.end());
    const Process& gone = *gone_it;
    const auto later_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.mm != 0 && p.pid > 1 && p.pid == p.tgid && pa(p.task_va) > pa(gone.task_va) &&
               start(p) > start(gone);
    });
    ASSERT_NE(later_it, g->processes.end());
    const Process& later = *later_it;
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t slot = tarvelin::test::pid_allocator_slot(d.view, task_word(d.view, gone.task_va, "thread_pid"));
    ASSERT_NE(slot, 0U);
    constexpr std::uint32_t kExiting = 0x4;       // PF_EXITING
    constexpr std::uint32_t kPostCoredump = 0x8;  // PF_POSTCOREDUMP
    // The listed one's signal_struct: its own alone, the other's too (still
    // holding the listed one on its thread list, or a thread of its group
    // at both ends), or the other's too and holding the listed one's group
    // no more.
    enum class Signal { Own, Shared, HeldByAThread, Left };
    const auto thread_it = std::find_if(g->processes.begin(), g->processes.end(), [&](const Process& p) {
        return p.pid > 1 && &p != &gone && &p != &later;
    });
    ASSERT_NE(thread_it, g->processes.end());
    const struct {
        const char* what;
        bool slot_cleared;
        std::uint32_t exit_flags; // set on the listed one
        bool later_changed;
        bool started_first;
        bool live;
        bool motion;
        Signal signal = Signal::Own;
    } cases[] = {
        {"the allocator lacks it", true, 0, true, false, true, true},
        {"its slot still its own", false, 0, true, false, true, false},
        {"the other started first", true, 0, true, true, true, false},
        {"the other listed", true, 0, false, false, true, false},
        {"the same shape on a copy nothing else shows live", true, 0, true, false, false, false},
        {"in its exit: do_exit's first mark", false, kPostCoredump, true, false, true, true},
        {"in its exit: PF_EXITING", false, kExiting, true, false, true, true},
        {"in its exit, the other started first", false, kPostCoredump, true, true, true, false},
        {"in its exit, the other listed", false, kPostCoredump, false, false, true, false},
        {"in its exit, on a copy nothing else shows live", false, kPostCoredump, true, false, false, false},
        {"its signal_struct the other's too, holding it no more", false, 0, true, false, true, true, Signal::Left},
        {"its signal_struct the other's too, still holding it", false, 0, true, false, true, false, Signal::Shared},
        {"its signal_struct the other's too, a thread of its group at both ends", false, 0, true, false, true, false,
         Signal::HeldByAThread},
        {"its signal_struct left, the other listed", false, 0, false, false, true, false, Signal::Left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches;
        if (c.live)
            patches.push_back(live_elsewhere(*g, d, {gone.task_va, later.task_va}));
        if (c.slot_cleared)
            patches.push_back(d.u64_to(slot, 0));
        if (c.exit_flags != 0)
            patches.push_back(d.u32_at(gone.task_va + d.task("flags"), d.flags(gone.task_va) | c.exit_flags));
        if (c.signal != Signal::Own) {
            const std::uint64_t signal = task_word(d.view, gone.task_va, "signal");
            patches.push_back(d.u64_to(later.task_va + d.task("signal"), signal));
            if (c.signal == Signal::Left || c.signal == Signal::HeldByAThread) {
                const Process& end = c.signal == Signal::Left ? later : *thread_it;
                const std::uint64_t node = end.task_va + d.task("thread_node");
                patches.push_back(d.u64_to(signal + thread_head, node));
                patches.push_back(d.u64_to(signal + thread_head + 8, node));
            }
            if (c.signal == Signal::HeldByAThread)
                patches.push_back(d.u32_at(thread_it->task_va + d.task("tgid"), gone.tgid));
        }
        if (c.later_changed) {
            patches += d.unlink(later.task_va + tasks);
            patches.push_back(d.u64_to(later.task_va + tasks + 8, tarvelin::test::task_words::kListPoison2));
            patches.push_back(d.exiting(later.task_va));
        }
        if (c.started_first)
            patches.push_back(d.u64_to(later.task_va + d.task("start_time"), start(gone) - 1));
        patches += d.cred_of(later.task_va, gone.task_va);
        const PatchedGuest patched(*g, patches, true);
        expect_cred_reused(patched.view, gone.task_va, later.task_va, c.motion);
    }
}

} // namespace
