#include "linux/process/task_links.hpp"

#include "base/shown_name.hpp"
#include "linux/process/threads.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string_view>

namespace orvik::linux {

namespace {

// Reasons kept word for word; the rest are only counted.
constexpr std::size_t kCutsKept = 3;
constexpr std::uint64_t kTaskCommBytes = 16;
// task_struct objects are cache-line aligned: their slab's alignment
// (L1_CACHE_BYTES), and init_task's.
constexpr std::uint64_t kTaskAlign = 64;

class LinkWalk {
public:
    LinkWalk(const KernelView& view, TaskLinks& links)
        : view_(view), links_(links), children_budget_(kChildrenEntriesBudget + view.processes->size()),
          css_budget_(kCssSetEntriesBudget + view.processes->size()),
          sibling_(offset_of(view, "task_struct", "sibling").value_or(0))
    {
    }

    void run()
    {
        for (const Process& p : *view_.processes)
            links_.listed.insert(p.task_va);
        // init_task (swapper/0) is on no task list of its own.
        if (view_.kernel != nullptr && view_.kernel->init_task_va != 0)
            found_.insert(view_.kernel->init_task_va);
        std::vector<std::pair<ThreadInfo, std::uint64_t>> impostors; // with the leader whose list holds them
        for (const Process& p : *view_.processes) {
            const std::optional<ThreadListWalk> walk = walk_group(p, true);
            if (!walk)
                continue;
            for (const ThreadInfo& t : walk->threads)
                if (links_.listed.count(t.task_va) == 0)
                    links_.threads.emplace(t.task_va, p.task_va);
            for (const ThreadInfo& t : walk->impostors)
                impostors.emplace_back(t, p.task_va);
            if (!walk->partial.empty()) {
                links_.uncertain_groups.insert(p.tgid != 0 ? p.tgid : p.pid);
                uncertain_signals_.insert(walk->signal);
                cut(fmt::format("the thread list of pid {}: {}", p.pid, walk->partial));
            }
            if (!walk->damaged_leader.empty())
                links_.damaged_leaders.emplace(p.task_va, walk->damaged_leader);
        }
        for (const auto& [impostor, leader] : impostors)
            if (!known(impostor.task_va) && !full())
                found(KernelObject(view_, "task_struct", impostor.task_va), leader, true,
                      fmt::format("on the thread list of the task at {:#x}, but {}", leader, impostor.posing));
        if (view_.kernel != nullptr && view_.kernel->init_task_va != 0)
            parents_.push_back(view_.kernel->init_task_va);
        for (const Process& p : *view_.processes)
            parents_.push_back(p.task_va);
        // A thread that forks is its child's parent.
        for (const auto& [thread, leader] : links_.threads)
            parents_.push_back(thread);
        walk_queued_children();
        walk_css_sets();
        walk_queued_children();
        if (unwalked_children_ != 0)
            cut_by_budget(fmt::format("the children lists of {} task(s) were not read whole: more than {} "
                                      "children-list entries were read over all the lists, and the walk stopped "
                                      "there",
                                      unwalked_children_, children_budget_.total()),
                          unwalked_children_);
        if (full())
            cut(fmt::format("more than {} tasks were found off the task list; the walk stopped there",
                            kMaxUnlistedTasks));
        if (shared_signals_ != 0)
            note([&] {
                return fmt::format("{} task(s) reached as group leaders share the signal_struct of another group, "
                                   "whose thread list was read once",
                                   shared_signals_);
            });
    }

private:
    bool full() const { return links_.unlisted.size() >= kMaxUnlistedTasks; }

    // `lists` lists not walked whole, for the reason `why`.
    void cut(std::string why, std::uint64_t lists = 1)
    {
        if (links_.cut_lists < kCutsKept)
            links_.cuts.push_back(std::move(why));
        links_.cut_lists += lists;
    }

    // A budget spent: said first, whatever was cut before.
    void cut_by_budget(std::string why, std::uint64_t lists)
    {
        links_.cuts.insert(links_.cuts.begin(), std::move(why));
        if (links_.cuts.size() > kCutsKept)
            links_.cuts.pop_back();
        links_.cut_lists += lists;
    }

