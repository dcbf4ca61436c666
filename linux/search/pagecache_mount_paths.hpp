#pragma once
// Absolute paths of cached inodes: an inode's alias dentry climbed to the
// root of its file system and on across the mounts of the initial mount
// namespace, and the mounts' root dentries as seeds for the symbol-free
// inode walk. Everything the page-cache walk needs of dentries and mounts
// sits behind this one small interface.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvik::linux {

struct DentryPathLayout {
    std::uint64_t d_parent = 0; // 0: no climb at all
    std::uint64_t d_name = 0;
    std::uint64_t d_iname = 0; // inline name array; 0: none
    std::uint64_t d_inode = 0;
    std::uint64_t qstr_len = 0;
    std::uint64_t qstr_name = 0;
    std::uint64_t mnt = 32;            // mount.mnt
    std::uint64_t mnt_parent = 16;     // mount.mnt_parent
    std::uint64_t mnt_mountpoint = 24; // mount.mnt_mountpoint
    std::uint64_t mnt_root = 0;        // vfsmount.mnt_root
    bool mount_ok = false;             // mount crossing only with ISF offsets
    std::uint64_t d_sb = 0;            // dentry.d_sb
    std::uint64_t s_root = 0;          // super_block.s_root
    bool root_check = false;           // d_sb and s_root came from the ISF
    std::uint64_t d_flags = 0;         // dentry.d_flags
    std::uint64_t d_hash_pprev = 0;    // dentry.d_hash.pprev
    bool top_check = false;            // d_flags and d_hash_pprev came from the ISF
    std::uint64_t d_u = 176;           // where the alias-list node sits in a dentry
};

struct MountRef {
    std::uint64_t vfsmount = 0;
    std::uint64_t sb = 0;
    std::uint64_t root = 0; // root dentry of the mount
};

struct InodePathContext {
    DentryPathLayout dentry;
    // The mounts of the initial namespace in walk order (parents first).
    std::vector<MountRef> mounts;
    // Super block -> the vfsmounts of its mounts, in walk order.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sb_vfsmounts;
    // Why the mount table could not be read, or was read only in part;
    // empty when it was read whole (mount_table_gap).
    std::string mount_problem;
};

// Resolves the dentry layout and reads the mount tree of init_task's mount
// namespace (the one mount walk, linux/process/mountinfo.hpp).
InodePathContext resolve_inode_path_context(const KernelView& view);

// Why the mount table of the initial namespace could not be read, or was
// read only in part; empty when it was read whole. Without it a cached
// file's path is known only inside its own file system.
std::string mount_table_gap(const KernelView& view);

// The dentry layout alone.
DentryPathLayout resolve_dentry_path_layout(const KernelView& view);

// Longest name a dentry can have (NAME_MAX); a longer length is damage.
inline constexpr std::uint32_t kMaxDentryName = 255;

// Where a climb from a dentry ended.
enum class PathAnchor {
    Namespace,  // at the root mount of the initial namespace: `path` is absolute there
    FileSystem, // at the root of the dentry's own file system, no mount known
                // above it: `path` is the path inside that file system only
    OutsideMount, // at the root of the dentry's own file system without
                  // passing the root of the mount given (a mount of a folder
                  // inside its file system that does not hold this dentry):
                  // `path` is the path inside that file system only
    Damaged,    // the chain cannot be trusted (`damage` says why): no path
};

struct ComposedPath {
    PathAnchor anchor = PathAnchor::Damaged;
    std::string path;   // "/" and the shown components; "/" for a root
    std::string damage; // Damaged: why
};

// The path of `dentry` reached through `vfsmount` (0: no mount is known, the
// climb ends at the root of the file system). The climb crosses into the
// parent mount only at a mount's root dentry, as the kernel's own path walk
// does. A name longer than NAME_MAX, an unreadable name or parent, a mount
// that cannot be crossed, a hashed and connected dentry that is its own
// parent but no root of its file system, a mount point outside its parent
// mount's root, or a
// chain longer than 256 dentries is damage: no stale or cut path is given
// for it.
ComposedPath compose_dentry_path(const KernelView& view, const DentryPathLayout& layout, std::uint64_t dentry,
                                 std::uint64_t vfsmount);

} // namespace orvik::linux
