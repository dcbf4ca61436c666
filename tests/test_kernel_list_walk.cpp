// The shared bounded walker of kernel lists, chains and trees: normal ends,
// loops, broken and unreadable links, the cap, a budget shared by several
// walks and early stops.

#include "base/list_walk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace {

using orvik::WalkEnd;
using orvik::WalkStep;

// A tiny "memory" of links: address -> next. Missing addresses are unreadable.
struct Links {
    std::map<std::uint64_t, std::uint64_t> next;
    std::uint64_t reads = 0;
    std::optional<std::uint64_t> operator()(std::uint64_t at)
    {
        ++reads;
        const auto it = next.find(at);
        if (it == next.end())
            return std::nullopt;
        return it->second;
    }
};

// head -> nodes... -> head
Links circular(std::uint64_t head, const std::vector<std::uint64_t>& nodes)
{
    Links links;
    std::uint64_t at = head;
    for (const auto node : nodes) {
        links.next[at] = node;
        at = node;
    }
    links.next[at] = head;
    return links;
}

struct Collected {
    std::vector<std::uint64_t> nodes;
    WalkStep operator()(std::uint64_t node)
    {
        nodes.push_back(node);
        return WalkStep::Continue;
    }
};

TEST(ListWalk, CircularListEndsAtHeadWithoutVisitingIt)
{
    auto links = circular(0x1000, {0x2000, 0x3000, 0x4000});
    Collected seen;
    const auto r = orvik::walk_list(0x1000, std::ref(links), std::ref(seen));
    EXPECT_EQ(seen.nodes, (std::vector<std::uint64_t>{0x2000, 0x3000, 0x4000}));
    EXPECT_EQ(r.end, WalkEnd::Head);
    EXPECT_EQ(r.visited, 3u);

    auto empty = circular(0x1000, {});
    Collected none;
    EXPECT_EQ(orvik::walk_list(0x1000, std::ref(empty), std::ref(none)).end, WalkEnd::Head);
    EXPECT_TRUE(none.nodes.empty());
}

TEST(ListWalk, BrokenListsEndWithTheirReason)
{
    struct Case {
        const char* what;
        std::map<std::uint64_t, std::uint64_t> next;
        std::vector<std::uint64_t> expect;
        WalkEnd end;
        bool self_link = false;
    };
    const Case cases[] = {
        {"loop to a middle node", {{0x10, 0x20}, {0x20, 0x30}, {0x30, 0x40}, {0x40, 0x30}}, {0x20, 0x30, 0x40},
         WalkEnd::Revisited},
        {"loop to the first node", {{0x10, 0x20}, {0x20, 0x30}, {0x30, 0x20}}, {0x20, 0x30}, WalkEnd::Revisited},
        {"self loop", {{0x10, 0x20}, {0x20, 0x20}}, {0x20}, WalkEnd::Revisited, true},
        {"self loop after two nodes", {{0x10, 0x20}, {0x20, 0x30}, {0x30, 0x30}}, {0x20, 0x30}, WalkEnd::Revisited,
         true},
        {"null link", {{0x10, 0x20}, {0x20, 0}}, {0x20}, WalkEnd::Null},
        {"unreadable link", {{0x10, 0x20}, {0x20, 0x30}}, {0x20, 0x30}, WalkEnd::Unreadable},
        {"unreadable head", {}, {}, WalkEnd::Unreadable},
    };
    for (const auto& c : cases) {
        Links links{c.next};
        Collected seen;
        const auto r = orvik::walk_list(0x10, std::ref(links), std::ref(seen));
        EXPECT_EQ(seen.nodes, c.expect) << c.what;
        EXPECT_EQ(r.end, c.end) << c.what << ": " << orvik::walk_end_name(r.end);
        EXPECT_EQ(r.visited, c.expect.size()) << c.what;
        EXPECT_EQ(r.self_link, c.self_link) << c.what;
    }
}

