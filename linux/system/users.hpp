#pragma once
// /sys/users.txt: the UIDs of the live tasks mapped to names, groups, home
// folders and shells from a password file the dumped kernel held in its page
// cache. When several copies are cached (the host's, containers', chroots'),
// the one that names the most live UIDs is used.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

std::string format_users(const KernelView& view);

} // namespace orvik::linux
