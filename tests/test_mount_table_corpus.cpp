// The mount table of the real guests, damaged or rearranged in copies of
// their dumps: a child list cut by a link into nothing, a mount unlinked
// from its parent's list but still on its super block's, a mount whose root
// is a folder inside its file system (as a bind mount has), and a file's
// dentry that is its own parent. Each copy is exported, and every file that
// depends on the mount table says what its reader could not see. Last, a
// file system folder whose name from the dump is too long for a file name.

#include "base/sha256.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "vfs/engine.hpp"
#include "vfs/page_cache_tree.hpp"
#include "vfs/tree_export.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::linux::MountInfo;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A kernel-half address no page backs in the dump.
std::uint64_t nowhere(const orvik::linux::KernelView& view)
{
    for (std::uint64_t va = 0xffffffffff000000ULL; va > 0xffffffffc0000000ULL; va -= 0x1000000)
        if (!orvik::linux::kva_read_u64(view, va))
            return va;
    ADD_FAILURE() << "no unmapped kernel address found";
    return 0;
}

// The SHA-256 the guest gave for a file (truth/pagecache-files.tsv).
std::map<std::string, std::string> truth_sha256(const fs::path& guest)
{
    std::map<std::string, std::string> out;
    std::ifstream in(guest / "truth" / "pagecache-files.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> cols;
        std::istringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');)
            cols.push_back(col);
        if (cols.size() >= 5)
            out[cols[4]] = cols[0];
    }
    return out;
}

const MountInfo* mount_at(const std::vector<MountInfo>& mounts, const std::string& path)
{
    const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const MountInfo& m) { return m.path == path; });
    return it == mounts.end() ? nullptr : &*it;
}

// The mount just before `m` in its parent's list of children.
const MountInfo* previous_sibling(const std::vector<MountInfo>& mounts, const MountInfo& m)
{
    const MountInfo* before = nullptr;
    for (const MountInfo& other : mounts) {
        if (other.mount == m.mount)
            return before;
        if (other.parent == m.parent)
            before = &other;
    }
    return nullptr;
}

// The dentry of a cached inode: its first alias.
std::uint64_t dentry_of(const orvik::Engine& engine, std::uint64_t inode_va)
{
    const auto& isf = *engine.symbols;
    const std::uint64_t first =
        orvik::linux::kva_read_u64(engine.view(), inode_va + isf.field_offset("inode", "i_dentry")).value_or(0);
    EXPECT_NE(first, 0u);
    return first - isf.field_offset("dentry", "d_u");
}

const orvik::linux::CachedInode* cached(const std::vector<orvik::linux::CachedInode>& inodes, const std::string& path)
{
    const auto it = std::find_if(inodes.begin(), inodes.end(), [&](const auto& c) { return c.path == path; });
    return it == inodes.end() ? nullptr : &*it;
}

// An exported copy: the files of the tree that depend on the mount table,
// each as written by the export.
struct Exported {
    std::unique_ptr<orvik::Engine> engine;
    fs::path dir;
    std::string text(const std::string& tree_path) const { return file_text(dir / tree_path.substr(1)); }
    bool exists(const std::string& tree_path) const { return fs::exists(dir / tree_path.substr(1)); }
};

Exported export_copy(const fs::path& raw, const ScratchDir& scratch, const std::vector<Patch>& patches)
{
    Exported out;
    out.engine = open_corpus_engine(write_patched_copy(raw, scratch.path, "copy.raw", patches));
    out.dir = scratch.path / "export";
    for (const std::string path : {"/sys/mountinfo", "/sys/mounts", "/sys/pagecache/path_quality.txt",
                                   "/sys/pagecache/index.txt", "/forensic/snapshot.txt", "/forensic/snapshot.json",
                                   "/sys/vavuvero/indicators.txt"}) {
        const fs::path where = out.dir / fs::path(path.substr(1)).parent_path();
        fs::create_directories(where);
        const auto report = orvik::vfs::export_node(orvik::vfs::resolve(out.engine->root, path), where, 1ULL << 30);
        EXPECT_TRUE(report.complete()) << path;
    }
    const auto report = orvik::vfs::export_node(orvik::vfs::resolve(out.engine->root, "/fs"), out.dir / "fs", 1ULL << 30);
    EXPECT_TRUE(report.complete()) << (report.failures.empty() ? "" : report.failures.front().first + ": " +
                                                                          report.failures.front().second);
    return out;
}

} // namespace

