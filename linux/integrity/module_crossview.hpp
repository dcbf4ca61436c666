#pragma once
// Every module address seen by the kernel's two module structures: the
// `modules` list (what lsmod shows) and the `mod_tree` latch tree (used to
// find the module owning a code address). A module unlinked from the list to
// hide from lsmod usually stays in the tree. Each record also carries the
// count of kallsyms symbols inside the module's memory and the module's own
// symbol-table size. /sys/vavuvero/modxview.txt and check_modules.txt.

#include "linux/system/modules.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct ModuleCrossView {
    std::uint64_t module_va = 0;
    // From the module list; for a module outside it, the name read from its
    // own structure, marked so; "(unknown)" when that cannot be read.
    std::string name;
    bool in_list = false;
    bool in_tree = false;
    bool has_gsyms = false;
    std::uint32_t gsyms = 0; // kallsyms symbols in the module area inside its regions
    std::uint32_t msyms = 0; // mod_kallsyms.num_symtab
    bool msyms_valid = false;
    // The tree was read only in part (see ModTreeWalk), or while a load or
    // unload that the list's break shows changed it: a listed module it
    // lacks may sit behind a node that could not be read, or one read half
    // rebalanced, so that absence is not judged.
    bool tree_partial = false;

    // The module is in only one of the two copies of the latch tree, which
    // the kernel keeps alike outside the update of a module being loaded or
    // freed: 1 the first copy, 2 the second; 0 in both or neither, or when
    // a copy was not read whole.
    int one_copy = 0;
    // ... and that module is being loaded or freed (state UNFORMED): an
    // update caught half done, not judged.
    bool updating = false;

    // Why the module, in one of the list and the tree only, reads as the
    // kernel's own load or unload caught between its writes
    // (module_view_motion): motion, shown and not judged; empty otherwise.
    std::string motion;
    // Why the module, in the tree but not on a partial list, is not judged:
    // it lies at the list's break (module_at_list_break); empty otherwise.
    std::string at_break;

    // In one of the list and the tree only.
    bool one_view() const { return in_list != in_tree; }
    // A listed module the tree lacks while the tree was read in part.
    bool absence_unjudged() const { return in_list && !in_tree && tree_partial; }
    // ... and not motion, nor at the list's break, nor lacking from a tree
    // read in part: a finding.
    bool asymmetric() const { return one_view() && motion.empty() && at_break.empty() && !absence_unjudged(); }
    bool moving() const { return one_view() && !motion.empty(); }
    // ... at the list's break, or lacking from a tree read in part:
    // unknown, not judged.
    bool unknown() const { return one_view() && motion.empty() && (!at_break.empty() || absence_unjudged()); }
    // A signal the running kernel cannot have.
    bool copies_differ() const { return one_copy != 0 && !updating; }
};

// Deepest tree level followed (the root is depth 0).
inline constexpr int kModTreeMaxDepth = 64;
// At most this many tree nodes are visited (a hostile tree may alias nodes
// through many addresses).
inline constexpr std::size_t kModTreeMaxNodes = 65536;
// A num_symtab above this is taken as garbage.
inline constexpr std::uint32_t kModSymtabMax = 1'000'000;

// Walks the rb-tree below `node`, adding the `mod` pointer of each enclosing
// mod_tree_node to `found`. Depth-capped, and each node is visited once.
void walk_rb_tree_for_modules(const KernelView& view, std::uint64_t node, std::set<std::uint64_t>& visited,
                              std::set<std::uint64_t>& found, std::uint64_t node_offset, std::uint64_t mod_offset,
                              int depth);

