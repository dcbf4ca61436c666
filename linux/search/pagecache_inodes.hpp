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
#include <string_view>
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
    std::string sb_id;        // super_block.s_id (the device name of a disk); may be empty
    std::uint32_t dev = 0;    // super_block.s_dev (major << 20 | minor)
    // Absolute path in the initial mount namespace; empty when none is known.
    // A file system mounted more than once (a bind mount of a folder of it)
    // gives the path under the first mount, in mount-table order, that shows
    // the file, and its paths under the others in `more_paths`.
    std::string path;
    std::vector<std::string> more_paths;
    // When no mount of the inode's file system is known (the mount table
    // could not be read, or the file system is not mounted in the initial
    // namespace), or the file lies outside the folder each of its mounts
    // shows (`outside_mounts`): its path inside that file system, which is
    // no absolute path. Empty otherwise.
    std::string path_in_fs;
    bool outside_mounts = false;
    // With `path_in_fs`, the mount table read whole and no mount of the
    // file system in it (nor hidden from it): the file system is mounted in
    // another mount namespace only, or in none. `root_of_pid` is then a
    // task whose root directory is the root of the file system (a
    // container's), to which `path_in_fs` is the absolute path; 0 when none
    // is known.
    bool outside_initial_namespace = false;
    std::uint32_t root_of_pid = 0;
    // Where the inode would be but another mount covers it (a file or
    // folder mounted over it, a mount stacked on the one it is in): the
    // absolute path the machine serves from that mount instead. Its own
    // place is then `path_in_fs`, inside its file system; `path` is empty.
    std::string covered_path;
    // Why the inode's dentry chain gives no path (a name longer than
    // NAME_MAX, an unreadable link, ...); empty when it gave one or the
    // inode has no dentry.
    std::string path_damage;
    // With `path_damage` from a name length past NAME_MAX alone: the
    // absolute path its dentries give with those names read from their
    // own inline arrays (ComposedPath::inline_named_path). Never placed
    // under /fs; the readers that look files up by path use it, saying
    // that the path could not be read.
    std::string inline_named_path;
    // The inode has no links left (unlinked while still open, or never
    // linked): its path is its last name, not a place in the tree.
    bool unlinked = false;
    // Set by the listing for the readers that look files up by path
    // (list_cached_files) on a file whose bytes another inode caches (a
    // file of an overlay mount: its layer's file), whose cached page count
    // `nrpages` then is; 0: the inode's own.
    std::uint64_t content_inode_va = 0;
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

// The inode's path as a report shows it: the absolute path, each of its
// other paths after it as " (also <path>)"; else the path a mount covers
// after "(covered) "; else its path inside its file system after "(as pid
// <n> sees it) ", "(not mounted in the initial namespace) ", "(mount
// unknown) " or "(outside its mounts) "; else "(no path: <why>)"
// when its dentry chain is damaged; else `none`.
std::string shown_inode_path(const CachedInode& inode, std::string_view none);

// The inode's file-system name as a report shows it (shown_name: the name
// is the dump's bytes); `none` when it has none.
std::string shown_inode_fs(const CachedInode& inode, std::string_view none);

// Never throws for missing ISF data or unreadable memory: returns what was
// found (possibly nothing) and logs why. Records come in discovery order.
std::vector<CachedInode> enumerate_cached_inodes(const KernelView& view);

} // namespace orvik::linux
