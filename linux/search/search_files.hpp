#pragma once
// The files of linux/search/: the corpus-wide scanners under /search with
// their copies under /csv and /json, and the per-process search files.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> search_files();
std::span<const ProcessFile> search_process_files();

} // namespace orvik::linux
