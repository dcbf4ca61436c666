#include "linux/integrity/module_crossview.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/module_motion.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/modules.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace orvik::linux {

namespace {

// Fixed rb-tree layout: rb_node { parent_color; rb_right; rb_left; }, and
// the first tree of mod_tree's latch_tree_root after its 8-byte sequence.
constexpr std::uint64_t kRbRightOffset = 8;
constexpr std::uint64_t kRbLeftOffset = 16;
constexpr std::uint64_t kModTreeRootOffset = 8;
// The latch tree keeps two copies of the tree: the second root follows the
// first (an rb_root is one pointer), and each node's rb_node of the second
// copy follows that of the first in its latch_tree_node.
constexpr int kModTreeCopies = 2;
constexpr std::uint64_t kRbRootSize = 8;
constexpr std::uint64_t kRbNodeSize = 24;
// The colour bit (and the spare one) that rb_node keeps in its parent word.
constexpr std::uint64_t kRbColourBits = 3;
constexpr std::uint64_t kModTreeNodeFallback = 8;
// The size of `struct module` taken when the ISF lacks the type.
constexpr std::uint64_t kModuleStructFallbackSize = 4096;

struct ModRange {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint64_t module_va = 0;
};

int source_count(const ModuleCrossView& r) { return int(r.in_list) + int(r.in_tree) + int(r.has_gsyms); }

std::string_view yes_no(bool value, bool wide) { return value ? (wide ? "yes  " : "yes ") : (wide ? " no  " : " no "); }

} // namespace

namespace {

// How a walk of an rb-tree ended short of the whole tree.
struct RbWalkDamage {
    std::size_t revisits = 0;     // nodes reached again: a node its own descendant
    std::uint64_t first_revisit = 0;
    bool cut = false;             // the depth or node cap was reached
};

// Visits every node of the rb-tree below `node` once, node before its left
// and right subtrees, to kModTreeMaxDepth levels and kModTreeMaxNodes
// nodes. Iterative, so that a hostile tree cannot deepen the native stack.
// `visit(at, from)` is given the node whose child word led to `at` (0 for
// `node`) and says whether to follow `at`'s own child words. A tree
// reaches each node once: what else the walk met is returned.
template <typename Visit>
RbWalkDamage walk_rb_nodes(const KernelView& view, std::uint64_t node, std::set<std::uint64_t>& visited, int depth,
                           Visit visit)
{
    struct Pending {
        std::uint64_t at = 0;
        std::uint64_t from = 0;
        int level = 0;
    };
    RbWalkDamage damage;
    std::vector<Pending> pending{{node, 0, depth}};
    while (!pending.empty()) {
        const std::uint64_t at = pending.back().at;
        const std::uint64_t from = pending.back().from;
        const int level = pending.back().level;
        pending.pop_back();
        if (at == 0)
            continue;
        if (level > kModTreeMaxDepth || visited.size() >= kModTreeMaxNodes) {
            damage.cut = true;
            continue;
        }
        if (!visited.insert(at).second) {
            if (damage.revisits++ == 0)
                damage.first_revisit = at;
            continue;
        }
        if (!visit(at, from))
            continue;
        const std::uint64_t right = kva_read_u64(view, at + kRbRightOffset).value_or(0);
        const std::uint64_t left = kva_read_u64(view, at + kRbLeftOffset).value_or(0);
        pending.push_back({right, at, level + 1});
        pending.push_back({left, at, level + 1});
    }
    return damage;
}

// Whether a tree node's `mod` word may name a module: a module's memory,
// its `struct module` with it, lies above the kernel image's base (the
// module area follows the image, wherever the image size puts it), never
// in the direct map or vmalloc space, where a node read from freed or
// reused memory may point.
bool names_a_module(std::uint64_t mod) { return mod >= kKernelImageBase; }

// The mod_tree_node offsets of the ISF, with the fixed fallbacks.
std::pair<std::uint64_t, std::uint64_t> mod_tree_node_offsets(const KernelView& view)
{
    if (const KRead<std::uint64_t> mod = offset_of(view, "mod_tree_node", "mod"))
        return {offset_of(view, "mod_tree_node", "node").value_or(kModTreeNodeFallback), *mod};
    return {kModTreeNodeFallback, 0};
}

} // namespace

