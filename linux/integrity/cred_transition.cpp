#include "linux/integrity/cred_transition.hpp"

#include "base/shown_name.hpp"
#include "linux/integrity/task_candidate.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace orvik::linux {

namespace {

constexpr std::uint32_t kPfExiting = 0x4;   // PF_EXITING
constexpr std::uint32_t kExitZombie = 0x20; // EXIT_ZOMBIE

// The words of a task the transitions are told by.
// A kernel stack: THREAD_SIZE on x86-64.
constexpr std::uint64_t kThreadSize = 16 * 1024;

struct ShareWords {
    std::uint32_t pid = 0, tgid = 0, state = 0, exit_state = 0, flags = 0;
    std::uint64_t thread_pid = 0, start_time = 0, signal = 0, mm = 0, stack = 0;
    std::uint64_t saved_sp = 0; // thread.sp; 0 when the ISF does not place it
    std::string comm;
};

std::optional<ShareWords> read_share_words(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const auto pid = object.u32("pid");
    const auto tgid = object.u32("tgid");
    const auto state = object.u32(object.offset("__state") ? "__state" : "state");
    const auto exit_state = object.u32("exit_state");
    const auto flags = object.u32("flags");
    const auto thread_pid = object.u64("thread_pid");
    const auto start_time = object.u64("start_time");
    const auto signal = object.u64("signal");
    const auto mm = object.u64("mm");
    const auto stack = object.u64("stack");
    if (!pid || !tgid || !state || !exit_state || !flags || !thread_pid || !start_time || !signal || !mm || !stack)
        return std::nullopt;
    ShareWords w{*pid, *tgid, *state, *exit_state, *flags, *thread_pid, *start_time, *signal, *mm, *stack, 0, {}};
    if (const auto thread = offset_of(view, "task_struct", "thread"))
        if (const auto sp = offset_of(view, "thread_struct", "sp")) {
            const auto saved = kva_read_u64(view, task + *thread + *sp);
            if (!saved)
                return std::nullopt;
            w.saved_sp = *saved;
        }
    w.comm = shown_name(object.chars("comm", 16).value_or(std::string()));
    return w;
}

// The words of the two distinct tasks at `a` and `b`; empty when either
// cannot be read.
std::optional<std::pair<ShareWords, ShareWords>> pair_words(const KernelView& view, std::uint64_t a, std::uint64_t b)
{
    if (a == 0 || b == 0 || a == b)
        return std::nullopt;
    std::optional<ShareWords> wa = read_share_words(view, a);
    std::optional<ShareWords> wb = read_share_words(view, b);
    if (!wa || !wb)
        return std::nullopt;
    return std::pair{std::move(*wa), std::move(*wb)};
}

// `copy` still holds what dup_task_struct copied from `forker` and
// copy_process has not yet replaced: its pid and struct pid (so no struct
// pid names it), its start time; and it is TASK_NEW (sched_fork ran), or
// TASK_RUNNING on the forker's signal_struct and memory map with a saved
// stack pointer inside the forker's kernel stack, or the forker's kernel
// stack itself (before sched_fork, and so before copy_signal, copy_mm and
// copy_thread: dup_task_struct gives the copy a stack of its own but its
// saved stack pointer is still the forker's; or a copy never given a stack
// of its own: switched to, it would run on the forker's stack). A running
// task's saved stack pointer lies in its own stack. The stack asks nothing
// of when each was read: a copy of the running machine may read the forker
// before the fork and the copy after it, the forker's saved stack pointer
// moved on since.
bool fork_copy_of(const ShareWords& copy, const ShareWords& forker)
{
    if (copy.thread_pid == 0 || copy.thread_pid != forker.thread_pid || copy.pid != forker.pid ||
        copy.start_time != forker.start_time || copy.exit_state != 0 || forker.exit_state != 0)
        return false;
    if (copy.state == kTaskStateNew)
        return true;
    const bool on_forkers_stack = forker.stack != 0 && copy.saved_sp >= forker.stack &&
                                  copy.saved_sp - forker.stack < kThreadSize;
    return copy.state == kTaskStateRunning && copy.signal != 0 && copy.signal == forker.signal &&
           copy.mm == forker.mm &&
           (copy.saved_sp == forker.saved_sp || on_forkers_stack || (copy.stack != 0 && copy.stack == forker.stack));
}

// `copy` is a thread of `member`'s group that copy_process is making:
// TASK_NEW (until wake_up_new_task), in the same group (tgid,
// signal_struct, memory map), its own struct pid or still the forker's.
bool thread_in_making(const ShareWords& copy, const ShareWords& member)
{
    return copy.state == kTaskStateNew && copy.exit_state == 0 && copy.signal != 0 &&
           copy.signal == member.signal && copy.mm == member.mm && copy.tgid == member.tgid &&
           member.exit_state == 0;
}

// `leader` is de_thread's old leader (a zombie: EXIT_ZOMBIE, or EXIT_DEAD
// once de_thread wrote it, PF_EXITING, no memory map) and `thread` the
// live thread of its group that is taking its place.
bool de_thread_pair(const ShareWords& thread, const ShareWords& leader)
{
    const bool dead = (leader.exit_state == kExitZombie || leader.exit_state == kExitStateDead) &&
                      (leader.flags & kPfExiting) != 0 && leader.mm == 0;
    return dead && thread.exit_state == 0 && thread.signal != 0 && thread.signal == leader.signal;
}

// The transition of kind `kind` between the task at `copy` and the one at
// `other`, named by their words.
CredTransition transition_of(ShareTransition kind, std::uint64_t copy, const ShareWords& wc, std::uint64_t other,
                             const ShareWords& wo, bool motion)
{
    CredTransition t;
    t.kind = kind;
    t.copy = copy;
    t.other = other;
    t.copy_pid = wc.pid;
    t.other_pid = wo.pid;
    t.copy_comm = wc.comm;
    t.other_comm = wo.comm;
    t.motion = motion;
    return t;
}

} // namespace

