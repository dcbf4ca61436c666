#pragma once
// The /sys directory: the system-wide reports of the dump, each a file of an
// area's table (vfs/file_tables.hpp) generated on first use.

#include "vfs/vfs.hpp"

#include <memory>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The directory "sys": the system files of the areas' tables, and one folder
// per loaded module under "modules". Reads the dump only to list the modules
// (once, while building); `engine` must outlive the tree.
std::shared_ptr<DirNode> build_sys_tree(const Engine& engine);

// Adds to `modules` one folder per loaded module, named by the module
// (linux::module_dir_names: its name made safe, and unique) and holding its
// info.txt, made from the record read now (reading it later walks no kernel
// list). Modules are listed in the kernel's list order; of two with one
// name the first keeps the plain folder name.
void add_module_dirs(DirNode& modules, const Engine& engine);

} // namespace orvik::vfs