// The module address tree as read: both copies of the latch tree, their
// modules merged. Each node is embedded in the module it names (a
// `mod_tree_node` inside `struct module`), so a node whose `mod` pointer
// does not hold the node within a module's size is refused: the tree was
// then read with the wrong latch index or through garbage, and the module
// it names is not taken. A node reached twice means a damaged tree: what
// the walk reached is kept.
//
// One node is read otherwise: one whose `mod` word reads 0 while it lies
// inside the `struct module` of a module at the module list's break, when
// that break reads as a load or unload in flight (read_module_list_break).
// The kernel links a module onto the list (list_add_rcu) and then inserts
// its nodes (mod_tree_insert writes `mod`, then links them); it unlinks it
// from the list, then from the tree, and frees its memory a grace period
// later. A copy that read the tree's links at one moment and the module's
// memory at another finds such a node, still or already linked, reading 0:
// the module caught mid-change, whose node hides what lay below it. No
// running kernel keeps such a node in its tree (every lookup of a module
// address that passes it would follow its null `mod`), nor such a break in
// its list. Any other word in `mod` leaves the node refused.
struct ModTreeWalk {
    bool present = false;            // the ISF has the `mod_tree` symbol
    std::set<std::uint64_t> modules; // the modules of the accepted nodes
    std::size_t nodes = 0;           // nodes visited
    std::size_t refused = 0;         // nodes not inside the module they name
    // The first refused node and the `mod` it names.
    std::uint64_t first_refused = 0;
    std::uint64_t first_refused_mod = 0;
    // Nodes read as a module at the list's break caught mid-change (see
    // above): neither accepted nor refused. The first of them, the module
    // at the break it lies in, and that module's name as read (raw bytes,
    // empty when unreadable).
    std::size_t changing = 0;
    std::uint64_t first_changing = 0;
    std::uint64_t first_changing_module = 0;
    std::string first_changing_name;
    // Nodes reached a second time within one copy: a node that is its own
    // descendant (a damaged tree, which loses what lay below the link); the
    // first of them and its copy (0 or 1).
    std::size_t revisits = 0;
    std::uint64_t first_revisit = 0;
    int first_revisit_copy = 0;
    bool cut = false; // a copy ran past kModTreeMaxDepth levels or kModTreeMaxNodes nodes
    // Accepted nodes whose own parent word does not name the node whose
    // child word led to them (the root: a parent word not 0), outside the
    // module at the list's break; the first of them, the parent its word
    // names, the node the walk came from (0: the root word) and its copy.
    // At any one moment the kernel's tree agrees with itself; a copy that
    // read the two words on either side of a rotation or an erase does not.
    std::size_t torn_links = 0;
    std::uint64_t first_torn = 0;
    std::uint64_t first_torn_parent = 0;
    std::uint64_t first_torn_from = 0;
    int first_torn_copy = 0;
    // The modules of each copy, and whether that copy was read whole (no
    // refused node, no revisit, no cut).
    std::set<std::uint64_t> copy_modules[2];
    bool copy_whole[2] = {true, true};

    // No node was accepted only because the walk stopped at nodes caught
    // mid-change: none refused, none reached twice, no cap reached.
    bool stopped_only_at_a_change() const { return changing != 0 && refused == 0 && revisits == 0 && !cut; }
    // The tree read torn, as only a copy read while the kernel rebalanced
    // it reads it: a parent word that disagrees with the child word that
    // led to it, a node reached twice, a node caught mid-change, or a
    // module in one of the two copies only.
    bool torn() const;
};

// The modules in exactly one copy of the tree (1: the first, 2: the
// second), when both copies were read whole; empty otherwise.
std::map<std::uint64_t, int> modules_in_one_tree_copy(const ModTreeWalk& tree);

// Why the listed module at `module_va` (named `name`), missing from the
// module tree, was erased from it and inserted again between the copy's
// reads of the tree: in each of the tree's two copies the root word names
// a node whose own parent word names this module's node, which names that
// node as its child. At any one moment a root node has no parent; rb_erase
// writes the root word before the child's parent word, so the copy read the
// nodes before an erase of this module (its unload) and the root word after
// it, and the module, loaded again at the same address, after that (a load
// into a tree of the same modules rebuilds the same shape). Empty when the
// tree does not read so. A rootkit borrowing it writes both root words
// (2 words) and keeps its module on the list, visible to lsmod.
std::string module_erased_between_tree_reads(const KernelView& view, std::uint64_t module_va,
                                             std::string_view name);

