#include "linux/integrity/task_candidate.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/process/list_poison.hpp"
#include "linux/process/task_unlink.hpp"
#include "linux/system/run_queues.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/physical_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvik::linux {

namespace {

bool kernel_half(std::uint64_t value) { return value >= kKernelHalfStart && value != ~0ULL; }

template <typename T>
T load(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// task_struct objects are cache-line aligned (their slab's alignment, and
// init_task's); credentials and signal_structs are at least 8-aligned;
// kernel stacks are THREAD_SIZE (16 KiB) aligned, vmapped or not.
constexpr std::uint64_t kTaskAlign = 64;
constexpr std::uint64_t kPointerAlign = 8;
constexpr std::uint64_t kThreadStackAlign = 16 * 1024;

// EXIT_DEAD | EXIT_ZOMBIE: every value exit_state can hold.
constexpr std::uint32_t kExitStateBits = 0x30;

// The bytes of one candidate: `avail` of them from `at`, the candidate's
// start, at direct-map address `va`.
struct Bytes {
    const std::uint8_t* at;
    std::uint64_t avail;
    std::uint64_t va;

    bool inside(std::uint64_t offset, std::uint64_t width) const { return offset + width <= avail; }
    template <typename T>
    std::optional<T> word(const std::optional<std::uint64_t>& offset) const
    {
        if (!offset || !inside(*offset, sizeof(T)))
            return std::nullopt;
        return load<T>(at + *offset);
    }
    template <typename T>
    T word(std::uint64_t offset) const
    {
        return load<T>(at + offset);
    }
};

// The task-list links hold list_del's poison pair. The kernel takes a task
// off its task list only with list_del_rcu (__unhash_process) or
// list_replace_rcu (de_thread, for the leader a thread replaces), and both
// keep the next link for the RCU readers still walking past it: no task
// the kernel unlinked holds the pair.
bool poison_pair(const TaskLayout& layout, const Bytes& task)
{
    return task.inside(layout.tasks, 16) && task.word<std::uint64_t>(layout.tasks) == kListPoison1 &&
           task.word<std::uint64_t>(layout.tasks + 8) == kListPoison2;
}

// list_del_rcu's poison in the task-list prev of a task whose exit state,
// read after that prev, shows no exit (task_unlink.hpp).
bool carries_unlink_without_exit(const TaskLayout& layout, const Bytes& task)
{
    const auto exit_state = task.word<std::uint32_t>(layout.exit_state);
    const auto flags = task.word<std::uint32_t>(layout.flags);
    return task.inside(layout.tasks, 16) && exit_state && flags &&
           unlinked_without_exit(task.word<std::uint64_t>(layout.tasks + 8), *exit_state, *flags, layout.tasks,
                                 *layout.exit_state);
}

// The task carries a mark of its end: an exit state, or TASK_DEAD in its
// state word.
bool has_exit_mark(const TaskLayout& layout, const Bytes& task)
{
    if (task.word<std::uint32_t>(layout.exit_state).value_or(0) != 0)
        return true;
    return (task.word<std::uint32_t>(layout.state).value_or(0) & kTaskStateDead) != 0;
}

// A word of a candidate's structure that is not as an allocated task holds
// it.
struct OffWord {
    const char* member = nullptr; // none: every word is as a task holds it
    std::uint64_t value = 0;
    const char* why = "";
    // No live task holds it in any state the kernel passes through (see
    // off_word).
    bool mark = false;

    explicit operator bool() const { return member != nullptr; }
};

// The first word of the candidate's structure that is off (with
// `marks_only`, the first that is a mark): a state word of task-state bits,
// and the pointers every allocated task holds where they belong. Neither
// the name, nor the task-list links, nor the ids are judged here.
//
// The kernel writes each of these words with what it is for, and a live
// task holds nothing else, so that any other value is a mark of tampering:
// its state only task-state bits; its exit state EXIT_ZOMBIE, EXIT_DEAD or
// both; its mm and active_mm NULL or a memory map; its parents and group
// leader tasks (cache-line aligned, in the direct map or init_task);
// credentials in kernel memory; a children list head, never taken off a
// list itself, that links kernel memory; a stack THREAD_SIZE aligned. Two
// shapes of the children list are off without being marks, since an honest
// task passes through them: half self-linked (a parent between the two
// writes of list_add for its first child, or of list_del for its last, or
// reparenting its children away), and linking what are not children's
// siblings (a fork's copy holds its forker's list until copy_process sets
// up its own). Credentials are NULL in a task that ran to its end, or a
// fork gave up on, from exit_creds on: off, not a mark.
OffWord off_word(const TaskLayout& layout, const Bytes& task, bool marks_only)
{
    OffWord found;
    // Whether `word` ends the search: off and, when only marks are looked
    // for, a mark.
    const auto report = [&](OffWord word) {
        if (!word || (marks_only && !word.mark))
            return false;
        found = word;
        return true;
    };
    constexpr const char* kNoKernelAddress = "no kernel address";
    if (const std::uint32_t state = task.word<std::uint32_t>(layout.state).value_or(0);
        state > kPsScanStateMax && report({"state", state, "bits above the task states", true}))
        return found;
    if (const std::uint32_t exit = task.word<std::uint32_t>(layout.exit_state).value_or(0);
        (exit & ~kExitStateBits) != 0 && report({"exit_state", exit, "bits outside EXIT_ZOMBIE and EXIT_DEAD", true}))
        return found;
    if (const std::uint64_t mm = task.word<std::uint64_t>(layout.mm);
        mm != 0 && !kernel_half(mm) && report({"mm", mm, kNoKernelAddress, true}))
        return found;
    const bool ended = has_exit_mark(layout, task);
    const auto object = [&](const char* member, const std::optional<std::uint64_t>& offset, std::uint64_t align,
                            const char* what, bool may_be_null) -> OffWord {
        if (!offset)
            return {};
        if (!task.inside(*offset, 8))
            return {member, 0, "beyond the bytes read", false};
        const auto value = task.word<std::uint64_t>(*offset);
        if (value == 0 && may_be_null)
            return {};
        if (value == 0 && align == kPointerAlign)
            return {member, 0, "NULL in a task that has not ended", false};
        if (layout.kernel_object(value) && (value & (align - 1)) == 0)
            return {};
        // Past the memory the dump holds (a dump cut short, or one that
        // left a range out), a kernel address may still be a task's or a
        // cred's: off, but only a value no kernel object can have is a mark.
        return {member, value, what, !kernel_half(value) || (value & (align - 1)) != 0};
    };
    for (const auto& [member, offset] : {std::pair{"real_parent", layout.real_parent},
                                         std::pair{"parent", layout.parent},
                                         std::pair{"group_leader", layout.group_leader}})
        if (report(object(member, offset, kTaskAlign, "no task's address", false)))
            return found;
    for (const auto& [member, offset] : {std::pair{"real_cred", layout.real_cred}, std::pair{"cred", layout.cred}})
        if (report(object(member, offset, kPointerAlign, "no credentials' address", ended)))
            return found;
    // The children list is empty (pointing at itself) or links the
    // children's sibling fields, each inside a cache-line aligned task.
    if (layout.children && layout.sibling && task.inside(*layout.children, 16)) {
        const auto next = task.word<std::uint64_t>(*layout.children);
        const auto prev = task.word<std::uint64_t>(*layout.children + 8);
        const std::uint64_t self = task.va + *layout.children;
        const auto sibling_of_child = [&](std::uint64_t link) {
            return layout.kernel_object(link) && link >= *layout.sibling &&
                   ((link - *layout.sibling) & (kTaskAlign - 1)) == 0;
        };
        if ((next != self && !kernel_half(next) && report({"children.next", next, kNoKernelAddress, true})) ||
            (prev != self && !kernel_half(prev) && report({"children.prev", prev, kNoKernelAddress, true})))
            return found;
        if ((next == self) != (prev == self) &&
            report({next == self ? "children.prev" : "children.next", next == self ? prev : next,
                    "half self-linked", false}))
            return found;
        if (next != self && prev != self && (!sibling_of_child(next) || !sibling_of_child(prev)) &&
            report({"children", next, "no child's sibling", false}))
            return found;
    }
    if (const auto active = task.word<std::uint64_t>(layout.active_mm);
        active && *active != 0 && !kernel_half(*active) && report({"active_mm", *active, kNoKernelAddress, true}))
        return found;
    if (const auto stack = task.word<std::uint64_t>(layout.stack);
        stack && *stack != 0 && (!kernel_half(*stack) || (*stack & (kThreadStackAlign - 1)) != 0) &&
        report({"stack", *stack, "no kernel stack's address", true}))
        return found;
    return found;
}

// The word as a psscan row names it ("exit_state 0x40, bits outside
// EXIT_ZOMBIE and EXIT_DEAD"); empty for none.
std::string described(const OffWord& word)
{
    return word ? fmt::format("{} {:#x}, {}", word.member, word.value, word.why) : std::string();
}

// The candidate's name and ids are those of a task: a plausible name and
// ids the kernel hands out, with its task-list links within the bytes
// read. The links are judged apart (off_link), and so is the neighbour the
// next link leads to (neighbour_named).
bool identity_sane(const TaskLayout& layout, const Bytes& task)
{
    if (!plausible_comm(std::span<const std::uint8_t, 16>(task.at + layout.comm, 16)))
        return false;
    const auto pid = task.word<std::uint32_t>(layout.pid);
    const auto tgid = task.word<std::uint32_t>(layout.tgid);
    if (pid > kPsScanIdMax || tgid > kPsScanIdMax)
        return false;
    if (pid == 0) {
        // Only the idle tasks, one per CPU, hold pid 0.
        if (std::memcmp(task.at + layout.comm, "swapper/", 8) != 0)
            return false;
    } else if (tgid < 1 || tgid > pid) {
        return false;
    }
    return task.inside(layout.tasks, 16);
}

// The task-list link of the candidate that no task holds; none when both
// are as the kernel leaves them. The kernel links a task into the kernel
// half (list_add_tail_rcu, list_replace_rcu), and takes it off with
// list_del_rcu, which keeps next and leaves LIST_POISON2 in prev; no list
// operation leaves anything else, and no running kernel reads the links of
// a task off the list, so that such a link is one write that a hidden task
// survives: a mark. list_del's pair is judged apart (poison_pair). The word
// where the slab allocator keeps its free list in a freed task_struct
// (TaskLayout::free_pointer) may hold anything there, and is not judged.
OffWord off_link(const TaskLayout& layout, const Bytes& task)
{
    if (poison_pair(layout, task))
        return {};
    constexpr const char* kNoLink = "no kernel address, which the kernel never leaves in a task-list link";
    const auto judged = [&](std::uint64_t offset) { return layout.free_pointer != offset; };
    const auto next = task.word<std::uint64_t>(layout.tasks);
    const auto prev = task.word<std::uint64_t>(layout.tasks + 8);
    if (!kernel_half(next) && judged(layout.tasks))
        return {"tasks.next", next, kNoLink, true};
    if (!kernel_half(prev) && prev != kListPoison2 && judged(layout.tasks + 8))
        return {"tasks.prev", prev, kNoLink, true};
    return {};
}

// The task that `next` (a task-list link) points into bears a plausible
// name. The link is read as the kernel holds it: into the direct map, or
// into the kernel image where the list comes back to init_task.
bool neighbour_named(const KernelView& view, const TaskLayout& layout, std::uint64_t next)
{
    if (next < layout.tasks)
        return false;
    std::array<std::uint8_t, 16> name{};
    return kva_read(view, next - layout.tasks + layout.comm, name.data(), name.size()) && plausible_comm(name);
}

// The candidate holds what a live task cannot do without: a reference
// count, a kernel stack (a task switched to without one faults at once),
// its signal_struct and both credentials (read on every signal and every
// permission check).
bool holds_live_words(const TaskLayout& layout, const Bytes& task)
{
    if (!layout.usage || !layout.stack || !layout.signal || !layout.real_cred || !layout.cred)
        return false;
    // refcount_t: a live task's count is at least one, up to INT_MAX, and
    // a count that over- or underflowed stays saturated (any value with
    // the sign bit set, REFCOUNT_SATURATED once refcount_t noticed), its
    // object never freed. Only 0 is no count of a live task.
    const auto usage = task.word<std::uint32_t>(layout.usage);
    if (!usage || *usage == 0)
        return false;
    const auto stack = task.word<std::uint64_t>(layout.stack);
    if (!stack || *stack == 0)
        return false; // its alignment is off_word's
    for (const auto& member : {layout.signal, layout.real_cred, layout.cred}) {
        const auto value = task.word<std::uint64_t>(member);
        if (!value || !layout.kernel_object(*value) || (*value & (kPointerAlign - 1)) != 0)
            return false;
    }
    return true;
}

// The stack pointer a task saved when it was last switched out lies inside
// its own kernel stack: __switch_to_asm saves it there and switches the
// task back in on it, so a task that is to run again keeps it there. A
// copy dup_task_struct made keeps its forker's until copy_thread lays its
// fork frame (after sched_fork wrote TASK_NEW).
bool saved_sp_inside_stack(const TaskLayout& layout, const Bytes& task)
{
    const auto stack = task.word<std::uint64_t>(layout.stack);
    const auto sp = task.word<std::uint64_t>(layout.thread_sp);
    return stack && sp && *stack != 0 && (*sp & (kPointerAlign - 1)) == 0 && *sp >= *stack &&
           *sp - *stack < layout.stack_size;
}

// A reference count of the `type` object at `address` is in use (above
// zero, and not saturated as refcount_t leaves an over- or underflowed
// one); empty, with `unread` saying why when it is empty, when it cannot be
// read.
std::optional<bool> count_in_use(const KernelView& view, std::string_view type, std::string_view member,
                                 std::uint64_t address, std::string& unread)
{
    const KRead<std::int32_t> count = KernelObject(view, type, address).i32(member);
    if (!count) {
        if (unread.empty())
            unread = count.layout_missing() ? "the ISF lacks " + count.missing()
                                            : fmt::format("{} at {:#x} is not in the dump", type, address);
        return std::nullopt;
    }
    return *count > 0;
}

// A task in this state never runs again unless a rootkit's own code wakes
// it: TASK_DEAD (finish_task_switch lets go of a task that schedules away
// in it) or TASK_NEW (only its fork's wake_up_new_task clears it), with no
// bit that a wake-up matches. One that holds such a bit as well is woken as
// any sleeping task (and freed only when its state is exactly TASK_DEAD).
bool never_woken(std::uint32_t state)
{
    return (state & (kTaskStateDead | kTaskStateNew)) != 0 && (state & kTaskStateSleepBits) == 0;
}

// The candidate carries a live task's own evidence (task_candidate.hpp):
// its saved stack pointer inside its own stack, a state word it is woken
// from or runs in (never_woken), credentials and a signal_struct in use. Any of
// them read and failing settles it; `unread` receives why it could not be
// told otherwise.
bool lives_on_its_own(const KernelView& view, const TaskLayout& layout, const Bytes& task, std::string& unread)
{
    std::string missing;
    const auto state = task.word<std::uint32_t>(layout.state);
    if (state && never_woken(*state))
        return false;
    if (!state)
        missing = layout.state ? "its state lies beyond the bytes read" : "the ISF places no task state";
    if (task.word<std::uint64_t>(layout.thread_sp)) {
        if (!saved_sp_inside_stack(layout, task))
            return false;
    } else if (missing.empty()) {
        missing = layout.thread_sp ? "its saved stack pointer lies beyond the bytes read"
                                   : "the ISF lacks task_struct.thread or thread_struct.sp";
    }
    // holds_live_words placed these and found them in the bytes read.
    const std::uint64_t signal = task.word<std::uint64_t>(*layout.signal);
    const std::uint64_t real_cred = task.word<std::uint64_t>(*layout.real_cred);
    const std::uint64_t cred = task.word<std::uint64_t>(*layout.cred);
    for (const std::optional<bool> in_use : {count_in_use(view, "signal_struct", "sigcnt", signal, missing),
                                             count_in_use(view, "cred", "usage", real_cred, missing),
                                             count_in_use(view, "cred", "usage", cred, missing)})
        if (in_use && !*in_use)
            return false;
    unread = std::move(missing);
    return unread.empty();
}

// A task-list neighbour of the task at `va` points back at it, as the
// neighbours of a task on the list do.
bool neighbour_points_back(const KernelView& view, const TaskLayout& layout, const Bytes& task)
{
    if (task.va == 0 || !task.inside(layout.tasks, 16))
        return false;
    const std::uint64_t self = task.va + layout.tasks;
    const auto next = task.word<std::uint64_t>(layout.tasks);
    const auto prev = task.word<std::uint64_t>(layout.tasks + 8);
    // A link to itself is no neighbour.
    return (kernel_half(next) && next != self && kva_read_u64(view, next + 8) == self) ||
           (kernel_half(prev) && prev != self && kva_read_u64(view, prev) == self);
}

TaskWords words_of(const TaskLayout& layout, const Bytes& task)
{
    TaskWords words;
    words.state = task.word<std::uint32_t>(layout.state);
    words.exit_state = task.word<std::uint32_t>(layout.exit_state);
    words.usage = task.word<std::uint32_t>(layout.usage);
    words.stack = task.word<std::uint64_t>(layout.stack);
    words.thread_pid = task.word<std::uint64_t>(layout.thread_pid);
    if (layout.sibling && task.inside(*layout.sibling, 16)) {
        words.sibling_next = task.word<std::uint64_t>(*layout.sibling);
        words.sibling_prev = task.word<std::uint64_t>(*layout.sibling + 8);
    }
    return words;
}

} // namespace

bool TaskLayout::kernel_object(std::uint64_t value) const
{
    return (value >= map_base && value < map_end) || (value >= kKernelImageBase && value < kModulesStart);
}

std::uint64_t TaskLayout::reach() const
{
    std::uint64_t end = std::max({comm + 16, pid + 4, tgid + 4, mm + 8, tasks + 16});
    const auto widen = [&](const std::optional<std::uint64_t>& offset, std::uint64_t width) {
        if (offset)
            end = std::max(end, *offset + width);
    };
    for (const auto& member : {state, exit_state, flags, usage})
        widen(member, 4);
    for (const auto& member : {stack, signal, real_cred, cred, real_parent, parent, group_leader, thread_pid,
                               active_mm, thread_sp})
        widen(member, 8);
    for (const auto& member : {children, sibling})
        widen(member, 16);
    return end;
}

std::optional<TaskLayout> task_layout(const KernelView& view, std::string& missing)
{
    TaskLayout layout;
    const auto need = [&](std::string_view member, std::uint64_t& out) {
        const KRead<std::uint64_t> offset = offset_of(view, "task_struct", member);
        if (!offset && missing.empty())
            missing = fmt::format("task_struct.{}", member);
        out = offset.value_or(0);
    };
    need("comm", layout.comm);
    need("pid", layout.pid);
    need("tgid", layout.tgid);
    need("tasks", layout.tasks);
    need("mm", layout.mm);
    if (!missing.empty())
        return std::nullopt;
    const auto optional = [&](std::string_view type, std::string_view member) -> std::optional<std::uint64_t> {
        if (const KRead<std::uint64_t> offset = offset_of(view, type, member))
            return *offset;
        return std::nullopt;
    };
    const auto task = [&](std::string_view member) { return optional("task_struct", member); };
    layout.state = task("__state");
    if (!layout.state)
        layout.state = task("state");
    layout.exit_state = task("exit_state");
    layout.flags = task("flags");
    layout.usage = task("usage");
    layout.stack = task("stack");
    layout.signal = task("signal");
    layout.real_cred = task("real_cred");
    layout.cred = task("cred");
    layout.real_parent = task("real_parent");
    layout.parent = task("parent");
    layout.group_leader = task("group_leader");
    layout.children = task("children");
    layout.sibling = task("sibling");
    layout.thread_pid = task("thread_pid");
    layout.pid_links = task("pid_links");
    layout.active_mm = task("active_mm");
    layout.pid_tasks = optional("pid", "tasks");
    if (const auto thread = task("thread"))
        if (const auto sp = optional("thread_struct", "sp"))
            layout.thread_sp = *thread + *sp;
    layout.stack_size = kernel_stack_size(view);
    if (const std::optional<StructLayout> object = find_layout(view, "task_struct"); object && object->size() >= 16)
        layout.free_pointer = (object->size() / 2) & ~std::uint64_t{7};
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    const std::uint64_t size = view.layer ? view.layer->max_address() : 0;
    layout.map_base = base != 0 ? base : kKernelHalfStart;
    layout.map_end = base != 0 ? base + size : kKernelImageBase;
    return layout;
}

bool plausible_comm(std::span<const std::uint8_t, 16> bytes)
{
    const auto allowed = [](std::uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("+-./:@[]_~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    const std::uint8_t first = bytes[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
          first == '_'))
        return false;
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) {
        if (!allowed(bytes[length]))
            return false;
        ++length;
    }
    if (length < 2 || length == bytes.size())
        return false;
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(length), bytes.end(),
                       [](std::uint8_t c) { return c == 0; });
}

