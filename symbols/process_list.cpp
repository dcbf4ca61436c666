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
#include <unordered_map>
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
    // Why the visitor stopped the walk at stop_link (empty: it did not).
    std::string stop_reason;
    // Walk back: the entry at stop_link does not name the link it was
    // reached from as its tasks.next; what that next holds.
    bool cut = false;
    std::uint64_t cut_next = 0;
    // Walk forward: each step whose back link disagrees, as (from, to,
    // back), in walk order (the first kDisagreeingStepsKept), and how many.
    std::vector<DisagreeingStep> disagreeing;
    std::size_t disagreeing_count = 0;
    // Every entry's link the walk took, listed or passed over, in order.
    std::vector<std::uint64_t> walked;
};

// How a walk of the task list goes.
struct WalkRule {
    std::uint64_t link_word = 0; // the word followed: 0 next, 8 prev
    // Walk forward: each entry reached names (its tasks.prev) the link it
    // was reached by, init_task's own for the first, or the step is
    // recorded as disagreeing; the walk goes on either way, as the kernel's
    // does, which reads no prev link.
    bool record_back = false;
    // Walk back: each entry reached names (its tasks.next) the link it was
    // reached by, init_task's own for the first, or it is no entry of the
    // list the walk back can vouch for, and the walk back is cut there.
    bool cut_on_mirror = false;
    // What the walk does at an entry whose tasks.prev holds list poison: it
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

    // Whether the link `back` read at an entry names `expected` (0: init_task).
    bool points_back(std::uint64_t back, std::uint64_t expected) const
    {
        return expected == 0 ? names_head(back) : back == expected;
    }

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
        options.visited = &visited_;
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

    // The tasks.next word of the entry whose link is `link`, when it lies
    // where the walk takes tasks from and can be read.
    std::optional<std::uint64_t> next_of(std::uint64_t link) const
    {
        if (link % 8 != 0 || link < l_.tasks || !holds_task(link - l_.tasks))
            return std::nullopt;
        return dm_.u64(link);
    }

private:
    // Why a link leads to no entry the walk takes; empty when it does.
    std::string no_entry(std::uint64_t link) const
    {
        if (link % 8 != 0 || (link - l_.tasks) % 8 != 0)
            return "unaligned";
        if (!dm_.contains(link - l_.tasks))
            return "outside the direct map";
        return {};
    }

    // The walk forward's check of one step: the entry reached at `link`
    // names (prev) the link it came from; a step that does not is recorded.
    void record_back_link(std::uint64_t link, std::optional<std::uint64_t> prev, OneWay& way) const
    {
        if (!prev || points_back(*prev, way.tail))
            return;
        if (way.disagreeing.size() < kDisagreeingStepsKept)
            way.disagreeing.push_back({way.tail != 0 ? way.tail : head_, link, *prev, BackLink::Nothing, {}});
        ++way.disagreeing_count;
        log::debug("the task at {:#x} names {:#x} as its tasks.prev, not {:#x}", link - l_.tasks, *prev,
                   way.tail != 0 ? way.tail : head_);
    }

    // The walk back's check of one step: the entry reached at `link` names
    // (next) the link it came from; false when it does not.
    bool mirrors(std::uint64_t link, OneWay& way) const
    {
        const auto next = dm_.u64(link);
        if (!next || points_back(*next, way.tail))
            return true;
        way.cut = true;
        way.cut_next = *next;
        log::debug("Stopping list walk back: the entry at {:#x} names {:#x} as its tasks.next, not {:#x}",
                   link - l_.tasks, *next, way.tail != 0 ? way.tail : head_);
        return false;
    }

