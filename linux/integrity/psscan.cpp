#include "linux/integrity/psscan.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/task_fate.hpp"
#include "linux/process/task_links.hpp"
#include "linux/process/task_list_gap.hpp"
#include "linux/process/task_naming.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/copy_change.hpp"
#include "linux/system/fork_order.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/off_list_change.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/run_queues.hpp"
#include "linux/system/system_ram.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/physical_scan.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace orvik::linux {

namespace {

// Why the PID allocator cannot tell hidden from exited tasks; empty when it can.
std::string pid_allocator_problem(const PidTableScan& table)
{
    if (const std::string problem = table.problem(); !problem.empty())
        return problem;
    if (!table.classified)
        return "the ISF does not describe how the PID allocator names its tasks";
    return {};
}

// What the walks of the kernel's lists could not read whole (the scan's
// partial reasons) and what they went past (its note).
std::vector<std::string> link_reasons(const KernelView& view, const TaskLinks& links, std::string& note)
{
    std::vector<std::string> partial;
    if (!links.walked())
        partial.push_back(fmt::format("the children and thread lists could not be walked ({}): threads are "
                                      "not told from hidden tasks by them",
                                      links.unavailable));
    else if (std::string cut = links.partial(); !cut.empty())
        partial.push_back(std::move(cut));
    // A listed task whose id the kernel never hands out, or a leader whose
    // ids disagree with those of all its threads, is damage: named here,
    // not mistaken for hidden tasks (its threads are its by its thread
    // list, not by the number).
    std::vector<std::string> damaged;
    if (view.processes)
        for (const Process& p : *view.processes) {
            const auto leader = links.damaged_leaders.find(p.task_va);
            if (leader != links.damaged_leaders.end())
                damaged.push_back(leader->second);
            else if (!task_ids_in_range(p))
                damaged.push_back(fmt::format("pid {} tgid {} ({}) at {:#x}", p.pid, p.tgid, p.comm, p.task_va));
        }
    if (!damaged.empty())
        partial.push_back(fmt::format("{} listed task(s) with damaged ids (a pid or tgid the kernel never hands "
                                      "out, or a leader's that disagree with all of its threads'): {}",
                                      damaged.size(), fmt::join(damaged, ", ")));
    note = links.odd_note();
    if (links.walked() && !links.css_unavailable.empty())
        note += fmt::format("{}the css_sets' task lists were not looked at ({}): a task off both the task "
                            "list and its parent's children list is told hidden from exited by its own words "
                            "and the PID allocator only",
                            note.empty() ? "" : "; ", links.css_unavailable);
    return partial;
}

// The listed tasks, the kernel's other lists and the PID allocator, as the
// carved tasks are judged against them.
TaskWitnesses witnesses_of(const KernelView& view, const TaskLinks& links, const std::optional<PidTableScan>& table,
                           bool allocator_known, const RunQueues& run_queues, const SystemRam& ram)
{
    TaskWitnesses w;
    w.base = view.kernel ? view.kernel->direct_map_base : 0;
    w.init_task_pa = view.kernel ? view.kernel->init_task_pa : 0;
    w.fork = fork_evidence(view, &run_queues, &ram);
    if (view.processes)
        for (const Process& p : *view.processes) {
            w.listed_names.emplace(p.pid, p.comm);
            w.listed_groups.insert(p.tgid);
            w.listed_tasks.insert(p.task_va);
        }
    w.links = &links;
    for (const LinkedTask& task : links.unlisted)
        w.linked.emplace(task.task, &task);
    w.allocator_known = allocator_known;
    if (allocator_known)
        for (const UnlistedTask& task : table->unlisted)
            w.allocated_tasks.insert(task.task);
    return w;
}

// Tasks the kernel's own lists reach: a carved candidate whose parent is
// one of them is a task by that.
std::unordered_set<std::uint64_t> reached_tasks(const KernelView& view, const TaskWitnesses& w,
                                                const std::optional<PidTableScan>& table)
{
    std::unordered_set<std::uint64_t> known = w.listed_tasks;
    if (view.kernel && view.kernel->init_task_va != 0)
        known.insert(view.kernel->init_task_va);
    for (const auto& [thread, leader] : w.links->threads)
        known.insert(thread);
    for (const auto& [task, linked] : w.linked)
        known.insert(task);
    if (table)
        for (const UnlistedTask& task : table->unlisted)
            known.insert(task.task);
    return known;
}

// Carved tasks whose fate could not be told, by why (with the first
// reason given for the copies and the idle tasks).
struct Undecided {
    std::uint64_t allocator = 0, threads = 0, ends = 0, copies = 0, idle = 0;
    std::string copies_why, idle_why, ends_why;
};

// A forker makes one copy at a time: two copies in the making that name
// one forker were read at two moments, or are no copies. Where the task
// list shows the copy live, they are the forker's forks caught at two
// moments (a copy of the running machine may read one fork's copy and,
// later, its next fork's): unknown, and worded as motion. Otherwise
// neither counts as a copy, whatever their words. An unstacked copy is not
// counted: a fork that could not get a stack leaves one behind, and the
// forker forks again.
std::string one_copy_per_forker(const KernelView& view, std::vector<TaskJudgement>& judged)
{
    const bool live = shared_live_copy(view)->moving();
    std::map<std::uint64_t, std::size_t> copies;
    for (const TaskJudgement& j : judged)
        if (j.fate == TaskFate::InMaking || j.fate == TaskFate::UnknownCopy)
            ++copies[j.forker];
    std::size_t forks = 0;
    std::uint64_t first = 0;
    for (TaskJudgement& j : judged) {
        if ((j.fate != TaskFate::InMaking && j.fate != TaskFate::UnknownCopy) || j.forker == 0)
            continue;
        const std::size_t count = copies[j.forker];
        if (count < 2)
            continue;
        if (!live) {
            j = {TaskFate::Hidden};
            continue;
        }
        first = first != 0 ? first : j.forker;
        ++forks;
        j = {TaskFate::UnknownCopy, j.forker,
             fmt::format("one of {} copies in the making of {}, which makes one at a time: forks read at different "
                         "moments",
                         count, task_named_at(view, j.forker))};
    }
    if (forks == 0)
        return {};
    return fmt::format("{} copies in the making name one forker (the first: {}), which makes one at a time: its forks "
                       "read at different moments",
                       forks, task_named_at(view, first));
}

// The row of a carved task.
PsScanHit row_of(const KernelView& view, const CarvedTask& task, const TaskJudgement& judged,
                 const TaskWitnesses& witnesses, Undecided& undecided)
{
    PsScanHit hit;
    hit.task_pa = task.pa;
    hit.task_va = task.va;
    hit.pid = task.pid;
    hit.tgid = task.tgid;
    hit.comm = task.comm;
    hit.mark = task.mark;
    if (const auto at = witnesses.linked.find(task.va); witnesses.base != 0 && at != witnesses.linked.end())
        hit.posing = at->second->posing;
    switch (judged.fate) {
    case TaskFate::Visible:
        hit.visible = true;
        break;
    case TaskFate::Hidden:
        break;
    case TaskFate::InMaking:
    case TaskFate::Refused:
    case TaskFate::Unstacked:
        (judged.fate == TaskFate::InMaking  ? hit.in_making
         : judged.fate == TaskFate::Refused ? hit.refused
                                            : hit.unstacked) = true;
        hit.fork_of = judged.forker != 0 ? task_named_at(view, judged.forker) : std::string();
        hit.mid_copy = judged.mid_copy;
        break;
    case TaskFate::Exited:
        hit.exited = true;
        break;
    case TaskFate::UnknownThread:
        hit.undecided = true;
        ++undecided.threads;
        break;
    case TaskFate::UnknownAllocator:
        hit.undecided = true;
        ++undecided.allocator;
        break;
    case TaskFate::UnknownEnd:
        hit.undecided = true;
        if (undecided.ends++ == 0)
            undecided.ends_why = judged.why;
        break;
    case TaskFate::UnknownCopy:
        hit.undecided = true;
        if (undecided.copies++ == 0)
            undecided.copies_why = judged.why;
        break;
    case TaskFate::UnknownIdle:
        hit.undecided = true;
        if (undecided.idle++ == 0)
            undecided.idle_why = judged.why;
        break;
    }
    return hit;
}

// Whether the kernel names the carved task somewhere besides the task
// list: the PID allocator (by address, or with `by_number` by its pid: a
// fresh thread the allocator counts as one of a listed group's), the walk
// of its other lists, a neighbour on its children or css_set list that
// still names it back, or a run queue (with `unread_queues_may`, also run
// queues not read whole, which may).
bool named_elsewhere(const KernelView& view, const TaskWitnesses& w, const PsScanHit& hit,
                     const PidTableScan* by_number, bool unread_queues_may)
{
    const RunQueues* queues = w.fork.run_queues;
    return hit.from_allocator || hit.from_links || w.linked.count(hit.task_va) != 0 ||
           (w.allocator_known && w.allocated_tasks.count(hit.task_va) != 0) ||
           (w.allocator_known && by_number != nullptr && by_number->allocator_pids.count(hit.pid) != 0) ||
           (queues != nullptr && hit.task_pa != 0 &&
            ((unread_queues_may && !queues->whole()) || queues->holds(hit.task_pa))) ||
           named_back_on_its_lists(view, hit.task_va);
}

// On a task list cut with a gap left, the HIDDEN rows of tasks that
// another list of the kernel names and that are stranded in the gap
// (task_list_gap.hpp), marked unreached; the partial reason, empty when
// the list has no gap. A task on none of the kernel's other lists, or
// unlinked from the task list around it, or posing as a thread, stays
// HIDDEN: cutting the list does not hide a task the rootkit took off it.
std::string mark_unreached(const KernelView& view, const TaskLayout& layout, const TaskWitnesses& w,
                           std::unordered_set<std::uint64_t> known, std::vector<PsScanHit>& hits)
{
    if (!task_list_gap(view) || w.base == 0)
        return {};
    for (const PsScanHit& hit : hits)
        if (hit.task_va != 0)
            known.insert(hit.task_va);
    const TaskListStrands strands(view, layout.tasks, std::move(known), *w.links);
    const auto named = [&](const PsScanHit& hit) { return named_elsewhere(view, w, hit, nullptr, false); };
    std::uint64_t unreached = 0, unread = 0;
    for (PsScanHit& hit : hits) {
        if (!hit.hidden() || hit.task_va == 0 || !hit.posing.empty() || !named(hit))
            continue;
        const Strand strand = strands.strand(hit.task_va);
        if (strand == Strand::Unlinked)
            continue;
        hit.undecided = hit.unreached = true;
        ++(strand == Strand::Stranded ? unreached : unread);
    }
    std::string why = fmt::format("the walk of the task list stopped at a cut: {} task(s) that other lists of the "
                                  "kernel name, still linked in the gap it left, were not reached and are marked "
                                  "unknown",
                                  unreached);
    if (unread != 0)
        why += fmt::format(", and {} more whose own task-list links could not be read", unread);
    return why;
}

// In a dump copied while the machine ran (live_copy.hpp), the HIDDEN rows
// of tasks that changed while the copy was taken (changed_during_copy) and
// that the kernel names elsewhere (named_elsewhere, by number too, and run
// queues not read whole may), or the task list itself (init_task's prev at
// a task forked at the tail); a fork's copy not yet woken (TASK_NEW) is
// named nowhere until its fork links it, and cannot run before. They are marked unknown; the partial
// reason, empty when the copy was not moving. A settled task (asleep,
// started no later than LiveCopy::settled_before(), not exiting, its pid and memory map
// kept), a task bypassed in an order no copy reads, one named nowhere, or
// posing as a thread, or holding a word no live task holds, stays HIDDEN:
// a copy taken while the machine ran hides no task a rootkit took off the
// list. Links no list operation writes are named as damage in `note`.
std::string mark_changed(const KernelView& view, const TaskWitnesses& w, const std::optional<PidTableScan>& table,
                         std::vector<PsScanHit>& hits, std::string& note)
{
    const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view);
    if (const std::string damage = copy->damage_text(); !damage.empty())
        note += fmt::format("{}{}: damage, not motion", note.empty() ? "" : "; ", damage);
    if (!copy->moving())
        return {};
    const auto named = [&](const PsScanHit& hit) {
        return named_elsewhere(view, w, hit, table ? &*table : nullptr, true);
    };
    std::uint64_t changed = 0;
    PoolReads pools;
    std::vector<PsScanHit*> judged;
    std::vector<OffListTask> tasks;
    for (PsScanHit& hit : hits) {
        if (!hit.hidden() || hit.task_va == 0 || w.base == 0)
            continue;
        judged.push_back(&hit);
        tasks.push_back({hit.task_va, !hit.posing.empty(), !hit.mark.empty(), named(hit)});
    }
    const std::vector<CopyChange> changes = off_list_changes(view, *copy, tasks, pools);
    for (std::size_t i = 0; i < judged.size(); ++i) {
        PsScanHit& hit = *judged[i];
        if (const std::optional<ForkOrderStart> start = copy->fork_order.start_of(view, hit.task_va);
            start && start->mark && start->bounded_by != 0)
            hit.start_mark = start->text(view);
        if (changes[i] == CopyChange::None)
            continue;
        hit.undecided = hit.changed = true;
        ++changed;
    }
    // Such a copy cannot show that nothing was hidden, whether or not a
    // task was caught moving: the scan stays partial either way.
    const std::string unread = pools.unread == 0 ? std::string() : "; " + pools.text();
    if (changed == 0)
        return fmt::format("{}: no task off the task list changed while the copy was taken, but such a copy "
                           "cannot show that none was hidden{}",
                           copy->text(), unread);
    return fmt::format("{}: {} task(s) off the task list that the kernel names elsewhere were in a fork or an "
                       "exit, were released after the copy read them (a newer group took their signal_struct, or "
                       "their own struct pid, read after them, names them no more, or their own signal_struct, "
                       "read after them, was freed or holds a group forked since), were skipped by a step into "
                       "memory a fork took after the copy read it, or "
                       "were not settled (running, or {}, or a workqueue worker its pool, read after it, lists no "
                       "more) while other lists show the copy live; they changed while "
                       "the copy was taken and are marked unknown{}",
                       copy->text(), changed, copy->unsettled_text(), unread);
}

} // namespace