TaskCarving carve_task_candidates(const KernelView& view, const TaskLayout& layout)
{
    TaskCarving carving;
    const PhysicalLayer& layer = *view.layer;
    const std::uint64_t size = layer.max_address();
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    // Each window is read with the bytes one candidate is read over beyond
    // it, and owns the candidates that start inside it: a task lying
    // across a window's end is judged whole, once.
    const std::uint64_t reach = std::min(layout.reach(), kPsScanMaxReach);
    std::vector<std::uint8_t> window(kPsScanWindow + reach, 0);
    std::uint64_t tail = std::max({layout.comm + 16, layout.pid + 4, layout.tgid + 4, layout.mm + 8});
    for (const auto& member : {layout.real_parent, layout.parent, layout.group_leader, layout.real_cred, layout.cred})
        if (member)
            tail = std::max(tail, *member + 8);
    // Only windows that touch captured memory: a lone page far above the
    // rest costs one window, not a walk through the space below it.
    for (const std::uint64_t off : scan_window_starts(layer, kPsScanWindow, window.size())) {
        const std::uint64_t want = std::min<std::uint64_t>(size - off, window.size());
        const std::uint64_t n = std::min<std::uint64_t>(layer.read(off, window.data(), want), want);
        if (n <= 31 || n <= layout.comm + 16)
            continue;
        const std::uint64_t owned = std::min(kPsScanWindow, n - layout.comm - 16);
        for (std::uint64_t t = 0; t < owned; t += kTaskAlign) {
            const Bytes task{window.data() + t, n - t, base != 0 ? base + off + t : 0};
            carving.signatures += task.at[layout.comm] != 0 ? 1 : 0;
            if (t + tail > n)
                continue;
            // The cheap tests first: a candidate with neither a task's
            // name and ids nor a live task's words is none, whatever its
            // structure, and most positions of RAM fail both.
            const bool named_ids = identity_sane(layout, task);
            const OffWord link = named_ids ? off_link(layout, task) : OffWord{};
            const bool sane = named_ids && !link;
            const bool holds = holds_live_words(layout, task);
            if (!sane && !holds)
                continue;
            // A task-list link no task holds, in a candidate with a task's
            // name and ids that holds a live task's words and lives on them
            // (lives_on_its_own: a hidden task that runs keeps them all), is
            // a mark that it carries (it is named as a task by the rest).
            // A freed task_struct whose memory another object took keeps
            // its name and ids while the rest is overwritten: without that
            // evidence the candidate is judged by its other words alone, as
            // one whose name or ids are not a task's.
            std::string link_unread;
            const bool link_marked = link && holds && lives_on_its_own(view, layout, task, link_unread);
            // A word of its structure off drops a candidate, unless it
            // names itself as a task and holds a live task's words: that
            // one is weighed as any other, and carries the word if no live
            // task holds it.
            const OffWord shape = off_word(layout, task, false);
            if (shape && !((sane || link_marked) && holds))
                continue;
            CarvedTask carved;
            // The name of the task its next link leads to is that task's:
            // list_del_rcu keeps next at the old successor, whatever that
            // one calls itself. It sorts only the candidates that hold no
            // live task's words (freed task_structs among other objects);
            // without a direct map it is not looked at.
            carved.named = link_marked || (sane && (holds || base == 0 ||
                                                    neighbour_named(view, layout,
                                                                    task.word<std::uint64_t>(layout.tasks))));
            carved.holds = holds;
            if (!carved.named && !carved.holds)
                continue;
            if (shape) {
                if (!carved.named)
                    continue;
                carved.mark = described(shape.mark ? shape : off_word(layout, task, true));
            }
            if (link_marked) {
                carved.mark = carved.mark.empty() ? described(link) : described(link) + "; " + carved.mark;
                carved.link_mark_only = carved.mark == described(link);
            }
            // list_del's pair in its task-list links drops no candidate (a
            // rootkit's list_del leaves it), and marks one as a word of its
            // structure does.
            if (carved.mark.empty() && poison_pair(layout, task))
                carved.mark = fmt::format("tasks {:#x} {:#x}, list_del's poison pair, which the kernel never "
                                          "leaves in a task",
                                          kListPoison1, kListPoison2);
            if (carved.mark.empty() && carries_unlink_without_exit(layout, task))
                carved.mark = fmt::format("tasks.prev {:#x}, the poison of an unlink, while exit_state, which an "
                                          "exit sets before the kernel unlinks a task and which was read after "
                                          "that prev, is 0 (PF_EXITING clear): no exit took it off the list",
                                          kListPoison2);
            carved.pa = off + t;
            carved.va = task.va;
            carved.pid = task.word<std::uint32_t>(layout.pid);
            carved.tgid = task.word<std::uint32_t>(layout.tgid);
            const char* name_at = reinterpret_cast<const char*>(task.at + layout.comm);
            carved.comm = shown_name(std::string_view(name_at, strnlen(name_at, 16)));
            carved.real_parent = task.word<std::uint64_t>(layout.real_parent).value_or(0);
            // The reads beyond the window: for the few candidates that
            // hold a live task's words without naming themselves as one.
            if (!carved.named && carved.holds) {
                carved.linked_back = neighbour_points_back(view, layout, task);
                carved.lives = lives_on_its_own(view, layout, task, carved.lives_unread);
            }
            carved.words = words_of(layout, task);
            carving.candidates.push_back(std::move(carved));
        }
    }
    return carving;
}

