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
    // For an entry that only passes for a thread (ThreadListWalk::impostors):
    // what it does not share with its group. Empty for a thread.
    std::string posing;
};

// One walk of a leader's thread list.
struct ThreadListWalk {
    std::vector<ThreadInfo> threads; // the group's, the leader first when it heads the list
    // Entries that carry the group's tgid but not its structure: a thread
    // shares its leader's signal, group_leader and mm (while both hold one)
    // and is on no children list. One that does not is another task
    // spliced onto the list to pass for a thread. Not among `threads`.
    std::vector<ThreadInfo> impostors;
    // Why the list was not walked whole; empty when it was.
    std::string partial;
    // The leader's own ids disagree with those of its threads, which agree
    // with each other: the leader's words are damaged, its threads are still
    // its own. "pid P tgid T (comm) at X: its N thread(s) carry tgid G";
    // empty otherwise.
    std::string damaged_leader;
    std::uint64_t signal = 0;   // the leader's signal_struct (0 when unread)
    std::uint64_t visited = 0;  // list entries read
};

// The threads of the group led by `process`, in list order. Empty without a
// task address, without the ISF members of the walk, or with an empty or
// unreadable list; one entry made from the record itself when the signal
// pointer is 0 or unreadable. Never throws for ISF gaps or unreadable memory.
//
// A thread is the group's by its structure (the leader's signal_struct and
// group_leader) and by its tgid, which is the leader's, or the one every
// thread carries when only the leader's differs. A task of another group
// means the list was spliced or damaged, and the walk stops there, as it
// does at a loop, an unreadable link or the cap (`cap` entries at most).
ThreadListWalk walk_thread_list(const KernelView& view, const Process& process,
                                std::uint64_t cap = kMaxThreadsListed);

// walk_thread_list's threads. `partial` (when given) receives why the list
// was not walked whole; `impostors` (when given) the entries that only pass
// for threads.
std::vector<ThreadInfo> enumerate_threads(const KernelView& view, const Process& process,
                                          std::string* partial = nullptr,
                                          std::vector<ThreadInfo>* impostors = nullptr);

// The state as the kernel reports it, worded for the thread tables:
// "R (running)", "S (sleeping)", "D (uninterruptible)", "T (stopped)",
// "t (traced)", "X (dead)", "Z (zombie)", "P (parked)" or "I (idle)".
const char* thread_state_word(std::uint32_t state, std::uint32_t exit_state);

// /proc/<pid>-<comm>/threads.txt.
std::string format_proc_threads(const KernelView& view, const Process& process);

// /sys/processes/threads.txt: every thread of every listed process.
std::string format_global_threads(const KernelView& view);

} // namespace orvik::linux
