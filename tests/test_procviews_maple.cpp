// The bounded maple-tree walk on hand-made nodes: data ends and pivots as the
// kernel reads them, stale slots, caps, loops and damaged nodes.

#include "linux/process/maple_walk.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

namespace {

using orvik::linux::MapleNode;
using orvik::linux::MapleWalkLimits;
using orvik::linux::MapleWalkStats;
using orvik::linux::walk_maple_tree;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kLeaf = 1, kRange = 2, kArange = 3;

struct Slot {
    std::uint64_t entry;
    std::uint64_t pivot; // ignored past the node's pivots
};

// Nodes kept by address; a node that is not in the map is unreadable.
class Nodes {
public:
    // A node with pivots and slots as given; `end` is written to the
    // metadata byte (when the node has room for it).
    std::uint64_t add(unsigned type, const std::vector<Slot>& slots, int end = -1)
    {
        const bool arange = type == kArange;
        const std::size_t pivots = arange ? 9 : 15;
        const std::size_t slot_offset = arange ? 80 : 128;
        MapleNode node{};
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (i < pivots)
                std::memcpy(node.data() + 8 + 8 * i, &slots[i].pivot, 8);
            std::memcpy(node.data() + slot_offset + 8 * i, &slots[i].entry, 8);
        }
        const int meta = end >= 0 ? end : static_cast<int>(slots.size()) - 1;
        if (arange)
            node[240] = static_cast<std::uint8_t>(meta);
        else if (slots.size() < 16)
            node[248] = static_cast<std::uint8_t>(meta);
        const std::uint64_t address = next_;
        next_ += 0x100;
        nodes_[address] = node;
        return address | (type << 3) | 4;
    }

    static std::uint64_t root(std::uint64_t entry) { return entry | 2; }

    MapleNode& at(std::uint64_t entry) { return nodes_.at(entry & ~0xFFULL); }

    bool read(std::uint64_t address, MapleNode& out) const
    {
        const auto it = nodes_.find(address);
        if (it == nodes_.end())
            return false;
        out = it->second;
        return true;
    }

private:
    std::map<std::uint64_t, MapleNode> nodes_;
    std::uint64_t next_ = 0xffff888000100000ULL;
};

using Seen = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>;

MapleWalkStats walk(const Nodes& nodes, std::uint64_t root, Seen& seen, const MapleWalkLimits& limits = {})
{
    return walk_maple_tree(
        root, [&](std::uint64_t address, MapleNode& out) { return nodes.read(address, out); },
        [&](std::uint64_t entry, std::uint64_t first, std::uint64_t last) {
            seen.emplace_back(entry, first, last);
            return true;
        },
        limits);
}

TEST(ProcviewsMaple, LeafStopsAtItsDataEndAndIgnoresStaleSlots)
{
    Nodes nodes;
    // Three live slots (a gap, an entry, a gap to the end); slots 3 and 4
    // still hold pointers from before the node was rewritten.
    const std::uint64_t leaf = nodes.add(kLeaf, {{0, 0x3fffff}, {0xA000, 0x400fff}, {0, kMax},
                                                 {0xB000, 0x500fff}, {0xC000, 0x600fff}},
                                         /*end=*/2);
    Seen seen;
    const auto stats = walk(nodes, Nodes::root(leaf), seen);
    EXPECT_EQ(seen, (Seen{{0xA000, 0x400000, 0x400fff}}));
    EXPECT_EQ(stats.nodes, 1u);
    EXPECT_EQ(stats.bad_nodes, 0u);
}

TEST(ProcviewsMaple, FullNodesTakeTheirEndFromTheLastPivot)
{
    // Last pivot equal to the node's maximum: slot 15 is past the end.
    std::vector<Slot> slots;
    for (std::uint64_t i = 0; i < 15; ++i)
        slots.push_back({0x1000 * (i + 1), i == 14 ? kMax : 0xfff + 0x1000 * i});
    slots.push_back({0xdead000, 0});
    Nodes nodes;
    Seen seen;
    walk(nodes, Nodes::root(nodes.add(kLeaf, slots)), seen);
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen.back(), std::make_tuple(0xf000ULL, 0xe000ULL, kMax));

    // Last pivot below the maximum: all 16 slots live, the last one up to max.
    slots[14].pivot = 0xefff;
    Nodes full;
    Seen seen_full;
    walk(full, Nodes::root(full.add(kLeaf, slots)), seen_full);
    ASSERT_EQ(seen_full.size(), 16u);
    EXPECT_EQ(seen_full.back(), std::make_tuple(0xdead000ULL, 0xf000ULL, kMax));
}

