#include "linux/search/pagecache_layout.hpp"

#include "symbols/kernel_object.hpp"

#include <optional>
#include <string_view>

namespace orvik::linux {

PageCacheLayout resolve_pagecache_layout(const KernelView& view)
{
    PageCacheLayout out;
    struct Want {
        std::string_view type;
        std::string_view member;
        std::uint64_t PageCacheLayout::*slot;
    };
    static constexpr Want kRequired[] = {
        {"super_block", "s_list", &PageCacheLayout::sb_list},
        {"super_block", "s_inodes", &PageCacheLayout::sb_inodes},
        {"super_block", "s_type", &PageCacheLayout::sb_type},
        {"super_block", "s_id", &PageCacheLayout::sb_id},
        {"super_block", "s_root", &PageCacheLayout::sb_root},
        {"inode", "i_mode", &PageCacheLayout::i_mode},
        {"inode", "i_sb", &PageCacheLayout::i_sb},
        {"inode", "i_mapping", &PageCacheLayout::i_mapping},
        {"inode", "i_ino", &PageCacheLayout::i_ino},
        {"inode", "i_size", &PageCacheLayout::i_size},
        {"inode", "i_state", &PageCacheLayout::i_state},
        {"inode", "i_sb_list", &PageCacheLayout::i_sb_list},
        {"inode", "i_dentry", &PageCacheLayout::i_dentry},
        {"inode", "i_data", &PageCacheLayout::i_data},
        {"address_space", "i_pages", &PageCacheLayout::as_i_pages},
        {"address_space", "nrpages", &PageCacheLayout::as_nrpages},
        {"xarray", "xa_head", &PageCacheLayout::xa_head},
        {"xa_node", "shift", &PageCacheLayout::xa_node_shift},
        {"xa_node", "slots", &PageCacheLayout::xa_node_slots},
        {"xa_node", "offset", &PageCacheLayout::xa_node_offset},
        {"file_system_type", "name", &PageCacheLayout::fst_name},
    };
    for (const Want& want : kRequired) {
        const std::optional<StructLayout> layout = find_layout(view, want.type);
        const std::optional<std::uint64_t> off = layout ? layout->offset(want.member) : std::nullopt;
        if (!off) {
            out.missing = layout ? std::string(want.type) + "." + std::string(want.member) : std::string(want.type);
            return out;
        }
        out.*want.slot = *off;
    }
    out.ok = true;
    if (const std::optional<StructLayout> inode = find_layout(view, "inode")) {
        out.i_hash = inode->offset("i_hash").value_or(0);
        std::optional<std::uint64_t> nlink = inode->offset("__i_nlink");
        if (!nlink)
            nlink = inode->offset("i_nlink");
        if (nlink) {
            out.has_nlink = true;
            out.i_nlink = *nlink;
        }
    }
    return out;
}

} // namespace orvik::linux
