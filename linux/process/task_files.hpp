#pragma once
// The task status files of a process directory, in the layout of the Linux
// /proc files of the same names: comm, status, stat and statm (maps is
// gen_maps of vma.hpp).
//
// Kernel fields are read through the direct map (or the kernel image
// mapping); a field that cannot be read keeps its default.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct KernelContext;
struct Process;

// The process name and a line feed.
std::string gen_comm(const Process& process);

// "Name", "Umask", "State", "Tgid", "Pid", "PPid", "TracerPid" (0), "Uid" and
// "Gid" lines. The state is derived as the kernel does from __state and
// exit_state; the ids come from the task's real credentials. Throws
// orvik::Error (the ISF's message) when the ISF lacks task_struct.cred or,
// for a task with credentials, one of the cred id fields.
std::string gen_status(const KernelView& view, const Process& process);

// The 52 fields of /proc/<pid>/stat, read as the kernel assembles them for
// a thread group (collect_task_stat of task_stat.hpp). Never throws for a
// missing field.
std::string gen_stat(const KernelView& view, const Process& process);

// "size resident shared text lib data dirty" in pages, as the kernel counts
// them (lib and dirty are always 0); "0 0 0 0 0 0 0" without mm.
std::string gen_statm(const KernelView& view, const Process& process);

} // namespace orvik::linux
