#pragma once
// /sys/users.txt: the UIDs of the live tasks mapped to names, groups, home
// folders and shells from a password file the dumped kernel held in its page
// cache. When several copies are cached (the host's, containers', chroots'),
// the one that names the most live UIDs is used; when none is found, the
// password file the tree shows at /fs/etc/passwd.

#include "linux/system/tree_file_reader.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::linux {

// Where the fallback copy is looked for, and the largest copy read.
inline constexpr std::string_view kTreePasswdPath = "/fs/etc/passwd";
inline constexpr std::uint64_t kMaxPasswdSize = 4ULL << 20;

// `tree_files` reads the fallback copy; without one (an empty reader) there
// is no fallback.
std::string format_users(const KernelView& view, const TreeFileReader& tree_files);
std::string format_users(const KernelView& view);

} // namespace orvik::linux
