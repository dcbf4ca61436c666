// The /sys/pagecache reports and /sys/users.txt on synthetic catalogues and
// kernels.

#include "linux/search/pagecache_pseudo_fs.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "linux/system/users.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"
#include "tests/support/pagecache_kernel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

CachedInode rec(std::uint64_t ino, std::uint16_t mode, std::uint64_t size, std::uint64_t nrpages, std::string fs,
                std::string path)
{
    CachedInode c;
    c.inode_va = 0xffff888000001000ULL + ino;
    c.ino = ino;
    c.mode = mode;
    c.size = size;
    c.nrpages = nrpages;
    c.fs = std::move(fs);
    c.path = std::move(path);
    return c;
}

} // namespace

TEST(PageCacheReports, EmptyCatalogue)
{
    PageCacheKernel pk;
    auto engine = pk.make_engine();
    EXPECT_EQ(render_pagecache_index({}),
              "; no cached inodes recovered. Either super_blocks symbol is\n; missing from the ISF, or the kernel page "
              "cache is empty\n; (very unlikely on any running system).\n");
    const std::string recovery = render_pagecache_recovery(engine->view(), {});
    EXPECT_EQ(recovery.substr(recovery.size() - 41), "\nunavailable: no cached inodes recovered\n");
    EXPECT_EQ(std::count(recovery.begin(), recovery.end(), '\n'), 6);
    const std::string quality = render_pagecache_path_quality({});
    EXPECT_EQ(std::count(quality.begin(), quality.end(), '\n'), 5);
    EXPECT_NE(quality.find("\nchecked: no malformed recovered paths were found\n"), std::string::npos);
}

