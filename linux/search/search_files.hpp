#pragma once
// The files of the search and recovery area.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> search_files();

} // namespace orvik::linux
