// Cached file recovery on a synthetic kernel: page-cache trees, holes,
// unreadable pages, absurd sizes and damaged trees.

#include "linux/search/inode_times.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "linux/search/pagecache_symlink.hpp"
#include "vfs/engine.hpp"
#include "tests/support/pagecache_kernel.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

CachedInode record(std::uint64_t va, std::uint64_t ino, std::uint16_t mode, std::uint64_t size, std::uint64_t nrpages)
{
    CachedInode c;
    c.inode_va = va;
    c.ino = ino;
    c.mode = mode;
    c.size = size;
    c.nrpages = nrpages;
    c.fs = "ext4";
    return c;
}

} // namespace

TEST(PageCacheRecovery, CompleteFileWithPartialLastPage)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto inode = pk.add_inode(sb, 9, 0100644, 5000);
    pk.set_pages(inode, {{0, std::string(4096, 'a')}, {1, std::string(904, 'b') + "zzz"}});
    auto engine = pk.make_engine();
    const RecoveredFile file = recover_file_with_stats(engine->view(), record(inode, 9, 0100644, 5000, 2));
    ASSERT_EQ(file.data.size(), 5000U);
    EXPECT_EQ(std::string(file.data.begin() + 4096, file.data.end()), std::string(904, 'b'));
    EXPECT_EQ(file.stats.copied_bytes, 5000U);
    EXPECT_EQ(file.stats.copied_pages, 2U);
    EXPECT_EQ(file.stats.vmemmap_base, PageCacheKernel::kVmemmapBase);
    EXPECT_TRUE(recovered_file_complete(file.stats));
    EXPECT_EQ(describe_recovered_file_state(file.stats), "checked: cached file content complete");
    EXPECT_TRUE(recover_any_page(engine->view(), record(inode, 9, 0100644, 5000, 2)));
}

TEST(PageCacheRecovery, SizeZeroTakesTheHighestPage)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto inode = pk.add_inode(sb, 9, 0100644, 0);
    pk.set_pages(inode, {{0, "head"}, {9, "tail"}});
    auto engine = pk.make_engine();
    const CachedInode rec = record(inode, 9, 0100644, 0, 2);
    EXPECT_EQ(recover_file_size(engine->view(), rec), 40960U);
    const RecoveredFileStats st = recover_file_stats(engine->view(), rec, true);
    EXPECT_EQ(st.expected_pages, 10U);
    EXPECT_EQ(st.missing_pages, 8U);
    ASSERT_EQ(st.missing_ranges.size(), 1U);
    EXPECT_EQ(st.missing_ranges[0].offset, 4096U);
    EXPECT_EQ(st.missing_ranges[0].length, 32768U);
    EXPECT_EQ(describe_recovered_file_state(st), "partial: missing cached pages; sparse zero-filled gaps are synthetic");
    // Without the check nothing is read.
    const RecoveredFileStats unchecked = recover_file_stats(engine->view(), rec, false);
    EXPECT_EQ(unchecked.copied_pages, 0U);
    EXPECT_EQ(describe_recovered_file_state(unchecked),
              "partial: missing cached pages; sparse zero-filled gaps are synthetic");
}

TEST(PageCacheRecovery, GapsBeyondTheRangeListAreCounted)
{
    PageCacheKernel pk(96ULL << 20);
    const auto sb = pk.add_super_block("ext4");
    const auto inode = pk.add_inode(sb, 9, 0100644, 600 * 4096);
    std::map<std::uint64_t, std::string> pages;
    for (std::uint64_t i = 0; i < 600; i += 2)
        pages[i] = "x";
    pk.set_pages(inode, pages);
    auto engine = pk.make_engine();
    const RecoveredFileStats st = recover_file_stats(engine->view(), record(inode, 9, 0100644, 600 * 4096, 300), true);
    EXPECT_EQ(st.missing_pages, 300U);
    EXPECT_EQ(st.missing_ranges.size(), 256U);
    EXPECT_TRUE(st.missing_truncated);
    EXPECT_EQ(st.copied_pages, 300U);
}

