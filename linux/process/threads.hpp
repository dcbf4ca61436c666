#pragma once
// The threads of each process: the task list holds thread-group leaders
// only, and each leader's signal structure links every thread of its group
// (signal_struct.thread_head through task_struct.thread_node).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

// Thread ids above this are not the kernel's (PID_MAX_LIMIT): such an entry
// ends the walk.
inline constexpr std::uint32_t kMaxThreadId = 0x400000;
// At most this many threads of one group are listed.
inline constexpr std::uint64_t kMaxThreadsListed = 0x10000;

struct ThreadInfo {
    std::uint32_t tid = 0;        // task_struct.pid of the thread
    std::uint32_t tgid = 0;       // task_struct.tgid
    std::uint32_t state = 0;      // raw state word (__state, else state; 0 without either)
    std::uint32_t exit_state = 0; // task_struct.exit_state (0 when unreadable)
    std::string comm;             // task_struct.comm up to its first NUL
    std::uint64_t task_va = 0;    // the thread's task_struct
};

// The threads of the group led by `process`, in list order. Empty without a
// task address, without the ISF members of the walk, or with an empty or
// unreadable list; one entry made from the record itself when the signal
// pointer is 0 or unreadable. Never throws for ISF gaps or unreadable memory.
//
// Every entry must belong to the leader's thread group (its tgid): a task
// of another group means the list was spliced or damaged, and the walk
// stops there, as it does at a loop, an unreadable link or the cap.
// `partial` (when given) receives why the list was not walked whole; empty
// when it was.
std::vector<ThreadInfo> enumerate_threads(const KernelView& view, const Process& process,
                                          std::string* partial = nullptr);

// The state as the kernel reports it, worded for the thread tables:
// "R (running)", "S (sleeping)", "D (uninterruptible)", "T (stopped)",
// "t (traced)", "X (dead)", "Z (zombie)", "P (parked)" or "I (idle)".
const char* thread_state_word(std::uint32_t state, std::uint32_t exit_state);

// /proc/<pid>-<comm>/threads.txt.
std::string format_proc_threads(const KernelView& view, const Process& process);

// /sys/processes/threads.txt: every thread of every listed process.
std::string format_global_threads(const KernelView& view);

} // namespace orvik::linux
