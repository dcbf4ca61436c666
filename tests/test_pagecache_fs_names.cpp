// Where cached inodes go under /fs: names shown as they are where this host
// can hold them, escaped where showing them is unsafe, and every cached
// regular file keeping a place (beside another by its inode address when
// two come out with one path). Pure; no kernel.

#include "linux/search/pagecache_fs_names.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <vector>

using namespace orvik::linux;

namespace {

CachedInode rec(std::uint64_t va, std::uint16_t mode, std::uint64_t nrpages, std::string path,
                std::string fs = "ext4")
{
    CachedInode c;
    c.inode_va = va;
    c.ino = va & 0xffff;
    c.mode = mode;
    c.size = nrpages * 4096;
    c.nrpages = nrpages;
    c.fs = std::move(fs);
    c.path = std::move(path);
    return c;
}

constexpr std::uint16_t kReg = 0100644;
constexpr std::uint16_t kDir = 040755;
constexpr std::uint16_t kLink = 0120777;

std::string placed(const FsPlan& plan, std::size_t i)
{
    const FsPlace& p = plan.places[i];
    return p.kind == FsPlaceKind::Placed ? p.shown_path() : std::string("-");
}

} // namespace

TEST(PageCacheFsNames, NamesAreShownAsTheyAreOrEscaped)
{
    struct Case {
        std::string path; // as the catalogue holds it
        std::string shown; // its /fs path
    };
    const std::vector<Case> cases = {
        {"/mnt/ext4/written-in:guest.txt", "/mnt/ext4/written-in:guest.txt"},
        {"/var/lib/dpkg/info/libc6:amd64.list", "/var/lib/dpkg/info/libc6:amd64.list"},
        {"/a/x.", "/a/x."},
        {"/a/b ", "/a/b "},
        {"/a/...", "/a/..."},
        {"/a/q*?<>|\"", "/a/q*?<>|\""},
        {"/a/caf\xc3\xa9", "/a/caf\xc3\xa9"},
        {"/a/ctl\x01x", "/a/ctl\\x01x"},
        {"/a/new\nline/f", "/a/new\\x0aline/f"},
        {"/a/\xe2\x80\xaetxt.exe", "/a/\\u202etxt.exe"},
        {"/a/\xff", "/a/\\xff"},
        {"/a/../b", "/a/\\x2e\\x2e/b"},
        {"/a/./c", "/a/\\x2e/c"},
        {"/a//d/", "/a/d"},
        // As the page-cache walk gives them: already shown, never escaped twice.
        {"/w/ctl\\x01y", "/w/ctl\\x01y"},
        {"/w/\\x2e\\x2e", "/w/\\x2e\\x2e"},
        {"/w/back\\slash", "/w/back\\slash"},
    };
    std::vector<CachedInode> inodes;
    for (std::size_t i = 0; i < cases.size(); ++i)
        inodes.push_back(rec(0x1000 * (i + 1), kReg, 1, cases[i].path));
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(placed(plan, i), cases[i].shown);
        EXPECT_FALSE(belongs_in_by_ino(inodes[i], plan.places[i]));
    }
    EXPECT_EQ(plan.regular_order.size(), cases.size());
}

TEST(PageCacheFsNames, WhatHasNoPlace)
{
    CachedInode unlinked = rec(0x7000, kReg, 1, "/tmp/gone");
    unlinked.unlinked = true;
    const std::vector<CachedInode> inodes = {
        rec(0x1000, kReg, 1, ""),
        rec(0x2000, kReg, 1, "(null)"),
        rec(0x3000, kReg, 1, "/proc/x", "proc"),
        rec(0x4000, kReg, 1, "/root/tmp/x"),
        rec(0x5000, kReg, 1, "rel/x"),
        rec(0x6000, kReg, 1, "/" + std::string(4096, 'a')),
        unlinked,
        rec(0x8000, kReg, 0, "/root/run/y"),
        rec(0x9000, kReg, 1, "//"),
    };
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    const FsPlaceKind kinds[] = {FsPlaceKind::NoPath,   FsPlaceKind::NoPath,      FsPlaceKind::PseudoFs,
                                 FsPlaceKind::Dropped,  FsPlaceKind::Dropped,     FsPlaceKind::Unplaceable,
                                 FsPlaceKind::NoPath,   FsPlaceKind::Dropped,     FsPlaceKind::Unplaceable};
    const bool by_ino[] = {true, true, false, true, true, true, true, false, true};
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.places[i].kind, kinds[i]);
        EXPECT_EQ(belongs_in_by_ino(inodes[i], plan.places[i]), by_ino[i]);
    }
    EXPECT_EQ(plan.places[5].why, "path too long");
    EXPECT_TRUE(plan.order.empty());
    EXPECT_TRUE(fs_paths_of(inodes, plan).empty());
}