void walk_rb_tree_for_modules(const KernelView& view, std::uint64_t node, std::set<std::uint64_t>& visited,
                              std::set<std::uint64_t>& found, std::uint64_t node_offset, std::uint64_t mod_offset,
                              int depth)
{
    walk_rb_nodes(view, node, visited, depth, [&](std::uint64_t at, std::uint64_t) {
        if (at > node_offset) {
            const auto mod = kva_read_u64(view, at - node_offset + mod_offset);
            if (mod && names_a_module(*mod))
                found.insert(*mod);
        }
        return true;
    });
}

namespace {

// The modules at the list's break, when the break reads as a load or
// unload in flight; none otherwise.
std::vector<ModuleAtBreak> modules_at_moving_break(const ModuleListWalk& list)
{
    if (!list.gap || !read_module_list_break(list).motion)
        return {};
    return list.gap->at_break;
}

// The module at the break whose `struct module` (`module_size` bytes) holds
// `holder`; null when none does.
const ModuleAtBreak* break_module_holding(std::span<const ModuleAtBreak> at_break, std::uint64_t holder,
                                          std::uint64_t module_size)
{
    for (const ModuleAtBreak& entry : at_break)
        if (holder >= entry.module_va && holder - entry.module_va < module_size)
            return &entry;
    return nullptr;
}

} // namespace

ModTreeWalk walk_mod_tree(const KernelView& view)
{
    if (!symbol_address(view, "modules"))
        return walk_mod_tree(view, ModuleListWalk{});
    return walk_mod_tree(view, walk_module_list(view));
}

ModTreeWalk walk_mod_tree(const KernelView& view, const ModuleListWalk& list)
{
    ModTreeWalk w;
    const auto tree = symbol_address(view, "mod_tree");
    if (!tree)
        return w;
    w.present = true;
    const std::pair<std::uint64_t, std::uint64_t> offsets = mod_tree_node_offsets(view);
    const std::uint64_t mod_offset = offsets.second;
    const std::optional<StructLayout> module = find_layout(view, "module");
    const std::uint64_t module_size = module && module->size() != 0 ? module->size() : kModuleStructFallbackSize;
    const std::vector<ModuleAtBreak> moving = modules_at_moving_break(list);
    // Both copies: the kernel updates one while its readers use the other,
    // and a copy damaged in the dump may hold what the other lost.
    for (int copy = 0; copy < kModTreeCopies; ++copy) {
        const std::uint64_t node_offset = offsets.first + kRbNodeSize * copy;
        const std::uint64_t root = kva_read_u64(view, *tree + kModTreeRootOffset + kRbRootSize * copy).value_or(0);
        std::set<std::uint64_t> visited;
        // Nodes accepted inside a module at the list's break: their child
        // words may have been read before the kernel wrote them too.
        std::set<std::uint64_t> at_moving_break;
        const auto changing = [&](std::uint64_t at, const ModuleAtBreak& entry) {
            w.copy_whole[copy] = false;
            if (w.changing++ == 0) {
                w.first_changing = at;
                w.first_changing_module = entry.module_va;
                w.first_changing_name = entry.name;
            }
        };
        const RbWalkDamage damage = walk_rb_nodes(view, root, visited, 0, [&](std::uint64_t at, std::uint64_t from) {
            ++w.nodes;
            const std::uint64_t holder = at - node_offset;
            const std::optional<std::uint64_t> mod =
                at > node_offset ? kva_read_u64(view, holder + mod_offset) : std::nullopt;
            const ModuleAtBreak* entry =
                at > node_offset ? break_module_holding(moving, holder, module_size) : nullptr;
            if (mod && names_a_module(*mod) && *mod <= holder && holder - *mod < module_size) {
                w.modules.insert(*mod);
                w.copy_modules[copy].insert(*mod);
                if (entry != nullptr && entry->module_va == *mod) {
                    at_moving_break.insert(at);
                    return true;
                }
                // The node's own parent word names the node whose child word
                // led here (none for the root), unless the copy read the two
                // on either side of a write that moved one of them.
                const std::uint64_t parent = kva_read_u64(view, at).value_or(0) & ~kRbColourBits;
                if (parent != from && !at_moving_break.contains(from) && w.torn_links++ == 0) {
                    w.first_torn = at;
                    w.first_torn_parent = parent;
                    w.first_torn_from = from;
                    w.first_torn_copy = copy;
                }
                return true;
            }
            // The module at the list's break caught mid-change: its memory
            // read before the kernel filled it (any words, the `mod` word 0
            // before mod_tree_insert wrote it) or after it was freed (read as
            // 0, or unmapped). Its child words were read as unwritten as its
            // `mod` word: they are not followed. So is a node that a node of
            // that module names, not lying inside the module it names.
            if (entry != nullptr) {
                changing(at, *entry);
                return false;
            }
            if (at_moving_break.contains(from)) {
                const std::uint64_t from_holder = from - node_offset;
                if (const ModuleAtBreak* owner = break_module_holding(moving, from_holder, module_size)) {
                    changing(at, *owner);
                    return false;
                }
            }
            w.copy_whole[copy] = false;
            if (w.refused++ == 0) {
                w.first_refused = at;
                w.first_refused_mod = mod.value_or(0);
            }
            return true;
        });
        if (damage.revisits != 0 && w.revisits == 0) {
            w.first_revisit = damage.first_revisit;
            w.first_revisit_copy = copy;
        }
        w.revisits += damage.revisits;
        w.cut = w.cut || damage.cut;
        if (damage.revisits != 0 || damage.cut)
            w.copy_whole[copy] = false;
    }
    return w;
}

