#include "vfs/page_cache_tree.hpp"

#include "base/log.hpp"
#include "linux/isf_mismatch_mark.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_fs_names.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/search/pagecache_overlay.hpp"
#include "linux/search/pagecache_path_validation.hpp"
#include "linux/search/pagecache_pseudo_fs.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "linux/search/pagecache_symlink.hpp"
#include "vfs/cached_file_node.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace orvik::vfs {

namespace {

using linux::CachedInode;

constexpr FileCost kTreeFileCost{1, 0, WarmCategory::None};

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
        linux::shown_inode_path(inode, "(unresolved)"), linux::shown_inode_fs(inode, "?"), inode.ino,
        inode.size, inode.nrpages, copied, dropped, nonzero);
}

std::string symlink_unavailable_text(const std::string& path, const CachedInode& inode, const std::string& reason)
{
    return fmt::format("unavailable: symlink target could not be recovered.\npath: {}\nfilesystem: {}\ninode: "
                       "{}\nreason: {}\nSee /sys/pagecache/index.txt for inode metadata.\n",
                       path, linux::shown_inode_fs(inode, "?"), inode.ino, reason.empty() ? "unknown" : reason);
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

NodePtr fixed_text_node(std::string name, const std::string& content)
{
    auto text = std::make_shared<const Bytes>(to_bytes(content));
    return std::make_shared<SizedLazyFileNode>(
        std::move(name), [text] { return static_cast<std::uint64_t>(text->size()); }, [text] { return *text; },
        kTreeFileCost);
}

// The target of an overlay symlink, read from its layer's link when the
// overlay inode gives none itself; `own` (why it gave none) otherwise.
linux::SymlinkTarget overlay_symlink_target(const Engine& engine, const CachedInode& inode,
                                            const linux::OverlayLayerIndex& layers, linux::SymlinkTarget own)
{
    const linux::OverlayLayerFile layer = linux::find_overlay_layer_file(engine.view(), inode);
    if (!layer.found) {
        own.reason += "; " + layer.why;
        return own;
    }
    CachedInode link = inode;
    if (const CachedInode* record = layers.record(layer.inode_va))
        link = *record;
    link.inode_va = layer.inode_va;
    linux::SymlinkTarget target = linux::recover_symlink_target(engine.view(), link);
    if (target.ok)
        target.source = fmt::format("{} layer's {}", linux::overlay_layer_name(layer.layer), target.source);
    else
        target.reason = own.reason + fmt::format("; its {} layer's link: {}", linux::overlay_layer_name(layer.layer),
                                                 target.reason);
    return target;
}

// Makes (or finds) the folders of a placed inode below `fs`.
std::shared_ptr<DirNode> make_dirs(const std::shared_ptr<DirNode>& fs, const linux::FsPlace& place)
{
    std::shared_ptr<DirNode> current = fs;
    for (const std::string& dir : place.dirs)
        current = current->ensure_dir_child(dir);
    return current;
}

const char* orphan_hint(const CachedInode& inode)
{
    if ((inode.state & linux::kInodeFreeingBits) != 0)
        return "deleted (I_FREEING)";
    if (inode.unlinked)
        return "deleted (unlinked, still open)";
    if (linux::has_fs_place(inode))
        return "path has no place under /fs";
    return "anon/no-name";
}

std::string format_orphan_index(const std::vector<CachedInode>& inodes, const linux::FsPlan& plan)
{
    std::string rows;
    std::size_t count = 0;
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        const CachedInode& inode = inodes[i];
        if (!linux::belongs_in_by_ino(inode, plan.places[i]))
            continue;
        ++count;
        rows += fmt::format("{:<12} {:>6} {:#08x} {:>6} {:>14}  {}\n", linux::shown_inode_fs(inode, ""), inode.ino,
                            inode.state,
                            inode.nrpages, inode.size, orphan_hint(inode));
    }
    return fmt::format("# {} orphan inodes with cached content (regular files only).\n"
                       "# /files/ — orphan-only catalog (inodes with no /fs/ path).\n"
                       "# fs           ino   state    cached  size           hint\n"
                       "#------------+-----+--------+-------+--------------+-----\n",
                       count) +
           rows;
}

linux::FsPlan plan_of(const Engine& engine, const std::vector<CachedInode>& inodes)
{
    const linux::KernelView view = engine.view();
    return linux::plan_fs_places(&view, inodes, linux::find_pseudo_superblocks(view, inodes));
}

} // namespace

