#pragma once
// Four more files of a process directory, in the layout of the Linux /proc
// files of the same names: the resource limits, the audit login uid, the
// OOM score adjustment and the capability sets.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct Process;

// The 16 resource limits of the thread group (signal_struct.rlim) under a
// header, with the kernel's column widths; "unlimited" for all ones.
// "(signal_struct unavailable)" when the signal pointer is 0 or unreadable.
// Throws orvik::Error (the ISF's message) when the ISF lacks
// task_struct.signal or, for a task with a signal structure,
// signal_struct.rlim.
std::string gen_limits(const KernelView& view, const Process& process);

// The login uid as an unsigned decimal; 4294967295 (unset) when the ISF has
// no task_struct.loginuid; 0 when it cannot be read.
std::string gen_loginuid(const KernelView& view, const Process& process);

// signal_struct.oom_score_adj as a signed decimal; 0 without a signal
// structure or the ISF's members.
std::string gen_oom_score_adj(const KernelView& view, const Process& process);

// CapInh, CapPrm, CapEff, CapBnd and CapAmb of the task's real credentials
// (the sets /proc/<pid>/status shows), 16 hexadecimal digits each; empty
// without credentials. A set the ISF lacks is 0, and so are those after it.
// A last line "UserNs:" names the user namespace the sets apply in when it
// is not the initial one (or could not be verified to be another).
// Throws orvik::Error (the ISF's message) when the ISF lacks task_struct.cred.
std::string gen_capabilities(const KernelView& view, const Process& process);

} // namespace orvik::linux
