// /fs and /files built from a catalogue of cached inodes over a synthetic
// kernel: placement (names shown as they are or escaped), rewriting,
// precedence, the by-ino names, the texts for
// missing content, and sizes that equal what a read returns.

#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "vfs/cached_file_node.hpp"
#include "vfs/engine.hpp"
#include "vfs/page_cache_tree.hpp"
#include "tests/support/pagecache_kernel.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/tree_export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace tarvelin::test;
using orvik::linux::CachedInode;
using orvik::vfs::NodePtr;

namespace {

std::string read_all(const NodePtr& node)
{
    // Sized first, as a listing does, then read.
    const std::uint64_t size = node->size();
    std::string out(size + 100, '\0');
    out.resize(node->read(0, out.data(), out.size()));
    EXPECT_EQ(size, out.size()) << node->name;
    return out;
}

CachedInode rec(std::uint64_t va, std::uint64_t ino, std::uint16_t mode, std::uint64_t size, std::uint64_t nrpages,
                std::string fs, std::string path)
{
    CachedInode c;
    c.inode_va = va;
    c.ino = ino;
    c.mode = mode;
    c.size = size;
    c.nrpages = nrpages;
    c.fs = std::move(fs);
    c.path = std::move(path);
    return c;
}

std::vector<std::string> names(const NodePtr& dir)
{
    std::vector<std::string> out;
    for (const auto& e : dir->list())
        out.push_back(e.name);
    return out;
}

} // namespace