TEST(PageCacheReports, IndexRowsSortedWithTypesAndPermissions)
{
    const std::string index = render_pagecache_index({
        rec(7, 041777, 4096, 0, "tmpfs", "/tmp"),
        rec(12, 0100644, 5, 1, "ext4", "/etc/passwd"),
        rec(13, 0140755, 0, 0, "", ""),
    });
    EXPECT_NE(index.find("# Linux page cache — 3 inodes across all mounted filesystems\n"), std::string::npos);
    const auto first = index.find("?             SOCK  rwxr-xr-x         13      0              0  (anon)\n");
    const auto second = index.find("ext4          REG   rw-r--r--         12      1              5  /etc/passwd\n");
    const auto third = index.find("tmpfs         DIR   rwxrwxrwx          7      0           4096  /tmp\n");
    ASSERT_NE(first, std::string::npos) << index;
    ASSERT_NE(second, std::string::npos) << index;
    ASSERT_NE(third, std::string::npos) << index;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST(PageCacheReports, RecoveryRowsWithoutMemory)
{
    PageCacheKernel pk;
    auto engine = pk.make_engine();
    const std::string recovery = render_pagecache_recovery(engine->view(), {
                                                                               rec(2, 040755, 4096, 0, "ext4", "/d"),
                                                                               rec(3, 0100644, 0, 2, "proc", "/p"),
                                                                               rec(4, 0100644, 0, 0, "ext4", "/none"),
                                                                           });
    EXPECT_NE(recovery.find("unavailable: inode metadata recovered, but no cached content pages"), std::string::npos);
    EXPECT_NE(recovery.find(" ext4              2         4096        1      0      0       0             0       0 "
                            "      0 0x0 /d\n"),
              std::string::npos)
        << recovery;
    EXPECT_NE(recovery.find("unavailable: zero-length inode size; exact xarray walk required for pseudo-file size"),
              std::string::npos);
    EXPECT_EQ(recovery.find("/none"), std::string::npos);
}

TEST(PageCacheReports, PathQualityListsRejectedPaths)
{
    const std::string quality = render_pagecache_path_quality({
        rec(5, 0100644, 1, 1, "ext4", "/etc/bad "),
        rec(6, 0100644, 1, 1, "ext4", "/etc/new\nline"),
        rec(7, 0100644, 1, 1, "proc", "/proc/x:y"),
        rec(8, 0100644, 1, 1, "ext4", "(null)"),
        rec(9, 0100644, 1, 1, "ext4", "/etc/ok"),
    });
    EXPECT_NE(quality.find("component has trailing space or dot" + std::string(4, ' ') + "ext4" + std::string(18, ' ') +
                           "5 0xffff888000001005 /etc/bad \n"),
              std::string::npos)
        << quality;
    EXPECT_NE(quality.find("control byte in path component"), std::string::npos);
    EXPECT_NE(quality.find("/etc/new\\x0aline\n"), std::string::npos);
    EXPECT_EQ(quality.find("/proc/x:y"), std::string::npos);
    EXPECT_EQ(quality.find("(null)"), std::string::npos);
    EXPECT_EQ(quality.find("/etc/ok"), std::string::npos);
    EXPECT_EQ(quality.find("checked:"), std::string::npos);
}

TEST(PageCacheReports, UsersPreferTheCopyThatNamesLiveUids)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("rootfs");
    const auto etc = pk.add_dentry(pk.add_inode(sb, 3, 040755, 0), pk.root_dentry(sb), "etc");
    const std::string host = "root:x:0:0:root:/root:/bin/bash\r\n"
                             "alice-with-a-long-name:x:1000:1000::/home/alice-and-a-very-long-home:/bin/zsh\n"
                             "bob:x:1000:1000::/b:/bin/sh\n"
                             "short:x:5:5\n"
                             "word:x:abc:1::/:/bin/sh\n"
                             "nobody:x:65534:65534::/nonexistent:/bin/false";
    const auto host_inode = pk.add_inode(sb, 4, 0100644, host.size());
    pk.add_dentry(host_inode, etc, "passwd");
    pk.set_pages(host_inode, {{0, host}});
    const auto ctr = pk.add_dentry(pk.add_inode(sb, 5, 040755, 0), pk.root_dentry(sb), "ctr");
    const auto ctr_etc = pk.add_dentry(pk.add_inode(sb, 6, 040755, 0), ctr, "etc");
    const std::string other = "a:x:1:1::/:/bin/sh\nb:x:2:2::/:/bin/sh\nc:x:3:3::/:/bin/sh\nd:x:4:4::/:/bin/sh\n";
    const auto ctr_inode = pk.add_inode(sb, 7, 0100644, other.size());
    pk.add_dentry(ctr_inode, ctr_etc, "passwd");
    pk.set_pages(ctr_inode, {{0, other}});
    auto engine = pk.make_engine();
    engine->processes = {Process{1, 1, 0, 0, 0, "init", 0, 0, 0}, Process{2, 2, 1, 1000, 1000, "sh", 0, 0, 0},
                         Process{3, 3, 1, 1000, 1000, "sh", 0, 0, 0}, Process{4, 4, 1, 4242, 4242, "x", 0, 0, 0}};

    const std::string users = format_users(engine->view());
    EXPECT_NE(users.find("# /etc/passwd source: /etc/passwd (inode 4, complete; resolves 2/3 live UIDs; 2 cached "
                         "copies found)\n# 3 entries parsed; 3 unique UIDs seen across 4 live tasks.\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("     0  root                  1      0  /root                     /bin/bash\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("  1000  alice-with-a-lon      2   1000  /home/alice-and-a-very-l  /bin/zsh\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("  4242  (unresolved)          1      ?  ?                         (not in /etc/passwd)\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find(" 65534  nobody                0  65534"), std::string::npos);
    EXPECT_EQ(users.find("short"), std::string::npos);
    EXPECT_LT(users.find("\n     0  "), users.find("\n  1000  "));
    EXPECT_LT(users.find("\n  4242  "), users.find("\n 65534  "));
}

// A password file bound over /etc/passwd (as containers and systemd bind
// files) is what the machine serves there: the users table reads it, not
// the placeholder it covers, although its first path is elsewhere.
TEST(PageCacheReports, UsersReadThePasswordFileBoundOverEtcPasswd)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4", "vda");
    const auto etc = pk.add_dentry(pk.add_inode(sb, 3, 040755, 0), pk.root_dentry(sb), "etc");
    const auto conf = pk.add_dentry(pk.add_inode(sb, 4, 040755, 0), pk.root_dentry(sb), "conf");
    const std::string placeholder = "nobody:x:65534:65534::/nonexistent:/bin/false\n";
    const std::string served = "root:x:0:0:root:/root:/bin/bash\nsvc:x:1001:1001::/srv:/bin/sh\n";
    const auto covered = pk.add_inode(sb, 5, 0100644, placeholder.size());
    const auto covered_dentry = pk.add_dentry(covered, etc, "passwd");
    pk.set_pages(covered, {{0, placeholder}});
    const auto bound = pk.add_inode(sb, 6, 0100644, served.size());
    const auto bound_dentry = pk.add_dentry(bound, conf, "passwd");
    pk.set_pages(bound, {{0, served}});
    pk.add_mount(sb, bound_dentry, pk.root_mount(), covered_dentry);
    auto engine = pk.make_engine();
    engine->processes = {Process{1, 1, 0, 0, 0, "init", 0, 0, 0}, Process{2, 2, 1, 1001, 1001, "svc", 0, 0, 0}};
    const std::string users = format_users(engine->view());
    EXPECT_NE(users.find("# /etc/passwd source: /etc/passwd (inode 6, complete; resolves 2/2 live UIDs; 1 cached "
                         "copy found)\n"),
              std::string::npos)
        << users;
    EXPECT_NE(users.find("  1001  svc                   1   1001  /srv                      /bin/sh\n"),
              std::string::npos)
        << users;
    EXPECT_EQ(users.find("nobody"), std::string::npos) << users;
}

TEST(PageCacheReports, UsersWithoutAPasswordFile)
{
    PageCacheKernel pk;
    pk.add_super_block("rootfs");
    auto engine = pk.make_engine();
    engine->processes = {Process{1, 1, 0, 7, 7, "init", 0, 0, 0}};
    const std::string users = format_users(engine->view());
    EXPECT_NE(users.find("source: /etc/passwd MISSING from page cache (file uncached at snapshot)\n# 0 entries parsed; 1 "
                         "unique UIDs seen across 1 live tasks."),
              std::string::npos);
    EXPECT_NE(users.find("     7  (unresolved)          1      ?"), std::string::npos);
}

// A file system is generated (left out of /fs) when it has no backing
// device and all of its regular files seen use the empty page-cache
// operations; the list of known names answers when those facts are missing.
TEST(PageCacheReports, GeneratedFileSystemsByTheirSuperBlock)
{
    struct Case {
        const char* what;
        SuperblockFacts facts;
        bool pseudo;
    };
    const Case cases[] = {
        {"no device, every file empty ops", {true, false, 8, 8}, true},
        {"no device, one file with real ops (tmpfs-like)", {true, false, 8, 7}, false},
        {"backing device", {true, true, 8, 8}, false},
        {"device unreadable", {false, false, 8, 8}, false},
        {"no regular file seen", {true, false, 0, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_pseudo_superblock(c.facts), c.pseudo) << c.what;

    CachedInode load = rec(1127, 0100640, 0, 0, "somefs", "/.load");
    load.sb_va = 0xffff888000100000ULL;
    EXPECT_FALSE(is_pseudo_fs_inode(load, {}));
    EXPECT_TRUE(is_pseudo_fs_inode(load, {load.sb_va}));
    for (const char* name : {"apparmorfs", "securityfs", "proc", "sysfs"}) {
        load.fs = name;
        EXPECT_TRUE(is_pseudo_fs_inode(load, {})) << name;
    }
    for (const char* name : {"ext4", "tmpfs", "rootfs"}) {
        load.fs = name;
        EXPECT_FALSE(is_pseudo_fs_inode(load, {})) << name;
    }
}

// No cached password file with a path: the copy the /fs tree shows is used,
// through the reader the tree builder hands in; a reader that finds nothing
// (or none at all) leaves the table empty.
TEST(PageCacheReports, UsersFallBackToTheTreesPasswordFile)
{
    PageCacheKernel pk;
    pk.add_super_block("rootfs");
    auto engine = pk.make_engine();
    engine->processes = {Process{1, 1, 0, 0, 0, "init", 0, 0, 0}, Process{2, 2, 1, 1000, 1000, "sh", 0, 0, 0}};
    struct Case {
        const char* what;
        std::optional<std::string> tree_copy;
        std::string source;
        std::string row;
    };
    const std::vector<Case> cases = {
        {"tree copy", "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:100::/home/bob:/bin/ash\n",
         "source: /fs/etc/passwd (single resolved copy)\n# 2 entries parsed;",
         "  1000  bob                   1    100  /home/bob                 /bin/ash\n"},
        // The file's texts are shown, never obeyed by the terminal.
        {"tree copy with control bytes", "root:x:0:0:root:/root:/bin/sh\nb\x1b[2Kb:x:1000:100::/h\xff:/bin/\x9bsh\n",
         "source: /fs/etc/passwd (single resolved copy)\n# 2 entries parsed;",
         "  1000  b\\x1b[2Kb             1    100  /h\\xff                    /bin/\\x9bsh\n"},
        // A name and a home longer than their columns are cut at whole
        // characters: an escape and a UTF-8 letter at the edge stay whole.
        {"tree copy with long texts", "root:x:0:0:root:/root:/bin/sh\naaaaaaaaaaaaa\x01\xc3\xa9xyz:x:1000:100::/"
                                      "hhhhhhhhhhhhhhhhhhhh\x02\xc3\xa9/zz:/bin/sh\n",
         "source: /fs/etc/passwd (single resolved copy)\n# 2 entries parsed;",
         "  1000  aaaaaaaaaaaaa\\x01\xc3\xa9x      1    100  /hhhhhhhhhhhhhhhhhhhh\\x02\xc3\xa9/  /bin/sh\n"},
        {"no tree copy", std::nullopt,
         "source: /etc/passwd MISSING from page cache (file uncached at snapshot)\n# 0 entries parsed;",
         "  1000  (unresolved)          1      ?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        const std::string users =
            format_users(engine->view(), [&](std::string_view path, std::uint64_t max) {
                asked.emplace_back(path);
                EXPECT_EQ(max, kMaxPasswdSize);
                return c.tree_copy;
            });
        EXPECT_EQ(asked, std::vector<std::string>{"/fs/etc/passwd"});
        EXPECT_NE(users.find(c.source), std::string::npos) << users;
        EXPECT_NE(users.find(c.row), std::string::npos) << users;
    }
}
