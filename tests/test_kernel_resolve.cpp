// Kernel identification and page-table root discovery over synthetic
// kernels: both KASLR shifts measured separately, the swapper signature,
// the direct-map search, types-only ISFs and the root's candidates.

#include "base/error.hpp"
#include "memory/paging.hpp"
#include "symbols/dtb_resolver.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kGiB = 1ULL << 30;

// Two user tasks, so that the direct-map search can follow both links.
void add_two_tasks(SyntheticKernel& k)
{
    const auto init = k.add_task({.pid = 1, .comm = "init", .mm = k.add_mm()});
    k.add_task({.pid = 2, .comm = "kthreadd"});
    k.add_task({.pid = 300, .comm = "bash", .uid = 1000, .gid = 1000, .parent = init, .mm = k.add_mm()});
}

KernelContext resolve(const SyntheticKernel& k)
{
    const auto isf = k.symbols();
    return resolve_kernel(k.memory(), *isf);
}

void expect_context(const KernelContext& got, const KernelContext& want, const std::string& what)
{
    EXPECT_EQ(got.dtb_pa, want.dtb_pa) << what;
    EXPECT_EQ(got.kaslr_phys, want.kaslr_phys) << what;
    EXPECT_EQ(got.kaslr_virt, want.kaslr_virt) << what;
    EXPECT_EQ(got.init_task_va, want.init_task_va) << what;
    EXPECT_EQ(got.init_task_pa, want.init_task_pa) << what;
    EXPECT_EQ(got.direct_map_base, want.direct_map_base) << what;
    EXPECT_EQ(got.banner, want.banner) << what;
    EXPECT_EQ(got.dtb_validated, want.dtb_validated) << what;
    EXPECT_STREQ(got.dtb_strategy, want.dtb_strategy) << what;
}

// Writes a task-like block whose comm is `comm` (16 raw bytes) at `pa`.
void put_swapper_like(SyntheticKernel& k, std::uint64_t pa, const char (&comm)[17], std::uint32_t pid,
                      std::uint64_t next, std::uint64_t prev)
{
    auto& mem = k.memory();
    mem.write(pa + k.off("task_struct", "comm"), comm, 16);
    mem.write(pa + k.off("task_struct", "pid"), &pid, 4);
    mem.write_u64(pa + k.off("task_struct", "tasks"), next);
    mem.write_u64(pa + k.off("task_struct", "tasks") + 8, prev);
}

TEST(ResolveKernel, FindsBothShiftsTheRootAndTheDirectMapForEveryLayout)
{
    struct Case {
        const char* what;
        std::int64_t kaslr_phys;
        std::int64_t kaslr_virt;
        std::uint64_t direct_map_base;
        bool isf_running;
    };
    const Case cases[] = {
        {"shifts differ", 0x1000000, 0x3a00000, 0xffff9a0c40000000ULL, false},
        {"KASLR off", 0, 0, 0xffff888000000000ULL, false},
        {"equal shifts", 0x1400000, 0x1400000, 0xffff9a0c40000000ULL, false},
        {"kernel lower physically than virtually", -0xe00000, 0x2000000, 0xffffa00000000000ULL, false},
        {"ISF with running addresses", 0x1000000, 0x3a00000, 0xffff9a0c40000000ULL, true},
    };
    for (const auto& c : cases) {
        SyntheticKernel::Layout layout;
        layout.kaslr_phys = c.kaslr_phys;
        layout.kaslr_virt = c.kaslr_virt;
        layout.direct_map_base = c.direct_map_base;
        layout.isf_running_addresses = c.isf_running;
        SyntheticKernel k(layout);
        add_two_tasks(k);
        const KernelContext ctx = resolve(k);
        expect_context(ctx, k.context(), c.what);
        if (!c.isf_running)
            EXPECT_EQ(ctx.init_task_va, *k.isf().symbol("init_task") + static_cast<std::uint64_t>(c.kaslr_virt));
        else
            EXPECT_EQ(ctx.kaslr_virt, 0) << c.what;
        // The kernel's own phys_base relation.
        EXPECT_EQ(ctx.image_pa(ctx.init_task_va), ctx.init_task_pa) << c.what;
    }
}