    // An odd entry, worded (by `words`) only when it is among the first few.
    template <typename Words>
    void note(Words&& words)
    {
        if (links_.odd_entries++ < kCutsKept)
            links_.odd.push_back(words());
    }

    bool known(std::uint64_t task) const
    {
        return links_.listed.count(task) != 0 || links_.on_thread_list(task) || found_.count(task) != 0;
    }

    // The thread list of the group `leader` heads, read once per
    // signal_struct and within the walk's budget of entries; none when it
    // was read already (through another task of the group, or another
    // leader claiming the same signal_struct) or the budget is spent.
    std::optional<ThreadListWalk> walk_group(const Process& leader, bool as_leader)
    {
        const KRead<std::uint64_t> signal = KernelObject(view_, "task_struct", leader.task_va).u64("signal");
        if (signal && *signal != 0) {
            const auto [seen, added] = signals_.emplace(*signal, leader.task_va);
            if (!added) {
                if (as_leader && seen->second != leader.task_va) {
                    ++shared_signals_;
                    if (links_.listed.count(leader.task_va) != 0) {
                        links_.uncertain_groups.insert(leader.tgid != 0 ? leader.tgid : leader.pid);
                        cut(fmt::format("the thread list of pid {}: its signal_struct is the task at {:#x}'s, "
                                        "whose list was read once",
                                        leader.pid, seen->second));
                    }
                }
                return std::nullopt;
            }
        }
        if (thread_budget_.left() == 0) {
            // A listed group whose list was not read: a task of it off the
            // list may be one of its threads.
            if (links_.listed.count(leader.task_va) != 0) {
                links_.uncertain_groups.insert(leader.tgid != 0 ? leader.tgid : leader.pid);
                if (signal && *signal != 0)
                    uncertain_signals_.insert(*signal);
            }
            cut(fmt::format("the thread list of the task at {:#x}: more than {} thread-list entries were read; "
                            "the walk stopped there",
                            leader.task_va, thread_budget_.total()));
            return std::nullopt;
        }
        ThreadListWalk walk = walk_thread_list(view_, leader, std::min(kMaxThreadsListed, thread_budget_.left()));
        thread_budget_.take(walk.visited);
        return walk;
    }

    // Records a task off the task list and queues its own lists.
    void found(const KernelObject& task, std::uint64_t holder, bool thread, std::string posing = {},
               bool css_set = false)
    {
        LinkedTask linked;
        linked.task = task.address();
        linked.pid = task.u32("pid").value_or(0);
        linked.tgid = task.u32("tgid").value_or(0);
        linked.comm = shown_name(task.chars("comm", kTaskCommBytes).value_or(std::string()));
        linked.holder = holder;
        linked.thread = thread;
        linked.mm = task.u64("mm").value_or(0);
        linked.posing = std::move(posing);
        linked.css_set = css_set;
        found_.insert(linked.task);
        parents_.push_back(linked.task);
        walk_threads(linked);
        links_.unlisted.push_back(std::move(linked));
    }

    // The threads of a task found off the task list are off it too.
    void walk_threads(const LinkedTask& leader)
    {
        Process record;
        record.pid = leader.pid;
        record.tgid = leader.tgid;
        record.comm = leader.comm;
        record.task_va = leader.task;
        const std::optional<ThreadListWalk> walk = walk_group(record, !leader.thread || !leader.posing.empty());
        if (!walk)
            return;
        if (!walk->partial.empty())
            cut(fmt::format("the thread list of the unlisted task {:#x}: {}", leader.task, walk->partial));
        for (const std::vector<ThreadInfo>* entries : {&walk->threads, &walk->impostors})
            for (const ThreadInfo& t : *entries)
                if (!known(t.task_va) && !full())
                    found(KernelObject(view_, "task_struct", t.task_va), leader.task, true);
    }