    WalkStep step(std::uint64_t link, OneWay& way, const WalkRule& rule)
    {
        way.stop_link = link;
        if (std::string why = no_entry(link); !why.empty()) {
            log::debug("Stopping list walk at {:#x}: {}", link, why);
            way.stop_reason = std::move(why);
            return WalkStep::Stop;
        }
        const std::uint64_t task = link - l_.tasks;
        way.walked.push_back(link);
        // A link that cannot be read is no evidence either way.
        const auto prev = dm_.u64(link + 8);
        if (rule.record_back)
            record_back_link(link, prev, way);
        if (rule.cut_on_mirror && !mirrors(link, way))
            return WalkStep::Stop;
        if (prev && is_list_poison_link(*prev)) {
            log::debug("task at {:#x}: taken off the list (tasks.prev {:#x}), not listed", task, *prev);
            if (rule.unlinked == WalkRule::Unlinked::Stop) {
                way.stop_reason = "an entry taken off the list (its tasks.prev is list poison)";
                return WalkStep::Stop;
            }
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

// "the task at X" or "the task at X, comm (pid N)" for the entry whose link
// is `link`.
std::string entry_name(const TaskWalker& walker, std::uint64_t link, std::uint64_t tasks_offset)
{
    const std::uint64_t task = link - tasks_offset;
    const std::string name = link >= tasks_offset && walker.holds_task(task) ? walker.task_name(task) : std::string();
    return name.empty() ? fmt::format("the task at {:#x}", task) : fmt::format("the task at {:#x}, {}", task, name);
}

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

// What broke a walk that did not come back to init_task: the link it
// could not follow, said as damage. `link_name`: "tasks.next" or
// "tasks.prev".
std::string what_broke(const TaskWalker& walker, const OneWay& way, std::uint64_t tasks_offset,
                       std::string_view link_name)
{
    const std::string of = way.tail == 0 ? fmt::format("init_task's {}", link_name)
                                         : fmt::format("the {} of {}", link_name,
                                                       entry_name(walker, way.tail, tasks_offset));
    switch (way.walk.end) {
    case WalkEnd::Null: return fmt::format("{} is 0", of);
    case WalkEnd::Unreadable: return fmt::format("{} cannot be read", of);
    case WalkEnd::Cap: return fmt::format("the walk reached its cap of {} entries", kWalkCap);
    case WalkEnd::Revisited:
        if (way.walk.self_link || way.walk.last == way.tail)
            return fmt::format("{} names its own link: a self-link", of);
        return fmt::format("{} leads back to {:#x}, the link of {}, already walked: a loop", of, way.walk.last,
                           entry_name(walker, way.walk.last, tasks_offset));
    case WalkEnd::Stopped:
        if (way.cut)
            return fmt::format("{} leads to {:#x}, {}, whose tasks.next names {:#x}, not that link: no entry the "
                               "walk can vouch for, a cut",
                               of, way.stop_link, entry_name(walker, way.stop_link, tasks_offset), way.cut_next);
        return fmt::format("{} leads to {:#x}: {}", of, way.stop_link,
                           way.stop_reason.empty() ? std::string("no task") : way.stop_reason);
    case WalkEnd::Head: break;
    }
    return {};
}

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

// What the back link of a disagreeing step names, against the ring's
// order (`order`: each link walked forward, by its place; init_task first).
BackLink classify_back_link(const TaskWalker& walker, const DisagreeingStep& step,
                            const std::unordered_map<std::uint64_t, std::size_t>& order)
{
    const bool to_head = walker.names_head(step.to);
    if (step.back == step.to || (to_head && walker.names_head(step.back)))
        return BackLink::Itself;
    if (is_list_poison_link(step.back))
        return BackLink::Poison;
    if (walker.names_head(step.back))
        return BackLink::EarlierTask;
    if (const auto at = order.find(step.back); at != order.end()) {
        const auto to_at = order.find(step.to);
        return to_head || (to_at != order.end() && at->second < to_at->second) ? BackLink::EarlierTask
                                                                                : BackLink::LaterTask;
    }
    // An entry off the ring: one whose own next leads back onto it (a task
    // the ring bypasses, or a fork seen half), else nothing the list holds.
    const std::optional<std::uint64_t> next = walker.next_of(step.back);
    if (next && (walker.names_head(*next) || order.count(*next) != 0))
        return BackLink::OffRing;
    return BackLink::Nothing;
}

// One disagreeing step, worded.
std::string disagreeing_text(const TaskWalker& walker, const DisagreeingStep& step, std::uint64_t tasks_offset,
                             const std::vector<Process>& listed)
{
    const std::string from = walker.names_head(step.from)
                                 ? std::string("init_task's tasks.next")
                                 : fmt::format("the tasks.next of {}", entry_name(walker, step.from, tasks_offset));
    const std::string to = walker.names_head(step.to) ? std::string("init_task")
                                                      : entry_name(walker, step.to, tasks_offset);
    const std::string names = step.names == BackLink::Itself ? fmt::format("{:#x}, its own link", step.back)
                                                             : link_target(walker, step.back, tasks_offset, listed);
    return fmt::format("{} leads to {:#x}, {}, whose tasks.prev names {}, not that link ({})", from, step.to, to,
                       names, back_link_name(step.names));
}

// The steps of the walk forward whose back link disagrees, classified and
// worded for the status.
void note_disagreeing_steps(const TaskWalker& walker, std::uint64_t tasks_offset, const OneWay& forward,
                            const std::vector<Process>& listed, TaskListStatus& status)
{
    // The ring's order, init_task first; remnants passed over keep their
    // place, as the ring goes through them.
    std::unordered_map<std::uint64_t, std::size_t> order;
    order.emplace(walker.head(), 0);
    for (const std::uint64_t link : forward.walked)
        order.emplace(link, order.size());
    status.disagreeing = forward.disagreeing;
    status.disagreeing_count = forward.disagreeing_count;
    for (DisagreeingStep& step : status.disagreeing) {
        step.names = classify_back_link(walker, step, order);
        step.text = disagreeing_text(walker, step, tasks_offset, listed);
    }
    if (status.disagreeing.empty())
        return;
    constexpr std::size_t kWorded = 3;
    std::string text = fmt::format("{} step(s) of the task list's walk forward lead to an entry whose tasks.prev "
                                   "names another link: ",
                                   status.disagreeing_count);
    for (std::size_t i = 0; i < status.disagreeing.size() && i < kWorded; ++i)
        text += (i == 0 ? "" : "; ") + status.disagreeing[i].text;
    if (status.disagreeing_count > kWorded)
        text += fmt::format("; and {} more", status.disagreeing_count - kWorded);
    status.back_links = std::move(text);
    log::warn("processes: {}", status.back_links);
}

// How the walks of the task list ended, for its status.
struct WalkOutcome {
    bool closed = false;
    bool met = false;
    const std::vector<Process>& listed;
};

// A sound task list is a ring through init_task.tasks that the walk along
// tasks.next closes. An empty list or one that ends elsewhere means the
// kernel was found at the wrong place or the dump is damaged (or was read
// while the kernel changed the list); say so, what broke the walk forward
// and where the walk back stopped.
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
            : fmt::format("; walked back from init_task along tasks.prev, {}{}",
                          where_it_stopped(back, tasks_offset, "tasks.prev"),
                          back.walk.end == WalkEnd::Stopped && !outcome.met && !walker.names_head(back.stop_link)
                              ? ": " + what_broke(walker, back, tasks_offset, "tasks.prev")
                              : std::string());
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
                                     "link(s): {}){}; the kernel may have been identified at the wrong place, or "
                                     "the dump is damaged, cut short or read in the wrong format",
                                     tried, walk_end_name(forward.walk.end), forward.walk.visited,
                                     what_broke(walker, forward, tasks_offset, "tasks.next"), walked_back);
    } else if (!status.closed) {
        const std::string broken = forward.tail == 0 ? std::string("init_task's tasks.next")
                                   : forward.tail_name.empty()
                                       ? fmt::format("the tasks.next of the task at {:#x}", forward.tail - tasks_offset)
                                       : fmt::format("the tasks.next of {}", forward.tail_name);
        status.problem = fmt::format(
            "the task list does not come back to init_task: {} and {}: {}{}; {}", tried,
            where_it_stopped(forward, tasks_offset, "tasks.next"),
            what_broke(walker, forward, tasks_offset, "tasks.next"), walked_back,
            met ? fmt::format("the walk back reached where the walk forward stopped, so every task was reached ({} "
                              "listed) and only one link is lost: {}",
                              listed, broken)
                : fmt::format("the {} process(es) listed may be incomplete: the tasks between where the two walks "
                              "stopped were not reached",
                              listed));
    }
    if (!status.problem.empty())
        log::error("processes: {}", status.problem);
    return status;
}