TEST(TreesPageCache, PlacementAndContent)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto passwd = pk.add_inode(sb, 12, 0100644, 5);
    pk.set_pages(passwd, {{0, "root\n"}});
    const auto weak = pk.add_inode(sb, 13, 0100644, 5); // same path, nothing cached
    const auto strong = pk.add_inode(sb, 14, 0100644, 3);
    pk.set_pages(strong, {{0, "new"}});
    const auto gone = pk.add_inode(sb, 15, 0100644, 100); // its page lies outside the dump
    pk.set_xa_head(gone, PageCacheKernel::descriptor((1ULL << 40) + (64ULL << 20)));
    const auto link = pk.add_inode(sb, 16, 0120777, 6);
    pk.set_i_link(link, "../lib");
    const auto deleted = pk.add_inode(sb, 17, 0100600, 4);
    pk.set_pages(deleted, {{0, "gone"}});
    const auto anon = pk.add_inode(sb, 18, 0100600, 4);
    pk.set_pages(anon, {{0, "anon"}});
    auto engine = pk.make_engine();

    CachedInode del = rec(deleted, 17, 0100600, 4, 1, "tmpfs", "/tmp/x");
    del.unlinked = true;
    const std::vector<CachedInode> inodes = {
        rec(passwd, 12, 0100644, 5, 1, "ext4", "/root/etc/passwd"),
        rec(weak, 13, 0100644, 5, 0, "ext4", "/var/a"),
        rec(strong, 14, 0100644, 3, 1, "ext4", "/var/a"),
        rec(gone, 15, 0100644, 100, 1, "ext4", "/var/gone"),
        rec(0x1000, 19, 0100644, 4096, 0, "ext4", "/var/meta"),
        rec(link, 16, 0120777, 6, 0, "ext4", "/lib64"),
        del,
        rec(anon, 18, 0100600, 4, 1, "ext/4", "(null)"),
        rec(anon, 20, 0100600, 4, 1, "", "etc/rel"),
        rec(0x2000, 21, 0100644, 10, 1, "proc", "/proc/x"),
        rec(0x3000, 22, 040755, 0, 0, "ext4", "/var/d"),
        rec(passwd, 23, 0100644, 5, 1, "ext4", "/var/d"), // a directory holds the path
        rec(0x4000, 24, 020666, 0, 0, "ext4", "/var/dev"), // a device: nowhere
        rec(0x5000, 25, 0100644, 1, 0, "ext4", "/var/bad:name"),
        rec(0x6000, 26, 0100644, 1, 0, "ext4", "/root/tmp/x"),
        rec(0x7000, 27, 0100644, 1, 0, "ext4", "/var/../../etc/shadow"),
        rec(0x8000, 28, 0100644, 1, 0, "ext4", "/var/new\nline"),
        rec(0x9000, 29, 040755, 0, 0, "ext4", "/var/x\x01y/z"),
    };
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine, inodes);
    const NodePtr fs = dirs.fs;
    const NodePtr files = dirs.files;

    EXPECT_EQ(read_all(orvik::vfs::resolve(fs, "etc/passwd")), "root\n");
    EXPECT_EQ(read_all(orvik::vfs::resolve(fs, "var/a")), "new");
    const std::string unreadable = read_all(orvik::vfs::resolve(fs, "var/gone"));
    EXPECT_EQ(unreadable.rfind("unavailable: inode metadata was recovered for this file", 0), 0U);
    EXPECT_NE(unreadable.find("\ncached_pages: 1\ncopied_pages: 0\ndropped_pages: 1\nnonzero_bytes: 0\n"),
              std::string::npos);
    const std::string meta = read_all(orvik::vfs::resolve(fs, "var/meta"));
    EXPECT_NE(meta.find("path: /var/meta\nfilesystem: ext4\ninode: 19\nlogical_size: 4096 bytes\ncached_pages: 0\n"),
              std::string::npos);
    EXPECT_EQ(read_all(orvik::vfs::resolve(fs, "lib64")), "../lib\n");
    EXPECT_EQ(orvik::vfs::resolve(fs, "var/d")->kind, orvik::vfs::NodeKind::Directory);
    // The cached file whose path a folder holds is beside it, by its inode.
    EXPECT_EQ(read_all(orvik::vfs::resolve(fs, fmt::format("var/d@{:x}", passwd))), "root\n");
    EXPECT_FALSE(orvik::vfs::resolve(fs, "var/dev"));
    EXPECT_FALSE(orvik::vfs::resolve(fs, "proc"));
    EXPECT_FALSE(orvik::vfs::resolve(fs, "tmp"));
    EXPECT_FALSE(orvik::vfs::resolve(fs, "root"));
    // A name this host can hold is shown as it is; one unsafe to show (a
    // control byte, "..") is one entry by its escaped form.
    EXPECT_NE(read_all(orvik::vfs::resolve(fs, "var/bad:name")).find("path: /var/bad:name\n"), std::string::npos);
    EXPECT_TRUE(orvik::vfs::resolve(fs, "var/\\x2e\\x2e/\\x2e\\x2e/etc/shadow"));
    EXPECT_TRUE(orvik::vfs::resolve(fs, "var/new\\x0aline"));
    EXPECT_EQ(orvik::vfs::resolve(fs, "var/x\\x01y/z")->kind, orvik::vfs::NodeKind::Directory);
    EXPECT_EQ(names(orvik::vfs::resolve(fs, "var")),
              (std::vector<std::string>{"d", "\\x2e\\x2e", "x\\x01y", "a", "gone", "meta", fmt::format("d@{:x}", passwd),
                                        "bad:name", "new\\x0aline"}));
    EXPECT_EQ(names(fs), (std::vector<std::string>{"etc", "var", "lib64"}));

    EXPECT_EQ(names(files), (std::vector<std::string>{"README.txt", "index.txt", "by-ino"}));
    const NodePtr by_ino = orvik::vfs::resolve(files, "by-ino");
    EXPECT_EQ(names(by_ino),
              (std::vector<std::string>{"deleted-tmpfs-17.bin", "orphan-ext_4-18.bin", "orphan-fs-20.bin"}));
    EXPECT_EQ(read_all(orvik::vfs::resolve(by_ino, "deleted-tmpfs-17.bin")), "gone");
    const std::string index = read_all(orvik::vfs::resolve(files, "index.txt"));
    EXPECT_EQ(read_all(orvik::vfs::resolve(files, "README.txt")).size(), 725U);
    // index.txt walks the kernel afresh: there, only the root has a dentry.
    EXPECT_EQ(index.rfind("# 4 orphan inodes", 0), 0U);
}

