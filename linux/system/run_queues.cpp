#include "linux/system/run_queues.hpp"

#include "base/list_walk.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/cpu_current_tasks.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace orvik::linux {

namespace {

// The task at `task` that a run queue names, kept by its physical address
// (a carved task is known by its own). A task outside the dump is no
// carved task's, so nothing is lost by leaving it out.
void add_task(const KernelView& view, std::unordered_set<std::uint64_t>& set, std::uint64_t task)
{
    if (task == 0)
        return;
    if (const KvaTranslation at = kva_translate(view, task); at.ok)
        set.insert(at.pa);
}

constexpr std::uint64_t kTaskCommBytes = 16;

// Why the task at `idle`, which CPU `cpu`'s run queue names as its idle
// task, cannot be taken for it; empty when it can. The kernel names each
// CPU's idle task "swapper/N" after its CPU and gives it pid 0 (init_idle);
// CPU 0's is init_task, named "swapper" alone on kernels built without
// SMP. A word that names anything else says nothing of which task idles
// there.
std::string idle_unknown(const KernelView& view, std::uint32_t cpu, std::uint64_t idle)
{
    if (idle == 0)
        return fmt::format("CPU {}'s run queue names no idle task (its idle word is NULL)", cpu);
    if (cpu == 0 && view.kernel != nullptr && idle == view.kernel->init_task_va)
        return {};
    const KernelObject task(view, "task_struct", idle);
    const KRead<std::uint32_t> pid = task.u32("pid");
    const KRead<std::string> comm = task.chars("comm", kTaskCommBytes);
    if (!pid || !comm)
        return fmt::format("CPU {}'s idle task at {:#x} could not be read", cpu, idle);
    if (*pid != 0 || *comm != fmt::format("swapper/{}", cpu))
        return fmt::format("CPU {}'s run queue names as its idle task one that is not its swapper/{} (at {:#x})",
                           cpu, cpu, idle);
    return {};
}

// Reasons kept word for word; the rest are only counted.
constexpr std::size_t kReasonsKept = 3;
constexpr std::uint64_t kListHeadBytes = 16;

std::optional<std::uint64_t> member(const KernelView& view, std::string_view type, std::string_view name)
{
    const KRead<std::uint64_t> offset = offset_of(view, type, name);
    return offset ? std::optional<std::uint64_t>(*offset) : std::nullopt;
}

// Offsets of what the queue walks read; each empty when the ISF lacks it.
struct QueueLayout {
    std::optional<std::uint64_t> rq_cfs, rq_cfs_tasks, rq_rt, rq_dl, rq_stop;
    std::optional<std::uint64_t> cfs_timeline, cfs_curr;
    std::optional<std::uint64_t> se_run_node, se_group_node, se_my_q;
    std::optional<std::uint64_t> rt_active, rt_queue, rt_run_list, rt_my_q;
    std::uint64_t rt_lists = 0;
    std::optional<std::uint64_t> dl_root, dl_rb_node;
    std::optional<std::uint64_t> task_se, task_rt, task_dl;
    std::optional<std::uint64_t> rb_left, rb_right;

    explicit QueueLayout(const KernelView& view)
    {
        rq_cfs = member(view, "rq", "cfs");
        rq_cfs_tasks = member(view, "rq", "cfs_tasks");
        rq_rt = member(view, "rq", "rt");
        rq_dl = member(view, "rq", "dl");
        rq_stop = member(view, "rq", "stop");
        cfs_timeline = member(view, "cfs_rq", "tasks_timeline");
        cfs_curr = member(view, "cfs_rq", "curr");
        se_run_node = member(view, "sched_entity", "run_node");
        se_group_node = member(view, "sched_entity", "group_node");
        // Only with group scheduling does an entity stand for a queue.
        se_my_q = member(view, "sched_entity", "my_q");
        rt_active = member(view, "rt_rq", "active");
        rt_queue = member(view, "rt_prio_array", "queue");
        rt_run_list = member(view, "sched_rt_entity", "run_list");
        rt_my_q = member(view, "sched_rt_entity", "my_q");
        if (const std::optional<StructLayout> array = find_layout(view, "rt_prio_array"); array && rt_queue)
            rt_lists = array->size() > *rt_queue ? (array->size() - *rt_queue) / kListHeadBytes : 0;
        dl_root = member(view, "dl_rq", "root");
        dl_rb_node = member(view, "sched_dl_entity", "rb_node");
        task_se = member(view, "task_struct", "se");
        task_rt = member(view, "task_struct", "rt");
        task_dl = member(view, "task_struct", "dl");
        rb_left = member(view, "rb_node", "rb_left");
        rb_right = member(view, "rb_node", "rb_right");
    }

