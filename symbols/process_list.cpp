#include "symbols/process_list.hpp"

#include "base/error.hpp"
#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace orvik::linux {
namespace {

constexpr std::uint64_t kWalkCap = 1'000'000;

struct TaskLayout {
    std::uint64_t pid, tgid, comm, tasks, parent, real_parent, mm, cred, cred_uid, cred_gid;
};

// Without any of these members the task list cannot be read: the first one
// the ISF lacks stops the walk with the ISF's own error.
TaskLayout read_layout(const KernelView& view)
{
    const auto offset = [&](std::string_view type, std::string_view member) {
        require_members(view, {{type, member}});
        return *offset_of(view, type, member);
    };
    TaskLayout l{};
    l.pid = offset("task_struct", "pid");
    l.tgid = offset("task_struct", "tgid");
    l.comm = offset("task_struct", "comm");
    l.tasks = offset("task_struct", "tasks");
    l.parent = offset("task_struct", "parent");
    l.real_parent = offset("task_struct", "real_parent");
    l.mm = offset("task_struct", "mm");
    l.cred = offset("task_struct", "cred");
    l.cred_uid = offset("cred", "uid");
    l.cred_gid = offset("cred", "gid");
    return l;
}

// Kernel reads for the walk: the shared reader, with the walk's own rule
// that a task must lie in the direct map.
class TaskReader {
public:
    explicit TaskReader(const KernelView& view) : view_(view) {}

