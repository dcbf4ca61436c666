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
    std::uint64_t address = 0; // of the struct resource
};

struct IomemTree {
    std::vector<IomemResource> resources; // depth-first, each before its children
    int width = 8;                        // hex digits of the addresses (4 for a tree ending below 64 KiB)
    std::string problem;                  // why there is no tree to walk
    // What the walk could not follow (a damaged link, an unreadable
    // resource, a loop, the cap), each naming what is lost: when not empty,
    // the listing is partial.
    std::vector<std::string> cuts;
};

// At most this many resources are listed.
inline constexpr std::size_t kMaxIomemResources = 4096;
// At most this many damaged links are named in the file (all are counted).
inline constexpr std::size_t kMaxIomemCutsShown = 16;

// The tree, walked depth-first; every resource is visited once. A link
// that leads nowhere a resource can be (not a kernel address, unreadable,
// ending before it starts, already reached) ends its branch and is named
// in `cuts`; the rest of the tree is still walked.
IomemTree collect_iomem(const KernelView& view);

// The file: two "# " header lines, then "%*s%0*llx-%0*llx : %s" per
// resource as /proc/iomem prints it (two blanks a level, at most 5 levels),
// then one "# PARTIAL: " line per damaged link.
std::string format_iomem(const KernelView& view);

} // namespace orvik::linux