TEST(ResolveKernel, SkipsSwapperLookalikesAndBrokenSignatures)
{
    SyntheticKernel k;
    add_two_tasks(k);
    // Lookalikes below init_task in physical memory, each with pid 0 and links.
    const std::uint64_t link = k.dm(0x123000);
    const std::uint64_t decoys = k.alloc_pa(4 * 0x1000, 0x1000);
    ASSERT_LT(decoys, k.init_task_pa());
    put_swapper_like(k, decoys, "swapper/1\0\0\0\0\0\0\0", 0, link, link);
    put_swapper_like(k, decoys + 0x1000, "swapper/0\0\0\0\0\0X\0", 0, link, link);
    put_swapper_like(k, decoys + 0x2000, "swapper/0\0\0\0\0\0\0\0", 0, link, 0); // zero tasks.prev
    put_swapper_like(k, decoys + 0x3000, "swapper/0\0\0\0\0\0\0\0", 7, link, link); // pid not 0
    expect_context(resolve(k), k.context(), "with lookalikes");

    // Without the real one only the broken signatures remain.
    k.write_str(k.init_task_va() + k.off("task_struct", "comm"), "swapperX", 16);
    try {
        resolve(k);
        ADD_FAILURE() << "no error";
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "kernel: failed to validate init_task against any swapper hit");
    }
    // Nothing at all.
    for (std::uint64_t i = 0; i < 4; ++i)
        k.memory().fill(decoys + i * 0x1000 + k.off("task_struct", "comm"), 0, 16);
    try {
        resolve(k);
        ADD_FAILURE() << "no error";
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "kernel: no swapper signature found");
    }
}

TEST(ResolveKernel, PlainSwapperNameOfOlderKernels)
{
    SyntheticKernel k;
    add_two_tasks(k);
    k.write_str(k.init_task_va() + k.off("task_struct", "comm"), "swapper", 16);
    expect_context(resolve(k), k.context(), "swapper");
}

// The fixture's memory below 64 MiB plus a 2 MiB piece just above 4 GiB.
class TwoPieceLayer : public orvik::PhysicalLayer {
public:
    static constexpr std::uint64_t kHigh = 4 * kGiB + 0x100000;
    explicit TwoPieceLayer(const orvik::PhysicalLayer& low) : low_(low), high_(2 << 20, 0) {}
    std::vector<std::uint8_t>& high() { return high_; }
    std::uint64_t max_address() const override { return kHigh + high_.size(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        std::memset(buffer, 0, length);
        if (address < low_.max_address()) {
            const std::uint64_t n = std::min(length, low_.max_address() - address);
            return low_.read(address, buffer, n);
        }
        if (address < kHigh || address >= max_address())
            return 0;
        const std::uint64_t n = std::min(length, max_address() - address);
        std::memcpy(buffer, high_.data() + (address - kHigh), n);
        return n;
    }
    std::vector<Range> ranges() const override
    {
        return {{0, low_.max_address()}, {kHigh, high_.size()}};
    }
    const std::string& format_name() const override { return name_; }
    const std::string& source_name() const override { return name_; }

private:
    const orvik::PhysicalLayer& low_;
    std::vector<std::uint8_t> high_;
    std::string name_ = "two-piece";
};

TEST(ResolveKernel, DirectMapBaseWhenTheFirstTaskLiesAbove4GiB)
{
    SyntheticKernel k;
    TwoPieceLayer layer(k.memory());
    // Two tasks in the high piece, linked into init_task's list by hand.
    const std::uint64_t toff = k.off("task_struct", "tasks");
    const std::uint64_t a = TwoPieceLayer::kHigh, b = TwoPieceLayer::kHigh + 0x2000;
    const std::uint64_t head = k.init_task_va() + toff;
    auto put = [&](std::uint64_t pa, std::uint32_t pid, const char* comm, std::uint64_t next, std::uint64_t prev) {
        auto* base = layer.high().data() + (pa - TwoPieceLayer::kHigh);
        std::memcpy(base + k.off("task_struct", "pid"), &pid, 4);
        std::memcpy(base + k.off("task_struct", "tgid"), &pid, 4);
        std::strncpy(reinterpret_cast<char*>(base + k.off("task_struct", "comm")), comm, 15);
        std::memcpy(base + toff, &next, 8);
        std::memcpy(base + toff + 8, &prev, 8);
    };
    put(a, 1, "init", k.dm(b) + toff, head);
    put(b, 2, "kthreadd", head, k.dm(a) + toff);
    k.write_u64(head, k.dm(a) + toff);
    k.write_u64(head + 8, k.dm(b) + toff);

    const auto isf = k.symbols();
    const KernelContext ctx = resolve_kernel(layer, *isf);
    EXPECT_EQ(ctx.direct_map_base, k.layout().direct_map_base);
    EXPECT_EQ(ctx.kaslr_virt, k.layout().kaslr_virt);
    EXPECT_TRUE(ctx.dtb_validated);

    const auto processes = list_processes(orvik::linux::kernel_view_of(layer, *isf, ctx));
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].comm, "init");
    EXPECT_EQ(processes[1].task_va, k.dm(b));
}

