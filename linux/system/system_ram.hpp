#pragma once
// The machine's RAM as the kernel itself lists it: the "System RAM"
// resources of its I/O memory tree (iomem.hpp), which the kernel builds
// from the firmware's memory map at boot and hands its page allocator from.
// Every object the kernel allocates (slab objects such as task_struct and
// struct pid, whole pages) and its own image lie in them, and the kernel
// reaches an allocated object through the direct map (or, for its static
// data, the image mapping) only. An address that these places put in no
// RAM range (past the end of RAM, in a hole between ranges, a device's or
// the firmware's range) holds no such object; nor does one outside both
// mappings (a user address, the vmalloc, vmemmap, module or fixmap areas).
//
// Nothing is said when the ranges could not be read soundly: no
// iomem_resource, a walk of the tree cut by a damaged link, a resource
// whose name could not be read (it may be RAM), no RAM at all, or ranges
// that leave out a task of the kernel's own (init_task, a listed task).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::linux {

struct IomemTree;

struct SystemRam {
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t end = 0; // inclusive
    };
    std::vector<Range> ranges; // ascending, adjacent and overlapping ones merged
    std::string problem;       // why the ranges could not be read soundly; empty when they were

    bool sound() const { return problem.empty(); }
    // Every byte of [pa, pa + length) lies in a range (length 0 counts as 1).
    bool holds(std::uint64_t pa, std::uint64_t length) const;
};

// The "System RAM" resources of a walked tree (those named "System RAM",
// with or without a suffix such as " (kmem)", at any depth), merged.
SystemRam system_ram_of(const IomemTree& tree);

// The machine's RAM read from the dump's iomem tree, and held to the
// kernel's own tasks: init_task and each listed task must lie in it as
// place_kernel_object places them.
SystemRam read_system_ram(const KernelView& view);

// Read once per Engine (every call, for a view without shared lists).
std::shared_ptr<const SystemRam> shared_system_ram(const KernelView& view);

enum class RamPlace {
    InRam,    // the object lies whole in the machine's RAM
    NotInRam, // no object the kernel allocates or keeps in its image lies there
    Unknown,  // the ranges are not sound, or the address could not be placed
};

// Where an object of `length` bytes at kernel address `va` lies, for an
// object that is allocated (found through the direct map) or static (in the
// kernel image): a direct-map address at va - direct_map_base, one in the
// kernel image where kva_translate puts it (Unknown when it does not); any
// other address is in neither mapping (NotInRam). Unknown whenever `ram` is
// not sound, and for direct-map addresses when the direct map's base is not
// known. A length of 0 counts as 1.
RamPlace place_kernel_object(const KernelView& view, const SystemRam& ram, std::uint64_t va, std::uint64_t length);

} // namespace orvik::linux
