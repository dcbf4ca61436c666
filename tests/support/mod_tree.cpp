#include "tests/support/mod_tree.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvelin::test {

using namespace orvik::linux;

namespace {

constexpr auto& offset = isf_offset;
constexpr auto& type_size = isf_type_size;

} // namespace

ModTree::ModTree(const KernelView& view, int index) : view_(view)
{
    const std::uint64_t tree = symbol_address(view, "mod_tree").value_or(0);
    EXPECT_NE(tree, 0u);
    root_slot_ = tree + offset(view, "mod_tree_root", "root") + offset(view, "latch_tree_root", "tree") +
                 index * type_size(view, "rb_root") + offset(view, "rb_root", "rb_node");
    parent_color_ = offset(view, "rb_node", "__rb_parent_color");
    right_ = offset(view, "rb_node", "rb_right");
    left_ = offset(view, "rb_node", "rb_left");
    node_ = offset(view, "mod_tree_node", "node") + offset(view, "latch_tree_node", "node") +
            index * type_size(view, "rb_node");
    mod_ = offset(view, "mod_tree_node", "mod");
    // The range the tree is ordered by: the base of the module_layout
    // that holds the mod_tree_node.
    key_ = offset(view, "module_layout", "base") - offset(view, "module_layout", "mtn");
    root_ = clean_root_ = u64_at(view, root_slot_);
    std::vector<std::uint64_t> pending{root_};
    while (!pending.empty() && clean_.size() < 4096) {
        const std::uint64_t at = pending.back();
        pending.pop_back();
        if (at == 0 || clean_.contains(at))
            continue;
        const Node n{u64_at(view, at + parent_color_), u64_at(view, at + right_), u64_at(view, at + left_)};
        clean_[at] = n;
        pending.push_back(n.right);
        pending.push_back(n.left);
    }
    nodes_ = clean_;
}

std::uint64_t ModTree::module_of(std::uint64_t node) const { return u64_at(view_, node - node_ + mod_); }

std::vector<std::uint64_t> ModTree::nodes_of(std::uint64_t module) const
{
    std::vector<std::uint64_t> out;
    for (const auto& [at, n] : nodes_)
        if (module_of(at) == module)
            out.push_back(at);
    return out;
}

std::vector<std::uint64_t> ModTree::path_to(std::uint64_t node) const
{
    std::vector<std::uint64_t> path;
    for (std::uint64_t at = node; at != 0 && clean_.contains(at) && path.size() <= clean_.size();
         at = clean_.at(at).parent_color & ~std::uint64_t{3})
        path.push_back(at);
    if (path.empty() || path.back() != root_)
        return {};
    std::reverse(path.begin(), path.end());
    return path;
}

Patch ModTree::self_child(std::uint64_t node, bool left) const
{
    return {pa_of(view_, node + (left ? left_ : right_)), le64(node)};
}

void ModTree::erase(std::uint64_t z)
{
    Node& node = nodes_.at(z);
    const std::uint64_t parent = node.parent_color & ~std::uint64_t{3};
    if (node.left == 0 || node.right == 0) {
        const std::uint64_t child = node.left != 0 ? node.left : node.right;
        replace_child(parent, z, child);
        if (child != 0)
            set_parent(child, parent);
    } else {
        std::uint64_t y = node.right;
        while (nodes_.at(y).left != 0)
            y = nodes_.at(y).left;
        if (y != node.right) {
            const std::uint64_t y_parent = nodes_.at(y).parent_color & ~std::uint64_t{3};
            const std::uint64_t y_right = nodes_.at(y).right;
            nodes_.at(y_parent).left = y_right;
            if (y_right != 0)
                set_parent(y_right, y_parent);
            nodes_.at(y).right = node.right;
            set_parent(node.right, y);
        }
        nodes_.at(y).left = node.left;
        set_parent(node.left, y);
        // The successor takes the place and the colour of the node.
        nodes_.at(y).parent_color = node.parent_color;
        replace_child(parent, z, y);
    }
    nodes_.erase(z);
}

std::vector<Patch> ModTree::patches() const
{
    std::vector<Patch> out;
    if (root_ != clean_root_)
        out.push_back({pa_of(view_, root_slot_), le64(root_)});
    for (const auto& [at, n] : nodes_) {
        const Node& was = clean_.at(at);
        if (n.parent_color != was.parent_color)
            out.push_back({pa_of(view_, at + parent_color_), le64(n.parent_color)});
        if (n.right != was.right)
            out.push_back({pa_of(view_, at + right_), le64(n.right)});
        if (n.left != was.left)
            out.push_back({pa_of(view_, at + left_), le64(n.left)});
    }
    return out;
}

std::vector<std::uint64_t> ModTree::in_order(const KernelView& view, int index)
{
    const ModTree t(view, index);
    std::vector<std::uint64_t> modules;
    std::vector<std::uint64_t> stack;
    std::uint64_t at = t.root_;
    std::uint64_t last_key = 0;
    while ((at != 0 || !stack.empty()) && modules.size() <= t.clean_.size()) {
        for (; at != 0; at = t.clean_.at(at).left)
            stack.push_back(at);
        at = stack.back();
        stack.pop_back();
        const ModTree::Node& n = t.clean_.at(at);
        for (const std::uint64_t child : {n.left, n.right})
            if (child != 0 && (t.clean_.at(child).parent_color & ~std::uint64_t{3}) != at)
                return {};
        const std::uint64_t key = u64_at(view, at - t.node_ + t.mod_ + t.key_);
        if (key <= last_key)
            return {};
        last_key = key;
        modules.push_back(t.module_of(at));
        at = n.right;
    }
    return modules.size() == t.clean_.size() ? modules : std::vector<std::uint64_t>{};
}

void ModTree::replace_child(std::uint64_t parent, std::uint64_t old_child, std::uint64_t new_child)
{
    if (parent == 0) {
        root_ = new_child;
        return;
    }
    Node& p = nodes_.at(parent);
    (p.left == old_child ? p.left : p.right) = new_child;
}

void ModTree::set_parent(std::uint64_t node, std::uint64_t parent)
{
    Node& n = nodes_.at(node);
    n.parent_color = parent | (n.parent_color & 3);
}

} // namespace tarvelin::test