TEST(ResolveKernel, TypesOnlyIsfStillGivesInitTaskAndTheDirectMap)
{
    SyntheticKernel k;
    add_two_tasks(k);
    k.isf().remove_symbol("init_task");
    const auto isf = k.symbols();
    const KernelContext ctx = resolve_kernel(k.memory(), *isf);
    EXPECT_STREQ(ctx.dtb_strategy, "btf-types-only");
    EXPECT_FALSE(ctx.dtb_validated);
    EXPECT_EQ(ctx.dtb_pa, 0u);
    EXPECT_EQ(ctx.kaslr_phys, 0);
    EXPECT_EQ(ctx.kaslr_virt, 0);
    EXPECT_EQ(ctx.init_task_pa, k.init_task_pa());
    EXPECT_EQ(ctx.direct_map_base, k.layout().direct_map_base);
    EXPECT_EQ(ctx.init_task_va, ctx.direct_map_base + ctx.init_task_pa);
    EXPECT_EQ(ctx.banner, k.layout().banner); // from linux_banner, which the ISF still has

    const auto processes = list_processes(orvik::linux::kernel_view_of(k.memory(), *isf, ctx));
    EXPECT_EQ(processes.size(), 3u);
}

TEST(ResolveKernel, VirtualShiftFromThePageTableWhenTheFirstLinkIsUseless)
{
    SyntheticKernel k;
    add_two_tasks(k);
    // The first task's tasks.prev no longer names init_task.
    const std::uint64_t first = k.read_u64(k.init_task_va() + k.off("task_struct", "tasks"));
    k.write_u64(first + 8, k.dm(0x4321000));
    expect_context(resolve(k), k.context(), "prev spoiled");
}

TEST(ResolveKernel, RootCandidatesAndTheirFailures)
{
    {
        // No root symbol and no linux_banner: nothing to propose.
        SyntheticKernel k;
        add_two_tasks(k);
        for (const char* name : {"init_top_pgt", "linux_banner"})
            k.isf().remove_symbol(name);
        const KernelContext ctx = resolve(k);
        EXPECT_STREQ(ctx.dtb_strategy, "none");
        EXPECT_FALSE(ctx.dtb_validated);
        EXPECT_EQ(ctx.dtb_pa, 0u);
        EXPECT_EQ(ctx.kaslr_phys, k.layout().kaslr_phys);
        EXPECT_EQ(ctx.kaslr_virt, k.layout().kaslr_virt);
        EXPECT_EQ(ctx.banner, k.layout().banner); // from the banner hits
    }
    {
        // A banner nobody can validate: the anchored guess comes back unvalidated.
        SyntheticKernel k;
        add_two_tasks(k);
        k.memory().write(k.banner_pa(), "Linux_version", 13);
        const KernelContext ctx = resolve(k);
        EXPECT_FALSE(ctx.dtb_validated);
        EXPECT_STREQ(ctx.dtb_strategy, "init_task-anchored");
        EXPECT_EQ(ctx.dtb_pa, k.dtb_pa());
        EXPECT_EQ(ctx.kaslr_phys, k.layout().kaslr_phys);
        EXPECT_EQ(ctx.kaslr_virt, k.layout().kaslr_virt);
    }
}

// A page like the real-mode trampoline's top-level table: only the slot of
// the kernel image (entry 511) is copied from the kernel's root.
std::uint64_t add_trampoline_table(SyntheticKernel& k)
{
    const std::uint64_t page = k.alloc_pa(4096, 4096);
    std::uint64_t entry = 0;
    std::memcpy(&entry, k.memory().data() + k.dtb_pa() + 511 * 8, 8);
    k.memory().write_u64(page + 511 * 8, entry);
    return page;
}

