#include "linux/process/threads.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/process/task_state.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <iterator>
#include <set>

namespace orvik::linux {

namespace {

constexpr const char* kStateWords[] = {
    "R (running)", "S (sleeping)", "D (uninterruptible)", "T (stopped)", "t (traced)",
    "X (dead)",    "Z (zombie)",   "P (parked)",          "I (idle)",
};

ThreadInfo from_record(const Process& process)
{
    ThreadInfo info;
    info.tid = process.pid;
    info.tgid = process.tgid;
    info.comm = process.comm;
    info.task_va = process.task_va;
    return info;
}

} // namespace

const char* thread_state_word(std::uint32_t state, std::uint32_t exit_state)
{
    const unsigned index = task_state_index(state, exit_state);
    return index < std::size(kStateWords) ? kStateWords[index] : "?";
}

namespace {

// The entry's own words as a ThreadInfo.
ThreadInfo thread_info(const KernelView& view, const KernelObject& task, std::uint32_t tid, std::uint32_t tgid)
{
    ThreadInfo info;
    info.tid = tid;
    info.tgid = tgid;
    info.state = read_task_state_word(view, task.address()).value_or(0);
    info.exit_state = task.u32("exit_state").value_or(0);
    info.comm = shown_name(task.chars("comm", 16).value_or(""));
    info.task_va = task.address();
    return info;
}

// Why the task is not a thread of the group `leader` heads, by its
// structure; empty when it is one. A thread shares its leader's
// signal_struct, its group_leader names the leader, its mm is the leader's
// (when both hold one: a zombie leader and an exiting thread have let
// theirs go), and its sibling link is self-linked (only group leaders are
// on a children list). A member the ISF lacks is not judged; one that
// cannot be read fails.
std::string not_of_group(const KernelObject& task, std::uint64_t leader, std::uint64_t signal,
                         const KRead<std::uint64_t>& leader_mm)
{
    const KRead<std::uint64_t> own_signal = task.u64("signal");
    if (!own_signal || *own_signal != signal)
        return "its signal_struct is not its leader's";
    if (const KRead<std::uint64_t> group_leader = task.u64("group_leader");
        !group_leader.layout_missing() && (!group_leader || *group_leader != leader))
        return "its group_leader is not the leader";
    if (const KRead<std::uint64_t> mm = task.u64("mm"); !mm.layout_missing() && leader_mm) {
        if (!mm || (*mm != 0 && *leader_mm != 0 && *mm != *leader_mm))
            return "its mm is not its leader's";
    }
    if (const KRead<std::uint64_t> sibling = task.member_address("sibling"); sibling) {
        const KRead<std::uint64_t> next = task.u64("sibling");
        if (!next || *next != *sibling)
            return "a children list holds it, and only group leaders are on one";
    }
    return {};
}

// Whether the listed task `leader` carries the ids of `task`, the entry
// its thread list holds: its own pid, start time and group_leader are
// `task`'s. dup_task_struct copies the forker whole, and copy_process
// writes the copy's own ids and makes it its own group's leader before it
// links it on the task list; an exec's de_thread gives the thread that
// replaces the leader the leader's start time and pid, and points the old
// leader's group_leader at it. A listed task carrying another's ids was
// read at another moment than its link (a fork's copy read before its
// fork wrote them and linked after, or a leader being replaced), so the
// thread list its signal word leads to is that task's, not its own.
bool listed_copy_of(const KernelObject& leader, const KernelObject& task)
{
    const KRead<std::uint64_t> group_leader = leader.u64("group_leader");
    const KRead<std::uint32_t> pid = leader.u32("pid");
    const KRead<std::uint32_t> task_pid = task.u32("pid");
    const KRead<std::uint64_t> start = leader.u64("start_time");
    const KRead<std::uint64_t> task_start = task.u64("start_time");
    return group_leader && *group_leader == task.address() && pid && task_pid && *pid == *task_pid && start &&
           task_start && *start != 0 && *start == *task_start;
}

// The entries that only pass for threads, after a table's rows.
std::string impostor_lines(const std::vector<ThreadInfo>& impostors)
{
    if (impostors.empty())
        return {};
    std::string out = fmt::format("#\n# ★ {} task(s) on a thread list that are not threads of its group by their "
                                  "structure:\n# processes posing as threads, HIDDEN (see "
                                  "/sys/vavuvero/psscan.txt)\n",
                                  impostors.size());
    for (const ThreadInfo& t : impostors)
        out += fmt::format("#   tid {} tgid {} ({}) at {:#x}: {}\n", t.tid, t.tgid, t.comm, t.task_va, t.posing);
    return out;
}

} // namespace

ThreadListWalk walk_thread_list(const KernelView& view, const Process& process, std::uint64_t cap)
{
    ThreadListWalk out;
    if (process.task_va == 0)
        return out;
    const std::string missing =
        missing_members(view, {{"task_struct", "signal"}, {"task_struct", "thread_node"}, {"task_struct", "pid"},
                               {"task_struct", "tgid"}, {"task_struct", "comm"}, {"signal_struct", "thread_head"}});
    if (!missing.empty()) {
        log::debug("threads: ISF lacks field — {}", missing);
        return out;
    }
    const KernelObject leader(view, "task_struct", process.task_va);
    const KRead<std::uint64_t> signal = leader.u64("signal");
    if (!signal || *signal == 0) {
        out.threads.push_back(from_record(process));
        return out;
    }
    out.signal = *signal;
    const KRead<std::uint64_t> leader_mm = leader.u64("mm");
    const std::uint64_t head = *KernelObject(view, "signal_struct", *signal).member_address("thread_head");
    // The group's id as the leader's record holds it.
    const std::uint32_t record_group = process.tgid != 0 ? process.tgid : process.pid;
    std::set<std::uint32_t> group_ids{record_group}; // the record's, and each thread's so far
    std::string stop;
    const KernelListResult walked = walk_kernel_list(
        view, head, "task_struct", "thread_node",
        [&](const KernelObject& task) {
            const std::uint32_t tid = task.u32("pid").value_or(0);
            const std::uint32_t tgid = task.u32("tgid").value_or(0);
            // The leader's own ids are its record's, judged by its threads.
            if (tid > kMaxThreadId && task.address() != process.task_va) {
                stop = fmt::format("an entry with thread id {} beyond the kernel's at {:#x}; stopped after {} "
                                   "thread(s)",
                                   tid, task.address(), out.threads.size());
                return WalkStep::Stop;
            }
            if (task.address() != process.task_va && listed_copy_of(leader, task)) {
                stop = fmt::format("the listed task carries the pid, start time and group_leader of the task at "
                                   "{:#x} (tid {}), which its thread list holds: its words were read at another "
                                   "moment than its link (a fork's copy of that task before its fork made it a "
                                   "task of its own, or a leader an exec replaced), and the list is that task's; "
                                   "stopped after {} thread(s)",
                                   task.address(), tid, out.threads.size());
                return WalkStep::Stop;
            }
            std::string posing;
            if (task.address() != process.task_va)
                posing = not_of_group(task, process.task_va, *signal, leader_mm);
            if (!posing.empty()) {
                if (group_ids.count(tgid) == 0) {
                    stop = fmt::format("an entry of another thread group (tid {}, tgid {}) at {:#x}: the thread "
                                       "list is spliced or damaged; stopped after {} thread(s)",
                                       tid, tgid, task.address(), out.threads.size());
                    return WalkStep::Stop;
                }
                out.impostors.push_back(thread_info(view, task, tid, tgid));
                out.impostors.back().posing = std::move(posing);
                return WalkStep::Continue;
            }
            if (task.address() != process.task_va)
                group_ids.insert(tgid);
            out.threads.push_back(thread_info(view, task, tid, tgid));
            return WalkStep::Continue;
        },
        cap);
    out.visited = walked.walk.visited;

    // The group's id: the leader's, unless every other thread carries one
    // other id, which then is the group's and the leader's words are damaged.
    std::set<std::uint32_t> thread_ids;
    std::uint64_t others = 0;
    for (const ThreadInfo& t : out.threads)
        if (t.task_va != process.task_va) {
            thread_ids.insert(t.tgid);
            ++others;
        }
    std::uint32_t group = record_group;
    if (thread_ids.size() == 1 && (process.pid != *thread_ids.begin() || process.tgid != *thread_ids.begin())) {
        group = *thread_ids.begin();
        out.damaged_leader = fmt::format("pid {} tgid {} ({}) at {:#x}: its {} thread(s) carry tgid {}",
                                         process.pid, process.tgid, process.comm, process.task_va, others, group);
    }
    // A thread of another id than the group's ends the list there.
    for (std::size_t i = 0; i < out.threads.size(); ++i) {
        const ThreadInfo& t = out.threads[i];
        if (t.task_va == process.task_va || t.tgid == group)
            continue;
        stop = fmt::format("an entry of another thread group (tid {}, tgid {}) at {:#x}: the thread list is "
                           "spliced or damaged; stopped after {} thread(s)",
                           t.tid, t.tgid, t.task_va, i);
        out.threads.resize(i);
        break;
    }
    out.partial = std::move(stop);
    if (out.partial.empty()) {
        switch (walked.walk.end) {
        case WalkEnd::Revisited:
            out.partial = fmt::format("the thread list loops; stopped after {} thread(s)", out.threads.size());
            break;
        case WalkEnd::Unreadable:
        case WalkEnd::Null:
            out.partial = fmt::format("a link of the thread list could not be followed; stopped after {} thread(s)",
                                      out.threads.size());
            break;
        case WalkEnd::Cap:
            out.partial = fmt::format("the thread list was cut at {} thread(s)", cap);
            break;
        default:
            break;
        }
    }
    return out;
}

std::vector<ThreadInfo> enumerate_threads(const KernelView& view, const Process& process, std::string* partial,
                                          std::vector<ThreadInfo>* impostors)
{
    ThreadListWalk walk = walk_thread_list(view, process);
    if (partial)
        *partial = std::move(walk.partial);
    if (impostors)
        *impostors = std::move(walk.impostors);
    return std::move(walk.threads);
}

std::string format_proc_threads(const KernelView& view, const Process& process)
{
    const ThreadListWalk walk = walk_thread_list(view, process);
    const std::vector<ThreadInfo>& threads = walk.threads;
    std::string partial = walk.partial;
    if (!walk.damaged_leader.empty())
        partial += (partial.empty() ? "" : "; ") + fmt::format("the leader's ids are damaged: {}", walk.damaged_leader);
    fmt::memory_buffer out;
    out.reserve(2048);
    auto to = std::back_inserter(out);
    fmt::format_to(to,
                   "# /proc/{}/threads.txt — threads of pid {} ({})\n"
                   "# Walks leader.signal->thread_head; tgid for all entries == {}.\n"
                   "# {} thread(s) total (incl. leader).\n"
                   "{}"
                   "#\n"
                   "#    TID       state                 comm              task_va\n"
                   "# ------- --------------------- --------------------- -------------------\n",
                   process.pid, process.pid, process.comm, process.tgid, threads.size(),
                   partial.empty() ? std::string() : fmt::format("; partial: {}.\n", partial));
    for (const ThreadInfo& thread : threads)
        fmt::format_to(to, "  {:>6}  {:<22}  {:<22}  {:#018x}\n", thread.tid,
                       thread_state_word(thread.state, thread.exit_state), thread.comm, thread.task_va);
    fmt::format_to(to, "{}", impostor_lines(walk.impostors));
    return fmt::to_string(out);
}

std::string format_global_threads(const KernelView& view)
{
    fmt::memory_buffer body;
    body.reserve(64 * 1024);
    auto to = std::back_inserter(body);
    fmt::format_to(to, "# /sys/processes/threads.txt — every thread of every visible process\n"
                       "# Walks each leader's signal->thread_head. \"TID\" is the kernel's\n"
                       "# per-thread pid; TGID is the leader's pid.\n"
                       "#\n"
                       "#    TID    TGID    state                 comm\n"
                       "# ------- ------- --------------------- ----------------\n");
    std::uint64_t lines = 0;
    std::uint64_t cut = 0, damaged = 0;
    std::string first_cut, first_damaged;
    std::vector<ThreadInfo> impostors;
    std::set<std::uint64_t> signals;
    std::uint64_t shared = 0;
    const std::size_t leaders = view.processes != nullptr ? view.processes->size() : 0;
    if (view.processes != nullptr) {
        for (const Process& process : *view.processes) {
            // Each group's list is read once: a leader claiming a
            // signal_struct already walked (never so in a sound kernel) is
            // counted, not walked again.
            const std::uint64_t signal = KernelObject(view, "task_struct", process.task_va).u64("signal").value_or(0);
            if (signal != 0 && !signals.insert(signal).second) {
                ++shared;
                continue;
            }
            ThreadListWalk walk;
            try {
                walk = walk_thread_list(view, process);
            } catch (const std::exception& error) {
                log::debug("threads: pid {}: {}", process.pid, error.what());
                continue;
            }
            const std::string& partial = walk.partial;
            if (!partial.empty() && cut++ == 0)
                first_cut = fmt::format("pid {}: {}", process.pid, partial);
            if (!walk.damaged_leader.empty() && damaged++ == 0)
                first_damaged = walk.damaged_leader;
            impostors.insert(impostors.end(), walk.impostors.begin(), walk.impostors.end());
            for (const ThreadInfo& thread : walk.threads) {
                fmt::format_to(to, "  {:>6}  {:>6}  {:<22}  {}\n", thread.tid, thread.tgid,
                               thread_state_word(thread.state, thread.exit_state), thread.comm);
                ++lines;
            }
        }
    }
    std::string head = fmt::format("# Total: {} threads across {} thread-group leaders\n", lines, leaders);
    head += task_list_partial_line(view);
    if (cut != 0)
        head += fmt::format("; partial: {} thread list(s) could not be walked whole ({}).\n", cut, first_cut);
    if (shared != 0)
        head += fmt::format("; partial: {} leader(s) claim the signal_struct of another listed leader; its thread "
                            "list was read once.\n",
                            shared);
    if (damaged != 0)
        head += fmt::format("; partial: {} leader(s) whose ids disagree with all of their threads' are damaged "
                            "({}).\n",
                            damaged, first_damaged);
    return head + "#\n" + fmt::to_string(body) + impostor_lines(impostors);
}

} // namespace orvik::linux
