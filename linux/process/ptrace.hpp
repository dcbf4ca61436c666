#pragma once
// ptrace.txt: a task's ptrace flags, its real parent and current parent
// (which differ while a tracer is attached) and the tasks it traces.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

struct TaskRef {
    std::uint32_t pid = 0;
    std::string comm = "(null)";
};

struct PtraceInfo {
    std::uint32_t flags = 0;
    std::uint64_t parent_task = 0;
    std::uint64_t real_parent_task = 0;
    TaskRef parent;
    TaskRef real_parent;
    std::vector<TaskRef> traced; // at most kMaxTraced
    std::string missing;         // the ISF member that is missing; then nothing else is filled
};

inline constexpr std::size_t kMaxTraced = 1024;

PtraceInfo collect_ptrace(const KernelView& view, const Process& process);

// "0", or the names of the set conditions joined by "|" (PTRACED, DTRACE,
// SEIZED, TRACE_*), or the value in hexadecimal when none is known.
std::string format_ptrace_flags(std::uint32_t flags);

std::string gen_ptrace(const KernelView& view, const Process& process);

} // namespace orvik::linux