// What the records say of the tree's two copies: the finding line when
// they differ ("the two copies of the module tree differ: ..."), else the
// partial text of an update caught half done; empty when they agree.
std::string module_tree_copies_finding(std::span<const ModuleCrossView> records);
std::string module_tree_copies_updating(std::span<const ModuleCrossView> records);
// The partial text of the modules in one view only that are being loaded
// or unloaded ("N module(s) in only one of the list and the tree are being
// loaded or unloaded: ..."), each module's sentence after it; empty when
// none is.
std::string module_views_motion(std::span<const ModuleCrossView> records);
// The tree read against `list`, the module list as walked: a node is read
// as caught mid-change only at that list's break.
ModTreeWalk walk_mod_tree(const KernelView& view, const ModuleListWalk& list);
// The same against the view's module list (none when the ISF lacks it).
ModTreeWalk walk_mod_tree(const KernelView& view);

// Why the tree reads torn (ModTreeWalk::torn), worded from its first tear
// ("a node's parent word ..."), without a line feed; empty when it does not.
std::string module_tree_tear(const ModTreeWalk& tree);

// Why the tree was read in part at nodes caught mid-change ("its node at
// ... lies inside ..., the module at the module list's break, and its `mod`
// word reads 0: ..."), without a line feed; empty when no node was.
std::string module_tree_changing(const ModTreeWalk& tree);

// The `module` addresses the kernel's module address tree (`mod_tree`)
// holds (the accepted nodes of walk_mod_tree); empty (no value) when the
// ISF lacks the symbol.
std::optional<std::set<std::uint64_t>> collect_mod_tree_modules(const KernelView& view);

// Why the tree was read only in part (some nodes refused while others were
// accepted, a node reached twice, a copy past the caps, nodes caught
// mid-change), joined, without a line feed; empty when the tree was read
// whole, or none of its nodes accepted and none caught mid-change.
std::string module_tree_partial(const ModTreeWalk& tree);
// The same for the view's tree.
std::string module_tree_partial(const KernelView& view);

// Why the cross-view cannot judge (empty: it can): no symbols, neither
// structure in the ISF, a module list that cannot be trusted to hold every
// module (its head points nowhere, it loops, breaks or is cut, and the walk
// back from its head does not meet the walk forward), which would make
// every module after the break look unlinked, a tree none of whose nodes
// lies inside the module it names, or a tree that holds none of the listed
// modules, unless the walk stopped only at nodes caught mid-change (then
// the tree was read in part: module_tree_partial).
std::string module_crossview_unusable(const KernelView& view);

// Why the cross-view judged only part of the modules (the tree read in
// part, the list's break), joined; empty when it judged them all.
std::string module_crossview_partial(const KernelView& view);

// The partial text of the listed modules a tree read in part lacks ("N
// listed module(s) the module tree, read in part, lacks are not judged:
// ..."); empty when none does.
std::string module_views_unjudged(std::span<const ModuleCrossView> records);

// The partial text of the modules the tree holds at the list's break
// ("N module(s) in the tree lie at the module list's break and are not
// judged: ..."); empty when none does.
std::string module_views_at_break(std::span<const ModuleCrossView> records);

// The name shown for a module outside the list: the name its own structure
// holds, marked as read from it; "(unknown)" when it cannot be read.
std::string unlisted_module_name(const KernelView& view, std::uint64_t module_va);

// One record per module address, fewest sources first, then by name.
std::vector<ModuleCrossView> audit_modules_cross(const KernelView& view);

// The producer's ordering.
void sort_module_cross_views(std::vector<ModuleCrossView>& records);

// With `partial` (module_tree_partial) a "# PARTIAL — ..." line follows the
// header.
std::string render_modxview(std::span<const ModuleCrossView> records, std::string_view partial = {});
std::string render_check_modules(std::span<const ModuleCrossView> records, std::string_view partial = {});
// The file of either report when the cross-view cannot judge.
std::string render_module_crossview_not_checked(std::string_view report, std::string_view why);

std::string format_modxview(const KernelView& view);
std::string format_check_modules(const KernelView& view);

} // namespace orvik::linux
