#include "linux/search/pagecache_pseudo_fs.hpp"

#include "linux/search/pagecache_reports.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <unordered_map>

namespace orvik::linux {

bool is_pseudo_superblock(const SuperblockFacts& facts)
{
    return facts.bdev_read && !facts.has_bdev && facts.regulars != 0 && facts.empty_ops == facts.regulars;
}

std::unordered_set<std::uint64_t> find_pseudo_superblocks(const KernelView& view, std::span<const CachedInode> inodes)
{
    std::unordered_set<std::uint64_t> out;
    if (!view.symbols)
        return out;
    const KRead<std::uint64_t> empty_aops = symbol_address(view, "empty_aops");
    const auto s_bdev = offset_of(view, "super_block", "s_bdev");
    const auto i_data = offset_of(view, "inode", "i_data");
    const auto a_ops = offset_of(view, "address_space", "a_ops");
    if (!empty_aops || !s_bdev || !i_data || !a_ops)
        return out;
    std::unordered_map<std::uint64_t, SuperblockFacts> facts;
    for (const CachedInode& inode : inodes) {
        if (inode.sb_va == 0)
            continue;
        auto [it, fresh] = facts.try_emplace(inode.sb_va);
        SuperblockFacts& f = it->second;
        if (fresh) {
            const std::optional<std::uint64_t> bdev = kva_read_u64(view, inode.sb_va + *s_bdev);
            f.bdev_read = bdev.has_value();
            f.has_bdev = bdev.value_or(0) != 0;
        }
        if (!f.bdev_read || f.has_bdev || !is_regular(inode))
            continue;
        const std::optional<std::uint64_t> ops = kva_read_u64(view, inode.inode_va + *i_data + *a_ops);
        if (!ops)
            continue;
        ++f.regulars;
        f.empty_ops += *ops == *empty_aops ? 1 : 0;
    }
    for (const auto& [sb, f] : facts)
        if (is_pseudo_superblock(f))
            out.insert(sb);
    return out;
}

bool is_pseudo_fs_inode(const CachedInode& inode, const std::unordered_set<std::uint64_t>& pseudo)
{
    return pseudo.contains(inode.sb_va) || pagecache_path_is_pseudo_fs(inode.fs);
}

} // namespace orvik::linux