// The child list of the mount listed before /mnt/ext4 on guest-c is cut by
// a link into nothing: no bogus row is listed, the mounts after the cut are
// missing, and every file built on the mount table says PARTIAL with the
// reason (never that the ext4 file system is not mounted).
TEST(MountTableCorpus, CutChildListIsPartialEverywhere)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path raw = corpus_dir()->parent_path() / "guest-c" / "guest-c.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    std::vector<Patch> patches;
    std::size_t before_cut = 0;
    {
        const auto original = open_corpus_engine(raw);
        const auto view = original->view();
        const orvik::linux::MountList list = orvik::linux::collect_mounts(view);
        ASSERT_TRUE(list.problem.empty()) << list.problem;
        ASSERT_TRUE(list.unlinked.empty());
        EXPECT_TRUE(list.unlinked_unchecked.empty()) << list.unlinked_unchecked;
        const MountInfo* ext4 = mount_at(list.mounts, "/mnt/ext4");
        ASSERT_NE(ext4, nullptr);
        const MountInfo* before = previous_sibling(list.mounts, *ext4);
        ASSERT_NE(before, nullptr);
        before_cut = static_cast<std::size_t>(ext4 - list.mounts.data());
        const std::uint64_t link = before->mount + isf_offset(view, "mount", "mnt_child");
        patches.push_back({pa_of(view, link), le64(nowhere(view))});
    }
    const ScratchDir scratch("cut-mount-list");
    const Exported copy = export_copy(raw, scratch, patches);
    const orvik::linux::MountList list = orvik::linux::collect_mounts(copy.engine->view());
    EXPECT_EQ(list.mounts.size(), before_cut);
    EXPECT_TRUE(has(list.problem, "cut: link to")) << list.problem;
    for (const MountInfo& m : list.mounts)
        EXPECT_FALSE(has(m.path, "unknown mount")) << m.path;

    const std::string reason = "mount table read in part: " + list.problem;
    const std::string mountinfo = copy.text("/sys/mountinfo");
    EXPECT_TRUE(mountinfo.starts_with("PARTIAL: " + reason + "\n")) << mountinfo;
    EXPECT_FALSE(has(mountinfo, "unknown mount")) << mountinfo;
    EXPECT_FALSE(has(mountinfo, "/mnt/ext4")) << mountinfo;
    const std::string mounts = copy.text("/sys/mounts");
    EXPECT_TRUE(mounts.starts_with("PARTIAL: " + reason + "\n")) << mounts;
    // The cut walk cannot tell a hidden mount from one it did not reach.
    EXPECT_TRUE(has(mountinfo, "not checked: the mount tree was read in part")) << mountinfo;
    EXPECT_TRUE(has(copy.text("/sys/vavuvero/indicators.txt"),
                    "unavailable: hidden_mounts — not checked: the mount tree was read in part"))
        << copy.text("/sys/vavuvero/indicators.txt");
    for (const std::string file : {"/fs/PARTIAL.txt", "/sys/pagecache/path_quality.txt"}) {
        SCOPED_TRACE(file);
        const std::string text = copy.text(file);
        EXPECT_TRUE(has(text, "PARTIAL: " + reason + "\n")) << text;
        EXPECT_TRUE(has(text, "whose mount was not read")) << text;
        EXPECT_FALSE(has(text, "not mounted in the initial mount namespace")) << text;
        EXPECT_TRUE(has(text, "/fs/ext4-vda ")) << text;
    }
    // The files of the mounts read keep their absolute paths; the ext4
    // files are in the folder of their file system.
    EXPECT_TRUE(copy.exists("/fs/srv/www/index.html"));
    EXPECT_TRUE(copy.exists("/fs/ext4-vda/readme.txt"));
    EXPECT_FALSE(copy.exists("/fs/mnt/ext4/readme.txt"));
    EXPECT_TRUE(has(copy.text("/forensic/snapshot.txt"), "file paths      : PARTIAL — " + reason))
        << copy.text("/forensic/snapshot.txt");
    const auto snapshot = nlohmann::json::parse(copy.text("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot.at("partial").at("file_paths").get<std::string>(), reason);
}

// On guest-c the ext4 mount is unlinked from its parent's list of children
// but left on its super block's list of mounts, as a rootkit hiding a mount
// would leave it: the mount table is whole without it, and the hidden mount
// is a finding wherever its files are shown.
TEST(MountTableCorpus, MountUnlinkedFromItsParentIsAFinding)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path raw = corpus_dir()->parent_path() / "guest-c" / "guest-c.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    std::vector<Patch> patches;
    std::uint64_t hidden = 0;
    {
        const auto original = open_corpus_engine(raw);
        const auto view = original->view();
        const auto mounts = orvik::linux::enumerate_mounts(view);
        const MountInfo* ext4 = mount_at(mounts, "/mnt/ext4");
        ASSERT_NE(ext4, nullptr);
        const MountInfo* before = previous_sibling(mounts, *ext4);
        ASSERT_NE(before, nullptr);
        hidden = ext4->mount;
        const std::uint64_t child = isf_offset(view, "mount", "mnt_child");
        // The sibling before it now links past it (list_del of one side).
        patches.push_back({pa_of(view, before->mount + child), le64(u64_at(view, ext4->mount + child))});
    }
    const ScratchDir scratch("unlinked-mount");
    const Exported copy = export_copy(raw, scratch, patches);
    const orvik::linux::MountList list = orvik::linux::collect_mounts(copy.engine->view());
    EXPECT_TRUE(list.problem.empty()) << list.problem;
    ASSERT_EQ(list.unlinked.size(), 1u);
    EXPECT_EQ(list.unlinked[0].mount, hidden);
    EXPECT_EQ(list.unlinked[0].path, "/mnt/ext4");
    EXPECT_EQ(list.unlinked[0].fstype, "ext4");

    const std::string finding = fmt::format("FINDING: mount {:#x} (ext4 /dev/vda at /mnt/ext4)", hidden);
    for (const std::string file : {"/sys/mountinfo", "/fs/FINDINGS.txt", "/sys/pagecache/path_quality.txt",
                                   "/forensic/snapshot.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(has(copy.text(file), finding)) << copy.text(file);
    }
    EXPECT_FALSE(copy.exists("/fs/PARTIAL.txt"));
    const std::string indicators = copy.text("/sys/vavuvero/indicators.txt");
    EXPECT_TRUE(has(indicators, "KERNEL_MOUNT_HIDDEN")) << indicators;
    EXPECT_TRUE(has(indicators, fmt::format("mount={:#x}", hidden))) << indicators;
    // Its files are in the folder of their file system, which says where
    // the hidden mount put them.
    EXPECT_TRUE(copy.exists("/fs/ext4-vda/readme.txt"));
    EXPECT_TRUE(has(copy.text("/fs/FINDINGS.txt"), fmt::format("mounted at /mnt/ext4 by the hidden mount {:#x}", hidden)))
        << copy.text("/fs/FINDINGS.txt");
    // The hidden mount still covers its mount point for the kernel's lookup.
    EXPECT_TRUE(has(copy.text("/sys/pagecache/index.txt"), "  (covered) /mnt/ext4\n"))
        << copy.text("/sys/pagecache/index.txt");
    const auto snapshot = nlohmann::json::parse(copy.text("/forensic/snapshot.json"));
    ASSERT_EQ(snapshot.at("mounts").at("hidden").size(), 1u);
    EXPECT_TRUE(has(snapshot["mounts"]["hidden"][0].get<std::string>(), finding));
}

// Copies of guest-a whose /mnt/ext4 mount is changed: its root made the
// "docs" folder of the ext4 file system, as a bind mount of a sub-folder
// has it; and a file's dentry made its own parent. Paths cross into a
// mount only at the mount's root dentry, as the machine itself sees them.
TEST(MountTableCorpus, MountRootInsideItsFileSystem)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    struct Case {
        std::string name;
        // The patches, from the original's mount table and page cache.
        std::function<std::vector<Patch>(const orvik::Engine&, const std::vector<MountInfo>&,
                                         const std::vector<orvik::linux::CachedInode>&)>
            patches;
        std::vector<std::string> present; // under the export of /fs
        std::vector<std::string> absent;
        std::vector<std::pair<std::string, std::string>> same_as; // /fs path, truth label
        std::vector<std::string> index_has;                       // lines of index.txt
        std::vector<std::string> index_lacks;
        std::vector<std::string> quality_has; // path_quality.txt
    };
    const std::vector<Case> cases = {
        {"bind-like root",
         [](const orvik::Engine& e, const std::vector<MountInfo>& mounts, const auto& inodes) {
             const MountInfo* ext4 = mount_at(mounts, "/mnt/ext4");
             const auto* docs = cached(inodes, "/mnt/ext4/docs");
             EXPECT_TRUE(ext4 && docs);
             if (!ext4 || !docs)
                 return std::vector<Patch>{};
             const std::uint64_t root = ext4->vfsmount + isf_offset(e.view(), "vfsmount", "mnt_root");
             return std::vector<Patch>{{pa_of(e.view(), root), le64(dentry_of(e, docs->inode_va))}};
         },
         {"/fs/mnt/ext4/deep/nested.txt", "/fs/ext4-vda/readme.txt"},
         {"/fs/mnt/ext4/docs", "/fs/mnt/ext4/readme.txt", "/fs/mnt/ext4/payload.bin", "/fs/PARTIAL.txt",
          "/fs/FINDINGS.txt"},
         {{"/fs/mnt/ext4/deep/nested.txt", "/mnt/ext4/docs/deep/nested.txt"},
          {"/fs/ext4-vda/readme.txt", "/mnt/ext4/readme.txt"}},
         {"  /mnt/ext4/deep/nested.txt\n", "  (outside its mounts) /readme.txt\n"},
         {"  /mnt/ext4/readme.txt\n", "  /mnt/ext4/docs/deep/nested.txt\n"},
         {"/fs/ext4-vda ", "mounted; these files lie outside the folder each of its mounts shows"}},
        {"file its own parent",
         [](const orvik::Engine& e, const std::vector<MountInfo>&, const auto& inodes) {
             const auto* readme = cached(inodes, "/mnt/ext4/readme.txt");
             EXPECT_TRUE(readme);
             if (!readme)
                 return std::vector<Patch>{};
             const std::uint64_t d = dentry_of(e, readme->inode_va);
             return std::vector<Patch>{{pa_of(e.view(), d + isf_offset(e.view(), "dentry", "d_parent")), le64(d)}};
         },
         {"/fs/mnt/ext4/docs/deep/nested.txt"},
         {"/fs/mnt/ext4/readme.txt", "/fs/mnt/readme.txt", "/fs/ext4-vda"},
         {},
         {},
         {"  /mnt/ext4/readme.txt\n"},
         {"its own parent but not the root of its file system"}},
    };
    const std::map<std::string, std::string> sha = truth_sha256(guest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Patch> patches;
        std::string original_mountinfo;
        {
            const auto original = open_corpus_engine(raw);
            const auto view = original->view();
            patches = c.patches(*original, orvik::linux::enumerate_mounts(view),
                                orvik::linux::enumerate_cached_inodes(view));
            original_mountinfo = orvik::linux::format_mountinfo(view);
        }
        ASSERT_FALSE(patches.empty());
        const ScratchDir scratch("mount-root");
        const Exported copy = export_copy(raw, scratch, patches);
        for (const std::string& p : c.present)
            EXPECT_TRUE(copy.exists(p)) << p;
        for (const std::string& p : c.absent)
            EXPECT_FALSE(copy.exists(p)) << p;
        for (const auto& [path, label] : c.same_as) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(sha.contains(label)) << label;
            ASSERT_TRUE(copy.exists(path));
            if (!copy.text(path).starts_with("unavailable:")) {
                EXPECT_EQ(orvik::sha256_hex(copy.text(path)), sha.at(label));
            }
        }
        const std::string index = copy.text("/sys/pagecache/index.txt");
        for (const std::string& line : c.index_has)
            EXPECT_TRUE(has(index, line)) << line;
        for (const std::string& line : c.index_lacks)
            EXPECT_FALSE(has(index, line)) << line;
        const std::string quality = copy.text("/sys/pagecache/path_quality.txt");
        for (const std::string& part : c.quality_has)
            EXPECT_TRUE(has(quality, part)) << part << "\n" << quality;
        // The mount table itself is unchanged and whole.
        EXPECT_EQ(copy.text("/sys/mountinfo"), original_mountinfo);
    }
}