std::string module_erased_between_tree_reads(const KernelView& view, std::uint64_t module_va, std::string_view name)
{
    const auto tree = symbol_address(view, "mod_tree");
    if (!tree)
        return {};
    const std::pair<std::uint64_t, std::uint64_t> offsets = mod_tree_node_offsets(view);
    const std::uint64_t node_in_holder = offsets.first;
    const std::uint64_t mod_in_holder = offsets.second;
    const std::optional<StructLayout> module = find_layout(view, "module");
    const std::uint64_t module_size = module && module->size() != 0 ? module->size() : kModuleStructFallbackSize;
    // The module whose node holds the one at `node` (a node of the given
    // copy), when that node lies inside it; 0 otherwise.
    const auto holder_module = [&](std::uint64_t node, int copy) -> std::uint64_t {
        const std::uint64_t node_offset = node_in_holder + kRbNodeSize * copy;
        if (node <= node_offset)
            return 0;
        const std::uint64_t holder = node - node_offset;
        const std::optional<std::uint64_t> mod = kva_read_u64(view, holder + mod_in_holder);
        return mod && names_a_module(*mod) && *mod <= holder && holder - *mod < module_size ? *mod : 0;
    };
    std::uint64_t root_module = 0;
    for (int copy = 0; copy < kModTreeCopies; ++copy) {
        const std::optional<std::uint64_t> root = kva_read_u64(view, *tree + kModTreeRootOffset + kRbRootSize * copy);
        if (!root || *root == 0)
            return {};
        const std::optional<std::uint64_t> parent_color = kva_read_u64(view, *root);
        if (!parent_color)
            return {};
        const std::uint64_t parent = *parent_color & ~kRbColourBits;
        if (parent == 0 || holder_module(parent, copy) != module_va)
            return {};
        const std::optional<std::uint64_t> right = kva_read_u64(view, parent + kRbRightOffset);
        const std::optional<std::uint64_t> left = kva_read_u64(view, parent + kRbLeftOffset);
        if (right != root && left != root)
            return {};
        const std::uint64_t named = holder_module(*root, copy);
        if (named == 0 || (root_module != 0 && named != root_module))
            return {};
        root_module = named;
    }
    return fmt::format("module {} at {:#x} is on the module list but not in the module tree, whose root word names "
                       "the node of the module at {:#x} while that node's own parent word names this module's "
                       "node, which names it as its child, in both of the tree's copies: a root node has no parent "
                       "at any one moment, so the copy read the nodes before an unload erased this module from the "
                       "tree (rb_erase writes the root word first, the child's parent word after) and the root "
                       "word after it, and the module, loaded again at the same address, after that",
                       name, module_va, root_module);
}

