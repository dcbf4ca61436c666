#pragma once
// A bounded, read-only walk of a kernel maple tree (64-bit node formats),
// honouring each node's pivots and data end as the kernel's own readers do,
// so that stale slots past a node's end are never reported.
//
// Node reads go through a caller-supplied reader, so the walk serves both
// the per-process readers (direct map) and Engine-based ones (kva_read):
//
//   auto stats = walk_maple_tree(root_entry,
//       [&](std::uint64_t node, MapleNode& out) { return read(node, out.data(), out.size()); },
//       [&](std::uint64_t entry, std::uint64_t first, std::uint64_t last) {
//           ...; return true; // false stops the walk
//       });
//
// The walk stops at a depth cap, a node cap and an entry cap, never visits a
// node twice (a cyclic or shared structure ends that branch), and skips
// nodes that cannot be read or whose pivots are not ascending. Dense nodes
// (never used by 64-bit range trees) are skipped as damaged. Given the
// address of the maple_tree that holds the root, the root node must name
// that tree as its parent, as every root node the kernel makes does; a root
// that does not is no node of this tree and is not walked. Likewise every
// other node must name the node it was reached from, and its slot there, as
// its parent: a node that does not belongs to another tree (a slot pointed
// at a node of someone else's tree) and is not walked.

#include <array>
#include <cstdint>
#include <functional>

namespace orvik::linux {

// Every maple node is 256 bytes, 256-byte aligned.
inline constexpr std::uint64_t kMapleNodeSize = 256;
using MapleNode = std::array<std::uint8_t, kMapleNodeSize>;

// Values of the type bits (entry >> 3) & 0xF of an encoded node.
enum class MapleNodeType : std::uint8_t {
    Dense = 0,
    Leaf64 = 1,
    Range64 = 2,
    Arange64 = 3,
};

struct MapleWalkLimits {
    std::uint32_t max_depth = 16;          // the root is depth 1
    std::uint64_t max_nodes = 1u << 18;    // distinct nodes read
    std::uint64_t max_entries = 100'000;   // entries passed to the visitor
};

struct MapleWalkStats {
    std::uint64_t nodes = 0;           // nodes read successfully
    std::uint64_t entries = 0;         // entries passed to the visitor
    std::uint64_t unreadable = 0;      // nodes the reader could not supply
    std::uint64_t revisited = 0;       // node addresses met a second time
    std::uint64_t bad_nodes = 0;       // unknown type, or pivots/data end out of order
    bool depth_capped = false;         // a node below max_depth was not visited
    bool capped = false;               // max_nodes or max_entries ended the walk
    bool stopped = false;              // the visitor asked to stop
    bool foreign_root = false;         // the root node does not name the tree as its parent: not walked
    std::uint64_t foreign_nodes = 0;   // nodes that do not name the node (and slot) they were reached from as
                                       // their parent: not walked (checked only when the tree is known)
};

// Supplies the 256 bytes of the node at `node_address`; false when unreadable.
using MapleNodeReader = std::function<bool(std::uint64_t node_address, MapleNode& node)>;
// Receives one non-empty leaf entry and the inclusive index range it covers;
// returns false to end the walk.
using MapleEntryVisitor =
    std::function<bool(std::uint64_t entry, std::uint64_t first, std::uint64_t last)>;

// True when a tree's ma_root value points to a node (rather than holding the
// tree's only entry, stored at index 0).
bool is_maple_root_node(std::uint64_t root);

// Walks the tree whose ma_root holds `root` in index order. A root that is
// not a node pointer is the tree's one entry, at index 0. A root of 0 is an
// empty tree. `tree` is the address of the maple_tree holding `root` (0:
// unknown, no node's parent is checked).
MapleWalkStats walk_maple_tree(std::uint64_t root, const MapleNodeReader& read,
                               const MapleEntryVisitor& visit, const MapleWalkLimits& limits = {},
                               std::uint64_t tree = 0);

} // namespace orvik::linux
