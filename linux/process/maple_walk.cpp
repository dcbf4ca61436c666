#include "linux/process/maple_walk.hpp"

#include "base/log.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNodeMask = 0xFF;
constexpr std::uint64_t kReservedRange = 4096;
// A root node's parent field holds the address of its maple_tree with this bit set.
constexpr std::uint64_t kRootParentTag = 1;
// Any other node's parent field holds its parent node's address, the slot
// it sits in (bits 3-7) and, below, the parent's kind: 0b110 for the 64-bit
// range and allocation-range nodes, the only ones that have children here.
constexpr unsigned kParentSlotShift = 3;
constexpr std::uint64_t kParentRange64 = 0x6;

// Layout of the 64-bit node formats: parent pointer, pivots, slots, then
// (allocation-range nodes) gaps and the metadata byte holding the data end.
struct NodeFormat {
    unsigned pivots;           // number of pivots
    unsigned slots;            // number of slots
    std::uint64_t slot_offset; // byte offset of slot 0
    std::uint64_t meta_offset; // byte offset of the metadata `end` byte
};

constexpr NodeFormat kRange64{15, 16, 128, 248};   // leaf and range nodes
constexpr NodeFormat kArange64{9, 10, 80, 240};    // allocation-range nodes

std::uint64_t load_u64(const MapleNode& node, std::uint64_t offset)
{
    std::uint64_t value = 0;
    std::memcpy(&value, node.data() + offset, sizeof value);
    return value;
}

class Walker {
public:
    // `root_parent`: what the root node's parent field must hold (0: not checked).
    Walker(const MapleNodeReader& read, const MapleEntryVisitor& visit, const MapleWalkLimits& limits,
           std::uint64_t root_parent)
        : read_(read), visit_(visit), limits_(limits), root_parent_(root_parent)
    {
    }

    // False once the walk must end (cap reached or visitor stopped).
    // `parent`: the parent field the node must hold (0 for the root).
    bool node(std::uint64_t entry, std::uint64_t min, std::uint64_t max, std::uint32_t depth,
              std::uint64_t parent = 0)
    {
        if (depth > limits_.max_depth) {
            stats.depth_capped = true;
            return true;
        }
        const std::uint64_t address = entry & ~kNodeMask;
        const auto type = static_cast<unsigned>((entry >> 3) & 0xF);
        if (!visited_.insert(address).second) {
            ++stats.revisited;
            return true;
        }
        if (visited_.size() > limits_.max_nodes) {
            stats.capped = true;
            return false;
        }

        // No 64-bit range tree holds dense nodes: one is as damaged as an
        // unknown type.
        const NodeFormat* format = nullptr;
        if (type == static_cast<unsigned>(MapleNodeType::Leaf64) ||
            type == static_cast<unsigned>(MapleNodeType::Range64))
            format = &kRange64;
        else if (type == static_cast<unsigned>(MapleNodeType::Arange64))
            format = &kArange64;
        if (format == nullptr) {
            ++stats.bad_nodes;
            log::debug("maple: node type {} at {:#x} is not one of a 64-bit range tree", type, address);
            return true;
        }

        MapleNode bytes{};
        if (!read_(address, bytes)) {
            ++stats.unreadable;
            return true;
        }
        if (depth == 1 && root_parent_ != 0 && load_u64(bytes, 0) != root_parent_) {
            stats.foreign_root = true;
            log::debug("maple: root node {:#x} names {:#x} as its parent, not the tree ({:#x})", address,
                       load_u64(bytes, 0), root_parent_);
            return true;
        }
        if (depth > 1 && root_parent_ != 0 && load_u64(bytes, 0) != parent) {
            ++stats.foreign_nodes;
            log::debug("maple: node {:#x} names {:#x} as its parent, not the node it was reached from ({:#x})",
                       address, load_u64(bytes, 0), parent);
            return true;
        }
        ++stats.nodes;

        const bool leaf = type == static_cast<unsigned>(MapleNodeType::Leaf64);
        const unsigned end = data_end(bytes, *format, type, max);

        // The index range of every live slot; a node whose pivots do not
        // ascend inside its own range is damaged and skipped as a whole.
        std::array<std::uint64_t, 16> lasts{};
        unsigned live = 0;
        std::uint64_t first = min;
        for (unsigned i = 0; i <= end; ++i) {
            std::uint64_t last = i < format->pivots ? load_u64(bytes, 8 + 8ull * i) : max;
            // A zero pivot past the first slot stands for the node's maximum.
            if (last == 0 && i > 0)
                last = max;
            if (last < first || last > max) {
                ++stats.bad_nodes;
                log::debug("maple: node {:#x} has a bad pivot {:#x} at slot {} (range {:#x}-{:#x})", address,
                           last, i, min, max);
                return true;
            }
            lasts[live++] = last;
            if (last == max)
                break;
            first = last + 1;
        }

        first = min;
        for (unsigned i = 0; i < live; ++i) {
            const std::uint64_t slot = load_u64(bytes, format->slot_offset + 8ull * i);
            if (slot != 0) {
                if (leaf) {
                    if (!entry_found(slot, first, lasts[i]))
                        return false;
                } else if (!node(slot, first, lasts[i], depth + 1,
                                 address | (std::uint64_t{i} << kParentSlotShift) | kParentRange64)) {
                    return false;
                }
            }
            first = lasts[i] + 1;
        }
        return true;
    }

