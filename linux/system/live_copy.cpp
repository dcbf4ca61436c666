#include "linux/system/live_copy.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
#include "linux/process/task_links.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/kernel_clock.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace orvik::linux {

namespace {

// Task states and flags of the kernel's fork and exit paths.
constexpr std::uint32_t kTaskDead = 0x80;   // TASK_DEAD: do_task_dead, or a fork given up (bad_fork_free)
constexpr std::uint32_t kTaskNew = 0x800;   // TASK_NEW: sched_fork, until wake_up_new_task
constexpr std::uint32_t kExitZombie = 0x20; // EXIT_ZOMBIE: exit_notify, until reaped
constexpr std::uint32_t kExitDead = 0x10;   // EXIT_DEAD: released
constexpr std::uint32_t kPfExiting = 0x4;   // PF_EXITING: do_exit has begun
constexpr std::uint32_t kPfKthread = 0x00200000;
// The sleeping states: TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE, __TASK_STOPPED, __TASK_TRACED, TASK_PARKED,
// TASK_FROZEN.
constexpr std::uint32_t kSleepBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x8000;
// How far a chain of tasks forked at the tail is followed back.
constexpr int kForkChainCap = 64;
// How much earlier than the task before it on the list a task may have
// started: copy_process takes start_time before it waits for
// tasklist_lock to link the task in, so two forks racing for the lock may
// link in the other order.
constexpr std::uint64_t kForkRaceSlack = 100'000'000;

std::uint64_t start_of(const KernelView& view, std::uint64_t task)
{
    return KernelObject(view, "task_struct", task).u64("start_time").value_or(0);
}

// What the task's own words say of the fork or exit path: Forking,
// ForkOrExit, or None.
CopyChange own_change(const KernelObject& object)
{
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    if (state && *state == kTaskNew)
        return CopyChange::Forking;
    if ((state && *state == kTaskDead) || (exit_state && (*exit_state & (kExitZombie | kExitDead)) != 0) ||
        (flags && (*flags & kPfExiting) != 0))
        return CopyChange::ForkOrExit;
    return CopyChange::None;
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

// "pid N (comm)" of a task, or its address when its words cannot be read.
std::string task_named(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> pid = object.u32("pid");
    char comm[16] = {};
    const KRead<std::uint64_t> comm_at = offset_of(view, "task_struct", "comm");
    if (!pid || !comm_at || !kva_read(view, task + *comm_at, comm, sizeof comm))
        return fmt::format("the task at {:#x}", task);
    const std::size_t length = strnlen(comm, sizeof comm);
    return fmt::format("pid {} ({})", *pid, shown_name(std::string_view(comm, length)));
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
                if (link % 8 != 0 || link < tasks_offset || !is_direct_map_address(view, link - tasks_offset))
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
        std::int64_t i = 0;
        for (const std::uint64_t link : ring)
            if (order_.emplace(link, i).second)
                ++i;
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
    std::string name(std::uint64_t link) const
    {
        return link == head_ ? std::string("init_task") : task_named(view_, link - offset_);
    }

private:
    const KernelView& view_;
    std::uint64_t offset_;
    std::uint64_t head_ = 0;
    std::vector<std::uint64_t> links_;
    std::unordered_map<std::uint64_t, std::int64_t> order_;
};

// A task of a chain of tail forks whose own words were read before its
// fork linked it: still TASK_NEW, its task-list words still the copy of its
// forker's that dup_task_struct made, and read before the prev of the task
// forked after it (lower in the dump), which list_add_tail_rcu pointed at
// it once it was linked. `after`: that task's link (or the head's).
bool read_before_its_link(const KernelView& view, std::uint64_t link, std::uint64_t after, std::uint64_t offset)
{
    if (own_change(KernelObject(view, "task_struct", link - offset)) != CopyChange::Forking)
        return false;
    const std::optional<std::uint64_t> own_pa = pa_of(view, link);
    const std::optional<std::uint64_t> named_pa = pa_of(view, after + 8);
    return own_pa && named_pa && *own_pa < *named_pa;
}

// The tasks off the list that a chain of tail forks left between a listed
// link at or before `from` (the step's source) and the head: from the
// head's prev back along prev links, each one's next naming the one after
// it (or the head, as list_add_tail_rcu left it before the next fork),
// until a listed link, or a task read before its own fork linked it (which
// ends the chain: the tail it was linked after is then `from`). Tasks the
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
            if (!chain.empty() && read_before_its_link(view, link, after, offset)) {
                chain.push_back(link);
                forked_after = from;
                return chain;
            }
            return {};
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
    const std::uint64_t task = link - (links.head() - view.kernel->init_task_va);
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
    const std::uint64_t offset = links.head() - view.kernel->init_task_va;
    const auto task_of = [&](std::uint64_t l) { return l == links.head() ? view.kernel->init_task_va : l - offset; };
    copy.evidence.push_back({fmt::format("{}'s task-list next still names {}, whose own prev holds the poison an "
                                         "exit's unlink writes last",
                                         links.name(src), task_named(view, task)),
                             {task, task_of(src), task_of(*own_next)}});
}

// Reads every step of the task list (init_task's next and each listed
// task's next) against the link back of the task it leads to.
void read_steps(const KernelView& view, const ListedLinks& links, std::uint64_t tasks_offset, LiveCopy& copy)
{
    const auto task_of = [&](std::uint64_t link) { return link == links.head() ? view.kernel->init_task_va
                                                                               : link - tasks_offset; };
    for (const std::uint64_t src : links.sources()) {
        const std::optional<std::uint64_t> next = kva_read_u64(view, src);
        if (!next)
            continue;
        if (*next == src) {
            copy.damage.push_back(fmt::format("{}'s task-list next names its own link", links.name(src)));
            continue;
        }
        if (!links.listed(*next))
            continue; // a cut or a task off the list: the walk's status names it
        if (*next != links.head() && links.order(*next) <= links.order(src)) {
            copy.damage.push_back(fmt::format("{}'s task-list next names {}, a task listed before it",
                                              links.name(src), links.name(*next)));
            continue;
        }
        // A step from an exited task (a zombie or dead) to a task forked
        // before it: the list is in fork order, and list_del_rcu leaves an
        // exited task's next as it was, so the memory that next leads to
        // held a newer task when it was written and an older one, since
        // freed and taken, when the copy read it. Its link back says nothing
        // of the step. An exit state is no word a listed process keeps while
        // it runs on (its parent's wait reaps it): from a task without one,
        // whatever its start time, the step is read as any other.
        if (*next != links.head() && src != links.head() && exited(view, task_of(src))) {
            const std::uint64_t from = start_of(view, task_of(src));
            const std::uint64_t to = start_of(view, task_of(*next));
            if (to != 0 && to + kForkRaceSlack < from) {
                copy.evidence.push_back(
                    {fmt::format("{}'s task-list next, as its exit left it, leads to {}, started {:.3f} s before "
                                 "it: memory a newer task took after the copy read it",
                                 links.name(src), links.name(*next), (from - to) / 1e9),
                     {task_of(src), task_of(*next)}});
                continue;
            }
        }
        const std::optional<std::uint64_t> back = kva_read_u64(view, *next + 8);
        if (!back)
            continue;
        if (is_list_poison_link(*back)) {
            poisoned_on_the_ring(view, links, src, *next, copy);
            continue;
        }
        if (*back == src)
            continue;
        if (*back == *next) {
            copy.damage.push_back(fmt::format("{}'s task-list prev names its own link", links.name(*next)));
            continue;
        }
        if (links.listed(*back)) {
            // An unlink (the successor's prev written, the predecessor's
            // next not yet) or a tail fork (the tail's next written, the
            // head's prev not yet), read between the two writes.
            if (links.order(*back) >= links.order(src) && *back != links.head()) {
                copy.damage.push_back(fmt::format("{}'s task-list prev names {}, which is not listed before the "
                                                  "task whose next leads to it ({})",
                                                  links.name(*next), links.name(*back), links.name(src)));
                continue;
            }
            copy.evidence.push_back(
                {fmt::format("{}'s task-list next leads to {}, whose prev names {}, listed before it: an exit's "
                             "unlink or a fork caught between its writes",
                             links.name(src), links.name(*next), links.name(*back)),
                 {task_of(src), task_of(*next), task_of(*back)}});
            continue;
        }
        // The link back names a task off the list that the step bypasses.
        if (*back % 8 != 0 || *back < tasks_offset ||
            !is_direct_map_address(view, *back - tasks_offset)) {
            copy.damage.push_back(fmt::format("{}'s task-list prev ({:#x}) names no task", links.name(*next), *back));
            continue;
        }
        const std::uint64_t bypassed = *back - tasks_offset;
        const std::optional<std::uint64_t> own_next = kva_read_u64(view, *back);
        const std::optional<std::uint64_t> own_prev = kva_read_u64(view, *back + 8);
        const std::optional<std::uint64_t> next_pa = pa_of(view, src);
        const std::optional<std::uint64_t> back_pa = pa_of(view, *next + 8);
        if (!next_pa || !back_pa)
            continue;
        // A fork's new task that init_task's prev names while the tail's
        // next, read first, does not: the tail's next read before
        // list_add_tail_rcu wrote it, the head's prev after. The task's own
        // words, when they lie below the head's prev, were read earlier,
        // maybe before the fork wrote them: its forker's copy (TASK_NEW, not
        // yet woken), or still the exited task whose freed memory the fork
        // took.
        const CopyChange named_change = own_change(KernelObject(view, "task_struct", bypassed));
        if (*next == links.head() && named_change != CopyChange::None) {
            const std::optional<std::uint64_t> own_pa = pa_of(view, *back);
            if (*next_pa < *back_pa && own_pa && (*own_pa < *back_pa || (own_next && *own_next == *next))) {
                if (named_change == CopyChange::Forking)
                    copy.forked_at_tail.insert(bypassed);
                copy.evidence.push_back(
                    {fmt::format("{}'s task-list next, read first, leads to init_task, whose prev names {}, read "
                                 "before it as {}: a fork linking a task in at the tail between the two reads",
                                 links.name(src), task_named(view, bypassed),
                                 named_change == CopyChange::Forking ? "a new task not yet woken"
                                                                     : "an exited task whose memory the fork took"),
                     {bypassed, task_of(src), task_of(*next)}});
                continue;
            }
        }
        if (!own_next || *own_next != *next)
            continue; // its own words are no longer a task's on this list: no witness either way
        // list_del_rcu: the successor's prev (read before it) still names
        // the task, the predecessor's next (read after) goes past it; its
        // own prev the predecessor's or the poison.
        const bool exit_tear =
            *back_pa < *next_pa && own_prev && (*own_prev == src || is_list_poison_link(*own_prev));
        // list_add_tail_rcu, one or more forks: the tail's next (read
        // before) still the head's, the head's prev (read after) at the new
        // task, which names the tail as its prev.
        std::vector<std::uint64_t> forks;
        std::uint64_t forked_after = 0;
        if (*next == links.head())
            forks = fork_chain(view, links, src, *back, forked_after);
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
        if (!exit_tear && forks.empty() && !any_order_exit) {
            copy.bypassed_out_of_order.insert(bypassed);
            continue;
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
                item.tasks.push_back(task_of(forked_after));
        } else {
            item.tasks.push_back(bypassed);
            item.text = fmt::format("{}'s task-list next leads past {} to {}, whose prev{} still names it: an exit's "
                                    "unlink caught between its writes",
                                    links.name(src), task_named(view, bypassed), links.name(*next),
                                    any_order_exit ? "" : ", read first,");
        }
        item.tasks.push_back(task_of(src));
        item.tasks.push_back(task_of(*next));
        copy.evidence.push_back(std::move(item));
    }
}

} // namespace