// Two entries that come out with one /fs path: the one that keeps it as
// always, every other cached regular file beside it by its inode address.
TEST(PageCacheFsNames, EntriesSharingAPathAreToldApartByInode)
{
    const std::vector<CachedInode> inodes = {
        rec(0xa000, kReg, 1, "/e/ctl\x01x"),    // shows as ctl\x01x
        rec(0xb000, kReg, 1, "/e/ctl\\x01x"),   // that text typed literally
        rec(0xc000, kReg, 2, "/e/same"),
        rec(0xd000, kReg, 1, "/e/same"),        // a second inode under one path
        rec(0xe000, kReg, 0, "/e/same"),        // and a third with nothing cached
        rec(0xf000, kDir, 0, "/e/dir"),
        rec(0x10000, kReg, 1, "/e/dir"),        // a file where a folder is
        rec(0x11000, kReg, 1, "/e/made"),       // a file where a folder is made on the way
        rec(0x12000, kReg, 1, "/e/made/inner"),
        rec(0x13000, kLink, 0, "/e/link"),
        rec(0x14000, kReg, 1, "/e/link"),       // a file where a link is
    };
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    EXPECT_EQ(placed(plan, 0), "/e/ctl\\x01x");
    EXPECT_EQ(placed(plan, 1), "/e/ctl\\x01x@b000");
    EXPECT_EQ(placed(plan, 2), "/e/same");
    EXPECT_EQ(placed(plan, 3), "/e/same@d000");
    EXPECT_EQ(plan.places[4].kind, FsPlaceKind::Shadowed);
    EXPECT_EQ(placed(plan, 5), "/e/dir");
    EXPECT_EQ(placed(plan, 6), "/e/dir@10000");
    EXPECT_EQ(placed(plan, 7), "/e/made@11000");
    EXPECT_EQ(placed(plan, 8), "/e/made/inner");
    EXPECT_EQ(placed(plan, 9), "/e/link");
    EXPECT_EQ(placed(plan, 10), "/e/link@14000");

    // Every /fs path is one entry's, and every regular file with a cached
    // page has one.
    const auto paths = fs_paths_of(inodes, plan);
    std::unordered_set<std::string> seen;
    for (const auto& [va, path] : paths)
        EXPECT_TRUE(seen.insert(path).second) << path;
    for (const CachedInode& inode : inodes) {
        if (is_regular(inode) && inode.nrpages != 0) {
            EXPECT_TRUE(paths.contains(inode.inode_va)) << fmt::format("{:#x}", inode.inode_va);
        }
    }
    // The regular files come in the order their paths were first met, the
    // one keeping a path first.
    std::vector<std::size_t> expected = {0, 1, 2, 3, 6, 7, 8, 10};
    EXPECT_EQ(plan.regular_order, expected);
}

TEST(PageCacheFsNames, RewritingUnderRootStays)
{
    const std::vector<CachedInode> inodes = {rec(0x1000, kReg, 1, "/root/etc/passwd"),
                                             rec(0x2000, kReg, 1, "/root/.bashrc")};
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    EXPECT_EQ(placed(plan, 0), "/etc/passwd");
    EXPECT_EQ(placed(plan, 1), "/root/.bashrc");
}

