// The page cache of the real guest dumps: /fs, /files, /sys/pagecache and
// /sys/users.txt compared with what the guests reported of their own files
// (truth/pagecache-files.tsv, truth/cmd/files-sha256.txt, truth/ps.txt),
// and a copy of guest-a whose cached files were renamed to names a stricter
// host could not hold or that are unsafe to show.

#include "base/sha256.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_pseudo_fs.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "vfs/cached_file_node.hpp"
#include "vfs/engine.hpp"
#include "vfs/page_cache_tree.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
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
    std::uint64_t ino = 0; // the last number of dev:inode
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
        out.push_back({cols[0], std::stoull(cols[1]), cols[2], cols[4],
                       std::stoull(cols[3].substr(cols[3].rfind(':') + 1))});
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

// Every cached file node under `dir`, by the address of its inode, with its
// path below the root.
void collect_cached_files(const NodePtr& dir, const std::string& path,
                          std::map<std::uint64_t, std::pair<std::string, NodePtr>>& out)
{
    const auto folder = std::dynamic_pointer_cast<orvik::vfs::DirNode>(dir);
    if (!folder)
        return;
    for (const NodePtr& child : folder->children()) {
        const std::string at = path + "/" + child->name;
        if (const auto file = std::dynamic_pointer_cast<orvik::vfs::CachedFileNode>(child))
            out.emplace(file->inode().inode_va, std::pair{at, child});
        else
            collect_cached_files(child, at, out);
    }
}

std::map<std::uint64_t, std::pair<std::string, NodePtr>> cached_files(const orvik::Engine& engine)
{
    std::map<std::uint64_t, std::pair<std::string, NodePtr>> out;
    collect_cached_files(orvik::vfs::resolve(engine.root, "/fs"), "/fs", out);
    collect_cached_files(orvik::vfs::resolve(engine.root, "/files"), "/files", out);
    return out;
}

