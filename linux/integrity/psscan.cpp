#include "linux/integrity/psscan.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/process/task_links.hpp"
#include "linux/system/pid_table.hpp"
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

constexpr std::uint64_t kKernelHalfLow = 0xffff800000000000ULL;

bool kernel_half(std::uint64_t value) { return value >= kKernelHalfLow && value != ~0ULL; }

template <typename T>
T load(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

struct TaskLayout {
    std::uint64_t comm = 0, pid = 0, tgid = 0, mm = 0;
    std::optional<std::uint64_t> state, exit_state;
    // Pointers every task_struct holds for as long as it is allocated, each
    // judged when the ISF places it: the task's parents and group leader
    // (tasks), its credentials, and its kernel stack (page-aligned, 0 once
    // a dead task has released it), its memory maps (0 for kernel threads).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> task_pointers; // offset, alignment
    std::optional<std::uint64_t> stack, active_mm, children, sibling, thread_pid;
    // Where kernel objects live: the direct map (slab) and the kernel image
    // (init_task, init_cred).
    std::uint64_t map_base = 0, map_end = 0;

    bool kernel_object(std::uint64_t value) const
    {
        return (value >= map_base && value < map_end) || (value >= kKernelImageBase && value < kModulesStart);
    }
};

// task_struct objects are cache-line aligned (their slab's alignment, and
// init_task's); credentials are 8-aligned; kernel stacks are THREAD_SIZE
// (16 KiB) aligned, vmapped or not.
constexpr std::uint64_t kTaskAlign = 64;
constexpr std::uint64_t kCredAlign = 8;
constexpr std::uint64_t kThreadStackAlign = 16 * 1024;

// TASK_DEAD in the state word: the task ran its last schedule.
constexpr std::uint32_t kTaskDead = 0x80;
// EXIT_DEAD in exit_state: the task was released (reaped, or reaped itself).
constexpr std::uint32_t kExitDead = 0x10;
// EXIT_DEAD | EXIT_ZOMBIE: every value exit_state can hold.
constexpr std::uint32_t kExitStateBits = 0x30;

} // namespace

bool plausible_comm(std::span<const std::uint8_t, 16> bytes)
{
    // The kernel pads a task's name with NULs, but what follows the first
    // NUL (or whether there is one) is not what makes a task: a rootkit may
    // write any bytes there. Only an empty name is not a task's.
    return bytes[0] != 0;
}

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

} // namespace

bool is_list_poison(std::uint64_t value)
{
    constexpr std::uint64_t kPoisonDelta = 0xdead000000000000ULL;
    return value == 0x100 || value == 0x122 || value == kPoisonDelta + 0x100 || value == kPoisonDelta + 0x122;
}

