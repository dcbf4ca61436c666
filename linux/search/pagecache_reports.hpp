#pragma once
// The reports of /sys/pagecache: the catalogue of cached inodes
// (index.txt), the content coverage of each (recovery.txt) and the paths
// /fs refuses (path_quality.txt). Each walks the page cache afresh.

#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

std::string format_pagecache_index(const KernelView& view);
std::string format_pagecache_recovery(const KernelView& view);
std::string format_pagecache_path_quality(const KernelView& view);

// The same texts from a given catalogue.
std::string render_pagecache_index(std::vector<CachedInode> inodes);
std::string render_pagecache_recovery(const KernelView& view, std::vector<CachedInode> inodes);
std::string render_pagecache_path_quality(std::vector<CachedInode> inodes);

// File systems without files of their own worth rebuilding (their inodes
// never go under /fs and their paths are not judged).
bool pagecache_path_is_pseudo_fs(std::string_view fs);

} // namespace orvik::linux
