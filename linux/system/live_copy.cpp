#include "linux/system/live_copy.hpp"

#include "base/list_walk.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/task_naming.hpp"
#include "linux/process/task_unlink.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/copy_change.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/module_list_break.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

namespace orvik::linux {

namespace {

// Exit states (exit_notify; EXIT_DEAD once released).
constexpr std::uint32_t kExitZombie = 0x20;
constexpr std::uint32_t kExitDead = 0x10;
// How far a chain of tasks forked at the tail is followed back.
constexpr int kForkChainCap = 64;
// At most this many tasks are named as the strand a link back skips; a
// longer one is taken to involve every task.
constexpr std::size_t kStrandCap = 4096;
// How many walks of the list's length the walks on from steps to older
// tasks may cost in all.
constexpr std::uint64_t kOlderStepWalks = 8;

std::uint64_t start_of(const KernelView& view, std::uint64_t task)
{
    return KernelObject(view, "task_struct", task).u64("start_time").value_or(0);
}

// Whether the task has exited: EXIT_ZOMBIE or EXIT_DEAD.
bool exited(const KernelView& view, std::uint64_t task)
{
    const KRead<std::uint32_t> exit_state = KernelObject(view, "task_struct", task).u32("exit_state");
    return exit_state && (*exit_state & (kExitZombie | kExitDead)) != 0;
}

// Whether the task's own words are in its exit path.
bool exiting(const KernelView& view, std::uint64_t task)
{
    return own_change(KernelObject(view, "task_struct", task)) == CopyChange::ForkOrExit;
}

std::optional<std::uint64_t> pa_of(const KernelView& view, std::uint64_t va)
{
    const KvaTranslation at = kva_translate(view, va);
    return at.ok ? std::optional<std::uint64_t>(at.pa) : std::nullopt;
}

// Whether a task-list link may be a task's: aligned, and the task it would
// be part of in the direct map, where task_structs live.
bool may_be_tasks_link(const KernelView& view, std::uint64_t link, std::uint64_t tasks_offset)
{
    return link % 8 == 0 && link >= tasks_offset && is_direct_map_address(view, link - tasks_offset);
}

// The task list's links and where each lies in the kernel's order:
// init_task first (-1), then the tasks on the ring that its next links
// make from init_task back to it, which is what the kernel walks; when they
// make none (a structural fault), the tasks the walk listed, in its order.
class ListedLinks {
public:
    ListedLinks(const KernelView& view, std::uint64_t tasks_offset) : view_(view), offset_(tasks_offset)
    {
        head_ = view.kernel->init_task_va + tasks_offset;
        order_.emplace(head_, -1);
        std::vector<std::uint64_t> ring;
        const auto read_next = [&](std::uint64_t link) { return kva_read_u64(view, link); };
        WalkOptions options;
        options.cap = kWalkDefaultCap;
        const WalkResult walk = walk_list(
            head_, read_next,
            [&](std::uint64_t link) {
                if (!may_be_tasks_link(view, link, tasks_offset))
                    return WalkStep::Stop;
                ring.push_back(link);
                return WalkStep::Continue;
            },
            options);
        if (walk.end != WalkEnd::Head) {
            ring.clear();
            for (const Process& p : *view.processes)
                ring.push_back(p.task_va + tasks_offset);
        }
        for (const std::uint64_t link : ring)
            if (order_.emplace(link, static_cast<std::int64_t>(by_order_.size())).second)
                by_order_.push_back(link);
        links_ = std::move(ring);
    }

