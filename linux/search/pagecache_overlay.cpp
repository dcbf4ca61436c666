#include "linux/search/pagecache_overlay.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <optional>

namespace orvik::linux {

namespace {

// struct ovl_inode of 6.1: the lowerdata / cache union, redirect, version
// and flags, 32 bytes in all, then the inode, then __upperdentry and
// lowerpath (a layer pointer, then a dentry pointer).
constexpr std::uint64_t kFixedInodeAt = 32;
constexpr std::uint64_t kFixedLowerdata = 0;
constexpr std::uint64_t kFixedFlags = 24;
constexpr std::uint64_t kFixedPathDentry = 8;
// OVL_UPPERDATA of enum ovl_inode_flag: the upper file holds the data (it
// is no metadata-only copy).
constexpr unsigned kUpperDataFlag = 3;

struct OverlayLayout {
    std::string missing; // why the layout is not known; empty when it is
    // Within struct ovl_inode.
    std::uint64_t inode_at = 0;
    std::uint64_t lowerdata = 0;
    std::uint64_t flags = 0;
    std::uint64_t upperdentry = 0;
    std::uint64_t lower_dentry = 0; // lowerpath.dentry
    // Of the kernel's own structures.
    std::uint64_t i_sb = 0;
    std::uint64_t i_mode = 0;
    std::uint64_t d_inode = 0;
    std::optional<std::uint64_t> d_sb;
};

OverlayLayout resolve_overlay_layout(const KernelView& view)
{
    OverlayLayout out;
    const KRead<std::uint64_t> i_sb = offset_of(view, "inode", "i_sb");
    const KRead<std::uint64_t> i_mode = offset_of(view, "inode", "i_mode");
    const KRead<std::uint64_t> d_inode = offset_of(view, "dentry", "d_inode");
    for (const KRead<std::uint64_t>* member : {&i_sb, &i_mode, &d_inode})
        if (!*member) {
            out.missing = "the ISF lacks " + member->missing();
            return out;
        }
    out.i_sb = *i_sb;
    out.i_mode = *i_mode;
    out.d_inode = *d_inode;
    if (const KRead<std::uint64_t> d_sb = offset_of(view, "dentry", "d_sb"))
        out.d_sb = *d_sb;

    if (find_layout(view, "ovl_inode")) {
        const KRead<std::uint64_t> inode_at = offset_of(view, "ovl_inode", "vfs_inode");
        const KRead<std::uint64_t> lowerdata = offset_of(view, "ovl_inode", "lowerdata");
        const KRead<std::uint64_t> flags = offset_of(view, "ovl_inode", "flags");
        const KRead<std::uint64_t> upper = offset_of(view, "ovl_inode", "__upperdentry");
        const KRead<std::uint64_t> lowerpath = offset_of(view, "ovl_inode", "lowerpath");
        const KRead<std::uint64_t> path_dentry = offset_of(view, "ovl_path", "dentry");
        for (const KRead<std::uint64_t>* member : {&inode_at, &lowerdata, &flags, &upper, &lowerpath, &path_dentry})
            if (!*member) {
                out.missing = "the ISF's overlay layout lacks " + member->missing();
                return out;
            }
        out.inode_at = *inode_at;
        out.lowerdata = *lowerdata;
        out.flags = *flags;
        out.upperdentry = *upper;
        out.lower_dentry = *lowerpath + *path_dentry;
        return out;
    }
    const std::optional<StructLayout> inode = find_layout(view, "inode");
    if (!inode || inode->size() == 0) {
        out.missing = "the ISF gives no size of struct inode";
        return out;
    }
    out.inode_at = kFixedInodeAt;
    out.lowerdata = kFixedLowerdata;
    out.flags = kFixedFlags;
    out.upperdentry = kFixedInodeAt + inode->size();
    out.lower_dentry = out.upperdentry + 8 + kFixedPathDentry;
    return out;
}

class LayerReader {
public:
    LayerReader(const KernelView& view, const OverlayLayout& layout, const CachedInode& file)
        : view_(view), layout_(layout), file_(file), base_(file.inode_va - layout.inode_at)
    {
    }

    // The word at `offset` of the struct ovl_inode.
    std::optional<std::uint64_t> word(std::uint64_t offset) const { return kva_read_u64(view_, base_ + offset); }

