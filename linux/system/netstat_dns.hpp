#pragma once
// /sys/dns.txt: the resolver configuration, taken from the resolver files
// the page-cache tree rebuilt (the kernel keeps no DNS state of its own).
// The text is rendered here from a reader of tree files that the tree
// builder supplies, since the analyses do not reach the file tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// Reads a regular file of the tree whole; empty when there is no such file
// or it is larger than `max` bytes.
using TreeFileReader = std::function<std::optional<std::string>(std::string_view path, std::uint64_t max)>;

std::string render_dns(const TreeFileReader& read_file);

} // namespace orvik::linux
