#pragma once
// The /proc directory: one directory per listed process, named
// "<pid>-<comm>", holding that process's analysis files.
//
// Every file is generated on first use from a copy of the process record
// taken here, so a later Engine::refresh does not change what a directory
// shows. At build time only the user page-table root, the memory areas and
// the plan of the core file (proc.dmp) of each process with an mm are
// computed.

#include "vfs/vfs.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {
class Engine;
namespace linux {
struct Process;
} // namespace linux
} // namespace orvik

namespace orvik::vfs {

// The directory name of a process (linux::process_dir_name): "{pid}-{name}" where the name is `comm`
// with every byte that a file name should not hold (control bytes, bytes
// 0x80-0xff and " * / : < > ? \ |) replaced by '_', and "_" when empty. The
// result never contains '/' and is never "." or "..".
std::string proc_dir_name(const linux::Process& process);

// The directory "proc": one directory per process of the Engine's task
// list, holding the per-process files of the areas' tables and proc.dmp.
// The Engine must outlive the tree. A process whose memory set-up fails (its
// page table, its areas or its core file plan throw) is logged with a
// warning and still gets its directory, with the unavailable text as
// proc.dmp. Two processes giving the same directory name both get one: the
// later is named with its task address (linux::process_dir_names), holds a
// same_name.txt saying why, and is logged with a warning. A process whose
// pid or tgid the kernel never hands out (linux::task_ids_in_range) keeps
// its pid in its directory name and holds an odd_pid.txt saying so. When
// the Engine's task list is not known whole (linux::task_list_coverage),
// "proc" also holds a PARTIAL.txt saying why.
std::shared_ptr<DirNode> build_proc_tree(const Engine& engine);
// The same for a given list of processes instead of the Engine's (without
// PARTIAL.txt).
std::shared_ptr<DirNode> build_proc_tree(const Engine& engine, const std::vector<linux::Process>& processes);

} // namespace orvik::vfs