std::map<std::uint64_t, int> modules_in_one_tree_copy(const ModTreeWalk& tree)
{
    std::map<std::uint64_t, int> out;
    if (!tree.present || !tree.copy_whole[0] || !tree.copy_whole[1])
        return out;
    for (int copy = 0; copy < kModTreeCopies; ++copy)
        for (const std::uint64_t module : tree.copy_modules[copy])
            if (!tree.copy_modules[1 - copy].contains(module))
                out.emplace(module, copy + 1);
    return out;
}

namespace {

// "N module(s) ... (first: name, in the second copy only)".
std::string one_copy_modules(std::span<const ModuleCrossView> records, bool updating)
{
    std::size_t count = 0;
    const ModuleCrossView* first = nullptr;
    for (const ModuleCrossView& r : records)
        if (r.one_copy != 0 && r.updating == updating) {
            first = first ? first : &r;
            ++count;
        }
    if (count == 0)
        return {};
    return fmt::format("{} module(s) are in only one of its two copies (first: {} at {:#x}, in the {} copy only)",
                       count, first->name, first->module_va, first->one_copy == 1 ? "first" : "second");
}

} // namespace

std::string module_tree_copies_finding(std::span<const ModuleCrossView> records)
{
    const std::string which = one_copy_modules(records, false);
    if (which.empty())
        return {};
    return fmt::format("the two copies of the module tree differ: {}; the running kernel keeps both copies alike, "
                       "so one was changed behind its back",
                       which);
}

std::string module_tree_copies_updating(std::span<const ModuleCrossView> records)
{
    const std::string which = one_copy_modules(records, true);
    if (which.empty())
        return {};
    return fmt::format("the module tree was caught mid-update: {}, being loaded or freed (state UNFORMED or GOING)", which);
}

std::string module_views_motion(std::span<const ModuleCrossView> records)
{
    constexpr std::size_t kNamed = 3;
    std::size_t count = 0;
    std::string sentences;
    for (const ModuleCrossView& r : records) {
        if (!r.moving())
            continue;
        if (count++ < kNamed)
            sentences += fmt::format("{}{}", sentences.empty() ? "" : "; ", r.motion);
    }
    if (count == 0)
        return {};
    return fmt::format("{} module(s) in only one of the list and the tree are being loaded or unloaded, as their "
                       "own state and links or the tree's torn links say, and are not judged: {}{}",
                       count, sentences, count > kNamed ? "; ..." : "");
}

void sort_module_cross_views(std::vector<ModuleCrossView>& records)
{
    std::stable_sort(records.begin(), records.end(), [](const ModuleCrossView& a, const ModuleCrossView& b) {
        const int sa = source_count(a);
        const int sb = source_count(b);
        if (sa != sb)
            return sa < sb;
        return a.name < b.name;
    });
}

std::optional<std::set<std::uint64_t>> collect_mod_tree_modules(const KernelView& view)
{
    ModTreeWalk tree = walk_mod_tree(view);
    if (!tree.present)
        return std::nullopt;
    return std::move(tree.modules);
}

bool ModTreeWalk::torn() const
{
    return torn_links != 0 || revisits != 0 || changing != 0 || copy_modules[0] != copy_modules[1];
}

std::string module_tree_tear(const ModTreeWalk& tree)
{
    if (!tree.present || !tree.torn())
        return {};
    if (tree.torn_links != 0)
        return fmt::format("in its {} copy the parent word of node {:#x} names {:#x} while {} leads to it ({} such "
                           "node(s)), which the tree holds at no one moment: a rotation or an erase read between its "
                           "writes",
                           tree.first_torn_copy == 0 ? "first" : "second", tree.first_torn, tree.first_torn_parent,
                           tree.first_torn_from == 0 ? std::string("the root word")
                                                     : fmt::format("the child word of node {:#x}", tree.first_torn_from),
                           tree.torn_links);
    if (tree.changing != 0)
        return fmt::format("its node at {:#x} belongs to the module at the module list's break, caught mid-change",
                           tree.first_changing);
    if (tree.revisits != 0)
        return fmt::format("node {:#x} of its {} copy is reached twice", tree.first_revisit,
                           tree.first_revisit_copy == 0 ? "first" : "second");
    return fmt::format("its two copies hold {} and {} modules, which the kernel makes alike after each insert or "
                       "erase",
                       tree.copy_modules[0].size(), tree.copy_modules[1].size());
}

