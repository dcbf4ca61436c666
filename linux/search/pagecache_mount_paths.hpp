#pragma once
// Absolute paths of cached inodes: an inode's alias dentry climbed to the
// root of its file system and on across the mounts of the initial mount
// namespace, and the mounts' root dentries as seeds for the symbol-free
// inode walk. Everything the page-cache walk needs of dentries and mounts
// sits behind this one small interface.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// Which mount the kernel's path walk follows where mounts sit: at a dentry
// of a mount, the mount mounted there last (a mount stacked on one mount
// point has the mount it covers as its parent, at that mount's root). What
// lies at or below a dentry that a mount covers is not what the machine
// serves at that path.
class MountCover {
public:
    // `mount` sits on `mountpoint` of `parent`; added in walk order, so a
    // later mount on the same place covers an earlier one.
    void add(std::uint64_t parent, std::uint64_t mountpoint, std::uint64_t mount);
    // The mount on top at `dentry` of `mount`; 0 when none sits there.
    std::uint64_t top_at(std::uint64_t mount, std::uint64_t dentry) const;

private:
    struct PlaceHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const
        {
            return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
        }
    };
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, PlaceHash> top_;
};

struct InodePathContext {
    DentryPathLayout dentry;
    // The mount on top at each place a mount sits.
    MountCover cover;
    // The mounts of the initial namespace in walk order (parents first).
    std::vector<MountRef> mounts;
    // Super block -> the vfsmounts of its mounts, in walk order.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sb_vfsmounts;
    // Why the mount table could not be read, or was read only in part;
    // empty when it was read whole (mount_table_gap).
    std::string mount_problem;
    // The super blocks of mounts hidden from the table: mounted, though no
    // mount the walk reached shows them.
    std::unordered_set<std::uint64_t> hidden_mount_sbs;
    // Super block -> the first task (in list order) whose root directory
    // is the root of that file system (a container's root file system).
    std::unordered_map<std::uint64_t, std::uint32_t> task_roots;
};

// Resolves the dentry layout and reads the mount tree of init_task's mount
// namespace (the one mount walk, linux/process/mountinfo.hpp), and the root
// directories of the tasks.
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
    // Namespace: the mount that covers the dentry or a folder above it on
    // the way (a mount on it, or stacked on the mount it was reached by);
    // 0 when the machine serves this dentry at `path`.
    std::uint64_t covered_by = 0;
    // Damaged only by name lengths past NAME_MAX of dentries whose qstr
    // points at their own inline array (which then holds their current
    // name), on a chain that reaches the root mount of the namespace: the
    // path with those names read from the arrays. Empty otherwise.
    std::string inline_named_path;
};

// The path of `dentry` reached through `vfsmount` (0: no mount is known, the
// climb ends at the root of the file system). The climb crosses into the
// parent mount only at a mount's root dentry, as the kernel's own path walk
// does. A name longer than NAME_MAX, an unreadable name or parent, a mount
// that cannot be crossed, a hashed and connected dentry that is its own
// parent but no root of its file system, a mount point outside its parent
// mount's root, or a
// chain longer than 256 dentries is damage: no stale or cut path is given
// for it. With `cover`, the first mount found covering a dentry on the way
// is named in `covered_by`.
ComposedPath compose_dentry_path(const KernelView& view, const DentryPathLayout& layout, std::uint64_t dentry,
                                 std::uint64_t vfsmount, const MountCover* cover = nullptr);

} // namespace orvik::linux
