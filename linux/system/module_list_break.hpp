#pragma once
// What a break in the module list reads as: a load or unload the copy
// caught between the kernel's writes (motion), or damage.

#include "linux/process/list_poison.hpp"
#include "linux/system/modules.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

// What the break of a partial module list (ModuleListWalk::gap, where the
// walk back met the walk forward) reads as. A copy read in one pass catches
// the list between the kernel's writes in two shapes:
//   - a load: list_add_rcu links the new module at the head, after the
//     module's memory was allocated and filled; a copy that reads that
//     memory (or the page tables that map it) before, and the head after,
//     finds the lost link at the head or at the first entry: a next of 0,
//     of garbage, or of memory not mapped yet;
//   - an unload (or a failed load): list_del_rcu unlinks the module, and
//     its memory is freed after a grace period; a copy that reads a
//     neighbour's link before the unlink and the module's memory after the
//     free finds a link into the modules area at memory that cannot be
//     read or no longer holds the module's links, or an entry both
//     neighbours name whose own list words read 0.
// Every other break is damage, which no list operation writes: a link at
// its own entry, one back to an entry reached before, list poison on an
// entry the list still links, a null next on an entry whose prev still
// names the entry before it, a link into memory outside the modules area.
struct ModuleListBreakReading {
    bool motion = false;
    // The list's partial text followed by what the break reads as; empty
    // for a list without a break (whole or unusable).
    std::string text;
};
ModuleListBreakReading read_module_list_break(const ModuleListWalk& walk);

} // namespace orvik::linux
