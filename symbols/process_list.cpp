#include "symbols/process_list.hpp"

#include "base/error.hpp"
#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kernel_address_space.hpp"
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
    // The walk stopped at a task whose tasks.prev does not point back at the
    // link it was reached by (stop_link is its link): what that prev holds,
    // and the task's "comm (pid N)" when they can be read.
    bool disagreed = false;
    std::uint64_t disagreeing_prev = 0;
    std::string disagreeing_name;
};

// How a walk of the task list goes.
struct WalkRule {
    std::uint64_t link_word = 0; // the word followed: 0 next, 8 prev
    // Each task reached must point back (its tasks.prev) at the link it was
    // reached by, init_task's own for the first: a kernel keeps both words
    // of every link on its list, so a step whose back link disagrees is not
    // a step along the list the kernel walks, and the walk stops there.
    bool check_back = false;
    // The walk's own visited set (none: the one its walker shares).
    std::unordered_set<std::uint64_t>* visited = nullptr;
    // Tasks already listed by another walk: reached again, not listed twice.
    const std::unordered_set<std::uint64_t>* listed = nullptr;
    // What the walk does at a task whose tasks.prev holds list poison: it
    // was taken off the list (list_del_rcu, which leaves its next link for
    // the readers still on it), so it is never listed. The walk back stops
    // at it as at a cut (it would stop behind it anyway, at the poison); a
    // walk along next links goes on past it, as the kernel's readers do.
    enum class Unlinked { Stop, PassOver } unlinked = Unlinked::PassOver;
};

// The walks of one task list: the same checks on every link, one visited
// set and one cap over all of them.
class TaskWalker {
public:
    TaskWalker(const KernelView& view, const TaskLayout& layout) : view_(view), dm_(view), l_(layout),
                                                                   budget_(kWalkCap)
    {
        const KernelContext& kctx = *view.kernel;
        head_ = kctx.init_task_va + l_.tasks;
        head_pa_ = kctx.init_task_pa + l_.tasks;
        // Without the init_task symbol, init_task is known by its direct-map
        // address and the links name it by its kernel-image one, which is
        // not known.
        image_head_unknown_ =
            kctx.direct_map_base != 0 && kctx.init_task_va == kctx.direct_map_base + kctx.init_task_pa;
    }

    std::uint64_t head() const { return head_; }

    // Whether a link word names init_task.tasks: its address, the address
    // that maps to it, or, when init_task's kernel-image address is not
    // known, an address in the kernel image at its place within a 2 MiB
    // page (the image moves by whole 2 MiB pages, physically and
    // virtually).
    bool names_head(std::uint64_t link) const
    {
        if (link == head_)
            return true;
        constexpr std::uint64_t kPage2M = 2ULL << 20;
        if (image_head_unknown_ && link >= kKernelImageBase)
            return (link - kKernelImageBase) % kPage2M == head_pa_ % kPage2M;
        const KvaTranslation at = kva_translate(view_, link);
        return at.ok && at.pa == head_pa_;
    }

    // Whether the link `back` read at a task names `expected` (0: init_task).
    bool points_back(std::uint64_t back, std::uint64_t expected) const
    {
        return expected == 0 ? names_head(back) : back == expected;
    }

    // The visited set the walks share.
    std::unordered_set<std::uint64_t>& visited() { return visited_; }

    // Walks from `first` by `rule`.
    OneWay walk(std::uint64_t first, const WalkRule& rule)
    {
        OneWay way;
        way.ran = true;
        auto read_link = [&](std::uint64_t link) { return dm_.u64(link + rule.link_word); };
        auto visit = [&](std::uint64_t link) { return step(link, way, rule); };
        WalkOptions options;
        options.cap = kWalkCap;
        options.budget = &budget_;
        options.visited = rule.visited != nullptr ? rule.visited : &visited_;
        way.walk = walk_list_from(first, 0, read_link, visit, options);
        const std::uint64_t link_word = rule.link_word;
        if (way.walk.end == WalkEnd::Cap)
            log::warn("Stopped process list walk after {} entries; task list may be corrupt", visited_.size());
        else
            log::debug("process list walk ({}) ended: {} after {} links", link_word == 0 ? "next" : "prev",
                       walk_end_name(way.walk.end), way.walk.visited);
        return way;
    }