TEST(ResolveDtb, TheKernelsOwnRootWinsOverLowerTablesThatAlsoValidate)
{
    SyntheticKernel k;
    add_two_tasks(k);
    const std::uint64_t trampoline = add_trampoline_table(k);
    ASSERT_LT(trampoline, k.dtb_pa());
    const auto isf = k.symbols();
    ASSERT_TRUE(validate_dtb_via_banner(k.memory(), *isf, trampoline, k.layout().kaslr_virt));

    const KernelContext ctx = resolve_kernel(k.memory(), *isf);
    EXPECT_EQ(ctx.dtb_pa, k.dtb_pa());
    EXPECT_STREQ(ctx.dtb_strategy, "banner-anchored");

    // Without a root symbol, the brute force takes the lowest table that
    // also maps the direct map: not the trampoline.
    k.isf().remove_symbol("init_top_pgt");
    const auto bare = k.symbols();
    const KernelContext brute = resolve_kernel(k.memory(), *bare);
    EXPECT_TRUE(brute.dtb_validated);
    EXPECT_STREQ(brute.dtb_strategy, "brute-force");
    EXPECT_EQ(brute.dtb_pa, k.dtb_pa());
    EXPECT_EQ(brute.kaslr_virt, k.layout().kaslr_virt);
}

TEST(ResolveDtb, BruteForceTakesThePhysicalShiftFromTheValidatedTable)
{
    SyntheticKernel k;
    add_two_tasks(k);
    k.isf().remove_symbol("init_top_pgt");
    // A copy of the banner lower in memory, at a 2 MiB aligned shift of its own.
    const std::uint64_t banner_offset = SyntheticKernel::kLinkText + SyntheticKernel::kBannerOffset -
                                        SyntheticKernel::kLinkImageBase;
    const std::uint64_t copy = k.alloc_pa(4 << 20, 2 << 20) + (banner_offset & 0x1FFFFF);
    ASSERT_LT(copy, k.banner_pa());
    k.memory().write(copy, k.layout().banner.data(), k.layout().banner.size());
    const auto isf = k.symbols();
    const KernelContext ctx = resolve_kernel(k.memory(), *isf);
    EXPECT_STREQ(ctx.dtb_strategy, "brute-force");
    EXPECT_EQ(ctx.kaslr_phys, k.layout().kaslr_phys);
    EXPECT_EQ(ctx.banner, k.layout().banner);
}

TEST(ResolveDtb, NoCandidatesAndValidationLimits)
{
    SyntheticKernel k;
    k.isf().remove_symbol("init_top_pgt");
    k.isf().remove_symbol("linux_banner");
    const auto isf = k.symbols();
    try {
        resolve_dtb(k.memory(), *isf, k.init_task_pa(), {});
        ADD_FAILURE() << "no error";
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "DTB resolution: no candidates (ISF missing init_top_pgt + no init_task + no banner)");
    }
    const auto full = SyntheticKernel().symbols();
    for (const std::uint64_t bad : {std::uint64_t{0}, k.dtb_pa() + 8, std::uint64_t{1} << 40})
        EXPECT_FALSE(validate_dtb_via_banner(k.memory(), *full, bad, k.layout().kaslr_virt)) << bad;
    EXPECT_TRUE(validate_dtb_via_banner(k.memory(), *full, k.dtb_pa(), k.layout().kaslr_virt));
    EXPECT_FALSE(validate_dtb_via_banner(k.memory(), *full, k.dtb_pa(), k.layout().kaslr_phys));
    EXPECT_EQ(find_virt_shift_via_dtb(k.memory(), *full, k.dtb_pa()), k.layout().kaslr_virt);
}

TEST(ResolveDtb, HitsWithUnalignedShiftsAnchorNothing)
{
    SyntheticKernel k;
    const auto isf = k.symbols();
    const std::int64_t shift = k.layout().kaslr_phys;
    DtbHints hints;
    hints.kaslr_virt = k.layout().kaslr_virt;
    // An aligned hit anchors the root; the same hit 256 bytes off does not,
    // and the init_task anchor then finds it.
    DtbResult r = resolve_dtb(k.memory(), *isf, k.init_task_pa(), {{0, shift}}, hints);
    EXPECT_STREQ(r.strategy, "banner-anchored");
    EXPECT_EQ(r.dtb, k.dtb_pa());
    r = resolve_dtb(k.memory(), *isf, k.init_task_pa(), {{0, shift + 256}}, hints);
    EXPECT_STREQ(r.strategy, "init_task-anchored");
    EXPECT_EQ(r.dtb, k.dtb_pa());
    EXPECT_TRUE(r.validated);
    EXPECT_EQ(r.kaslr_phys, shift);
    EXPECT_EQ(r.kaslr_virt, k.layout().kaslr_virt);
}