TEST(TreesPageCache, FreshWalkBuildsTheTree)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("rootfs");
    const auto etc = pk.add_dentry(pk.add_inode(sb, 3, 040755, 0), pk.root_dentry(sb), "etc");
    const auto passwd = pk.add_inode(sb, 4, 0100644, 5);
    pk.add_dentry(passwd, etc, "passwd");
    pk.set_pages(passwd, {{0, "root\n"}});
    const auto held = pk.add_inode(sb, 5, 0100644, 4);
    pk.add_dentry(held, etc, "held");
    pk.set_pages(held, {{0, "held"}});
    pk.set_nlink(held, 0);
    auto engine = pk.make_engine();
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "etc/passwd")), "root\n");
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "etc/held"));
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.files, "by-ino/deleted-rootfs-5.bin")), "held");
    const std::string index = read_all(orvik::vfs::resolve(dirs.files, "index.txt"));
    EXPECT_EQ(index.rfind("# 1 orphan inodes", 0), 0U);
    EXPECT_NE(index.find("deleted (unlinked, still open)"), std::string::npos);
}

// A name holding "/" (or anything else that cannot be shown as it is) is one
// entry, escaped: it never makes directories of its own under /fs, and it
// is under /fs by that escaped form; a name of readable UTF-8 is shown.
TEST(TreesPageCache, NamesHoldingSlashesAreOneEscapedEntry)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("rootfs");
    const auto etc = pk.add_dentry(pk.add_inode(sb, 3, 040755, 0), pk.root_dentry(sb), "etc");
    const auto fake = pk.add_inode(sb, 4, 0100644, 5);
    pk.add_dentry(fake, etc, "a/b");
    pk.set_pages(fake, {{0, "fake\n"}});
    const auto reversed = pk.add_inode(sb, 5, 0100644, 4);
    pk.add_dentry(reversed, etc, "\xe2\x80\xaetxt.exe");
    pk.set_pages(reversed, {{0, "rlo\n"}});
    const auto accented = pk.add_inode(sb, 6, 0100644, 3);
    pk.add_dentry(accented, etc, "caf\xc3\xa9");
    pk.set_pages(accented, {{0, "ok\n"}});
    auto engine = pk.make_engine();

    std::map<std::uint64_t, std::string> paths;
    for (const CachedInode& inode : orvik::linux::enumerate_cached_inodes(engine->view()))
        paths[inode.inode_va] = inode.path;
    EXPECT_EQ(paths[fake], "/etc/a\\x2fb");
    EXPECT_EQ(paths[reversed], "/etc/\\u202etxt.exe");
    EXPECT_EQ(paths[accented], "/etc/caf\xc3\xa9");

    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "etc/a"));
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "etc/a/b"));
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "etc/\xe2\x80\xaetxt.exe"));
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "etc/a\\x2fb")), "fake\n");
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "etc/\\u202etxt.exe")), "rlo\n");
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "etc/caf\xc3\xa9")), "ok\n");
}