// Whether the walk forward came back to init_task. The list returns to
// init_task.tasks, which lies in the kernel image and so ends the walk as
// "outside the direct map". Without the init_task symbol, init_task is
// known by its direct-map address, and the list comes back to it through
// the kernel image's: that link is init_task.tasks when the ring closes on
// both sides (the first task's prev link names it, and init_task's own
// prev link names the last task's).
bool came_back(const TaskReader& dm, const TaskWalker& walker, const OneWay& forward, std::uint64_t first,
               std::optional<std::uint64_t> head_prev)
{
    const WalkResult& walk = forward.walk;
    if (walk.end == WalkEnd::Head)
        return true;
    if (walk.end != WalkEnd::Stopped)
        return false;
    if (forward.stop_link == walker.head())
        return true;
    return forward.last_task_link != 0 && forward.stop_link != forward.last_task_link && head_prev &&
           *head_prev == forward.last_task_link && dm.u64(first + 8) == forward.stop_link;
}

// Whether the walk back from init_task met the walk forward: it ended at the
// link behind which the walk forward broke off (at init_task, when the walk
// forward broke off behind it).
bool walks_met(const TaskWalker& walker, const OneWay& forward, const OneWay& back)
{
    if (forward.tail != 0)
        return back.walk.end == WalkEnd::Revisited && back.walk.last == forward.tail;
    return back.walk.end == WalkEnd::Stopped && !back.cut && walker.names_head(back.stop_link);
}

} // namespace