UnprovenTasks keep_tasks(std::vector<CarvedTask>& candidates, const std::unordered_set<std::uint64_t>& known,
                         const RunQueues* run_queues)
{
    // A task whose parent is a task only by the word of another candidate
    // is kept once that candidate is: from every task known, down to the
    // candidates that name it their parent, each looked at once.
    std::vector<bool> kept(candidates.size(), false);
    std::vector<std::uint64_t> pending(known.begin(), known.end());
    std::unordered_multimap<std::uint64_t, std::size_t> by_parent;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const CarvedTask& c = candidates[i];
        const auto scheduled = [&] { return run_queues != nullptr && run_queues->holds(c.pa); };
        if (c.named || (c.holds && (c.linked_back || c.lives || scheduled()))) {
            kept[i] = true;
            if (c.va != 0)
                pending.push_back(c.va);
        } else if (c.holds && c.va != 0) {
            by_parent.emplace(c.real_parent, i);
        }
    }
    while (!pending.empty()) {
        const std::uint64_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = by_parent.equal_range(parent);
        for (auto it = first; it != last; ++it)
            if (!kept[it->second]) {
                kept[it->second] = true;
                pending.push_back(candidates[it->second].va);
            }
    }
    UnprovenTasks unproven;
    std::size_t at = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!kept[i]) {
            if (!candidates[i].lives_unread.empty() && unproven.count++ == 0)
                unproven.why = candidates[i].lives_unread;
            continue;
        }
        if (at != i)
            candidates[at] = std::move(candidates[i]);
        ++at;
    }
    candidates.resize(at);
    return unproven;
}

} // namespace orvik::linux