// /fs files are read from the page cache a window at a time: sizing makes
// no page map, a read makes one and keeps it in the tree's small cache,
// which holds only the files read last; a hostile size reads as a bounded
// file without holding it.
TEST(TreesPageCache, FilesAreReadByWindowWithABoundedCacheOfPageMaps)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    std::vector<std::uint64_t> inodes;
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto inode = pk.add_inode(sb, 40 + i, 0100644, 4096 + 6);
        pk.set_pages(inode, {{0, std::string(4096, static_cast<char>('a' + i))}, {1, "tail-" + std::to_string(i)}});
        inodes.push_back(inode);
    }
    const auto huge = pk.add_inode(sb, 50, 0100644, 1ULL << 62);
    pk.set_pages(huge, {{0, "start"}});
    auto engine = pk.make_engine();

    auto maps = std::make_shared<orvik::vfs::CachedFileMaps>(1u << 20, 2);
    std::vector<std::shared_ptr<orvik::vfs::CachedFileNode>> nodes;
    for (std::uint64_t i = 0; i < inodes.size(); ++i)
        nodes.push_back(std::make_shared<orvik::vfs::CachedFileNode>(
            "f" + std::to_string(i), *engine, rec(inodes[i], 40 + i, 0100644, 4096 + 6, 2, "ext4", "/f"), maps,
            [] { return orvik::to_bytes("unavailable"); }));
    for (const auto& node : nodes)
        EXPECT_EQ(node->size(), 4096U + 6U);
    EXPECT_EQ(maps->kept_files(), 0U) << "sizing made page maps";
    for (std::uint64_t i = 0; i < nodes.size(); ++i) {
        std::string tail(100, '\0');
        tail.resize(nodes[i]->read(4096, tail.data(), tail.size()));
        EXPECT_EQ(tail, "tail-" + std::to_string(i));
        EXPECT_LE(maps->kept_files(), 2U);
    }
    EXPECT_EQ(maps->kept_pages(), 4U); // the last two files, two pages each
    // A file pushed out reads the same when read again.
    EXPECT_EQ(read_all(nodes[0]), std::string(4096, 'a') + "tail-0");

    const auto dirs = orvik::vfs::build_page_cache_dirs(
        *engine, {rec(huge, 50, 0100644, 1ULL << 62, 1, "ext4", "/var/huge")});
    const NodePtr node = orvik::vfs::resolve(dirs.fs, "var/huge");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->size(), 64ULL << 20); // what the dump can hold
    std::string head(100, '\x55');
    EXPECT_EQ(node->read(0, head.data(), head.size()), 100U);
    EXPECT_EQ(head, "start" + std::string(95, '\0'));
}

namespace {

// Twenty-five cached files with a hostile i_size of 2^62 and one page each
// export at the size the dump can back, but as sparse files: the cached
// pages are the only data written, whatever their sizes add up to.
TEST(TreesPageCache, HostileSizedFilesExportAsSparseFiles)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    std::vector<std::uint64_t> inodes;
    for (std::uint64_t i = 0; i < 25; ++i) {
        const auto inode = pk.add_inode(sb, 60 + i, 0100644, 1ULL << 62);
        pk.set_pages(inode, {{0, "start-" + std::to_string(i)}, {3, "page-three"}});
        inodes.push_back(inode);
    }
    auto engine = pk.make_engine();
    auto maps = std::make_shared<orvik::vfs::CachedFileMaps>();
    auto root = std::make_shared<orvik::vfs::DirNode>("");
    for (std::uint64_t i = 0; i < inodes.size(); ++i)
        root->add(std::make_shared<orvik::vfs::CachedFileNode>(
            "f" + std::to_string(i), *engine, rec(inodes[i], 60 + i, 0100644, 1ULL << 62, 2, "ext4", "/f"), maps,
            [] { return orvik::to_bytes("unavailable"); }));
    const NodePtr first = root->find("f0");
    const orvik::DataExtents extents = first->data_extents();
    ASSERT_TRUE(extents.has_value());
    EXPECT_EQ(*extents, (std::vector<orvik::DataExtent>{{0, 4096}, {3 * 4096, 4096}}));

    ScratchDir scratch("sparse-cached");
    const orvik::vfs::ExportReport report = orvik::vfs::export_node(root, scratch.path, 1ULL << 30);
    EXPECT_EQ(report.failed, 0U);
    EXPECT_EQ(report.files, 25U);
    EXPECT_EQ(report.bytes, 25 * (64ULL << 20)); // each the size the dump can hold
    EXPECT_LE(report.data_bytes, 25U * 2U * 4096U);
    std::uint64_t disk = 0;
    for (std::uint64_t i = 0; i < inodes.size(); ++i) {
        const auto path = scratch.path / ("f" + std::to_string(i));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 64ULL << 20);
        disk += static_cast<std::uint64_t>(st.st_blocks) * 512;
        std::ifstream in(path, std::ios::binary);
        std::string head(16, '\0');
        in.read(head.data(), 16);
        EXPECT_EQ(head.substr(0, head.find('\0')), "start-" + std::to_string(i));
        in.seekg(3 * 4096);
        in.read(head.data(), 10);
        EXPECT_EQ(head.substr(0, 10), "page-three");
    }
    EXPECT_LE(disk, 25U * (1U << 20)) << "at most the pages held, plus file-system metadata";
}

} // namespace

