#include "linux/process/task_list_gap.hpp"

#include "base/list_walk.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <utility>

namespace orvik::linux {

bool task_list_gap(const KernelView& view)
{
    // A status no walk filled in says nothing of how the walk ended: the
    // list is taken as whole, as its coverage is.
    return task_list_coverage(view) == TaskListCoverage::Partial && !view.task_list->met;
}

TaskListStrands::TaskListStrands(const KernelView& view, std::uint64_t tasks_offset,
                                 std::unordered_set<std::uint64_t> known, const TaskLinks& links)
    : view_(view), tasks_offset_(tasks_offset), known_(std::move(known))
{
    // pid 0 is the idle tasks' alone, and of them only init_task, the
    // list's head, is on the task list: an entry of pid 0 (one a walk
    // listed after a damaged link led it off the list into other memory,
    // or found through another damaged list, or an idle task) is no task
    // of the list, and a link to it leads to no task.
    if (const KRead<std::uint64_t> pid = offset_of(view, "task_struct", "pid"))
        std::erase_if(known_, [&](std::uint64_t task) { return kva_read_u32(view, task + *pid) == 0U; });
    if (view.kernel != nullptr) {
        head_ = view.kernel->init_task_va + tasks_offset;
        // init_task by its direct-map address too, as a damaged link may
        // name it.
        if (view.kernel->direct_map_base != 0 && view.kernel->init_task_pa != 0)
            known_.insert(view.kernel->direct_map_base + view.kernel->init_task_pa);
    }
    for (const LinkedTask& task : links.unlisted)
        if (task.thread && task.posing.empty() && task.holder != 0)
            leader_of_thread_.emplace(task.task, task.holder);
}

bool TaskListStrands::leads_to_task(std::uint64_t link) const
{
    if (link == head_)
        return true;
    return link % 8 == 0 && link >= tasks_offset_ && known_.count(link - tasks_offset_) != 0;
}

Strand TaskListStrands::strand(std::uint64_t task) const
{
    // A thread's own task-list links are a copy of its forker's, never on
    // the list: its leader's place on it decides.
    if (const auto leader = leader_of_thread_.find(task); leader != leader_of_thread_.end())
        return leader_of_thread_.count(leader->second) != 0 ? Strand::Unlinked : own_place(leader->second);
    return own_place(task);
}

Strand TaskListStrands::own_place(std::uint64_t task) const
{
    const std::uint64_t link = task + tasks_offset_;
    const std::optional<std::uint64_t> next = kva_read_u64(view_, link);
    const std::optional<std::uint64_t> prev = kva_read_u64(view_, link + 8);
    if (!next || !prev)
        return Strand::Unread;
    if (is_list_poison_link(*next) || is_list_poison_link(*prev))
        return Strand::Unlinked;
    // Each side: the neighbour's link back (prev of the next task, next of
    // the previous one) at this task, at the cut, or past it.
    bool pointed_at = false;
    constexpr std::uint64_t kNextWord = 0, kPrevWord = 8;
    for (const auto& [neighbour, back_word] : {std::pair{*next, kPrevWord}, std::pair{*prev, kNextWord}}) {
        // A link at this task's own link is no neighbour (list_del_init
        // leaves both so): that side is cut too.
        if (neighbour == link || !leads_to_task(neighbour))
            continue; // this task's own link is the cut
        const std::optional<std::uint64_t> back = kva_read_u64(view_, neighbour + back_word);
        if (!back)
            continue; // what the neighbour holds is not in the dump: no witness either way
        // A neighbour whose link back points at itself is damaged there, a
        // cut of its own: list_del links the neighbours to each other.
        if (*back == link)
            pointed_at = true;
        else if (*back != neighbour && leads_to_task(*back))
            return Strand::Unlinked;
    }
    return pointed_at ? Strand::Stranded : Strand::Unlinked;
}

} // namespace orvik::linux
