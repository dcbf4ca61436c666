#pragma once
// The target of a cached symbolic link: the inline or fast-symlink text the
// inode points to (inode.i_link), else the first page of its page cache.

#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct SymlinkTarget {
    bool ok = false;
    std::string target;
    std::string source; // "inode.i_link" or "page-cache content"
    std::string reason; // why there is none, when !ok
};

SymlinkTarget recover_symlink_target(const KernelView& view, const CachedInode& inode);

} // namespace orvik::linux