// A dentry whose name length claims more than NAME_MAX: the file (and every
// file below such a folder) has no path, not the stale inline name; it is
// read from /files/by-ino, and path_quality.txt says why and where it is.
TEST(TreesPageCache, OverlongNamesGiveNoPath)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4", "vda");
    const auto etc_inode = pk.add_inode(sb, 11, 040755, 4096);
    const auto etc = pk.add_dentry(etc_inode, pk.root_dentry(sb), "etc");
    const auto inittab = pk.add_inode(sb, 12, 0100644, 5);
    const auto inittab_dentry = pk.add_dentry(inittab, etc, "inittab");
    pk.set_pages(inittab, {{0, "id:1\n"}});
    const auto folder = pk.add_dentry(pk.add_inode(sb, 13, 040755, 4096), pk.root_dentry(sb), "deep");
    const auto below = pk.add_inode(sb, 14, 0100644, 3);
    pk.add_dentry(below, folder, "x");
    pk.set_pages(below, {{0, "abc"}});
    const std::uint64_t len = pk.off("dentry", "d_name") + pk.off("qstr", "len");
    for (const auto& [dentry, name, length] : {std::tuple{inittab_dentry, "inittab", 300U}, {folder, "deep", 256U}}) {
        pk.kernel().write_str(dentry + pk.off("dentry", "d_iname"), name, 32); // the stale inline name
        pk.kernel().write_u32(dentry + len, length);
    }

    auto engine = pk.make_engine();
    const auto inodes = orvik::linux::enumerate_cached_inodes(engine->view());
    std::map<std::uint64_t, CachedInode> found;
    for (const CachedInode& c : inodes)
        found.emplace(c.inode_va, c);
    EXPECT_EQ(found.at(etc_inode).path, "/etc");
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine, inodes);
    const std::string quality = orvik::linux::format_pagecache_path_quality(engine->view());
    for (const auto& [inode, length, content] : {std::tuple{inittab, 300, "id:1\n"}, {below, 256, "abc"}}) {
        const CachedInode& c = found.at(inode);
        SCOPED_TRACE(c.ino);
        EXPECT_EQ(c.path, "");
        EXPECT_EQ(c.path_in_fs, "");
        EXPECT_NE(c.path_damage.find(fmt::format(": name length {} exceeds NAME_MAX (255)", length)),
                  std::string::npos)
            << c.path_damage;
        const std::string name = orvik::vfs::by_ino_name(c);
        EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.files, "by-ino/" + name)), content);
        EXPECT_NE(quality.find(c.path_damage), std::string::npos) << quality;
        EXPECT_NE(quality.find("shown as /files/by-ino/" + name + "\n"), std::string::npos) << quality;
    }
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "etc/inittab"));
    EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "deep"));
    EXPECT_EQ(orvik::linux::format_pagecache_index(engine->view()).find("inittab"), std::string::npos);
}

