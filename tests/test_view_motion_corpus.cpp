// The checks that set two of the kernel's views side by side, against the
// kernel's own writes caught mid-change, both ways, on copies of the
// corpus guests with words written:
//   - a module in only one of the module list and the module tree, in a
//     state the kernel sets while it loads or unloads it and with the links
//     that order leaves, is motion: not HIDDEN, not SUSPICIOUS, the checks
//     partial and the copy read as copied while the machine ran; the same
//     module LIVE, or with links a rootkit's list_del leaves, is a finding,
//     and guest-c's planted hidden module stays one;
//   - a mount off its parent's mounts that the kernel's path lookup does
//     not reach either (unhashed, its mount point no longer marked) is a
//     mount being added or dropped; one hidden as a rootkit hides it
//     (unlinked from its parent and its namespace, still looked up) is a
//     finding.

#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/mount_lookup.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/system/modules.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/mod_tree.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::isf_offset;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::u64_at;
using tarvelin::test::task_words::kListPoison1;
using tarvelin::test::task_words::kListPoison2;
using Verdict = ThreatHuntTally::Verdict;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string le32(std::uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

Patch word(const KernelView& view, std::uint64_t va, std::uint64_t value) { return {pa_of(view, va), le64(value)}; }

// The entry whose list_head is at `link` taken off its list by its
// neighbours only (its own links kept): the predecessor's next and the
// successor's prev set past it; with `one_side`, the next alone.
std::vector<Patch> bypass(const KernelView& view, std::uint64_t link, bool one_side = false)
{
    const std::uint64_t next = u64_at(view, link);
    const std::uint64_t prev = u64_at(view, link + 8);
    std::vector<Patch> out{word(view, prev, next)};
    if (!one_side)
        out.push_back(word(view, next + 8, prev));
    return out;
}

void append(std::vector<Patch>& to, std::vector<Patch> more) { to.insert(to.end(), more.begin(), more.end()); }

// What the checks make of a view.
struct Reading {
    ThreatHuntTally tally;
    std::string summary;
};

Reading read_view(const KernelView& view)
{
    Reading r{collect_threat_hunt_tally(view), {}};
    r.summary = render_vavuvero_summary(r.tally);
    return r;
}

// How many pieces of motion a check contributed to the tally.
std::size_t motion_of(const ThreatHuntTally& t, std::string_view check)
{
    const std::string prefix = std::string(check) + ": ";
    return static_cast<std::size_t>(std::count_if(t.motion.begin(), t.motion.end(), [&](const MotionEvidence& m) {
        return m.text.starts_with(prefix);
    }));
}

std::string partial_of(const ThreatHuntTally& t, std::string_view check)
{
    const auto it = t.partial.find(check);
    return it == t.partial.end() ? std::string() : it->second;
}

std::string live_caveat(const ThreatHuntTally& t)
{
    const auto it = t.dump_caveats.find(kCaveatLiveCopy);
    return it == t.dump_caveats.end() ? std::string() : it->second;
}

// Motion read as motion: the check partial with `words`, the copy read as
// taken while the machine ran, nothing found, the verdict neither clean nor
// SUSPICIOUS.
void expect_motion(const Reading& r, std::string_view check, const std::string& words)
{
    EXPECT_TRUE(has(partial_of(r.tally, check), words)) << partial_of(r.tally, check);
    EXPECT_TRUE(has(live_caveat(r.tally), std::string(check) + ": ")) << live_caveat(r.tally);
    EXPECT_TRUE(has(r.summary, "copied while running")) << r.summary;
    EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Incomplete) << r.summary;
}

// ---------------------------------------------------------------------------
// Modules.

struct ModuleWords {
    std::uint64_t head = 0;        // the list head `modules`
    std::uint64_t list = 0;        // module.list
    std::uint64_t state = 0;       // module.state
    std::vector<LoadedModule> listed;

    explicit ModuleWords(const KernelView& view)
        : head(symbol_address(view, "modules").value_or(0)), list(isf_offset(view, "module", "list")),
          state(isf_offset(view, "module", "state")), listed(enumerate_modules(view))
    {
    }
    std::uint64_t link(const LoadedModule& m) const { return m.module_va + list; }
    Patch set_state(const KernelView& view, const LoadedModule& m, std::uint32_t s) const
    {
        return {pa_of(view, m.module_va + state), le32(s)};
    }
};

