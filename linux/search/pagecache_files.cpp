#include "linux/search/pagecache_files.hpp"

namespace orvik::linux {

std::vector<CachedInode> list_cached_files(const KernelView& view) { return enumerate_cached_inodes(view); }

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
