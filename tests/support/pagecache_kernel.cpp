#include "tests/support/pagecache_kernel.hpp"

#include "vfs/engine.hpp"

#include <stdexcept>

namespace tarvelin::test {

namespace {
using I = SyntheticIsf;
}

PageCacheKernel::PageCacheKernel(std::uint64_t memory_size)
    : kernel_(SyntheticKernel::Layout{.memory_size = memory_size})
{
    setup_isf();
}

void PageCacheKernel::setup_isf()
{
    SyntheticIsf& isf = kernel_.isf();
    isf.set_type("hlist_head", 8);
    isf.set_field("hlist_head", "first", 0, I::kPointer);
    isf.set_type("hlist_node", 16);
    isf.set_field("hlist_node", "next", 0, I::kPointer);
    isf.set_field("hlist_node", "pprev", 8, I::kPointer);

    isf.set_type("file_system_type", 0x40);
    isf.set_field("file_system_type", "name", 0, I::kPointer);

    isf.set_type("super_block", 0x600);
    isf.set_field("super_block", "s_list", 0, I::struct_type("list_head"));
    isf.set_field("super_block", "s_type", 0x28, I::pointer_to("file_system_type"));
    isf.set_field("super_block", "s_root", 0x68, I::pointer_to("dentry"));
    isf.set_field("super_block", "s_id", 0x3c8, I::char_array(32));
    isf.set_field("super_block", "s_inodes", 0x588, I::struct_type("list_head"));

    isf.set_type("xarray", 0x10);
    isf.set_field("xarray", "xa_head", 8, I::kPointer);
    isf.set_type("address_space", 0xc0);
    isf.set_field("address_space", "i_pages", 8, I::struct_type("xarray"));
    isf.set_field("address_space", "nrpages", 0x80, I::kU64);
    isf.set_type("xa_node", 0x240);
    isf.set_field("xa_node", "shift", 0, R"({"kind": "base", "name": "unsigned char"})");
    isf.set_field("xa_node", "offset", 1, R"({"kind": "base", "name": "unsigned char"})");
    isf.set_field("xa_node", "slots", 0x28, I::kPointer);

    isf.set_type("inode", kInodeSize);
    isf.set_field("inode", "i_mode", 0, R"({"kind": "base", "name": "short unsigned int"})");
    isf.set_field("inode", "i_sb", 0x28, I::pointer_to("super_block"));
    isf.set_field("inode", "i_mapping", 0x30, I::pointer_to("address_space"));
    isf.set_field("inode", "i_ino", 0x40, I::kU64);
    isf.set_field("inode", "__i_nlink", 0x48, I::kU32);
    isf.set_field("inode", "i_size", 0x50, I::kU64);
    isf.set_field("inode", "i_atime", 0x58, I::kU64);
    isf.set_field("inode", "i_mtime", 0x68, I::kU64);
    isf.set_field("inode", "i_ctime", 0x78, I::kU64);
    isf.set_field("inode", "i_state", 0x98, I::kU64);
    isf.set_field("inode", "i_hash", 0xd8, I::struct_type("hlist_node"));
    isf.set_field("inode", "i_sb_list", 0x118, I::struct_type("list_head"));
    isf.set_field("inode", "i_dentry", 0x150, I::struct_type("hlist_head"));
    isf.set_field("inode", "i_link", 0x160, I::kPointer);
    isf.set_field("inode", "i_data", 0x178, I::struct_type("address_space"));

    isf.set_type("qstr", 0x10);
    isf.set_field("qstr", "len", 4, I::kU32);
    isf.set_field("qstr", "name", 8, I::kPointer);
    isf.set_type("dentry", 0xc0);
    isf.set_field("dentry", "d_parent", 0x18, I::pointer_to("dentry"));
    isf.set_field("dentry", "d_name", 0x20, I::struct_type("qstr"));
    isf.set_field("dentry", "d_inode", 0x30, I::pointer_to("inode"));
    isf.set_field("dentry", "d_iname", 0x38, I::char_array(32));
    isf.set_field("dentry", "d_child", 0x90, I::struct_type("list_head"));
    isf.set_field("dentry", "d_subdirs", 0xa0, I::struct_type("list_head"));
    isf.set_field("dentry", "d_u", 0xb0, I::struct_type("hlist_node"));

    isf.set_type("vfsmount", 0x20);
    isf.set_field("vfsmount", "mnt_root", 0, I::pointer_to("dentry"));
    isf.set_field("vfsmount", "mnt_sb", 8, I::pointer_to("super_block"));
    isf.set_type("mount", 0x140);
    isf.set_field("mount", "mnt_parent", 0x10, I::pointer_to("mount"));
    isf.set_field("mount", "mnt_mountpoint", 0x18, I::pointer_to("dentry"));
    isf.set_field("mount", "mnt", 0x20, I::struct_type("vfsmount"));
    isf.set_field("mount", "mnt_mounts", 0x58, I::struct_type("list_head"));
    isf.set_field("mount", "mnt_child", 0x68, I::struct_type("list_head"));
    isf.set_type("nsproxy", 0x40);
    isf.set_field("nsproxy", "mnt_ns", 0x18, I::kPointer);
    isf.set_type("mnt_namespace", 0x80);
    isf.set_field("mnt_namespace", "root", 0x10, I::pointer_to("mount"));
    isf.set_field("task_struct", "nsproxy", 0x300, I::pointer_to("nsproxy"));

    super_blocks_ = kernel_.add_image_symbol("super_blocks", 16, I::struct_type("list_head"));
    kernel_.init_list_head(super_blocks_);
    const std::uint64_t vmemmap = kernel_.add_image_symbol("vmemmap_base", 8, I::kU64);
    kernel_.write_u64(vmemmap, kVmemmapBase);

    // init_task -> nsproxy -> mnt_namespace (root filled by the first super block).
    const std::uint64_t nsproxy = kernel_.alloc(0x40);
    const std::uint64_t ns = kernel_.alloc(0x80);
    kernel_.write_u64(kernel_.init_task_va() + off("task_struct", "nsproxy"), nsproxy);
    kernel_.write_u64(nsproxy + off("nsproxy", "mnt_ns"), ns);
    root_mount_ = kernel_.alloc(0x140);
    kernel_.write_u64(ns + off("mnt_namespace", "root"), root_mount_);
    kernel_.write_u64(root_mount_ + off("mount", "mnt_parent"), root_mount_);
    kernel_.init_list_head(root_mount_ + off("mount", "mnt_mounts"));
}

std::uint64_t PageCacheKernel::add_super_block(const std::string& fs_name, const std::string& id)
{
    const std::uint64_t sb = kernel_.alloc(0x600);
    const std::uint64_t type = kernel_.alloc(0x40);
    if (!fs_name.empty()) {
        const std::uint64_t name = kernel_.alloc(64);
        kernel_.write_str(name, fs_name, 64);
        kernel_.write_u64(type + off("file_system_type", "name"), name);
    }
    kernel_.write_u64(sb + off("super_block", "s_type"), type);
    kernel_.write_str(sb + off("super_block", "s_id"), id, 32);
    kernel_.init_list_head(sb + off("super_block", "s_inodes"));
    sb_list_.push_back(sb + off("super_block", "s_list"));
    kernel_.link_list(super_blocks_, sb_list_);

    // Root directory and its dentry (its own parent).
    const std::uint64_t root_inode = add_inode(sb, 2, 040755, 4096);
    const std::uint64_t dentry = kernel_.alloc(0xc0);
    kernel_.write_u64(dentry + off("dentry", "d_parent"), dentry);
    kernel_.write_u64(dentry + off("dentry", "d_inode"), root_inode);
    kernel_.write_str(dentry + off("dentry", "d_iname"), "/", 32);
    kernel_.init_list_head(dentry + off("dentry", "d_subdirs"));
    kernel_.write_u64(root_inode + off("inode", "i_dentry"), dentry + off("dentry", "d_u"));
    kernel_.write_u64(sb + off("super_block", "s_root"), dentry);
    roots_[sb] = dentry;
    if (roots_.size() == 1) {
        const std::uint64_t vfs = root_mount_ + off("mount", "mnt");
        kernel_.write_u64(vfs + off("vfsmount", "mnt_root"), dentry);
        kernel_.write_u64(vfs + off("vfsmount", "mnt_sb"), sb);
    }
    return sb;
}

std::uint64_t PageCacheKernel::add_mount(std::uint64_t sb, std::uint64_t root, std::uint64_t parent,
                                         std::uint64_t mountpoint)
{
    const std::uint64_t m = kernel_.alloc(0x140);
    const std::uint64_t vfs = m + off("mount", "mnt");
    kernel_.write_u64(vfs + off("vfsmount", "mnt_root"), root);
    kernel_.write_u64(vfs + off("vfsmount", "mnt_sb"), sb);
    kernel_.write_u64(m + off("mount", "mnt_parent"), parent);
    kernel_.write_u64(m + off("mount", "mnt_mountpoint"), mountpoint);
    kernel_.init_list_head(m + off("mount", "mnt_mounts"));
    kernel_.list_add_tail(parent + off("mount", "mnt_mounts"), m + off("mount", "mnt_child"));
    return m;
}

std::uint64_t PageCacheKernel::add_inode(std::uint64_t sb, std::uint64_t ino, std::uint16_t mode, std::uint64_t size,
                                         std::uint64_t at)
{
    const std::uint64_t inode = at != 0 ? at : kernel_.alloc(kInodeSize);
    kernel_.write(inode + off("inode", "i_mode"), &mode, 2);
    kernel_.write_u64(inode + off("inode", "i_sb"), sb);
    kernel_.write_u64(inode + off("inode", "i_mapping"), inode + off("inode", "i_data"));
    kernel_.write_u64(inode + off("inode", "i_ino"), ino);
    kernel_.write_u32(inode + off("inode", "__i_nlink"), 1);
    kernel_.write_u64(inode + off("inode", "i_size"), size);
    auto& list = sb_inodes_[sb];
    list.push_back(inode + off("inode", "i_sb_list"));
    kernel_.link_list(sb + off("super_block", "s_inodes"), list);
    return inode;
}

void PageCacheKernel::hash_inode(std::uint64_t inode, std::uint32_t shift)
{
    if (hash_table_ == 0) {
        hash_shift_ = shift;
        hash_table_ = kernel_.alloc(8ULL << shift, 4096);
        const std::uint64_t table_sym = kernel_.add_image_symbol("inode_hashtable", 8, I::kPointer);
        kernel_.write_u64(table_sym, hash_table_);
        const std::uint64_t shift_sym = kernel_.add_image_symbol("i_hash_shift", 4, I::kU32);
        kernel_.write_u32(shift_sym, shift);
    }
    // Bucket by inode number; pushed at the chain's front.
    const std::uint64_t bucket = hash_table_ + 8 * (kernel_.read_u64(inode + off("inode", "i_ino")) &
                                                     ((1ULL << hash_shift_) - 1));
    const std::uint64_t node = inode + off("inode", "i_hash");
    kernel_.write_u64(node, kernel_.read_u64(bucket));
    kernel_.write_u64(bucket, node);
}

std::uint64_t PageCacheKernel::add_dentry(std::uint64_t inode, std::uint64_t parent, const std::string& name)
{
    const std::uint64_t dentry = kernel_.alloc(0xc0);
    const std::uint64_t text = kernel_.alloc(name.size() + 1);
    kernel_.write(text, name.data(), name.size());
    kernel_.write_u64(dentry + off("dentry", "d_parent"), parent);
    kernel_.write_u32(dentry + off("dentry", "d_name") + off("qstr", "len"), static_cast<std::uint32_t>(name.size()));
    kernel_.write_u64(dentry + off("dentry", "d_name") + off("qstr", "name"), text);
    kernel_.write_u64(dentry + off("dentry", "d_inode"), inode);
    kernel_.write_u64(inode + off("inode", "i_dentry"), dentry + off("dentry", "d_u"));
    kernel_.init_list_head(dentry + off("dentry", "d_subdirs"));
    if (parent != 0 && parent != dentry)
        kernel_.list_add_tail(parent + off("dentry", "d_subdirs"), dentry + off("dentry", "d_child"));
    return dentry;
}

std::uint64_t PageCacheKernel::page_for(const std::string& content)
{
    if (content.size() > 4096)
        throw std::logic_error("PageCacheKernel: page content over 4096 bytes");
    const std::uint64_t pa = kernel_.alloc_pa(4096, 4096);
    kernel_.memory().write(pa, content.data(), content.size());
    return pa;
}

std::uint64_t PageCacheKernel::add_xa_node(std::uint8_t shift, const std::vector<std::pair<unsigned, std::uint64_t>>& slots)
{
    const std::uint64_t node = kernel_.alloc(0x240, 64);
    kernel_.write(node + off("xa_node", "shift"), &shift, 1);
    for (const auto& [i, entry] : slots)
        kernel_.write_u64(node + off("xa_node", "slots") + 8ULL * i, entry);
    return node;
}

void PageCacheKernel::set_xa_head(std::uint64_t inode, std::uint64_t head)
{
    kernel_.write_u64(inode + off("inode", "i_data") + off("address_space", "i_pages") + off("xarray", "xa_head"), head);
}

void PageCacheKernel::set_pages(std::uint64_t inode, const std::map<std::uint64_t, std::string>& pages)
{
    kernel_.write_u64(inode + off("inode", "i_data") + off("address_space", "nrpages"), pages.size());
    if (pages.empty()) {
        set_xa_head(inode, 0);
        return;
    }
    if (pages.size() == 1 && pages.begin()->first == 0) {
        set_xa_head(inode, descriptor(page_for(pages.begin()->second)));
        return;
    }
    std::uint64_t top = pages.rbegin()->first;
    // Levels of 64 slots, enough for the highest index.
    int levels = 1;
    while (levels < 11 && (top >> (6 * levels)) != 0)
        ++levels;
    // Built bottom-up: leaf groups, then their parents.
    std::map<std::uint64_t, std::vector<std::pair<unsigned, std::uint64_t>>> groups;
    for (const auto& [index, content] : pages)
        groups[index >> 6].push_back({static_cast<unsigned>(index & 63), descriptor(page_for(content))});
    for (int level = 0; level < levels; ++level) {
        std::map<std::uint64_t, std::vector<std::pair<unsigned, std::uint64_t>>> parents;
        for (const auto& [prefix, slots] : groups) {
            const std::uint64_t node = add_xa_node(static_cast<std::uint8_t>(6 * level), slots) | 2;
            parents[prefix >> 6].push_back({static_cast<unsigned>(prefix & 63), node});
        }
        if (level + 1 == levels) {
            set_xa_head(inode, parents.begin()->second.front().second);
            return;
        }
        groups = std::move(parents);
    }
}

void PageCacheKernel::set_i_link(std::uint64_t inode, const std::string& text)
{
    const std::uint64_t at = kernel_.alloc(8192, 4096);
    kernel_.write(at, text.data(), text.size());
    kernel_.write_u64(inode + off("inode", "i_link"), at);
}

void PageCacheKernel::set_state(std::uint64_t inode, std::uint32_t state)
{
    kernel_.write_u64(inode + off("inode", "i_state"), state);
}

void PageCacheKernel::set_nlink(std::uint64_t inode, std::uint32_t nlink)
{
    kernel_.write_u32(inode + off("inode", "__i_nlink"), nlink);
}

std::unique_ptr<orvik::Engine> PageCacheKernel::make_engine() const { return kernel_.make_engine(); }

} // namespace tarvelin::test