constexpr std::uint32_t kComing = 1, kGoing = 2, kUnformed = 3;

struct ModuleCase {
    const char* name;
    bool first;            // the list's first module (a load adds at the head), else one in the middle
    std::optional<std::uint32_t> state; // written over LIVE
    bool poison_prev;      // list_del_rcu's LIST_POISON2 in its own prev
    bool poison_next;      // and list_del's LIST_POISON1 in its next
    bool motion;           // read as the kernel's own load or unload
};

TEST(ViewMotionCorpus, ModuleInOneViewIsMotionOnlyInTheKernelsOwnOrder)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const KernelView view = g->view();
    const ModuleWords w(view);
    ASSERT_GE(w.listed.size(), 3u);
    ASSERT_NE(w.head, 0u);
    {
        const Reading clean = read_view(view);
        ASSERT_EQ(clean.tally.modules_asymmetric, 0u);
        ASSERT_EQ(clean.tally.hidden_modules, 0u);
        ASSERT_TRUE(clean.tally.motion.empty());
    }

    const ModuleCase cases[] = {
        // Caught being loaded: the list's head read before list_add_rcu,
        // the tree and the module after.
        {"loading, COMING", true, kComing, false, false, true},
        {"loading, UNFORMED", true, kUnformed, false, false, true},
        // Caught being unloaded: free_module's list_del_rcu done, the tree
        // not yet changed; or the module read before the unlink, GOING.
        {"free_module's list_del_rcu, UNFORMED", false, kUnformed, true, false, true},
        {"rmmod under way, GOING, read before the unlink", false, kGoing, false, false, true},
        // The same shapes a rootkit leaves.
        {"LIVE, off the list with its links kept", false, std::nullopt, false, false, false},
        {"LIVE at the head", true, std::nullopt, false, false, false},
        {"GOING, with list_del's poison", false, kGoing, true, true, false},
        {"COMING, with list_del_rcu's poison (no load unlinks while COMING)", false, kComing, true, false, false},
        {"COMING in the middle of the list (a load adds at the head)", false, kComing, false, false, false},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadedModule& m = c.first ? w.listed.front() : w.listed[w.listed.size() / 2];
        std::vector<Patch> patches = bypass(view, w.link(m));
        if (c.state)
            patches.push_back(w.set_state(view, m, *c.state));
        if (c.poison_prev)
            patches.push_back(word(view, w.link(m) + 8, kListPoison2));
        if (c.poison_next)
            patches.push_back(word(view, w.link(m), kListPoison1));
        const PatchedGuest copy(*g, patches);
        const Reading r = read_view(copy.view);
        const std::string hidden = format_vavuvero_hidden_modules(copy.view);
        const std::string crossview = format_check_modules(copy.view);
        if (c.motion) {
            EXPECT_EQ(r.tally.hidden_modules, 0u) << hidden;
            EXPECT_EQ(r.tally.modules_asymmetric, 0u) << crossview;
            EXPECT_TRUE(has(hidden, "  MOVING      module ")) << hidden;
            EXPECT_TRUE(has(crossview, "# PARTIAL — 1 module(s) in only one of the list and the tree are being "
                                       "loaded or unloaded"))
                << crossview;
            expect_motion(r, kCheckModules, "being loaded or unloaded");
            expect_motion(r, kCheckHiddenModules, "being loaded or unloaded");
        } else {
            EXPECT_EQ(r.tally.hidden_modules, 1u) << hidden;
            EXPECT_EQ(r.tally.modules_asymmetric, 1u) << crossview;
            EXPECT_FALSE(has(hidden, "MOVING")) << hidden;
            EXPECT_TRUE(r.tally.motion.empty());
            EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious) << r.summary;
        }
    }
}

