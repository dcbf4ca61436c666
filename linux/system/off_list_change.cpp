#include "linux/system/off_list_change.hpp"

#include "linux/process/task_unlink.hpp"

namespace orvik::linux {

CopyChange off_list_change(const KernelView& view, const LiveCopy& copy, const OffListTask& task, PoolReads& pools)
{
    if (task.task == 0 || task.posing || task.marked || read_unlinked_without_exit(view, task.task))
        return CopyChange::None;
    const CopyChange change = changed_during_copy(view, copy, task.task, pools);
    const bool named_by_change = change == CopyChange::ForkedAtTail || change == CopyChange::Forking ||
                                 change == CopyChange::Released || change == CopyChange::ForkedAfterItsLists ||
                                 change == CopyChange::PastATakenStep;
    if (change == CopyChange::None || (!named_by_change && !task.named_elsewhere))
        return CopyChange::None;
    return change;
}

} // namespace orvik::linux
