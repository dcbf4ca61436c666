#pragma once
// The files of each /proc/<pid>-<comm>/ directory that linux/process/
// provides, in the order the tree shows them (the process core, proc.dmp,
// is a stream the tree adds itself).

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const ProcessFile> process_files();

// The files of /sys that the process views provide (the process tables).
std::span<const SystemFile> process_system_files();

} // namespace orvik::linux
