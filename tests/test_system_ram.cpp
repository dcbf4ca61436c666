// The machine's RAM as the kernel's iomem tree lists it: the "System RAM"
// resources at any depth, merged where they touch; nothing said when the
// tree could not be read soundly. A kernel object is placed in the direct
// map or the kernel image, and one elsewhere is in no RAM.

#include "linux/system/iomem.hpp"
#include "linux/system/system_ram.hpp"
#include "memory/kernel_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

IomemTree tree_of(std::vector<IomemResource> resources)
{
    IomemTree tree;
    tree.resources = std::move(resources);
    return tree;
}

// guest-a's tree in part: RAM below 640 KiB and from 1 MiB, the kernel's
// parts in it, a device window and reserved ranges.
IomemTree small_machine()
{
    return tree_of({{0x0, 0xfff, "Reserved", 0},
                    {0x1000, 0x9fbff, "System RAM", 0},
                    {0xa0000, 0xbffff, "PCI Bus 0000:00", 0},
                    {0x100000, 0xffd8fff, "System RAM", 0},
                    {0xa800000, 0xb601d31, "Kernel code", 1},
                    {0xffd9000, 0xfffffff, "Reserved", 0},
                    {0x10000000, 0xafffffff, "PCI Bus 0000:00", 0}});
}

TEST(SystemRam, TheRangesAreTheSystemRamResourcesMerged)
{
    const SystemRam ram = system_ram_of(small_machine());
    ASSERT_TRUE(ram.sound()) << ram.problem;
    ASSERT_EQ(ram.ranges.size(), 2u);
    EXPECT_EQ(ram.ranges[0].start, 0x1000u);
    EXPECT_EQ(ram.ranges[0].end, 0x9fbffu);
    EXPECT_EQ(ram.ranges[1].start, 0x100000u);
    EXPECT_EQ(ram.ranges[1].end, 0xffd8fffu);

    // Hot-added memory given to the kernel by a dax device, nested, and a
    // range that touches another: one stretch of RAM.
    const SystemRam more = system_ram_of(tree_of({{0x100000000, 0x17fffffff, "System RAM", 0},
                                                  {0x180000000, 0x1ffffffff, "System RAM", 0},
                                                  {0x200000000, 0x2ffffffff, "Soft Reserved", 0},
                                                  {0x200000000, 0x2ffffffff, "dax0.0", 1},
                                                  {0x200000000, 0x2ffffffff, "System RAM (kmem)", 2}}));
    ASSERT_TRUE(more.sound()) << more.problem;
    ASSERT_EQ(more.ranges.size(), 1u);
    EXPECT_EQ(more.ranges[0].start, 0x100000000u);
    EXPECT_EQ(more.ranges[0].end, 0x2ffffffffu);
}

