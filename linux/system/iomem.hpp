#pragma once
// /sys/iomem: the kernel's I/O memory resource tree (below iomem_resource)
// in the layout of /proc/iomem.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct IomemResource {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive
    std::string name;      // "<BAD>" when the resource has none
    int depth = 0;         // 0 for the children of iomem_resource
};

struct IomemTree {
    std::vector<IomemResource> resources; // depth-first, each before its children
    int width = 8;                        // hex digits of the addresses (4 for a tree ending below 64 KiB)
    std::string problem;                  // why it is empty or cut
};

// At most this many resources are listed.
inline constexpr std::size_t kMaxIomemResources = 4096;

// The tree, walked depth-first; a resource that cannot be read (or ends
// before it starts) ends its branch; every resource is visited once.
IomemTree collect_iomem(const KernelView& view);

// The file: two "# " header lines, then "%*s%0*llx-%0*llx : %s" per
// resource as /proc/iomem prints it (two blanks a level, at most 5 levels).
std::string format_iomem(const KernelView& view);

} // namespace orvik::linux