    // What the ISF lacks for the walk of one class's queues; empty when
    // nothing.
    std::string cfs_missing() const
    {
        return lacks({{rq_cfs, "rq.cfs"},
                      {rq_cfs_tasks, "rq.cfs_tasks"},
                      {cfs_timeline, "cfs_rq.tasks_timeline"},
                      {cfs_curr, "cfs_rq.curr"},
                      {se_run_node, "sched_entity.run_node"},
                      {se_group_node, "sched_entity.group_node"},
                      {task_se, "task_struct.se"},
                      {rb_left, "rb_node.rb_left"},
                      {rb_right, "rb_node.rb_right"}});
    }
    std::string rt_missing() const
    {
        std::string out = lacks({{rq_rt, "rq.rt"},
                                 {rt_active, "rt_rq.active"},
                                 {rt_queue, "rt_prio_array.queue"},
                                 {rt_run_list, "sched_rt_entity.run_list"},
                                 {task_rt, "task_struct.rt"}});
        if (out.empty() && (rt_lists == 0 || rt_lists > kMaxRtPriorityLists))
            out = fmt::format("rt_prio_array holds {} priority lists, no count the kernel keeps", rt_lists);
        return out;
    }
    std::string dl_missing() const
    {
        return lacks({{rq_dl, "rq.dl"},
                      {dl_root, "dl_rq.root"},
                      {dl_rb_node, "sched_dl_entity.rb_node"},
                      {task_dl, "task_struct.dl"},
                      {rb_left, "rb_node.rb_left"},
                      {rb_right, "rb_node.rb_right"}});
    }

private:
    static std::string lacks(std::initializer_list<std::pair<std::optional<std::uint64_t>, std::string_view>> wanted)
    {
        std::vector<std::string_view> missing;
        for (const auto& [offset, name] : wanted)
            if (!offset)
                missing.push_back(name);
        return missing.empty() ? std::string() : fmt::format("the ISF lacks {}", fmt::join(missing, ", "));
    }
};

class QueueWalk {
public:
    QueueWalk(const KernelView& view, RunQueues& out) : view_(view), out_(out), layout_(view) {}

    // The queues of the run queue at `rq` (CPU `cpu`).
    void walk(std::uint32_t cpu, std::uint64_t rq)
    {
        if (layout_.rq_stop)
            if (const std::optional<std::uint64_t> stop = read(rq + *layout_.rq_stop); stop && *stop != 0)
                add(out_.stop, *stop);
        walk_cfs(cpu, rq);
        walk_rt(cpu, rq);
        walk_dl(cpu, rq);
    }

    // A reason for each class whose queues the ISF does not describe.
    void note_missing()
    {
        for (const auto& [what, missing] : {std::pair<std::string_view, std::string>{"CFS", layout_.cfs_missing()},
                                            {"RT", layout_.rt_missing()},
                                            {"deadline", layout_.dl_missing()}})
            if (!missing.empty())
                cut(fmt::format("the {} queues were not read ({})", what, missing));
    }

