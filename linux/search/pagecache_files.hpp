#pragma once
// Cached files for the analyses that read them (the user table, the log
// and shell-history readers): the one way they list and read the files the
// dumped kernel holds in its page cache. The list comes from the inode
// walk, each file's content and how complete it is from the page-cache
// recovery.
//
// Nothing is cached between calls: each call reads the kernel again. None
// of these throws for missing ISF data or unreadable memory (errors of the
// dump file itself pass through).

#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <vector>

namespace orvik::linux {

// Every inode the kernel keeps in memory, in discovery order; a file's
// `path` is empty when none was found.
std::vector<CachedInode> list_cached_files(const KernelView& view);

// The file's bytes (at most 4 GiB, holes zero-filled) with how complete
// they are; describe_recovered_file_state and recovered_file_complete judge
// the stats.
RecoveredFile read_cached_file(const KernelView& view, const CachedInode& file);

// How complete the file's content is, without keeping its bytes.
RecoveredFileStats measure_cached_file(const KernelView& view, const CachedInode& file);

// The length the file's content has: min(i_size, 4 GiB), or just past its
// highest cached page when i_size is 0.
std::uint64_t cached_file_size(const KernelView& view, const CachedInode& file);

} // namespace orvik::linux