TEST(PageCacheRecovery, HostileTrees)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    auto engine_for = [&] { return pk.make_engine(); };

    // A node whose slot points back at itself: bounded by depth and budget.
    const auto looping = pk.add_inode(sb, 1, 0100644, 8192);
    const auto node = pk.add_xa_node(0, {});
    pk.kernel().write_u64(node + pk.off("xa_node", "slots"), node | 2);
    pk.kernel().write_u64(node + pk.off("xa_node", "slots") + 8, node | 2);
    pk.set_xa_head(looping, node | 2);

    // A page descriptor outside the dump by either base (the symbol's and
    // the one derived from it, rounded down to 1 GiB).
    const auto outside = pk.add_inode(sb, 2, 0100644, 100);
    pk.set_xa_head(outside, PageCacheKernel::descriptor((1ULL << 40) + (64ULL << 20)));

    // An absurd size: bounded by what the 64 MiB dump can hold, counted
    // without a content buffer.
    const auto huge = pk.add_inode(sb, 3, 0100644, 1ULL << 50);
    pk.set_pages(huge, {{0, "start"}});

    auto engine = engine_for();
    const auto view = engine->view();
    const RecoveredFileStats loop_st = recover_file_stats(view, record(looping, 1, 0100644, 8192, 0), true);
    EXPECT_EQ(loop_st.cached_pages, 0U);
    EXPECT_EQ(loop_st.missing_pages, 2U);

    const RecoveredFileStats out_st = recover_file_stats(view, record(outside, 2, 0100644, 100, 1), true);
    EXPECT_EQ(out_st.copied_pages, 0U);
    EXPECT_EQ(out_st.dropped_pages, 1U);
    EXPECT_EQ(describe_recovered_file_state(out_st),
              "unavailable: cached folios were found, but all physical bytes were unreadable");
    EXPECT_FALSE(recover_any_page(view, record(outside, 2, 0100644, 100, 1)));

    const CachedInode huge_rec = record(huge, 3, 0100644, 1ULL << 50, 1);
    EXPECT_EQ(recover_file_size(view, huge_rec), 64ULL << 20);
    const RecoveredFileStats huge_st = recover_file_stats(view, huge_rec, true);
    EXPECT_EQ(huge_st.expected_pages, 16384U);
    EXPECT_EQ(huge_st.copied_pages, 1U);
    EXPECT_EQ(huge_st.missing_pages, 16383U);
    EXPECT_EQ(huge_st.missing_ranges.size(), 1U);
}

TEST(PageCacheRecovery, WithoutVmemmapSymbolTheFolioBaseIsUsed)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto inode = pk.add_inode(sb, 9, 0100644, 3);
    pk.set_pages(inode, {{0, "abc"}});
    pk.isf().remove_symbol("vmemmap_base");
    auto engine = pk.make_engine();
    const RecoveredFile file = recover_file_with_stats(engine->view(), record(inode, 9, 0100644, 3, 1));
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "abc");
    EXPECT_EQ(file.stats.vmemmap_symbol, 0U);
    EXPECT_EQ(file.stats.vmemmap_base, PageCacheKernel::kVmemmapBase); // 1 GiB aligned
}

TEST(PageCacheRecovery, StateTexts)
{
    RecoveredFileStats s;
    EXPECT_EQ(describe_recovered_file_state(s), "unavailable: zero-length recovered file");
    s.logical_size = 4096;
    s.expected_pages = 1;
    EXPECT_EQ(describe_recovered_file_state(s), "unavailable: inode metadata recovered, but no cached content pages");
    s.cached_pages = 1;
    EXPECT_EQ(describe_recovered_file_state(s),
              "partial: cached-page coverage present; physical page readability not checked");
    s.checked = true;
    EXPECT_EQ(describe_recovered_file_state(s),
              "unavailable: cached folios were found, but all physical bytes were unreadable");
    s.copied_pages = 1;
    s.copied_bytes = 4096;
    s.dropped_pages = 1;
    EXPECT_EQ(describe_recovered_file_state(s), "partial: cached pages existed but physical bytes were unreadable");
    s.dropped_pages = 0;
    EXPECT_EQ(describe_recovered_file_state(s), "checked: cached file content complete");
    s.copied_bytes = 100;
    EXPECT_EQ(describe_recovered_file_state(s), "partial: recovered-file coverage could not be proven complete");
}