std::string module_tree_changing(const ModTreeWalk& tree)
{
    if (tree.changing == 0)
        return {};
    const std::string module = tree.first_changing_name.empty()
                                   ? fmt::format("the module at {:#x}", tree.first_changing_module)
                                   : fmt::format("{} at {:#x}", shown_name(tree.first_changing_name),
                                                 tree.first_changing_module);
    return fmt::format("the module tree was read only in part: its node at {:#x} lies inside {}, the module at the "
                       "module list's break, and its `mod` word does not name that module (0, other words or unreadable; "
                       "{} such node(s) over the tree's two copies): that module caught mid-change by the copy, its "
                       "memory read before the kernel wrote it or after it was freed, so its words are not followed, "
                       "what lay below the node was not reached and a listed module missing from the tree is not "
                       "judged",
                       tree.first_changing, module, tree.changing);
}

namespace {

// Why the tree was read in part through damage: the first of a node
// reached twice, a copy past the caps, refused nodes; empty when none.
std::string module_tree_damage(const ModTreeWalk& tree)
{
    if (tree.revisits != 0)
        return fmt::format("the module tree was read only in part: node {:#x} of its {} copy is reached twice "
                           "({} such node(s): a node that is its own descendant, a damaged tree that hides what "
                           "lay below the link), so a listed module missing from it is not judged",
                           tree.first_revisit, tree.first_revisit_copy == 0 ? "first" : "second", tree.revisits);
    if (tree.cut)
        return fmt::format("the module tree was read only in part: it runs deeper than {} levels or past {} nodes, "
                           "which no module tree does, so a listed module missing from it is not judged",
                           kModTreeMaxDepth, kModTreeMaxNodes);
    if (tree.refused == 0)
        return {};
    return fmt::format("the module tree was read only in part: {} of its {} nodes do not lie inside the module they "
                       "name (the first at {:#x} names {:#x}), so a listed module missing from it is not judged",
                       tree.refused, tree.nodes, tree.first_refused, tree.first_refused_mod);
}

} // namespace

std::string module_tree_partial(const ModTreeWalk& tree)
{
    if (tree.modules.empty() && tree.changing == 0)
        return {};
    const std::string damage = module_tree_damage(tree);
    const std::string changing = module_tree_changing(tree);
    return damage.empty() || changing.empty() ? damage + changing : damage + "; " + changing;
}

std::string module_tree_partial(const KernelView& view) { return module_tree_partial(walk_mod_tree(view)); }

std::string module_crossview_unusable(const KernelView& view)
{
    if (!view.symbols)
        return "no symbols";
    if (!view.symbols->find_symbol("modules") && !view.symbols->find_symbol("mod_tree"))
        return "the ISF has neither the modules list nor mod_tree";
    const bool has_list = view.symbols->find_symbol("modules") != nullptr;
    const ModuleListWalk list = has_list ? walk_module_list(view) : ModuleListWalk{};
    const ModTreeWalk tree = walk_mod_tree(view, list);
    if (tree.present && tree.modules.empty() && tree.refused != 0)
        return fmt::format("the module tree cannot be read: none of its {} nodes lies inside the module it names "
                           "(the first at {:#x} names {:#x}: a wrong latch index or garbage nodes)",
                           tree.nodes, tree.first_refused, tree.first_refused_mod);
    if (!has_list)
        return {};
    if (!list.unusable.empty())
        return list.unusable;
    // A tree that holds none of the listed modules was not read as a tree:
    // judging by it would call every module unlinked. One whose walk
    // stopped only at a module caught mid-change was read in part.
    if (tree.present && tree.modules.empty() && !list.modules.empty() && !tree.stopped_only_at_a_change())
        return fmt::format("the module tree holds none of the {} listed modules", list.modules.size());
    return {};
}

std::string module_crossview_partial(const KernelView& view)
{
    const ModuleListWalk walk = walk_module_list(view);
    std::string partial = module_tree_partial(walk_mod_tree(view, walk));
    const ModuleListBreakReading list = read_module_list_break(walk);
    if (!list.text.empty())
        partial += (partial.empty() ? "" : "; ") + list.text;
    if (list.motion)
        partial += "; the module tree, which the kernel changes with the list, is not judged for a listed module it "
                   "lacks";
    return partial;
}