    // "comm (pid N)" of a task, empty when its pid cannot be read.
    std::string task_name(std::uint64_t task) const
    {
        const auto pid = dm_.u32(task + l_.pid);
        std::uint8_t comm_bytes[16] = {};
        if (!pid || !dm_.read(task + l_.comm, comm_bytes, sizeof comm_bytes))
            return {};
        return fmt::format("{} (pid {})", comm_text(comm_bytes), *pid);
    }

    // Whether a task at `task` lies where the walk takes tasks from.
    bool holds_task(std::uint64_t task) const { return task % 8 == 0 && dm_.contains(task); }

private:
    WalkStep step(std::uint64_t link, OneWay& way, const WalkRule& rule)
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
        // A back link that cannot be read is no evidence either way.
        const auto prev = dm_.u64(link + 8);
        if (rule.check_back && prev && !points_back(*prev, way.tail)) {
            way.disagreed = true;
            way.disagreeing_prev = *prev;
            way.disagreeing_name = task_name(task);
            log::debug("Stopping list walk: the task at {:#x} names {:#x} as its tasks.prev, not {:#x}", task, *prev,
                       way.tail != 0 ? way.tail : head_);
            return WalkStep::Stop;
        }
        if (prev && is_list_poison_link(*prev)) {
            log::debug("task at {:#x}: taken off the list (tasks.prev {:#x}), not listed", task, *prev);
            if (rule.unlinked == WalkRule::Unlinked::Stop)
                return WalkStep::Stop;
            way.tail = link;
            way.tail_name.clear();
            return WalkStep::Continue;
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
        if (rule.listed != nullptr && rule.listed->count(task) != 0) {
            way.tail_name = fmt::format("{} (pid {})", comm_text(comm_bytes), *pid);
            return WalkStep::Continue;
        }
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

    const KernelView& view_;
    TaskReader dm_;
    const TaskLayout& l_;
    WalkBudget budget_;
    std::unordered_set<std::uint64_t> visited_;
    std::uint64_t head_ = 0;
    std::uint64_t head_pa_ = 0;
    bool image_head_unknown_ = false;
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

// How the walks of the task list ended, for its status.
struct WalkOutcome {
    bool closed = false;
    bool met = false;
    // The walk forward came back to init_task, but init_task.tasks.prev
    // (`head_prev`) does not name the last task it walked.
    bool head_disagrees = false;
    std::uint64_t head_prev = 0;
    std::size_t past_cut = 0; // tasks listed only by the walk past a disagreeing step
    const std::vector<Process>& listed;
};

// What a link word names: init_task, a listed task, a task not listed
// (by its name when it can be read), or just an address.
std::string link_target(const TaskWalker& walker, std::uint64_t link, std::uint64_t tasks_offset,
                        const std::vector<Process>& listed)
{
    if (link != 0 && walker.names_head(link))
        return fmt::format("{:#x}, init_task's", link);
    for (const Process& p : listed)
        if (p.task_va + tasks_offset == link)
            return fmt::format("{:#x}, the link of the task at {:#x}, {} (pid {})", link, p.task_va, p.comm, p.pid);
    const std::uint64_t task = link - tasks_offset;
    if (link >= tasks_offset && walker.holds_task(task)) {
        const std::string name = walker.task_name(task);
        if (!name.empty())
            return fmt::format("{:#x}, the link of the task at {:#x}, {}, not listed", link, task, name);
    }
    return fmt::format("{:#x}", link);
}

// The step of the walk forward whose back link disagrees: which link led
// where, and what the task reached names instead.
std::string disagreeing_step(const TaskWalker& walker, const OneWay& forward, std::uint64_t tasks_offset,
                             const std::vector<Process>& listed)
{
    const std::string from = forward.tail == 0 ? std::string("init_task's tasks.next")
                             : forward.tail_name.empty()
                                 ? fmt::format("the tasks.next of the task at {:#x}", forward.tail - tasks_offset)
                                 : fmt::format("the tasks.next of the task at {:#x}, {}", forward.tail - tasks_offset,
                                               forward.tail_name);
    const std::string to =
        forward.disagreeing_name.empty()
            ? fmt::format("the task at {:#x}", forward.stop_link - tasks_offset)
            : fmt::format("the task at {:#x}, {}", forward.stop_link - tasks_offset, forward.disagreeing_name);
    return fmt::format("{} leads to {:#x}, {}, whose tasks.prev names {}, not that link: the step's back link "
                       "disagrees",
                       from, forward.stop_link, to,
                       link_target(walker, forward.disagreeing_prev, tasks_offset, listed));
}

// A sound task list is a ring through init_task.tasks: the walk ends where
// it began, and each task's tasks.prev names the link it was reached by. An
// empty list or one that ends elsewhere means the kernel was found at the
// wrong place or the dump is damaged (or was copied while the kernel changed
// the list); say so, and where each direction's walk stopped.
TaskListStatus check_task_list(const KernelContext& kctx, const TaskWalker& walker, std::uint64_t tasks_offset,
                               std::uint64_t first, const OneWay& forward, const OneWay& back,
                               const WalkOutcome& outcome)
{
    TaskListStatus status;
    status.closed = outcome.closed;
    status.met = outcome.met;
    const std::size_t listed = outcome.listed.size();
    const bool met = outcome.met;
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
    const std::string past_cut =
        outcome.past_cut == 0 ? std::string()
                              : fmt::format("; past that step, the walk on along tasks.next listed {} task(s) the walk "
                                            "back did not reach",
                                            outcome.past_cut);
    const std::string reached =
        met ? fmt::format("the walk back reached where the walk forward stopped, so every task was reached ({} "
                          "listed) and only one link is ",
                          listed)
            : std::string();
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
    } else if (outcome.head_disagrees) {
        const std::string last = forward.tail == 0 ? std::string("init_task's own")
                                 : forward.tail_name.empty()
                                     ? fmt::format("{:#x}, of the task at {:#x}", forward.tail,
                                                   forward.tail - tasks_offset)
                                     : fmt::format("{:#x}, of the task at {:#x}, {}", forward.tail,
                                                   forward.tail - tasks_offset, forward.tail_name);
        const std::string names =
            outcome.head_prev == 0 ? std::string("0")
                                   : link_target(walker, outcome.head_prev, tasks_offset, outcome.listed);
        status.problem = fmt::format(
            "the task list is not the same both ways: {} and came back to init_task after {} link(s), but "
            "init_task.tasks.prev names {}, not the last link walked ({}){}; {}",
            tried, forward.walk.visited, names, last, walked_back,
            met ? fmt::format("the walk back {}, so every task was reached ({} listed) and only one link is in "
                              "doubt: init_task's tasks.prev",
                              back.walk.end == WalkEnd::Revisited ? "came to a task already walked"
                                                                  : "reached no task on the list",
                              listed)
                : fmt::format("the {} process(es) listed may be incomplete: the tasks the walk back did not bring "
                              "to the last task walked were not reached",
                              listed));
    } else if (!status.closed) {
        const std::string broken = forward.tail == 0 ? std::string("init_task's tasks.next")
                                   : forward.tail_name.empty()
                                       ? fmt::format("the tasks.next of the task at {:#x}", forward.tail - tasks_offset)
                                       : fmt::format("the tasks.next of {}", forward.tail_name);
        const std::string disagreed =
            forward.disagreed ? "; " + disagreeing_step(walker, forward, tasks_offset, outcome.listed) : std::string();
        status.problem = fmt::format(
            "the task list does not come back to init_task: {} and {}{}{}{}; {}", tried,
            where_it_stopped(forward, tasks_offset, "tasks.next"), disagreed, walked_back, past_cut,
            met ? fmt::format("{}{}: {}", reached, forward.disagreed ? "in doubt" : "lost", broken)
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
    WalkRule forward_rule;
    forward_rule.check_back = true;
    OneWay forward = walker.walk(first, forward_rule);
    const WalkResult& walk = forward.walk;
    // The task a disagreeing step led to was not walked: the walk back may
    // reach it.
    if (forward.disagreed)
        walker.visited().erase(forward.stop_link);
    // What the walk forward visited, for the walk past its cut below.
    std::unordered_set<std::uint64_t> forward_visited;
    if (forward.disagreed)
        forward_visited = walker.visited();

    // The list returns to init_task.tasks, which lies in the kernel image
    // and so ends the walk as "outside direct map"; a link back to the first
    // task ends it as a revisit.
    const std::uint64_t head = walker.head();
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
    const bool came_back = walk.end == WalkEnd::Head ||
                           (walk.end == WalkEnd::Stopped && (forward.stop_link == head || image_head));
    // Back at init_task, its own prev link must name the last task walked
    // (itself when none was): one that names another was written after the
    // last task was read (a fork half seen), or damaged.
    const bool head_disagrees = came_back && head_prev_read && !walker.points_back(head_prev, forward.tail);
    const bool closed = came_back && !head_disagrees;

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
            WalkRule back_rule;
            back_rule.link_word = 8;
            back_rule.unlinked = WalkRule::Unlinked::Stop;
            back = walker.walk(head_prev, back_rule);
            if (forward.tail != 0)
                met = back.walk.end == WalkEnd::Revisited && back.walk.last == forward.tail;
            else if (back.walk.end == WalkEnd::Stopped)
                met = walker.names_head(back.stop_link);
            // The walk back broke off behind the very task the disagreeing
            // step led to: the one word in doubt is that task's prev link,
            // and no task lies between the two walks.
            if (forward.disagreed)
                met = met || back.tail == forward.stop_link;
            // Behind a walk forward that came back to init_task, every step
            // checked, the walk back from init_task's own prev link that
            // comes to a task already walked, or that reaches no task at
            // all, leaves no task that a reached task's prev link names
            // unreached.
            if (head_disagrees)
                met = met || back.walk.end == WalkEnd::Revisited || back.tail == 0;
        }
    }

    // Past a step whose back link disagrees, the walk forward goes on as
    // the next links lead, with its own visited set, listing what neither
    // walk listed: a task that one side of a link still names (a task
    // unlinked while the dump was copied, or a damaged link) is not lost.
    std::vector<Process> processes = forward.listed;
    std::size_t past_cut = 0;
    if (forward.disagreed) {
        std::unordered_set<std::uint64_t> listed;
        for (const Process& p : forward.listed)
            listed.insert(p.task_va);
        for (const Process& p : back.listed)
            listed.insert(p.task_va);
        WalkRule onward;
        onward.visited = &forward_visited;
        onward.listed = &listed;
        const OneWay past = walker.walk(forward.stop_link, onward);
        processes.insert(processes.end(), past.listed.begin(), past.listed.end());
        past_cut = past.listed.size();
    }
    // The kernel's order: the tasks reached forward, then those reached
    // backward, nearest init_task last.
    processes.insert(processes.end(), back.listed.rbegin(), back.listed.rend());
    met = met && !processes.empty();
    log::info("Listed {} processes", processes.size());
    const WalkOutcome outcome{closed, met, head_disagrees, head_prev, past_cut, processes};
    const TaskListStatus checked = check_task_list(kctx, walker, l.tasks, first, forward, back, outcome);
    if (status)
        *status = checked;
    return processes;
}

} // namespace orvik::linux
