#include "linux/search/pagecache_files.hpp"

#include "base/shown_name.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/search/pagecache_overlay.hpp"
#include "linux/search/root_file_system.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace orvik::linux {

namespace {

// At most this many paths found by inline names are named in the gap.
constexpr std::size_t kNamedInGap = 4;

// The files whose path could not be read, and those found by inline names.
void note_unread_paths(CachedFileList& list)
{
    for (CachedInode& file : list.files) {
        if (file.path_damage.empty() || !is_regular(file) || file.nrpages < 1)
            continue;
        ++list.unread_paths;
        if (file.path.empty() && !file.inline_named_path.empty()) {
            file.path = file.inline_named_path;
            list.inline_named.push_back(file.path);
        }
    }
}

std::string unread_paths_gap(const CachedFileList& files)
{
    if (files.unread_paths == 0)
        return {};
    std::string out = fmt::format("cached files whose path could not be read (a damaged dentry chain; see "
                                  "/sys/pagecache/path_quality.txt): {}",
                                  files.unread_paths);
    if (files.inline_named.empty())
        return out;
    out += fmt::format(", {} of them looked up by the names their dentries hold inline (", files.inline_named.size());
    for (std::size_t i = 0; i < files.inline_named.size() && i < kNamedInGap; ++i)
        out += (i == 0 ? "" : ", ") + files.inline_named[i];
    return out + (files.inline_named.size() > kNamedInGap ? ", ...)" : ")");
}

// An overlay file's bytes are its layer file's: read from there, with that
// file's cached page count.
void read_overlay_files_from_their_layers(const KernelView& view, CachedFileList& list)
{
    std::unordered_map<std::uint64_t, std::uint64_t> pages_of;
    for (const CachedInode& file : list.files)
        pages_of.try_emplace(file.inode_va, file.nrpages);
    for (CachedInode& file : list.files) {
        if (!is_regular(file) || file.nrpages != 0 || file.size == 0 || !is_overlay_inode(file))
            continue;
        const OverlayLayerFile layer = find_overlay_layer_file(view, file);
        const auto pages = layer.found ? pages_of.find(layer.inode_va) : pages_of.end();
        if (pages == pages_of.end())
            continue;
        file.content_inode_va = layer.inode_va;
        file.nrpages = pages->second;
    }
}

// The record whose page cache holds the file's bytes.
CachedInode content_of(const CachedInode& file)
{
    CachedInode content = file;
    if (file.content_inode_va != 0)
        content.inode_va = file.content_inode_va;
    return content;
}

} // namespace

CachedFileList list_cached_files(const KernelView& view)
{
    CachedFileList list;
    list.files = enumerate_cached_inodes(view);
    note_unread_paths(list);
    read_overlay_files_from_their_layers(view, list);
    list.mount_gap = mount_table_gap(view);
    if (list.mount_gap.empty())
        return list;
    for (const CachedInode& file : list.files)
        list.some_mounts_read = list.some_mounts_read || !file.path.empty();
    const RootFileSystem root = find_root_file_system(view);
    if (root.sb == 0) {
        list.lookup = PathLookup::None;
        list.root_fs = root.problem;
        return list;
    }
    list.lookup = PathLookup::RootFileSystemOnly;
    for (CachedInode& file : list.files) {
        if (file.sb_va != root.sb)
            continue;
        if (list.root_fs.empty())
            list.root_fs = shown_name(file.sb_id.empty() || file.sb_id == file.fs ? file.fs
                                                                                  : file.fs + " " + file.sb_id);
        // A file a mount covers is not what the machine serves at its path.
        if (file.path.empty() && !file.path_in_fs.empty() && file.covered_path.empty())
            file.path = path_below_root(root, file.path_in_fs);
    }
    if (list.root_fs.empty())
        list.root_fs = fmt::format("super block {:#x}", root.sb);
    return list;
}

std::string path_lookup_gap(const CachedFileList& files)
{
    std::string out;
    switch (files.lookup) {
    case PathLookup::Whole: break;
    case PathLookup::RootFileSystemOnly:
        out = fmt::format("cached files looked up by path on the root file system ({}){} only; {}", files.root_fs,
                          files.some_mounts_read ? " and the mounts read" : "", files.mount_gap);
        break;
    case PathLookup::None:
        out = fmt::format("cached files {} (root file system not found: {}); {}",
                          files.some_mounts_read ? "looked up by path on the mounts read only"
                                                 : "cannot be looked up by path",
                          files.root_fs, files.mount_gap);
        break;
    }
    if (const std::string unread = unread_paths_gap(files); !unread.empty())
        out += (out.empty() ? "" : "; ") + unread;
    return out;
}

std::string path_read_note(const CachedInode& file)
{
    if (file.path_damage.empty())
        return {};
    return fmt::format("its path could not be read ({}){}", file.path_damage,
                       !file.inline_named_path.empty() && file.path == file.inline_named_path
                           ? ": found by the names its dentries hold inline"
                           : "");
}

RecoveredFile read_cached_file(const KernelView& view, const CachedInode& file)
{
    return recover_file_with_stats(view, content_of(file));
}

RecoveredFileStats measure_cached_file(const KernelView& view, const CachedInode& file)
{
    return recover_file_stats(view, content_of(file), true);
}

std::uint64_t cached_file_size(const KernelView& view, const CachedInode& file)
{
    return recover_file_size(view, content_of(file));
}

} // namespace orvik::linux