// A module on the list that the module tree lacks (taken out of both of
// the tree's copies) hides nothing from lsmod: in a state of a load or an
// unload it is motion, LIVE a finding.
TEST(ViewMotionCorpus, ListedModuleTheTreeLacksIsMotionOnlyWhileLoadingOrUnloading)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const KernelView view = g->view();
    const ModuleWords w(view);
    ASSERT_GE(w.listed.size(), 3u);
    const LoadedModule& m = w.listed[w.listed.size() / 2];
    std::vector<Patch> out_of_tree;
    for (const int index : {0, 1}) {
        tarvelin::test::ModTree tree(view, index);
        for (const std::uint64_t node : tree.nodes_of(m.module_va))
            tree.erase(node);
        append(out_of_tree, tree.patches());
    }
    for (const auto& [state, motion] : {std::pair{kComing, true}, std::pair{kGoing, true},
                                        std::pair{kUnformed, true}, std::pair{0u, false}}) {
        SCOPED_TRACE(state);
        std::vector<Patch> patches = out_of_tree;
        patches.push_back(w.set_state(view, m, state));
        const PatchedGuest copy(*g, patches);
        const Reading r = read_view(copy.view);
        const std::string crossview = format_check_modules(copy.view);
        if (motion) {
            EXPECT_EQ(r.tally.modules_asymmetric, 0u) << crossview;
            EXPECT_TRUE(has(partial_of(r.tally, kCheckModules), "is on the module list but not in the module tree"))
                << partial_of(r.tally, kCheckModules);
            expect_motion(r, kCheckModules, "being loaded or unloaded");
        } else {
            EXPECT_EQ(r.tally.modules_asymmetric, 1u) << crossview;
            EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious) << r.summary;
        }
    }
}

// A listed, LIVE module M erased from both copies of the module tree, its
// own node naming the tree's new root as its child and that root's parent
// word naming M's node back (the root and its node read on either side of
// an unload's rb_erase, M loaded again at the same address since): on a
// copy live by the task list's evidence, motion, not asymmetric. On a
// stopped copy, with the root's parent word cleared (erased whole, as a
// rootkit's latch_tree_erase leaves it) or M's node not naming the root,
// the asymmetry is a finding. With M's node not naming the root, the root's
// parent word naming another node while the root word leads to it is still
// a tree read torn (a rotation at the root between its writes): motion on
// the live copy.
TEST(ViewMotionCorpus, ListedModuleErasedFromTheTreeBetweenItsReadsIsMotionOnAnotherwiseLiveCopy)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const KernelView view = g->view();
    const ModuleWords w(view);
    ASSERT_GE(w.listed.size(), 3u);
    const LoadedModule& m = w.listed[w.listed.size() / 2];
    // A listed task's link back at the task two before it, away from
    // init_task: the task list read at two moments.
    const std::uint64_t tasks = tarvelin::test::task_field(view, "tasks");
    ASSERT_GE(g->processes.size(), 8u);
    const std::size_t at = g->processes.size() / 2;
    const Patch task_list_tear =
        word(view, g->processes[at].task_va + tasks + 8, g->processes[at - 2].task_va + tasks);
    const struct {
        const char* what;
        bool live;
        bool parent_names_it;
        bool names_the_root;
        bool motion;
        const char* says;
    } cases[] = {
        {"torn at the module, the copy live", true, true, true, true, "an unload erased this module from the tree"},
        {"torn at the module, a stopped copy", false, true, true, false, ""},
        {"the root's parent word cleared", true, false, true, false, ""},
        {"the module's node not naming the root, the copy live", true, true, false, true, "reads torn"},
        {"the module's node not naming the root, a stopped copy", false, true, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches;
        for (const int index : {0, 1}) {
            tarvelin::test::ModTree tree(view, index);
            const std::vector<std::uint64_t> own = tree.nodes_of(m.module_va);
            ASSERT_FALSE(own.empty());
            for (const std::uint64_t node : own)
                tree.erase(node);
            append(patches, tree.patches());
            const std::uint64_t root = tree.root();
            ASSERT_NE(root, 0u);
            // M's node a black root whose left child is the new root, and
            // that root's parent M's node (its colour kept).
            const std::uint64_t node = own.front();
            patches.push_back(word(view, node, 1));
            patches.push_back(word(view, node + 8, 0));
            patches.push_back(word(view, node + 16, c.names_the_root ? root : 0));
            const std::uint64_t colour = u64_at(view, root) & 1;
            patches.push_back(word(view, root, c.parent_names_it ? node | colour : colour));
        }
        if (c.live)
            patches.push_back(task_list_tear);
        const PatchedGuest copy(*g, patches);
        const Reading r = read_view(copy.view);
        const std::string crossview = format_check_modules(copy.view);
        if (c.motion) {
            EXPECT_EQ(r.tally.modules_asymmetric, 0u) << crossview;
            expect_motion(r, kCheckModules, c.says);
        } else {
            EXPECT_EQ(r.tally.modules_asymmetric, 1u) << crossview;
            EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious) << r.summary;
        }
    }
}

