#pragma once
// The structure offsets the page-cache walk and the file recovery share:
// where the inode, its super block, its page-cache mapping and the xarray
// nodes keep the fields they read. Resolved from the ISF through the typed
// layer once per walk or recovery.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

struct PageCacheLayout {
    std::uint64_t sb_list = 0;      // super_block.s_list
    std::uint64_t sb_inodes = 0;    // super_block.s_inodes
    std::uint64_t sb_type = 0;      // super_block.s_type
    std::uint64_t sb_id = 0;        // super_block.s_id
    std::uint64_t sb_root = 0;      // super_block.s_root
    std::uint64_t i_mode = 0;       // inode.i_mode
    std::uint64_t i_sb = 0;         // inode.i_sb
    std::uint64_t i_mapping = 0;    // inode.i_mapping
    std::uint64_t i_ino = 0;        // inode.i_ino
    std::uint64_t i_size = 0;       // inode.i_size
    std::uint64_t i_state = 0;      // inode.i_state
    std::uint64_t i_sb_list = 0;    // inode.i_sb_list
    std::uint64_t i_dentry = 0;     // inode.i_dentry
    std::uint64_t i_data = 0;       // inode.i_data
    std::uint64_t as_i_pages = 0;   // address_space.i_pages
    std::uint64_t as_nrpages = 0;   // address_space.nrpages
    std::uint64_t xa_head = 0;      // xarray.xa_head
    std::uint64_t xa_node_shift = 0; // xa_node.shift
    std::uint64_t xa_node_slots = 0; // xa_node.slots
    std::uint64_t xa_node_offset = 0; // xa_node.offset
    std::uint64_t fst_name = 0;     // file_system_type.name
    // Optional members: 0 (and the flag false) when the ISF lacks them.
    std::uint64_t i_hash = 0;       // inode.i_hash
    bool has_nlink = false;
    std::uint64_t i_nlink = 0;      // inode.__i_nlink (or i_nlink)
    bool ok = false;
    // The first required member the ISF lacks ("type.member"), when !ok.
    std::string missing;
};

// Resolves the layout; on a miss `ok` is false and `missing` names the
// member. Logs nothing (callers word their own warning).
PageCacheLayout resolve_pagecache_layout(const KernelView& view);

} // namespace orvik::linux
