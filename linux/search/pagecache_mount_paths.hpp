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
    bool mount_ok = false;             // mount crossing only with ISF offsets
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
    // Super block -> vfsmount of its first mount in walk order.
    std::unordered_map<std::uint64_t, std::uint64_t> sb_to_vfsmount;
};

// Resolves the dentry layout and walks the mount tree of init_task's mount
// namespace (bounded: at most 65,536 mounts, each once, depth 1024).
InodePathContext resolve_inode_path_context(const KernelView& view);

// The dentry layout alone.
DentryPathLayout resolve_dentry_path_layout(const KernelView& view);

// The global path of `dentry` reached through `vfsmount` (0: no mount is
// crossed): "(null)" for dentry 0, "(no-dentry-offsets)" without
// dentry.d_parent, "/" when no component was found. At most 256 dentries
// are climbed.
std::string compose_dentry_path(const KernelView& view, const DentryPathLayout& layout, std::uint64_t dentry,
                                std::uint64_t vfsmount);

} // namespace orvik::linux
