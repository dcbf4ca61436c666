#pragma once
// The files of linux/logs/: shell history recovery.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> logs_files();
std::span<const ProcessFile> logs_process_files();

} // namespace orvik::linux
