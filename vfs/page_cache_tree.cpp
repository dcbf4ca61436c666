#include "vfs/page_cache_tree.hpp"

#include "base/log.hpp"
#include "linux/search/pagecache_path_validation.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "linux/search/pagecache_symlink.hpp"
#include "vfs/cached_file_node.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <unordered_map>

namespace orvik::vfs {

namespace {

using linux::CachedInode;

constexpr FileCost kTreeFileCost{1, 0, WarmCategory::None};

constexpr std::array<std::string_view, 8> kRuntimeRoots = {"dev", "media", "mnt", "proc", "root", "run", "sys", "tmp"};
constexpr std::array<std::string_view, 11> kSystemRoots = {"bin", "boot", "etc", "home", "lib", "lib64",
                                                           "opt", "sbin", "srv", "usr", "var"};

const char* const kFilesReadme =
    "/files/ — page-cache content WITHOUT a resolvable global path.\n"
    "\n"
    "What lives here:\n"
    "  by-ino/<fs>-<ino>.bin   inodes whose path couldn't be\n"
    "                          composed back to /. The two most\n"
    "                          forensically-useful cases:\n"
    "    * Deleted-but-cached: a file unlink()'d while still\n"
    "      held open by a process. The dentry is gone, but the\n"
    "      page cache still has the content. (i_state & I_FREEING.)\n"
    "    * Anonymous / unresolvable: inodes whose dentry chain\n"
    "      can't be walked back to a global path (no mount\n"
    "      context, dentry never named, etc.).\n"
    "\n"
    "For everything WITH a path, see /fs/.\n"
    "For the full catalog of every cached inode (with paths,\n"
    "sizes, fs, etc.), see /sys/pagecache/index.txt.\n";

bool contains(std::string_view name, const auto& list)
{
    for (const std::string_view item : list)
        if (item == name)
            return true;
    return false;
}

bool usable_path(const std::string& path) { return path.size() >= 2 && path.front() == '/'; }

// A path that names no place in the tree: none, or the last name of a file
// that has no links left.
bool has_place(const CachedInode& inode) { return usable_path(inode.path) && !inode.unlinked; }

bool is_deleted(const CachedInode& inode)
{
    return (inode.state & linux::kInodeFreeingBits) != 0 || inode.unlinked;
}

bool orphan_candidate(const CachedInode& inode)
{
    return linux::is_regular(inode) && inode.nrpages >= 1 && !has_place(inode);
}

// A name from the dump made safe for the tree.
std::string safe_name_part(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (c == '/' || b < 0x20 || b == 0x7F) ? '_' : c;
    }
    return out;
}

std::string metadata_only_text(const CachedInode& inode, std::uint64_t copied, std::uint64_t dropped,
                               std::uint64_t nonzero)
{
    return fmt::format(
        "unavailable: inode metadata was recovered for this file, but no readable cached content bytes were "
        "recovered.\npath: {}\nfilesystem: {}\ninode: {}\nlogical_size: {} bytes\ncached_pages: {}\ncopied_pages: "
        "{}\ndropped_pages: {}\nnonzero_bytes: {}\n\nThe original file bytes are not present in the memory dump page "
        "cache. Tarvelin is not returning synthetic zero-filled bytes for this file because that would be "
        "misleading. See /sys/pagecache/index.txt and /sys/pagecache/recovery.txt for the recovered inode "
        "metadata.\n",
        inode.path.empty() ? "(unresolved)" : inode.path, inode.fs.empty() ? "?" : inode.fs, inode.ino,
        inode.size, inode.nrpages, copied, dropped, nonzero);
}

std::string symlink_unavailable_text(const std::string& path, const CachedInode& inode, const std::string& reason)
{
    return fmt::format("unavailable: symlink target could not be recovered.\npath: {}\nfilesystem: {}\ninode: "
                       "{}\nreason: {}\nSee /sys/pagecache/index.txt for inode metadata.\n",
                       path, inode.fs.empty() ? "?" : inode.fs, inode.ino, reason.empty() ? "unknown" : reason);
}

// The content rule: the recovered bytes, read a window at a time, or the
// metadata-only text when a file of non-zero size had no page copied.
NodePtr recovered_file_node(std::string name, const Engine& engine, const CachedInode& inode,
                            const std::shared_ptr<CachedFileMaps>& maps)
{
    const Engine* e = &engine;
    auto unavailable = [e, inode] {
        const linux::RecoveredFileStats st = linux::recover_file_stats(e->view(), inode, true);
        return to_bytes(metadata_only_text(inode, st.copied_pages, st.dropped_pages, st.nonzero_bytes));
    };
    return std::make_shared<CachedFileNode>(std::move(name), engine, inode, maps, std::move(unavailable),
                                            kTreeFileCost);
}

NodePtr metadata_only_node(std::string name, const CachedInode& inode)
{
    auto text = std::make_shared<const Bytes>(to_bytes(metadata_only_text(inode, 0, 0, 0)));
    return std::make_shared<SizedLazyFileNode>(
        std::move(name), [text] { return static_cast<std::uint64_t>(text->size()); }, [text] { return *text; },
        kTreeFileCost);
}

// Makes (or finds) the directories of `dir` below `start`; null when a
// component is refused.
std::shared_ptr<DirNode> make_dir_path(const std::shared_ptr<DirNode>& start, std::string_view dir)
{
    std::shared_ptr<DirNode> current = start;
    std::size_t i = 0;
    while (i < dir.size()) {
        if (dir[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(dir.find('/', i), dir.size());
        const std::string part(dir.substr(i, end - i));
        if (!linux::validate_recovered_fs_path("/" + part).ok)
            return nullptr;
        current = current->ensure_dir_child(part);
        i = end;
    }
    return current;
}

struct RegularCandidate {
    CachedInode inode;
    std::string dir;
    std::string name;
};

struct PreferenceCounts {
    std::uint64_t copied = 0;
    std::uint64_t nonzero = 0;
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
};

PreferenceCounts preference_counts(const Engine& engine, const CachedInode& inode)
{
    PreferenceCounts c;
    if (inode.nrpages != 0 && inode.size != 0) {
        const linux::RecoveredFileStats st = linux::recover_file_stats(engine.view(), inode, true);
        c = {st.copied_pages, st.nonzero_bytes, st.copied_bytes, st.dropped_pages};
    }
    return c;
}

// Whether `a` should take the path from `b`.
bool preferred(const Engine& engine, const CachedInode& a, const CachedInode& b)
{
    const PreferenceCounts ca = preference_counts(engine, a);
    const PreferenceCounts cb = preference_counts(engine, b);
    if (ca.copied != cb.copied)
        return ca.copied > cb.copied;
    if (ca.nonzero != cb.nonzero)
        return ca.nonzero > cb.nonzero;
    if (ca.bytes != cb.bytes)
        return ca.bytes > cb.bytes;
    if (ca.dropped != cb.dropped)
        return ca.dropped < cb.dropped;
    const bool sa = a.size >= 1 && a.size <= linux::kMaxRecoveredFileSize;
    const bool sb = b.size >= 1 && b.size <= linux::kMaxRecoveredFileSize;
    if (sa != sb)
        return sa;
    return a.nrpages > b.nrpages;
}

std::string format_orphan_index(const std::vector<CachedInode>& inodes)
{
    std::string rows;
    std::size_t count = 0;
    for (const CachedInode& inode : inodes) {
        if (!orphan_candidate(inode))
            continue;
        ++count;
        const char* hint = (inode.state & linux::kInodeFreeingBits) != 0 ? "deleted (I_FREEING)"
                           : inode.unlinked                               ? "deleted (unlinked, still open)"
                                                                          : "anon/no-name";
        rows += fmt::format("{:<12} {:>6} {:#08x} {:>6} {:>14}  {}\n", inode.fs, inode.ino, inode.state,
                            inode.nrpages, inode.size, hint);
    }
    return fmt::format("# {} orphan inodes with cached content (regular files only).\n"
                       "# /files/ — orphan-only catalog (inodes with no /fs/ path).\n"
                       "# fs           ino   state    cached  size           hint\n"
                       "#------------+-----+--------+-------+--------------+-----\n",
                       count) +
           rows;
}

} // namespace

std::string rewrite_fs_path(const std::string& path)
{
    const std::string_view p = path;
    if (p == "/systemd" || p.starts_with("/systemd/") || p == "/root")
        return {};
    if (p.starts_with("/root/")) {
        const std::string_view rest = p.substr(6);
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (contains(first, kRuntimeRoots))
            return {};
        if (contains(first, kSystemRoots))
            return "/" + std::string(rest);
    }
    return path;
}

std::string by_ino_name(const CachedInode& inode)
{
    return fmt::format("{}-{}-{}.bin", is_deleted(inode) ? "deleted" : "orphan",
                       inode.fs.empty() ? std::string("fs") : safe_name_part(inode.fs), inode.ino);
}

PageCacheDirs build_page_cache_dirs(const Engine& engine)
{
    return build_page_cache_dirs(engine, linux::enumerate_cached_inodes(engine.view()));
}

PageCacheDirs build_page_cache_dirs(const Engine& engine, const std::vector<CachedInode>& inodes)
{
    const Engine* e = &engine;
    auto fs = std::make_shared<DirNode>("fs");
    auto files = std::make_shared<DirNode>("files");
    auto by_ino = std::make_shared<DirNode>("by-ino");

    if (log::level() <= log::Debug && engine.symbols && engine.symbols->find_symbol("vmemmap_base") == nullptr)
        log::debug("/fs: no `vmemmap_base` symbol (BTF/types-only mode) — deriving it from cached folios for "
                   "file-content recovery (assumes RAM < 64 GiB). Resident pages recover; reclaimed pages read as "
                   "zeros. For the most complete symbols, --auto-fetch or --vmlinux <path>.");

    files->add(std::make_shared<LazyFileNode>("README.txt", [] { return to_bytes(kFilesReadme); }, kTreeFileCost));
    files->add(std::make_shared<LazyFileNode>(
        "index.txt", [e] { return to_bytes(format_orphan_index(linux::enumerate_cached_inodes(e->view()))); },
        kTreeFileCost));

    // The page maps of the files read last, shared by /fs and /files.
    auto maps = std::make_shared<CachedFileMaps>();
    std::uint64_t dirs = 0, regulars = 0, symlinks = 0, skipped = 0, pseudo = 0, untrusted = 0;
    std::unordered_map<std::string, RegularCandidate> candidates;
    std::vector<std::string> candidate_order;

    for (const CachedInode& inode : inodes) {
        if (orphan_candidate(inode))
            by_ino->add(recovered_file_node(by_ino_name(inode), engine, inode, maps));
        if (inode.path.empty() || inode.path == "/" || inode.path == "(null)" || inode.unlinked) {
            ++skipped;
            continue;
        }
        if (linux::pagecache_path_is_pseudo_fs(inode.fs)) {
            ++pseudo;
            continue;
        }
        const std::string path = rewrite_fs_path(inode.path);
        if (path.empty() || path.front() != '/') {
            ++skipped;
            continue;
        }
        if (!linux::validate_recovered_fs_path(path).ok) {
            ++untrusted;
            continue;
        }
        const std::size_t slash = path.rfind('/');
        const std::string dir = path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        if (!linux::validate_recovered_fs_path("/" + name).ok) {
            ++skipped;
            continue;
        }
        const std::shared_ptr<DirNode> parent = dir.empty() ? fs : make_dir_path(fs, dir);
        if (!parent) {
            ++skipped;
            continue;
        }
        if (linux::is_directory(inode)) {
            parent->ensure_dir_child(name);
            ++dirs;
        } else if (linux::is_regular(inode)) {
            auto it = candidates.find(path);
            if (it == candidates.end()) {
                candidates.emplace(path, RegularCandidate{inode, dir, name});
                candidate_order.push_back(path);
            } else if (preferred(engine, inode, it->second.inode)) {
                it->second = RegularCandidate{inode, dir, name};
            }
        } else if (linux::is_symlink(inode)) {
            if (parent->find(name))
                continue;
            const linux::SymlinkTarget target = linux::recover_symlink_target(engine.view(), inode);
            auto bytes = std::make_shared<const Bytes>(
                to_bytes(target.ok ? fmt::format("{}\n", target.target)
                                   : symlink_unavailable_text(path, inode, target.reason)));
            parent->add(std::make_shared<LazyFileNode>(name, [bytes] { return *bytes; }, kTreeFileCost));
            ++symlinks;
        }
    }

    // Candidates in the order their paths were first met.
    for (const std::string& path : candidate_order) {
        const RegularCandidate& c = candidates.at(path);
        const std::shared_ptr<DirNode> parent = c.dir.empty() ? fs : make_dir_path(fs, c.dir);
        if (!parent) {
            ++skipped;
            continue;
        }
        if (parent->find(c.name))
            continue;
        if (c.inode.size != 0 && c.inode.nrpages == 0)
            parent->add(metadata_only_node(c.name, c.inode));
        else
            parent->add(recovered_file_node(c.name, engine, c.inode, maps));
        ++regulars;
    }

    log::status("/fs: {} dirs, {} regular files, {} symlinks ({} inodes skipped — no resolvable path, {} pseudo-fs "
                "skipped)",
                dirs, regulars, symlinks, skipped, pseudo);
    log::debug("/fs: {} untrusted recovered path(s) skipped; see /sys/pagecache/path_quality.txt", untrusted);
    files->add(by_ino);
    return {files, fs};
}

} // namespace orvik::vfs
