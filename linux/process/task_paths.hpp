#pragma once
// The working directory, root directory and program file of a task, named
// as readlink of /proc/<pid>/cwd, root and exe names them: the global path
// across mount points, with " (deleted)" after an unlinked one.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct Process;

// Each is the path and a line feed, or empty when the task has none (a
// kernel thread has no exe; a task without fs_struct no cwd or root) or it
// cannot be read. A missing ISF member gives a "; " line naming it.
std::string gen_cwd(const KernelView& view, const Process& process);
std::string gen_root(const KernelView& view, const Process& process);
std::string gen_exe(const KernelView& view, const Process& process);

} // namespace orvik::linux
