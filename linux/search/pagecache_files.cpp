#include "linux/search/pagecache_files.hpp"

#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/search/root_file_system.hpp"

#include <fmt/format.h>

namespace orvik::linux {

CachedFileList list_cached_files(const KernelView& view)
{
    CachedFileList list;
    list.files = enumerate_cached_inodes(view);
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
            list.root_fs = file.sb_id.empty() || file.sb_id == file.fs ? file.fs : file.fs + " " + file.sb_id;
        if (file.path.empty() && !file.path_in_fs.empty())
            file.path = path_below_root(root, file.path_in_fs);
    }
    if (list.root_fs.empty())
        list.root_fs = fmt::format("super block {:#x}", root.sb);
    return list;
}

std::string path_lookup_gap(const CachedFileList& files)
{
    switch (files.lookup) {
    case PathLookup::Whole: return {};
    case PathLookup::RootFileSystemOnly:
        return fmt::format("cached files looked up by path on the root file system ({}){} only; {}", files.root_fs,
                           files.some_mounts_read ? " and the mounts read" : "", files.mount_gap);
    case PathLookup::None:
        return fmt::format("cached files {} (root file system not found: {}); {}",
                           files.some_mounts_read ? "looked up by path on the mounts read only"
                                                  : "cannot be looked up by path",
                           files.root_fs, files.mount_gap);
    }
    return {};
}

RecoveredFile read_cached_file(const KernelView& view, const CachedInode& file)
{
    return recover_file_with_stats(view, file);
}

RecoveredFileStats measure_cached_file(const KernelView& view, const CachedInode& file)
{
    return recover_file_stats(view, file, true);
}

std::uint64_t cached_file_size(const KernelView& view, const CachedInode& file)
{
    return recover_file_size(view, file);
}

} // namespace orvik::linux
