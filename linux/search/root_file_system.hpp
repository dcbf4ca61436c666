#pragma once
// The root file system of the running system, told apart without the mount
// table: the super block under the root directory of the initial task (the
// kernel's own fs_struct, shared with PID 1 until it changes root), else
// of PID 1. With it a cached file of that file system is known at its
// absolute path even when no mount can be read.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

struct RootFileSystem {
    std::uint64_t sb = 0; // 0: not found (`problem` says why)
    // The path of the root directory inside its file system: "" when it is
    // the file system's own root, "/@" for a sub-volume used as root.
    std::string prefix;
    std::string problem;
};

RootFileSystem find_root_file_system(const KernelView& view);

// The absolute path of a file whose path inside the root file system is
// `path_in_fs`; empty when the file lies outside the root directory.
std::string path_below_root(const RootFileSystem& root, const std::string& path_in_fs);

} // namespace orvik::linux