    void finish()
    {
        if (budget_.spent())
            cut(fmt::format("more than {} queue entries were read over all CPUs, and the walk stopped there",
                            budget_.total()));
        if (cuts_ > out_.cut_queues.size())
            out_.cut_queues.push_back(fmt::format("{} more", cuts_ - out_.cut_queues.size()));
        // A task that only walks which did not end whole reached may be
        // what a stale link of a list the kernel was changing led to, and
        // where the queues are not known whole, so may one whose own word
        // says it is not queued.
        (out_.whole() ? sure_ : maybe_).insert(unqueued_word_.begin(), unqueued_word_.end());
        for (const std::uint64_t task : maybe_)
            if (sure_.count(task) == 0 && out_.running.count(task) == 0 && out_.idle.count(task) == 0 &&
                out_.stop.count(task) == 0)
                out_.queued_by_cut.insert(task);
    }

private:
    std::optional<std::uint64_t> read(std::uint64_t va) const { return kva_read_u64(view_, va); }

    void add(std::unordered_set<std::uint64_t>& set, std::uint64_t task) { add_task(view_, set, task); }

    void cut(std::string reason)
    {
        if (++cuts_ <= kReasonsKept)
            out_.cut_queues.push_back(std::move(reason));
    }

    // A list or tree walk that did not end where a whole one ends; whether
    // it did.
    bool judge(std::uint32_t cpu, std::string_view what, WalkEnd end, bool list)
    {
        const bool whole = list ? end == WalkEnd::Head : end == WalkEnd::Null;
        if (end == WalkEnd::Cap && budget_.spent())
            return false; // named once, in finish()
        if (!whole)
            cut(fmt::format("CPU {}'s {} could not be walked whole ({})", cpu, what, walk_end_name(end)));
        return whole;
    }

    // The tasks one walk reached (walked_, by address) are queued; `whole`
    // says whether that walk ended where a whole one ends. Those of a walk
    // that did not may be what a stale link of a queue read while the
    // kernel changed it led to; so may, where some queue could not be
    // walked whole (finish()), one whose own on_rq word is 0 (activate_task
    // sets it; a task dequeued, or a fork's copy after sched_fork, holds
    // 0), whatever walk reached it.
    void settle(bool whole)
    {
        for (const std::uint64_t task : walked_) {
            const KvaTranslation at = kva_translate(view_, task);
            if (!at.ok)
                continue;
            out_.queued.insert(at.pa);
            const KRead<std::int32_t> on_rq = KernelObject(view_, "task_struct", task).i32("on_rq");
            (!whole ? maybe_ : on_rq && *on_rq == 0 ? unqueued_word_ : sure_).insert(at.pa);
        }
        walked_.clear();
    }

    // Children of an rb_node, for walk_tree.
    bool rb_children(std::uint64_t node, std::vector<std::uint64_t>& out) const
    {
        const std::optional<std::uint64_t> left = read(node + *layout_.rb_left);
        const std::optional<std::uint64_t> right = read(node + *layout_.rb_right);
        if (!left || !right)
            return false;
        out.push_back(*left);
        out.push_back(*right);
        return true;
    }

    // Walks the rb-tree at `root` (an rb_root's first word), handing each
    // node to `visit`; counts the nodes against the budget. Whether it was
    // walked whole.
    template <typename Visit>
    bool walk_rb(std::uint32_t cpu, std::string_view what, std::uint64_t root_at, Visit&& visit)
    {
        const std::optional<std::uint64_t> root = read(root_at);
        if (!root) {
            cut(fmt::format("CPU {}'s {} could not be read", cpu, what));
            return false;
        }
        TreeWalkOptions options;
        options.cap = budget_.left();
        const TreeWalkResult result = walk_tree(
            *root, [&](std::uint64_t node, std::vector<std::uint64_t>& kids) { return rb_children(node, kids); },
            [&](std::uint64_t node) {
                visit(node);
                return WalkStep::Continue;
            },
            options);
        budget_.take(result.visited);
        // A tree cut at what was left of the budget spent it.
        if (result.end == WalkEnd::Cap)
            budget_.take(budget_.left() + 1);
        if (result.unreadable != 0 || result.revisits != 0) {
            cut(fmt::format("CPU {}'s {} could not be walked whole ({} node(s) unreadable, {} revisited)", cpu,
                            what, result.unreadable, result.revisits));
            return false;
        }
        return judge(cpu, what, result.end, false);
    }

