#pragma once
// File systems whose files are generated when read (proc, sysfs, securityfs,
// AppArmor's and the like): nothing of theirs belongs under /fs. Told from
// what the kernel records of the super block rather than from its name: it
// has no backing device and its regular files use the kernel's empty page
// cache operations (`empty_aops`), so they can never hold data of their own.
// The list of known names stays as the answer where those facts cannot be
// read (or where a generated file system keeps its own operations).

#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <unordered_set>

namespace orvik::linux {

// What the rule needs to know of one super block.
struct SuperblockFacts {
    bool bdev_read = false;    // s_bdev could be read
    bool has_bdev = false;     // s_bdev is not 0
    std::uint64_t regulars = 0;   // its regular files whose page-cache operations were read
    std::uint64_t empty_ops = 0;  // of them, those with the kernel's empty operations
};

// No backing device, and every regular file seen (at least one) has the
// empty operations.
bool is_pseudo_superblock(const SuperblockFacts& facts);

// The super blocks of `inodes` the rule names; empty when the ISF lacks
// `empty_aops`, `super_block.s_bdev`, `inode.i_data` or `address_space.a_ops`.
std::unordered_set<std::uint64_t> find_pseudo_superblocks(const KernelView& view, std::span<const CachedInode> inodes);

// An inode left out of /fs: its super block is in `pseudo`, or its file
// system is one of the known generated ones by name.
bool is_pseudo_fs_inode(const CachedInode& inode, const std::unordered_set<std::uint64_t>& pseudo);

} // namespace orvik::linux