    // The layer file reached through `dentry` (a dentry of the layer).
    OverlayLayerFile through_dentry(OverlayLayer layer, std::uint64_t dentry) const
    {
        const std::optional<std::uint64_t> inode = kva_read_u64(view_, dentry + layout_.d_inode);
        if (!inode)
            return missed(layer, fmt::format("its dentry at {:#x} is unreadable", dentry));
        return checked(layer, *inode, dentry);
    }

    // The inode at `inode` when it is a file of a layer: another super
    // block's, of the same file type (and that of `dentry`, when given).
    OverlayLayerFile checked(OverlayLayer layer, std::uint64_t inode, std::uint64_t dentry) const
    {
        if (inode == 0 || inode == file_.inode_va)
            return missed(layer, fmt::format("it names no inode of its own ({:#x})", inode));
        const std::optional<std::uint64_t> sb = kva_read_u64(view_, inode + layout_.i_sb);
        std::uint16_t mode = 0;
        if (!sb || !kva_read(view_, inode + layout_.i_mode, &mode, sizeof mode))
            return missed(layer, fmt::format("its inode at {:#x} is unreadable", inode));
        if (*sb == 0 || *sb == file_.sb_va)
            return missed(layer, fmt::format("its inode at {:#x} is on no super block of a layer", inode));
        if ((mode & kModeTypeMask) != (file_.mode & kModeTypeMask))
            return missed(layer, fmt::format("its inode at {:#x} is of another file type (mode {:o})", inode, mode));
        if (dentry != 0 && layout_.d_sb) {
            const std::optional<std::uint64_t> dentry_sb = kva_read_u64(view_, dentry + *layout_.d_sb);
            if (!dentry_sb || *dentry_sb != *sb)
                return missed(layer, fmt::format("its dentry at {:#x} is not of its inode's super block", dentry));
        }
        OverlayLayerFile out;
        out.found = true;
        out.layer = layer;
        out.inode_va = inode;
        return out;
    }

