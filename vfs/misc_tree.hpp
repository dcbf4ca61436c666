#pragma once
// /misc: the address translators and their README.

#include "vfs/vfs.hpp"

#include <memory>
#include <string>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The "misc" directory: virt2phys, phys2virt and README.txt. The Engine must
// outlive it.
std::shared_ptr<DirNode> build_misc_dir(const Engine& engine);

// The fixed /misc README.
std::string misc_readme();

} // namespace orvik::vfs