TEST(ListWalk, CapAndVisitorStopEndTheWalkEarly)
{
    // A long, non-looping chain of 100 nodes.
    Links links;
    for (std::uint64_t i = 1; i <= 100; ++i)
        links.next[i * 16] = (i + 1) * 16;
    Collected seen;
    orvik::WalkOptions options;
    options.cap = 10;
    const auto r = orvik::walk_chain(16, std::ref(links), std::ref(seen), options);
    EXPECT_EQ(r.end, WalkEnd::Cap);
    EXPECT_EQ(r.visited, 10u);
    EXPECT_EQ(seen.nodes.size(), 10u);
    EXPECT_LE(links.reads, 11u);

    std::vector<std::uint64_t> until;
    const auto s = orvik::walk_chain(16, std::ref(links), [&](std::uint64_t node) {
        until.push_back(node);
        return node == 48 ? WalkStep::Stop : WalkStep::Continue;
    });
    EXPECT_EQ(s.end, WalkEnd::Stopped);
    EXPECT_EQ(until, (std::vector<std::uint64_t>{16, 32, 48}));
    EXPECT_EQ(s.last, 48u);
}

// Walks that share a budget read at most the budget between them, however
// many lists there are and however long: the one that wants more ends as
// Cap, the budget says it was spent, and a walk after it reads nothing. A
// budget drawn down to nothing without wanting more is not spent.
TEST(ListWalk, WalksSharingABudgetReadAtMostTheBudget)
{
    Links links = circular(1000, {16, 32, 48, 64, 80});
    orvik::WalkBudget budget(12);
    orvik::WalkOptions options;
    options.budget = &budget;
    std::vector<orvik::WalkResult> results;
    for (int walk = 0; walk < 4; ++walk)
        results.push_back(orvik::walk_list(1000, std::ref(links), Collected{}, options));
    EXPECT_EQ(results[0].end, WalkEnd::Head);
    EXPECT_EQ(results[1].end, WalkEnd::Head);
    EXPECT_EQ(results[2].end, WalkEnd::Cap);
    EXPECT_EQ(results[2].visited, 2u);
    EXPECT_EQ(results[3].end, WalkEnd::Cap);
    EXPECT_EQ(results[3].visited, 0u);
    EXPECT_TRUE(budget.spent());
    EXPECT_EQ(budget.used(), 12u);
    EXPECT_EQ(budget.left(), 0u);

    orvik::WalkBudget exact(10);
    options.budget = &exact;
    for (int walk = 0; walk < 2; ++walk)
        EXPECT_EQ(orvik::walk_list(1000, std::ref(links), Collected{}, options).end, WalkEnd::Head);
    EXPECT_FALSE(exact.spent());
    EXPECT_EQ(exact.left(), 0u);
    EXPECT_FALSE(exact.take(3));
    EXPECT_TRUE(exact.spent());
}

// A list cut in the middle, walked from both ends with one visited set:
// the walk back ends as Revisited at the node the walk forward ended on,
// and no node is visited twice between them; without the shared set it
// would walk on through the nodes the first walk saw.
TEST(ListWalk, WalksFromBothEndsShareTheVisitedSet)
{
    // head 0x10 <-> 0x20 <-> 0x30 <-> 0x40 <-> 0x50 <-> head, 0x30's next cut.
    Links next{{{0x10, 0x20}, {0x20, 0x30}, {0x30, 0}, {0x40, 0x50}, {0x50, 0x10}}};
    Links prev{{{0x10, 0x50}, {0x50, 0x40}, {0x40, 0x30}, {0x30, 0x20}, {0x20, 0x10}}};
    std::unordered_set<std::uint64_t> visited;
    orvik::WalkOptions options;
    options.visited = &visited;
    Collected forward, back;
    const auto f = orvik::walk_list(0x10, std::ref(next), std::ref(forward), options);
    EXPECT_EQ(f.end, WalkEnd::Null);
    EXPECT_EQ(forward.nodes, (std::vector<std::uint64_t>{0x20, 0x30}));
    const auto b = orvik::walk_list(0x10, std::ref(prev), std::ref(back), options);
    EXPECT_EQ(b.end, WalkEnd::Revisited);
    EXPECT_EQ(b.last, 0x30u);
    EXPECT_FALSE(b.self_link);
    EXPECT_EQ(back.nodes, (std::vector<std::uint64_t>{0x50, 0x40}));
    EXPECT_EQ(visited.size(), 4u);

    Collected alone;
    EXPECT_EQ(orvik::walk_list(0x10, std::ref(prev), std::ref(alone)).end, WalkEnd::Head);
    EXPECT_EQ(alone.nodes.size(), 4u);
}

