// Memory areas and the user page-table root of synthetic processes, and the
// text of the maps file.

#include "base/error.hpp"
#include "linux/process/vma.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

using orvik::linux::enumerate_vmas;
using orvik::linux::gen_maps;
using orvik::linux::resolve_user_pgd;
using orvik::linux::Vma;
using tarvelin::test::ProcViewsKernel;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t R = orvik::linux::kVmaRead, W = orvik::linux::kVmaWrite, X = orvik::linux::kVmaExec;

bool same(const Vma& a, const Vma& b)
{
    return a.start == b.start && a.end == b.end && a.flags == b.flags && a.pgoff == b.pgoff && a.file == b.file;
}

const std::string& text(const std::string& s) { return s; }

std::vector<Vma> areas_of(ProcViewsKernel& pk, const ProcViewsKernel::Proc& proc)
{
    const auto isf = pk.symbols();
    return enumerate_vmas(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record);
}

TEST(ProcviewsVma, AreasComeBackFromAMultiLevelTreeInOrder)
{
    ProcViewsKernel pk;
    const auto proc = pk.add_process({.pid = 200, .comm = "many"});
    std::vector<Vma> areas;
    for (std::uint64_t i = 0; i < 300; ++i) {
        const std::uint64_t start = 0x400000 + i * 0x3000; // one page of gap between areas
        areas.push_back({start, start + (i % 2 ? 0x2000 : 0x1000), R | (i % 3 ? W : X), i, i % 4 ? 0 : 0xffff888001000000ULL + i});
    }
    pk.set_areas(proc, areas);
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i)
        EXPECT_TRUE(same(got[i], areas[i])) << "area " << i;
}

TEST(ProcviewsVma, StaleLeafSlotsPastTheDataEndAreNotAreas)
{
    ProcViewsKernel pk;
    const auto proc = pk.add_process({});
    const std::uint64_t live = pk.add_vma({0x400000, 0x401000, R, 0, 0});
    const std::uint64_t stale_a = pk.add_vma({0x500000, 0x502000, R | W, 0, 0});
    const std::uint64_t stale_b = pk.add_vma({0x400000, 0x400800, R, 0, 0});
    // The leaf was shrunk to three slots; slots 3 and 4 keep old pointers.
    pk.set_root(proc, pk.add_node(ProcViewsKernel::kLeaf,
                                  {{0, 0x3fffff}, {live, 0x400fff}, {0, kMax}, {stale_a, 0x501fff}, {stale_b, 0x5fffff}},
                                  /*meta_end=*/2));
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 0x400000u);
    EXPECT_EQ(got[0].end, 0x401000u);
}

TEST(ProcviewsVma, ImplausibleAreasAreDroppedAndRepeatsCollapse)
{
    ProcViewsKernel pk;
    const auto proc = pk.add_process({});
    constexpr std::uint64_t k4T = 1ULL << 42;
    const std::uint64_t base = 0x100000000ULL;
    const std::uint64_t exact = pk.add_vma({base, base + k4T, R, 0, 0});
    const std::uint64_t huge = pk.add_vma({base, base + k4T + 1, R, 0, 0});
    const std::uint64_t empty = pk.add_vma({0x1000, 0x1000, R, 0, 0});
    const std::uint64_t reversed = pk.add_vma({0x3000, 0x2000, R, 0, 0});
    const std::uint64_t twice = pk.add_vma({0x7000, 0x8000, R, 0, 0});
    // Slot ranges are plausible; the records they point to decide.
    pk.set_root(proc, pk.add_node(ProcViewsKernel::kLeaf, {{empty, 0x1fff},
                                                           {reversed, 0x2fff},
                                                           {twice, 0x7fff},
                                                           {twice, 0x8fff},
                                                           {exact, base + k4T - 1},
                                                           {huge, base + 2 * k4T},
                                                           {0, kMax}}));
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].start, 0x7000u);
    EXPECT_EQ(got[1].end - got[1].start, k4T);
}

