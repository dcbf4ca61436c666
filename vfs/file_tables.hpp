#pragma once
// The analyses' file tables (see linux/file_table.hpp) bound into the tree.
// A new area folder under linux/ adds its table to all_system_files or
// all_process_files here, once.

#include "linux/file_table.hpp"
#include "vfs/vfs.hpp"

#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// Every area's system files, area by area, each in its table's order.
std::vector<linux::SystemFile> all_system_files();

// Every area's per-process files, area by area.
std::vector<linux::ProcessFile> all_process_files();

// Adds to the top-level directory `top` every system file whose path starts
// with its name, making the folders between as needed. `engine` must
// outlive the tree.
void add_system_files(DirNode& top, const Engine& engine);

// Adds every per-process file for `process` to its directory; the Engine
// must outlive the tree, `process` is copied.
void add_process_files(DirNode& dir, const Engine& engine, const linux::Process& process);

} // namespace orvik::vfs