// An object lies in RAM only whole: one that starts in a range and runs
// past its end does not; one across two ranges that touch does.
TEST(SystemRam, AnObjectLiesInRamOnlyWhole)
{
    const SystemRam ram = system_ram_of(small_machine());
    struct Case {
        std::uint64_t pa, length;
        bool held;
    };
    for (const Case& c : {Case{0x1000, 1, true}, Case{0x9fb00, 0x100, true}, Case{0x9fb00, 0x101, false},
                          Case{0xa0000, 8, false}, Case{0xffd8000, 0x1000, true}, Case{0xffd8800, 0x1000, false},
                          Case{0x10000000, 8, false}, Case{0x0, 8, false}, Case{0x100000, 0, true},
                          Case{~0ULL - 4, 16, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pa << "+" << c.length);
        EXPECT_EQ(ram.holds(c.pa, c.length), c.held);
    }
    const SystemRam touching = system_ram_of(
        tree_of({{0x1000, 0x1fff, "System RAM", 0}, {0x2000, 0x2fff, "System RAM", 0}}));
    EXPECT_TRUE(touching.holds(0x1800, 0x1000));
}

// A tree that could not be read soundly says nothing: every object is
// unknown, not out of RAM.
TEST(SystemRam, ATreeNotReadSoundlySaysNothing)
{
    IomemTree missing;
    missing.problem = "`iomem_resource` not in ISF/kallsyms";
    IomemTree cut = small_machine();
    cut.cuts.push_back("the sibling link of iomem_resource leads to 0x10, not a kernel address");
    IomemTree unnamed = small_machine();
    unnamed.resources[2].name.clear();
    struct Case {
        const char* what;
        IomemTree tree;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"no iomem_resource", missing, "the iomem tree could not be read: `iomem_resource` not in ISF/kallsyms"},
        {"a cut link", cut, "the walk of the iomem tree was cut (the sibling link of iomem_resource"},
        {"a name not read", unnamed, "the name of the iomem resource 0xa0000-0xbffff could not be read"},
        {"no RAM", tree_of({{0x0, 0xfff, "Reserved", 0}}), "the iomem tree names no System RAM"},
        {"no resources", IomemTree{}, "the iomem tree names no System RAM"},
    };
    KernelContext kernel;
    kernel.direct_map_base = 0xffff888000000000ULL;
    KernelView view;
    view.kernel = &kernel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SystemRam ram = system_ram_of(c.tree);
        EXPECT_FALSE(ram.sound());
        EXPECT_EQ(ram.problem.rfind(c.problem, 0), 0u) << ram.problem;
        EXPECT_EQ(place_kernel_object(view, ram, kernel.direct_map_base + 0x20000000, 8), RamPlace::Unknown);
        EXPECT_EQ(place_kernel_object(view, ram, 0x1000, 8), RamPlace::Unknown);
    }
}

// A direct-map address at va - direct_map_base; an address in neither the
// direct map nor the kernel image in no RAM; an image address that does
// not translate, or a direct-map one without a direct map, unknown.
TEST(SystemRam, AKernelObjectIsPlacedThroughTheDirectMapOrIsInNoRam)
{
    const SystemRam ram = system_ram_of(small_machine());
    constexpr std::uint64_t base = 0xffff888000000000ULL;
    KernelContext kernel;
    kernel.direct_map_base = base;
    KernelView view;
    view.kernel = &kernel;
    constexpr std::uint64_t task = 0x2600; // about the size of a task_struct
    struct Case {
        const char* what;
        std::uint64_t va;
        RamPlace place;
    };
    for (const Case& c : {
             Case{"in RAM", base + 0x4000000, RamPlace::InRam},
             Case{"below 640 KiB", base + 0x2000, RamPlace::InRam},
             Case{"past the end of RAM", base + 0x200000000, RamPlace::NotInRam},
             Case{"in the PCI hole", base + 0x20000000, RamPlace::NotInRam},
             Case{"in the legacy video window", base + 0xa0000, RamPlace::NotInRam},
             Case{"in a reserved range", base + 0xffd9000, RamPlace::NotInRam},
             Case{"starting in RAM, running past its end", base + 0xffd9000 - 0x100, RamPlace::NotInRam},
             Case{"a user address", 0x7ffd12345000, RamPlace::NotInRam},
             Case{"not canonical", 0x8000000000000000ULL, RamPlace::NotInRam},
             Case{"below the direct map", base - 0x1000000, RamPlace::NotInRam},
             Case{"in the vmalloc area", 0xffffc90000010000ULL, RamPlace::NotInRam},
             Case{"in the module area", 0xffffffffc0001000ULL, RamPlace::NotInRam},
             Case{"in the kernel image, not translated", 0xffffffff82000000ULL, RamPlace::Unknown},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(place_kernel_object(view, ram, c.va, task), c.place);
    }
    // Without a direct map (or with a base that is none: inside the kernel
    // image), a direct-map address is not placed; a user address still is
    // in no RAM.
    for (const std::uint64_t bad : {0ULL, 0xffffffff80000000ULL}) {
        kernel.direct_map_base = bad;
        EXPECT_EQ(place_kernel_object(view, ram, base + 0x200000000, task), RamPlace::Unknown);
        EXPECT_EQ(place_kernel_object(view, ram, base + 0x4000000, task), RamPlace::Unknown);
        EXPECT_EQ(place_kernel_object(view, ram, 0x1000, task), RamPlace::NotInRam);
    }
}

} // namespace