std::string module_views_unjudged(std::span<const ModuleCrossView> records)
{
    std::size_t count = 0;
    const ModuleCrossView* first = nullptr;
    for (const ModuleCrossView& r : records)
        if (r.unknown() && r.in_list && count++ == 0)
            first = &r;
    if (first == nullptr)
        return {};
    return fmt::format("{} listed module(s) the module tree, read in part, lacks are not judged, marked ? (first: {} "
                       "at {:#x})",
                       count, first->name, first->module_va);
}

std::string module_views_at_break(std::span<const ModuleCrossView> records)
{
    std::size_t count = 0;
    const ModuleCrossView* first = nullptr;
    for (const ModuleCrossView& r : records)
        if (r.unknown() && !r.in_list && count++ == 0)
            first = &r;
    if (first == nullptr)
        return {};
    return fmt::format("{} module(s) in only the module tree lie at the module list's break, marked ?, and are not "
                       "judged (first: {} at {:#x})",
                       count, first->name, first->module_va);
}

std::string unlisted_module_name(const KernelView& view, std::uint64_t module_va)
{
    const std::optional<LoadedModule> module = read_module_at(view, module_va);
    if (!module || module->name.empty())
        return "(unknown)";
    return fmt::format("{} (read from the unlinked module)", shown_name(module->name));
}

std::vector<ModuleCrossView> audit_modules_cross(const KernelView& view)
{
    const ModuleListWalk walk = walk_module_list(view);
    const std::vector<LoadedModule>& modules = walk.modules;
    std::map<std::uint64_t, std::string> listed;
    std::map<std::uint64_t, std::uint32_t> gsyms;
    std::vector<ModRange> ranges;
    for (const LoadedModule& m : modules) {
        listed.emplace(m.module_va, shown_name(m.name));
        gsyms[m.module_va] = 0;
        for (const auto& region : m.mem)
            if (region.base != 0 && region.size != 0)
                ranges.push_back({region.base, region.base + region.size, m.module_va});
    }
    std::sort(ranges.begin(), ranges.end(), [](const ModRange& a, const ModRange& b) { return a.lo < b.lo; });

    if (view.kallsyms && view.kallsyms->ok && !ranges.empty()) {
        for (const KallsymsEntry& entry : view.kallsyms->entries) {
            if (entry.address < kModulesStart)
                continue;
            auto it = std::upper_bound(ranges.begin(), ranges.end(), entry.address,
                                       [](std::uint64_t a, const ModRange& r) { return a < r.lo; });
            if (it == ranges.begin())
                continue;
            --it;
            if (entry.address < it->hi)
                ++gsyms[it->module_va];
        }
    }

    const ModTreeWalk tree = walk_mod_tree(view, walk);
    // The tree's own tear is never its own evidence: it counts on a copy
    // that other lists show taken while the machine ran.
    const bool live = shared_live_copy(view)->moving();
    if (!tree.present)
        log::warn("check_modules: mod_tree symbol absent — list-only");
    const std::set<std::uint64_t>& found = tree.modules;
    // A load or unload caught in the list's links was changing the tree at
    // the same time (mod_tree_insert follows list_add_rcu, mod_tree_remove
    // follows list_del_rcu), whose rebalancing a copy read in one pass may
    // catch half done: a listed module the tree then lacks is not judged.
    const bool list_motion = read_module_list_break(walk).motion;
    const bool tree_partial = !module_tree_partial(tree).empty() || list_motion;
    const std::map<std::uint64_t, int> one_copy = modules_in_one_tree_copy(tree);
    const std::string tear = module_tree_tear(tree);
    std::map<std::uint64_t, std::int32_t> states;
    for (const LoadedModule& m : modules)
        states.emplace(m.module_va, m.state);
    log::info("check_modules: {} via list-walk, {} via mod_tree ({} tree node(s) refused)", listed.size(),
              found.size(), tree.refused);

    const KRead<std::uint64_t> kallsyms_off = offset_of(view, "module", "kallsyms");
    const KRead<std::uint64_t> symtab_off = offset_of(view, "mod_kallsyms", "num_symtab");
    if (!kallsyms_off || !symtab_off)
        log::debug("modxview: mod_kallsyms unavailable — {}",
                   !kallsyms_off ? "module.kallsyms" : "mod_kallsyms.num_symtab");

    std::set<std::uint64_t> addresses = found;
    for (const auto& [address, name] : listed)
        addresses.insert(address);

    std::set<std::uint64_t> listed_set;
    for (const auto& [address, name] : listed)
        listed_set.insert(address);

    std::vector<ModuleCrossView> records;
    records.reserve(addresses.size());
    for (const std::uint64_t address : addresses) {
        ModuleCrossView r;
        r.module_va = address;
        const auto in_list = listed.find(address);
        r.in_list = in_list != listed.end();
        r.name = r.in_list ? in_list->second : unlisted_module_name(view, address);
        r.gsyms = r.in_list ? gsyms[address] : 0;
        r.has_gsyms = r.gsyms != 0;
        r.in_tree = found.count(address) != 0;
        r.tree_partial = tree_partial;
        if (const auto it = one_copy.find(address); it != one_copy.end()) {
            r.one_copy = it->second;
            std::optional<std::int32_t> state;
            if (const auto known = states.find(address); known != states.end())
                state = known->second;
            else if (const std::optional<LoadedModule> m = read_module_at(view, address))
                state = m->state;
            // The tree is changed only while the module is UNFORMED, or GOING
            // when a failed load is undone.
            r.updating = state && (module_state_name(*state) == "UNFORMED" || module_state_name(*state) == "GOING");
        }
        if (r.one_view()) {
            r.motion = module_view_motion(view, address, r.in_list, listed_set, found);
            if (r.motion.empty() && r.in_list && live)
                r.motion = module_erased_between_tree_reads(view, address, r.name);
            // A tree read torn on a copy other evidence shows taken while
            // the kernel ran may lack a settled module's node: its walk
            // followed links of two moments. A module off the list is never
            // excused so.
            if (r.motion.empty() && r.in_list && live && !tear.empty())
                r.motion = fmt::format("module {} at {:#x} is on the module list but not in the module tree, which "
                                       "reads torn ({}) on a copy taken while the machine ran: the walk may have "
                                       "passed its node by",
                                       r.name, address, tear);
            if (!r.in_list)
                r.at_break = module_at_list_break(walk, address);
        }
        if (kallsyms_off && symtab_off) {
            if (const auto pointer = kva_read_u64(view, address + *kallsyms_off)) {
                if (*pointer == 0) {
                    r.msyms_valid = true;
                } else if (const auto count = kva_read_u32(view, *pointer + *symtab_off);
                           count && *count <= kModSymtabMax) {
                    r.msyms = *count;
                    r.msyms_valid = true;
                }
            }
        }
        records.push_back(std::move(r));
    }
    sort_module_cross_views(records);
    return records;
}

