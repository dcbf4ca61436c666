#pragma once
// The timeline's files: /forensic/timeline*, /forensic/timeline/<domain>.*
// and the timeline CSV files under /csv.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> timeline_files();

} // namespace orvik::linux
