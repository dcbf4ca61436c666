#pragma once
// The files that linux/integrity/ provides: the threat-hunting reports under
// /sys/vavuvero/ and the per-process checks of each /proc/<pid>-<comm>/.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> integrity_system_files();
std::span<const ProcessFile> integrity_process_files();

} // namespace orvik::linux
