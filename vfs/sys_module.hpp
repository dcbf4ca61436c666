#pragma once
// The /sys directory: the system-wide reports of the dump (kernel
// identification, captured ranges, the kernel log, kallsyms, BTF), each a
// file generated on first use from the Engine.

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