    // One leaf entry, or the single entry a tree keeps in its root (index 0).
    bool entry_found(std::uint64_t entry, std::uint64_t first, std::uint64_t last)
    {
        // Values below 4096 ending in binary 10 are the tree's own markers.
        if (entry < kReservedRange && (entry & 3) == 2)
            return true;
        if (stats.entries >= limits_.max_entries) {
            stats.capped = true;
            return false;
        }
        ++stats.entries;
        if (!visit_(entry, first, last)) {
            stats.stopped = true;
            return false;
        }
        return true;
    }

    MapleWalkStats stats;

private:
    // Index of the last slot holding data, as the kernel finds it: from the
    // metadata when the last pivot is unused, else from the last pivot.
    unsigned data_end(const MapleNode& bytes, const NodeFormat& format, unsigned type,
                      std::uint64_t max)
    {
        unsigned end;
        if (type == static_cast<unsigned>(MapleNodeType::Arange64)) {
            end = bytes[format.meta_offset];
        } else {
            const std::uint64_t last_pivot = load_u64(bytes, 8 + 8ull * (format.pivots - 1));
            if (last_pivot == 0)
                end = bytes[format.meta_offset];
            else if (last_pivot == max)
                end = format.pivots - 1;
            else
                end = format.pivots;
        }
        if (end >= format.slots) {
            ++stats.bad_nodes;
            end = format.slots - 1;
        }
        return end;
    }

    const MapleNodeReader& read_;
    const MapleEntryVisitor& visit_;
    const MapleWalkLimits& limits_;
    std::uint64_t root_parent_;
    std::unordered_set<std::uint64_t> visited_;
};

} // namespace

bool is_maple_root_node(std::uint64_t root)
{
    return (root & 3) == 2 && root > kReservedRange;
}

MapleWalkStats walk_maple_tree(std::uint64_t root, const MapleNodeReader& read,
                               const MapleEntryVisitor& visit, const MapleWalkLimits& limits, std::uint64_t tree)
{
    Walker walker(read, visit, limits, tree != 0 ? tree | kRootParentTag : 0);
    if (root == 0)
        return walker.stats;
    if (!is_maple_root_node(root)) {
        walker.entry_found(root, 0, 0);
        return walker.stats;
    }
    walker.node(root & ~std::uint64_t{2}, 0, std::numeric_limits<std::uint64_t>::max(), 1);
    return walker.stats;
}

} // namespace orvik::linux
