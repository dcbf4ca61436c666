// The page cache of the real guest dumps: /fs, /files, /sys/pagecache and
// /sys/users.txt compared with what the guests reported of their own files
// (truth/pagecache-files.tsv, truth/cmd/files-sha256.txt, truth/ps.txt).

#include "base/sha256.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "vfs/engine.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::vfs::NodePtr;

namespace {

struct TruthFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::string fs;
    std::string label;
};

std::vector<TruthFile> truth_pagecache_files(const fs::path& guest)
{
    std::vector<TruthFile> out;
    for (const std::string& line : read_lines(guest / "truth" / "pagecache-files.tsv")) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '\t');)
            cols.push_back(col);
        if (cols.size() < 5)
            continue;
        out.push_back({cols[0], std::stoull(cols[1]), cols[2], cols[4]});
    }
    return out;
}

std::vector<fs::path> guests()
{
    std::vector<fs::path> out;
    const auto dir = corpus_dir();
    if (!dir)
        return out;
    out.push_back(*dir);
    const fs::path c = dir->parent_path() / "guest-c";
    if (fs::exists(c / "guest-c.raw"))
        out.push_back(c);
    return out;
}

class PageCacheCorpus : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        const auto all = guests();
        if (static_cast<std::size_t>(GetParam()) >= all.size())
            GTEST_SKIP() << "guest not materialised";
        guest_ = all[static_cast<std::size_t>(GetParam())];
        orvik::Engine::Options options;
        options.dump = guest_ / (guest_.filename().string() + ".raw");
        options.symbols = corpus_isf();
        engine_ = orvik::Engine::create(options);
    }

    fs::path guest_;
    std::unique_ptr<orvik::Engine> engine_;
};

} // namespace

// Every file the guest read into its page cache is under /fs at its path
// with the guest's SHA-256 where the recovery calls it complete; the
// deleted-but-open file is under /files/by-ino.
TEST_P(PageCacheCorpus, FilesMatchTheGuestsHashes)
{
    const orvik::linux::KernelView view = engine_->view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    std::map<std::string, orvik::linux::CachedInode> by_path;
    for (const auto& inode : inodes)
        if (orvik::linux::is_regular(inode) && !inode.unlinked)
            by_path.emplace(inode.path, inode);

    int complete = 0;
    for (const TruthFile& t : truth_pagecache_files(guest_)) {
        SCOPED_TRACE(t.label);
        if (t.label.find("(deleted") != std::string::npos) {
            const NodePtr by_ino = orvik::vfs::resolve(engine_->root, "/files/by-ino");
            ASSERT_TRUE(by_ino);
            bool found = false;
            for (const auto& entry : by_ino->list())
                if (entry.name.rfind("deleted-", 0) == 0 && orvik::sha256_hex(read_node(entry.node)) == t.sha256)
                    found = true;
            EXPECT_TRUE(found) << "no deleted file with the guest's hash under /files/by-ino";
            continue;
        }
        const NodePtr node = orvik::vfs::resolve(engine_->root, "/fs" + t.label);
        ASSERT_TRUE(node) << "missing under /fs";
        const auto it = by_path.find(t.label);
        ASSERT_NE(it, by_path.end());
        EXPECT_EQ(it->second.size, t.size);
        const auto stats = orvik::linux::recover_file_stats(view, it->second, true);
        const std::string content = read_node(node);
        EXPECT_EQ(node->size(), content.size());
        if (orvik::linux::recovered_file_complete(stats)) {
            ++complete;
            EXPECT_EQ(orvik::sha256_hex(content), t.sha256);
        }
    }
    EXPECT_GT(complete, 0);
}

// users.txt names every live UID from the guest's own /etc/passwd.
TEST_P(PageCacheCorpus, UsersTableResolvesLiveUids)
{
    const NodePtr passwd = orvik::vfs::resolve(engine_->root, "/fs/etc/passwd");
    ASSERT_TRUE(passwd);
    const std::string content = read_node(passwd);
    // The guest's hash of its password file, where it listed its files.
    const fs::path hashes = guest_ / "truth" / "cmd" / "files-sha256.txt";
    if (fs::exists(hashes)) {
        std::string truth_sha;
        for (const std::string& line : read_lines(hashes))
            if (line.size() > 66 && line.substr(66) == "/etc/passwd")
                truth_sha = line.substr(0, 64);
        ASSERT_FALSE(truth_sha.empty());
        ASSERT_EQ(orvik::sha256_hex(content), truth_sha);
    }

    std::map<std::uint32_t, std::string> names;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ':');)
            f.push_back(x);
        if (f.size() >= 7)
            names.emplace(static_cast<std::uint32_t>(std::stoul(f[2])), f[0]);
    }
    const std::string users = read_node(orvik::vfs::resolve(engine_->root, "/sys/users.txt"));
    EXPECT_NE(users.find("resolves"), std::string::npos) << users;
    for (const std::string& line : read_lines(guest_ / "truth" / "ps.txt")) {
        std::istringstream words(line);
        std::string pid, ppid, uid;
        if (!(words >> pid >> ppid >> uid) || uid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto name = names.find(static_cast<std::uint32_t>(std::stoul(uid)));
        ASSERT_NE(name, names.end()) << "uid " << uid;
        std::ostringstream row;
        row << std::string(6 - std::min<std::size_t>(6, uid.size()), ' ') << uid << "  " << name->second;
        EXPECT_NE(users.find(row.str()), std::string::npos) << row.str() << "\n" << users;
    }
}

// The reports count the inodes the walk found and judge the files.
TEST_P(PageCacheCorpus, ReportsCountAndJudge)
{
    const auto inodes = orvik::linux::enumerate_cached_inodes(engine_->view());
    ASSERT_FALSE(inodes.empty());
    const std::string index = read_node(orvik::vfs::resolve(engine_->root, "/sys/pagecache/index.txt"));
    EXPECT_NE(index.find("# Linux page cache — " + std::to_string(inodes.size()) + " inodes"), std::string::npos);
    const std::string recovery = read_node(orvik::vfs::resolve(engine_->root, "/sys/pagecache/recovery.txt"));
    EXPECT_NE(recovery.find("checked: cached file content complete"), std::string::npos);
    const std::string quality = read_node(orvik::vfs::resolve(engine_->root, "/sys/pagecache/path_quality.txt"));
    EXPECT_EQ(quality.rfind("# /sys/pagecache/path_quality.txt", 0), 0U);
}

INSTANTIATE_TEST_SUITE_P(Guests, PageCacheCorpus, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? std::string("GuestA") : "GuestC"; });
