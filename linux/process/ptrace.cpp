#include "linux/process/ptrace.hpp"

#include "base/shown_name.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvik::linux {

namespace {

TaskRef describe_task(const KernelView& view, std::uint64_t task)
{
    TaskRef ref;
    if (task == 0)
        return ref;
    const KernelObject object(view, "task_struct", task);
    ref.pid = object.u32("pid").value_or(0);
    ref.comm = shown_name(object.chars("comm", 16).value_or(""));
    return ref;
}

} // namespace

PtraceInfo collect_ptrace(const KernelView& view, const Process& process)
{
    PtraceInfo info;
    static constexpr const char* kMembers[] = {"ptrace", "parent", "real_parent", "ptraced", "ptrace_entry",
                                               "pid",    "comm"};
    const KernelObject task(view, "task_struct", process.task_va);
    for (const char* member : kMembers) {
        if (const auto offset = task.offset(member); !offset) {
            info.missing = offset.missing();
            return info;
        }
    }
    info.flags = task.u32("ptrace").value_or(0);
    info.parent_task = task.u64("parent").value_or(0);
    info.real_parent_task = task.u64("real_parent").value_or(0);
    info.parent = describe_task(view, info.parent_task);
    info.real_parent = describe_task(view, info.real_parent_task);
    walk_kernel_list(
        view, *task.member_address("ptraced"), "task_struct", "ptrace_entry",
        [&](const KernelObject& traced) {
            info.traced.push_back(describe_task(view, traced.address()));
            return WalkStep::Continue;
        },
        kMaxTraced);
    return info;
}

std::string format_ptrace_flags(std::uint32_t flags)
{
    if (flags == 0)
        return "0";
    std::string text;
    const auto add = [&](const char* name) {
        if (!text.empty())
            text += '|';
        text += name;
    };
    if (flags & 0x1)
        add("PTRACED");
    if (flags & 0x2)
        add("DTRACE");
    if (flags & 0x10000)
        add("SEIZED");
    if (flags >= (1u << 24))
        add("TRACE_*");
    return text.empty() ? fmt::format("{:#x}", flags) : text;
}

std::string gen_ptrace(const KernelView& view, const Process& process)
{
    const PtraceInfo info = collect_ptrace(view, process);
    if (!info.missing.empty())
        return fmt::format("# /proc/{}/ptrace.txt — ISF missing field: {}\n", process.pid, info.missing);
    std::string out;
    out.reserve(2048);
    fmt::format_to(std::back_inserter(out),
                   "# /proc/{}/ptrace.txt — ptrace relationships involving pid {} ({})\n#\n"
                   "ptrace_flags : {} ({:#x})\nreal_parent  : pid={}  comm={}\nparent       : pid={}  comm={}{}\n",
                   process.pid, process.pid, process.comm, format_ptrace_flags(info.flags), info.flags,
                   info.real_parent.pid, info.real_parent.comm, info.parent.pid, info.parent.comm,
                   info.parent_task != info.real_parent_task ? "   ← differs from real_parent → likely being ptraced"
                                                             : "");
    if (info.traced.empty()) {
        out += "\nptraced (victims): (none)\n";
        return out;
    }
    fmt::format_to(std::back_inserter(out), "\nptraced (victims): {} task(s) currently traced by this one\n",
                   info.traced.size());
    fmt::format_to(std::back_inserter(out), "  {:>5}  {}\n", "PID", "COMM");
    for (const TaskRef& t : info.traced)
        fmt::format_to(std::back_inserter(out), "  {:>5}  {}\n", t.pid, t.comm);
    return out;
}

} // namespace orvik::linux
