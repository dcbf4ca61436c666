#pragma once
// The modules /sys/module shows: the kernel's `module_kset`, whose list
// links the kobject of every module (struct module's `mkobj.kobj`) from
// mod_sysfs_setup until mod_sysfs_teardown, and of every built-in module
// that has parameters (a module_kobject whose `mod` is NULL). A module
// taken off the module list and out of the module tree keeps its kobject
// here unless it also takes that off.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace orvik::linux {

// At most this many kset entries are visited.
inline constexpr std::uint64_t kModuleKsetWalkCap = 8192;

struct ModuleKsetWalk {
    // The `struct module` addresses of the loadable modules on the list:
    // an entry's module_kobject names a module whose own `mkobj` is that
    // very kobject.
    std::set<std::uint64_t> modules;
    // Why the list was not read whole (the ISF lacks it, its head cannot be
    // read, a link breaks, loops or the cap cut it); empty when it came
    // back to its head.
    std::string partial;
    bool present = false; // the ISF has `module_kset` and its types
};

ModuleKsetWalk walk_module_kset(const KernelView& view);

} // namespace orvik::linux
