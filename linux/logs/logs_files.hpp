#pragma once
// The files of linux/logs/: crash, journal and shell-history evidence.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> logs_files();
std::span<const ProcessFile> logs_process_files();

} // namespace orvik::linux
