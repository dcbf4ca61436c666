// The module checks on copies of guest-a whose module list or module tree
// reads as a running kernel's copy catches them, or as a rootkit leaves
// them, both ways:
//   - the list's head naming nothing (its next 0): the list is walked back
//     from its head, the break read as damage, and a module taken off the
//     list stays HIDDEN;
//   - a module being loaded, its memory read before the kernel filled it
//     while the tree's root word, read after, names its node: that node is
//     the module mid-write whatever its words, the checks PARTIAL, not NOT
//     CHECKED, and a module hidden elsewhere stays HIDDEN;
//   - a tree whose child word names a node whose parent word names
//     another (a rotation read between its writes): on a copy live by the
//     task list's evidence the listed modules the walk missed are motion;
//     on a stopped copy they are a finding; a module off the list and out
//     of both copies of the tree stays HIDDEN on either.

#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/system/module_list_break.hpp"
#include "linux/system/modules.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/mod_tree.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le64;
using tarvelin::test::ModTree;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::u64_at;
using tarvelin::test::task_words::kListPoison1;
using tarvelin::test::task_words::kListPoison2;
using Verdict = ThreatHuntTally::Verdict;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Words to write, by kernel address; a later word at the same address wins.
class Words {
public:
    explicit Words(const KernelView& view) : view_(view) {}
    void set(std::uint64_t va, std::uint64_t value) { words_[va] = value; }
    void add(const std::vector<Patch>& patches)
    {
        for (const Patch& p : patches)
            raw_.push_back(p);
    }
    std::vector<Patch> patches() const
    {
        std::vector<Patch> out = raw_;
        for (const auto& [va, value] : words_)
            out.push_back({pa_of(view_, va), le64(value)});
        return out;
    }

private:
    const KernelView& view_;
    std::map<std::uint64_t, std::uint64_t> words_;
    std::vector<Patch> raw_;
};

struct Guest {
    const GuestParts* g = nullptr;
    KernelView view;
    std::vector<LoadedModule> modules;
    std::uint64_t head = 0, list = 0;

    std::uint64_t link(const LoadedModule& m) const { return m.module_va + list; }
    const LoadedModule& named(const std::string& name) const
    {
        const auto it = std::find_if(modules.begin(), modules.end(), [&](const LoadedModule& m) { return m.name == name; });
        EXPECT_NE(it, modules.end()) << name;
        return it == modules.end() ? modules.front() : *it;
    }
    // The module taken off the list: its neighbours' words, and its own
    // as list_del_rcu (prev poisoned) or list_del (both poisoned) leaves them.
    void unlink(Words& w, const LoadedModule& m, bool list_del) const
    {
        const std::uint64_t next = u64_at(view, link(m));
        const std::uint64_t prev = u64_at(view, link(m) + 8);
        w.set(prev, next);
        w.set(next + 8, prev);
        w.set(link(m) + 8, kListPoison2);
        if (list_del)
            w.set(link(m), kListPoison1);
    }
    // A listed task's link back at the task two before it: the task list
    // read at two moments, evidence that involves no module.
    void tear_task_list(Words& w) const
    {
        const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
        const std::size_t at = g->processes.size() / 2;
        w.set(g->processes[at].task_va + tasks + 8, g->processes[at - 2].task_va + tasks);
    }
};

const Guest* guest_a()
{
    static Guest guest;
    static bool opened = false;
    if (!opened) {
        opened = true;
        guest.g = tarvelin::test::open_guest_parts("guest-a");
        if (guest.g == nullptr)
            return nullptr;
        guest.view = guest.g->view();
        guest.modules = enumerate_modules(guest.view);
        guest.head = symbol_address(guest.view, "modules").value_or(0);
        guest.list = isf_offset(guest.view, "module", "list");
    }
    return guest.g == nullptr ? nullptr : &guest;
}

struct Reading {
    ThreatHuntTally tally;
    std::string summary, check_modules, hidden_modules;
    std::vector<ModuleCrossView> records;
    HiddenModuleScan scan;
};

