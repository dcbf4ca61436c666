#pragma once
// /fs and /files: one pass over the cached inodes at start-up builds the
// root file system rebuilt from the page cache (directories, regular files
// and symbolic links at their recovered paths, each name shown as it is or,
// where that is unsafe, escaped: linux::plan_fs_places) and the folder of
// cached regular files that have no place under /fs (deleted-but-open and
// unnamed files, and paths that cannot be placed). File bytes are recovered on first read; a listing learns each
// file's exact size from the recovery's page accounting without holding its
// bytes.

#include "linux/search/pagecache_fs_names.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "vfs/vfs.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

struct PageCacheDirs {
    std::shared_ptr<DirNode> files;
    std::shared_ptr<DirNode> fs;
};

// Builds both directories from a fresh walk of the page cache.
PageCacheDirs build_page_cache_dirs(const Engine& engine);

// The same from a given catalogue (tests, tools). `engine` must outlive the
// nodes.
PageCacheDirs build_page_cache_dirs(const Engine& engine, const std::vector<linux::CachedInode>& inodes);

// Where a recovered path goes under /fs (linux/search/pagecache_fs_names.hpp).
using linux::rewrite_fs_path;

// The /files/by-ino name of a cached regular file.
using linux::by_ino_name;

} // namespace orvik::vfs