TEST(ProcviewsMaple, InnerNodesPassTheirSlotRangesToTheChildren)
{
    for (const unsigned inner : {kRange, kArange}) {
        Nodes nodes;
        const std::uint64_t left = nodes.add(kLeaf, {{0, 0x0fff}, {0xA000, 0x1fff}, {0, 0x7fff}});
        const std::uint64_t right = nodes.add(kLeaf, {{0xB000, 0x8fff}, {0, kMax}});
        const std::uint64_t root = nodes.add(inner, {{left, 0x7fff}, {right, kMax}});
        Seen seen;
        const auto stats = walk(nodes, Nodes::root(root), seen);
        EXPECT_EQ(seen, (Seen{{0xA000, 0x1000, 0x1fff}, {0xB000, 0x8000, 0x8fff}})) << "inner type " << inner;
        EXPECT_EQ(stats.nodes, 3u);
    }
}

TEST(ProcviewsMaple, DamagedStructuresEndTheirBranchOnly)
{
    struct Case {
        const char* name;
        // Builds a root whose second child is damaged; the first child holds 0xA000.
        std::uint64_t (*build)(Nodes&, std::uint64_t good);
        std::uint64_t MapleWalkStats::*counter;
    };
    const Case cases[] = {
        {"loop back to the root",
         [](Nodes& n, std::uint64_t good) {
             const std::uint64_t root = n.add(kArange, {{good, 0xffff}, {0, kMax}});
             std::memcpy(n.at(root).data() + 80 + 8, &root, 8); // slot 1 -> the root itself
             return root;
         },
         &MapleWalkStats::revisited},
        {"unknown node type",
         [](Nodes& n, std::uint64_t good) {
             const std::uint64_t odd = n.add(kLeaf, {{0xC000, kMax}}) & ~0x78ULL; // retype as 5 below
             return n.add(kArange, {{good, 0xffff}, {odd | (5 << 3), kMax}});
         },
         &MapleWalkStats::bad_nodes},
        {"child outside memory",
         [](Nodes& n, std::uint64_t good) {
             return n.add(kArange, {{good, 0xffff}, {0x1230000 | (kLeaf << 3) | 4, kMax}});
         },
         &MapleWalkStats::unreadable},
        {"descending pivots",
         [](Nodes& n, std::uint64_t good) {
             const std::uint64_t bad = n.add(kLeaf, {{0xC000, 0x2ffff}, {0xD000, 0x1ffff}, {0, kMax}});
             return n.add(kArange, {{good, 0xffff}, {bad, kMax}});
         },
         &MapleWalkStats::bad_nodes},
    };
    for (const Case& c : cases) {
        Nodes nodes;
        const std::uint64_t good = nodes.add(kLeaf, {{0, 0xfff}, {0xA000, 0xffff}});
        Seen seen;
        const auto stats = walk(nodes, Nodes::root(c.build(nodes, good)), seen);
        EXPECT_EQ(seen, (Seen{{0xA000, 0x1000, 0xffff}})) << c.name;
        EXPECT_EQ(stats.*c.counter, 1u) << c.name;
        EXPECT_FALSE(stats.capped) << c.name;
    }
}