    // A CFS entity: a task (one the walk under way reached), or (with group
    // scheduling) a group whose own queue is walked in turn.
    void cfs_entity(std::uint32_t cpu, std::uint64_t se, std::deque<std::uint64_t>& queues)
    {
        if (layout_.se_my_q) {
            const std::optional<std::uint64_t> my_q = read(se + *layout_.se_my_q);
            if (!my_q) {
                cut(fmt::format("CPU {}'s CFS entity at {:#x} could not be read", cpu, se));
                return;
            }
            if (*my_q != 0) {
                queues.push_back(*my_q);
                return;
            }
        }
        walked_.push_back(se - *layout_.task_se);
    }

    void walk_cfs(std::uint32_t cpu, std::uint64_t rq)
    {
        if (!layout_.cfs_missing().empty())
            return;
        // Every CFS task queued on the CPU, in any group, throttled or not.
        const std::uint64_t head = rq + *layout_.rq_cfs_tasks;
        const WalkResult list = walk_list(
            head, [&](std::uint64_t node) { return read(node); },
            [&](std::uint64_t node) {
                walked_.push_back(node - *layout_.se_group_node - *layout_.task_se);
                return WalkStep::Continue;
            },
            WalkOptions{.cap = kWalkDefaultCap, .also_end_at = 0, .budget = &budget_});
        if (list.end == WalkEnd::Revisited && !walked_.empty()) {
            const std::uint64_t to_cfs = *layout_.task_se + *layout_.se_group_node;
            const std::size_t n = walked_.size();
            if (list.self_link)
                out_.revisits.push_back({cpu, true, n > 1 ? walked_[n - 2] : 0, walked_.back()});
            else if (list.last >= to_cfs)
                out_.revisits.push_back({cpu, false, walked_.back(), list.last - to_cfs});
        }
        settle(judge(cpu, "CFS task list", list.end, true));
        // And the trees the scheduler picks from, from the CPU's own queue
        // down through each group's.
        std::deque<std::uint64_t> queues{rq + *layout_.rq_cfs};
        std::unordered_set<std::uint64_t> seen;
        while (!queues.empty()) {
            const std::uint64_t cfs_rq = queues.front();
            queues.pop_front();
            if (!seen.insert(cfs_rq).second)
                continue;
            if (!budget_.take()) {
                queues.clear();
                break;
            }
            settle(walk_rb(cpu, "CFS tree", cfs_rq + *layout_.cfs_timeline, [&](std::uint64_t node) {
                cfs_entity(cpu, node - *layout_.se_run_node, queues);
            }));
            // The running entity is off the tree; a group's holds the
            // queue of the running task's group.
            const std::optional<std::uint64_t> curr = read(cfs_rq + *layout_.cfs_curr);
            if (!curr)
                cut(fmt::format("CPU {}'s running CFS entity could not be read", cpu));
            else if (*curr != 0)
                cfs_entity(cpu, *curr, queues);
            settle(true);
        }
    }

    void walk_rt(std::uint32_t cpu, std::uint64_t rq)
    {
        if (!layout_.rt_missing().empty())
            return;
        std::deque<std::uint64_t> queues{rq + *layout_.rq_rt};
        std::unordered_set<std::uint64_t> seen;
        while (!queues.empty()) {
            const std::uint64_t rt_rq = queues.front();
            queues.pop_front();
            if (!seen.insert(rt_rq).second)
                continue;
            const std::uint64_t lists = rt_rq + *layout_.rt_active + *layout_.rt_queue;
            for (std::uint64_t i = 0; i < layout_.rt_lists; ++i) {
                const WalkResult result = walk_list(
                    lists + i * kListHeadBytes, [&](std::uint64_t node) { return read(node); },
                    [&](std::uint64_t node) {
                        const std::uint64_t rt_se = node - *layout_.rt_run_list;
                        const std::optional<std::uint64_t> my_q =
                            layout_.rt_my_q ? read(rt_se + *layout_.rt_my_q) : std::optional<std::uint64_t>(0);
                        if (!my_q)
                            cut(fmt::format("CPU {}'s RT entity at {:#x} could not be read", cpu, rt_se));
                        else if (*my_q != 0)
                            queues.push_back(*my_q);
                        else
                            walked_.push_back(rt_se - *layout_.task_rt);
                        return WalkStep::Continue;
                    },
                    WalkOptions{.cap = kWalkDefaultCap, .also_end_at = 0, .budget = &budget_});
                settle(judge(cpu, fmt::format("RT priority list {}", i), result.end, true));
            }
        }
    }