namespace {

// The task carries a mark of its exit: an exit state, or TASK_DEAD in its
// state word.
bool has_exit_mark(const TaskLayout& layout, const std::uint8_t* task, std::uint64_t avail)
{
    if (layout.exit_state && *layout.exit_state + 4 <= avail && load<std::uint32_t>(task + *layout.exit_state) != 0)
        return true;
    return layout.state && *layout.state + 4 <= avail && (load<std::uint32_t>(task + *layout.state) & kTaskDead) != 0;
}

// What the task's own words say of its end.
enum class TaskEnd {
    Released, // EXIT_DEAD, and unhashed as release_task leaves a task: no thread_pid, its sibling link self-linked
    Live,     // no EXIT_DEAD, or still hashed: a PID of its own, or on a children list
    Unknown,  // the ISF does not place the words, or they lie beyond the bytes read
};

// An exit mark is one write away from any task; what release_task does to
// a task (detach its PID, take it off its parent's children list) is more.
// A released task is exited whether or not it set TASK_DEAD yet: one
// preempted between its release and its last schedule has not.
TaskEnd task_end(const TaskLayout& layout, const std::uint8_t* task, std::uint64_t avail, std::uint64_t va)
{
    if (!layout.exit_state || !layout.thread_pid || !layout.sibling || *layout.exit_state + 4 > avail ||
        *layout.thread_pid + 8 > avail || *layout.sibling + 16 > avail)
        return TaskEnd::Unknown;
    if ((load<std::uint32_t>(task + *layout.exit_state) & kExitDead) == 0)
        return TaskEnd::Live;
    const std::uint64_t self = va + *layout.sibling;
    const bool unhashed = load<std::uint64_t>(task + *layout.thread_pid) == 0 &&
                          load<std::uint64_t>(task + *layout.sibling) == self &&
                          load<std::uint64_t>(task + *layout.sibling + 8) == self;
    return unhashed ? TaskEnd::Released : TaskEnd::Live;
}

// The candidate at `task` (with `avail` bytes of the window from it) has
// the structure of a task_struct: a state word of task-state bits,
// and the pointers every allocated task holds where they belong. Neither the
// name's padding, nor the task-list links (a hidden task's are whatever the
// rootkit left), nor the pid numbers are judged.
bool task_shaped(const TaskLayout& layout, const std::uint8_t* task, std::uint64_t avail, std::uint64_t va)
{
    const auto inside = [&](std::uint64_t offset, std::uint64_t width) { return offset + width <= avail; };
    if (layout.state && inside(*layout.state, 4) && load<std::uint32_t>(task + *layout.state) > kPsScanStateMax)
        return false;
    // The exit state holds only EXIT_DEAD and EXIT_ZOMBIE bits.
    if (layout.exit_state && inside(*layout.exit_state, 4) &&
        (load<std::uint32_t>(task + *layout.exit_state) & ~kExitStateBits) != 0)
        return false;
    const auto mm = load<std::uint64_t>(task + layout.mm);
    if (mm != 0 && !kernel_half(mm))
        return false;
    // A task that ran to its end has let go of its credentials.
    const bool ended = has_exit_mark(layout, task, avail);
    for (const auto& [offset, align] : layout.task_pointers) {
        if (!inside(offset, 8))
            return false;
        const auto value = load<std::uint64_t>(task + offset);
        if (value == 0 && ended && align == kCredAlign)
            continue;
        if (!layout.kernel_object(value) || (value & (align - 1)) != 0)
            return false;
    }
    // The children list is empty (pointing at itself) or links the
    // children's sibling fields, each inside a cache-line aligned task.
    if (layout.children && layout.sibling && inside(*layout.children, 16)) {
        const auto next = load<std::uint64_t>(task + *layout.children);
        const auto prev = load<std::uint64_t>(task + *layout.children + 8);
        const std::uint64_t self = va + *layout.children;
        const auto sibling_of_child = [&](std::uint64_t link) {
            return layout.kernel_object(link) && link >= *layout.sibling &&
                   ((link - *layout.sibling) & (kTaskAlign - 1)) == 0;
        };
        if ((next == self) != (prev == self))
            return false;
        if (next != self && (!sibling_of_child(next) || !sibling_of_child(prev)))
            return false;
    }
    if (layout.active_mm && inside(*layout.active_mm, 8)) {
        const auto active = load<std::uint64_t>(task + *layout.active_mm);
        if (active != 0 && !kernel_half(active))
            return false;
    }
    if (layout.stack && inside(*layout.stack, 8)) {
        const auto stack = load<std::uint64_t>(task + *layout.stack);
        if (stack != 0 && (!kernel_half(stack) || (stack & (kThreadStackAlign - 1)) != 0))
            return false;
    }
    return true;
}

} // namespace