    std::uint64_t head() const { return head_; }
    // init_task's link, then the listed tasks'.
    std::vector<std::uint64_t> sources() const
    {
        std::vector<std::uint64_t> out{head_};
        out.insert(out.end(), links_.begin(), links_.end());
        return out;
    }
    const std::vector<std::uint64_t>& listed_links() const { return links_; }
    bool listed(std::uint64_t link) const { return order_.count(link) != 0; }
    std::int64_t order(std::uint64_t link) const { return order_.at(link); }
    // The link listed just before a listed one (init_task's before the
    // first).
    std::uint64_t before(std::uint64_t link) const
    {
        const std::int64_t at = order_.at(link);
        return at <= 0 ? head_ : by_order_[static_cast<std::size_t>(at - 1)];
    }
    // The link listed just after a listed one (or init_task's): the head
    // after the last.
    std::uint64_t after(std::uint64_t link) const
    {
        const std::size_t at = static_cast<std::size_t>(order_.at(link) + 1);
        return at < by_order_.size() ? by_order_[at] : head_;
    }
    // The task whose link it is (init_task for the head).
    std::uint64_t task_of(std::uint64_t link) const
    {
        return link == head_ ? view_.kernel->init_task_va : link - offset_;
    }
    std::string name(std::uint64_t link) const
    {
        return link == head_ ? std::string("init_task") : task_named(view_, link - offset_);
    }
    // The tasks listed strictly after the listed link `from` up to and
    // with `to`, in order; empty and `cut` when more than `cap` lie there.
    std::vector<std::uint64_t> tasks_after_up_to(std::uint64_t from, std::uint64_t to, std::size_t cap,
                                                 bool& cut) const
    {
        std::vector<std::uint64_t> out;
        const std::int64_t first = order_.at(from) + 1, last = order_.at(to);
        cut = last - first + 1 > static_cast<std::int64_t>(cap);
        if (cut)
            return out;
        for (std::int64_t at = std::max<std::int64_t>(first, 0); at <= last; ++at)
            out.push_back(task_of(by_order_[static_cast<std::size_t>(at)]));
        return out;
    }

private:
    const KernelView& view_;
    std::uint64_t offset_;
    std::uint64_t head_ = 0;
    std::vector<std::uint64_t> links_;
    std::vector<std::uint64_t> by_order_; // each listed link once, in order
    std::unordered_map<std::uint64_t, std::int64_t> order_;
};

// Whether the memory of the task whose link is `link` holds no task at
// all: its task-list links, pid, start time, flags and stack all 0, in
// memory the dump captured (a hole of a sparse file is the zeros the
// machine held; an address the dump never captured only reads as zeros).
// No running task is all zeros: the memory was freed and cleared, or not
// yet written by a fork.
bool holds_no_task(const KernelView& view, std::uint64_t link, std::uint64_t tasks_offset)
{
    if (!may_be_tasks_link(view, link, tasks_offset))
        return false;
    // The words first: a link to a task fails here, at its own next.
    const KernelObject task(view, "task_struct", link - tasks_offset);
    const bool cleared = kva_read_u64(view, link) == std::uint64_t{0} &&
                         kva_read_u64(view, link + 8) == std::uint64_t{0} && task.u32("pid").value_or(1) == 0 &&
                         task.u64("start_time").value_or(1) == 0 && task.u32("flags").value_or(1) == 0 &&
                         task.u64("stack").value_or(1) == 0;
    const std::optional<std::uint64_t> at = pa_of(view, link);
    if (!cleared || !at)
        return false;
    const std::vector<PhysicalLayer::Range> captured = view.layer->ranges();
    if (captured.empty())
        return *at < view.layer->max_address() && view.layer->max_address() - *at >= 16;
    return std::any_of(captured.begin(), captured.end(), [&](const PhysicalLayer::Range& r) {
        return *at >= r.start && *at - r.start <= r.length && r.length - (*at - r.start) >= 16;
    });
}

// A task of a chain of tail forks whose own words were read before its
// fork linked it, read before the prev of the task forked after it (lower
// in the dump), which list_add_tail_rcu pointed at it once it was linked:
// still TASK_NEW, its task-list words still the copy of its forker's that
// dup_task_struct made; or still the exited task (or thread) whose freed
// memory its fork took, as at the tail (read_steps). `after`: that task's
// link (or the head's).
bool read_before_its_link(const KernelView& view, std::uint64_t link, std::uint64_t after, std::uint64_t offset)
{
    if (own_change(KernelObject(view, "task_struct", link - offset)) == CopyChange::None)
        return false;
    const std::optional<std::uint64_t> own_pa = pa_of(view, link);
    const std::optional<std::uint64_t> named_pa = pa_of(view, after + 8);
    return own_pa && named_pa && *own_pa < *named_pa;
}

// The memory a chain of tail forks' task names as its prev, read after
// that task (higher in the dump) and holding a task forked more than the
// race slack after it: the task the fork linked it after had exited, and a
// newer fork took its freed memory, by the time the copy read it. What
// that task was linked after cannot be read. `after`: the link of the
// chain's task whose prev names `link`.
bool taken_after_its_link(const KernelView& view, std::uint64_t link, std::uint64_t after, std::uint64_t offset)
{
    const std::optional<std::uint64_t> own_pa = pa_of(view, link);
    const std::optional<std::uint64_t> after_pa = pa_of(view, after);
    const std::uint64_t taker = start_of(view, link - offset);
    const std::uint64_t linked = start_of(view, after - offset);
    return own_pa && after_pa && *own_pa > *after_pa && linked != 0 && taker > linked + kForkRaceSlack;
}

// The memory a chain of tail forks' task names as its prev, read before
// that task's prev (lower in the dump) while it held no task at all: the
// task the fork linked it after was forked into it after the copy read it
// (or had exited and its memory was cleared by then). What that task was
// linked after cannot be read. `after`: the link of the chain's task whose
// prev names `link`.
bool cleared_before_its_link(const KernelView& view, std::uint64_t link, std::uint64_t after, std::uint64_t offset)
{
    const std::optional<std::uint64_t> own_pa = pa_of(view, link);
    const std::optional<std::uint64_t> named_pa = pa_of(view, after + 8);
    return own_pa && named_pa && *own_pa < *named_pa && holds_no_task(view, link, offset);
}

// The memory a chain of tail forks' task names as its prev, holding a
// thread (its pid not its group's): threads are never on the task list
// (their task-list words are their creator's, copied), so another task
// held that memory, at the tail, when the fork linked after it: the copy
// read it before that task took it (the thread exited and freed it), or
// after that task left it. What that task was linked after cannot be read.
bool holds_a_thread(const KernelView& view, std::uint64_t link, std::uint64_t offset)
{
    if (!may_be_tasks_link(view, link, offset))
        return false;
    const KernelObject task(view, "task_struct", link - offset);
    const KRead<std::uint32_t> pid = task.u32("pid");
    const KRead<std::uint32_t> tgid = task.u32("tgid");
    return pid && tgid && *pid != 0 && *tgid != 0 && *pid != *tgid;
}

// Whether the task at `link` was taken off the list by its exit: its prev
// holds the poison list_del_rcu writes last, beside the exit that comes
// before it.
bool unlinked_by_exit(const KernelView& view, std::uint64_t task, std::uint64_t link)
{
    const std::optional<std::uint64_t> prev = kva_read_u64(view, link + 8);
    return prev && is_list_poison_link(*prev) && !read_unlinked_without_exit(view, task);
}

// The tail a fork linked its task after when the walk's last listed link
// is `from`: `from`, unless an exit unlinked it while it was the tail (its
// prev holds the poison list_del_rcu writes, its next still the head's,
// which the unlink leaves): that made the link listed before it the tail,
// which the walk read while it still named `from`; and so back along a run
// of such exits.
std::uint64_t tail_at_fork(const KernelView& view, const ListedLinks& links, std::uint64_t from)
{
    const std::uint64_t offset = links.head() - view.kernel->init_task_va;
    std::uint64_t tail = from;
    for (int i = 0; i < kForkChainCap && tail != links.head(); ++i) {
        const std::optional<std::uint64_t> next = kva_read_u64(view, tail);
        if (!next || *next != links.head() || !unlinked_by_exit(view, tail - offset, tail))
            break;
        tail = links.before(tail);
    }
    return tail;
}

// The tasks off the list that a chain of tail forks left between a listed
// link at or before `from` (the step's source) and the head: from the
// head's prev back along prev links, each one's next naming the one after
// it (or the head, as list_add_tail_rcu left it before the next fork),
// until a listed link, a task read before its own fork linked it, memory
// read before it that holds no task, memory that holds a thread, or memory
// a newer fork took after the task it was linked before was read (each
// ends the chain: the tail it was linked after is then tail_at_fork). Tasks the
// walk passed between that link and `from` were unlinked meanwhile (their
// exits' poison). Empty when the chain comes to no listed link at or before
// `from`; `forked_after`: that link.
std::vector<std::uint64_t> fork_chain(const KernelView& view, const ListedLinks& links, std::uint64_t from,
                                      std::uint64_t last, std::uint64_t& forked_after)
{
    std::vector<std::uint64_t> chain;
    std::uint64_t link = last, after = links.head();
    const std::uint64_t offset = links.head() - view.kernel->init_task_va;
    for (int i = 0; i < kForkChainCap; ++i) {
        if (links.listed(link))
            return {};
        const std::optional<std::uint64_t> next = kva_read_u64(view, link);
        const std::optional<std::uint64_t> prev = kva_read_u64(view, link + 8);
        if (!next || !prev || (*next != after && *next != links.head())) {
            if (chain.empty())
                return {};
            if (read_before_its_link(view, link, after, offset))
                chain.push_back(link);
            else if (!taken_after_its_link(view, link, after, offset) &&
                     !cleared_before_its_link(view, link, after, offset) && !holds_a_thread(view, link, offset))
                return {};
            forked_after = tail_at_fork(view, links, from);
            return chain;
        }
        chain.push_back(link);
        if (links.listed(*prev)) {
            if (*prev != links.head() && links.order(*prev) > links.order(from))
                return {};
            forked_after = *prev;
            return chain;
        }
        after = link;
        link = *prev;
    }
    return {};
}

// A task the ring still reaches (its predecessor's next names it) whose
// own prev holds the poison list_del_rcu writes last: an exit caught
// between its writes when its predecessor's next, and its successor's prev
// if that still names it, were read before its prev (they lie below it).
// In the other order no exit gives it: the task is bypassed out of order.
void poisoned_on_the_ring(const KernelView& view, const ListedLinks& links, std::uint64_t src,
                          std::uint64_t link, LiveCopy& copy)
{
    const std::uint64_t task = links.task_of(link);
    const std::optional<std::uint64_t> poison_pa = pa_of(view, link + 8);
    const std::optional<std::uint64_t> next_pa = pa_of(view, src);
    const std::optional<std::uint64_t> own_next = kva_read_u64(view, link);
    if (!poison_pa || !next_pa || !own_next)
        return;
    bool in_order = *next_pa < *poison_pa;
    if (const std::optional<std::uint64_t> back = kva_read_u64(view, *own_next + 8); back && *back == link) {
        const std::optional<std::uint64_t> back_pa = pa_of(view, *own_next + 8);
        in_order = in_order && back_pa && *back_pa < *poison_pa;
    }
    if (!in_order && !exiting(view, task)) {
        copy.bypassed_out_of_order.insert(task);
        return;
    }
    copy.evidence.push_back({fmt::format("{}'s task-list next still names {}, whose own prev holds the poison an "
                                         "exit's unlink writes last",
                                         links.name(src), task_named(view, task)),
                             {task, links.task_of(src), links.task_of(*own_next)}});
}

// Whether the list, followed along next from the task link `link`, never
// comes back to init_task: it loops (a ring without init_task, or back to a
// task passed) or meets a link that is no task's. No running kernel walks
// such a list, so the copy tore it. False when it comes back, or when the
// walk runs out of `budget` before it ends.
bool torn_after(const KernelView& view, const ListedLinks& links, std::uint64_t tasks_offset, WalkBudget& budget,
                std::uint64_t link)
{
    WalkOptions options;
    options.budget = &budget;
    bool came_back = false;
    const WalkResult walk = walk_list(
        link, [&](std::uint64_t at) { return kva_read_u64(view, at); },
        [&](std::uint64_t at) {
            came_back = at == links.head();
            return came_back || !may_be_tasks_link(view, at, tasks_offset) ? WalkStep::Stop : WalkStep::Continue;
        },
        options);
    return !came_back && walk.end != WalkEnd::Cap;
}

// A bypass in the order no unlink gives (the source's next read before the
// successor's prev) that a fork explains: the successor S was forked after
// the bypassed task and after the copy read the source's next, which then
// named the task that held S's memory before it (since exited and freed).
// It takes S started within the copy's window (after settled_before()),
// after the bypassed task (the list is in fork order), and after every
// listed task read below the source's next (read alive before it). The
// wording, or empty when S's start rules it out.
std::string reused_successor(const KernelView& view, const LiveCopy& copy, const StartsBelow& starts,
                             std::uint64_t bypassed, std::uint64_t successor, std::uint64_t next_pa)
{
    const std::uint64_t forked = start_of(view, successor);
    const std::uint64_t before = start_of(view, bypassed);
    const std::uint64_t read_after = starts.newest_below(next_pa);
    if (forked == 0 || before == 0 || forked <= copy.settled_before() || before > forked + kForkRaceSlack ||
        forked <= read_after)
        return {};
    return fmt::format("{}, forked {:.3f} s after boot (after {} and after every listed task read below that next, "
                       "the newest started {:.3f} s after boot), took the memory of the task the next named when the "
                       "copy read it",
                       task_named(view, successor), forked / 1e9, task_named(view, bypassed), read_after / 1e9);
}

// The tasks a step into memory a newer fork took skips besides the
// bypassed one: the step's source named a task X whose memory the fork took
// after the copy read that next; X's successor, a task off the list that
// the kernel's other lists reach, names the same memory as its prev (it
// was read before X's exit too; found among the tasks off the list that
// the kernel's other lists or its PID allocator name). From it, along next
// links, the tasks off the list, to a listed one, a loop, a link at no
// task or the shared budget's end, and the threads on their own thread
// lists: they stayed on the kernel's list, where the copy's walk did not
// pass. The bypassed task is not among them (it reads by the
// settled rule), nor is a task a next link does not reach (a rootkit's
// unlink writes its predecessor's next past it). Empty when no such
// successor is found.
std::vector<std::uint64_t> strand_past_reuse(const KernelView& view, const ListedLinks& links, WalkBudget& budget,
                                             std::uint64_t next, std::uint64_t bypassed)
{
    const std::uint64_t offset = links.head() - view.kernel->init_task_va;
    const auto names_it = [&](std::uint64_t task) { return kva_read_u64(view, task + offset + 8) == next; };
    std::uint64_t first = 0;
    for (const LinkedTask& task : shared_task_links(view)->unlisted)
        if (!task.thread && names_it(task.task)) {
            first = task.task + offset;
            break;
        }
    // The children list that would reach it may be torn at the same exit:
    // the PID allocator names it too. Each look there draws a list's length
    // from the shared budget: a dump laid with many such steps costs no
    // more.
    if (first == 0 && budget.take(links.listed_links().size() + 1))
        for (const UnlistedTask& task : scan_pid_table(view).unlisted)
            if (task.pid == task.tgid && names_it(task.task)) {
                first = task.task + offset;
                break;
            }
    std::vector<std::uint64_t> strand;
    if (first == 0)
        return strand;
    const auto read_next = [&](std::uint64_t link) { return kva_read_u64(view, link); };
    WalkOptions options;
    options.budget = &budget;
    walk_list_from(
        first, links.head(), read_next,
        [&](std::uint64_t link) {
            if (links.listed(link) || !may_be_tasks_link(view, link, offset))
                return WalkStep::Stop;
            if (link - offset != bypassed)
                strand.push_back(link - offset);
            return WalkStep::Continue;
        },
        options);
    // And the threads each of those leaders' own thread list holds.
    const std::size_t leaders = strand.size();
    for (std::size_t i = 0; i < leaders && !budget.spent(); ++i) {
        const KernelObject leader(view, "task_struct", strand[i]);
        const KRead<std::uint64_t> signal = leader.u64("signal");
        if (!signal || *signal == 0)
            continue;
        for (const std::uint64_t thread :
             other_group_on_thread_list(view, *signal, 0, [](std::uint64_t) { return true; }, options).tasks)
            if (thread != strand[i])
                strand.push_back(thread);
    }
    return strand;
}

// The tail's counterpart: init_task's prev, read after the tail's next
// (which names init_task), names `bypassed`, whose own words the copy read
// before that prev: its own prev names a task P, and a listed task after
// P (P's listed successor, or the tail `src` whose own prev names P too)
// was forked more than the race slack after it. The list is in fork
// order, so that fork linked its task after P once `bypassed` was off the
// list; a newer fork took its freed memory and linked it at the tail after
// the copy read it. A hidden task keeps its memory: init_task's prev names
// it only when written so by hand after such a fork, and every fork after
// that links beyond the walk's reach. The wording, or empty.
std::string reused_tail(const KernelView& view, const ListedLinks& links, std::uint64_t src, std::uint64_t bypassed,
                        std::uint64_t back_pa)
{
    const std::uint64_t own_link = links.head() - view.kernel->init_task_va + bypassed;
    const std::optional<std::uint64_t> own_pa = pa_of(view, own_link);
    const std::optional<std::uint64_t> own_prev = kva_read_u64(view, own_link + 8);
    if (!own_pa || *own_pa >= back_pa || !own_prev || *own_prev == own_link)
        return {};
    std::uint64_t successor = 0;
    if (links.listed(*own_prev))
        successor = links.after(*own_prev);
    else if (kva_read_u64(view, src + 8) == *own_prev)
        successor = src;
    const std::uint64_t before = start_of(view, bypassed);
    const std::uint64_t forked =
        successor == 0 || successor == links.head() ? 0 : start_of(view, links.task_of(successor));
    if (before == 0 || forked == 0 || forked <= before + kForkRaceSlack)
        return {};
    const std::string predecessor =
        *own_prev == links.head() ? links.name(*own_prev) : task_named(view, links.task_of(*own_prev));
    return fmt::format("{}, whose own prev names {}, after which {}, forked {:.3f} s after boot, {:.3f} s after it, "
                       "was linked: it left the list before that fork, and a newer task took its memory after the "
                       "copy read it",
                       task_named(view, bypassed), predecessor, links.name(successor), forked / 1e9,
                       (forked - before) / 1e9);
}

// The tail's other order: init_task's prev, read before the tail's next
// (which names init_task), names `bypassed`, and the tail `src` started more
// than the race slack after it. The list is in fork order: had src's fork
// linked it before the copy read that prev, the prev would name src or a
// later task. So src was linked after the copy read it, and `bypassed`
// left the list by then, or the walk reached src through a next the copy
// read at another moment. A hidden task is bypassed by its predecessor,
// which is older than it: init_task's prev names it only with that
// predecessor's start time written later. The wording, or empty.
std::string tail_linked_after_the_read(const KernelView& view, const ListedLinks& links, std::uint64_t src,
                                       std::uint64_t bypassed)
{
    const std::uint64_t before = start_of(view, bypassed);
    const std::uint64_t forked = src == links.head() ? 0 : start_of(view, links.task_of(src));
    if (before == 0 || forked <= before + kForkRaceSlack)
        return {};
    return fmt::format("{}, started {:.3f} s after it, was linked after the copy read that prev (the list is in "
                       "fork order): {} left the list by then, or the walk came to the tail through a next read at "
                       "another moment",
                       links.name(src), (forked - before) / 1e9, task_named(view, bypassed));
}

// The run of tasks off the list that exits took out between a listed
// link `src` and the task `last` whose successor's prev still names it
// (list_del_rcu keeps an unlinked task's next): back from `last` along
// prev links, each one's next naming the one after it (or a later one of
// the run, or its successor, where the later task's unlink came first and
// wrote that next past it), to one whose prev
// is `src`, holds the unlink's poison (read after its own unlink), or
// names memory a task forked after the copy read that prev took (read
// after its exit freed it: above that prev, and started after it and
// after every listed task read below it), or memory the copy read before
// a fork took it (below that prev, holding no listed task and none whose
// next names the run's, while the task whose prev it is was forked after
// the copy began and after every task read below that memory: the task
// its prev names, forked before it, came after that read; `src` not
// itself taken off by an exit, after which no fork links a task after it).
// Empty when the prev links lead anywhere else. From `last` back.
std::vector<std::uint64_t> exit_run(const KernelView& view, const ListedLinks& links, const LiveCopy& copy,
                                    std::uint64_t src, std::uint64_t last)
{
    const StartsBelow& starts = copy.starts;
    const std::uint64_t offset = links.head() - view.kernel->init_task_va;
    std::vector<std::uint64_t> run;
    std::uint64_t link = last;
    // The links a task before them in the run may name as its next: the
    // one after it, or, when that one's unlink came first (and wrote the
    // task's next past it), any later one of the run or the run's
    // successor.
    std::vector<std::uint64_t> after{};
    if (const std::optional<std::uint64_t> successor = kva_read_u64(view, last))
        after.push_back(*successor);
    for (int i = 0; i < kForkChainCap; ++i) {
        const std::optional<std::uint64_t> prev = kva_read_u64(view, link + 8);
        if (!prev)
            return {};
        run.push_back(link - offset);
        after.push_back(link);
        if (*prev == src)
            return run;
        if (is_list_poison_link(*prev))
            return read_unlinked_without_exit(view, link - offset) ? std::vector<std::uint64_t>{} : run;
        if (!may_be_tasks_link(view, *prev, offset))
            return {};
        if (const std::optional<std::uint64_t> prev_next = kva_read_u64(view, *prev);
            !links.listed(*prev) && prev_next && std::find(after.begin(), after.end(), *prev_next) != after.end()) {
            link = *prev; // the task before it in the run
            continue;
        }
        const std::optional<std::uint64_t> word_pa = pa_of(view, link + 8);
        const std::optional<std::uint64_t> taken_pa = pa_of(view, *prev);
        if (!word_pa || !taken_pa)
            return {};
        const std::uint64_t forked = start_of(view, link - offset);
        const std::uint64_t taker = start_of(view, *prev - offset);
        if (*taken_pa > *word_pa && taker > std::max(forked, starts.newest_below(*word_pa)))
            return run;
        if (*taken_pa < *word_pa && !links.listed(*prev) && copy.began && forked > copy.began->not_before_ns &&
            forked > starts.newest_below(*taken_pa) && !unlinked_by_exit(view, links.task_of(src), src))
            return run;
        return {};
    }
    return {};
}

// A step to memory that holds no task at all (its task-list links, pid,
// start time, flags and stack all 0), read after the step (it lies above
// it) and stored in the dump (no hole that reads as zeros): the task the
// next named exited, and its memory was freed and cleared, after the copy
// read the next. No running task is all zeros, and no running kernel walks
// such a list. The wording, or empty.
std::string cleared_successor(const KernelView& view, std::uint64_t src, std::uint64_t next,
                              std::uint64_t tasks_offset)
{
    if (!holds_no_task(view, next, tasks_offset))
        return {};
    const std::optional<std::uint64_t> src_pa = pa_of(view, src);
    const std::optional<std::uint64_t> next_pa = pa_of(view, next);
    if (!src_pa || !next_pa || *next_pa <= *src_pa)
        return {};
    return fmt::format("memory at {:#x} that holds no task (all its words 0), read after it: a task that exited after "
                       "the copy read the next, its memory freed and cleared since",
                       next - tasks_offset);
}

// Whether the task at `copy` is a fork's copy of the task at `forker`
// read before copy_process linked it: TASK_NEW, its start time and both
// its task-list words still the forker's, as dup_task_struct copied them.
// A step from it is its forker's own next, copied, and no link of the list.
bool forkers_words_copied(const KernelView& view, std::uint64_t copy, std::uint64_t forker,
                          std::uint64_t tasks_offset)
{
    if (copy == forker || own_change(KernelObject(view, "task_struct", copy)) != CopyChange::Forking)
        return false;
    const std::uint64_t start = start_of(view, forker);
    for (const std::uint64_t word : {tasks_offset, tasks_offset + 8}) {
        const std::optional<std::uint64_t> copied = kva_read_u64(view, copy + word);
        const std::optional<std::uint64_t> own = kva_read_u64(view, forker + word);
        if (!copied || !own || *copied != *own)
            return false;
    }
    return start != 0 && start_of(view, copy) == start;
}

// A step whose successor's prev names `bypassed`, a task off the list:
// an exit's unlink or a fork caught between its writes, in the order the
// copy read them, or a task hidden by the step.
void read_bypass(const KernelView& view, const ListedLinks& links, const StartsBelow& starts, WalkBudget& budget,
                 std::uint64_t src, std::uint64_t next, std::uint64_t bypassed, LiveCopy& copy)
{
    const std::uint64_t tasks_offset = links.head() - view.kernel->init_task_va;
    const std::uint64_t back = bypassed + tasks_offset;
    const std::optional<std::uint64_t> own_next = kva_read_u64(view, back);
    const std::optional<std::uint64_t> next_pa = pa_of(view, src);
    const std::optional<std::uint64_t> back_pa = pa_of(view, next + 8);
    if (!next_pa || !back_pa)
        return;
    // A fork's new task that init_task's prev names while the tail's
    // next, read first, does not: the tail's next read before
    // list_add_tail_rcu wrote it, the head's prev after. The task's own
    // words, when they lie below the head's prev, were read earlier,
    // maybe before the fork wrote them: its forker's copy (TASK_NEW, not
    // yet woken), or still the exited task whose freed memory the fork
    // took.
    const CopyChange named_change = own_change(KernelObject(view, "task_struct", bypassed));
    if (next == links.head() && named_change != CopyChange::None) {
        const std::optional<std::uint64_t> own_pa = pa_of(view, back);
        if (*next_pa < *back_pa && own_pa && (*own_pa < *back_pa || (own_next && *own_next == next))) {
            if (named_change == CopyChange::Forking)
                copy.forked_at_tail.insert(bypassed);
            copy.evidence.push_back(
                {fmt::format("{}'s task-list next, read first, leads to init_task, whose prev names {}, read "
                             "before it as {}: a fork linking a task in at the tail between the two reads",
                             links.name(src), task_named(view, bypassed),
                             named_change == CopyChange::Forking ? "a new task not yet woken"
                                                                 : "an exited task whose memory the fork took"),
                 {bypassed, links.task_of(src), links.task_of(next)}});
            return;
        }
    }
    if (!own_next || *own_next != next)
        return; // its own words are no longer a task's on this list: no witness either way
    // A step from a fork's copy of the bypassed task read before its link
    // (the walk came into it by a link written after the copy read it) is
    // the bypassed task's own next, copied: it witnesses nothing, and the
    // task reads by its own words.
    if (forkers_words_copied(view, links.task_of(src), bypassed, tasks_offset)) {
        copy.evidence.push_back({fmt::format("{}'s task-list words, read before its fork linked it, are still the "
                                             "copy its fork made of {}'s (TASK_NEW, its start time its forker's), "
                                             "while a link read after leads to it",
                                             links.name(src), task_named(view, bypassed)),
                                 {bypassed, links.task_of(src)}});
        return;
    }
    // list_del_rcu, once or for a run of tasks: the successor's prev
    // (read before it) still names the last, the predecessor's next
    // (read after) goes past them all; their own prev links lead back to
    // the predecessor (exit_run).
    const std::vector<std::uint64_t> run =
        *back_pa < *next_pa ? exit_run(view, links, copy, src, back) : std::vector<std::uint64_t>();
    const bool exit_tear = !run.empty();
    // A task older than one listed after its own prev: no fork linked it
    // at the tail after that one; a newer fork took its memory.
    if (!exit_tear && next == links.head() && *next_pa < *back_pa) {
        if (const std::string reuse = reused_tail(view, links, src, bypassed, *back_pa); !reuse.empty()) {
            copy.taken_after_read.insert(bypassed);
            copy.evidence.push_back({fmt::format("{}'s task-list next, read first, leads to init_task, whose prev "
                                                 "names {}",
                                                 links.name(src), reuse),
                                     {bypassed, links.task_of(src)}});
            return;
        }
    }
    // list_add_tail_rcu, one or more forks: the tail's next (read
    // before) still the head's, the head's prev (read after) at the new
    // task, which names the tail as its prev.
    std::vector<std::uint64_t> forks;
    std::uint64_t forked_after = 0;
    if (next == links.head())
        forks = fork_chain(view, links, src, back, forked_after);
    // The old tail's next was read before the fork wrote it, the
    // head's prev after.
    if (!forks.empty()) {
        const std::optional<std::uint64_t> tail_next_pa = pa_of(view, forked_after);
        if (!tail_next_pa || *tail_next_pa > *back_pa)
            forks.clear();
    }
    // The unlink's writes to the two neighbours are plain stores, whose
    // order the compiler keeps free: a task whose own words are in its
    // exit path (which a running task cannot keep) is an exit caught in
    // either order.
    const bool any_order_exit = !exit_tear && forks.empty() && exiting(view, bypassed);
    // Or through a task that left after the copy read it (its memory taken
    // by a newer task since: LiveCopy::left_after_read), read before its
    // unlink, while the bypassed task's own next names the successor: the
    // same unlink, its writes caught at other moments.
    const bool entered_through_a_leaver = copy.left_after_read.count(links.task_of(src)) != 0;
    if (!exit_tear && forks.empty() && !any_order_exit &&
        (unlinked_by_exit(view, links.task_of(src), src) || entered_through_a_leaver)) {
        // The walk came in through a task an exit had unlinked, whose
        // next still names its old successor; that unlink pointed the
        // successor's prev and the bypassed task's next past it, so the
        // bypassed task was its predecessor, left where the walk does
        // not pass. It is judged by its own words on the evidence the
        // entry through the unlinked task gave, never by that alone.
        for (MotionEvidence& item : copy.evidence)
            if (item.involves(links.task_of(src)))
                item.tasks.push_back(bypassed);
        return;
    }
    if (!exit_tear && forks.empty() && !any_order_exit && next == links.head() && *next_pa > *back_pa) {
        if (const std::string later = tail_linked_after_the_read(view, links, src, bypassed); !later.empty()) {
            copy.evidence.push_back({fmt::format("{}'s task-list next leads to init_task, whose prev, read first, "
                                                 "names {}; {}",
                                                 links.name(src), task_named(view, bypassed), later),
                                     {bypassed, links.task_of(src)}});
            return;
        }
    }
    if (!exit_tear && forks.empty() && !any_order_exit) {
        const std::string reuse = next != links.head() && *next_pa < *back_pa
                                      ? reused_successor(view, copy, starts, bypassed, links.task_of(next), *next_pa)
                                      : std::string();
        // In the order an exit allows (the successor's prev read first),
        // on a list torn after the successor, the successor's memory may
        // have been taken since by a fork linked after the source: the step
        // witnesses nothing, and the task reads by its own words.
        if (reuse.empty() && *back_pa < *next_pa && next != links.head() &&
            torn_after(view, links, tasks_offset, budget, next))
            return;
        // In that order too, a task whose own words, read after it, show
        // it released since (release_read_after) was still linked when the
        // copy read its prev: the predecessor that prev names left the
        // list after, and the task's own unlink came later still. It reads
        // by its own words (a settled one stays HIDDEN).
        if (reuse.empty() && *back_pa < *next_pa && released_after_it_was_read(view, copy, bypassed))
            return;
        if (reuse.empty()) {
            copy.bypassed_out_of_order.insert(bypassed);
            return;
        }
        copy.evidence.push_back({fmt::format("{}'s task-list next, read first, leads past {} to {}, whose prev "
                                             "still names it: {}",
                                             links.name(src), task_named(view, bypassed), links.name(next),
                                             reuse),
                                 {bypassed, links.task_of(src), links.task_of(next)}});
        const std::vector<std::uint64_t> strand = strand_past_reuse(view, links, budget, next, bypassed);
        copy.past_a_taken_step.insert(strand.begin(), strand.end());
        return;
    }
    MotionEvidence item;
    if (!forks.empty()) {
        for (const std::uint64_t link : forks) {
            copy.forked_at_tail.insert(link - tasks_offset);
            item.tasks.push_back(link - tasks_offset);
        }
        item.text = fmt::format("{}'s task-list next leads to init_task, whose prev names {}, linked in after "
                                "{} as a fork links a task at the tail, whose next was read first",
                                links.name(src), task_named(view, bypassed), links.name(forked_after));
        if (forked_after != src)
            item.tasks.push_back(links.task_of(forked_after));
    } else if (run.size() > 1) {
        item.tasks = run;
        item.text = fmt::format("{}'s task-list next leads past {} tasks to {}, whose prev, read first, still "
                                "names the last of them, {}: exits' unlinks caught between their writes",
                                links.name(src), run.size(), links.name(next), task_named(view, bypassed));
    } else {
        item.tasks.push_back(bypassed);
        item.text = fmt::format("{}'s task-list next leads past {} to {}, whose prev{} still names it: an exit's "
                                "unlink caught between its writes",
                                links.name(src), task_named(view, bypassed), links.name(next),
                                any_order_exit ? "" : ", read first,");
    }
    item.tasks.push_back(links.task_of(src));
    item.tasks.push_back(links.task_of(next));
    copy.evidence.push_back(std::move(item));
}

// A step from a listed task to one that started well before it and lies
// below it (read before the step's next), after which the list never comes
// back to init_task: a loop or a cut no running kernel could walk, so a torn
// read, not a list that a running kernel keeps. The memory the step leads
// to then held a newer task when the step was written, and the older task
// the copy read there had left it since (read_steps). The step's source
// started after every listed task read below the last word the copy read
// that still shows the older one alive: its task_struct, or its struct pid
// when that, read after it, still names it. Empty otherwise.
std::optional<OlderStep> step_off_the_ring(const KernelView& view, const ListedLinks& links, std::uint64_t tasks_offset,
                                           const StartsBelow& starts, WalkBudget& budget, std::uint64_t from,
                                           std::uint64_t older)
{
    if (!torn_after(view, links, tasks_offset, budget, older + tasks_offset))
        return std::nullopt;
    std::optional<std::uint64_t> alive_pa = pa_of(view, older);
    if (const std::optional<OwnPid> pid = own_pid(view, older); pid && pid->va != 0 && pid->names_task)
        if (const std::optional<std::uint64_t> pid_pa = pa_of(view, pid->va); pid_pa && alive_pa && *pid_pa > *alive_pa)
            alive_pa = pid_pa;
    if (!alive_pa || start_of(view, from) <= starts.newest_below(*alive_pa))
        return std::nullopt;
    return OlderStep{from, older};
}

// What a task whose task-list words no list operation wrote is, when those
// words are the copy of its creator's that dup_task_struct made: a thread
// (threads are never on the task list: copy_process links only a group
// leader, with list_add_tail_rcu) or a fork's copy not yet linked
// (TASK_NEW). The walk came into its memory by a link read before a fork
// took it; empty for any other task, whose such link is damage.
std::string creators_copy(const KernelView& view, std::uint64_t task, std::uint64_t tasks_offset)
{
    if (holds_a_thread(view, task + tasks_offset, tasks_offset))
        return "a thread, never on the task list";
    if (own_change(KernelObject(view, "task_struct", task)) == CopyChange::Forking)
        return "a fork's copy not yet linked (TASK_NEW)";
    return {};
}

// A link no list operation writes, `what`, in the words of the task whose
// link is `owner`, which the walk came into from `entered_from`: motion when
// those words are its creator's copy (creators_copy), with the two tasks;
// else damage.
void unwritten_link(const KernelView& view, const ListedLinks& links, std::uint64_t owner, std::uint64_t entered_from,
                    std::string what, LiveCopy& copy)
{
    const std::uint64_t tasks_offset = links.head() - view.kernel->init_task_va;
    const std::string copied = owner == links.head() ? std::string()
                                                     : creators_copy(view, links.task_of(owner), tasks_offset);
    if (copied.empty()) {
        copy.damage.push_back(std::move(what));
        return;
    }
    MotionEvidence item;
    item.text = fmt::format("{}; {} is {}, whose task-list words are its creator's as its fork copied them, which "
                            "no list operation wrote: {}'s next, read before a fork took that memory, led into it",
                            what, links.name(owner), copied, links.name(entered_from));
    item.tasks.push_back(links.task_of(owner));
    if (entered_from != owner)
        item.tasks.push_back(links.task_of(entered_from));
    copy.evidence.push_back(std::move(item));
}

// Reads every step of the task list (init_task's next and each listed
// task's next) against the link back of the task it leads to.
void read_steps(const KernelView& view, const ListedLinks& links, std::uint64_t tasks_offset,
                const StartsBelow& starts, LiveCopy& copy)
{
    // The walks on from steps to older tasks share one budget, a few list
    // lengths: a dump laid with many such steps costs no more.
    WalkBudget steps_budget(kOlderStepWalks * (links.listed_links().size() + 1));
    for (const std::uint64_t src : links.sources()) {
        const std::optional<std::uint64_t> next = kva_read_u64(view, src);
        if (!next)
            continue;
        if (*next == src) {
            unwritten_link(view, links, src, links.before(src),
                           fmt::format("{}'s task-list next names its own link", links.name(src)), copy);
            continue;
        }
        if (std::string cleared = cleared_successor(view, src, *next, tasks_offset); !cleared.empty()) {
            copy.evidence.push_back(
                {fmt::format("{}'s task-list next leads to {}", links.name(src), cleared), {links.task_of(src)}});
            continue;
        }
        if (!links.listed(*next))
            continue; // a cut or a task off the list: the walk's status names it
        if (*next != links.head() && links.order(*next) <= links.order(src)) {
            unwritten_link(view, links, src, links.before(src),
                           fmt::format("{}'s task-list next names {}, a task listed before it", links.name(src),
                                       links.name(*next)),
                           copy);
            continue;
        }
        // A step to a task forked before the step's source: the list is in
        // fork order, so the memory the next leads to held a newer task when
        // the next was written and an older one, since freed and taken, when
        // the copy read it. So it is from an exited task (a zombie or dead),
        // as list_del_rcu leaves its next; or to a task the copy read before
        // that next whose own struct pid, read after it, names it no more,
        // or whose own signal_struct, read after it, was freed or holds a
        // group forked since (released after the copy read it:
        // release_read_after). Its link back says
        // nothing of the step. An exit state is no word a listed process
        // keeps while it runs on (its parent's wait reaps it), nor a broken
        // struct pid (/proc loses it), nor a freed signal_struct (its
        // process loses its group id and threads): without one, whatever the
        // start times, the step is read as any other.
        if (*next != links.head() && src != links.head()) {
            const std::uint64_t from = start_of(view, links.task_of(src));
            const std::uint64_t to = start_of(view, links.task_of(*next));
            const bool older = to != 0 && to + kForkRaceSlack < from;
            const bool src_exited = older && exited(view, links.task_of(src));
            const std::optional<std::uint64_t> next_pa = pa_of(view, *next);
            const std::optional<std::uint64_t> src_pa = pa_of(view, src);
            const std::string_view release =
                older && !src_exited && next_pa && src_pa && *next_pa < *src_pa
                    ? release_read_after(view, copy, links.task_of(*next))
                    : std::string_view();
            const bool released = !release.empty();
            if (older && !src_exited && !released && next_pa && src_pa && *next_pa < *src_pa)
                if (const std::optional<OlderStep> step = step_off_the_ring(
                        view, links, tasks_offset, starts, steps_budget, links.task_of(src), links.task_of(*next));
                    step)
                    copy.older_steps.push_back(*step);
            if (src_exited || released) {
                copy.evidence.push_back(
                    {fmt::format("{}'s task-list next, {}, leads to {}, started {:.3f} s before it{}: memory a newer "
                                 "task took after the copy read it",
                                 links.name(src), src_exited ? "as its exit left it" : "read after it",
                                 links.name(*next), (from - to) / 1e9,
                                 src_exited ? "" : fmt::format(", {}", release)),
                     {links.task_of(src), links.task_of(*next)}});
                copy.left_after_read.insert(links.task_of(*next));
                continue;
            }
        }
        const std::optional<std::uint64_t> back = kva_read_u64(view, *next + 8);
        if (!back)
            continue;
        if (is_list_poison_link(*back)) {
            // The poison without the exit that writes it (task_unlink.hpp)
            // is no motion.
            if (read_unlinked_without_exit(view, links.task_of(*next)))
                copy.damage.push_back(fmt::format("{}'s task-list prev holds an unlink's poison while its exit state, "
                                                  "read after it, shows no exit",
                                                  links.name(*next)));
            else
                poisoned_on_the_ring(view, links, src, *next, copy);
            continue;
        }
        if (*back == src)
            continue;
        if (*back == *next) {
            unwritten_link(view, links, *next, src,
                           fmt::format("{}'s task-list prev names its own link", links.name(*next)), copy);
            continue;
        }
        if (links.listed(*back)) {
            // An unlink (the successor's prev written, the predecessor's
            // next not yet) or a tail fork (the tail's next written, the
            // head's prev not yet), read between the two writes.
            if (links.order(*back) >= links.order(src) && *back != links.head()) {
                unwritten_link(view, links, *next, src,
                               fmt::format("{}'s task-list prev names {}, which is not listed before the task whose "
                                           "next leads to it ({})",
                                           links.name(*next), links.name(*back), links.name(src)),
                               copy);
                continue;
            }
            // The unlink that leaves such a prev took every task between
            // the two off the list: the evidence involves each of them, and
            // any task off the list whose own links lie among them.
            MotionEvidence item{fmt::format("{}'s task-list next leads to {}, whose prev names {}, listed before it: "
                                            "an exit's unlink or a fork caught between its writes",
                                            links.name(src), links.name(*next), links.name(*back)),
                                {links.task_of(src), links.task_of(*next), links.task_of(*back)}};
            item.strand_from = links.task_of(*back);
            item.strand_to = links.task_of(*next);
            item.strand = links.tasks_after_up_to(*back, src, kStrandCap, item.strand_cut);
            copy.evidence.push_back(std::move(item));
            continue;
        }
        // The link back names a task off the list that the step bypasses.
        if (!may_be_tasks_link(view, *back, tasks_offset)) {
            unwritten_link(view, links, *next, src,
                           fmt::format("{}'s task-list prev ({:#x}) names no task", links.name(*next), *back), copy);
            continue;
        }
        read_bypass(view, links, starts, steps_budget, src, *next, *back - tasks_offset, copy);
    }
}

} // namespace

bool MotionEvidence::involves(std::uint64_t task) const
{
    return std::find(tasks.begin(), tasks.end(), task) != tasks.end() ||
           std::find(strand.begin(), strand.end(), task) != strand.end();
}

bool MotionEvidence::spans(std::uint64_t prev_task, std::uint64_t next_task) const
{
    if (strand_from == 0)
        return false;
    if (strand_cut)
        return true;
    const auto inside = [&](std::uint64_t task) { return std::find(strand.begin(), strand.end(), task) != strand.end(); };
    return (prev_task != 0 && (prev_task == strand_from || inside(prev_task))) ||
           (next_task != 0 && (next_task == strand_to || inside(next_task)));
}

bool LiveCopy::moving_without(std::span<const std::uint64_t> tasks) const
{
    const auto independent = [&](const MotionEvidence& item) {
        return std::none_of(tasks.begin(), tasks.end(), [&](std::uint64_t task) { return item.involves(task); });
    };
    return !module_list_motion.empty() || std::any_of(evidence.begin(), evidence.end(), independent);
}

bool LiveCopy::moving_without(const KernelView& view, std::span<const std::uint64_t> tasks) const
{
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    struct Place {
        std::uint64_t task, prev, next;
    };
    std::vector<Place> places;
    for (const std::uint64_t task : tasks) {
        Place place{task, 0, 0};
        if (tasks_at) {
            const std::optional<std::uint64_t> next = kva_read_u64(view, task + *tasks_at);
            const std::optional<std::uint64_t> prev = kva_read_u64(view, task + *tasks_at + 8);
            place.next = next && *next >= *tasks_at ? *next - *tasks_at : 0;
            place.prev = prev && *prev >= *tasks_at ? *prev - *tasks_at : 0;
        }
        places.push_back(place);
    }
    const auto independent = [&](const MotionEvidence& item) {
        return std::none_of(places.begin(), places.end(), [&](const Place& p) {
            return item.involves(p.task) || (listed.count(p.task) == 0 && item.spans(p.prev, p.next));
        });
    };
    return !module_list_motion.empty() || std::any_of(evidence.begin(), evidence.end(), independent);
}

std::string LiveCopy::text() const { return live_copy_caveat(*this, {}); }

std::string LiveCopy::damage_text() const
{
    if (damage.empty())
        return {};
    return fmt::format("{} task-list link(s) that no list operation of a running kernel writes (the first: {})",
                       damage.size(), damage.front());
}

std::string LiveCopy::unsettled_text() const
{
    if (!began || settled_before() == newest_listed_start)
        return "started after every listed task";
    const std::string bound =
        began->bounded_by.pa == began->clock_pa
            ? fmt::format("the kernel's clock ({:.3f} s, read at {:#x})", began->clock_ns / 1e9, began->clock_pa)
            : fmt::format("a start time read at {:#x} ({:.3f} s, below the kernel's clock)", began->bounded_by.pa,
                          began->bounded_by.ns / 1e9);
    return fmt::format("started later than {:.3f} s after boot, a second before the copy began as {} bounds it: the "
                       "copy read the {} MiB {} below it at {} MiB/s at the slowest",
                       settled_before() / 1e9, bound, began->bytes_below >> 20, began->ram_named,
                       kSlowestCopyPace >> 20);
}

std::string live_copy_caveat(const LiveCopy& copy, std::span<const MotionEvidence> elsewhere)
{
    std::vector<std::string> pieces;
    if (!copy.evidence.empty())
        pieces.push_back(fmt::format("{} contradiction(s) of the lists of tasks (the first: {})", copy.evidence.size(),
                                     copy.evidence.front().text));
    // The module list's break, unless a module check words it too.
    if (!copy.module_list_motion.empty() &&
        std::none_of(elsewhere.begin(), elsewhere.end(), [&](const MotionEvidence& item) {
            return item.text.find(copy.module_list_motion) != std::string::npos;
        }))
        pieces.push_back(fmt::format("the module list: {}", copy.module_list_motion));
    for (const MotionEvidence& item : elsewhere)
        pieces.push_back(item.text);
    if (pieces.empty())
        return {};
    return fmt::format("the dump was copied while the machine ran: {}", fmt::join(pieces, "; "));
}

std::uint64_t LiveCopy::settled_before() const
{
    if (!began)
        return newest_listed_start;
    const std::uint64_t lead = began->not_before_ns > kSettledLead ? began->not_before_ns - kSettledLead : 0;
    return std::min(newest_listed_start, lead);
}

namespace {

// The start times (ns since boot) of the tasks the copy read: the newest
// of the listed ones (`tasks`); when the copy began, as the kernel's clock
// and the start times below it bound it, for which the threads and the
// tasks off the list that the kernel's other lists reach count too (each
// was forked before the copy read it, whatever list it is on). All of them,
// where each was read.
std::vector<WrittenTime> read_start_times(const KernelView& view, std::span<const std::uint64_t> tasks,
                                          LiveCopy& copy)
{
    const KRead<std::uint64_t> start_at = offset_of(view, "task_struct", "start_time");
    std::vector<WrittenTime> written;
    const auto note = [&](std::uint64_t task) {
        const std::uint64_t start = start_of(view, task);
        if (start_at && start != 0)
            if (const KvaTranslation at = kva_translate(view, task + *start_at); at.ok)
                written.push_back({at.pa, start});
        return start;
    };
    for (const std::uint64_t task : tasks)
        copy.newest_listed_start = std::max(copy.newest_listed_start, note(task));
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    for (const auto& [thread, leader] : links->threads)
        note(thread);
    for (const LinkedTask& task : links->unlisted)
        note(task.task);
    if (const std::optional<KernelClockReading> clock = read_kernel_clock(view))
        copy.began =
            bound_copy_start(clock->monotonic_ns, clock->pa, clock->tick_ns, written, ram_the_copy_read(view));
    return written;
}

// Whether the words at `task` are a task's: its pid and tgid ones the
// kernel hands out, and a start time. (Not its stack: a task dequeued for
// the last time, TASK_DEAD, has given its stack back.)
bool task_shaped(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const std::uint32_t pid = object.u32("pid").value_or(0);
    const std::uint32_t tgid = object.u32("tgid").value_or(0);
    return pid != 0 && pid <= kTaskIdMax && tgid != 0 && tgid <= kTaskIdMax &&
           object.u64("start_time").value_or(0) != 0;
}

// A CPU's list of CFS tasks met twice over: an entry whose own link names
// itself, or an entry passed before named again, each a task. The
// scheduler writes both
// on that list, over and over: list_del_init when it dequeues a task,
// list_add at the front when it enqueues one, list_move to the front of
// the task it picks (pick_next_task_fair). A copy that reads the entries
// and the head at different moments meets a task dequeued or re-enqueued,
// or moved, between its reads, in either order of the reads. (The task
// list is never written so: there, such links are damage.)
void read_run_queue_revisits(const KernelView& view, LiveCopy& copy)
{
    const std::shared_ptr<const RunQueues> queues = shared_run_queues(view);
    for (const RunQueues::Revisit& r : queues->revisits) {
        if (!task_shaped(view, r.to_task) || (r.from_task != 0 && !task_shaped(view, r.from_task)))
            continue; // a link into memory that holds no task: damage
        const std::string from = r.from_task != 0 ? task_named(view, r.from_task) : std::string("its head");
        MotionEvidence item;
        item.text = r.self ? fmt::format("CPU {}'s list of CFS tasks leads from {} to {}, whose own link names "
                                         "itself: the task was dequeued or enqueued between the reads of the two",
                                         r.cpu, from, task_named(view, r.to_task))
                           : fmt::format("CPU {}'s list of CFS tasks leads from {} back to {}, which it passed: a "
                                         "task moved to the list's front between the copy's reads",
                                         r.cpu, from, task_named(view, r.to_task));
        item.tasks.push_back(r.to_task);
        if (r.from_task != 0)
            item.tasks.push_back(r.from_task);
        copy.evidence.push_back(std::move(item));
    }
}

// The tail that init_task's prev named when the copy read it, unlinked
// since: its own next at init_task, its prev at a task whose next, read
// after init_task, names a later fork that names it back. list_del_rcu of
// the tail points init_task's prev and the predecessor's next past it, and
// list_add_tail_rcu links the next fork after that predecessor: the copy
// read the tail and then init_task's prev before either, the two links
// after both. That fork started after the tail and after every listed
// task read below init_task's prev (read alive before it), as a fork that
// followed the tail's exit did; empty when the links or the times say
// otherwise. A tail that runs on stays on the list, and a fork made before
// its exit is linked after it, not after its predecessor.
std::optional<TailLeft> read_left_tail(const KernelView& view, const ListedLinks& links, std::uint64_t tasks_offset,
                                       const StartsBelow& starts)
{
    const std::uint64_t head = links.head();
    const std::optional<std::uint64_t> tail = kva_read_u64(view, head + 8);
    if (!tail || *tail == head || !may_be_tasks_link(view, *tail, tasks_offset))
        return std::nullopt;
    const std::optional<std::uint64_t> tail_next = kva_read_u64(view, *tail);
    const std::optional<std::uint64_t> before = kva_read_u64(view, *tail + 8);
    if (tail_next != head || !before || *before == head || *before == *tail ||
        !may_be_tasks_link(view, *before, tasks_offset))
        return std::nullopt;
    const std::optional<std::uint64_t> fork = kva_read_u64(view, *before);
    if (!fork || *fork == *tail || *fork == head || *fork == *before || !may_be_tasks_link(view, *fork, tasks_offset) ||
        kva_read_u64(view, *fork + 8) != *before)
        return std::nullopt;
    const std::optional<std::uint64_t> tail_pa = pa_of(view, *tail);
    const std::optional<std::uint64_t> head_prev_pa = pa_of(view, head + 8);
    const std::optional<std::uint64_t> before_pa = pa_of(view, *before);
    const std::optional<std::uint64_t> fork_prev_pa = pa_of(view, *fork + 8);
    if (!tail_pa || !head_prev_pa || !before_pa || !fork_prev_pa || *tail_pa >= *head_prev_pa ||
        *before_pa <= *head_prev_pa || *fork_prev_pa <= *head_prev_pa)
        return std::nullopt;
    const std::uint64_t tail_task = *tail - tasks_offset, fork_task = *fork - tasks_offset;
    const std::uint64_t tail_start = start_of(view, tail_task), fork_start = start_of(view, fork_task);
    if (tail_start == 0 || fork_start <= tail_start || fork_start <= starts.newest_below(*head_prev_pa))
        return std::nullopt;
    return TailLeft{tail_task, fork_task};
}

// At most this many thread-list entries are read for retaken
// signal_structs over all the listed groups (an honest group's list stops
// at its first entry, the group's own). A cut only leaves a group
// unreleased: its tasks are read by the settled rule, never excused.
constexpr std::uint64_t kReleasedEntriesBudget = 0x40000;

// A listed group whose signal_struct, read before the group's own signal
// word (it lies below it), still holds the thread list of an older group
// off the task list that names the same signal_struct as its own. A task
// keeps its signal_struct until the task itself is freed, and a freed one
// is taken only by a new group's fork: the older group was released, and
// the listed group forked into its signal_struct, after the copy read the
// older group's tasks. Those tasks are `released`. A hidden task cannot
// borrow this without a listed group's own signal_struct holding the
// hidden task's thread list instead of the group's.
void read_retaken_signals(const KernelView& view, std::span<const std::uint64_t> listed, LiveCopy& copy)
{
    const KRead<std::uint64_t> signal_at = offset_of(view, "task_struct", "signal");
    const KRead<std::uint64_t> head_at = offset_of(view, "signal_struct", "thread_head");
    if (!signal_at || !head_at)
        return;
    WalkBudget budget(kReleasedEntriesBudget);
    for (const std::uint64_t holder : listed) {
        if (budget.spent())
            return;
        const KernelObject object(view, "task_struct", holder);
        const KRead<std::uint64_t> signal = object.u64("signal");
        const KRead<std::uint32_t> tgid = object.u32("tgid");
        if (!signal || !tgid || *signal == 0)
            continue;
        const std::uint64_t head = *signal + *head_at;
        const std::optional<std::uint64_t> head_pa = pa_of(view, head);
        const std::optional<std::uint64_t> word_pa = pa_of(view, holder + *signal_at);
        if (!head_pa || !word_pa || *head_pa >= *word_pa)
            continue;
        // The entries as read, while each is a task off the list of one
        // other group naming this signal_struct.
        WalkOptions options;
        options.budget = &budget;
        // The list must come back to its head: a list that loops or leads
        // elsewhere is damage, no group's list.
        const OtherGroup other = other_group_on_thread_list(
            view, *signal, *tgid, [&](std::uint64_t task) { return copy.listed.count(task) == 0; }, options);
        const std::vector<std::uint64_t>& group = other.tasks;
        if (group.empty() || other.end != WalkEnd::Head)
            continue;
        const std::uint64_t older = start_of(view, group.front());
        const std::uint64_t newer = start_of(view, holder);
        if (older == 0 || newer == 0 || older >= newer)
            continue;
        MotionEvidence item;
        item.text = fmt::format("the signal_struct of {} at {:#x}, read before its task, still holds the thread list "
                                "of {}, started before it, whose own signal_struct it is: that group was released and "
                                "its signal_struct taken by the fork of {} after the copy read it",
                                task_named(view, holder), *signal, task_named(view, group.front()),
                                task_named(view, holder));
        item.tasks.push_back(holder);
        for (const std::uint64_t task : group) {
            copy.released.insert(task);
            item.tasks.push_back(task);
        }
        copy.evidence.push_back(std::move(item));
    }
}

// A listed task read alive (its own words in no fork or exit) whose own
// words read after it show it released since (release_read_after): the
// kernel detaches a task's pids, and frees its signal_struct, only after
// its exit has begun and its release has taken it off the list, so one
// moment never shows both. The task is the evidence's own: it excuses
// nothing of it.
void read_released_listed(const KernelView& view, std::span<const std::uint64_t> listed, LiveCopy& copy)
{
    for (const std::uint64_t task : listed) {
        if (exit_begun(KernelObject(view, "task_struct", task)))
            continue;
        if (const std::string_view release = release_read_after(view, copy, task); !release.empty())
            copy.evidence.push_back(
                {fmt::format("{}, listed and read alive, {}: released between the reads", task_named(view, task),
                             release),
                 {task}});
    }
}

} // namespace

// The PID allocator read on one side of an exit's release or a fork's
// link and the task on the other (pid_table.hpp).
void read_pid_table_changes(const KernelView& view, LiveCopy& copy)
{
    const PidTableScan table = scan_pid_table(view);
    for (const UnlistedTask& task : table.changed_since) {
        const bool released = own_change(KernelObject(view, "task_struct", task.task)) == CopyChange::ForkOrExit;
        copy.evidence.push_back(
            {released ? fmt::format("the PID allocator, read before {}, still names it, whose own pointer to its PID, "
                                    "read after, is cleared and whose words are at their end: released between the "
                                    "reads",
                                    task_named(view, task.task))
                      : fmt::format("the PID allocator's struct pid of {}, read after the task, names it, whose own "
                                    "pointer to its PID, read first, is still its forker's (TASK_NEW): linked in by "
                                    "its fork between the reads",
                                    task_named(view, task.task)),
             {task.task}});
    }
}

LiveCopy read_live_copy(const KernelView& view)
{
    LiveCopy copy;
    if (!view.processes || view.processes->empty() || !view.kernel || view.kernel->init_task_va == 0)
        return copy;
    // The module list caught between a load's or an unload's writes.
    if (const ModuleListBreakReading modules = read_module_list_break(walk_module_list(view)); modules.motion)
        copy.module_list_motion = modules.text;
    const KRead<std::uint64_t> tasks = offset_of(view, "task_struct", "tasks");
    std::vector<std::uint64_t> listed;
    if (!tasks) {
        for (const Process& p : *view.processes)
            listed.push_back(p.task_va);
        copy.listed.insert(listed.begin(), listed.end());
        read_start_times(view, listed, copy);
        return copy;
    }
    const ListedLinks links(view, *tasks);
    for (const std::uint64_t link : links.listed_links())
        listed.push_back(link - *tasks);
    copy.listed.insert(listed.begin(), listed.end());
    copy.starts = StartsBelow(read_start_times(view, listed, copy));
    const StartsBelow& starts = copy.starts;
    read_steps(view, links, *tasks, starts, copy);
    std::vector<ForkOrder::Step> older_steps;
    for (const OlderStep& step : copy.older_steps)
        older_steps.push_back(ForkOrder::Step{step.from, step.older});
    copy.fork_order = ForkOrder(view, older_steps);
    copy.left_tail = read_left_tail(view, links, *tasks, starts);
    read_retaken_signals(view, listed, copy);
    read_released_listed(view, listed, copy);
    read_run_queue_revisits(view, copy);
    read_pid_table_changes(view, copy);
    // A list of tasks that leads to an entry taken off it: its link read
    // before list_del_init, the entry after.
    const std::shared_ptr<const TaskLinks> others = shared_task_links(view);
    for (const TaskLinks::StaleLink& stale : others->stale) {
        copy.evidence.push_back({stale.text + " (a link read before the task was taken off, the task after)",
                                 {stale.task, stale.owner}});
    }
    return copy;
}

std::shared_ptr<const LiveCopy> shared_live_copy(const KernelView& view)
{
    return shared_or_built<LiveCopy>(view.shared, [&] { return read_live_copy(view); });
}

} // namespace orvik::linux