// The truth's files against a tree: each reachable where its inode was
// cached, with the guest's SHA-256 where the recovery calls it complete.
// Returns how many were compared by hash.
int expect_truth_files_reachable(const orvik::Engine& engine, const fs::path& guest)
{
    const orvik::linux::KernelView view = engine.view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    const auto files = cached_files(engine);
    int complete = 0;
    for (const TruthFile& t : truth_pagecache_files(guest)) {
        SCOPED_TRACE(t.label);
        const bool deleted = t.label.find("(deleted") != std::string::npos;
        const orvik::linux::CachedInode* inode = nullptr;
        for (const auto& c : inodes)
            if (orvik::linux::is_regular(c) && c.ino == t.ino && c.fs == t.fs && c.nrpages != 0 &&
                c.size == t.size && (deleted ? c.unlinked : !c.unlinked))
                inode = &c;
        if (inode == nullptr)
            continue; // not cached in this dump
        const auto found = files.find(inode->inode_va);
        if (found == files.end()) {
            ADD_FAILURE() << "cached as " << inode->path << " but in neither /fs nor /files";
            continue;
        }
        const auto stats = orvik::linux::recover_file_stats(view, *inode, true);
        if (!orvik::linux::recovered_file_complete(stats))
            continue;
        ++complete;
        EXPECT_EQ(orvik::sha256_hex(read_node(found->second.second)), t.sha256) << found->second.first;
    }
    return complete;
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

// Every cached regular file that is not on a file system whose files are
// generated is readable from /fs or /files, and the guest's own files there
// have the guest's SHA-256.
TEST_P(PageCacheCorpus, EveryCachedRegularFileIsReachable)
{
    const orvik::linux::KernelView view = engine_->view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    const auto pseudo = orvik::linux::find_pseudo_superblocks(view, inodes);
    const auto files = cached_files(*engine_);
    int checked = 0;
    for (const auto& inode : inodes) {
        if (!orvik::linux::is_regular(inode) || inode.nrpages == 0 || orvik::linux::is_pseudo_fs_inode(inode, pseudo))
            continue;
        ++checked;
        EXPECT_TRUE(files.contains(inode.inode_va))
            << inode.fs << " inode " << inode.ino << " (" << inode.path << ") is in neither /fs nor /files";
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(expect_truth_files_reachable(*engine_, guest_), 0);
}

// AppArmor's file system and securityfs are told generated by what their
// super blocks record (no device, empty page-cache operations), not only by
// name, and none of their files is under /fs unless a real file has the
// same path.
TEST_P(PageCacheCorpus, GeneratedFileSystemsStayOutOfFs)
{
    const orvik::linux::KernelView view = engine_->view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    const auto pseudo = orvik::linux::find_pseudo_superblocks(view, inodes);
    std::set<std::string> real_paths;
    for (const auto& inode : inodes)
        if (!orvik::linux::is_pseudo_fs_inode(inode, pseudo))
            real_paths.insert(inode.path);
    int generated = 0;
    for (const auto& inode : inodes) {
        if (inode.fs != "apparmorfs" && inode.fs != "securityfs")
            continue;
        SCOPED_TRACE(inode.fs + " " + inode.path);
        if (orvik::linux::is_regular(inode)) {
            ++generated;
            EXPECT_TRUE(pseudo.contains(inode.sb_va)) << "not told generated by its super block";
        }
        if (inode.path.empty() || inode.path == "/" || real_paths.contains(inode.path))
            continue;
        EXPECT_FALSE(orvik::vfs::resolve(engine_->root, "/fs" + inode.path)) << "under /fs";
    }
    EXPECT_GT(generated, 0) << "the guests run AppArmor: its files are cached";
    for (const char* name : {".load", ".remove", ".replace", "revision", "profiles", "namespaces", "raw_data"})
        EXPECT_FALSE(orvik::vfs::resolve(engine_->root, std::string("/fs/") + name)) << name;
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

namespace {

// The dentry of a cached inode (its first alias) and where its name lies.
struct DentryName {
    std::uint64_t name_pa = 0; // the name's bytes
    std::uint64_t len_pa = 0;  // qstr.len
    std::uint32_t len = 0;
    bool inline_name = false;
};

DentryName dentry_name_of(const orvik::Engine& engine, std::uint64_t inode_va)
{
    const orvik::linux::KernelView view = engine.view();
    const auto& isf = *engine.symbols;
    const std::uint64_t first = orvik::linux::kva_read_u64(view, inode_va + isf.field_offset("inode", "i_dentry")).value_or(0);
    EXPECT_NE(first, 0u);
    const std::uint64_t dentry = first - isf.field_offset("dentry", "d_u");
    const std::uint64_t qstr = dentry + isf.field_offset("dentry", "d_name");
    DentryName out;
    const std::uint64_t name = orvik::linux::kva_read_u64(view, qstr + isf.field_offset("qstr", "name")).value_or(0);
    out.len = orvik::linux::kva_read_u32(view, qstr + isf.field_offset("qstr", "len")).value_or(0);
    out.name_pa = pa_of(view, name);
    out.len_pa = pa_of(view, qstr + isf.field_offset("qstr", "len"));
    out.inline_name = name == dentry + isf.field_offset("dentry", "d_iname");
    return out;
}

} // namespace

// Cached files of guest-a renamed in a copy of its dump: a colon, a
// trailing dot, a control byte, "..". Each is under /fs (by its own name
// where Linux can hold it, else escaped) with the guest's SHA-256, and
// path_quality.txt names it with the /fs path it got.
TEST(PageCacheCorpusNames, RenamedFilesStayReachable)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    struct Rename {
        std::string path;    // in the original
        std::string name;    // the new last name
        std::string fs_path; // where it is then
    };
    const std::vector<Rename> renames = {
        {"/mnt/ext4/written-in-guest.txt", "written-in:guest.txt", "/fs/mnt/ext4/written-in:guest.txt"},
        {"/mnt/ext4/readme.txt", "x.", "/fs/mnt/ext4/x."},
        {"/mnt/ext4/payload.bin", "pay\x01oad.bin", "/fs/mnt/ext4/pay\\x01oad.bin"},
        {"/mnt/ext4/docs/deep/nested.txt", "..", "/fs/mnt/ext4/docs/deep/\\x2e\\x2e"},
    };
    std::vector<Patch> patches;
    std::map<std::string, std::string> label_of; // new /fs path -> truth label
    {
        const auto original = open_corpus_engine(raw);
        const auto inodes = orvik::linux::enumerate_cached_inodes(original->view());
        for (const Rename& r : renames) {
            SCOPED_TRACE(r.path);
            const auto it = std::find_if(inodes.begin(), inodes.end(), [&](const auto& c) {
                return c.path == r.path && orvik::linux::is_regular(c);
            });
            ASSERT_NE(it, inodes.end()) << "not cached in the original";
            const DentryName name = dentry_name_of(*original, it->inode_va);
            ASSERT_EQ(name.len, r.path.size() - r.path.rfind('/') - 1);
            ASSERT_TRUE(name.inline_name || r.name.size() <= name.len);
            patches.push_back({name.name_pa, r.name + std::string(1, '\0')});
            const std::uint32_t len = static_cast<std::uint32_t>(r.name.size());
            patches.push_back({name.len_pa, std::string(reinterpret_cast<const char*>(&len), 4)});
            label_of[r.fs_path] = r.path;
        }
    }

    const ScratchDir dir("renamed-files");
    const fs::path copy = write_patched_copy(raw, dir.path, "guest-a-renamed.raw", patches);
    const auto engine = open_corpus_engine(copy);
    const auto view = engine->view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    std::map<std::string, std::string> truth_sha;
    for (const TruthFile& t : truth_pagecache_files(guest))
        truth_sha[t.label] = t.sha256;
    const std::string quality = read_node(orvik::vfs::resolve(engine->root, "/sys/pagecache/path_quality.txt"));
    int hashed = 0;
    for (const Rename& r : renames) {
        SCOPED_TRACE(r.fs_path);
        const NodePtr node = orvik::vfs::resolve(engine->root, r.fs_path);
        ASSERT_TRUE(node) << "missing under /fs";
        const auto file = std::dynamic_pointer_cast<orvik::vfs::CachedFileNode>(node);
        ASSERT_TRUE(file);
        EXPECT_FALSE(orvik::vfs::resolve(engine->root, "/fs" + r.path)) << "still under its old name";
        const auto stats = orvik::linux::recover_file_stats(view, file->inode(), true);
        if (orvik::linux::recovered_file_complete(stats) && truth_sha.contains(r.path)) {
            ++hashed;
            EXPECT_EQ(orvik::sha256_hex(read_node(node)), truth_sha.at(r.path));
        }
        // Each fails the path check: listed in path_quality.txt with its /fs path.
        EXPECT_NE(quality.find("shown as " + r.fs_path + "\n"), std::string::npos) << quality;
    }
    EXPECT_GT(hashed, 0);
    EXPECT_GT(expect_truth_files_reachable(*engine, guest), 0);
}

// Cached names in a copy of guest-a whose length claims more than NAME_MAX
// (300 bytes), on a file and on a folder above a file: neither file is shown
// under a stale name; each is read through /files/by-ino with the guest's
// SHA-256, and path_quality.txt names the damage and where the file is.
TEST(PageCacheCorpusNames, OverlongNamesAreDamage)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    struct Case {
        std::string damaged; // the dentry whose length is made 300
        std::string file;    // the cached file that loses its path
    };
    const std::vector<Case> cases = {
        {"/mnt/ext4/readme.txt", "/mnt/ext4/readme.txt"},
        {"/mnt/ext4/docs", "/mnt/ext4/docs/deep/nested.txt"},
    };
    std::vector<Patch> patches;
    {
        const auto original = open_corpus_engine(raw);
        const auto inodes = orvik::linux::enumerate_cached_inodes(original->view());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.damaged);
            const auto it = std::find_if(inodes.begin(), inodes.end(), [&](const auto& i) { return i.path == c.damaged; });
            ASSERT_NE(it, inodes.end()) << "not cached in the original";
            const DentryName name = dentry_name_of(*original, it->inode_va);
            ASSERT_EQ(name.len, c.damaged.size() - c.damaged.rfind('/') - 1);
            const std::uint32_t len = 300;
            patches.push_back({name.len_pa, std::string(reinterpret_cast<const char*>(&len), 4)});
        }
    }
    const ScratchDir dir("overlong-names");
    const auto engine = open_corpus_engine(write_patched_copy(raw, dir.path, "guest-a-overlong.raw", patches));
    const auto view = engine->view();
    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    std::map<std::string, TruthFile> truth;
    for (const TruthFile& t : truth_pagecache_files(guest))
        truth[t.label] = t;
    const std::string quality = read_node(orvik::vfs::resolve(engine->root, "/sys/pagecache/path_quality.txt"));
    const std::string index = read_node(orvik::vfs::resolve(engine->root, "/sys/pagecache/index.txt"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(orvik::vfs::resolve(engine->root, "/fs" + c.file)) << "shown under its stale name";
        ASSERT_TRUE(truth.contains(c.file));
        const TruthFile& t = truth.at(c.file);
        const auto it = std::find_if(inodes.begin(), inodes.end(), [&](const auto& i) {
            return orvik::linux::is_regular(i) && i.fs == t.fs && i.ino == t.ino;
        });
        ASSERT_NE(it, inodes.end());
        EXPECT_TRUE(it->path.empty()) << it->path;
        EXPECT_TRUE(it->path_in_fs.empty()) << it->path_in_fs;
        EXPECT_NE(it->path_damage.find("name length 300 exceeds NAME_MAX (255)"), std::string::npos)
            << it->path_damage;
        EXPECT_EQ(index.find("  " + c.file + "\n"), std::string::npos) << "a stale name in index.txt";
        const std::string by_ino = "/files/by-ino/" + orvik::vfs::by_ino_name(*it);
        const NodePtr node = orvik::vfs::resolve(engine->root, by_ino);
        ASSERT_TRUE(node) << by_ino;
        if (orvik::linux::recovered_file_complete(orvik::linux::recover_file_stats(view, *it, true))) {
            EXPECT_EQ(orvik::sha256_hex(read_node(node)), t.sha256);
        }
        EXPECT_NE(quality.find(it->path_damage), std::string::npos) << quality;
        EXPECT_NE(quality.find("shown as " + by_ino + "\n"), std::string::npos) << quality;
    }
    EXPECT_GT(expect_truth_files_reachable(*engine, guest), 0);
}

