// The cached-inode walk on a synthetic kernel: the hash table and the super
// blocks' lists, names and paths, and damaged lists that must end.

#include "linux/search/pagecache_inodes.hpp"
#include "vfs/engine.hpp"
#include "tests/support/pagecache_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

using namespace tarvelin::test;
using orvik::linux::CachedInode;
using orvik::linux::enumerate_cached_inodes;

namespace {

std::map<std::uint64_t, CachedInode> by_address(const std::vector<CachedInode>& inodes)
{
    std::map<std::uint64_t, CachedInode> out;
    for (const CachedInode& i : inodes)
        out.emplace(i.inode_va, i);
    return out;
}

} // namespace

TEST(PageCacheWalk, SuperBlockListsGiveNamesAndPaths)
{
    PageCacheKernel pk;
    const auto root = pk.add_super_block("ext4", "vda");
    const auto etc_inode = pk.add_inode(root, 11, 040755, 4096);
    const auto etc = pk.add_dentry(etc_inode, pk.root_dentry(root), "etc");
    const auto passwd = pk.add_inode(root, 12, 0100644, 5);
    pk.add_dentry(passwd, etc, "passwd");
    pk.set_pages(passwd, {{0, "root\n"}});
    const auto nameless = pk.add_super_block("", "sda1");
    const auto orphan = pk.add_inode(nameless, 7, 0100600, 10);

    auto engine = pk.make_engine();
    const auto found = by_address(enumerate_cached_inodes(engine->view()));
    ASSERT_EQ(found.count(passwd), 1U);
    const CachedInode& p = found.at(passwd);
    EXPECT_EQ(p.fs, "ext4");
    EXPECT_EQ(p.path, "/etc/passwd");
    EXPECT_EQ(p.ino, 12U);
    EXPECT_EQ(p.size, 5U);
    EXPECT_EQ(p.mode, 0100644);
    EXPECT_EQ(p.nrpages, 1U);
    EXPECT_EQ(p.sb_va, root);
    EXPECT_FALSE(p.unlinked);
    EXPECT_EQ(found.at(etc_inode).path, "/etc");
    // No type name: the super block's s_id; no dentry: no path.
    EXPECT_EQ(found.at(orphan).fs, "sda1");
    EXPECT_EQ(found.at(orphan).path, "");
}

TEST(PageCacheWalk, HashTableThenUnhashedInodesOnce)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("rootfs");
    const auto hashed = pk.add_inode(sb, 20, 0100644, 1);
    const auto hashed_too = pk.add_inode(sb, 36, 0100644, 1); // same bucket as 20 with 16 buckets
    const auto unhashed = pk.add_inode(sb, 21, 0100644, 1);
    pk.hash_inode(hashed);
    pk.hash_inode(hashed_too);
    pk.set_nlink(unhashed, 0);

    auto engine = pk.make_engine();
    const auto inodes = enumerate_cached_inodes(engine->view());
    // Hashed ones first, then the rest of the super block's list, each once.
    ASSERT_GE(inodes.size(), 3U);
    EXPECT_TRUE((inodes[0].inode_va == hashed_too && inodes[1].inode_va == hashed));
    for (const auto va : {hashed, hashed_too, unhashed})
        EXPECT_EQ(std::count_if(inodes.begin(), inodes.end(), [&](const CachedInode& i) { return i.inode_va == va; }),
                  1);
    EXPECT_TRUE(by_address(inodes).at(unhashed).unlinked);
}

TEST(PageCacheWalk, MissingLayoutGivesNothing)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    pk.add_inode(sb, 5, 0100644, 1);
    pk.isf().remove_field("xa_node", "offset");
    auto engine = pk.make_engine();
    EXPECT_TRUE(enumerate_cached_inodes(engine->view()).empty());
}

TEST(PageCacheWalk, DamagedListsEnd)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto a = pk.add_inode(sb, 5, 0100644, 1);
    const auto b = pk.add_inode(sb, 6, 0100644, 1);
    const auto c = pk.add_inode(sb, 7, 0100644, 1);
    // b's next points back at a: a loop that never reaches the head.
    pk.kernel().write_u64(b + pk.off("inode", "i_sb_list"), a + pk.off("inode", "i_sb_list"));
    // A hash chain that points at itself, and a bucket pointing outside memory.
    pk.hash_inode(a);
    pk.kernel().write_u64(a + pk.off("inode", "i_hash"), a + pk.off("inode", "i_hash"));
    pk.hash_inode(c);
    pk.kernel().write_u64(c + pk.off("inode", "i_hash"), 0xffff8fffffff0000ULL);
    // A dentry whose parent chain loops without reaching a root.
    const auto d1 = pk.add_dentry(b, pk.root_dentry(sb), "x");
    const auto d2 = pk.add_dentry(c, d1, "y");
    pk.kernel().write_u64(d1 + pk.off("dentry", "d_parent"), d2);

    auto engine = pk.make_engine();
    const auto found = by_address(enumerate_cached_inodes(engine->view()));
    EXPECT_EQ(found.count(a), 1U);
    EXPECT_EQ(found.count(b), 1U);
    EXPECT_EQ(found.count(c), 1U);
    // The climb stops at its budget of 256 dentries, and a path cut there
    // is no path.
    EXPECT_EQ(found.at(c).path, "");
    EXPECT_NE(found.at(c).path_damage.find("dentry chain longer than 256 entries"), std::string::npos)
        << found.at(c).path_damage;
}

TEST(PageCacheWalk, WithoutSuperBlocksTheDentryTreeIsWalked)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto etc_inode = pk.add_inode(sb, 11, 040755, 4096);
    const auto etc = pk.add_dentry(etc_inode, pk.root_dentry(sb), "etc");
    const auto passwd = pk.add_inode(sb, 12, 0100644, 5);
    pk.add_dentry(passwd, etc, "passwd");
    const auto hidden = pk.add_inode(sb, 13, 0100644, 5); // on no dentry
    pk.isf().remove_symbol("super_blocks");

    auto engine = pk.make_engine();
    const auto found = by_address(enumerate_cached_inodes(engine->view()));
    EXPECT_EQ(found.count(etc_inode), 1U);
    ASSERT_EQ(found.count(passwd), 1U);
    EXPECT_EQ(found.at(passwd).path, "/etc/passwd");
    EXPECT_EQ(found.at(passwd).fs, "ext4");
    EXPECT_EQ(found.count(hidden), 0U);
}
