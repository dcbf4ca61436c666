#pragma once
// Bounded, cycle-safe walks of linked structures read from a dump.
//
// Kernel lists, hash chains and trees in a memory image can be torn, stale
// or looping. Every walk of such a structure goes through the helpers here:
// each one visits every node at most once (a visited set), stops after a
// fixed number of nodes (the cap), and stops at a null, revisited or
// unreadable link. Reaching the cap is not an error: the caller gets what
// was visited and a reason, and decides whether to log it.
//
// The helpers know nothing about memory: the caller supplies a callback that
// reads one link (usually 8 bytes through kva_read or a direct-map read) and
// a visitor that receives each node.
//
// Circular doubly-linked list (struct list_head), e.g. the task list:
//
//   const std::uint64_t head = init_task_va + tasks_off;   // &init_task.tasks
//   auto read_ptr = [&](std::uint64_t va) -> std::optional<std::uint64_t> {
//       std::uint64_t value = 0;
//       if (!orvik::linux::kva_read(engine, va, &value, 8)) return std::nullopt;
//       return value;
//   };
//   auto result = orvik::walk_list(head, read_ptr, [&](std::uint64_t node) {
//       const std::uint64_t task = node - tasks_off;          // container_of
//       ...;
//       return orvik::WalkStep::Continue;                      // or Stop
//   });
//   if (result.end == orvik::WalkEnd::Cap) log::warn("...: list cut at {} entries", result.visited);
//
// The link read for a node is its `next` pointer; for a list_head that is the
// first word of the node, so `read_ptr(node)` is right. For a different link
// word, read at node + its offset inside the callback.
//
// Singly-linked, null-terminated chains (hlist_node, the `next` member of a
// struct): walk_chain(first, read_next, visit).
//
// Trees (rb-tree, maple tree, radix/xarray nodes): walk_tree(root, children,
// visit), a depth-first pre-order walk with an explicit stack, where
// `children(node, out)` appends a node's child addresses (0 entries are
// skipped) and returns false when the node cannot be read.
//
// Walks of one list from both of its ends (a list cut in the middle) share
// a visited set (WalkOptions::visited), so that neither visits what the
// other did: the second ends as Revisited where it reaches the first.
//
// One analysis that walks many lists, whose number and lengths the dump
// decides (every css_set's task lists, every task's children list), gives
// them one WalkBudget: each node any of them visits draws one from it, so
// the whole costs at most the budget, however the lists are laid. A walk
// that finds the budget spent ends as Cap; budget.spent() tells the caller
// that the budget, not the list's own cap, ended it, and that the lists it
// did not walk whole (or at all) leave its answer partial.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace orvik {

// Default cap on the nodes of one walk.
inline constexpr std::uint64_t kWalkDefaultCap = 1'000'000;

// What the visitor asks for after seeing a node.
enum class WalkStep {
    Continue, // go on to the next node
    Stop,     // end the walk here (WalkEnd::Stopped)
};

// Why a walk ended.
enum class WalkEnd {
    Head,       // came back to the list head (the normal end of a list)
    Null,       // a link was 0 (the normal end of a chain or a tree)
    Revisited,  // a link named a node already visited (a loop)
    Unreadable, // a link could not be read
    Cap,        // the cap (or the shared budget) was reached; more nodes may follow
    Stopped,    // the visitor returned WalkStep::Stop
};

inline const char* walk_end_name(WalkEnd end)
{
    switch (end) {
    case WalkEnd::Head: return "head";
    case WalkEnd::Null: return "null";
    case WalkEnd::Revisited: return "revisited";
    case WalkEnd::Unreadable: return "unreadable";
    case WalkEnd::Cap: return "cap";
    case WalkEnd::Stopped: return "stopped";
    }
    return "?";
}

