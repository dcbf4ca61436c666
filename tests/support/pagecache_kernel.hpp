#pragma once
// A synthetic kernel with a page cache for tests of the page-cache walk,
// file recovery and the /fs tree: super blocks on `super_blocks`, inodes on
// their super block's list (and, when asked, in the inode hash table),
// dentries with names and parents, one root mount in init_task's mount
// namespace, and page-cache xarrays whose entries are page descriptors in a
// vmemmap array at `vmemmap_base`.
//
//   PageCacheKernel pk;
//   auto sb = pk.add_super_block("ext4");
//   auto etc = pk.add_dentry(pk.add_inode(sb, 2, 040755, 4096), pk.root_dentry(sb), "etc");
//   auto passwd = pk.add_inode(sb, 12, 0100644, 5);
//   pk.add_dentry(passwd, etc, "passwd");
//   pk.set_pages(passwd, {{0, "root\n"}});
//   auto engine = pk.make_engine();

#include "tests/support/synthetic_kernel.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik {
class Engine;
}

namespace tarvelin::test {

class PageCacheKernel {
public:
    static constexpr std::uint64_t kVmemmapBase = 0xffffea0000000000ULL;

    explicit PageCacheKernel(std::uint64_t memory_size = 64ULL << 20);

    SyntheticKernel& kernel() { return kernel_; }
    SyntheticIsf& isf() { return kernel_.isf(); }

    // A super block of file-system type `fs_name` (empty: the type's name
    // pointer is 0) with s_id `id`, linked on super_blocks, with a root
    // directory inode and dentry; the first one made is mounted as the
    // namespace root.
    std::uint64_t add_super_block(const std::string& fs_name, const std::string& id = "sbid");
    std::uint64_t root_dentry(std::uint64_t sb) const { return roots_.at(sb); }

    // The namespace's root mount (of the first super block made).
    std::uint64_t root_mount() const { return root_mount_; }
    // A mount of `sb` showing `root` (a dentry of it), mounted on
    // `mountpoint` of the mount `parent`, last on the parent's list of
    // children; returns the struct mount.
    std::uint64_t add_mount(std::uint64_t sb, std::uint64_t root, std::uint64_t parent, std::uint64_t mountpoint);

    // An inode on `sb`'s inode list; at `at` when given (inside a larger
    // structure, zeroed and kInodeSize bytes long), else allocated.
    std::uint64_t add_inode(std::uint64_t sb, std::uint64_t ino, std::uint16_t mode, std::uint64_t size,
                            std::uint64_t at = 0);
    static constexpr std::uint64_t kInodeSize = 0x300;
    // Puts the inode into the hash table (made on first use, 2^shift buckets).
    void hash_inode(std::uint64_t inode, std::uint32_t shift = 4);
    // A dentry named `name` under `parent` (on its d_subdirs list) that is
    // the inode's alias.
    std::uint64_t add_dentry(std::uint64_t inode, std::uint64_t parent, const std::string& name);

    // Page-cache pages: index -> content (at most 4096 bytes each, rest
    // zero). Sets nrpages. A single page 0 is stored as the head itself.
    void set_pages(std::uint64_t inode, const std::map<std::uint64_t, std::string>& pages);
    // The page descriptor (vmemmap entry) of a physical page.
    static std::uint64_t descriptor(std::uint64_t pa) { return kVmemmapBase + (pa >> 12) * 64; }
    // Raw xarray head (for damaged trees).
    void set_xa_head(std::uint64_t inode, std::uint64_t head);
    // An xa_node with `shift`; returns its VA (use VA | 2 as an entry).
    std::uint64_t add_xa_node(std::uint8_t shift, const std::vector<std::pair<unsigned, std::uint64_t>>& slots);

    void set_i_link(std::uint64_t inode, const std::string& text);
    void set_state(std::uint64_t inode, std::uint32_t state);
    void set_nlink(std::uint64_t inode, std::uint32_t nlink);

    std::unique_ptr<orvik::Engine> make_engine() const;

    // ISF offsets used by the fixture.
    std::uint64_t off(const std::string& type, const std::string& field) const { return kernel_.off(type, field); }

private:
    std::uint64_t page_for(const std::string& content);
    void setup_isf();

    SyntheticKernel kernel_;
    std::uint64_t super_blocks_ = 0;
    std::vector<std::uint64_t> sb_list_;
    std::map<std::uint64_t, std::uint64_t> roots_;
    std::map<std::uint64_t, std::vector<std::uint64_t>> sb_inodes_;
    std::uint64_t root_mount_ = 0;
    std::uint64_t hash_table_ = 0;
    std::uint32_t hash_shift_ = 0;
};

} // namespace tarvelin::test