// A file system whose mount is not known: not mounted in the initial
// namespace, or every one when init_task's mount namespace cannot be
// reached. Its files are under a folder of their own, named by type and
// device, at their paths inside it, never at an absolute path; a lost mount
// table makes /fs and path_quality.txt say PARTIAL with the reason.
TEST(TreesPageCache, FileSystemsWithoutAKnownMountHaveTheirOwnFolder)
{
    for (const bool lose_table : {false, true}) {
        SCOPED_TRACE(lose_table ? "mount table lost" : "a file system not mounted");
        PageCacheKernel pk;
        const auto root = pk.add_super_block("rootfs", "rootfs");
        const auto etc = pk.add_dentry(pk.add_inode(root, 3, 040755, 0), pk.root_dentry(root), "etc");
        const auto passwd = pk.add_inode(root, 4, 0100644, 5);
        pk.add_dentry(passwd, etc, "passwd");
        pk.set_pages(passwd, {{0, "root\n"}});
        const auto disk = pk.add_super_block("ext4", "vdb");
        const auto readme = pk.add_inode(disk, 12, 0100644, 3);
        pk.add_dentry(readme, pk.root_dentry(disk), "readme.txt");
        pk.set_pages(readme, {{0, "hi\n"}});
        if (lose_table)
            pk.kernel().write_u64(pk.kernel().init_task_va() + pk.off("task_struct", "nsproxy"), 0);

        auto engine = pk.make_engine();
        std::map<std::uint64_t, CachedInode> found;
        for (const CachedInode& c : orvik::linux::enumerate_cached_inodes(engine->view()))
            found.emplace(c.inode_va, c);
        EXPECT_EQ(found.at(readme).path, "");
        EXPECT_EQ(found.at(readme).path_in_fs, "/readme.txt");
        EXPECT_EQ(found.at(passwd).path, lose_table ? "" : "/etc/passwd");
        EXPECT_EQ(found.at(passwd).path_in_fs, lose_table ? "/etc/passwd" : "");
        // Said apart: a mount not known, and a whole table without one.
        EXPECT_EQ(orvik::linux::shown_inode_path(found.at(readme), "-"),
                  lose_table ? "(mount unknown) /readme.txt" : "(not mounted in the initial namespace) /readme.txt");

        const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
        EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "ext4-vdb/readme.txt")), "hi\n");
        EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "readme.txt"));
        const std::string passwd_at = lose_table ? "rootfs-0:0/etc/passwd" : "etc/passwd";
        EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, passwd_at)), "root\n");
        const std::string quality = orvik::linux::format_pagecache_path_quality(engine->view());
        EXPECT_NE(quality.find("  /fs/ext4-vdb "), std::string::npos) << quality;
        if (lose_table) {
            const std::vector<std::string> top = names(dirs.fs);
            EXPECT_EQ(std::set<std::string>(top.begin(), top.end()),
                      (std::set<std::string>{"rootfs-0:0", "ext4-vdb", "PARTIAL.txt"}));
            const std::string reason = "PARTIAL: mount table not read: cannot read init_task.nsproxy";
            EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "PARTIAL.txt")).rfind(reason, 0), 0U);
            EXPECT_NE(quality.find("\n" + reason), std::string::npos) << quality;
        } else {
            EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "PARTIAL.txt"));
            EXPECT_EQ(quality.find("PARTIAL"), std::string::npos) << quality;
        }
    }
}