TEST(ProcviewsVma, DamagedTreesGiveWhatCanBeRead)
{
    ProcViewsKernel pk;
    const auto proc = pk.add_process({});
    const std::uint64_t area = pk.add_vma({0x400000, 0x401000, R, 0, 0});
    const std::uint64_t leaf = pk.add_node(ProcViewsKernel::kLeaf, {{0, 0x3fffff}, {area, 0x400fff}, {0, 0x7fffff}});
    // The inner node's second child is the inner node itself; the third lies
    // outside the dump.
    const std::uint64_t outside = (pk.context().direct_map_base + pk.layer().max_address() + 0x100000) | (1 << 3) | 4;
    const std::uint64_t inner = pk.add_node(ProcViewsKernel::kArange, {{leaf, 0x7fffff}, {0, 0xffffff}, {outside, kMax}});
    // The leaf names the inner node (slot 0) as its parent, as the kernel's do.
    pk.put64(leaf & ~0xFFULL, (inner & ~0xFFULL) | 6);
    // Patch slot 1 of the inner node to point back at the node.
    pk.put64((inner & ~0xFFULL) + 80 + 8, inner);
    pk.set_root(proc, inner);
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 0x400000u);

    // A root that reads as 0, a root outside the dump, a root that is the
    // memory descriptor itself, or a node that does not name this tree as
    // its parent: no areas, and the walk says it was not whole.
    const auto isf = pk.symbols();
    const auto view = orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context());
    const std::uint64_t foreign = pk.add_node(ProcViewsKernel::kLeaf, {{0, 0x3fffff}, {area, kMax}});
    for (const std::uint64_t root : {std::uint64_t{0}, outside | 2, proc.mm | (1 << 3) | 6, foreign | 2}) {
        SCOPED_TRACE(root);
        pk.set_raw_root(proc, root);
        orvik::linux::VmaWalk walk;
        EXPECT_TRUE(orvik::linux::enumerate_vmas(view, proc.record, &walk).empty());
        EXPECT_NE(walk.damaged, "");
    }
    // A memory descriptor outside the dump: no areas and no page table.
    auto lost = proc;
    lost.record.mm = pk.context().direct_map_base + pk.layer().max_address() + 0x1000;
    EXPECT_TRUE(areas_of(pk, lost).empty());
    EXPECT_EQ(resolve_user_pgd(view, lost.record), 0u);
}

TEST(ProcviewsVma, AtMostOneHundredThousandAreas)
{
    ProcViewsKernel pk(256ULL << 20);
    const auto proc = pk.add_process({});
    std::vector<Vma> areas;
    for (std::uint64_t i = 0; i < orvik::linux::kMaxVmas + 50; ++i)
        areas.push_back({0x10000000 + i * 0x2000, 0x10001000 + i * 0x2000, R, 0, 0});
    pk.set_areas(proc, areas, 16);
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), orvik::linux::kMaxVmas);
    EXPECT_EQ(got.front().start, areas.front().start);
    EXPECT_EQ(got.back().start, areas[orvik::linux::kMaxVmas - 1].start);
}

TEST(ProcviewsVma, LinkedListOfOlderKernels)
{
    ProcViewsKernel pk;
    auto& isf = pk.isf();
    isf.remove_field("mm_struct", "mm_mt");
    isf.set_field("mm_struct", "mmap", 0x58, tarvelin::test::SyntheticIsf::pointer_to("vm_area_struct"));
    isf.set_field("vm_area_struct", "vm_next", 0x10, tarvelin::test::SyntheticIsf::pointer_to("vm_area_struct"));
    const auto proc = pk.add_process({});
    const std::uint64_t a = pk.add_vma({0x600000, 0x601000, R, 0, 0});
    const std::uint64_t b = pk.add_vma({0x400000, 0x402000, R | X, 0, 0});
    const std::uint64_t c = pk.add_vma({0x500000, 0x501000, R | W, 0, 0});
    pk.set_mm(proc, "mmap", a);
    pk.set64(a, "vm_area_struct", "vm_next", b);
    pk.set64(b, "vm_area_struct", "vm_next", c);
    pk.set64(c, "vm_area_struct", "vm_next", a); // loops back
    const auto got = areas_of(pk, proc);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].start, 0x400000u);
    EXPECT_EQ(got[1].start, 0x500000u);
    EXPECT_EQ(got[2].start, 0x600000u);

    // Without vm_next there is no list to walk.
    isf.remove_field("vm_area_struct", "vm_next");
    EXPECT_TRUE(areas_of(pk, proc).empty());
}