namespace {

CachedInode local_rec(std::uint64_t va, std::uint64_t sb, std::string fs, std::string sb_id, std::string path_in_fs)
{
    CachedInode c = rec(va, kReg, 1, "", std::move(fs));
    c.sb_va = sb;
    c.sb_id = std::move(sb_id);
    c.path_in_fs = std::move(path_in_fs);
    return c;
}

} // namespace

// The folder of a file system without a known mount is named from its type
// and device (both from the dump): a name longer than a file name can be is
// cut short, and names cut alike stay apart by the super block.
TEST(PageCacheFsNames, FileSystemFoldersFitAFileName)
{
    const std::string type(200, 't');
    // "ext4-" and 232 bytes: the cut (255 bytes less "@" and the address)
    // falls inside the first "é".
    const std::string accented = std::string(232, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(20, 'b');
    struct Case {
        std::string fs, sb_id;
        std::uint64_t sb;
    };
    const std::vector<Case> cases = {
        {type, std::string(30, 'd'), 0xffff888001000000},  // 231 bytes: as it is
        {type, std::string(200, 'd'), 0xffff888002000000}, // too long
        {type, std::string(200, 'd'), 0xffff888003000000}, // too long, cut alike
        {"ext4", accented, 0xffff888004000000},            // cut at a character boundary
        {"ext4", std::string(70, '\x01'), 0xffff888005000000}, // escaped past 255 bytes
    };
    std::vector<CachedInode> inodes;
    for (std::size_t i = 0; i < cases.size(); ++i)
        inodes.push_back(local_rec(0x1000 + i, cases[i].sb, cases[i].fs, cases[i].sb_id, "/f.txt"));
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    ASSERT_EQ(plan.fs_folders.size(), cases.size());
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const FsFolder& folder = plan.fs_folders[i];
        EXPECT_LE(folder.name.size(), 255u) << folder.name;
        EXPECT_TRUE(names.insert(folder.name).second) << folder.name;
        EXPECT_EQ(placed(plan, i), "/" + folder.name + "/f.txt");
        if (i == 0)
            EXPECT_EQ(folder.name, type + "-" + std::string(30, 'd'));
        else
            EXPECT_TRUE(folder.name.ends_with(fmt::format("@{:x}", cases[i].sb))) << folder.name;
    }
    // No UTF-8 sequence and no escape is cut in two.
    EXPECT_EQ(plan.fs_folders[3].name.find("\xc3@"), std::string::npos) << plan.fs_folders[3].name;
    const std::string& escaped = plan.fs_folders[4].name;
    const std::size_t at = escaped.rfind('@');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ((at - escaped.find('\\')) % 4, 0u) << escaped;
}

// A file shown under two mounts of its file system (a folder bind-mounted
// elsewhere) is placed at both paths; its first path is what /fs paths
// name it by.
TEST(PageCacheFsNames, FileUnderTwoMountsIsPlacedAtBoth)
{
    std::vector<CachedInode> inodes = {rec(0x10, kReg, 1, "/srv/data/a.txt"), rec(0x20, kDir, 0, "/srv/data"),
                                       rec(0x30, kReg, 1, "/srv/b.txt")};
    inodes[0].more_paths = {"/mnt/bind/a.txt"};
    const FsPlan plan = plan_fs_places(nullptr, inodes, {});
    ASSERT_EQ(plan.places.size(), 4u);
    ASSERT_EQ(plan.inode_of.size(), 4u);
    EXPECT_EQ(plan.inode_of[3], 0u);
    EXPECT_EQ(placed(plan, 0), "/srv/data/a.txt");
    EXPECT_EQ(placed(plan, 3), "/mnt/bind/a.txt");
    std::vector<std::string> regular;
    for (const std::size_t i : plan.regular_order)
        regular.push_back(placed(plan, i));
    EXPECT_EQ(regular, (std::vector<std::string>{"/srv/data/a.txt", "/srv/b.txt", "/mnt/bind/a.txt"}));
    const auto paths = fs_paths_of(inodes, plan);
    EXPECT_EQ(paths.at(0x10), "/fs/srv/data/a.txt");
}