PsScan run_psscan(const KernelView& view)
{
    PsScan scan;
    scan.unavailable = psscan_unavailable(view);
    if (!scan.unavailable.empty())
        return scan;
    std::string missing;
    const std::optional<TaskLayout> layout = task_layout(view, missing);
    if (!layout) {
        log::warn("psscan: ISF lacks task_struct field — {}", missing);
        return scan;
    }
    const PhysicalLayer& layer = *view.layer;
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    log::info("psscan: scanning {:.1f} MB for task_struct signatures...",
              double(scanned_bytes(layer)) / double(1 << 20));
    TaskCarving carving = carve_task_candidates(view, *layout);

    // The kernel's own lists: a thread is one of a group's only on its
    // leader's thread list, and a task on a children list or on such a
    // thread list that the task list lacks was taken off it, whatever its
    // name, state or PID allocator slot.
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    std::vector<std::string> partial = link_reasons(view, *links, scan.note);

    // The PID allocator names every live task: one it names that the task
    // list lacks is hidden, whether or not the scan carved it.
    std::string allocator_problem = "no direct map or task list to compare with";
    std::optional<PidTableScan> table;
    if (base != 0 && view.processes) {
        table = scan_pid_table(view);
        allocator_problem = pid_allocator_problem(*table);
    }
    const bool allocator_known = allocator_problem.empty();
    // The run queues name the idle tasks, and hold every task that is to
    // run: a fork's copy is on none.
    const std::shared_ptr<const RunQueues> run_queues = shared_run_queues(view);
    // The machine's RAM: a fork's copy whose forker lies outside it is none.
    const std::shared_ptr<const SystemRam> ram = shared_system_ram(view);
    const TaskWitnesses witnesses = witnesses_of(view, *links, table, allocator_known, *run_queues, *ram);
    std::unordered_set<std::uint64_t> known = reached_tasks(view, witnesses, table);
    const UnprovenTasks unproven = keep_tasks(carving.candidates, known, run_queues.get());
    if (unproven.count != 0)
        partial.push_back(fmt::format("{} candidate(s) off every list holding a live task's reference count, stack, "
                                      "signal and credentials could not be told task or not ({}); they are not shown",
                                      unproven.count, unproven.why));

    std::vector<TaskJudgement> judged;
    judged.reserve(carving.candidates.size());
    for (const CarvedTask& task : carving.candidates)
        judged.push_back(judge_task(view, *layout, task, witnesses));
    const std::string forks_apart = one_copy_per_forker(view, judged);
    std::vector<PsScanHit> hits;
    Undecided undecided;
    std::set<std::uint64_t> shown; // task addresses with a row
    for (std::size_t i = 0; i < carving.candidates.size(); ++i) {
        const CarvedTask& task = carving.candidates[i];
        shown.insert(task.pa + base);
        hits.push_back(row_of(view, task, judged[i], witnesses, undecided));
    }
    const auto add_row = [&](std::uint64_t task, std::uint32_t pid, std::uint32_t tgid, const std::string& comm,
                             bool by_allocator, const std::string& posing, bool css_set) {
        if (!shown.insert(task).second)
            return;
        PsScanHit hit;
        const KvaTranslation at = kva_translate(view, task);
        hit.task_pa = at.ok ? at.pa : 0;
        hit.task_va = task;
        hit.pid = pid;
        hit.tgid = tgid;
        hit.comm = comm;
        hit.posing = posing;
        (by_allocator ? hit.from_allocator : hit.from_links) = true;
        hit.from_css_set = !by_allocator && css_set;
        hits.push_back(std::move(hit));
    };
    if (allocator_known) {
        for (const UnlistedTask& task : table->unlisted) {
            const auto linked = witnesses.linked.find(task.task);
            add_row(task.task, task.pid, task.tgid, task.comm, true,
                    linked != witnesses.linked.end() ? linked->second->posing : std::string(), false);
        }
    } else if (table) {
        // Beside a listed machine, an allocator that cannot be read as it
        // is, is damage: a running kernel's holds every listed task's PID.
        const std::string damage = table->damage();
        partial.push_back(damage.empty()
                              ? fmt::format("tasks the PID allocator names were not compared with the task list: {}",
                                            allocator_problem)
                              : fmt::format("{}; the tasks it names were not compared with the task list", damage));
    }
    if (base != 0)
        for (const LinkedTask& task : links->unlisted)
            add_row(task.task, task.pid, task.tgid, task.comm, false, task.posing, task.css_set);
    if (std::string gap = mark_unreached(view, *layout, witnesses, std::move(known), hits); !gap.empty())
        partial.push_back(std::move(gap));
    if (std::string moving = mark_changed(view, witnesses, table, hits, scan.note); !moving.empty())
        partial.push_back(std::move(moving));
    if (undecided.threads != 0)
        partial.push_back(fmt::format("{} task(s) claiming a listed thread group whose thread list was not walked "
                                      "whole could not be told thread from hidden; they are marked unknown",
                                      undecided.threads));
    if (undecided.copies != 0)
        partial.push_back(fmt::format("{} task(s) shaped as copies a fork is making or gave up on could not be told "
                                      "from hidden tasks ({}); they are marked unknown",
                                      undecided.copies, undecided.copies_why));
    if (undecided.idle != 0)
        partial.push_back(fmt::format("{} task(s) named as idle tasks (pid 0, swapper/N) could not be held to the "
                                      "CPUs' idle tasks ({}); they are marked unknown",
                                      undecided.idle, undecided.idle_why));
    if (undecided.ends != 0)
        partial.push_back(fmt::format("{} task(s) off the task list could not be told hidden from exited (the "
                                      "first: {}); they are marked unknown",
                                      undecided.ends, undecided.ends_why));
    // Tasks only the PID allocator could have placed are unknown; the rest
    // are judged on the task list and the kernel's other lists, which do
    // not rest on it (a task one of them holds off the task list is
    // HIDDEN whatever the allocator says). The scan is not checked only
    // when it judged no task at all.
    if (undecided.allocator != 0) {
        const bool judged_none = std::all_of(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.undecided; });
        if (judged_none) {
            scan.unavailable = fmt::format("{} task(s) found off the task list could not be told hidden from "
                                           "exited: {}",
                                           undecided.allocator, allocator_problem);
            partial.clear();
            log::warn("psscan: {}", scan.unavailable);
        } else {
            partial.push_back(fmt::format("{} task(s) found off the task list that no other list of the kernel "
                                          "holds could not be told hidden from exited without the PID allocator; "
                                          "they are marked unknown",
                                          undecided.allocator));
        }
    }
    scan.partial = fmt::format("{}", fmt::join(partial, "; "));
    scan.motion = forks_apart;
    log::info("psscan: {} signature hits → {} passed sanity (scanned {} MB)", carving.signatures, hits.size(),
              scanned_bytes(layer) >> 20);
    scan.hits = std::move(hits);
    return scan;
}

