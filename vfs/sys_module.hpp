#pragma once
// The /sys directory: the system-wide reports of the dump, each a file of an
// area's table (vfs/file_tables.hpp) generated on first use.

#include "vfs/vfs.hpp"

#include <memory>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The directory "sys". Reads nothing from the dump while building; `engine`
// must outlive the tree.
std::shared_ptr<DirNode> build_sys_tree(const Engine& engine);

} // namespace orvik::vfs
