#include "linux/system/fork_order.hpp"

#include "linux/process/task_naming.hpp"
#include "linux/system/copy_change.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kTaskNew = 0x800; // TASK_NEW: sched_fork, until wake_up_new_task

// Whether the task's task-list words are its own place: a group leader's,
// not a thread's nor a TASK_NEW copy's (its creator's, copied).
bool own_list_words(const KernelObject& task)
{
    const KRead<std::uint32_t> pid = task.u32("pid");
    const KRead<std::uint32_t> tgid = task.u32("tgid");
    const KRead<std::uint32_t> state = task.u32("__state");
    return pid && tgid && state && *pid != 0 && *pid == *tgid && *state != kTaskNew;
}

} // namespace

ForkOrder::ForkOrder(const KernelView& view, std::span<const Step> older_steps)
{
    if (!view.processes || !view.kernel)
        return;
    const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
    if (!tasks_at)
        return;
    std::unordered_set<std::uint64_t> listed;
    for (const Process& p : *view.processes)
        listed.insert(p.task_va);
    std::set<std::pair<std::uint64_t, std::uint64_t>> breaks;
    for (const Step& s : older_steps)
        breaks.emplace(s.from, s.to);

    // The list from init_task, each listed task once, cut into stretches
    // that keep fork order.
    struct Entry {
        std::uint64_t task = 0;
        std::uint64_t start = 0;
        bool known = false;
        bool stretch_ends = false; // the order is not carried past it
    };
    std::vector<Entry> order;
    std::unordered_set<std::uint64_t> seen;
    const std::uint64_t head = view.kernel->init_task_va + *tasks_at;
    std::uint64_t link = head;
    for (std::size_t steps = 0; steps <= listed.size(); ++steps) {
        const std::optional<std::uint64_t> next = kva_read_u64(view, link);
        if (!next || *next == head || *next < *tasks_at)
            break;
        const std::uint64_t task = *next - *tasks_at;
        if (listed.count(task) == 0 || !seen.insert(task).second)
            break;
        if (!order.empty() && breaks.count({order.back().task, task}) != 0)
            order.back().stretch_ends = true;
        const KernelObject object(view, "task_struct", task);
        const KRead<std::uint64_t> start = object.u64("start_time");
        // A task still TASK_NEW may have been read before copy_process gave
        // it a start of its own (its forker's, copied), and a thread the
        // walk met in memory a listed task left holds its creator's: they
        // bound nothing.
        Entry e{task, start.value_or(0), start.ok() && own_list_words(object), exit_begun(object)};
        order.push_back(e);
        link = *next;
    }
    Bound after{kNoBound, 0};
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (it->stretch_ends)
            after = Bound{kNoBound, 0};
        if (after.task != 0)
            after_on_list_.emplace(it->task, after);
        if (it->known && it->start < after.start)
            after = Bound{it->start, it->task};
    }

    for (const Process& p : *view.processes) {
        const KernelObject object(view, "task_struct", p.task_va);
        const KRead<std::uint64_t> start = object.u64("start_time");
        if (p.pid == 0 || !start || exit_begun(object) || !own_list_words(object))
            continue;
        by_pid_.push_back(Numbered{p.pid, *start, p.task_va});
    }
    std::sort(by_pid_.begin(), by_pid_.end(), [](const Numbered& a, const Numbered& b) { return a.pid < b.pid; });
    later_pids_.assign(by_pid_.size(), Bound{kNoBound, 0});
    Bound earliest{kNoBound, 0};
    for (std::size_t i = by_pid_.size(); i-- > 0;) {
        if (by_pid_[i].start < earliest.start)
            earliest = Bound{by_pid_[i].start, by_pid_[i].task};
        later_pids_[i] = earliest;
    }
}

std::optional<ForkOrderStart> ForkOrder::start_of(const KernelView& view, std::uint64_t task) const
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (!start)
        return std::nullopt;
    ForkOrderStart out;
    out.written = out.allowed = *start;
    // A task in its exit keeps the start its fork gave it, but its next and
    // its number (de_thread's old leader) no longer place it.
    if (exit_begun(object))
        return out;
    const auto bound_by = [&](const Bound& b, std::uint64_t race) {
        if (b.task == 0 || b.task == task || *start <= b.start || *start - b.start <= race)
            return;
        out.mark = true;
        if (b.start < out.allowed) {
            out.allowed = b.start;
            out.bounded_by = b.task;
        }
    };
    // The tasks after it on the list: its own place when listed, else the
    // task its own next names and those after that one.
    if (const auto listed = after_on_list_.find(task); listed != after_on_list_.end()) {
        bound_by(listed->second, kForkRaceSlack);
    } else if (const KRead<std::uint64_t> tasks_at = offset_of(view, "task_struct", "tasks");
               tasks_at && own_list_words(object)) {
        const std::optional<std::uint64_t> next = kva_read_u64(view, task + *tasks_at);
        if (next && *next >= *tasks_at) {
            const std::uint64_t successor = *next - *tasks_at;
            const auto named = std::find_if(by_pid_.begin(), by_pid_.end(),
                                            [&](const Numbered& n) { return n.task == successor; });
            if (named != by_pid_.end()) {
                bound_by(Bound{named->start, successor}, kForkRaceSlack);
                if (const auto beyond = after_on_list_.find(successor); beyond != after_on_list_.end())
                    bound_by(beyond->second, kForkRaceSlack);
            }
        }
        // Its prev names the task it was linked after: every task listed
        // after that one was forked after it too, whatever its own next
        // now names (a hidden task may point it at init_task).
        const std::optional<std::uint64_t> prev = kva_read_u64(view, task + *tasks_at + 8);
        if (prev && *prev >= *tasks_at)
            if (const auto after = after_on_list_.find(*prev - *tasks_at); after != after_on_list_.end())
                bound_by(after->second, kForkRaceSlack);
    }
    // The tasks given higher numbers, where the allocator's order is sure.
    const KRead<std::uint32_t> pid = object.u32("pid");
    if (pid && *pid != 0 && *pid < kReservedPids) {
        const auto higher = std::upper_bound(by_pid_.begin(), by_pid_.end(), *pid,
                                             [](std::uint32_t n, const Numbered& e) { return n < e.pid; });
        if (higher != by_pid_.end())
            bound_by(later_pids_[static_cast<std::size_t>(higher - by_pid_.begin())], kPidRaceNs);
    }
    return out;
}

std::string ForkOrderStart::text(const KernelView& view) const
{
    return fmt::format("start_time {:.3f} s, later than the start of {} ({:.3f} s), forked after it: no fork's "
                       "order; taken as started by then",
                       written / 1e9, task_named(view, bounded_by), allowed / 1e9);
}

std::optional<std::uint64_t> start_bound_by_fork_order(const KernelView& view, std::uint64_t task)
{
    const std::optional<ForkOrderStart> start = ForkOrder(view).start_of(view, task);
    if (!start)
        return std::nullopt;
    return start->allowed;
}

} // namespace orvik::linux
