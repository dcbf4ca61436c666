#pragma once
// /sys/dns.txt: the resolver configuration, taken from the resolver files
// the page-cache tree rebuilt (the kernel keeps no DNS state of its own).
// The text is rendered here from a reader of tree files that the tree
// builder supplies, since the analyses do not reach the file tree.

#include "linux/system/tree_file_reader.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::linux {

// Resolver files, in the order they are shown.
inline constexpr std::string_view kResolverFiles[] = {
    "/fs/etc/resolv.conf",
    "/fs/run/systemd/resolve/resolv.conf",
    "/fs/run/systemd/resolve/stub-resolv.conf",
};
// Files larger than this are left out.
inline constexpr std::uint64_t kMaxResolverFileSize = 65536;


std::string render_dns(const TreeFileReader& read_file);

} // namespace orvik::linux