// A path belongs to the mount on top there, as the machine's own lookup
// has it: a file bound over a file, two mounts stacked on one mount point
// (the upper one's parent is the lower one, at its root), and two mounts on
// one place of one parent (the later one on top). The file the machine
// serves holds the path under /fs; what the mount covers keeps its place in
// its file system's own folder, and the index marks it covered.
TEST(TreesPageCache, PathsBelongToTheMountOnTop)
{
    struct Expect {
        std::map<std::string, std::string> fs;   // /fs path -> content
        std::vector<std::string> absent;         // /fs paths
        std::vector<std::string> index;          // parts of /sys/pagecache/index.txt
        std::string covered_folder;              // the folder the covered files are in
    };
    struct Case {
        const char* what;
        std::function<Expect(PageCacheKernel&, std::uint64_t root_sb)> build;
    };
    // A regular file `name` under `dir` of `sb` holding `content`.
    const auto file = [](PageCacheKernel& pk, std::uint64_t sb, std::uint64_t dir, std::uint64_t ino,
                         const std::string& name, const std::string& content) {
        const auto inode = pk.add_inode(sb, ino, 0100644, content.size());
        pk.set_pages(inode, {{0, content}});
        return pk.add_dentry(inode, dir, name);
    };
    const auto folder = [](PageCacheKernel& pk, std::uint64_t sb, std::uint64_t dir, std::uint64_t ino,
                           const std::string& name) { return pk.add_dentry(pk.add_inode(sb, ino, 040755, 0), dir, name); };
    // /srv/stack of the root file system with a tmpfs holding lower.txt
    // mounted on it; returns {the tmpfs mount, its root, /srv/stack}.
    const auto lower_mount = [&](PageCacheKernel& pk, std::uint64_t root_sb) {
        const auto srv = folder(pk, root_sb, pk.root_dentry(root_sb), 30, "srv");
        const auto stack = folder(pk, root_sb, srv, 31, "stack");
        const auto lower = pk.add_super_block("tmpfs", "lower");
        file(pk, lower, pk.root_dentry(lower), 40, "lower.txt", "lower\n");
        return std::tuple{pk.add_mount(lower, pk.root_dentry(lower), pk.root_mount(), stack), pk.root_dentry(lower),
                          stack};
    };
    const auto upper_sb = [&](PageCacheKernel& pk) {
        const auto upper = pk.add_super_block("tmpfs", "upper");
        file(pk, upper, pk.root_dentry(upper), 50, "upper.txt", "upper\n");
        return upper;
    };
    const Expect stacked{{{"srv/stack/upper.txt", "upper\n"}, {"tmpfs-lower/lower.txt", "lower\n"}},
                         {"srv/stack/lower.txt"},
                         {"  (covered) /srv/stack/lower.txt\n", "  /srv/stack/upper.txt\n"},
                         "tmpfs-lower"};
    const std::vector<Case> cases = {
        {"a file bound over a file",
         [&](PageCacheKernel& pk, std::uint64_t root_sb) {
             const auto etc = folder(pk, root_sb, pk.root_dentry(root_sb), 10, "etc");
             const auto conf = folder(pk, root_sb, pk.root_dentry(root_sb), 11, "conf");
             const auto placeholder = file(pk, root_sb, etc, 20, "app.conf", "placeholder\n");
             const auto served = file(pk, root_sb, conf, 21, "app.conf", "served\n");
             pk.add_mount(root_sb, served, pk.root_mount(), placeholder);
             return Expect{{{"etc/app.conf", "served\n"},
                            {"conf/app.conf", "served\n"},
                            {"ext4-vda/etc/app.conf", "placeholder\n"}},
                           {},
                           {"  (covered) /etc/app.conf\n", "  /conf/app.conf (also /etc/app.conf)\n"},
                           "ext4-vda"};
         }},
        {"a mount stacked on a mount",
         [&](PageCacheKernel& pk, std::uint64_t root_sb) {
             const auto [lower, lower_root, stack] = lower_mount(pk, root_sb);
             const auto upper = upper_sb(pk);
             pk.add_mount(upper, pk.root_dentry(upper), lower, lower_root);
             return stacked;
         }},
        {"two mounts on one place",
         [&](PageCacheKernel& pk, std::uint64_t root_sb) {
             const auto [lower, lower_root, stack] = lower_mount(pk, root_sb);
             const auto upper = upper_sb(pk);
             pk.add_mount(upper, pk.root_dentry(upper), pk.root_mount(), stack);
             return stacked;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageCacheKernel pk;
        const auto root_sb = pk.add_super_block("ext4", "vda");
        const Expect expect = c.build(pk, root_sb);
        auto engine = pk.make_engine();
        const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
        for (const auto& [path, content] : expect.fs) {
            const NodePtr node = orvik::vfs::resolve(dirs.fs, path);
            ASSERT_TRUE(node) << path;
            EXPECT_EQ(read_all(node), content) << path;
        }
        for (const std::string& path : expect.absent)
            EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, path)) << path;
        // Nothing is pushed beside the file the machine serves.
        for (const auto& [path, content] : expect.fs) {
            const std::string dir = path.substr(0, path.rfind('/'));
            for (const std::string& name : names(orvik::vfs::resolve(dirs.fs, dir)))
                EXPECT_EQ(name.find('@'), std::string::npos) << dir << "/" << name;
        }
        const std::string index = orvik::linux::format_pagecache_index(engine->view());
        for (const std::string& part : expect.index)
            EXPECT_NE(index.find(part), std::string::npos) << part << "\n" << index;
        const std::string quality = orvik::linux::format_pagecache_path_quality(engine->view());
        EXPECT_NE(quality.find("  /fs/" + expect.covered_folder + " "), std::string::npos) << quality;
        EXPECT_NE(quality.find("these files are covered by other mounts at their paths"), std::string::npos)
            << quality;
        EXPECT_EQ(quality.find("PARTIAL"), std::string::npos) << quality;
        EXPECT_FALSE(orvik::vfs::resolve(dirs.fs, "PARTIAL.txt"));
    }
}
