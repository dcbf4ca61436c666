#pragma once
// /sys/dns.txt: the resolver configuration, taken from the resolver files
// the page-cache tree rebuilt (the kernel keeps no DNS state of its own).
// The text is rendered here from a reader of tree files that the tree
// builder supplies, since the analyses do not reach the file tree.

#include "linux/system/tree_file_reader.hpp"
#include "memory/kernel_view.hpp"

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


// `path_gap` (path_lookup_gap): what the lookup of cached files by path
// could not see; printed as PARTIAL, and a file not found is then not
// called absent from the page cache.
std::string render_dns(const TreeFileReader& read_file, const std::string& path_gap = {});

// The resolver files as the tree shows them; when the mount table was lost
// (the tree shows no /fs/etc), each is looked up by its path among the
// cached files of the root file system, and the text says PARTIAL.
std::string format_dns(const KernelView& view, const TreeFileReader& tree_files);

} // namespace orvik::linux