    void walk_dl(std::uint32_t cpu, std::uint64_t rq)
    {
        if (!layout_.dl_missing().empty())
            return;
        settle(walk_rb(cpu, "deadline tree", rq + *layout_.rq_dl + *layout_.dl_root, [&](std::uint64_t node) {
            walked_.push_back(node - *layout_.dl_rb_node - *layout_.task_dl);
        }));
    }

    const KernelView& view_;
    RunQueues& out_;
    QueueLayout layout_;
    WalkBudget budget_{kRunQueueEntriesBudget};
    std::size_t cuts_ = 0;
    // The tasks the walk under way reached (addresses); those walks that
    // ended whole reached with their own on_rq set, those they reached
    // with it 0, and those only other walks reached.
    std::vector<std::uint64_t> walked_;
    std::unordered_set<std::uint64_t> sure_, maybe_, unqueued_word_;
};

} // namespace

bool RunQueues::holds(std::uint64_t task_pa) const
{
    return runs_or_waits(task_pa) || idle.count(task_pa) != 0 || stop.count(task_pa) != 0;
}

bool RunQueues::surely_holds(std::uint64_t task_pa) const
{
    return holds(task_pa) && queued_by_cut.count(task_pa) == 0;
}

bool RunQueues::runs_or_waits(std::uint64_t task_pa) const
{
    return running.count(task_pa) != 0 || queued.count(task_pa) != 0;
}

std::string RunQueues::problem() const
{
    if (!unavailable.empty())
        return unavailable;
    std::vector<std::string> parts = unread_cpus;
    parts.insert(parts.end(), unknown_idle.begin(), unknown_idle.end());
    parts.insert(parts.end(), cut_queues.begin(), cut_queues.end());
    return fmt::format("{}", fmt::join(parts, "; "));
}

RunQueues read_run_queues(const KernelView& view)
{
    RunQueues out;
    const PerCpuAreas areas = per_cpu_areas(view);
    if (!areas.unavailable.empty()) {
        out.unavailable = "the per-CPU areas could not be listed: " + areas.unavailable;
        return out;
    }
    out.cpus = areas.cpus;
    const std::string missing = missing_members(view, {{"rq", "curr"}, {"rq", "idle"}});
    if (!missing.empty() || !per_cpu_variable(view, "runqueues", 0)) {
        out.unavailable = "the ISF lacks " + (missing.empty() ? std::string("runqueues") : missing);
        return out;
    }
    for (const std::uint32_t cpu : areas.unread)
        out.unread_cpus.push_back(fmt::format("CPU {}'s per-CPU offset could not be read", cpu));
    QueueWalk queues(view, out);
    queues.note_missing();
    for (const auto& [cpu, area] : areas.areas) {
        const KernelObject rq(view, "rq", *per_cpu_variable(view, "runqueues", area));
        const KRead<std::uint64_t> curr = rq.u64("curr");
        const KRead<std::uint64_t> idle = rq.u64("idle");
        if (!curr || !idle) {
            out.unread_cpus.push_back(fmt::format("CPU {}'s run queue could not be read", cpu));
            continue;
        }
        add_task(view, out.running, *curr);
        if (const std::optional<std::uint64_t> current = per_cpu_variable(view, "current_task", area))
            add_task(view, out.running, kva_read_u64(view, *current).value_or(0));
        if (std::string why = idle_unknown(view, cpu, *idle); why.empty())
            add_task(view, out.idle, *idle);
        else
            out.unknown_idle.push_back(std::move(why));
        queues.walk(cpu, rq.address());
    }
    queues.finish();
    return out;
}

std::shared_ptr<const RunQueues> shared_run_queues(const KernelView& view)
{
    return shared_or_built<RunQueues>(view.shared, [&] { return read_run_queues(view); });
}

} // namespace orvik::linux
