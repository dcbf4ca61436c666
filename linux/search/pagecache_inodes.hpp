#pragma once
// The inodes the dumped kernel keeps in memory, with their page-cache page
// counts, file-system names and, where one can be composed, absolute paths:
// the catalogue behind /fs, /files and /sys/pagecache.
//
// The walk keeps no cache: every call reads the kernel again. It first
// walks the inode hash table (every hashed inode), then adds from the super
// blocks' inode lists the inodes the hash does not hold (tmpfs and ramfs
// inodes are never hashed); when neither yields anything, it walks the open
// files of all tasks and the dentry trees below the mount roots.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct CachedInode {
    std::uint64_t inode_va = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;   // i_size, bytes
    std::uint16_t mode = 0;   // i_mode
    std::uint32_t state = 0;  // i_state
    std::uint64_t nrpages = 0; // pages in the inode's own page cache
    std::uint64_t sb_va = 0;
    std::string fs;           // file-system name; may be empty
    std::string path;         // absolute path; empty when none was found
    // The inode has no links left (unlinked while still open, or never
    // linked): its path is its last name, not a place in the tree.
    bool unlinked = false;
};

// Mode type bits.
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeRegular = 0x8000;
inline constexpr std::uint16_t kModeDirectory = 0x4000;
inline constexpr std::uint16_t kModeSymlink = 0xA000;
// i_state bits of an inode being freed (I_WILL_FREE | I_FREEING).
inline constexpr std::uint32_t kInodeFreeingBits = 0x30;

inline bool is_regular(const CachedInode& inode) { return (inode.mode & kModeTypeMask) == kModeRegular; }
inline bool is_directory(const CachedInode& inode) { return (inode.mode & kModeTypeMask) == kModeDirectory; }
inline bool is_symlink(const CachedInode& inode) { return (inode.mode & kModeTypeMask) == kModeSymlink; }

// Never throws for missing ISF data or unreadable memory: returns what was
// found (possibly nothing) and logs why. Records come in discovery order.
std::vector<CachedInode> enumerate_cached_inodes(const KernelView& view);

} // namespace orvik::linux