    static OverlayLayerFile missed(OverlayLayer layer, std::string why)
    {
        OverlayLayerFile out;
        out.layer = layer;
        out.why = fmt::format("{} layer: {}", overlay_layer_name(layer), why);
        return out;
    }

private:
    const KernelView& view_;
    const OverlayLayout& layout_;
    const CachedInode& file_;
    std::uint64_t base_; // the struct ovl_inode
};

} // namespace

bool is_overlay_inode(const CachedInode& inode) { return inode.fs == "overlay"; }

std::string_view overlay_layer_name(OverlayLayer layer) { return layer == OverlayLayer::Upper ? "upper" : "lower"; }

OverlayLayerFile find_overlay_layer_file(const KernelView& view, const CachedInode& inode)
{
    OverlayLayerFile out;
    if (!is_overlay_inode(inode)) {
        out.why = "not a file of an overlay mount";
        return out;
    }
    const OverlayLayout layout = resolve_overlay_layout(view);
    if (!layout.missing.empty()) {
        out.why = layout.missing;
        return out;
    }
    const LayerReader reader(view, layout, inode);
    const std::optional<std::uint64_t> upper = reader.word(layout.upperdentry);
    if (!upper)
        return LayerReader::missed(OverlayLayer::Upper, "the overlay inode's pointer to it is unreadable");
    if (*upper != 0) {
        const std::optional<std::uint64_t> flags = reader.word(layout.flags);
        if (!flags)
            return LayerReader::missed(OverlayLayer::Upper, "the overlay inode's flags are unreadable");
        // Copied up with its data: the upper file holds the bytes (a
        // metadata-only copy leaves them in the lower one).
        if ((*flags >> kUpperDataFlag & 1) != 0)
            return reader.through_dentry(OverlayLayer::Upper, *upper);
    }
    // The lower file that holds the data, when it is not the topmost lower
    // one (a regular file only: the word holds a directory's cache).
    if (is_regular(inode)) {
        const std::optional<std::uint64_t> data = reader.word(layout.lowerdata);
        if (!data)
            return LayerReader::missed(OverlayLayer::Lower, "the overlay inode's pointer to it is unreadable");
        if (*data != 0)
            return reader.checked(OverlayLayer::Lower, *data, 0);
    }
    const std::optional<std::uint64_t> lower = reader.word(layout.lower_dentry);
    if (!lower)
        return LayerReader::missed(OverlayLayer::Lower, "the overlay inode's pointer to it is unreadable");
    if (*lower == 0)
        return LayerReader::missed(OverlayLayer::Lower, *upper != 0 ? "the overlay inode names no file of it"
                                                                    : "the overlay inode names no file of it, nor "
                                                                      "of the upper one");
    return reader.through_dentry(OverlayLayer::Lower, *lower);
}

std::string overlay_file_state(const OverlayLayerFile& layer)
{
    if (!layer.found)
        return "unavailable: overlay file; its bytes belong to a layer that was not read";
    return fmt::format("overlay: no pages of its own; its bytes are its {} layer's file, inode {:#x}",
                       overlay_layer_name(layer.layer), layer.inode_va);
}

std::string overlay_file_reason(const OverlayLayerFile& layer)
{
    if (!layer.found)
        return fmt::format("{} ({})", overlay_file_state(layer), layer.why);
    return overlay_file_state(layer);
}

std::string render_overlay_file_note(const CachedInode& file, std::string_view shown_path,
                                     const OverlayLayerFile& layer, const CachedInode* layer_record,
                                     std::string_view shown_at)
{
    const std::string head = fmt::format("path: {}\nfilesystem: {}\ninode: {}\nlogical_size: {} bytes\n", shown_path,
                                         shown_inode_fs(file, "?"), file.ino, file.size);
    if (!layer.found)
        return fmt::format("unavailable: this file of an overlay mount keeps no page cache of its own, and its bytes "
                           "belong to a layer of the overlay that was not read ({}).\n{}\nSee "
                           "/sys/pagecache/index.txt for the cached files of the layers.\n",
                           layer.why, head);
    std::string out = fmt::format("overlay: this file of an overlay mount keeps no page cache of its own; its bytes "
                                  "are those of the file of its {} layer below.\n{}layer: {}\n",
                                  overlay_layer_name(layer.layer), head, overlay_layer_name(layer.layer));
    if (layer_record == nullptr)
        return out + fmt::format("layer_file: inode at {:#x}, not listed by the page-cache walk\nshown_at: not under "
                                 "/fs\n",
                                 layer.inode_va);
    return out + fmt::format("layer_file: {}\nlayer_filesystem: {}\nlayer_inode: {} at {:#x}\nlayer_cached_pages: "
                             "{}\nshown_at: {}\n",
                             shown_inode_path(*layer_record, "(no path)"),
                             shown_inode_fs(*layer_record, "?"), layer_record->ino, layer.inode_va,
                             layer_record->nrpages, shown_at.empty() ? "not under /fs" : shown_at);
}

OverlayLayerIndex::OverlayLayerIndex(std::span<const CachedInode> inodes, const FsPlan& plan)
    : inodes_(inodes), plan_(plan), fs_paths_(fs_paths_of(inodes, plan))
{
    index_.reserve(inodes.size());
    for (std::size_t i = 0; i < inodes.size(); ++i)
        index_.try_emplace(inodes[i].inode_va, i);
}

const CachedInode* OverlayLayerIndex::record(std::uint64_t inode_va) const
{
    const auto it = index_.find(inode_va);
    return it == index_.end() ? nullptr : &inodes_[it->second];
}

std::string OverlayLayerIndex::shown_at(std::uint64_t inode_va) const
{
    if (const auto path = fs_paths_.find(inode_va); path != fs_paths_.end())
        return path->second;
    const auto it = index_.find(inode_va);
    if (it != index_.end() && it->second < plan_.places.size() &&
        belongs_in_by_ino(inodes_[it->second], plan_.places[it->second]))
        return "/files/by-ino/" + by_ino_name(inodes_[it->second]);
    return {};
}

std::string OverlayLayerIndex::note(const KernelView& view, const CachedInode& file) const
{
    const OverlayLayerFile layer = find_overlay_layer_file(view, file);
    return render_overlay_file_note(file, shown_inode_path(file, "(unresolved)"), layer,
                                    layer.found ? record(layer.inode_va) : nullptr,
                                    layer.found ? shown_at(layer.inode_va) : std::string());
}

} // namespace orvik::linux