    bool contains(std::uint64_t va) const { return is_direct_map_address(view_, va); }
    bool read(std::uint64_t va, void* buffer, std::uint64_t length) const
    {
        return kva_read(view_, va, buffer, length);
    }
    std::optional<std::uint64_t> u64(std::uint64_t va) const { return kva_read_u64(view_, va); }
    std::optional<std::uint32_t> u32(std::uint64_t va) const { return kva_read_u32(view_, va); }

private:
    const KernelView& view_;
};

// The name as the task holds it: the bytes before the first NUL (all 16
// when there is none), made safe to show. Any bytes are a name: a process
// may call itself "café" or anything else, and must not drop out of the
// list for it.
std::string comm_text(const std::uint8_t (&bytes)[16])
{
    const void* nul = std::memchr(bytes, 0, sizeof bytes);
    const auto length = nul == nullptr ? sizeof bytes
                                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes);
    return shown_name(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

bool plausible_pid(std::uint32_t pid) { return pid >= 1 && pid <= kTaskIdMax; }

// A name of 1 to 15 bytes before a NUL that is text shown as it is.
bool readable_comm(const std::uint8_t (&bytes)[16])
{
    const void* nul = std::memchr(bytes, 0, sizeof bytes);
    if (nul == nullptr || nul == bytes)
        return false;
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes);
    return is_shown_as_is(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// tgid of the parent named by real_parent (else parent), 0 when unknown.
std::uint32_t read_ppid(const TaskReader& dm, const TaskLayout& l, std::uint64_t task)
{
    std::uint64_t parent = dm.u64(task + l.real_parent).value_or(0);
    if (parent == 0)
        parent = dm.u64(task + l.parent).value_or(0);
    if (parent == 0)
        return 0;
    // A parent pointer is taken when it holds a readable name (ASCII or
    // UTF-8 text); some layouts are off by 64 bytes, so that position is
    // tried second. Failing both, the pointer is still taken when its name
    // ends within the 16 bytes (a name of any bytes, or none) and its tgid
    // is plausible: a parent does not lose its children by its name.
    std::uint8_t comm[16];
    for (const std::uint64_t candidate : {parent, parent + 64})
        if (dm.read(candidate + l.comm, comm, sizeof comm) && readable_comm(comm))
            return dm.u32(candidate + l.tgid).value_or(0);
    if (dm.read(parent + l.comm, comm, sizeof comm) && std::memchr(comm, 0, sizeof comm) != nullptr)
        if (const auto tgid = dm.u32(parent + l.tgid); tgid && plausible_pid(*tgid))
            return *tgid;
    return 0;
}

// One direction's walk of the task list: what it listed and where it
// stopped.
struct OneWay {
    WalkResult walk;
    std::vector<Process> listed; // in the order walked
    std::uint64_t stop_link = 0; // the last link visited
    std::uint64_t last_task_link = 0; // the last link that led to a listed task
    // The last link whose onward link (next forward, prev backward) was
    // followed or failed: the walk broke off behind it. 0: none, the walk
    // broke off behind init_task.
    std::uint64_t tail = 0;
    std::string tail_name; // "comm (pid N)" when the tail's task was listed
    bool ran = false;
    bool head_unreadable = false; // init_task's link to start from could not be read
};

// The walks of one task list: the same checks on every link, one visited
// set and one cap over all of them.
class TaskWalker {
public:
    TaskWalker(const KernelView& view, const TaskLayout& layout) : dm_(view), l_(layout), budget_(kWalkCap) {}

    // Walks from `first` along the link word at `link_word` of each
    // list_head (0: next, 8: prev).
    OneWay walk(std::uint64_t first, std::uint64_t link_word)
    {
        OneWay way;
        way.ran = true;
        auto read_link = [&](std::uint64_t link) { return dm_.u64(link + link_word); };
        auto visit = [&](std::uint64_t link) { return step(link, way); };
        WalkOptions options;
        options.cap = kWalkCap;
        options.budget = &budget_;
        options.visited = &visited_;
        way.walk = walk_list_from(first, 0, read_link, visit, options);
        if (way.walk.end == WalkEnd::Cap)
            log::warn("Stopped process list walk after {} entries; task list may be corrupt", visited_.size());
        else
            log::debug("process list walk ({}) ended: {} after {} links", link_word == 0 ? "next" : "prev",
                       walk_end_name(way.walk.end), way.walk.visited);
        return way;
    }

private:
    WalkStep step(std::uint64_t link, OneWay& way)
    {
        way.stop_link = link;
        if (link % 8 != 0) {
            log::debug("Stopping list walk: unaligned tasks link {:#x}", link);
            return WalkStep::Stop;
        }
        const std::uint64_t task = link - l_.tasks;
        if (task % 8 != 0) {
            log::debug("Stopping list walk: unaligned task_struct {:#x}", task);
            return WalkStep::Stop;
        }
        if (!dm_.contains(task)) {
            log::debug("Stopping list walk: VA {:#x} outside direct map", task);
            return WalkStep::Stop;
        }
        way.tail = link;
        way.tail_name.clear();
        // A task on the list is listed by its ids, whatever they are: an id
        // the kernel never hands out is itself worth seeing.
        const auto pid = dm_.u32(task + l_.pid);
        const auto tgid = dm_.u32(task + l_.tgid);
        if (!pid || !tgid) {
            log::debug("Skipping task at {:#x}: its pid or tgid cannot be read", task);
            return WalkStep::Continue;
        }
        std::uint8_t comm_bytes[16] = {};
        if (!dm_.read(task + l_.comm, comm_bytes, sizeof comm_bytes))
            log::debug("task at {:#x}: name unreadable", task);
        Process p;
        p.pid = *pid;
        p.tgid = *tgid;
        p.comm = comm_text(comm_bytes);
        p.task_va = task;
        p.reserved = 0;
        p.ppid = read_ppid(dm_, l_, task);
        p.mm = dm_.u64(task + l_.mm).value_or(0);
        if (const auto cred = dm_.u64(task + l_.cred); cred && *cred != 0) {
            p.uid = dm_.u32(*cred + l_.cred_uid).value_or(0);
            p.gid = dm_.u32(*cred + l_.cred_gid).value_or(0);
        }
        if (!task_ids_in_range(p))
            log::warn("processes: the task at {:#x} ({}) has pid {} and tgid {}, outside the ids the kernel hands "
                      "out (1 to {}); it is listed under pid {} and marked in its /proc folder",
                      task, p.comm, p.pid, p.tgid, kTaskIdMax, p.pid);
        way.tail_name = fmt::format("{} (pid {})", p.comm, p.pid);
        way.listed.push_back(std::move(p));
        way.last_task_link = link;
        return WalkStep::Continue;
    }

    TaskReader dm_;
    const TaskLayout& l_;
    WalkBudget budget_;
    std::unordered_set<std::uint64_t> visited_;
};

// Where one walk stopped: how it ended, after how many links, at which
// link, and behind which task.
std::string where_it_stopped(const OneWay& way, std::uint64_t tasks_offset, std::string_view link_name)
{
    const std::uint64_t ended_at = way.walk.end == WalkEnd::Stopped ? way.stop_link : way.walk.last;
    const std::string behind = way.tail == 0 ? std::string("init_task")
                               : way.tail_name.empty()
                                   ? fmt::format("the task at {:#x}", way.tail - tasks_offset)
                                   : fmt::format("the task at {:#x}, {}", way.tail - tasks_offset, way.tail_name);
    return fmt::format("it ended ({}) after {} link(s) at {:#x}, the {} of {}", walk_end_name(way.walk.end),
                       way.walk.visited, ended_at, link_name, behind);
}

// A sound task list is a ring through init_task.tasks: the walk ends where
// it began. An empty list or one that ends elsewhere means the kernel was
// found at the wrong place or the dump is damaged; say so, and where each
// direction's walk stopped.
TaskListStatus check_task_list(const KernelContext& kctx, std::uint64_t tasks_offset, std::uint64_t first,
                               const OneWay& forward, const OneWay& back, bool closed, bool met,
                               std::size_t listed)
{
    TaskListStatus status;
    status.closed = closed;
    status.met = met;
    const std::string tried =
        fmt::format("walked init_task.tasks (init_task at VA {:#x}, PA {:#x}; first link {:#x}) through the "
                    "direct map at {:#x}",
                    kctx.init_task_va, kctx.init_task_pa, first, kctx.direct_map_base);
    const std::uint64_t head = kctx.init_task_va + tasks_offset;
    const std::string walked_back =
        !back.ran ? std::string()
        : back.head_unreadable
            ? std::string("; walking back was not possible: init_task.tasks.prev cannot be read")
            : fmt::format("; walked back from init_task along tasks.prev, {}", where_it_stopped(back, tasks_offset,
                                                                                                   "tasks.prev"));
    if (listed == 0 && first == head) {
        // init_task links to itself: no task but init_task is on the list,
        // as before the kernel's first fork, or after all were unlinked
        // (the kernel's other views tell which: linux/system/lone_init_task).
        status.problem = fmt::format("the task list holds no task but init_task: init_task.tasks links to itself "
                                     "(init_task at VA {:#x}, PA {:#x})",
                                     kctx.init_task_va, kctx.init_task_pa);
    } else if (listed == 0 && kctx.direct_map_base == 0) {
        status.problem = fmt::format("the task list was not walked (init_task at VA {:#x}, PA {:#x}; first link "
                                     "{:#x}): the direct-map base is unresolved ({})",
                                     kctx.init_task_va, kctx.init_task_pa, first,
                                     kctx.direct_map_note.empty() ? "not identified" : kctx.direct_map_note);
    } else if (listed == 0) {
        status.problem = fmt::format("the task list is empty: {} and found no plausible task ({} after {} "
                                     "link(s)){}; the kernel may have been identified at the wrong place, or "
                                     "the dump is damaged, cut short or read in the wrong format",
                                     tried, walk_end_name(forward.walk.end), forward.walk.visited, walked_back);
    } else if (!status.closed) {
        const std::string broken = forward.tail == 0 ? std::string("init_task's tasks.next")
                                   : forward.tail_name.empty()
                                       ? fmt::format("the tasks.next of the task at {:#x}", forward.tail - tasks_offset)
                                       : fmt::format("the tasks.next of {}", forward.tail_name);
        status.problem = fmt::format(
            "the task list does not come back to init_task: {} and {}{}; {}", tried,
            where_it_stopped(forward, tasks_offset, "tasks.next"), walked_back,
            met ? fmt::format("the walk back reached where the walk forward stopped, so every task was reached "
                              "({} listed) and only one link is lost: {}",
                              listed, broken)
                : fmt::format("the {} process(es) listed may be incomplete: the tasks between where the two walks "
                              "stopped were not reached",
                              listed));
    }
    if (!status.problem.empty())
        log::error("processes: {}", status.problem);
    return status;
}

} // namespace

bool task_ids_in_range(const Process& process) { return plausible_pid(process.pid) && plausible_pid(process.tgid); }

std::vector<Process> list_processes(const KernelView& view, TaskListStatus* status)
{
    if (view.layer == nullptr || view.symbols == nullptr || view.kernel == nullptr)
        throw_error("processes: no kernel to read");
    const PhysicalLayer& layer = *view.layer;
    const KernelContext& kctx = *view.kernel;
    const TaskLayout l = read_layout(view);
    const TaskReader dm(view);

    std::uint64_t first = 0;
    if (layer.read(kctx.init_task_pa + l.tasks, &first, 8) < 8)
        throw_error("processes: cannot read init_task.tasks.next");
    log::info("init_task.tasks.next = {:#x}", first);

    TaskWalker walker(view, l);
    const OneWay forward = walker.walk(first, 0);
    const WalkResult& walk = forward.walk;

    // The list returns to init_task.tasks, which lies in the kernel image
    // and so ends the walk as "outside direct map"; a link back to the first
    // task ends it as a revisit.
    const std::uint64_t head = kctx.init_task_va + l.tasks;
    // Without the init_task symbol, init_task is known by its direct-map
    // address, and the list comes back to it through the kernel image's.
    // That link is init_task.tasks when the ring closes on both sides: the
    // first task's prev link names it, and init_task's own prev link (read
    // at its physical address) names the last task's.
    std::uint64_t head_prev = 0;
    const bool head_prev_read = layer.read(kctx.init_task_pa + l.tasks + 8, &head_prev, 8) == 8;
    bool image_head = false;
    if (walk.end == WalkEnd::Stopped && forward.last_task_link != 0 && forward.stop_link != forward.last_task_link)
        image_head = head_prev_read && head_prev == forward.last_task_link && dm.u64(first + 8) == forward.stop_link;
    const bool closed = walk.end == WalkEnd::Head ||
                        (walk.end == WalkEnd::Stopped && (forward.stop_link == head || image_head));

    // A list that does not close is walked back from init_task along the
    // prev links, with the same checks, the same visited set and the same
    // cap: one bad link does not lose every task behind it. The two walks
    // meet when the walk back ends at the link behind which the walk forward
    // broke off (init_task's own, when the walk forward listed nothing): then
    // only that one link is lost.
    OneWay back;
    bool met = false;
    if (!closed) {
        if (!head_prev_read) {
            back.ran = true;
            back.head_unreadable = true;
        } else {
            back = walker.walk(head_prev, 8);
            if (forward.tail != 0) {
                met = back.walk.end == WalkEnd::Revisited && back.walk.last == forward.tail;
            } else if (back.walk.end == WalkEnd::Stopped) {
                const KvaTranslation at = kva_translate(view, back.stop_link);
                met = back.stop_link == head || (at.ok && at.pa == kctx.init_task_pa + l.tasks);
            }
        }
    }

    // The kernel's order: the tasks reached forward, then those reached
    // backward, nearest init_task last.
    std::vector<Process> processes = forward.listed;
    processes.insert(processes.end(), back.listed.rbegin(), back.listed.rend());
    met = met && !processes.empty();
    log::info("Listed {} processes", processes.size());
    const TaskListStatus checked = check_task_list(kctx, l.tasks, first, forward, back, closed, met, processes.size());
    if (status)
        *status = checked;
    return processes;
}

} // namespace orvik::linux