// A list link as the kernel's list_del and list_del_rcu leave it in the
// entry they take off a list (LIST_POISON1 in next, LIST_POISON2 in prev,
// with or without x86-64's poison offset): the entry is on no list.
inline bool is_list_poison_link(std::uint64_t value)
{
    constexpr std::uint64_t kPoisonDelta = 0xdead000000000000ULL;
    return value == 0x100 || value == 0x122 || value == kPoisonDelta + 0x100 || value == kPoisonDelta + 0x122;
}

// Nodes a set of walks may visit between them.
class WalkBudget {
public:
    explicit WalkBudget(std::uint64_t total) : total_(total) {}

    // Draws `nodes` from the budget; false (and spent() from then on) when
    // fewer are left, in which case nothing is drawn.
    bool take(std::uint64_t nodes = 1)
    {
        if (nodes > total_ - used_) {
            spent_ = true;
            return false;
        }
        used_ += nodes;
        return true;
    }
    // Nodes left to draw (the cap of a walk that draws them one by one).
    std::uint64_t left() const { return total_ - used_; }
    std::uint64_t total() const { return total_; }
    std::uint64_t used() const { return used_; }
    // A walk wanted more than was left: what it was walking was cut.
    bool spent() const { return spent_; }

private:
    std::uint64_t total_;
    std::uint64_t used_ = 0;
    bool spent_ = false;
};

struct WalkResult {
    std::uint64_t visited = 0;   // nodes passed to the visitor
    WalkEnd end = WalkEnd::Null; // why the walk ended
    std::uint64_t last = 0;      // the link value that ended it (0 for Cap/Stopped: the last node)
    // Revisited: the link that ended the walk named the node holding it. A
    // kernel never leaves such a link on a list it walks itself (its own
    // walk would never end), so the node's real successor was overwritten.
    bool self_link = false;
};

struct WalkOptions {
    // At most this many nodes are visited.
    std::uint64_t cap = kWalkDefaultCap;
    // An extra value that ends a walk like the head does (0: none). For a
    // list whose head the caller cannot read by the same address it gets back
    // from the links (e.g. a walk started at a copy of head.next).
    std::uint64_t also_end_at = 0;
    // Drawn from for every node visited (none: only the cap bounds the walk).
    WalkBudget* budget = nullptr;
    // The nodes visited, shared with other walks of the same nodes (none:
    // the walk keeps its own): a node one of them visited ends this walk as
    // Revisited, so walks of one list from both ends never visit a node
    // twice between them. Each node the walk visits is added.
    std::unordered_set<std::uint64_t>* visited = nullptr;
};

namespace detail {

// The shared core: starts at `first`, follows `read_next(node)`, ends at
// `head` (when non-zero), 0, a revisited node, an unreadable link or the cap.
template <typename ReadNext, typename Visit>
WalkResult walk_links(std::uint64_t first, std::uint64_t head, ReadNext&& read_next, Visit&& visit,
                      const WalkOptions& options)
{
    WalkResult result;
    std::unordered_set<std::uint64_t> own;
    std::unordered_set<std::uint64_t>& seen = options.visited != nullptr ? *options.visited : own;
    std::uint64_t node = first;
    for (;;) {
        if (node == 0) {
            result.end = WalkEnd::Null;
            result.last = 0;
            return result;
        }
        if ((head != 0 && node == head) || (options.also_end_at != 0 && node == options.also_end_at)) {
            result.end = WalkEnd::Head;
            result.last = node;
            return result;
        }
        if (seen.count(node) != 0) {
            result.end = WalkEnd::Revisited;
            result.self_link = result.visited != 0 && result.last == node;
            result.last = node;
            return result;
        }
        if (result.visited >= options.cap || (options.budget != nullptr && !options.budget->take())) {
            result.end = WalkEnd::Cap;
            return result;
        }
        seen.insert(node);
        ++result.visited;
        result.last = node;
        if (visit(node) == WalkStep::Stop) {
            result.end = WalkEnd::Stopped;
            return result;
        }
        const std::optional<std::uint64_t> next = read_next(node);
        if (!next) {
            result.end = WalkEnd::Unreadable;
            return result;
        }
        node = *next;
    }
}

} // namespace detail