std::shared_ptr<const PsScan> shared_psscan(const KernelView& view)
{
    return shared_or_built<PsScan>(view.shared, [&] { return run_psscan(view); });
}

std::vector<PsScanHit> scan_for_tasks(const KernelView& view, std::string* unavailable)
{
    const std::shared_ptr<const PsScan> scan = shared_psscan(view);
    if (unavailable)
        *unavailable = scan->unavailable;
    return scan->hits;
}

namespace {

// What a copy made by a fork holds, shown after its name.
std::string fork_note(const PsScanHit& h)
{
    if (!h.in_making && !h.refused && !h.unstacked)
        return {};
    const std::string forker = h.fork_of.empty() ? "a task no longer in the dump" : h.fork_of;
    if (h.unstacked)
        return fmt::format("  (a copy of {}, its kernel stack still that task's{})", forker,
                           h.mid_copy ? ", caught while that task was copying it" : "");
    return h.in_making ? fmt::format("  (being forked by {})", forker)
                       : fmt::format("  (a fork refused to {})", forker);
}

// The word of its structure no live task holds, shown after its name; and
// a start time no fork wrote.
std::string mark_note(const PsScanHit& h)
{
    std::string out = h.mark.empty() ? std::string() : fmt::format("  (a word no live task holds: {})", h.mark);
    if (!h.start_mark.empty())
        out += fmt::format("  ({})", h.start_mark);
    return out;
}

} // namespace

