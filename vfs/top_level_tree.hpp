#pragma once
// The root of the file tree and its top-level directories, in their fixed
// listing order.

#include "vfs/vfs.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The top-level directories in listing order.
inline constexpr std::array<std::string_view, 10> kTopLevelDirs = {
    "proc", "mem", "misc", "sys", "files", "fs", "forensic", "csv", "json", "search"};

// A new root directory (empty name) holding one directory per entry of
// kTopLevelDirs, in that order, each filled by its builder from `engine`.
// The Engine keeps the result in its `root`.
std::shared_ptr<DirNode> build_top_level_tree(const Engine& engine);

} // namespace orvik::vfs