TEST(PageCacheRecovery, SymlinkTargets)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto fast = pk.add_inode(sb, 1, 0120777, 6);
    pk.set_i_link(fast, "../lib");
    const auto slow = pk.add_inode(sb, 2, 0120777, 13);
    pk.set_pages(slow, {{0, "/usr/bin/env\n"}});
    const auto tab = pk.add_inode(sb, 3, 0120777, 4);
    pk.set_i_link(tab, "a\tb");
    pk.set_pages(tab, {{0, "c\td"}});
    const auto utf8 = pk.add_inode(sb, 4, 0120777, 6);
    pk.set_i_link(utf8, "caf\xC3\xA9");
    const auto huge = pk.add_inode(sb, 5, 0120777, 1ULL << 50);

    auto engine = pk.make_engine();
    const auto view = engine->view();
    const SymlinkTarget a = recover_symlink_target(view, record(fast, 1, 0120777, 6, 0));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.target, "../lib");
    EXPECT_EQ(a.source, "inode.i_link");
    const SymlinkTarget b = recover_symlink_target(view, record(slow, 2, 0120777, 13, 1));
    EXPECT_EQ(b.target, "/usr/bin/env");
    EXPECT_EQ(b.source, "page-cache content");
    const SymlinkTarget c = recover_symlink_target(view, record(tab, 3, 0120777, 4, 1));
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reason, "inode.i_link was present but did not contain a readable target; no cached symlink content");
    EXPECT_EQ(recover_symlink_target(view, record(utf8, 4, 0120777, 6, 0)).target, "caf\xC3\xA9");
    const SymlinkTarget d = recover_symlink_target(view, record(huge, 5, 0120777, 1ULL << 50, 0));
    EXPECT_EQ(d.reason, "inode.i_link pointer was absent or unreadable; no cached symlink content");
    EXPECT_EQ(recover_symlink_target(view, record(fast, 1, 0100644, 6, 0)).reason, "inode is not a symlink");
}

TEST(PageCacheRecovery, InodeTimesByFieldName)
{
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    const auto inode = pk.add_inode(sb, 9, 0100644, 1);
    pk.kernel().write_u64(inode + pk.off("inode", "i_atime"), 1700000001);
    pk.kernel().write_u64(inode + pk.off("inode", "i_mtime"), 1700000002);
    // A newer layout's seconds field is preferred to the timespec.
    pk.isf().set_field("inode", "i_mtime_sec", 0x70, SyntheticIsf::kU64);
    pk.kernel().write_u64(inode + 0x70, 1700000003);
    pk.isf().remove_field("inode", "i_ctime");
    auto engine = pk.make_engine();
    const InodeMacTimes t = read_inode_mac_times(engine->view(), inode);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.atime, 1700000001);
    EXPECT_EQ(t.mtime, 1700000003);
    EXPECT_EQ(t.ctime, 0);
    EXPECT_FALSE(read_inode_mac_times(engine->view(), 0).valid);
}

// ---------------------------------------------------------------- read by window

namespace {

// The file read through its page map in windows of `window` bytes.
std::string read_in_windows(const KernelView& view, const CachedFileMap& map, std::uint64_t window)
{
    std::string out;
    std::string buffer(window, '\x55');
    for (std::uint64_t at = 0;; at += window) {
        const std::uint64_t got = read_cached_file(view, map, at, buffer.data(), window);
        out.append(buffer, 0, got);
        if (got < window)
            break;
    }
    return out;
}

} // namespace