PsScan run_psscan(const KernelView& view)
{
    PsScan scan;
    scan.unavailable = psscan_unavailable(view);
    if (!scan.unavailable.empty())
        return scan;
    TaskLayout layout;
    {
        std::string missing;
        const auto need = [&](std::string_view member, std::uint64_t& out) {
            const KRead<std::uint64_t> offset = offset_of(view, "task_struct", member);
            if (!offset && missing.empty())
                missing = fmt::format("task_struct.{}", member);
            out = offset.value_or(0);
        };
        need("comm", layout.comm);
        need("pid", layout.pid);
        need("tgid", layout.tgid);
        need("mm", layout.mm);
        if (!missing.empty()) {
            log::warn("psscan: ISF lacks task_struct field — {}", missing);
            return scan;
        }
        const auto optional = [&](std::string_view member) -> std::optional<std::uint64_t> {
            if (const KRead<std::uint64_t> offset = offset_of(view, "task_struct", member))
                return *offset;
            return std::nullopt;
        };
        layout.state = optional("__state");
        if (!layout.state)
            layout.state = optional("state");
        layout.exit_state = optional("exit_state");
        for (const std::string_view member : {"real_parent", "parent", "group_leader"})
            if (const std::optional<std::uint64_t> offset = optional(member))
                layout.task_pointers.emplace_back(*offset, kTaskAlign);
        for (const std::string_view member : {"real_cred", "cred"})
            if (const std::optional<std::uint64_t> offset = optional(member))
                layout.task_pointers.emplace_back(*offset, kCredAlign);
        layout.stack = optional("stack");
        layout.children = optional("children");
        layout.sibling = optional("sibling");
        layout.thread_pid = optional("thread_pid");
        layout.active_mm = optional("active_mm");
    }

    std::set<std::pair<std::uint32_t, std::string>> listed;
    std::set<std::uint32_t> listed_groups;
    std::set<std::uint64_t> listed_tasks;
    if (view.processes)
        for (const Process& p : *view.processes) {
            listed.emplace(p.pid, p.comm);
            listed_groups.insert(p.tgid);
            listed_tasks.insert(p.task_va);
        }

    const PhysicalLayer& layer = *view.layer;
    const std::uint64_t size = layer.max_address();
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    log::info("psscan: scanning {:.1f} MB for task_struct signatures...",
              double(scanned_bytes(layer)) / double(1 << 20));
    layout.map_base = base != 0 ? base : kKernelHalfLow;
    layout.map_end = base != 0 ? base + size : kKernelImageBase;

    std::vector<std::uint8_t> window(kPsScanWindow + kPsScanOverlap, 0);
    std::vector<PsScanHit> hits;
    std::vector<TaskEnd> ended; // per hit: what its words say of its end
    std::uint64_t signatures = 0;
    std::uint64_t tail = std::max({layout.comm + 16, layout.pid + 4, layout.tgid + 4, layout.mm + 8});
    for (const auto& pointer : layout.task_pointers)
        tail = std::max(tail, pointer.first + 8);
    // Only windows that touch captured memory: a lone page far above the
    // rest costs one window, not a walk through the space below it.
    for (const std::uint64_t off : scan_window_starts(layer, kPsScanWindow, window.size())) {
        const std::uint64_t want = std::min<std::uint64_t>(size - off, window.size());
        const std::uint64_t n = std::min<std::uint64_t>(layer.read(off, window.data(), want), want);
        if (n <= 31 || n <= layout.comm + 16)
            continue;
        for (std::uint64_t t = 0; t < n - layout.comm - 16; t += kTaskAlign) {
            const std::uint8_t* task = window.data() + t;
            // A name is counted, not required: a task whose name was
            // emptied is a task all the same.
            signatures += task[layout.comm] != 0 ? 1 : 0;
            if (t + tail > n || !task_shaped(layout, task, n - t, base + off + t))
                continue;
            const char* name_at = reinterpret_cast<const char*>(task + layout.comm);
            PsScanHit hit;
            hit.task_pa = off + t;
            hit.pid = load<std::uint32_t>(task + layout.pid);
            hit.tgid = load<std::uint32_t>(task + layout.tgid);
            hit.comm = shown_name(std::string_view(name_at, strnlen(name_at, 16)));
            hits.push_back(std::move(hit));
            ended.push_back(task_end(layout, task, n - t, base + off + t));
        }
    }

    // The kernel's own links: a thread is one of a group's only on its
    // leader's thread list, and a task on a children list or on such a
    // thread list that the task list lacks was taken off it, whatever its
    // name, state or PID allocator slot.
    const std::shared_ptr<const TaskLinks> links = shared_task_links(view);
    std::map<std::uint64_t, const LinkedTask*> linked;
    for (const LinkedTask& task : links->unlisted)
        linked.emplace(task.task, &task);
    std::vector<std::string> partial;
    if (!links->walked())
        partial.push_back(fmt::format("the children and thread lists could not be walked ({}): threads are "
                                      "not told from hidden tasks by them",
                                      links->unavailable));
    else if (std::string cut = links->partial(); !cut.empty())
        partial.push_back(std::move(cut));
    // A listed task whose id the kernel never hands out, or a leader whose
    // ids disagree with those of all its threads, is damage: named here,
    // not mistaken for hidden tasks (its threads are its by its thread
    // list, not by the number).
    std::vector<std::string> damaged;
    if (view.processes)
        for (const Process& p : *view.processes) {
            const auto leader = links->damaged_leaders.find(p.task_va);
            if (leader != links->damaged_leaders.end())
                damaged.push_back(leader->second);
            else if (!task_ids_in_range(p))
                damaged.push_back(fmt::format("pid {} tgid {} ({}) at {:#x}", p.pid, p.tgid, p.comm, p.task_va));
        }
    if (!damaged.empty())
        partial.push_back(fmt::format("{} listed task(s) with damaged ids (a pid or tgid the kernel never hands "
                                      "out, or a leader's that disagree with all of its threads'): {}",
                                      damaged.size(), fmt::join(damaged, ", ")));
    scan.note = links->odd_note();
    if (links->walked() && !links->css_unavailable.empty())
        scan.note += fmt::format("{}the css_sets' task lists were not looked at ({}): a task off both the task "
                                 "list and its parent's children list is told hidden from exited by its own words "
                                 "and the PID allocator only",
                                 scan.note.empty() ? "" : "; ", links->css_unavailable);

    // By address when the direct map places the carved task, else by pid
    // and name.
    const auto listed_task = [&](const PsScanHit& hit) {
        return base != 0 ? listed_tasks.count(hit.task_pa + base) != 0 : listed.count({hit.pid, hit.comm}) != 0;
    };
    const auto reached = [&](const PsScanHit& hit) { return base != 0 && linked.count(hit.task_pa + base) != 0; };
    const auto listed_thread = [&](const PsScanHit& hit) {
        return base != 0 && links->on_thread_list(hit.task_pa + base);
    };
    // A task claiming a listed group whose thread list could not be read
    // whole may be one of its threads.
    const auto maybe_thread = [&](const PsScanHit& hit) {
        return hit.tgid != hit.pid && listed_groups.count(hit.tgid) != 0 &&
               (base == 0 || !links->walked() || links->uncertain_groups.count(hit.tgid) != 0);
    };
    for (PsScanHit& hit : hits)
        hit.visible = !reached(hit) && (listed_task(hit) || (hit.pid == 0 && hit.comm.starts_with("swapper/")) ||
                                        listed_thread(hit));

    // The PID allocator names every live task: one it names that the task
    // list lacks is hidden, whether or not the scan carved it. A task off
    // the list that it no longer names is the remnant of an exited task only
    // when the task ran to its end; one that did not (a sleeping task taken
    // out of both) is hidden.
    std::string allocator_problem = "no direct map or task list to compare with";
    std::optional<PidTableScan> table;
    if (base != 0 && view.processes) {
        table = scan_pid_table(view);
        allocator_problem = pid_allocator_problem(*table);
    }
    const bool allocator_known = allocator_problem.empty();
    std::set<std::uint64_t> allocated_tasks;
    if (allocator_known)
        for (const UnlistedTask& task : table->unlisted)
            allocated_tasks.insert(task.task);
    std::uint64_t undecided = 0, unknown_threads = 0, unknown_ends = 0;
    std::set<std::uint64_t> shown; // task addresses with a row
    for (std::size_t i = 0; i < hits.size(); ++i) {
        PsScanHit& hit = hits[i];
        shown.insert(hit.task_pa + base);
        if (const auto at = linked.find(hit.task_pa + base); base != 0 && at != linked.end())
            hit.posing = at->second->posing;
        if (hit.visible || reached(hit))
            continue;
        if (maybe_thread(hit)) {
            hit.undecided = true;
            ++unknown_threads;
        } else if (!allocator_known) {
            hit.undecided = true;
            ++undecided;
        } else if (allocated_tasks.count(hit.task_pa + base) != 0) {
            // named by the allocator: hidden
        } else if (ended[i] == TaskEnd::Unknown) {
            hit.undecided = true;
            ++unknown_ends;
        } else {
            hit.exited = ended[i] == TaskEnd::Released;
        }
    }
    const auto add_row = [&](std::uint64_t task, std::uint32_t pid, std::uint32_t tgid, const std::string& comm,
                             bool by_allocator, const std::string& posing, bool css_set) {
        if (!shown.insert(task).second)
            return;
        PsScanHit hit;
        const KvaTranslation at = kva_translate(view, task);
        hit.task_pa = at.ok ? at.pa : 0;
        hit.pid = pid;
        hit.tgid = tgid;
        hit.comm = comm;
        hit.posing = posing;
        (by_allocator ? hit.from_allocator : hit.from_links) = true;
        hit.from_css_set = !by_allocator && css_set;
        hits.push_back(std::move(hit));
    };
    if (allocator_known) {
        for (const UnlistedTask& task : table->unlisted)
            add_row(task.task, task.pid, task.tgid, task.comm, true,
                    linked.count(task.task) != 0 ? linked.at(task.task)->posing : std::string(), false);
    } else if (table) {
        partial.push_back(fmt::format("tasks the PID allocator names were not compared with the task list: {}",
                                      allocator_problem));
    }
    if (base != 0)
        for (const LinkedTask& task : links->unlisted)
            add_row(task.task, task.pid, task.tgid, task.comm, false, task.posing, task.css_set);
    if (unknown_threads != 0)
        partial.push_back(fmt::format("{} task(s) claiming a listed thread group whose thread list was not walked "
                                      "whole could not be told thread from hidden; they are marked unknown",
                                      unknown_threads));
    if (unknown_ends != 0)
        partial.push_back(fmt::format("{} task(s) off the task list whose state and exit state could not be read "
                                      "could not be told hidden from exited; they are marked unknown",
                                      unknown_ends));
    scan.partial = fmt::format("{}", fmt::join(partial, "; "));
    if (undecided != 0) {
        scan.unavailable = fmt::format("{} task(s) found off the task list could not be told hidden from exited: {}",
                                       undecided, allocator_problem);
        scan.partial.clear();
        log::warn("psscan: {}", scan.unavailable);
    }
    log::info("psscan: {} signature hits → {} passed sanity (scanned {} MB)", signatures, hits.size(),
              scanned_bytes(layer) >> 20);
    scan.hits = std::move(hits);
    return scan;
}

