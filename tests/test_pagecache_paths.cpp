// Path validation of recovered paths and the /fs path rewriting: pure
// functions over bytes.

#include "linux/search/pagecache_path_validation.hpp"
#include "vfs/page_cache_tree.hpp"

#include <gtest/gtest.h>

#include <string>

using orvik::linux::validate_recovered_fs_path;

TEST(PageCachePaths, ValidationReasons)
{
    struct Case {
        std::string path;
        const char* reason; // empty: accepted
    };
    const Case cases[] = {
        {"", "empty path"},
        {"(null)", "null dentry path"},
        {"etc/xx", "not an absolute path"},
        {"/", "root path has no leaf component"},
        {"//", "root path has no leaf component"},
        {"/etc//passwd", ""},
        {"/etc/", ""},
        {"/a/../b", "path traversal component"},
        {"/a/./b", "path traversal component"},
        {"/a/...", "component has trailing space or dot"},
        {"/a/b ", "component has trailing space or dot"},
        {"/a:b", "host-forbidden character in path component"},
        {"/a|b", "host-forbidden character in path component"},
        {"/a\\b", "host-forbidden character in path component"},
        {"/caf\xC3\xA9", ""},
        {"/\xC0\xAF", "invalid UTF-8 in path component"},
        {"/\xC2\x85", "control codepoint in path component"},
        {"/a\xE2", "invalid UTF-8 in path component"},
        {"/\xED\xA0\x80", "invalid UTF-8 in path component"}, // a surrogate
        {"/\xF4\x90\x80\x80", "invalid UTF-8 in path component"}, // above U+10FFFF
        {"/\xF0\x9F\x98\x80", ""},
        {std::string("/a\0b", 4), "embedded NUL in path component"},
        {"/a\tb", "control byte in path component"},
        {"/a\x7F", "control byte in path component"},
        {"/a\nb", "control byte in path component"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto v = validate_recovered_fs_path(c.path);
        EXPECT_EQ(v.ok, std::string(c.reason).empty());
        EXPECT_EQ(v.reason, c.reason);
    }
}

TEST(PageCachePaths, LengthLimit)
{
    std::string exact = "/" + std::string(4095, 'a'); // 4,096 bytes: judged further
    EXPECT_EQ(validate_recovered_fs_path(exact).reason, "");
    exact.back() = ' ';
    EXPECT_EQ(validate_recovered_fs_path(exact).reason, "component has trailing space or dot");
    EXPECT_EQ(validate_recovered_fs_path("/" + std::string(4096, 'a')).reason, "path too long");
}

TEST(PageCachePaths, RewritingUnderRoot)
{
    using orvik::vfs::rewrite_fs_path;
    EXPECT_EQ(rewrite_fs_path("/root/etc/passwd"), "/etc/passwd");
    EXPECT_EQ(rewrite_fs_path("/root/usr"), "/usr");
    EXPECT_EQ(rewrite_fs_path("/root/tmp/x"), "");
    EXPECT_EQ(rewrite_fs_path("/root/root/.bashrc"), "");
    EXPECT_EQ(rewrite_fs_path("/root"), "");
    EXPECT_EQ(rewrite_fs_path("/systemd"), "");
    EXPECT_EQ(rewrite_fs_path("/systemd/x"), "");
    EXPECT_EQ(rewrite_fs_path("/systemdx"), "/systemdx");
    EXPECT_EQ(rewrite_fs_path("/root/.bashrc"), "/root/.bashrc");
    EXPECT_EQ(rewrite_fs_path("/srv/www/index.html"), "/srv/www/index.html");
}