// guest-c's planted module, hidden from the list: HIDDEN and SUSPICIOUS, and
// its state written to a load's or an unload's does not excuse it when its
// own links read as the rootkit's unlink leaves them.
TEST(ViewMotionCorpus, PlantedHiddenModuleStaysSuspicious)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "no guest-c in the corpus";
    const KernelView view = g->view();
    const std::uint64_t planted = tarvelin::test::hex_value(g->planted_item("module_hidden")["module_struct"]);
    const std::string name = g->planted_item("module_hidden")["module"].get<std::string>();
    const auto row_of = [&](const std::vector<HiddenModuleHit>& rows) -> const HiddenModuleHit* {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const HiddenModuleHit& h) {
            return h.module_va == planted;
        });
        return it == rows.end() ? nullptr : &*it;
    };
    {
        const Reading r = read_view(view);
        const std::vector<HiddenModuleHit> rows = scan_for_modules(view);
        const HiddenModuleHit* row = row_of(rows);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->hidden()) << row->name;
        EXPECT_TRUE(has(row->name, name)) << row->name;
        EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious);
        EXPECT_EQ(motion_of(r.tally, kCheckModules), 0u);
        EXPECT_EQ(motion_of(r.tally, kCheckHiddenModules), 0u);
    }
    const std::uint64_t list = isf_offset(view, "module", "list");
    const std::uint64_t next = u64_at(view, planted + list);
    const std::uint64_t state = isf_offset(view, "module", "state");
    // The planted unlink left its own links as a rootkit's list_del does:
    // no load or unload of the kernel leaves them so.
    ASSERT_EQ(next, kListPoison1);
    for (const std::uint32_t s : {kComing, kGoing, kUnformed}) {
        SCOPED_TRACE(s);
        const PatchedGuest copy(*g, {{pa_of(view, planted + state), le32(s)}});
        const Reading r = read_view(copy.view);
        const std::vector<HiddenModuleHit> rows = scan_for_modules(copy.view);
        const HiddenModuleHit* row = row_of(rows);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->hidden()) << row->name;
        EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious);
        EXPECT_EQ(motion_of(r.tally, kCheckHiddenModules), 0u);
    }
}

// ---------------------------------------------------------------------------
// Mounts.

struct MountWords {
    std::uint64_t child = 0, mounts = 0, list = 0, hash = 0, mountpoint = 0, d_flags = 0;
    explicit MountWords(const KernelView& view)
        : child(isf_offset(view, "mount", "mnt_child")), mounts(isf_offset(view, "mount", "mnt_mounts")),
          list(isf_offset(view, "mount", "mnt_list")), hash(isf_offset(view, "mount", "mnt_hash")),
          mountpoint(isf_offset(view, "mount", "mnt_mountpoint")), d_flags(isf_offset(view, "dentry", "d_flags"))
    {
    }
    // The mount taken off the mount hash as hlist_del leaves its chain
    // (its own words kept, as read before the kernel unhashed it).
    std::vector<Patch> unhash(const KernelView& view, std::uint64_t m) const
    {
        const std::uint64_t node = m + hash;
        const std::uint64_t next = u64_at(view, node);
        const std::uint64_t pprev = u64_at(view, node + 8);
        std::vector<Patch> out{word(view, pprev, next)};
        if (next != 0)
            out.push_back(word(view, next + 8, pprev));
        return out;
    }
    // Its mount point's dentry no longer marked mounted.
    Patch unmark(const KernelView& view, std::uint64_t m) const
    {
        const std::uint64_t dentry = u64_at(view, m + mountpoint);
        const std::uint32_t flags = static_cast<std::uint32_t>(u64_at(view, dentry + d_flags));
        return {pa_of(view, dentry + d_flags), le32(flags & ~kDcacheMounted)};
    }
};

// The mounts of a parent's list of children, in walk order.
std::vector<const MountInfo*> children_of(const std::vector<MountInfo>& mounts, std::uint64_t parent)
{
    std::vector<const MountInfo*> out;
    for (const MountInfo& m : mounts)
        if (!m.is_root && m.parent == parent)
            out.push_back(&m);
    return out;
}

struct MountCase {
    const char* name;
    std::function<std::vector<Patch>(const KernelView&, const MountWords&, std::uint64_t)> words;
    bool last;   // the last child of its parent (a mount is added at the tail), else one in the middle
    bool motion; // read as a mount being added or dropped
};