std::vector<PsScanHit> scan_for_tasks(const KernelView& view, std::string* unavailable)
{
    PsScan scan = run_psscan(view);
    if (unavailable)
        *unavailable = std::move(scan.unavailable);
    return std::move(scan.hits);
}

std::string render_vavuvero_psscan(std::vector<PsScanHit> hits, std::string_view unavailable, std::string_view partial,
                                   std::string_view note)
{
    const auto hidden = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.hidden(); });
    const auto exited = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.exited; });
    const auto undecided = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.undecided; });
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
    if (exited != 0)
        fmt::format_to(it,
                       "# {} more are remnants of exited tasks (EXIT_DEAD and unhashed: no PID,\n"
                       "# off their parent's children list; on no list, and the PID allocator\n"
                       "# no longer names them): marked exited.\n",
                       exited);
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
    const auto rank = [](const PsScanHit& h) { return h.hidden() ? 0 : h.undecided ? 1 : h.exited ? 2 : 3; };
    std::stable_sort(hits.begin(), hits.end(), [&](const PsScanHit& a, const PsScanHit& b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        return a.pid < b.pid;
    });
    for (const PsScanHit& h : hits)
        fmt::format_to(it, "{:>6}  {:>6}  {:<10}  {:#018x}  {}{}{}\n", h.pid, h.tgid,
                       h.hidden()    ? "HIDDEN"
                       : h.undecided ? "unknown"
                       : h.exited    ? "exited"
                                     : "visible",
                       h.task_pa, h.comm,
                       h.from_allocator ? "  (named by the PID allocator, not carved)"
                       : h.from_css_set ? "  (on a css_set's task list, not carved)"
                       : h.from_links   ? "  (on a children or thread list, not carved)"
                                        : "",
                       h.posing.empty() ? std::string() : fmt::format("  (posing as a thread: {})", h.posing));
    return out;
}

std::string format_vavuvero_psscan(const KernelView& view)
{
    PsScan scan = run_psscan(view);
    return render_vavuvero_psscan(std::move(scan.hits), scan.unavailable, scan.partial, scan.note);
}

} // namespace orvik::linux