std::string CredTransition::text() const
{
    std::string how;
    switch (kind) {
    case ShareTransition::ForkCopy:
        how = "a fork's copy of it, caught before copy_process gave it its own (its forker's struct pid, start "
              "time, and a state no wake-up leaves it in)";
        break;
    case ShareTransition::ThreadInMaking:
        how = "a thread of its group being made (TASK_NEW, its group's signal_struct and memory map)";
        break;
    case ShareTransition::DeThread:
        how = "the thread of its group that de_thread puts in place of it, its old leader, a zombie";
        break;
    case ShareTransition::ThreadListed:
        how = "a thread of its group (its tgid, signal_struct and memory map) met on the task list, which holds "
              "group leaders only";
        break;
    case ShareTransition::Reused:
        how = "it was read before it exited, and what it held was freed and taken by the other, read later";
        break;
    case ShareTransition::None:
        return {};
    }
    return fmt::format("{} {} ({}) at {:#x} shares {} with {} ({}) at {:#x}: {}{}", kind == ShareTransition::DeThread ? "thread" : "task",
                       copy_pid, copy_comm, copy, shared, other_pid, other_comm, other, how,
                       !motion ? ""
                       : kind == ShareTransition::ThreadListed
                           ? "; the link that led to it was read before its task_struct held it: two moments read "
                             "as one, so the dump was copied while the machine ran"
                       : kind == ShareTransition::Reused
                           ? "; two moments read as one, so the dump was copied while the machine ran"
                           : "; a list holds the copy, which copy_process links only after it has its own pid: two "
                             "moments read as one, so the dump was copied while the machine ran");
}

CredTransition share_transition(const KernelView& view, std::uint64_t a, std::uint64_t b)
{
    CredTransition t;
    const auto words = pair_words(view, a, b);
    if (!words)
        return t;
    const ShareWords* wa = &words->first;
    const ShareWords* wb = &words->second;
    const auto take = [&](ShareTransition kind, std::uint64_t copy, const ShareWords& wc, std::uint64_t other,
                          const ShareWords& wo) { t = transition_of(kind, copy, wc, other, wo, false); };
    if (fork_copy_of(*wb, *wa))
        take(ShareTransition::ForkCopy, b, *wb, a, *wa);
    else if (fork_copy_of(*wa, *wb))
        take(ShareTransition::ForkCopy, a, *wa, b, *wb);
    else if (thread_in_making(*wb, *wa))
        take(ShareTransition::ThreadInMaking, b, *wb, a, *wa);
    else if (thread_in_making(*wa, *wb))
        take(ShareTransition::ThreadInMaking, a, *wa, b, *wb);
    else if (de_thread_pair(*wb, *wa))
        take(ShareTransition::DeThread, b, *wb, a, *wa);
    else if (de_thread_pair(*wa, *wb))
        take(ShareTransition::DeThread, a, *wa, b, *wb);
    return t;
}

CredTransition thread_on_task_list(const KernelView& view, std::uint64_t thread, std::uint64_t leader)
{
    const auto words = pair_words(view, thread, leader);
    if (!words)
        return {};
    const ShareWords* wt = &words->first;
    const ShareWords* wl = &words->second;
    if (wt->pid == wt->tgid || wl->pid != wl->tgid || wt->tgid != wl->pid || wt->signal == 0 ||
        wt->signal != wl->signal || wt->mm == 0 || wt->mm != wl->mm)
        return {};
    return transition_of(ShareTransition::ThreadListed, thread, *wt, leader, *wl, true);
}

CredTransition freed_and_reused(const KernelView& view, std::uint64_t gone, std::uint64_t reuser)
{
    const auto words = pair_words(view, gone, reuser);
    if (!words)
        return {};
    const KvaTranslation at_gone = kva_translate(view, gone);
    const KvaTranslation at_reuser = kva_translate(view, reuser);
    if (!at_gone.ok || !at_reuser.ok || at_gone.pa >= at_reuser.pa)
        return {};
    return transition_of(ShareTransition::Reused, gone, words->first, reuser, words->second, true);
}

} // namespace orvik::linux