// Copies of guest-a where a mount covers what lies beneath it: the ext4
// mount made a bind of /mnt/ext4/readme.txt over /srv/www/index.html (a
// file bound over a file, as containers and systemd do), and the /run
// tmpfs moved from its own mount point onto the root of the /tmp tmpfs (two
// mounts stacked on one mount point). A path belongs to the mount on top:
// /fs shows there what the machine serves, and what the mount covers keeps
// its place in the folder of its own file system, marked covered.
TEST(MountTableCorpus, CoveredPlacesBelongToTheMountOnTop)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    using Patches = std::function<std::vector<Patch>(const orvik::Engine&, const std::vector<MountInfo>&,
                                                     const std::vector<orvik::linux::CachedInode>&)>;
    struct Case {
        std::string name;
        Patches patches;
        std::vector<std::pair<std::string, std::string>> same_as; // /fs path, truth label
        std::vector<std::string> absent;                         // under /fs
        std::string covered;                                     // the path shown "(covered)"
        std::string folder_prefix;                               // of the covered file system's folder
        std::string covered_file;                                // its place in that folder
    };
    const std::vector<Case> cases = {
        {"a file bound over a file",
         [](const orvik::Engine& e, const std::vector<MountInfo>& mounts, const auto& inodes) {
             const MountInfo* ext4 = mount_at(mounts, "/mnt/ext4");
             const auto* readme = cached(inodes, "/mnt/ext4/readme.txt");
             const auto* index = cached(inodes, "/srv/www/index.html");
             EXPECT_TRUE(ext4 && readme && index);
             if (!ext4 || !readme || !index)
                 return std::vector<Patch>{};
             const auto view = e.view();
             return std::vector<Patch>{
                 {pa_of(view, ext4->vfsmount + isf_offset(view, "vfsmount", "mnt_root")),
                  le64(dentry_of(e, readme->inode_va))},
                 {pa_of(view, ext4->mount + isf_offset(view, "mount", "mnt_mountpoint")),
                  le64(dentry_of(e, index->inode_va))}};
         },
         {{"/fs/srv/www/index.html", "/mnt/ext4/readme.txt"}},
         {"/fs/mnt/ext4/readme.txt"},
         "/srv/www/index.html",
         "rootfs-",
         "srv/www/index.html"},
        {"a mount stacked on a mount",
         [](const orvik::Engine& e, const std::vector<MountInfo>& mounts, const auto&) {
             const MountInfo* run = mount_at(mounts, "/run");
             const MountInfo* tmp = mount_at(mounts, "/tmp");
             EXPECT_TRUE(run && tmp);
             if (!run || !tmp)
                 return std::vector<Patch>{};
             const auto view = e.view();
             const std::uint64_t child = isf_offset(view, "mount", "mnt_child");
             const std::uint64_t children = isf_offset(view, "mount", "mnt_mounts");
             const std::uint64_t link = run->mount + child;
             const std::uint64_t next = u64_at(view, link);
             const std::uint64_t prev = u64_at(view, link + 8);
             const std::uint64_t head = tmp->mount + children;
             EXPECT_EQ(u64_at(view, head), head) << "the /tmp mount has no children";
             // /run leaves the root's children for /tmp's, on /tmp's root.
             return std::vector<Patch>{
                 {pa_of(view, run->mount + isf_offset(view, "mount", "mnt_parent")), le64(tmp->mount)},
                 {pa_of(view, run->mount + isf_offset(view, "mount", "mnt_mountpoint")), le64(tmp->root)},
                 {pa_of(view, prev), le64(next)},
                 {pa_of(view, next + 8), le64(prev)},
                 {pa_of(view, head), le64(link)},
                 {pa_of(view, head + 8), le64(link)},
                 {pa_of(view, link), le64(head)},
                 {pa_of(view, link + 8), le64(head)}};
         },
         {},
         {"/fs/tmp/tarvelin-runtime.txt", "/fs/tmp/bash-note.txt"},
         "/tmp/tarvelin-runtime.txt",
         "tmpfs-",
         "tarvelin-runtime.txt"},
    };
    const std::map<std::string, std::string> sha = truth_sha256(guest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Patch> patches;
        {
            const auto original = open_corpus_engine(raw);
            const auto view = original->view();
            patches = c.patches(*original, orvik::linux::enumerate_mounts(view),
                                orvik::linux::enumerate_cached_inodes(view));
        }
        ASSERT_FALSE(patches.empty());
        const ScratchDir scratch("covered-mount");
        const Exported copy = export_copy(raw, scratch, patches);
        EXPECT_EQ(copy.text("/sys/mountinfo").find("PARTIAL"), std::string::npos) << copy.text("/sys/mountinfo");
        EXPECT_FALSE(copy.exists("/fs/PARTIAL.txt"));
        EXPECT_FALSE(copy.exists("/fs/FINDINGS.txt"));
        for (const auto& [path, label] : c.same_as) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(copy.exists(path));
            EXPECT_EQ(orvik::sha256_hex(copy.text(path)), sha.at(label));
        }
        for (const std::string& p : c.absent)
            EXPECT_FALSE(copy.exists(p)) << p;
        // Nothing is pushed beside what the machine serves.
        for (const auto& entry : fs::recursive_directory_iterator(copy.dir / "fs"))
            EXPECT_EQ(entry.path().filename().string().find('@'), std::string::npos) << entry.path();
        // The covered file, in the folder of its file system, with its own
        // bytes; the index marks it covered.
        std::string folder;
        for (const auto& entry : fs::directory_iterator(copy.dir / "fs"))
            if (entry.path().filename().string().starts_with(c.folder_prefix))
                folder = entry.path().filename().string();
        ASSERT_FALSE(folder.empty()) << c.folder_prefix;
        const std::string place = "/fs/" + folder + "/" + c.covered_file;
        ASSERT_TRUE(copy.exists(place)) << place;
        EXPECT_EQ(orvik::sha256_hex(copy.text(place)), sha.at(c.covered));
        const std::string index = copy.text("/sys/pagecache/index.txt");
        EXPECT_TRUE(has(index, "  (covered) " + c.covered + "\n")) << index;
        const std::string quality = copy.text("/sys/pagecache/path_quality.txt");
        EXPECT_TRUE(has(quality, "  /fs/" + folder + " ")) << quality;
        EXPECT_TRUE(has(quality, "these files are covered by other mounts at their paths")) << quality;
    }
}