namespace {

void partial_line(std::string& out, std::string_view partial)
{
    if (!partial.empty())
        out += fmt::format("# PARTIAL — {}.\n", partial);
}

// What the tree's two copies say: a finding, or an update caught half done.
void tree_copies_lines(std::string& out, std::span<const ModuleCrossView> records)
{
    if (const std::string finding = module_tree_copies_finding(records); !finding.empty())
        out += fmt::format("# ★ TREE COPIES DIFFER — {}.\n", finding);
    partial_line(out, module_tree_copies_updating(records));
    partial_line(out, module_views_motion(records));
    partial_line(out, module_views_at_break(records));
    partial_line(out, module_views_unjudged(records));
}

// The mark before a row: a finding, motion, the list's break, or nothing.
std::string_view row_mark(const ModuleCrossView& r)
{
    if (r.asymmetric() || r.copies_differ())
        return "★ ";
    return r.moving() ? "~ " : r.unknown() ? "? " : "  ";
}

// The tree column of a module in one copy only: "yes" marked with the copy.
std::string tree_column(const ModuleCrossView& r, bool wide)
{
    if (r.one_copy == 0)
        return std::string(yes_no(r.in_tree, wide));
    return fmt::format("{}{}", r.one_copy == 1 ? "1st" : "2nd", wide ? "  " : " ");
}

} // namespace

