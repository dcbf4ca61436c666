#include "linux/process/threads.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/process/task_state.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <iterator>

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

std::vector<ThreadInfo> enumerate_threads(const KernelView& view, const Process& process, std::string* partial)
{
    std::string ignored;
    std::string& why = partial ? *partial : ignored;
    why.clear();
    std::vector<ThreadInfo> threads;
    if (process.task_va == 0)
        return threads;
    const std::string missing =
        missing_members(view, {{"task_struct", "signal"}, {"task_struct", "thread_node"}, {"task_struct", "pid"},
                               {"task_struct", "tgid"}, {"task_struct", "comm"}, {"signal_struct", "thread_head"}});
    if (!missing.empty()) {
        log::debug("threads: ISF lacks field — {}", missing);
        return threads;
    }
    const KernelObject leader(view, "task_struct", process.task_va);
    const KRead<std::uint64_t> signal = leader.u64("signal");
    if (!signal || *signal == 0) {
        threads.push_back(from_record(process));
        return threads;
    }
    const std::uint64_t head = *KernelObject(view, "signal_struct", *signal).member_address("thread_head");
    // The group's id as the leader's record holds it.
    const std::uint32_t group = process.tgid != 0 ? process.tgid : process.pid;
    const KernelListResult walked = walk_kernel_list(
        view, head, "task_struct", "thread_node",
        [&](const KernelObject& task) {
            ThreadInfo info;
            info.tid = task.u32("pid").value_or(0);
            info.tgid = task.u32("tgid").value_or(0);
            if (info.tgid != group) {
                why = fmt::format("an entry of another thread group (tid {}, tgid {}) at {:#x}: the thread list "
                                  "is spliced or damaged; stopped after {} thread(s)",
                                  info.tid, info.tgid, task.address(), threads.size());
                return WalkStep::Stop;
            }
            if (info.tid > kMaxThreadId) {
                why = fmt::format("an entry with thread id {} beyond the kernel's at {:#x}; stopped after {} "
                                  "thread(s)",
                                  info.tid, task.address(), threads.size());
                return WalkStep::Stop;
            }
            info.state = read_task_state_word(view, task.address()).value_or(0);
            info.exit_state = task.u32("exit_state").value_or(0);
            info.comm = shown_name(task.chars("comm", 16).value_or(""));
            info.task_va = task.address();
            threads.push_back(std::move(info));
            return WalkStep::Continue;
        },
        kMaxThreadsListed);
    if (why.empty()) {
        switch (walked.walk.end) {
        case WalkEnd::Revisited:
            why = fmt::format("the thread list loops; stopped after {} thread(s)", threads.size());
            break;
        case WalkEnd::Unreadable:
        case WalkEnd::Null:
            why = fmt::format("a link of the thread list could not be followed; stopped after {} thread(s)",
                              threads.size());
            break;
        case WalkEnd::Cap:
            why = fmt::format("the thread list was cut at {} thread(s)", kMaxThreadsListed);
            break;
        default:
            break;
        }
    }
    return threads;
}

std::string format_proc_threads(const KernelView& view, const Process& process)
{
    std::string partial;
    const std::vector<ThreadInfo> threads = enumerate_threads(view, process, &partial);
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
    std::uint64_t cut = 0;
    std::string first_cut;
    const std::size_t leaders = view.processes != nullptr ? view.processes->size() : 0;
    if (view.processes != nullptr) {
        for (const Process& process : *view.processes) {
            std::vector<ThreadInfo> threads;
            std::string partial;
            try {
                threads = enumerate_threads(view, process, &partial);
            } catch (const std::exception& error) {
                log::debug("threads: pid {}: {}", process.pid, error.what());
                continue;
            }
            if (!partial.empty() && cut++ == 0)
                first_cut = fmt::format("pid {}: {}", process.pid, partial);
            for (const ThreadInfo& thread : threads) {
                fmt::format_to(to, "  {:>6}  {:>6}  {:<22}  {}\n", thread.tid, thread.tgid,
                               thread_state_word(thread.state, thread.exit_state), thread.comm);
                ++lines;
            }
        }
    }
    std::string head = fmt::format("# Total: {} threads across {} thread-group leaders\n", lines, leaders);
    if (cut != 0)
        head += fmt::format("; partial: {} thread list(s) could not be walked whole ({}).\n", cut, first_cut);
    return head + "#\n" + fmt::to_string(body);
}

} // namespace orvik::linux
