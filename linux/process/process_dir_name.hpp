#pragma once
// The name of a process's directory under /proc, made from its pid and its
// name as the dump holds it. Reports that point at a process's files build
// their paths with it, so a printed path opens in the tree.

#include <string>
#include <string_view>

namespace orvik::linux {

struct Process;

// "{pid}-{name}", the name being `comm` with every byte that a file name
// should not hold (control bytes, bytes 0x80-0xff and " * / : < > ? \ |)
// replaced by '_', and "_" when empty. Never contains '/', never "." or "..".
std::string process_dir_name(const Process& process);

// The name part alone: `comm` made safe as above.
std::string safe_process_name(std::string_view comm);

} // namespace orvik::linux
