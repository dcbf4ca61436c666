#pragma once
// One of the two red-black trees of a real guest's module address tree (a
// latch tree: every module's node sits in both, as node[0] and node[1] of
// its latch_tree_node), read into memory so that tests can damage it or
// take nodes out of it as a binary search tree deletion would, without
// rebalancing, and write the changed words back as patches.

#include "memory/kernel_view.hpp"
#include "tests/support/patched_dump.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace tarvelin::test {

class ModTree {
public:
    ModTree(const orvik::linux::KernelView& view, int index);

    std::size_t size() const { return nodes_.size(); }
    std::uint64_t root() const { return root_; }

    // The module a node of this tree belongs to.
    std::uint64_t module_of(std::uint64_t node) const;
    // The nodes of `module`.
    std::vector<std::uint64_t> nodes_of(std::uint64_t module) const;
    // The nodes from the root down to `node` (empty when the tree lacks it).
    std::vector<std::uint64_t> path_to(std::uint64_t node) const;
    // The node's left and right children as read.
    std::uint64_t left_of(std::uint64_t node) const { return clean_.at(node).left; }
    std::uint64_t right_of(std::uint64_t node) const { return clean_.at(node).right; }
    // The patch making `node` its own left (or right) child.
    Patch self_child(std::uint64_t node, bool left) const;

    // The node taken out: a leaf or a node with one child is replaced by its
    // child; a node with two children by its in-order successor.
    void erase(std::uint64_t z);
    // The words changed since the tree was read.
    std::vector<Patch> patches() const;

    // The tree as `view` reads it, in order: its modules, or empty when it
    // is no binary search tree by address, a child does not name its parent
    // or the walk runs long.
    static std::vector<std::uint64_t> in_order(const orvik::linux::KernelView& view, int index);

private:
    struct Node {
        std::uint64_t parent_color = 0;
        std::uint64_t right = 0;
        std::uint64_t left = 0;
    };

    void replace_child(std::uint64_t parent, std::uint64_t old_child, std::uint64_t new_child);
    // A node's parent changed, its colour kept.
    void set_parent(std::uint64_t node, std::uint64_t parent);

    const orvik::linux::KernelView& view_;
    std::uint64_t root_slot_ = 0;
    std::uint64_t parent_color_ = 0, right_ = 0, left_ = 0;
    std::uint64_t node_ = 0; // of the rb_node of this tree in mod_tree_node
    std::uint64_t mod_ = 0;  // of `mod` in mod_tree_node
    std::int64_t key_ = 0;   // of the layout base from mod_tree_node
    std::uint64_t root_ = 0, clean_root_ = 0;
    std::map<std::uint64_t, Node> clean_, nodes_;
};

} // namespace tarvelin::test