PageCacheDirs build_page_cache_dirs(const Engine& engine)
{
    // Inodes read through layouts that do not fit the dump would be garbage:
    // none is listed, and /fs and /files say why.
    if (!linux::isf_mismatch_reason(engine.view()).empty())
        return build_page_cache_dirs(engine, {});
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
        "index.txt",
        [e] {
            if (std::string mark = linux::isf_mismatch_file(e->view(), "index.txt"); !mark.empty())
                return to_bytes(mark);
            const std::vector<CachedInode> now = linux::enumerate_cached_inodes(e->view());
            return to_bytes(format_orphan_index(now, plan_of(*e, now)));
        },
        kTreeFileCost));

    // The page maps of the files read last, shared by /fs and /files.
    auto maps = std::make_shared<CachedFileMaps>();
    std::uint64_t dirs = 0, regulars = 0, symlinks = 0, skipped = 0, pseudo = 0, unchecked = 0, shadowed = 0;
    const linux::FsPlan plan = plan_of(engine, inodes);
    // An overlay file keeps no pages of its own: its layer's file holds
    // them, and its entry says which and where the tree shows it.
    std::optional<linux::OverlayLayerIndex> layers;
    const auto overlay_layers = [&]() -> const linux::OverlayLayerIndex& {
        if (!layers)
            layers.emplace(inodes, plan);
        return *layers;
    };

    for (std::size_t i = 0; i < inodes.size(); ++i) {
        const CachedInode& inode = inodes[i];
        if (linux::belongs_in_by_ino(inode, plan.places[i]))
            by_ino->add(recovered_file_node(by_ino_name(inode), engine, inode, maps));
        switch (plan.places[i].kind) {
        case linux::FsPlaceKind::Placed: break;
        case linux::FsPlaceKind::PseudoFs: ++pseudo; break;
        case linux::FsPlaceKind::Shadowed: ++shadowed; break;
        default: ++skipped; break;
        }
    }

    // Folders (those on the way to every entry included), links and other
    // entries in list order, then the regular files.
    for (const std::size_t i : plan.order) {
        const CachedInode& inode = inodes[plan.inode_of[i]];
        const linux::FsPlace& place = plan.places[i];
        if (!linux::validate_recovered_fs_path(inode.path.empty() ? inode.path_in_fs : place.path).ok)
            ++unchecked;
        const std::shared_ptr<DirNode> parent = make_dirs(fs, place);
        const std::string& name = place.name;
        if (linux::is_directory(inode)) {
            parent->ensure_dir_child(name);
            ++dirs;
        } else if (linux::is_symlink(inode)) {
            if (parent->find(name))
                continue;
            linux::SymlinkTarget target = linux::recover_symlink_target(engine.view(), inode);
            if (!target.ok && linux::is_overlay_inode(inode))
                target = overlay_symlink_target(engine, inode, overlay_layers(), std::move(target));
            auto bytes = std::make_shared<const Bytes>(
                to_bytes(target.ok ? fmt::format("{}\n", target.target)
                                   : symlink_unavailable_text(place.path, inode, target.reason)));
            parent->add(std::make_shared<LazyFileNode>(name, [bytes] { return *bytes; }, kTreeFileCost));
            ++symlinks;
        }
    }
    for (const std::size_t i : plan.regular_order) {
        const CachedInode& inode = inodes[plan.inode_of[i]];
        const linux::FsPlace& place = plan.places[i];
        const std::shared_ptr<DirNode> parent = make_dirs(fs, place);
        if (parent->find(place.name))
            continue;
        if (inode.size != 0 && inode.nrpages == 0 && linux::is_overlay_inode(inode))
            parent->add(fixed_text_node(place.name, overlay_layers().note(engine.view(), inode)));
        else if (inode.size != 0 && inode.nrpages == 0)
            parent->add(fixed_text_node(place.name, metadata_only_text(inode, 0, 0, 0)));
        else
            parent->add(recovered_file_node(place.name, engine, inode, maps));
        ++regulars;
    }

    log::status("/fs: {} dirs, {} regular files, {} symlinks ({} inodes skipped — no resolvable path, {} pseudo-fs "
                "skipped)",
                dirs, regulars, symlinks, skipped, pseudo);
    if (std::string mark = linux::isf_mismatch_file(engine.view(), "PARTIAL.txt"); !mark.empty()) {
        auto bytes = std::make_shared<const Bytes>(to_bytes(mark));
        fs->add(std::make_shared<LazyFileNode>("PARTIAL.txt", [bytes] { return *bytes; }, kTreeFileCost));
        files->add(by_ino);
        return {files, fs};
    }
    // Without the whole mount table a file has a known absolute path only
    // when its mount was read: /fs says so, and how it shows the others. A
    // mount hidden from the table is a finding, said the same way.
    const linux::MountList mounts = linux::collect_mounts(engine.view());
    const std::string gap = linux::mount_table_gap_of(mounts);
    if (!gap.empty())
        log::status("/fs: PARTIAL — {}: {} file system(s) shown each in a folder of its own "
                    "(/fs/<type>-<device>/), at their paths inside it; see /fs/PARTIAL.txt",
                    gap, plan.fs_folders.size());
    if (const std::string note = linux::render_fs_folders_note(gap, plan.fs_folders, mounts.unlinked);
        !gap.empty() || !mounts.unlinked.empty()) {
        const char* name = !gap.empty() ? "PARTIAL.txt" : "FINDINGS.txt";
        auto bytes = std::make_shared<const Bytes>(to_bytes(note));
        if (!fs->find(name))
            fs->add(std::make_shared<LazyFileNode>(name, [bytes] { return *bytes; }, kTreeFileCost));
    }
    log::debug("/fs: {} recovered path(s) fail the path check and are shown under their own or escaped names; see "
               "/sys/pagecache/path_quality.txt",
               unchecked);
    log::debug("/fs: {} regular inode(s) without cached pages left out where another entry holds their path",
               shadowed);
    files->add(by_ino);
    return {files, fs};
}

} // namespace orvik::vfs