// Walks the circular list whose list_head is at `head`: reads head->next,
// then visits each node (the address of its embedded list_head) until the
// links return to `head`. The head itself is never visited. When head->next
// cannot be read the result is {0, Unreadable, head}.
template <typename ReadNext, typename Visit>
WalkResult walk_list(std::uint64_t head, ReadNext&& read_next, Visit&& visit, const WalkOptions& options = {})
{
    const std::optional<std::uint64_t> first = read_next(head);
    if (!first)
        return WalkResult{0, WalkEnd::Unreadable, head};
    return detail::walk_links(*first, head, read_next, visit, options);
}

// Like walk_list, but starts at a node already known (`first`, usually the
// value of head->next read by other means) and ends at `head` (0: end only
// at null, a revisit, an unreadable link or the cap).
template <typename ReadNext, typename Visit>
WalkResult walk_list_from(std::uint64_t first, std::uint64_t head, ReadNext&& read_next, Visit&& visit,
                          const WalkOptions& options = {})
{
    return detail::walk_links(first, head, read_next, visit, options);
}

// Walks a null-terminated chain (hlist, singly-linked lists) from `first`.
template <typename ReadNext, typename Visit>
WalkResult walk_chain(std::uint64_t first, ReadNext&& read_next, Visit&& visit, const WalkOptions& options = {})
{
    return detail::walk_links(first, 0, read_next, visit, options);
}

// Depth-first pre-order walk of a tree (or any graph) from `root`: each
// node is visited once; `children(node, out)` appends the node's children
// (zeros are ignored) and returns false when the node cannot be read, which
// ends the walk as Unreadable only when `stop_on_unreadable` is set (else
// that subtree is skipped). Children are visited in the order appended.
// A child already visited is skipped (counted as a revisit, not an error:
// the result's `end` is Null after a complete walk).
struct TreeWalkOptions {
    std::uint64_t cap = kWalkDefaultCap;
    bool stop_on_unreadable = false;
};

struct TreeWalkResult {
    std::uint64_t visited = 0;
    WalkEnd end = WalkEnd::Null; // Null: complete; Cap, Stopped or Unreadable otherwise
    std::uint64_t revisits = 0;  // children skipped because already visited (loops, shared nodes)
    std::uint64_t unreadable = 0; // nodes whose children could not be read
};

template <typename Children, typename Visit>
TreeWalkResult walk_tree(std::uint64_t root, Children&& children, Visit&& visit,
                         const TreeWalkOptions& options = {})
{
    TreeWalkResult result;
    if (root == 0)
        return result;
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::uint64_t> stack{root};
    std::vector<std::uint64_t> kids;
    bool truncated = false;
    seen.insert(root);
    while (!stack.empty()) {
        if (result.visited >= options.cap) {
            result.end = WalkEnd::Cap;
            return result;
        }
        const std::uint64_t node = stack.back();
        stack.pop_back();
        ++result.visited;
        if (visit(node) == WalkStep::Stop) {
            result.end = WalkEnd::Stopped;
            return result;
        }
        kids.clear();
        if (!children(node, kids)) {
            ++result.unreadable;
            if (options.stop_on_unreadable) {
                result.end = WalkEnd::Unreadable;
                return result;
            }
            continue;
        }
        // Pushed in reverse so that the first child is visited first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            if (*it == 0)
                continue;
            if (seen.count(*it) != 0) {
                ++result.revisits;
                continue;
            }
            // Nodes beyond the cap are not queued, so the stack and the
            // visited set stay bounded by the cap.
            if (seen.size() >= options.cap) {
                truncated = true;
                continue;
            }
            seen.insert(*it);
            stack.push_back(*it);
        }
    }
    result.end = truncated ? WalkEnd::Cap : WalkEnd::Null;
    return result;
}

} // namespace orvik
