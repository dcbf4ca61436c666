#include "linux/process/task_links.hpp"

#include "base/shown_name.hpp"
#include "linux/process/threads.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kernel_context.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <deque>

namespace orvik::linux {

namespace {

// Reasons kept word for word; the rest are only counted.
constexpr std::size_t kCutsKept = 3;
constexpr std::uint64_t kTaskCommBytes = 16;

class LinkWalk {
public:
    LinkWalk(const KernelView& view, TaskLinks& links) : view_(view), links_(links) {}

    void run()
    {
        for (const Process& p : *view_.processes)
            links_.listed.insert(p.task_va);
        for (const Process& p : *view_.processes) {
            std::string partial;
            for (const ThreadInfo& t : enumerate_threads(view_, p, &partial))
                if (links_.listed.count(t.task_va) == 0)
                    links_.threads.emplace(t.task_va, p.task_va);
            if (!partial.empty()) {
                links_.uncertain_groups.insert(p.tgid != 0 ? p.tgid : p.pid);
                cut(fmt::format("the thread list of pid {}: {}", p.pid, partial));
            }
        }
        if (view_.kernel != nullptr && view_.kernel->init_task_va != 0)
            parents_.push_back(view_.kernel->init_task_va);
        for (const Process& p : *view_.processes)
            parents_.push_back(p.task_va);
        // A thread that forks is its child's parent.
        for (const auto& [thread, leader] : links_.threads)
            parents_.push_back(thread);
        while (!parents_.empty() && !full()) {
            const std::uint64_t parent = parents_.front();
            parents_.pop_front();
            walk_children(parent);
        }
        if (full())
            cut(fmt::format("more than {} tasks were found off the task list; the walk stopped there",
                            kMaxUnlistedTasks));
    }

private:
    bool full() const { return links_.unlisted.size() >= kMaxUnlistedTasks; }

    void cut(std::string why)
    {
        if (links_.cut_lists++ < kCutsKept)
            links_.cuts.push_back(std::move(why));
    }

    bool known(std::uint64_t task) const
    {
        return links_.listed.count(task) != 0 || links_.on_thread_list(task) || found_.count(task) != 0;
    }

    // Records a task off the task list and queues its own lists.
    void found(const KernelObject& task, std::uint64_t holder, bool thread)
    {
        LinkedTask linked;
        linked.task = task.address();
        linked.pid = task.u32("pid").value_or(0);
        linked.tgid = task.u32("tgid").value_or(0);
        linked.comm = shown_name(task.chars("comm", kTaskCommBytes).value_or(std::string()));
        linked.holder = holder;
        linked.thread = thread;
        found_.insert(linked.task);
        parents_.push_back(linked.task);
        if (!thread)
            walk_threads(linked);
        links_.unlisted.push_back(std::move(linked));
    }

    // The threads of a leader found off the task list are off it too.
    void walk_threads(const LinkedTask& leader)
    {
        Process record;
        record.pid = leader.pid;
        record.tgid = leader.tgid;
        record.comm = leader.comm;
        record.task_va = leader.task;
        std::string partial;
        const std::vector<ThreadInfo> threads = enumerate_threads(view_, record, &partial);
        if (!partial.empty())
            cut(fmt::format("the thread list of the unlisted task {:#x}: {}", leader.task, partial));
        for (const ThreadInfo& t : threads)
            if (!known(t.task_va) && !full())
                found(KernelObject(view_, "task_struct", t.task_va), leader.task, true);
    }

    void walk_children(std::uint64_t parent)
    {
        const KRead<std::uint64_t> head = KernelObject(view_, "task_struct", parent).member_address("children");
        if (!head)
            return;
        bool stopped = false;
        const KernelListResult walked = walk_kernel_list(
            view_, *head, "task_struct", "sibling",
            [&](const KernelObject& child) {
                // Every entry of a children list names the list's task as
                // its parent: one that does not means the list was spliced.
                const KRead<std::uint64_t> real_parent = child.u64("real_parent");
                if (!real_parent || *real_parent != parent) {
                    cut(fmt::format("the children list of the task at {:#x}: an entry at {:#x} whose parent "
                                    "is {}",
                                    parent, child.address(),
                                    real_parent ? fmt::format("{:#x}", *real_parent) : std::string("unreadable")));
                    stopped = true;
                    return WalkStep::Stop;
                }
                if (!known(child.address()) && !full())
                    found(child, parent, false);
                return WalkStep::Continue;
            },
            kMaxChildrenListed);
        if (stopped || walked.walk.end == WalkEnd::Head)
            return;
        cut(fmt::format("the children list of the task at {:#x} ended ({}) after {} entries", parent,
                        walk_end_name(walked.walk.end), walked.walk.visited));
    }

    const KernelView& view_;
    TaskLinks& links_;
    std::unordered_set<std::uint64_t> found_;
    std::deque<std::uint64_t> parents_;
};

} // namespace

std::string TaskLinks::partial() const
{
    if (cut_lists == 0)
        return {};
    std::string out = fmt::format("{} list(s) of tasks could not be walked whole (", cut_lists);
    for (std::size_t i = 0; i < cuts.size(); ++i)
        out += (i == 0 ? "" : "; ") + cuts[i];
    if (cut_lists > cuts.size())
        out += "; …";
    return out + ")";
}

TaskLinks walk_task_links(const KernelView& view)
{
    TaskLinks links;
    if (view.processes == nullptr || view.symbols == nullptr) {
        links.unavailable = "no task list";
        return links;
    }
    const std::string missing = missing_members(
        view, {{"task_struct", "children"}, {"task_struct", "sibling"}, {"task_struct", "real_parent"},
               {"task_struct", "signal"}, {"task_struct", "thread_node"}, {"task_struct", "pid"},
               {"task_struct", "tgid"}, {"task_struct", "comm"}, {"signal_struct", "thread_head"}});
    if (!missing.empty()) {
        links.unavailable = "the ISF lacks " + missing;
        return links;
    }
    LinkWalk(view, links).run();
    return links;
}

std::shared_ptr<const TaskLinks> shared_task_links(const KernelView& view)
{
    return shared_or_built<TaskLinks>(view.shared, [&] { return walk_task_links(view); });
}

} // namespace orvik::linux