// Before the kernel's first fork init_task's list links to itself, in the
// kernel image: the base is the kernel's own page_offset_base when that
// holds a base the direct map can have and the page table maps init_task
// there, else 0 with the reason. A base inside the kernel image is never
// given, nor is one from a first link into the image that is no task.
TEST(ResolveKernel, DirectMapBaseBeforeTheFirstForkAndFromNoTask)
{
    constexpr std::uint64_t kUnset = ~0ULL;
    struct Case {
        const char* what;
        bool self_linked;       // else init_task.tasks.next points elsewhere into the image
        std::uint64_t variable; // page_offset_base's value; kUnset: no such symbol
        bool expect_base;       // the layout's base, else 0 (unresolved)
        const char* why;        // a piece of the note
    };
    const SyntheticKernel::Layout layout;
    const Case cases[] = {
        {"self-linked, page_offset_base holds the base", true, layout.direct_map_base, true, "links to itself"},
        {"self-linked, no page_offset_base", true, kUnset, false, "does not place page_offset_base"},
        {"self-linked, page_offset_base zeroed", true, 0, false, "where no direct map can start"},
        {"self-linked, page_offset_base in the kernel image", true, SyntheticKernel::kLinkImageBase, false,
         "where no direct map can start"},
        {"self-linked, page_offset_base not 1 GiB aligned", true, layout.direct_map_base + 0x200000, false,
         "where no direct map can start"},
        {"self-linked, page_offset_base a possible base the page table denies", true,
         layout.direct_map_base + 8 * kGiB, false, "does not map init_task"},
        {"first link into the image, page_offset_base holds the base", false, layout.direct_map_base, true,
         "points into the kernel image"},
        {"first link into the image, no page_offset_base", false, kUnset, false, "points into the kernel image"},
    };
    for (const Case& c : cases) {
        SyntheticKernel k;
        if (c.variable != kUnset)
            k.write_u64(k.add_image_symbol("page_offset_base", 8, tarvelin::test::SyntheticIsf::kU64), c.variable);
        const std::uint64_t head = k.init_task_va() + k.off("task_struct", "tasks");
        if (!c.self_linked)
            k.write_u64(head, k.running(SyntheticKernel::kLinkText) + 0x1000); // image bytes, no task
        const KernelContext ctx = resolve(k);
        EXPECT_EQ(ctx.direct_map_base, c.expect_base ? layout.direct_map_base : 0u) << c.what;
        EXPECT_NE(ctx.direct_map_note.find(c.why), std::string::npos) << c.what << ": " << ctx.direct_map_note;
        // The rest of the context is the kernel's, the virtual shift measured
        // from init_task's own link when it links to itself.
        EXPECT_TRUE(ctx.dtb_validated) << c.what;
        EXPECT_EQ(ctx.kaslr_virt, k.context().kaslr_virt) << c.what;
        EXPECT_EQ(ctx.init_task_va, k.init_task_va()) << c.what;

        // The list says why it holds no task: an empty list or a base it
        // lacks is no damaged dump.
        const auto isf = k.symbols();
        TaskListStatus status;
        EXPECT_TRUE(list_processes(kernel_view_of(k.memory(), *isf, ctx), &status).empty()) << c.what;
        const char* said = c.self_linked ? "holds no task but init_task"
                           : !c.expect_base ? "the direct-map base is unresolved"
                                            : "damaged";
        EXPECT_NE(status.problem.find(said), std::string::npos) << c.what << ": " << status.problem;
        if (c.self_linked || !c.expect_base) {
            EXPECT_EQ(status.problem.find("damaged"), std::string::npos) << c.what << ": " << status.problem;
        }
    }
}

TEST(ResolveKernel, LayoutAndLinkErrors)
{
    {
        SyntheticKernel k;
        add_two_tasks(k);
        k.isf().remove_field("task_struct", "tasks");
        try {
            resolve(k);
            ADD_FAILURE() << "no error";
        } catch (const orvik::Error& e) {
            EXPECT_STREQ(e.what(), "ISF: type 'task_struct' has no field 'tasks'");
        }
    }
    {
        SyntheticKernel k;
        add_two_tasks(k);
        k.write_u64(k.init_task_va() + k.off("task_struct", "tasks"), 0x1000);
        try {
            resolve(k);
            ADD_FAILURE() << "no error";
        } catch (const orvik::Error& e) {
            EXPECT_STREQ(e.what(), "kernel: failed to derive validated direct-map base");
        }
    }
    {
        // A release the banner does not name: reported, identification goes on.
        SyntheticKernel k;
        add_two_tasks(k);
        k.isf().release = "5.15.0-91-generic";
        EXPECT_TRUE(resolve(k).dtb_validated);
    }
}

} // namespace
