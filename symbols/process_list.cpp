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

// A sound task list is a ring through init_task.tasks: the walk ends where
// it began. An empty list or one that ends elsewhere means the kernel was
// found at the wrong place or the dump is damaged; say so.
// `image_head`: the link that stopped the walk is init_task.tasks by
// another of its addresses (see list_processes).
TaskListStatus check_task_list(const KernelContext& kctx, std::uint64_t tasks_offset, std::uint64_t first,
                               const WalkResult& walk, std::uint64_t stop_link, std::size_t listed, bool image_head)
{
    TaskListStatus status;
    const std::uint64_t head = kctx.init_task_va + tasks_offset;
    status.closed = walk.end == WalkEnd::Head || (walk.end == WalkEnd::Stopped && (stop_link == head || image_head));
    const std::uint64_t ended_at = walk.end == WalkEnd::Stopped ? stop_link : walk.last;
    const std::string tried =
        fmt::format("walked init_task.tasks (init_task at VA {:#x}, PA {:#x}; first link {:#x}) through the "
                    "direct map at {:#x}",
                    kctx.init_task_va, kctx.init_task_pa, first, kctx.direct_map_base);
    if (listed == 0 && first == head) {
        // init_task links to itself: no task but init_task is on the list,
        // as before the kernel's first fork (or after all were unlinked).
        status.problem = fmt::format("the task list holds no task but init_task: init_task.tasks links to itself "
                                     "(init_task at VA {:#x}, PA {:#x}), as before the kernel's first fork",
                                     kctx.init_task_va, kctx.init_task_pa);
    } else if (listed == 0 && kctx.direct_map_base == 0) {
        status.problem = fmt::format("the task list was not walked (init_task at VA {:#x}, PA {:#x}; first link "
                                     "{:#x}): the direct-map base is unresolved ({})",
                                     kctx.init_task_va, kctx.init_task_pa, first,
                                     kctx.direct_map_note.empty() ? "not identified" : kctx.direct_map_note);
    } else if (listed == 0) {
        status.problem = fmt::format("the task list is empty: {} and found no plausible task ({} after {} "
                                     "link(s)); the kernel may have been identified at the wrong place, or "
                                     "the dump is damaged, cut short or read in the wrong format",
                                     tried, walk_end_name(walk.end), walk.visited);
    } else if (!status.closed) {
        status.problem = fmt::format("the task list does not come back to init_task: {} and it ended "
                                     "({}) after {} link(s) at {:#x}; the {} process(es) listed may be "
                                     "incomplete",
                                     tried, walk_end_name(walk.end), walk.visited, ended_at, listed);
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

    std::vector<Process> processes;
    std::uint64_t stop_link = 0; // the last link visited
    std::uint64_t last_task_link = 0; // the last link that led to a task
    auto read_next = [&](std::uint64_t link) { return dm.u64(link); };
    auto visit = [&](std::uint64_t link) {
        stop_link = link;
        if (link % 8 != 0) {
            log::debug("Stopping list walk: unaligned tasks link {:#x}", link);
            return WalkStep::Stop;
        }
        const std::uint64_t task = link - l.tasks;
        if (task % 8 != 0) {
            log::debug("Stopping list walk: unaligned task_struct {:#x}", task);
            return WalkStep::Stop;
        }
        if (!dm.contains(task)) {
            log::debug("Stopping list walk: VA {:#x} outside direct map", task);
            return WalkStep::Stop;
        }
        // A task on the list is listed by its ids, whatever they are: an id
        // the kernel never hands out is itself worth seeing.
        const auto pid = dm.u32(task + l.pid);
        const auto tgid = dm.u32(task + l.tgid);
        if (!pid || !tgid) {
            log::debug("Skipping task at {:#x}: its pid or tgid cannot be read", task);
            return WalkStep::Continue;
        }
        std::uint8_t comm_bytes[16] = {};
        if (!dm.read(task + l.comm, comm_bytes, sizeof comm_bytes))
            log::debug("task at {:#x}: name unreadable", task);
        Process p;
        p.pid = *pid;
        p.tgid = *tgid;
        p.comm = comm_text(comm_bytes);
        p.task_va = task;
        p.reserved = 0;
        p.ppid = read_ppid(dm, l, task);
        p.mm = dm.u64(task + l.mm).value_or(0);
        if (const auto cred = dm.u64(task + l.cred); cred && *cred != 0) {
            p.uid = dm.u32(*cred + l.cred_uid).value_or(0);
            p.gid = dm.u32(*cred + l.cred_gid).value_or(0);
        }
        if (!task_ids_in_range(p))
            log::warn("processes: the task at {:#x} ({}) has pid {} and tgid {}, outside the ids the kernel hands "
                      "out (1 to {}); it is listed under pid {} and marked in its /proc folder",
                      task, p.comm, p.pid, p.tgid, kTaskIdMax, p.pid);
        processes.push_back(std::move(p));
        last_task_link = link;
        return WalkStep::Continue;
    };

    // The list returns to init_task.tasks, which lies in the kernel image
    // and so ends the walk as "outside direct map"; a link back to the first
    // task ends it as a revisit.
    WalkOptions options;
    options.cap = kWalkCap;
    const WalkResult walk = walk_list_from(first, 0, read_next, visit, options);
    if (walk.end == WalkEnd::Cap)
        log::warn("Stopped process list walk after {} entries; task list may be corrupt", walk.visited);
    else
        log::debug("process list walk ended: {} after {} links", walk_end_name(walk.end), walk.visited);

    log::info("Listed {} processes", processes.size());
    // Without the init_task symbol, init_task is known by its direct-map
    // address, and the list comes back to it through the kernel image's.
    // That link is init_task.tasks when the ring closes on both sides: the
    // first task's prev link names it, and init_task's own prev link (read
    // at its physical address) names the last task's.
    bool image_head = false;
    if (walk.end == WalkEnd::Stopped && last_task_link != 0 && stop_link != last_task_link) {
        std::uint64_t head_prev = 0;
        const bool head_read = layer.read(kctx.init_task_pa + l.tasks + 8, &head_prev, 8) == 8;
        image_head = head_read && head_prev == last_task_link && dm.u64(first + 8) == stop_link;
    }
    const TaskListStatus checked =
        check_task_list(kctx, l.tasks, first, walk, stop_link, processes.size(), image_head);
    if (status)
        *status = checked;
    return processes;
}

} // namespace orvik::linux