bool MotionEvidence::involves(std::uint64_t task) const
{
    return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
}

bool LiveCopy::moving_without(std::span<const std::uint64_t> tasks) const
{
    return std::any_of(evidence.begin(), evidence.end(), [&](const MotionEvidence& item) {
        return std::none_of(tasks.begin(), tasks.end(), [&](std::uint64_t task) { return item.involves(task); });
    });
}

std::string LiveCopy::text() const { return live_copy_caveat(*this, {}); }

std::string LiveCopy::unsettled_text() const
{
    if (!began || settled_before() == newest_listed_start)
        return "started after every listed task";
    return fmt::format("started later than {:.3f} s after boot, a second before the copy began as the kernel's clock "
                       "({:.3f} s, read at {:#x}) and {} bound it",
                       settled_before() / 1e9, began->clock_ns / 1e9, began->clock_pa,
                       began->paced_by_pa != 0 ? "the listed tasks' start times below it"
                                               : "the slowest pace a copy is taken at");
}

std::string live_copy_caveat(const LiveCopy& copy, std::span<const MotionEvidence> elsewhere)
{
    std::vector<std::string> pieces;
    if (!copy.evidence.empty())
        pieces.push_back(fmt::format("{} contradiction(s) of the lists of tasks (the first: {})", copy.evidence.size(),
                                     copy.evidence.front().text));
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

// The listed tasks' start times: the newest, and when the copy began as
// the kernel's clock and those below it bound it.
void read_start_times(const KernelView& view, std::span<const std::uint64_t> tasks, LiveCopy& copy)
{
    const KRead<std::uint64_t> start_at = offset_of(view, "task_struct", "start_time");
    std::vector<WrittenTime> written;
    for (const std::uint64_t task : tasks) {
        const std::uint64_t start = start_of(view, task);
        copy.newest_listed_start = std::max(copy.newest_listed_start, start);
        if (start_at && start != 0)
            if (const KvaTranslation at = kva_translate(view, task + *start_at); at.ok)
                written.push_back({at.pa, start});
    }
    if (const std::optional<KernelClockReading> clock = read_kernel_clock(view))
        copy.began = bound_copy_start(clock->monotonic_ns, clock->pa, clock->tick_ns, written);
}

} // namespace