// A copy of guest-c whose init_task.nsproxy is zeroed: the mount table
// cannot be read. No cached file is shown at an absolute path; each is
// under the folder of its file system at its path inside it, with the
// guest's SHA-256, and /fs, path_quality.txt and the snapshot say PARTIAL
// with the reason.
TEST(PageCacheCorpusMounts, LostMountTableShowsFilesByFileSystem)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = corpus_dir()->parent_path() / "guest-c";
    const fs::path raw = guest / "guest-c.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;

    // Where each cached regular file is in the original: its absolute path,
    // and the mount point of its file system.
    std::map<std::uint64_t, std::pair<std::string, std::string>> original_paths;
    std::vector<Patch> patches;
    {
        const auto original = open_corpus_engine(raw);
        const auto view = original->view();
        std::map<std::uint64_t, std::string> mount_point;
        for (const auto& m : orvik::linux::enumerate_mounts(view))
            mount_point.emplace(m.sb, m.path);
        for (const auto& inode : orvik::linux::enumerate_cached_inodes(view))
            if (orvik::linux::is_regular(inode) && inode.nrpages != 0 && !inode.unlinked && !inode.path.empty() &&
                mount_point.contains(inode.sb_va))
                original_paths.emplace(inode.inode_va, std::pair{inode.path, mount_point.at(inode.sb_va)});
        ASSERT_NE(view.kernel, nullptr);
        const std::uint64_t nsproxy = view.kernel->init_task_va + original->symbols->field_offset("task_struct", "nsproxy");
        patches.push_back({pa_of(view, nsproxy), std::string(8, '\0')});
    }
    ASSERT_FALSE(original_paths.empty());

    const ScratchDir dir("lost-mounts");
    const auto engine = open_corpus_engine(write_patched_copy(raw, dir.path, "guest-c-no-nsproxy.raw", patches));
    const auto view = engine->view();
    const auto read = [&](const std::string& path) { return read_node(orvik::vfs::resolve(engine->root, path)); };
    EXPECT_EQ(read("/sys/mountinfo").rfind("; could not enumerate mounts", 0), 0U) << read("/sys/mountinfo");

    const auto inodes = orvik::linux::enumerate_cached_inodes(view);
    for (const auto& inode : inodes)
        EXPECT_TRUE(inode.path.empty()) << inode.path << " given as an absolute path";
    const auto files = cached_files(*engine);
    int compared = 0;
    for (const auto& [va, where] : original_paths) {
        const auto& [path, mount] = where;
        SCOPED_TRACE(path);
        const auto found = files.find(va);
        if (found == files.end())
            continue; // a file of a file system whose files are generated
        // "/fs/<type>-<device>" and the path inside the file system.
        const std::string inside = mount == "/" ? path : path.substr(mount.size());
        ASSERT_EQ(path.rfind(mount, 0), 0U);
        const std::string& shown = found->second.first;
        ASSERT_GT(shown.size(), inside.size());
        EXPECT_EQ(shown.substr(shown.size() - inside.size()), inside);
        const std::string folder = shown.substr(0, shown.size() - inside.size());
        EXPECT_EQ(folder.rfind("/fs/", 0), 0U) << shown;
        EXPECT_EQ(folder.find('/', 4), std::string::npos) << shown << ": not in a folder of its file system";
        ++compared;
    }
    EXPECT_GT(compared, 5);
    // No file at an absolute path: /fs holds only the folders of file
    // systems and the note.
    for (const TruthFile& t : truth_pagecache_files(guest))
        EXPECT_FALSE(orvik::vfs::resolve(engine->root, "/fs" + t.label)) << t.label;
    const NodePtr fs_root = orvik::vfs::resolve(engine->root, "/fs");
    ASSERT_TRUE(fs_root);
    std::set<std::string> top;
    for (const auto& entry : fs_root->list())
        top.insert(entry.name);
    EXPECT_TRUE(top.contains("PARTIAL.txt"));
    EXPECT_TRUE(top.contains("ext4-vda")) << "the disk's folder";
    for (const std::string name : {"bin", "etc", "tmp", "mnt", "run", "dev", "readme.txt", "tarvelin"})
        EXPECT_FALSE(top.contains(name)) << name;
    EXPECT_GT(expect_truth_files_reachable(*engine, guest), 0);

    // PARTIAL with the reason, wherever /fs is judged.
    const std::string reason = "mount table not read: cannot read init_task.nsproxy";
    EXPECT_EQ(read("/fs/PARTIAL.txt").rfind("PARTIAL: " + reason, 0), 0U) << read("/fs/PARTIAL.txt");
    EXPECT_NE(read("/fs/PARTIAL.txt").find("/fs/ext4-vda "), std::string::npos) << read("/fs/PARTIAL.txt");
    EXPECT_NE(read("/sys/pagecache/path_quality.txt").find("\nPARTIAL: " + reason), std::string::npos)
        << read("/sys/pagecache/path_quality.txt");
    EXPECT_NE(read("/forensic/snapshot.txt").find("file paths      : PARTIAL — " + reason), std::string::npos)
        << read("/forensic/snapshot.txt");
    const auto snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot.at("partial").at("file_paths").get<std::string>().rfind(reason, 0), 0U) << snapshot.dump(2);
}