TEST(ListWalk, StartFromAKnownFirstNodeAndAnExtraEnd)
{
    // The head is not readable by the walker (it lies elsewhere), the list
    // comes back to it by value.
    Links links{{{0x20, 0x30}, {0x30, 0x40}, {0x40, 0x10}}};
    Collected seen;
    auto r = orvik::walk_list_from(0x20, 0x10, std::ref(links), std::ref(seen));
    EXPECT_EQ(r.end, WalkEnd::Head);
    EXPECT_EQ(seen.nodes, (std::vector<std::uint64_t>{0x20, 0x30, 0x40}));

    Collected cut;
    orvik::WalkOptions options;
    options.also_end_at = 0x40;
    r = orvik::walk_list_from(0x20, 0x10, std::ref(links), std::ref(cut), options);
    EXPECT_EQ(r.end, WalkEnd::Head);
    EXPECT_EQ(r.last, 0x40u);
    EXPECT_EQ(cut.nodes, (std::vector<std::uint64_t>{0x20, 0x30}));
}

TEST(TreeWalk, PreOrderOnceEachWithLoopsUnreadableNodesAndCap)
{
    // 1 -> {2, 3}; 2 -> {4, 1 (loop)}; 3 -> {4 (shared), 0}; 5 unreadable below 4.
    std::map<std::uint64_t, std::vector<std::uint64_t>> tree{
        {1, {2, 3}}, {2, {4, 1}}, {3, {4, 0}}, {4, {5}}};
    auto children = [&](std::uint64_t node, std::vector<std::uint64_t>& out) {
        const auto it = tree.find(node);
        if (it == tree.end())
            return false;
        out.insert(out.end(), it->second.begin(), it->second.end());
        return true;
    };
    Collected seen;
    auto r = orvik::walk_tree(1, children, std::ref(seen));
    EXPECT_EQ(seen.nodes, (std::vector<std::uint64_t>{1, 2, 4, 5, 3}));
    EXPECT_EQ(r.end, WalkEnd::Null);
    EXPECT_EQ(r.revisits, 2u);   // 1 from 2, 4 from 3
    EXPECT_EQ(r.unreadable, 1u); // node 5

    orvik::TreeWalkOptions strict;
    strict.stop_on_unreadable = true;
    Collected partial;
    r = orvik::walk_tree(1, children, std::ref(partial), strict);
    EXPECT_EQ(r.end, WalkEnd::Unreadable);

    // A wide tree: the cap bounds the visits and the queue.
    auto wide = [](std::uint64_t node, std::vector<std::uint64_t>& out) {
        for (std::uint64_t i = 1; i <= 8; ++i)
            out.push_back(node * 8 + i);
        return true;
    };
    orvik::TreeWalkOptions capped;
    capped.cap = 50;
    Collected many;
    r = orvik::walk_tree(1, wide, std::ref(many), capped);
    EXPECT_EQ(r.end, WalkEnd::Cap);
    EXPECT_EQ(r.visited, 50u);
    EXPECT_EQ(many.nodes.size(), 50u);

    Collected nothing;
    EXPECT_EQ(orvik::walk_tree(0, wide, std::ref(nothing)).visited, 0u);
}

} // namespace
