#include "linux/system/off_list_change.hpp"

#include "linux/process/task_unlink.hpp"

#include <algorithm>
#include <set>

namespace orvik::linux {

namespace {

// Of the tasks off the list that the copy's evidence involves, those that
// read hidden, found round by round.
std::vector<std::uint64_t> involved_tasks_read_hidden(const KernelView& view, const LiveCopy& copy, PoolReads& pools)
{
    std::set<std::uint64_t> involved;
    for (const MotionEvidence& item : copy.evidence)
        for (const std::uint64_t task : item.tasks)
            if (task != 0 && copy.listed.count(task) == 0)
                involved.insert(task);
    std::vector<std::uint64_t> hidden;
    for (bool more = true; more;) {
        more = false;
        for (const std::uint64_t task : involved) {
            if (std::find(hidden.begin(), hidden.end(), task) != hidden.end())
                continue;
            if (read_unlinked_without_exit(view, task) ||
                changed_during_copy(view, copy, task, pools, hidden) == CopyChange::None) {
                hidden.push_back(task);
                more = true;
            }
        }
    }
    return hidden;
}

} // namespace

std::vector<CopyChange> off_list_changes(const KernelView& view, const LiveCopy& copy,
                                         std::span<const OffListTask> tasks, PoolReads& pools)
{
    std::vector<CopyChange> out(tasks.size(), CopyChange::None);
    if (!copy.moving())
        return out;
    const std::vector<std::uint64_t> hidden = involved_tasks_read_hidden(view, copy, pools);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const OffListTask& task = tasks[i];
        if (task.task == 0 || task.posing || task.marked || read_unlinked_without_exit(view, task.task))
            continue;
        std::vector<std::uint64_t> others;
        for (const std::uint64_t h : hidden)
            if (h != task.task)
                others.push_back(h);
        const CopyChange change = changed_during_copy(view, copy, task.task, pools, others);
        const bool named_by_change = change == CopyChange::ForkedAtTail || change == CopyChange::Forking ||
                                     change == CopyChange::LeaderReplaced ||
                                     change == CopyChange::Released || change == CopyChange::ForkedAfterItsLists ||
                                     change == CopyChange::PastATakenStep;
        if (change != CopyChange::None && (named_by_change || task.named_elsewhere))
            out[i] = change;
    }
    return out;
}

} // namespace orvik::linux
