#pragma once
// Where each cached inode goes under /fs, decided for the whole catalogue at
// once so that /fs and the reports that name /fs paths agree.
//
// A dentry name may hold any byte but "/" and NUL, and this host (Linux) can
// hold every such name: a name is shown under /fs as it is ("libc6:amd64.list",
// "notes." and "a*b" included). Only a name that is unsafe to show goes by its
// escaped form (shown_path_component): control bytes, bytes that are no UTF-8,
// invisible or direction-changing characters, and the names "." and "..".
// (The page-cache walk already composes its paths from such components.)
//
// Every cached regular file keeps a place. Where two entries come out with
// one /fs path (two inodes under one path, a name escaped and the same text
// typed literally, a file where a folder is), the one that keeps the plain
// name is chosen as always (a folder, else a symbolic link, else the regular
// file preferred by its recovered content, else the first met), and every
// other cached regular file is placed beside it, its name followed by "@"
// and its inode's address in hex ("notes.txt@ffff888004a1c000").

#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

// Where a recovered path goes under /fs: the path with "/root/<system
// folder>" rewritten to "/<system folder>"; empty when the path is dropped
// (runtime folders under /root, /systemd, /root itself).
std::string rewrite_fs_path(const std::string& path);

enum class FsPlaceKind {
    Placed,      // under /fs at `dirs` and `name`
    NoPath,      // no usable path: empty, "/", "(null)", or unlinked
    PseudoFs,    // on a file system whose files are generated when read
    Dropped,     // dropped by the rewriting, or not absolute after it
    Unplaceable, // too long, or no name in it (`why` says which)
    Shadowed,    // another entry holds its path and it has no cached page to show
};

struct FsPlace {
    FsPlaceKind kind = FsPlaceKind::NoPath;
    std::string path;              // the rewritten path, raw (Placed, Unplaceable, Shadowed)
    std::vector<std::string> dirs; // the shown names of its folders below /fs (Placed, Shadowed)
    std::string name;              // the shown name of its own entry (Placed, Shadowed)
    std::string why;               // Unplaceable: the reason

    // "/" followed by the shown folders and name joined with "/" (Placed).
    std::string shown_path() const;
};

// The folder of /fs that holds the files of one file system whose mount is
// not known (the mount table could not be read, or it is not mounted in the
// initial namespace), or that lie outside the folder each of its mounts
// shows, or that another mount covers (CachedInode::covered_path; a covered
// folder is made only for the files below it), at their paths inside it: "<type>-<device>", the device being the
// super block's s_id when that names one (a disk: "vda"), else its device
// number ("0:26"); "@<super block address>" follows when the name is taken,
// and replaces the end of a name longer than a file name can be (255
// bytes).
struct FsFolder {
    std::string name;
    std::uint64_t sb_va = 0;
    std::string fs;
    std::string sb_id;
    std::uint32_t dev = 0;
    bool mounted = false; // mounted, its files here outside every mount's root
    bool covered = false; // mounted, its files here covered by other mounts at their paths
};

struct FsPlan {
    // One place per inode, index for index, then one per further path of an
    // inode shown under more than one mount (CachedInode::more_paths).
    std::vector<FsPlace> places;
    // The inode of each place: inode_of[i] == i for the first
    // inodes.size() places. `order` and `regular_order` hold place indices.
    std::vector<std::size_t> inode_of;
    // The file systems placed by their folder, in the order first met.
    std::vector<FsFolder> fs_folders;
    // The inodes given a path under /fs, in list order: the tree makes their
    // folders and places the folders, links and other entries among them
    // (the regular files among them may since be Shadowed).
    std::vector<std::size_t> order;
    // The regular files placed, in the order the tree adds them: by the
    // order their paths were first met, the one keeping a path first.
    std::vector<std::size_t> regular_order;
};

// Whether cached regular file `a` should take a path from `b`: more pages
// copied, then more non-zero bytes, more bytes copied, fewer pages dropped,
// a size of 1 byte to 4 GiB, more cached pages.
bool preferred_cached_file(const KernelView& view, const CachedInode& a, const CachedInode& b);

// The placement of every inode; `pseudo` as find_pseudo_superblocks gives
// it. `view` null: of two regular files with one path the first met keeps
// it (no content is read).
FsPlan plan_fs_places(const KernelView* view, std::span<const CachedInode> inodes,
                      const std::unordered_set<std::uint64_t>& pseudo);

// inode address -> "/fs" + shown_path() of every Placed inode.
std::unordered_map<std::uint64_t, std::string> fs_paths_of(std::span<const CachedInode> inodes, const FsPlan& plan);

// Whether the inode has a path to be placed by: an absolute one, or one
// inside its own file system; and is not a file with no links left.
bool has_fs_place(const CachedInode& inode);

// The /files/by-ino name of a cached regular file.
std::string by_ino_name(const CachedInode& inode);

// A cached regular file that has no place under /fs and goes to
// /files/by-ino instead: at least one cached page, and no usable path or a
// path that cannot be placed (dropped by the rewriting, or unplaceable).
bool belongs_in_by_ino(const CachedInode& inode, const FsPlace& place);

} // namespace orvik::linux