TEST(ViewMotionCorpus, MountOffItsParentIsMotionOnlyWhenTheLookupMissesItToo)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "no guest-a in the corpus";
    const KernelView view = g->view();
    const MountWords w(view);
    const MountList clean = collect_mounts(view);
    ASSERT_TRUE(clean.unlinked.empty());
    ASSERT_TRUE(clean.moving.empty());
    ASSERT_TRUE(clean.unlinked_unchecked.empty()) << clean.unlinked_unchecked;
    // A parent with at least three children: one in the middle, and the last.
    const MountInfo* middle = nullptr;
    const MountInfo* last = nullptr;
    for (const MountInfo& p : clean.mounts) {
        const std::vector<const MountInfo*> kids = children_of(clean.mounts, p.mount);
        if (kids.size() >= 3) {
            middle = kids[kids.size() / 2];
            last = kids.back();
            break;
        }
    }
    ASSERT_NE(middle, nullptr) << "no mount with three children";
    for (const MountInfo* m : {middle, last}) {
        const std::optional<MountLookup> lookup = mount_lookup(view, m->mount);
        ASSERT_TRUE(lookup && lookup->reached) << m->path;
    }

    const auto off_parent = [](const KernelView& v, const MountWords& mw, std::uint64_t m) {
        return bypass(v, m + mw.child);
    };
    const MountCase cases[] = {
        // Caught being dropped: its words read before umount_tree, its
        // parent's list and the hash after.
        {"dropped: off its parent and unhashed",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) {
             std::vector<Patch> p = off_parent(v, mw, m);
             append(p, mw.unhash(v, m));
             return p;
         },
         false, true},
        {"dropped: off its parent, its mount point no longer marked",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) {
             std::vector<Patch> p = off_parent(v, mw, m);
             p.push_back(mw.unmark(v, m));
             return p;
         },
         false, true},
        // Caught being added at the tail: the parent's list and the hash
        // read before commit_tree, the mount after.
        {"added: past the tail of its parent's list, not yet hashed",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) {
             std::vector<Patch> p = off_parent(v, mw, m);
             append(p, mw.unhash(v, m));
             return p;
         },
         true, true},
        // Hidden as a rootkit hides it: off its parent's list and its
        // namespace's (what /proc/mounts walks) with list_del, still looked up.
        {"hidden: list_del from its parent and its namespace, still hashed",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) {
             std::vector<Patch> p = off_parent(v, mw, m);
             append(p, bypass(v, m + mw.list));
             for (const std::uint64_t link : {m + mw.child, m + mw.list}) {
                 p.push_back(word(v, link, kListPoison1));
                 p.push_back(word(v, link + 8, kListPoison2));
             }
             return p;
         },
         false, false},
        {"hidden: one write past it in its parent's list",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) { return bypass(v, m + mw.child, true); },
         false, false},
        {"hidden at the tail, still hashed",
         [&](const KernelView& v, const MountWords& mw, std::uint64_t m) { return off_parent(v, mw, m); }, true,
         false},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MountInfo& m = c.last ? *last : *middle;
        const PatchedGuest copy(*g, c.words(view, w, m.mount));
        const MountList list = collect_mounts(copy.view);
        const Reading r = read_view(copy.view);
        if (c.motion) {
            ASSERT_EQ(list.moving.size(), 1u) << unlinked_mounts_note(list);
            EXPECT_EQ(list.moving[0].mount.mount, m.mount);
            EXPECT_TRUE(list.unlinked.empty()) << unlinked_mounts_note(list);
            EXPECT_TRUE(has(unlinked_mounts_note(list), "MOTION: mount ")) << unlinked_mounts_note(list);
            EXPECT_EQ(r.tally.mounts_hidden, 0u);
            expect_motion(r, kCheckHiddenMounts, "being added or dropped");
        } else {
            ASSERT_EQ(list.unlinked.size(), 1u) << unlinked_mounts_note(list);
            EXPECT_EQ(list.unlinked[0].mount, m.mount);
            EXPECT_TRUE(list.moving.empty());
            EXPECT_EQ(r.tally.mounts_hidden, 1u);
            EXPECT_EQ(motion_of(r.tally, kCheckHiddenMounts), 0u);
            EXPECT_EQ(r.tally.kernel_verdict(), Verdict::Suspicious) << r.summary;
        }
    }
}

} // namespace