const char* back_link_name(BackLink names)
{
    switch (names) {
    case BackLink::EarlierTask: return "an entry the ring passed before";
    case BackLink::LaterTask: return "an entry the ring reaches later, which no list operation writes: damage";
    case BackLink::OffRing: return "an entry the ring bypasses";
    case BackLink::Itself: return "the entry's own link, which no list operation writes: damage";
    case BackLink::Poison: return "list poison: an entry taken off the list";
    case BackLink::Nothing: return "no entry of the list: damage";
    }
    return "?";
}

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
    std::optional<std::uint64_t> head_prev;
    if (std::uint64_t word = 0; layer.read(kctx.init_task_pa + l.tasks + 8, &word, 8) == 8)
        head_prev = word;

    // The kernel's walk: along tasks.next from init_task, each back link
    // checked and recorded, none followed.
    TaskWalker walker(view, l);
    WalkRule forward_rule;
    forward_rule.record_back = true;
    OneWay forward = walker.walk(first, forward_rule);
    const bool closed = came_back(dm, walker, forward, first, head_prev);
    // Back at init_task, its own prev link is the last step's back link.
    if (closed && head_prev && !walker.points_back(*head_prev, forward.tail)) {
        if (forward.disagreeing.size() < kDisagreeingStepsKept)
            forward.disagreeing.push_back(
                {forward.tail != 0 ? forward.tail : walker.head(), walker.head(), *head_prev, BackLink::Nothing, {}});
        ++forward.disagreeing_count;
    }

    // A walk that did not come back has a fault no running kernel walks
    // past: the list is walked back from init_task along the prev links,
    // with the same checks' mirror, visited set and cap, so that one bad
    // link does not lose every task behind it.
    OneWay back;
    bool met = false;
    if (!closed) {
        if (!head_prev) {
            back.ran = true;
            back.head_unreadable = true;
        } else {
            WalkRule back_rule;
            back_rule.link_word = 8;
            back_rule.cut_on_mirror = true;
            back_rule.unlinked = WalkRule::Unlinked::Stop;
            back = walker.walk(*head_prev, back_rule);
            met = walks_met(walker, forward, back);
        }
    }

    // The kernel's order: the tasks reached forward, then those reached
    // backward, nearest init_task last.
    std::vector<Process> processes = forward.listed;
    processes.insert(processes.end(), back.listed.rbegin(), back.listed.rend());
    met = met && !processes.empty();
    log::info("Listed {} processes", processes.size());
    const WalkOutcome outcome{closed, met, processes};
    TaskListStatus checked = check_task_list(kctx, walker, l.tasks, first, forward, back, outcome);
    note_disagreeing_steps(walker, l.tasks, forward, processes, checked);
    if (status)
        *status = std::move(checked);
    return processes;
}

} // namespace orvik::linux
