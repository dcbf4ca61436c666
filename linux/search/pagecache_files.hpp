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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

// How far the readers can find cached files by their absolute path.
enum class PathLookup {
    Whole,              // the mount table was read: every mounted file has its path
    RootFileSystemOnly, // the mount table is lost, but the root file system is known:
                        // its files carry their paths, no other file does
    None,               // neither: no file can be found by its path
};

// The cached files as the readers that look files up by path see them,
// with what the listing could not see. Iterates like the list of files.
struct CachedFileList {
    std::vector<CachedInode> files;
    PathLookup lookup = PathLookup::Whole;
    // Why the mount table could not be read whole; empty for Whole.
    std::string mount_gap;
    // RootFileSystemOnly: the root file system's name, shown ("ext4 vda"); None:
    // why it could not be told apart.
    std::string root_fs;
    // Some files have paths through the mounts that were read.
    bool some_mounts_read = false;
    // Cached regular files whose dentry chain is damaged: how many, and the
    // paths of those found by the names their dentries hold inline
    // (CachedInode::inline_named_path, given to them as their `path`).
    std::size_t unread_paths = 0;
    std::vector<std::string> inline_named;

    auto begin() const { return files.begin(); }
    auto end() const { return files.end(); }
    bool empty() const { return files.empty(); }
    std::size_t size() const { return files.size(); }
};

// Every inode the kernel keeps in memory, in discovery order; a file's
// `path` is empty when none was found. When the mount table could not be
// read, the files of the root file system (the root of the initial task,
// else of PID 1) get their path inside it as their path. A file whose path
// could not be read for a damaged name length alone gets the path its
// dentries' inline names give (path_damage stays set: see
// path_read_note). A file of an overlay mount, which caches nothing
// itself, is read from its layer's file (CachedInode::content_inode_va).
CachedFileList list_cached_files(const KernelView& view);

// What a report that looks cached files up by path says about the list:
// empty when every cached file's path was read through the whole mount
// table; otherwise sentences that end with the mount-table reason, e.g.
// "cached files looked up by path on the root file system (ext4 vda) only;
// mount table not read: ...", and that count the cached files whose path
// could not be read. Every such report prints it.
std::string path_lookup_gap(const CachedFileList& files);

// "" for a file whose path was read; else that its path could not be read
// (why), and that it was found by the names its dentries hold inline.
std::string path_read_note(const CachedInode& file);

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
