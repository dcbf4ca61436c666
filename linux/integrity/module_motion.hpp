#pragma once
// Whether a module that only one of the kernel's two module views holds
// (the `modules` list, the `mod_tree` address tree) is being loaded or
// unloaded, as its own words say; and what the modules at a break of the
// module list are (whether the break itself is such a load or unload
// caught by the copy, or damage: module_list_break.hpp).
//
// The kernel writes a module into its views in one order. Loading
// (add_unformed_module): state UNFORMED, list_add_rcu onto the head of the
// list, then mod_tree_insert; later state COMING, then LIVE. Unloading:
// state GOING (delete_module), then in free_module state UNFORMED,
// list_del_rcu (the successor's prev, the predecessor's next, then
// LIST_POISON2 in the module's own prev; its next is kept), then
// mod_tree_remove. A load that fails sets GOING and unlinks the same way.
// A stopped copy catches a module in one view only between those writes;
// a copy taken while the kernel ran also reads the list and the tree at
// other moments than the module itself.
//
// So a module in one view is motion only when its state is one the kernel
// sets while it loads or unloads it (UNFORMED, COMING, GOING) and, when it
// is off the list, its own list links are those the kernel's order leaves:
// both still naming the list (read before the unlink or after the add), or
// list_del_rcu's (prev poisoned, next still on the list). A LIVE module in
// one view only is a finding in any copy, and so is one whose links read
// as list_del's or list_del_init's (a rootkit's usual unlink). The state is
// one word a rootkit may write, which costs its module the kernel's own
// lookups of it as a live module (try_module_get fails; UNFORMED also hides
// its code from the exception tables and the unwinder).

#include "linux/system/module_list_break.hpp"
#include "linux/system/modules.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace orvik::linux {


// Why the module at `module_va`, held by one view only (`in_list`: the list,
// else the tree), reads as the kernel's own load or unload caught between
// its writes: a sentence naming the module, its state and its links; empty
// when it reads as a finding (LIVE, an unreadable or unknown state, links
// no load or unload leaves). `listed` and `tree` hold the modules of the
// two views: an off-list module's links must lead to the list's head or to
// one of them, and one being loaded (COMING) with both links kept was added
// at the head, so its prev is the head or a module the list lacks too (one
// added after it).
std::string module_view_motion(const KernelView& view, std::uint64_t module_va, bool in_list,
                               const std::set<std::uint64_t>& listed, const std::set<std::uint64_t>& tree);


// Why the module at `module_va`, which a partial list lacks, is not
// judged: it lies at the break (ModuleListWalk::at_break), where the list's
// own next links reach it (a module hidden from the list is off them), and
// its own words are not those of a module taken off the list by list_del
// or list_del_init (next at LIST_POISON1 or at its own link: the usual
// unlink of a module hiding itself, which it keeps while it runs). Empty
// when it does not lie at the break or reads so.
std::string module_at_list_break(const ModuleListWalk& walk, std::uint64_t module_va);

// Whether the modules a walk lists are the kernel's list as a running
// kernel holds it: a whole walk, or a partial one whose break is motion.
bool module_list_trusted(const ModuleListWalk& walk);

} // namespace orvik::linux