std::string render_modxview(std::span<const ModuleCrossView> records, std::string_view partial)
{
    std::size_t symmetric = 0, asymmetric = 0, with_msyms = 0, zero_msyms = 0;
    bool any_valid = false;
    for (const ModuleCrossView& r : records) {
        symmetric += r.in_list && r.in_tree;
        asymmetric += r.asymmetric();
        if (r.msyms_valid) {
            any_valid = true;
            (r.msyms != 0 ? with_msyms : zero_msyms) += 1;
        }
    }
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(
        it,
        "# modxview — modules cross-view (v0.20 — authoritative mod_kallsyms).\n"
        "# Four independent sources, two of them used for the verdict:\n"
        "#   list:     `modules` global linked-list walk\n"
        "#   tree:     `mod_tree` latch_tree (rb-tree by address range)\n"
        "#   gsyms:    count of BUILT-IN kallsyms symbols falling in this\n"
        "#             module's mem range. Almost always 0 (built-in\n"
        "#             kallsyms only carries vmlinux symbols).\n"
        "#   msyms:    `module.kallsyms.num_symtab` — the module's OWN\n"
        "#             symbol-table count. This IS the authoritative\n"
        "#             \"module has registered symbols\" signal. v0.20.\n"
        "#             A module visible in list/tree with msyms=0 may be\n"
        "#             a rootkit that scrubbed its symtab; investigate.\n"
        "#\n"
        "# {} modules total: {} symmetric (list + tree both yes), {} ★ ASYMMETRIC (in only one).\n"
        "# Module-kallsyms: {} with non-zero msyms, {} with msyms=0{}.\n"
        "# Asymmetric entries are the suspicious ones — a rootkit that\n"
        "# unlinks from `modules` to hide from lsmod typically forgets\n"
        "# `mod_tree`.\n"
        "#\n"
        "# list  tree  gsyms  msyms     mod_va               name\n"
        "# ----+-----+-----+--------+--------------------+------\n",
        records.size(), symmetric, asymmetric, with_msyms, zero_msyms,
        any_valid ? "" : "  (mod_kallsyms field absent in ISF — column shows '-')");
    partial_line(out, partial);
    tree_copies_lines(out, records);
    for (const ModuleCrossView& r : records)
        fmt::format_to(it, "{}  {}  {}  {:>5}  {:>8}  {:#018x}  {}\n", row_mark(r),
                       yes_no(r.in_list, false), tree_column(r, false), r.gsyms,
                       r.msyms_valid ? std::to_string(r.msyms) : std::string("-"), r.module_va, r.name);
    return out;
}

std::string render_check_modules(std::span<const ModuleCrossView> records, std::string_view partial)
{
    const auto list_only = std::count_if(records.begin(), records.end(),
                                         [](const ModuleCrossView& r) { return r.in_list && r.asymmetric(); });
    const auto tree_only = std::count_if(records.begin(), records.end(),
                                         [](const ModuleCrossView& r) { return r.asymmetric() && !r.in_list; });
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# check_modules — cross-view: `modules` list vs. `mod_tree` rb-tree\n"
                   "# {} unique modules total; {} ★ in list but NOT in tree, {} ★ in tree but NOT in list.\n"
                   "# Asymmetry is suspicious — rootkits unlinking from `modules`\n"
                   "# (to hide from lsmod) typically forget mod_tree.\n"
                   "#\n"
                   "# list  tree  mod_va               name\n"
                   "# ----+-----+--------------------+------\n",
                   records.size(), list_only, tree_only);
    partial_line(out, partial);
    tree_copies_lines(out, records);
    for (const ModuleCrossView& r : records)
        fmt::format_to(it, "  {}  {}  {:#018x}  {}\n", yes_no(r.in_list, true), tree_column(r, true), r.module_va,
                       r.name);
    return out;
}

std::string render_module_crossview_not_checked(std::string_view report, std::string_view why)
{
    return fmt::format("# {} — NOT CHECKED: {}.\n"
                       "# No module cross-view conclusion was made from this dump.\n",
                       report, why);
}

std::string format_modxview(const KernelView& view)
{
    if (std::string why = module_crossview_unusable(view); !why.empty())
        return render_module_crossview_not_checked("modxview", why);
    return render_modxview(audit_modules_cross(view), module_crossview_partial(view));
}

std::string format_check_modules(const KernelView& view)
{
    if (std::string why = module_crossview_unusable(view); !why.empty())
        return render_module_crossview_not_checked("check_modules", why);
    return render_check_modules(audit_modules_cross(view), module_crossview_partial(view));
}

} // namespace orvik::linux
