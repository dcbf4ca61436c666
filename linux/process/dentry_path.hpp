#pragma once
// Paths of dentries across mount points, and the names the kernel gives to
// open files (what readlink of /proc/<pid>/fd/N or the maps file shows).
//
// A dentry knows its own name and its parent; the root dentry of a mounted
// file system is its own parent. dentry_to_path climbs the parent links and,
// at the root of a mounted file system, goes on at the dentry that the mount
// covers, in the parent mount, up to the root mount of the namespace.
//
//   const DentryOffsets offsets = resolve_dentry_offsets(view);   // once per file
//   std::string path = dentry_to_path(view, dentry, vfsmount, offsets);
//   std::string name = name_file(view, file, offsets);            // "socket:[123]", "/tmp/x (deleted)"

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::linux {

// Offsets of the members the climb reads; resolved once per piece of work.
struct DentryOffsets {
    std::uint64_t d_parent = 0;  // dentry.d_parent; 0: the ISF lacks it and no climb is made
    std::uint64_t d_name = 0;    // dentry.d_name (a qstr)
    std::uint64_t d_iname = 0;   // dentry.d_shortname or d_iname; 0: none
    std::uint64_t d_iname_size = 40;
    std::uint64_t d_inode = 0;   // dentry.d_inode
    std::uint64_t qstr_len = 0;  // qstr.len
    std::uint64_t qstr_name = 0; // qstr.name
    std::uint64_t mnt = 32;            // mount.mnt (the embedded vfsmount)
    std::uint64_t mnt_parent = 16;     // mount.mnt_parent
    std::uint64_t mnt_mountpoint = 24; // mount.mnt_mountpoint
    bool mount_ok = false;             // all three mount members came from the ISF
    std::uint64_t d_u = 176;           // dentry.d_u (node of the inode's alias list)
    std::uint64_t mnt_root = 0;        // vfsmount.mnt_root
    bool mnt_root_ok = false;          // vfsmount.mnt_root came from the ISF
    // Whether a dentry was unlinked: dentry.d_hash + hlist_bl_node.pprev.
    std::uint64_t d_hash_pprev = 0;
    bool hash_ok = false;
    // Special names (pipes, sockets, anonymous inodes): dentry.d_op,
    // dentry_operations.d_dname, dentry.d_sb, dentry.d_fsdata.
    std::uint64_t d_op = 0;
    std::uint64_t d_dname = 0;
    bool dname_ok = false;
    std::uint64_t d_sb = 0;
    bool d_sb_ok = false;
    std::uint64_t d_fsdata = 0;
    bool d_fsdata_ok = false;
    // Whether a dentry that is its own parent is its file system's root:
    // super_block.s_root and dentry.d_flags.
    std::uint64_t s_root = 0;
    bool s_root_ok = false;
    std::uint64_t d_flags = 0;
    bool d_flags_ok = false;
};

// Never throws: what the ISF lacks shows in the record (and a debug line).
DentryOffsets resolve_dentry_offsets(const KernelView& view);

// Absolute path of `dentry` reached through `vfsmount` (0: no mount is
// crossed; a mount is left at its own root dentry, so bind mounts of a
// directory name the path below the mount point), with " (deleted)" after the path of an unlinked dentry as the
// kernel prints it. Each name is one component, made safe by
// shown_path_component: a "/" inside a name is escaped, never a separator. "(null)" for dentry 0, "(no-dentry-offsets)" when the
// ISF lacks dentry.d_parent, "/" when nothing could be named, and
// "(damaged dentry: name length N exceeds NAME_MAX 255)" when a name on the
// way claims more than NAME_MAX bytes (no stale name is given for it), or
// "(damaged dentry: <address> is its own parent but not the root of its
// file system)" for a hashed, connected dentry on the way that tops its
// tree without being its file system's root, one of its super block's
// anonymous roots or the mount's root. At most
// 256 dentries are visited, mount crossings included.
std::string dentry_to_path(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                           const DentryOffsets& offsets);

// Whether `dentry` hangs on its super block's list of anonymous roots
// (super_block.s_roots, s_anon on older kernels): the root of a mount made
// from a file handle (d_obtain_root, as NFS and ceph mount), its own parent
// and hashed on that list, while the super block's s_root is another
// dentry. False when the ISF has no such list; empty when it lacks the
// dentry's members or the list cannot be read to its end.
std::optional<bool> is_super_block_anonymous_root(const KernelView& view, std::uint64_t dentry);

// True when the dentry was unlinked: it is out of the dentry hash and is no
// file-system root (the kernel's d_unlinked). False when unknown.
bool is_unlinked_dentry(const KernelView& view, std::uint64_t dentry, const DentryOffsets& offsets);

// What the kernel writes after the name of a file that no directory holds.
inline constexpr std::string_view kDeletedMark = " (deleted)";

// A file's name as the kernel gives it, and whether the kernel wrote its
// deleted mark after it: for an unlinked dentry (is_unlinked_dentry), and
// for a pseudo file named by simple_dname (a memfd, a shared anonymous
// mapping), which no directory holds. The mark is judged from the dentry:
// a name that merely holds the words (a file called "x (deleted)", or
// "deleted-items.log") is not deleted. The text alone cannot tell the two
// apart, no more than the kernel's own readlink text can.
struct KernelFileName {
    std::string text;
    bool deleted = false;
};

// The name the kernel gives to the file at {dentry, vfsmount} (its d_path):
// "pipe:[ino]", "socket:[ino]", "anon_inode:name", "net:[ino]" and the like
// for pseudo files, else the path of dentry_to_path.
KernelFileName kernel_file_name(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                                const DentryOffsets& offsets);
// Its text.
std::string name_path(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                      const DentryOffsets& offsets);

// What a struct file refers to.
struct FileRef {
    std::uint64_t dentry = 0;   // file.f_path.dentry
    std::uint64_t vfsmount = 0; // file.f_path.mnt
    std::uint64_t inode = 0;    // file.f_inode
    bool layout_ok = false;     // the ISF has file.f_path, path.dentry, path.mnt
    std::string missing;        // the members it lacks, when not
};
FileRef read_file_ref(const KernelView& view, std::uint64_t file);

// The name of an open file (name_path of its f_path); empty for file 0 or
// when the ISF lacks the file's path members.
std::string name_file(const KernelView& view, std::uint64_t file, const DentryOffsets& offsets);

// Device and inode number of an inode, as stat shows them: the superblock's
// s_dev split into major (upper 12 bits) and minor (lower 20 bits).
struct InodeId {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint64_t ino = 0;
};
InodeId read_inode_id(const KernelView& view, std::uint64_t inode);

} // namespace orvik::linux