LiveCopy read_live_copy(const KernelView& view)
{
    LiveCopy copy;
    if (!view.processes || view.processes->empty() || !view.kernel || view.kernel->init_task_va == 0)
        return copy;
    const KRead<std::uint64_t> tasks = offset_of(view, "task_struct", "tasks");
    std::vector<std::uint64_t> listed;
    if (!tasks) {
        for (const Process& p : *view.processes)
            listed.push_back(p.task_va);
        read_start_times(view, listed, copy);
        return copy;
    }
    const ListedLinks links(view, *tasks);
    for (const std::uint64_t link : links.listed_links())
        listed.push_back(link - *tasks);
    read_start_times(view, listed, copy);
    read_steps(view, links, *tasks, copy);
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

bool settled_task(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (!state || !exit_state || !flags || !start)
        return true;
    const bool asleep = (*state & kSleepBits) != 0 && (*state & (kTaskDead | kTaskNew)) == 0;
    if (!asleep || *exit_state != 0 || (*flags & kPfExiting) != 0 || *start > copy.settled_before())
        return false;
    // __unhash_process detaches the pids before the unlink: a task whose
    // struct pid names another (or none) is on its way out.
    const KRead<std::uint64_t> pid = object.u64("thread_pid");
    const KRead<std::uint64_t> links_at = offset_of(view, "task_struct", "pid_links");
    const KRead<std::uint64_t> users_at = offset_of(view, "pid", "tasks");
    if (pid && links_at && users_at) {
        if (*pid == 0)
            return false;
        if (const std::optional<std::uint64_t> user = kva_read_u64(view, *pid + *users_at);
            user && *user != task + *links_at)
            return false;
    }
    // exit_mm drops a user task's memory map long before the unlink.
    if ((*flags & kPfKthread) == 0)
        if (const KRead<std::uint64_t> mm = object.u64("mm"); mm && *mm == 0)
            return false;
    return true;
}

CopyChange changed_during_copy(const KernelView& view, const LiveCopy& copy, std::uint64_t task)
{
    if (!copy.moving() || task == 0 || copy.bypassed_out_of_order.count(task) != 0)
        return CopyChange::None;
    const KernelObject object(view, "task_struct", task);
    if (const CopyChange own = own_change(object); own != CopyChange::None)
        return own;
    if (settled_task(view, copy, task))
        return CopyChange::None;
    if (copy.forked_at_tail.count(task) != 0 && start_of(view, task) > copy.newest_listed_start)
        return CopyChange::ForkedAtTail;
    const std::uint64_t self[] = {task};
    return copy.moving_without(self) ? CopyChange::Unsettled : CopyChange::None;
}

} // namespace orvik::linux