    // The css_sets hang in css_set_table's buckets (hlist through
    // css_set.hlist); each links the tasks it holds through cg_list.
    void walk_css_sets()
    {
        const KRead<std::uint64_t> table = symbol_address(view_, "css_set_table");
        const std::string missing =
            missing_members(view_, {{"css_set", "hlist"}, {"css_set", "tasks"}, {"css_set", "mg_tasks"},
                                    {"css_set", "dying_tasks"}, {"task_struct", "cg_list"}});
        if (!table || !missing.empty()) {
            links_.css_unavailable = !table ? "the ISF lacks css_set_table" : "the ISF lacks " + missing;
            return;
        }
        const std::uint64_t hlist = *offset_of(view_, "css_set", "hlist");
        std::vector<std::pair<std::string_view, std::uint64_t>> css_lists;
        for (const std::string_view list : {"tasks", "mg_tasks", "dying_tasks"})
            css_lists.emplace_back(list, *offset_of(view_, "css_set", list));
        cg_list_ = *offset_of(view_, "task_struct", "cg_list");
        std::vector<std::uint64_t> css_sets; // in the table's order
        // Each thread on a listed leader's list is on a css_set's list too.
        css_budget_ = WalkBudget(css_budget_.total() + links_.threads.size());
        std::uint64_t sets = 0;
        for (std::uint64_t bucket = 0; bucket < kCssSetBuckets && sets < kMaxCssSets && !css_spent(); ++bucket) {
            const std::optional<std::uint64_t> first = kva_read_u64(view_, *table + 8 * bucket);
            if (!first) {
                cut(fmt::format("bucket {} of css_set_table could not be read", bucket));
                continue;
            }
            WalkOptions options;
            options.cap = kMaxCssSets - sets;
            options.budget = &css_budget_;
            const WalkResult chain = walk_chain(
                *first, [&](std::uint64_t node) { return kva_read_u64(view_, node); },
                [&](std::uint64_t node) {
                    ++sets;
                    css_sets.push_back(node - hlist);
                    return css_spent() ? WalkStep::Stop : WalkStep::Continue;
                },
                options);
            if (chain.end != WalkEnd::Null && !css_spent())
                cut(fmt::format("the css_set chain of bucket {} ended ({}) after {} entries", bucket,
                                walk_end_name(chain.end), chain.visited));
        }
        // Every css_set's list heads are known before any list is walked: a
        // task moved to another css_set while the dump was copied may lead
        // one list into another's head.
        for (const std::uint64_t css_set : css_sets)
            for (const auto& [list, offset] : css_lists)
                css_heads_.emplace(css_set + offset, fmt::format("{} list of the css_set at {:#x}", list, css_set));
        for (const std::uint64_t css_set : css_sets)
            for (const std::string_view list : {"tasks", "mg_tasks", "dying_tasks"})
                if (!css_spent() && !full())
                    walk_css_set_list(css_set, list);
        if (css_spent())
            cut_by_budget(fmt::format("the css_sets' task lists were read in part: more than {} css_sets and "
                                      "entries were read over all of them, and the look stopped there",
                                      css_budget_.total()),
                          1);
    }

    bool css_spent() const { return css_budget_.spent(); }

    void walk_css_set_list(std::uint64_t css_set, std::string_view list)
    {
        const KRead<std::uint64_t> head = KernelObject(view_, "css_set", css_set).member_address(list);
        if (!head)
            return;
        std::string no_task; // what the entry the walk stopped at is, when it is no task
        bool taken_off_entry = false; // that entry is a task its own link says was taken off
        const KernelListResult walked = walk_kernel_list(
            view_, *head, "task_struct", "cg_list",
            [&](const KernelObject& task) {
                no_task = no_task_at(task.address());
                if (!no_task.empty()) {
                    no_task += ", no task";
                } else {
                    no_task = taken_off(task, cg_list_);
                    taken_off_entry = !no_task.empty();
                }
                if (no_task.empty())
                    no_task = of_another_css_set(task, css_set);
                if (!no_task.empty())
                    return WalkStep::Stop;
                // A task of a listed group whose thread list was not read
                // whole may be one of its threads: left to the callers.
                if (!known(task.address()) && !full() &&
                    uncertain_signals_.count(task.u64("signal").value_or(0)) == 0)
                    found(task, css_set, false, {}, true);
                return full() ? WalkStep::Stop : WalkStep::Continue;
            },
            kMaxChildrenListed, &css_budget_);
        if (!no_task.empty()) {
            std::string what = fmt::format("the {} list of the css_set at {:#x} is cut after {} entries: it leads to {}",
                                           list, css_set, walked.walk.visited - 1, no_task);
            if (taken_off_entry && walked.walk.last != 0)
                stale(css_set, walked.walk.last - cg_list_, what);
            cut(std::move(what));
        }
        else if (walked.walk.end != WalkEnd::Head && !full() && !css_spent())
            cut(fmt::format("the {} list of the css_set at {:#x} ended ({}) after {} entries", list, css_set,
                            walk_end_name(walked.walk.end), walked.walk.visited));
    }