TEST(ProcviewsMaple, DepthNodeAndEntryCapsEndTheWalk)
{
    // A chain of 20 single-child inner nodes above one leaf.
    Nodes nodes;
    std::uint64_t entry = nodes.add(kLeaf, {{0xA000, kMax}});
    for (int i = 0; i < 20; ++i)
        entry = nodes.add(kRange, {{entry, kMax}});
    Seen seen;
    auto stats = walk(nodes, Nodes::root(entry), seen);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(stats.depth_capped);
    EXPECT_EQ(stats.nodes, 16u);

    MapleWalkLimits deep;
    deep.max_depth = 21;
    stats = walk(nodes, Nodes::root(entry), seen, deep);
    EXPECT_EQ(seen.size(), 1u);

    MapleWalkLimits few_nodes;
    few_nodes.max_nodes = 5;
    seen.clear();
    stats = walk(nodes, Nodes::root(entry), seen, few_nodes);
    EXPECT_TRUE(stats.capped);
    EXPECT_EQ(stats.nodes, 5u);

    Nodes wide;
    std::vector<Slot> slots;
    for (std::uint64_t i = 0; i < 10; ++i)
        slots.push_back({0xA000 + i * 0x1000, i == 9 ? kMax : i});
    MapleWalkLimits few_entries;
    few_entries.max_entries = 4;
    seen.clear();
    stats = walk(wide, Nodes::root(wide.add(kLeaf, slots)), seen, few_entries);
    EXPECT_TRUE(stats.capped);
    EXPECT_EQ(seen.size(), 4u);
}

TEST(ProcviewsMaple, RootValuesThatAreNotNodes)
{
    Nodes nodes;
    Seen seen;
    walk(nodes, 0, seen);
    EXPECT_TRUE(seen.empty());
    // A tree of one entry at index 0 keeps it in the root itself.
    walk(nodes, 0xffff888000abc000ULL, seen);
    EXPECT_EQ(seen, (Seen{{0xffff888000abc000ULL, 0, 0}}));
    // Small values ending in binary 10 are the tree's own markers, not entries.
    seen.clear();
    walk(nodes, 0x402, seen);
    EXPECT_TRUE(seen.empty());
}

// Given the tree's address, the root node must name it as its parent (with
// bit 0 set); a node of another tree, or memory that is no node at all, is
// not walked. Dense nodes, which no range tree holds, are damaged.
TEST(ProcviewsMaple, ARootNodeMustNameItsTreeAndDenseNodesAreDamaged)
{
    constexpr std::uint64_t kTree = 0xffff888000200040ULL;
    Nodes nodes;
    const std::uint64_t leaf = nodes.add(kLeaf, {{0, 0xfff}, {0xA000, kMax}});
    const auto walk_with_tree = [&](std::uint64_t root, Seen& seen) {
        return walk_maple_tree(
            root, [&](std::uint64_t a, MapleNode& out) { return nodes.read(a, out); },
            [&](std::uint64_t entry, std::uint64_t first, std::uint64_t last) {
                seen.emplace_back(entry, first, last);
                return true;
            },
            {}, kTree);
    };
    Seen seen;
    auto stats = walk_with_tree(Nodes::root(leaf), seen);
    EXPECT_TRUE(stats.foreign_root);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(stats.nodes, 0u);

    const std::uint64_t own = kTree | 1;
    std::memcpy(nodes.at(leaf).data(), &own, 8);
    stats = walk_with_tree(Nodes::root(leaf), seen);
    EXPECT_FALSE(stats.foreign_root);
    EXPECT_EQ(seen, (Seen{{0xA000, 0x1000, kMax}}));
    // Without the tree's address the parent is not looked at.
    seen.clear();
    std::memset(nodes.at(leaf).data(), 0, 8);
    stats = walk(nodes, Nodes::root(leaf), seen);
    EXPECT_FALSE(stats.foreign_root);
    EXPECT_EQ(seen.size(), 1u);

    seen.clear();
    stats = walk(nodes, Nodes::root(leaf & ~0x78ULL), seen); // the same node typed dense
    EXPECT_EQ(stats.bad_nodes, 1u);
    EXPECT_TRUE(seen.empty());
}

TEST(ProcviewsMaple, VisitorCanStopTheWalk)
{
    Nodes nodes;
    const std::uint64_t leaf = nodes.add(kLeaf, {{0xA000, 0xff}, {0xB000, 0x1ff}, {0xC000, kMax}});
    int calls = 0;
    const auto stats = walk_maple_tree(
        Nodes::root(leaf), [&](std::uint64_t a, MapleNode& out) { return nodes.read(a, out); },
        [&](std::uint64_t, std::uint64_t, std::uint64_t) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(stats.stopped);
}

} // namespace
