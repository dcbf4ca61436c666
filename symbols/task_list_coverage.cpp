#include "symbols/task_list_coverage.hpp"

#include "symbols/process_list.hpp"

#include <fmt/format.h>

namespace orvik::linux {

TaskListCoverage task_list_coverage(const KernelView& view)
{
    if (view.processes == nullptr || view.processes->empty())
        return TaskListCoverage::None;
    // A status no walk filled in (a list given, not walked) says nothing.
    const bool unknown = view.task_list == nullptr || (!view.task_list->closed && view.task_list->problem.empty());
    return unknown || view.task_list->closed ? TaskListCoverage::Whole : TaskListCoverage::Partial;
}

std::string task_list_shortfall(const KernelView& view)
{
    const TaskListCoverage coverage = task_list_coverage(view);
    if (coverage == TaskListCoverage::Whole)
        return {};
    const std::string why = view.task_list != nullptr && !view.task_list->problem.empty() ? view.task_list->problem
                            : view.processes == nullptr ? std::string("no task list was read")
                            : coverage == TaskListCoverage::None ? std::string("the task list is empty")
                                                                 : std::string("the task list did not come back to "
                                                                               "init_task");
    if (coverage == TaskListCoverage::None)
        return fmt::format("no task could be reached: {}", why);
    if (view.task_list != nullptr && view.task_list->met)
        return fmt::format("every task was reached ({} listed), the task list walked from both ends: {}",
                           view.processes->size(), why);
    return fmt::format("only {} task(s) were reached: {}", view.processes->size(), why);
}

std::string task_list_coverage_line(const KernelView& view)
{
    const TaskListCoverage coverage = task_list_coverage(view);
    if (coverage == TaskListCoverage::Whole)
        return {};
    return fmt::format("; {}: {}\n", coverage == TaskListCoverage::None ? "not checked" : "partial",
                       task_list_shortfall(view));
}

std::string task_list_partial_line(const KernelView& view)
{
    return task_list_coverage(view) == TaskListCoverage::Partial ? task_list_coverage_line(view) : std::string();
}

} // namespace orvik::linux
