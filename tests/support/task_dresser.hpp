#pragma once
// The writes that put a task of a real guest where a rootkit or the kernel
// leaves it, as patches laid over the dump (patched_dump.hpp): taken off
// every list of the kernel's, given what release_task and do_exit write,
// put on a run queue or a CPU.

#include "linux/system/run_queues.hpp"
#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace tarvelin::test {

// The offset of `member` in task_struct.
std::uint64_t task_field(const orvik::linux::KernelView& view, const char* member);

std::vector<Patch>& operator+=(std::vector<Patch>& out, const std::vector<Patch>& more);

struct Dresser {
    orvik::linux::KernelView view;

    explicit Dresser(const GuestParts& g) : view(g.view()) {}
    explicit Dresser(orvik::linux::KernelView over) : view(over) {}

    std::uint64_t task(const char* member) const;
    Patch u32_at(std::uint64_t va, std::uint32_t value) const;
    Patch u64_to(std::uint64_t va, std::uint64_t value) const;

    // The list_head at `link` taken out of its list (its neighbours point
    // past it).
    std::vector<Patch> unlink(std::uint64_t link) const;
    Patch self_linked(std::uint64_t link) const;

    // The list_head at `link` taken off its list by list_del, its links
    // poisoned (nothing when it is on none, or taken off already: a link
    // poisoned).
    std::vector<Patch> list_del(std::uint64_t link) const;
    // The hlist_node at `node` taken off its hlist by hlist_del (nothing
    // when it is on none, or taken off already).
    std::vector<Patch> hlist_del(std::uint64_t node) const;

    // The task at `t` taken off every list the kernel keeps of its tasks
    // by plain list_del and hlist_del, as a rootkit hides it: the task
    // list, its parent's children list, its thread lists, its css_set's
    // list, the struct pids' hlists; its real_parent and parent pointed at
    // itself.
    std::vector<Patch> hidden_by_list_del(std::uint64_t t) const;

    // The task at `t` taken off every list of the kernel's as release_task
    // takes it off them: the task list (when on it; its prev link then
    // holds the poison list_del_rcu leaves, unless not `poisoned`: its
    // neighbours linked past it alone), its parent's children list, its
    // css_set's list; and its slot in the PID allocator cleared.
    std::vector<Patch> off_every_list(std::uint64_t t, bool listed, bool poisoned = true) const;
    // The same but for the PID allocator, which still names it (read before
    // the release detached its pid).
    std::vector<Patch> off_lists(std::uint64_t t, bool listed, bool poisoned = true) const;

    // What release_task writes besides taking the task off the lists.
    std::vector<Patch> release_words(std::uint64_t t) const;

    // The signal_struct at `signal` as the last put of a released group
    // leaves it: no task_struct holding it (sigcnt), no live thread (live,
    // nr_threads), its thread list empty (thread_head), its group id
    // detached (pids); `kept`, one of those members, left as it was.
    std::vector<Patch> freed_signal(std::uint64_t signal, const char* kept = nullptr) const;

    // The task at `to` given the cred and real_cred of the task at `from`.
    std::vector<Patch> cred_of(std::uint64_t to, std::uint64_t from) const;

    std::uint32_t flags(std::uint64_t t) const;
    Patch exiting(std::uint64_t t) const;

    // What do_exit and release_task leave besides: PF_EXITING, no mm,
    // files, fs, namespaces or signal handlers; `kept` (a member, "flags"
    // for PF_EXITING) left as it was.
    std::vector<Patch> do_exit_marks(std::uint64_t t, const char* kept) const;

    Patch state(std::uint64_t t, std::uint32_t value) const;

    // CPU 0's run queue (or CPU `cpu`'s), and its list of CFS tasks.
    std::uint64_t cpu0_rq() const { return cpu_rq(0); }
    std::uint64_t cpu_rq(std::uint32_t cpu) const;
    std::uint64_t cfs_tasks() const;

    // The task put first on CPU 0's list of CFS tasks, as a task waiting
    // to run is.
    std::vector<Patch> on_run_queue(std::uint64_t t) const;
    // The task CPU `cpu` runs (its rq->curr).
    Patch on_cpu(std::uint64_t t, std::uint32_t cpu = 0) const;
    // CPU 0's stop task.
    Patch as_stop_task(std::uint64_t t) const;
};

// A listed task's prev at the task two before it on the list, none of the
// three in `away`: a tail fork or an unlink caught between its writes,
// evidence that the copy was live that involves none of them.
Patch live_elsewhere(const GuestParts& g, const Dresser& d, std::initializer_list<std::uint64_t> away);

// The listed tasks of a guest that tables dress: a kernel thread and a user
// process, in that order, each alone in its group, without children, asleep
// in an interruptible or idle sleep (a test failure for each missing).
std::vector<const orvik::linux::Process*> lone_sleepers(const GuestParts& g);

// A listed task, single-threaded and childless, that sleeps on no run
// queue, its saved stack pointer inside its stack: a user process or a
// kernel thread; null when none.
const orvik::linux::Process* sleeper(const GuestParts& g, const orvik::linux::RunQueues& queues,
                                     bool kernel_thread);

// The listed task of `pid`; null when none.
const orvik::linux::Process* listed(const GuestParts& g, std::uint32_t pid);

// guest-c's planted tasks: the hidden task (already off the task list)
// and the credential thief (listed, holding init's root credential).
struct Planted {
    const char* what;
    std::uint64_t task = 0;
    std::uint32_t pid = 0;
    bool listed = false;
};
std::vector<Planted> planted_tasks(const GuestParts& g);

// The `planted` tasks each taken off every list of the kernel's, each
// task's lists as the ones before it left them (guest-c's two are
// neighbours on init's children list and on their css_set's list), and
// the words `more` writes on each besides, read as that task's lists stood.
std::vector<Patch> planted_off_every_list(
    const GuestParts& g, const std::vector<Planted>& planted,
    const std::function<std::vector<Patch>(const Dresser&, std::uint64_t)>& more = {});

} // namespace tarvelin::test
