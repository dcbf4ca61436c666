#pragma once
// Files of an overlay mount (a container's root, as a rule). An overlay
// inode keeps no page cache of its own: reads and mappings go to the file
// of one of its layers, the upper one once the file was copied up, else
// the lower one. That file's own inode holds the cached bytes, and the
// page-cache walk lists it under its own file system.
//
// The overlay's own structure (struct ovl_inode, around the inode) lives
// in the overlay module, whose types a kernel's ISF seldom holds: its
// members are taken from the ISF when it has them, else from the layout of
// 6.1 around the ISF's struct inode. Either way a layer's inode is taken
// only when it is what the kernel keeps there: an inode of another super
// block, of the same file type, reached from a dentry of that super block.

#include "linux/search/pagecache_fs_names.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvik::linux {

// Whether the inode belongs to an overlay mount.
bool is_overlay_inode(const CachedInode& inode);

enum class OverlayLayer { Upper, Lower };

// The layer file that holds an overlay file's bytes.
struct OverlayLayerFile {
    bool found = false;
    OverlayLayer layer = OverlayLayer::Lower;
    std::uint64_t inode_va = 0; // found: the layer file's inode
    std::string why;            // not found: why the layer's inode could not be read
};

// The upper layer's file when the overlay file was copied up (with its
// data), else the lower layer's file that holds the data.
OverlayLayerFile find_overlay_layer_file(const KernelView& view, const CachedInode& inode);

// "upper" or "lower".
std::string_view overlay_layer_name(OverlayLayer layer);

// The state recovery.txt gives a regular overlay file, short enough for
// its state column (92 bytes, pagecache_reports.hpp): the layer file that
// holds its bytes, or that they belong to a layer that was not read (why
// is for a line of its own).
std::string overlay_file_state(const OverlayLayerFile& layer);

// The state with why the layer was not read after it, in parentheses, on
// one line: what a report without a state column gives.
std::string overlay_file_reason(const OverlayLayerFile& layer);

// The text a regular overlay file (at `shown_path`, as a report shows its
// path) gives in place of bytes it does not cache itself. Found: the layer
// file with its path, file system, inode and cached page count from
// `layer_record` (null when the page-cache walk did not list it), and
// `shown_at`, where the tree shows it (empty: nowhere). Not found: that the
// bytes belong to a layer that was not read, and why.
std::string render_overlay_file_note(const CachedInode& file, std::string_view shown_path,
                                     const OverlayLayerFile& layer, const CachedInode* layer_record,
                                     std::string_view shown_at);

// The inodes of one catalogue by address, with where the tree shows each
// (its /fs path, else its /files/by-ino file): what an overlay file's note
// says of its layer file. `inodes` and `plan` must outlive it.
class OverlayLayerIndex {
public:
    OverlayLayerIndex(std::span<const CachedInode> inodes, const FsPlan& plan);

    // The catalogue's record of the inode at `inode_va`; null when none.
    const CachedInode* record(std::uint64_t inode_va) const;
    // "/fs/..." or "/files/by-ino/..."; empty when the tree shows it nowhere.
    std::string shown_at(std::uint64_t inode_va) const;
    // The note of the regular overlay file `file` (render_overlay_file_note
    // of its layer file).
    std::string note(const KernelView& view, const CachedInode& file) const;

private:
    std::span<const CachedInode> inodes_;
    const FsPlan& plan_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::unordered_map<std::uint64_t, std::string> fs_paths_;
};

} // namespace orvik::linux
