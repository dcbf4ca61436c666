#pragma once
// The reports of /sys/pagecache: the catalogue of cached inodes
// (index.txt), the content coverage of each (recovery.txt) and the paths
// that fail the path check, each with the name it has under /fs
// (path_quality.txt). Each walks the page cache afresh.

#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_fs_names.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::linux {

std::string format_pagecache_index(const KernelView& view);
std::string format_pagecache_recovery(const KernelView& view);
std::string format_pagecache_path_quality(const KernelView& view);

// The same texts from a given catalogue. A row of recovery.txt begins with
// its state in a column of kRecoveryStateWidth bytes; what does not fit
// there (why an overlay file's layer was not read) is on a "└── " line
// below the row.
constexpr std::size_t kRecoveryStateWidth = 92;
std::string render_pagecache_index(std::vector<CachedInode> inodes);
std::string render_pagecache_recovery(const KernelView& view, std::vector<CachedInode> inodes);
// `fs_paths` (inode address -> its /fs path, fs_paths_of) adds under each
// row the /fs path the inode has, or that it has none; null leaves it out.
// `folders_note` (render_fs_folders_note) follows the header.
std::string render_pagecache_path_quality(std::vector<CachedInode> inodes,
                                          const std::unordered_map<std::uint64_t, std::string>* fs_paths = nullptr,
                                          std::string_view folders_note = {});

// What /fs says of its own completeness: "PARTIAL: <mount_gap>" when the
// mount table was not read whole, a "FINDING: ..." line for each mount
// hidden from the mount table (MountList::unlinked), and the folder of each
// file system whose files are placed by their paths inside it, with why.
// Empty when there is nothing to say.
std::string render_fs_folders_note(std::string_view mount_gap, std::span<const FsFolder> folders,
                                   std::span<const MountInfo> unlinked = {});

// File systems without files of their own worth rebuilding (their inodes
// never go under /fs and their paths are not judged).
bool pagecache_path_is_pseudo_fs(std::string_view fs);

} // namespace orvik::linux
