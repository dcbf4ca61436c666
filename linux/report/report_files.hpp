#pragma once
// The table of the flat exports: /csv and /json, and the copies beside
// their text views under /sys/processes, /sys/net and /sys/vavuvero.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> report_files();

} // namespace orvik::linux
