#pragma once
// System files whose content comes partly from other files of the tree:
// /sys/dns.txt (the resolver files under /fs) and /sys/users.txt (falls
// back to /fs/etc/passwd). Their generators read the tree through the
// Engine's root, so they work once the tree is stored in the Engine.

#include "linux/system/tree_file_reader.hpp"
#include "vfs/vfs.hpp"

#include <string_view>
#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// A system file bound to its generator.
struct BoundSystemFile {
    std::string_view path; // from the root, without the leading slash
    FileCost cost;
    Generator generate;
};

// Reads files of the Engine's tree: a regular file of 1 to `max` bytes,
// read whole from offset 0; nothing when the Engine has no tree yet, the
// path names no file or the size is out of range. Exceptions of the node's
// generation pass through.
linux::TreeFileReader tree_file_reader(const Engine& engine);

// /sys/dns.txt and /sys/users.txt; `engine` must outlive the files.
std::vector<BoundSystemFile> tree_backed_system_files(const Engine& engine);

} // namespace orvik::vfs
