#include "linux/system/live_copy.hpp"

#include "linux/process/task_links.hpp"
#include "linux/process/task_list_gap.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

namespace orvik::linux {

namespace {

// Task states and flags of the kernel's fork and exit paths.
constexpr std::uint32_t kTaskDead = 0x80;   // TASK_DEAD: do_task_dead, or a fork given up (bad_fork_free)
constexpr std::uint32_t kTaskNew = 0x800;   // TASK_NEW: sched_fork, until wake_up_new_task
constexpr std::uint32_t kExitZombie = 0x20; // EXIT_ZOMBIE: exit_notify, until reaped
constexpr std::uint32_t kExitDead = 0x10;   // EXIT_DEAD: released
constexpr std::uint32_t kPfExiting = 0x4;   // PF_EXITING: do_exit has begun

std::uint64_t start_of(const KernelView& view, std::uint64_t task)
{
    return KernelObject(view, "task_struct", task).u64("start_time").value_or(0);
}

// What the task's own words say of the fork or exit path (None when
// neither, or unread); `newest`: LiveCopy::newest_listed_start.
CopyChange own_change(const KernelObject& object, std::uint64_t newest)
{
    const KRead<std::uint32_t> state = object.u32("__state");
    const KRead<std::uint32_t> exit_state = object.u32("exit_state");
    const KRead<std::uint32_t> flags = object.u32("flags");
    const KRead<std::uint64_t> start = object.u64("start_time");
    if (state && *state == kTaskNew)
        return CopyChange::Forking;
    if ((state && *state == kTaskDead) || (exit_state && (*exit_state & (kExitZombie | kExitDead)) != 0) ||
        (flags && (*flags & kPfExiting) != 0))
        return CopyChange::ForkOrExit;
    if (start && newest != 0 && *start > newest)
        return CopyChange::Fresh;
    return CopyChange::None;
}

// Links of the task list whose target's link back points elsewhere: the
// count and the first, worded.
struct BackLinks {
    std::uint64_t disagreeing = 0;
    std::string first;
};

// Each listed task's `next` leads to a listed task (or init_task) whose
// `prev` is this task's link: list_add_tail_rcu and list_del_rcu write the
// two words under one lock, so a stopped kernel's list never holds one
// without the other. A copy of a running kernel holds both versions of the
// list around a fork or an exit: the `prev` at another listed task, or at
// a task off the list that a fork or an exit was moving (its own words in
// that path, or started after every listed task). A `prev` at nothing
// (null, garbage) is damage, and one at a task off the list in none of
// those states is a rootkit's shape as well (its old neighbour left
// pointing at it), which the hidden-task scan judges. At most a few reads
// per listed task.
BackLinks back_links(const KernelView& view, std::uint64_t tasks_offset, std::uint64_t newest)
{
    BackLinks out;
    if (!view.processes || !view.kernel || view.kernel->init_task_va == 0)
        return out;
    std::unordered_set<std::uint64_t> links{view.kernel->init_task_va + tasks_offset};
    for (const Process& p : *view.processes)
        links.insert(p.task_va + tasks_offset);
    for (const Process& p : *view.processes) {
        const std::uint64_t link = p.task_va + tasks_offset;
        const std::optional<std::uint64_t> next = kva_read_u64(view, link);
        if (!next || links.count(*next) == 0)
            continue; // a cut or a task off the list: the walk's status names it
        const std::optional<std::uint64_t> back = kva_read_u64(view, *next + 8);
        if (!back || *back == link || *back < tasks_offset)
            continue;
        const bool listed = links.count(*back) != 0;
        if (!listed &&
            own_change(KernelObject(view, "task_struct", *back - tasks_offset), newest) == CopyChange::None)
            continue;
        if (out.disagreeing++ == 0)
            out.first = fmt::format("pid {} ({}) links to the task at {:#x}, whose link back is {} task's at {:#x}",
                                    p.pid, p.comm, *next - tasks_offset,
                                    listed ? "another listed" : "a forking or exiting", *back - tasks_offset);
    }
    return out;
}


// A group leader one of whose task-list neighbours still points back at
// its link while the other points past it. A thread's own task-list links
// are its forker's, never on the list: no witness.
bool half_linked(const KernelView& view, const KernelObject& object, std::uint64_t link)
{
    const KRead<std::uint32_t> pid = object.u32("pid");
    const KRead<std::uint32_t> tgid = object.u32("tgid");
    if (!pid || !tgid || *pid != *tgid)
        return false;
    const std::optional<std::uint64_t> next = kva_read_u64(view, link);
    const std::optional<std::uint64_t> prev = kva_read_u64(view, link + 8);
    if (!next || !prev || is_list_poison(*next) || is_list_poison(*prev) || *next == link || *prev == link)
        return false;
    const std::optional<std::uint64_t> next_back = kva_read_u64(view, *next + 8);
    const std::optional<std::uint64_t> prev_back = kva_read_u64(view, *prev);
    if (!next_back || !prev_back)
        return false;
    // One neighbour still points back, the other has moved on: the list
    // changed around it between the two reads. list_del_rcu moves both.
    return (*next_back == link) != (*prev_back == link);
}

} // namespace

std::string LiveCopy::text() const
{
    if (evidence.empty())
        return {};
    return fmt::format("the dump was copied while the machine ran: {}", fmt::join(evidence, "; "));
}

LiveCopy read_live_copy(const KernelView& view)
{
    LiveCopy copy;
    if (!view.processes || view.processes->empty())
        return copy;
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    for (const Process& p : *view.processes)
        copy.newest_listed_start = std::max(copy.newest_listed_start, start_of(view, p.task_va));
    if (links->walked())
        for (const auto& [thread, leader] : links->threads)
            copy.newest_listed_start = std::max(copy.newest_listed_start, start_of(view, thread));
    if (const KRead<std::uint64_t> tasks = offset_of(view, "task_struct", "tasks"); tasks) {
        const BackLinks back = back_links(view, *tasks, copy.newest_listed_start);
        if (back.disagreeing != 0)
            copy.evidence.push_back(fmt::format("{} link(s) of the task list lead to a task whose link back is "
                                                "another task's ({})",
                                                back.disagreeing, back.first));
    }
    return copy;
}

std::shared_ptr<const LiveCopy> shared_live_copy(const KernelView& view)
{
    return shared_or_built<LiveCopy>(view.shared, [&] { return read_live_copy(view); });
}

CopyChange changed_during_copy(const KernelView& view, const LiveCopy& copy, std::uint64_t task,
                               std::uint64_t tasks_offset)
{
    if (!copy.moving() || task == 0)
        return CopyChange::None;
    const KernelObject object(view, "task_struct", task);
    if (half_linked(view, object, task + tasks_offset))
        return CopyChange::HalfLinked;
    return own_change(object, copy.newest_listed_start);
}

} // namespace orvik::linux