// Whatever the window, reading through the page map gives the bytes of the
// whole recovery: partial last pages, holes, a size taken from the highest
// page, a page outside the dump (zeros), pages beyond the end of file.
TEST(PageCacheRecovery, WindowsGiveTheBytesOfTheWholeRecovery)
{
    struct Case {
        const char* what;
        std::uint64_t size;
        std::map<std::uint64_t, std::string> pages;
        bool outside = false;
    };
    const Case cases[] = {
        {"partial last page", 5000, {{0, std::string(4096, 'a')}, {1, std::string(904, 'b') + "zzz"}}},
        {"holes", 5 * 4096 + 10, {{1, "x"}, {4, "y"}, {5, "end"}}},
        {"size from the highest page", 0, {{0, "head"}, {9, "tail"}}},
        {"one page as the head", 3, {{0, "abc"}}},
        {"pages beyond the end of file", 4100, {{0, "in"}, {1, "last"}, {7, "beyond"}}},
        {"page outside the dump", 100, {}, true},
    };
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    std::vector<std::uint64_t> inodes;
    std::uint64_t ino = 100;
    for (const Case& c : cases) {
        const auto inode = pk.add_inode(sb, ino++, 0100644, c.size);
        if (c.outside)
            pk.set_xa_head(inode, PageCacheKernel::descriptor((1ULL << 40) + (64ULL << 20)));
        else
            pk.set_pages(inode, c.pages);
        inodes.push_back(inode);
    }
    auto engine = pk.make_engine();
    const auto view = engine->view();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CachedInode rec = record(inodes[i], 100 + i, 0100644, c.size, c.pages.size());
        const std::vector<std::uint8_t> whole = recover_file(view, rec);
        const std::string want(whole.begin(), whole.end());
        const CachedFileMap map = map_cached_file(view, rec);
        EXPECT_EQ(map.logical_size, want.size()) << c.what;
        EXPECT_EQ(map.logical_size, recover_file_size(view, rec)) << c.what;
        for (const std::uint64_t window : {1ull, 100ull, 4095ull, 4096ull, 4097ull, 65536ull})
            EXPECT_EQ(read_in_windows(view, map, window), want) << c.what << ", window " << window;
        char byte = 0;
        EXPECT_EQ(read_cached_file(view, map, map.logical_size, &byte, 1), 0U) << c.what;
    }
}

// A hostile i_size (2^62, all ones, 2^50) is bounded by what the dump can
// hold, or by the end of its highest cached page when that lies further;
// reading a window of such a file costs the window, not the size.
TEST(PageCacheRecovery, HostileSizesAreBoundedByTheDump)
{
    struct Case {
        std::uint64_t size;
        std::uint64_t top_page;
        std::uint64_t want;
    };
    constexpr std::uint64_t kDump = 64ULL << 20;
    const Case cases[] = {
        {1ULL << 62, 0, kDump},
        {~0ULL, 0, kDump},
        {1ULL << 50, 0, kDump},
        {1ULL << 62, 20000, 20001ULL * 4096}, // a page past the dump's end
        {10ULL << 20, 0, 10ULL << 20},        // a size the dump can hold stays
    };
    PageCacheKernel pk;
    const auto sb = pk.add_super_block("ext4");
    std::vector<std::uint64_t> inodes;
    for (const Case& c : cases) {
        const auto inode = pk.add_inode(sb, 7, 0100644, c.size);
        std::map<std::uint64_t, std::string> pages{{0, "start"}};
        if (c.top_page != 0)
            pages[c.top_page] = "top";
        pk.set_pages(inode, pages);
        inodes.push_back(inode);
    }
    auto engine = pk.make_engine();
    const auto view = engine->view();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CachedInode rec = record(inodes[i], 7, 0100644, c.size, c.top_page != 0 ? 2 : 1);
        EXPECT_EQ(recover_file_size(view, rec), c.want) << c.size;
        const CachedFileMap map = map_cached_file(view, rec);
        EXPECT_EQ(map.logical_size, c.want) << c.size;
        std::string head(100, '\x55');
        EXPECT_EQ(read_cached_file(view, map, 0, head.data(), head.size()), 100U);
        EXPECT_EQ(head, "start" + std::string(95, '\0'));
        std::string last(10, '\x55');
        EXPECT_EQ(read_cached_file(view, map, c.want - 4, last.data(), last.size()), 4U);
    }
}
