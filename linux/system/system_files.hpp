#pragma once
// The files of linux/system/, in the order the tree shows them.

#include "linux/file_table.hpp"

#include <span>

namespace orvik::linux {

std::span<const SystemFile> system_files();

} // namespace orvik::linux