Reading read_copy(const KernelView& view)
{
    Reading r{collect_threat_hunt_tally(view), {}, format_check_modules(view), format_vavuvero_hidden_modules(view),
              {}, scan_hidden_modules(view)};
    r.summary = render_vavuvero_summary(r.tally);
    if (module_crossview_unusable(view).empty())
        r.records = audit_modules_cross(view);
    return r;
}

std::vector<std::uint64_t> hidden_rows(const Reading& r)
{
    std::vector<std::uint64_t> out;
    for (const HiddenModuleHit& row : r.scan.rows)
        if (row.hidden())
            out.push_back(row.module_va);
    return out;
}

std::size_t asymmetric(const Reading& r)
{
    return static_cast<std::size_t>(
        std::count_if(r.records.begin(), r.records.end(), [](const ModuleCrossView& m) { return m.asymmetric(); }));
}

} // namespace

// The list's head read with its next 0: the walk back along prev lists
// every module; the break, which no list operation writes, is damage. A
// module list_del_rcu took off (the free-words case on udp_diag) is HIDDEN
// and the verdict SUSPICIOUS; the head alone hides nothing.
TEST(ModuleTreeTearCorpus, AListHeadNamingNothingIsWalkedBackAndAnUnlinkedModuleStaysHidden)
{
    const Guest* a = guest_a();
    if (a == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    for (const bool unlinked : {true, false}) {
        SCOPED_TRACE(unlinked ? "udp_diag unlinked, the head's next 0" : "the head's next 0 alone");
        const LoadedModule& udp = a->named("udp_diag");
        Words w(a->view);
        if (unlinked)
            a->unlink(w, udp, false);
        w.set(a->head, 0);
        const PatchedGuest copy(*a->g, w.patches());
        const ModuleListWalk walk = walk_module_list(copy.view);
        ASSERT_EQ(walk.coverage(), ModuleListCoverage::Partial) << walk.unusable;
        EXPECT_EQ(walk.modules.size(), a->modules.size() - (unlinked ? 1 : 0));
        const ModuleListBreakReading reading = read_module_list_break(walk);
        EXPECT_FALSE(reading.motion);
        EXPECT_TRUE(has(reading.text, "the list's head names nothing")) << reading.text;

        const Reading r = read_copy(copy.view);
        EXPECT_FALSE(has(r.check_modules + r.hidden_modules, "NOT CHECKED")) << r.check_modules << r.hidden_modules;
        EXPECT_TRUE(r.tally.checked(kCheckModules) && r.tally.checked(kCheckHiddenModules));
        EXPECT_EQ(hidden_rows(r), unlinked ? std::vector<std::uint64_t>{udp.module_va} : std::vector<std::uint64_t>{})
            << r.hidden_modules;
        EXPECT_EQ(asymmetric(r), unlinked ? 1u : 0u) << r.check_modules;
        EXPECT_EQ(r.tally.kernel_verdict(), unlinked ? Verdict::Suspicious : Verdict::Incomplete) << r.summary;
    }
}

namespace {

// The module whose node is the root of both copies of the tree, and one
// whose node is a leaf of both (not `other_than`).
std::uint64_t root_module(const KernelView& view)
{
    const ModTree first(view, 0), second(view, 1);
    const std::uint64_t module = first.module_of(first.root());
    EXPECT_EQ(module, second.module_of(second.root()));
    return module;
}

std::uint64_t leaf_module(const KernelView& view, std::uint64_t other_than)
{
    const ModTree first(view, 0), second(view, 1);
    for (const LoadedModule& m : enumerate_modules(view)) {
        if (m.module_va == other_than)
            continue;
        const auto leaf = [&](const ModTree& t) {
            const std::vector<std::uint64_t> nodes = t.nodes_of(m.module_va);
            return nodes.size() == 1 && t.left_of(nodes.front()) == 0 && t.right_of(nodes.front()) == 0;
        };
        if (leaf(first) && leaf(second))
            return m.module_va;
    }
    ADD_FAILURE() << "no module is a leaf of both copies";
    return 0;
}

} // namespace

// A module being loaded: added at the list's head (taken off its place in
// this copy, the head naming it), its whole `struct module` read before the
// kernel filled it, holding the words its page held (0x100000002 in every
// word, as a live copy read one). The tree's words, read after the insert,
// still lead to its node. When that node is the root, nothing below it is
// reached: the checks are PARTIAL and every listed module is motion, never
// NOT CHECKED nor HIDDEN. When it is a leaf, the tree is read but for it,
// and a module a rootkit took off the list (list_del) stays HIDDEN.
TEST(ModuleTreeTearCorpus, ATreeNodeOfAModuleCaughtMidWriteIsThatModuleMoving)
{
    const Guest* a = guest_a();
    if (a == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const std::uint64_t module_size = isf_type_size(a->view, "module");
    const LoadedModule& hidden = a->named("udp_diag");
    const std::uint64_t root = root_module(a->view);
    for (const bool at_root : {true, false}) {
        SCOPED_TRACE(at_root ? "the loading module's node is the tree's root" : "its node is a leaf; udp_diag hidden");
        const std::uint64_t loading = at_root ? root : leaf_module(a->view, hidden.module_va);
        ASSERT_NE(loading, hidden.module_va);
        const auto it = std::find_if(a->modules.begin(), a->modules.end(),
                                     [&](const LoadedModule& m) { return m.module_va == loading; });
        ASSERT_NE(it, a->modules.end());
        Words w(a->view);
        a->unlink(w, *it, false);
        if (!at_root)
            a->unlink(w, hidden, true);
        w.set(a->head, a->link(*it));
        for (std::uint64_t at = loading; at < loading + module_size; at += 8)
            w.set(at, 0x100000002ULL);
        const PatchedGuest copy(*a->g, w.patches());
        const ModuleListWalk walk = walk_module_list(copy.view);
        ASSERT_EQ(walk.coverage(), ModuleListCoverage::Partial) << walk.unusable;
        ASSERT_TRUE(read_module_list_break(walk).motion) << read_module_list_break(walk).text;
        const ModTreeWalk tree = walk_mod_tree(copy.view);
        EXPECT_EQ(tree.changing, 2u);
        EXPECT_EQ(tree.refused, 0u);
        EXPECT_EQ(tree.modules.empty(), at_root);

        const Reading r = read_copy(copy.view);
        EXPECT_FALSE(has(r.check_modules + r.hidden_modules, "NOT CHECKED")) << r.check_modules << r.hidden_modules;
        EXPECT_TRUE(has(r.check_modules, "# PARTIAL — " + module_tree_changing(tree))) << r.check_modules;
        EXPECT_TRUE(r.tally.checked(kCheckModules) && r.tally.checked(kCheckHiddenModules));
        EXPECT_EQ(hidden_rows(r), at_root ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{hidden.module_va})
            << r.hidden_modules;
        EXPECT_EQ(asymmetric(r), at_root ? 0u : 1u) << r.check_modules;
        if (at_root) {
            for (const ModuleCrossView& m : r.records)
                EXPECT_TRUE(m.moving()) << m.name;
        }
        EXPECT_EQ(r.tally.kernel_verdict(), at_root ? Verdict::Incomplete : Verdict::Suspicious) << r.summary;
    }
}

namespace {

// A left rotation at a node X of one copy of the tree, read between its
// writes: X's parent's child word (read after) names X's right child Y,
// whose own words (read before) still hang below X. The walk passes X and
// its left subtree by. The first such X of the tree whose left subtree
// holds a node; the nodes missed, by module.
struct Rotation {
    std::uint64_t parent_word = 0; // the child word of X's parent
    std::uint64_t y = 0;
    std::set<std::uint64_t> missed; // modules
};

Rotation torn_rotation(const KernelView& view, int index)
{
    const ModTree t(view, index);
    std::vector<std::uint64_t> pending{t.root()};
    const std::uint64_t right = isf_offset(view, "rb_node", "rb_right");
    const std::uint64_t left = isf_offset(view, "rb_node", "rb_left");
    while (!pending.empty()) {
        const std::uint64_t x = pending.back();
        pending.pop_back();
        if (x == 0)
            continue;
        const std::vector<std::uint64_t> path = t.path_to(x);
        if (path.size() >= 2 && t.right_of(x) != 0 && t.left_of(x) != 0) {
            Rotation r;
            const std::uint64_t parent = path[path.size() - 2];
            r.parent_word = parent + (t.left_of(parent) == x ? left : right);
            r.y = t.right_of(x);
            std::vector<std::uint64_t> below{x};
            while (!below.empty()) {
                const std::uint64_t n = below.back();
                below.pop_back();
                if (n == 0)
                    continue;
                r.missed.insert(t.module_of(n));
                if (n != x)
                    below.push_back(t.right_of(n));
                below.push_back(t.left_of(n));
            }
            return r;
        }
        pending.push_back(t.right_of(x));
        pending.push_back(t.left_of(x));
    }
    ADD_FAILURE() << "no node of copy " << index << " below the root has two children";
    return {};
}

} // namespace

// Both copies of the tree read mid-rotation: the listed modules the walk
// passed by read as motion on a copy the task list shows live, and as a
// finding on a stopped one (the tree's tear is never its own evidence).
// udp_diag taken off the list by list_del and erased from both copies of
// the tree, as a rootkit does, stays HIDDEN on either copy: /sys/module's
// kset still holds it.
TEST(ModuleTreeTearCorpus, ATornTreeOnALiveCopyLeavesListedModulesMovingNeverAHiddenOne)
{
    const Guest* a = guest_a();
    if (a == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const LoadedModule& udp = a->named("udp_diag");
    const struct {
        const char* what;
        bool live;
        bool hide;
    } cases[] = {
        {"a live copy, the tree torn", true, false},
        {"a stopped copy, the tree torn", false, false},
        {"a live copy, the tree torn, udp_diag hidden from the list and the tree", true, true},
        {"a stopped copy, the tree torn, udp_diag hidden from the list and the tree", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Words w(a->view);
        // The rootkit's erase first; the tear is read over the tree it leaves.
        if (c.hide) {
            a->unlink(w, udp, true);
            for (const int index : {0, 1}) {
                ModTree t(a->view, index);
                for (const std::uint64_t node : t.nodes_of(udp.module_va))
                    t.erase(node);
                w.add(t.patches());
            }
        }
        const PatchedGuest erased(*a->g, w.patches());
        std::set<std::uint64_t> missed;
        for (const int index : {0, 1}) {
            const Rotation r = torn_rotation(erased.view, index);
            ASSERT_NE(r.parent_word, 0u);
            w.set(r.parent_word, r.y);
            if (index == 0)
                missed = r.missed;
            else
                std::erase_if(missed, [&](std::uint64_t m) { return !r.missed.contains(m); });
        }
        ASSERT_FALSE(missed.empty()) << "the two copies' rotations pass no module by in both";
        if (c.live)
            a->tear_task_list(w);
        const PatchedGuest copy(*a->g, w.patches());
        const ModTreeWalk tree = walk_mod_tree(copy.view);
        EXPECT_GT(tree.torn_links, 0u);
        for (const std::uint64_t m : missed)
            EXPECT_FALSE(tree.modules.contains(m));

        const Reading r = read_copy(copy.view);
        EXPECT_TRUE(r.tally.checked(kCheckModules) && r.tally.checked(kCheckHiddenModules));
        for (const ModuleCrossView& m : r.records) {
            if (!missed.contains(m.module_va))
                continue;
            EXPECT_EQ(m.moving(), c.live) << m.name;
            EXPECT_EQ(m.asymmetric(), !c.live) << m.name;
            if (c.live) {
                EXPECT_TRUE(has(m.motion, "reads torn")) << m.motion;
            }
        }
        const std::vector<std::uint64_t> hidden = hidden_rows(r);
        EXPECT_EQ(hidden, c.hide ? std::vector<std::uint64_t>{udp.module_va} : std::vector<std::uint64_t>{})
            << r.hidden_modules;
        if (c.hide) {
            EXPECT_TRUE(has(r.hidden_modules, "kset")) << r.hidden_modules;
        }
        EXPECT_EQ(r.tally.kernel_verdict(), c.live && !c.hide ? Verdict::Incomplete : Verdict::Suspicious)
            << r.summary;
    }
}
