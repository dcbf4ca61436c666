#pragma once
// The name of a process's directory under /proc, made from its pid and its
// name as the dump holds it. Reports that point at a process's files build
// their paths with it, so a printed path opens in the tree.

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Process;

// "{pid}-{name}", the name being `comm` with every byte that a file name
// should not hold (control bytes, bytes 0x80-0xff and " * / : < > ? \ |)
// replaced by '_', and "_" when empty. Never contains '/', never "." or "..".
std::string process_dir_name(const Process& process);

// The directory names of a list of processes, in list order: each is
// process_dir_name, except that a name an earlier process already has is
// followed by "@" and the task's address in hex ("1234-bash@ffff888004a1c000"),
// so no process loses its directory to another with the same pid and name.
std::vector<std::string> process_dir_names(const std::vector<Process>& processes);

// The name part alone: `comm` made safe as above.
std::string safe_process_name(std::string_view comm);

} // namespace orvik::linux