const char* psscan_status(const PsScanHit& h)
{
    return h.hidden()    ? "HIDDEN"
           : h.undecided ? "unknown"
           : h.in_making ? "in-making"
           : h.refused   ? "refused"
           : h.unstacked ? "unstacked"
           : h.exited    ? "exited"
                         : "visible";
}

std::string render_vavuvero_psscan(std::vector<PsScanHit> hits, std::string_view unavailable, std::string_view partial,
                                   std::string_view note)
{
    const auto hidden = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.hidden(); });
    const auto exited = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.exited; });
    const auto undecided = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.undecided; });
    const auto in_making = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.in_making; });
    const auto refused = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.refused; });
    const auto unstacked = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.unstacked; });
    const auto marked = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return !h.mark.empty(); });
    std::string out;
    out.reserve(64 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# psscan — physical-memory cross-view of task_struct signatures.\n"
                   "#\n"
                   "# This is a SECONDARY check — the canonical process list is at\n"
                   "# /sys/processes/pslist.txt and /proc/<pid>-<comm>/. psscan exists\n"
                   "# to surface things the canonical walk would miss:\n"
                   "#\n"
                   "#   * threads of a visible process: `visible` only when the\n"
                   "#     leader's thread list holds them (/sys/processes/threads.txt),\n"
                   "#     whatever their tgid says.\n"
                   "#   * task_structs whose slab page is still in memory but which\n"
                   "#     have been unlinked from init_task.tasks (DKOM rootkit).\n"
                   "#   * exited processes whose slab hasn't been reused yet.\n"
                   "#\n"
                   "# Only entries marked HIDDEN are unambiguously suspicious.\n"
                   "#\n"
                   "# {} candidates total, {} NOT in the official process list (HIDDEN).\n",
                   hits.size(), hidden);
    if (marked != 0)
        fmt::format_to(it,
                       "# {} of the candidates hold a word of task_struct that no live task\n"
                       "# holds in any state the kernel passes through (named after the name):\n"
                       "# a mark of tampering, HIDDEN unless the task is listed.\n",
                       marked);
    if (exited != 0)
        fmt::format_to(it,
                       "# {} more are remnants of exited tasks (released after do_exit: EXIT_DEAD,\n"
                       "# no PID, off their parent's children list, no signal handlers;\n"
                       "# PF_EXITING, no memory map, files, fs or namespaces; TASK_DEAD (or\n"
                       "# TASK_RUNNING, which nothing wakes), or on a CPU or a run queue on\n"
                       "# their way to their last schedule; on no list, and the PID allocator\n"
                       "# no longer names them): marked exited.\n",
                       exited);
    if (in_making != 0)
        fmt::format_to(it,
                       "# {} more are tasks a fork is still making (copies of the forking task,\n"
                       "# one per forker, itself running, waking or in an uninterruptible sleep:\n"
                       "# its name, credentials and struct pid, no more CPU time than it, never\n"
                       "# run; TASK_NEW once sched_fork ran, before that still the running\n"
                       "# forker's words; on no run queue and no list, or, while the forker\n"
                       "# runs with tasklist_lock held to link it in, with a struct pid of its\n"
                       "# own and on its parent's children list alone): marked in-making. They\n"
                       "# are no processes of their own.\n",
                       in_making);
    if (refused != 0)
        fmt::format_to(it,
                       "# {} more are copies a fork gave up on (TASK_DEAD without an exit, no\n"
                       "# stack, on no run queue and no list, holding the PID of the task that\n"
                       "# forked them): marked refused. They are no processes of their own.\n",
                       refused);
    if (unstacked != 0)
        fmt::format_to(it,
                       "# {} more are copies of a forking task that never got a kernel stack of\n"
                       "# their own (dup_task_struct caught before it gave one, or the copy it\n"
                       "# freed when it could not get one): the forker's bytes, its struct pid\n"
                       "# and kernel stack, and its saved stack pointer the forker's or, caught\n"
                       "# while the running forker was copying it, not yet copied (0);\n"
                       "# TASK_RUNNING on no run queue and no CPU, so they cannot run: marked\n"
                       "# unstacked.\n"
                       "# They are no processes of their own, nor the forker's copy in the making.\n",
                       unstacked);
    if (!unavailable.empty())
        fmt::format_to(it, "; not checked: {}{}.\n", unavailable, undecided != 0 ? "; they are marked unknown" : "");
    else if (!partial.empty())
        fmt::format_to(it, "; partial: {}.\n", partial);
    else if (undecided != 0)
        fmt::format_to(it, "; not checked: {} task(s) off the task list could not be told hidden from exited; they "
                           "are marked unknown.\n",
                       undecided);
    if (!note.empty())
        fmt::format_to(it, "; note: {}.\n", note);
    fmt::format_to(it, "#\n"
                        "# pid    tgid     status      task_pa             comm\n"
                        "#------+--------+-----------+-------------------+--------\n");
    const auto rank = [](const PsScanHit& h) {
        return h.hidden() ? 0 : h.undecided ? 1 : h.in_making || h.refused || h.unstacked ? 2 : h.exited ? 3 : 4;
    };
    std::stable_sort(hits.begin(), hits.end(), [&](const PsScanHit& a, const PsScanHit& b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        return a.pid < b.pid;
    });
    for (const PsScanHit& h : hits)
        fmt::format_to(it, "{:>6}  {:>6}  {:<10}  {:#018x}  {}{}{}{}{}{}{}\n", h.pid, h.tgid,
                       psscan_status(h), h.task_pa, h.comm,
                       h.from_allocator ? "  (named by the PID allocator, not carved)"
                       : h.from_css_set ? "  (on a css_set's task list, not carved)"
                       : h.from_links   ? "  (on a children or thread list, not carved)"
                                        : "",
                       h.posing.empty() ? std::string() : fmt::format("  (posing as a thread: {})", h.posing),
                       fork_note(h), mark_note(h),
                       h.unreached ? "  (off a cut task list, not reached by its walk)" : "",
                       h.changed ? "  (changed while the copy was taken)" : "");
    return out;
}

std::string format_vavuvero_psscan(const KernelView& view)
{
    const std::shared_ptr<const PsScan> scan = shared_psscan(view);
    return render_vavuvero_psscan(scan->hits, scan->unavailable, scan->partial, scan->note);
}

} // namespace orvik::linux