TEST(ProcviewsVma, IsfGapsThrowExceptForKernelThreads)
{
    struct Case {
        const char* type;
        const char* field; // nullptr: remove the whole type
        const char* message;
    };
    const Case cases[] = {
        {"vm_area_struct", "vm_file", "ISF: type 'vm_area_struct' has no field 'vm_file'"},
        {"mm_struct", "pgd", "ISF: type 'mm_struct' has no field 'pgd'"},
        {"maple_tree", nullptr, "ISF: unknown type 'maple_tree'"},
        {"mm_struct", "mm_mt", "ISF: type 'mm_struct' has no field 'mmap'"},
    };
    for (const Case& c : cases) {
        ProcViewsKernel pk;
        const auto user = pk.add_process({.pid = 300});
        const auto kthread = pk.add_process({.pid = 2, .comm = "kthreadd", .user = false});
        if (c.field)
            pk.isf().remove_field(c.type, c.field);
        else
            pk.isf().remove_type(c.type);
        const auto isf = pk.symbols();
        try {
            enumerate_vmas(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), user.record);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const orvik::Error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_TRUE(enumerate_vmas(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), kthread.record).empty());
        EXPECT_EQ(resolve_user_pgd(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), kthread.record), 0u);
    }
}

TEST(ProcviewsVma, UserPageTableRoot)
{
    ProcViewsKernel pk;
    const auto proc = pk.add_process({});
    const auto isf = pk.symbols();
    EXPECT_EQ(resolve_user_pgd(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record), proc.tables->root());

    const std::uint64_t pgd_field = proc.mm + pk.isf().offset("mm_struct", "pgd");
    for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{0x1000} /* not a kernel address */,
                                    pk.context().direct_map_base + pk.layer().max_address()}) {
        pk.put64(pgd_field, bad);
        EXPECT_EQ(resolve_user_pgd(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record), 0u) << std::hex << bad;
    }
}

TEST(ProcviewsVma, MapsLines)
{
    const std::vector<Vma> areas = {
        {0x400000, 0x401000, R, 3, 0xffff888001234000ULL},
        {0x401000, 0x49c000, R | X, 1, 0xffff888001234000ULL},
        {0x4d4000, 0x4da000, R | W, 7, 0},
        {0x7f0000000000ULL, 0x7f0000001000ULL, R | W | orvik::linux::kVmaMayShare, 0, 0xffff888001235000ULL},
        {0xfffff0000000ULL, 0x1000000000000ULL, 0, 0, 0},
    };
    EXPECT_EQ(text(gen_maps(areas)),
              "00400000-00401000 r--p 00003000 00:00 0                                  [mapped]\n"
              "00401000-0049c000 r-xp 00001000 00:00 0                                  [mapped]\n"
              "004d4000-004da000 rw-p 00000000 00:00 0 \n"
              "7f0000000000-7f0000001000 rw-s 00000000 00:00 0                          [mapped]\n"
              "fffff0000000-1000000000000 ---p 00000000 00:00 0 \n");
    // Device and inode columns; the name starts at column 74.
    std::vector<orvik::linux::MapsLine> lines(1);
    lines[0] = {0x7fc9a3fef000ULL, 0x7fc9a3ff0000ULL, R | orvik::linux::kVmaMayShare, 0x12345000, 0x103, 0x1a,
                1234567890123ULL, "/tmp/tarvelin-deleted.txt (deleted)"};
    EXPECT_EQ(orvik::linux::format_maps(lines),
              "7fc9a3fef000-7fc9a3ff0000 r--s 12345000 103:1a 1234567890123             "
              "/tmp/tarvelin-deleted.txt (deleted)\n");
    EXPECT_TRUE(gen_maps({}).empty());
}

} // namespace
