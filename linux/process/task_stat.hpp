#pragma once
// The values of /proc/<pid>/stat for one thread-group leader, read from the
// task, its signal and signal-handler structures and its memory descriptor
// the way the kernel assembles the file for a whole thread group.
//
// A value the kernel holds but the dump or the ISF cannot give keeps a
// neutral default: priority 20, nice 0, one thread, and 0 for the rest.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

struct Process;

// One stat record in the order of the file's 52 fields. Times are clock
// ticks (USER_HZ 100), memory sizes as the kernel prints them.
struct TaskStat {
    std::uint32_t pid = 0;
    std::string comm;
    char state = '?';
    std::int64_t ppid = 0;
    std::int64_t pgrp = 0;
    std::int64_t session = 0;
    std::int64_t tty_nr = 0;
    std::int64_t tpgid = 0;
    std::uint64_t flags = 0;
    std::uint64_t minflt = 0;
    std::uint64_t cminflt = 0;
    std::uint64_t majflt = 0;
    std::uint64_t cmajflt = 0;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::int64_t cutime = 0;
    std::int64_t cstime = 0;
    std::int64_t priority = 20;
    std::int64_t nice = 0;
    std::int64_t num_threads = 1;
    std::uint64_t start_time = 0;
    std::uint64_t vsize = 0; // bytes
    std::uint64_t rss = 0;   // resident pages
    std::uint64_t rsslim = 0;
    std::uint64_t start_code = 0;
    std::uint64_t end_code = 0;
    std::uint64_t start_stack = 0;
    std::uint64_t kstk_esp = 0;
    std::uint64_t kstk_eip = 0;
    std::uint64_t signal = 0;
    std::uint64_t blocked = 0;
    std::uint64_t sigignore = 0;
    std::uint64_t sigcatch = 0;
    std::uint64_t wchan = 0;
    std::int64_t exit_signal = 0;
    std::int64_t processor = 0;
    std::uint64_t rt_priority = 0;
    std::uint64_t policy = 0;
    std::uint64_t blkio_ticks = 0;
    std::uint64_t guest_time = 0;
    std::int64_t cguest_time = 0;
    std::uint64_t start_data = 0;
    std::uint64_t end_data = 0;
    std::uint64_t start_brk = 0;
    std::uint64_t arg_start = 0;
    std::uint64_t arg_end = 0;
    std::uint64_t env_start = 0;
    std::uint64_t env_end = 0;
    std::int64_t exit_code = 0;
};

// Reads the stat values of the thread group led by `process`:
//  - state: the reported letter of __state and exit_state ('?' when the ISF
//    has no state word);
//  - ppid from the record; process group, session, controlling terminal
//    (tty_nr, and its foreground group or -1 without one) from the signal
//    structure; with no signal-handler structure (a reaped task) the kernel's
//    values: ppid 0, pgrp and session -1, no threads;
//  - flags, priority (prio - 100), nice (static_prio - 120), exit signal,
//    processor, real-time priority, policy, pending and blocked signals,
//    ignored and caught signals (first 31 signals), block-I/O delay;
//  - fault counts and guest time of the group (signal totals plus every live
//    thread), of waited-for children, user and system time of the group;
//  - the memory fields: a missing mm_struct member makes it and the later
//    ones of its group 0;
//  - the exit code (the group's while the group exits or is stopped), and
//    the user stack and instruction pointers of a task that is exiting or
//    dumping core.
// Never throws for a missing ISF member or unreadable memory.
TaskStat collect_task_stat(const KernelView& view, const Process& process);

// The stat line: 52 space-separated fields and a line feed.
std::string format_task_stat(const TaskStat& stat);

} // namespace orvik::linux