    void stale(std::uint64_t owner, std::uint64_t task, const std::string& what)
    {
        if (links_.stale.size() < kStaleLinksKept)
            links_.stale.push_back({owner, task, what});
    }

    // Why an entry of the css_set's task list at `css_set` is not one of
    // its tasks (empty when it may be): a task on a css_set's list names
    // that css_set as its own (css_set_move_task sets task->cgroups as it
    // moves the task between lists). Memory that is no task names none,
    // and a task a copy of the running machine caught moving names its new
    // css_set while the old list's link still leads to it: either way the
    // list is cut there, and what it led to is no task of it.
    std::string of_another_css_set(const KernelObject& task, std::uint64_t css_set) const
    {
        const KRead<std::uint64_t> cgroups = task.u64("cgroups");
        if (!cgroups || *cgroups == css_set)
            return {};
        return fmt::format("the entry at {:#x}, whose css_set is {:#x}, not this list's", task.address() + cg_list_,
                           *cgroups);
    }

    // Why an entry a list's walk reached is on that list no more, by its own
    // link at `offset` (empty when it may be on it): list_del_init left it
    // pointing at itself (a task released, or moved off its css_set). A
    // running kernel's list never leads to such an entry; a copy of the
    // running machine does, when it read the link before it was taken off
    // (a stale link to it) and the entry after. Reached so, it is no task
    // of the list: the walk ends there, cut.
    std::string taken_off(const KernelObject& task, std::uint64_t offset) const
    {
        const std::uint64_t link = task.address() + offset;
        const std::optional<std::uint64_t> next = kva_read_u64(view_, link);
        const std::optional<std::uint64_t> prev = kva_read_u64(view_, link + 8);
        if (next && prev && *next == link && *prev == link)
            return fmt::format("the task at {:#x}, whose own link points at itself, taken off the list",
                               task.address());
        return {};
    }

    // What an entry of a css_set's task list is when it cannot be a task
    // (empty when it may be one): a task_struct lies in the kernel's half,
    // cache-line aligned (its slab's alignment, and init_task's), and a
    // css_set's own list head is no task's cg_list. A task moved to another
    // css_set while the dump was copied leads its old list into the head of
    // its new one's; a hidden task's cg_list is none of these.
    std::string no_task_at(std::uint64_t task) const
    {
        const std::uint64_t link = task + cg_list_;
        if (task < kKvaKernelHalfStart)
            return fmt::format("the link at {:#x}, outside the kernel's half", link);
        if (const auto head = css_heads_.find(link); head != css_heads_.end())
            return fmt::format("the head of the {}", head->second);
        if (task % kTaskAlign != 0)
            return fmt::format("the link at {:#x}, whose task_struct would lie off the {}-byte alignment every "
                               "task_struct has",
                               link, kTaskAlign);
        return {};
    }

    void walk_queued_children()
    {
        while (!parents_.empty() && !full()) {
            const std::uint64_t parent = parents_.front();
            parents_.pop_front();
            if (children_budget_.spent())
                ++unwalked_children_;
            else
                walk_children(parent);
        }
    }