// A file system without a known mount whose type and device, both read from
// the dump, name a folder longer than a file name can be: the folder is
// named shorter, and its files are exported with the rest of /fs.
TEST(MountTableCorpus, LongFileSystemFolderIsExported)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path raw = *corpus_dir() / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    const auto engine = open_corpus_engine(raw);
    std::vector<orvik::linux::CachedInode> inodes = orvik::linux::enumerate_cached_inodes(engine->view());
    const std::string prefix = "/mnt/ext4";
    int moved = 0;
    for (auto& inode : inodes) {
        if (inode.fs != "ext4" || !inode.path.starts_with(prefix + "/"))
            continue;
        // As a lost mount table leaves them, with names of 32 control bytes.
        inode.path_in_fs = inode.path.substr(prefix.size());
        inode.path.clear();
        inode.fs = std::string(32, '\x01');
        inode.sb_id = std::string(32, '\x02');
        ++moved;
    }
    ASSERT_GT(moved, 0);
    const orvik::vfs::PageCacheDirs dirs = orvik::vfs::build_page_cache_dirs(*engine, inodes);
    std::string folder;
    for (const auto& entry : dirs.fs->list())
        if (entry.name.find("\\x01") != std::string::npos)
            folder = entry.name;
    ASSERT_FALSE(folder.empty());
    EXPECT_LE(folder.size(), 255u) << folder;
    const ScratchDir scratch("long-fs-folder");
    const auto report = orvik::vfs::export_node(dirs.fs, scratch.path / "fs", 1ULL << 30);
    EXPECT_TRUE(report.complete()) << (report.failures.empty() ? "" : report.failures.front().first + ": " +
                                                                          report.failures.front().second);
    const std::map<std::string, std::string> sha = truth_sha256(*corpus_dir());
    const fs::path readme = scratch.path / "fs" / folder / "readme.txt";
    ASSERT_TRUE(fs::is_regular_file(readme));
    EXPECT_EQ(orvik::sha256_hex(file_text(readme)), sha.at("/mnt/ext4/readme.txt"));
}