    void walk_children(std::uint64_t parent)
    {
        const KRead<std::uint64_t> head = KernelObject(view_, "task_struct", parent).member_address("children");
        if (!head)
            return;
        std::vector<std::uint64_t> odd_entries; // taken when the list comes back to its head
        std::string no_child; // what the entry the walk stopped at is, when it is off the list
        const KernelListResult walked = walk_kernel_list(
            view_, *head, "task_struct", "sibling",
            [&](const KernelObject& child) {
                if (no_child = taken_off(child, sibling_); !no_child.empty())
                    return WalkStep::Stop;
                // Every entry of a children list names the list's task as
                // its parent; one that does not is noted, and the walk goes
                // on: what follows it is still on the list. Such an entry is
                // taken for a task only when the list closes, as a list
                // spliced into another structure does not.
                const KRead<std::uint64_t> real_parent = child.u64("real_parent");
                if (!real_parent || *real_parent != parent) {
                    note([&] {
                        return fmt::format(
                            "the children list of the task at {:#x} holds the task at {:#x}, whose parent is {}",
                            parent, child.address(),
                            real_parent ? fmt::format("{:#x}", *real_parent) : std::string("unreadable"));
                    });
                    odd_entries.push_back(child.address());
                    return WalkStep::Continue;
                }
                // Only group leaders are on a children list: an entry of a
                // thread list that one holds only poses as a thread.
                if (const auto thread = links_.threads.find(child.address()); thread != links_.threads.end()) {
                    const std::uint64_t leader = thread->second;
                    links_.threads.erase(thread);
                    if (!full())
                        found(child, parent, false,
                              fmt::format("on the thread list of the task at {:#x}, and on a children list, "
                                          "which holds group leaders only",
                                          leader));
                    return WalkStep::Continue;
                }
                if (!known(child.address()) && !full())
                    found(child, parent, false);
                return WalkStep::Continue;
            },
            kMaxChildrenListed, &children_budget_);
        if (children_budget_.spent()) {
            // This list and those not walked yet are counted together.
            ++unwalked_children_;
            return;
        }
        if (!no_child.empty()) {
            std::string what = fmt::format("the children list of the task at {:#x} is cut after {} entries: it "
                                           "leads to {}",
                                           parent, walked.walk.visited - 1, no_child);
            if (walked.walk.last != 0)
                stale(parent, walked.walk.last - sibling_, what);
            cut(std::move(what));
            return;
        }
        if (walked.walk.end == WalkEnd::Head) {
            for (const std::uint64_t child : odd_entries)
                if (!known(child) && !full())
                    found(KernelObject(view_, "task_struct", child), parent, false);
            return;
        }
        cut(fmt::format("the children list of the task at {:#x} ended ({}) after {} entries", parent,
                        walk_end_name(walked.walk.end), walked.walk.visited));
    }

    const KernelView& view_;
    TaskLinks& links_;
    std::unordered_set<std::uint64_t> found_;
    std::deque<std::uint64_t> parents_;
    std::unordered_map<std::uint64_t, std::uint64_t> signals_; // signal_struct -> the task whose list was read
    std::unordered_set<std::uint64_t> uncertain_signals_; // of listed groups whose thread list was cut
    WalkBudget thread_budget_{kMaxThreadEntriesWalked};
    WalkBudget children_budget_;
    WalkBudget css_budget_;
    std::uint64_t unwalked_children_ = 0; // children lists cut or left unread by the spent budget
    std::unordered_map<std::uint64_t, std::string> css_heads_; // the css_sets' task-list heads, named
    std::uint64_t cg_list_ = 0; // of task_struct.cg_list
    std::uint64_t sibling_ = 0; // of task_struct.sibling
    std::uint64_t shared_signals_ = 0;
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

std::string TaskLinks::damage() const
{
    if (damaged_leaders.empty())
        return {};
    std::map<std::uint64_t, std::string> ordered(damaged_leaders.begin(), damaged_leaders.end());
    std::string out = fmt::format("{} listed leader(s) whose ids disagree with all of their threads' are damaged: ",
                                  ordered.size());
    bool first = true;
    for (const auto& [task, what] : ordered) {
        out += (first ? "" : ", ") + what;
        first = false;
    }
    return out;
}

std::string TaskLinks::odd_note() const
{
    if (odd_entries == 0)
        return {};
    std::string out = fmt::format("{} odd entr{} on the lists of tasks (", odd_entries, odd_entries == 1 ? "y" : "ies");
    for (std::size_t i = 0; i < odd.size(); ++i)
        out += (i == 0 ? "" : "; ") + odd[i];
    if (odd_entries > odd.size())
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
