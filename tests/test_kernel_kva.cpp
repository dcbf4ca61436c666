// Kernel virtual-memory reads over a synthetic kernel whose physical and
// virtual KASLR shifts differ: the strategies in order, all-or-nothing
// windows, strings, translation labels, the init_mm fallback and the raw
// kernel window.

#include "memory/kern_va_stream.hpp"
#include "memory/kva_reader.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kPage = 4096;

std::uint64_t read_u64(const orvik::Engine& engine, std::uint64_t va)
{
    std::uint64_t value = 0;
    EXPECT_TRUE(kva_read(engine, va, &value, 8)) << std::hex << va;
    return value;
}

// A kernel with one task, one heap object and one module-area buffer.
struct KvaKernel {
    SyntheticKernel k;
    std::uint64_t heap = 0;    // direct-map object
    std::uint64_t image = 0;   // image object
    std::uint64_t vmalloc = 0; // two pages in the module area

    KvaKernel() : KvaKernel(SyntheticKernel::Layout{}) {}
    explicit KvaKernel(SyntheticKernel::Layout layout) : k(std::move(layout))
    {
        heap = k.alloc(64);
        k.write_u64(heap, 0x1111111111111111ULL);
        image = k.add_image_symbol("some_table", 64);
        k.write_u64(image, 0x2222222222222222ULL);
        vmalloc = k.alloc_vmalloc(2 * kPage);
        k.write_u64(vmalloc, 0x3333333333333333ULL);
        k.write_u64(vmalloc + kPage, 0x4444444444444444ULL);
    }
};

TEST(KvaRead, EachRegionThroughItsStrategyAndAgreesWithThePageTable)
{
    KvaKernel t;
    auto engine = t.k.make_engine();
    const orvik::x86_64::PageTable walk{&t.k.memory(), t.k.dtb_pa()};
    struct Case {
        std::uint64_t va;
        std::uint64_t value;
        const char* label;
    };
    const Case cases[] = {
        {t.heap, 0x1111111111111111ULL, kKvaDirectMap},
        {t.image, 0x2222222222222222ULL, kKvaKernelImage},
        {t.vmalloc, 0x3333333333333333ULL, kKvaVmallocDtb},
        {t.vmalloc + kPage, 0x4444444444444444ULL, kKvaVmallocDtb},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_u64(*engine, c.va), c.value) << std::hex << c.va;
        const KvaTranslation tr = kva_translate(*engine, c.va);
        EXPECT_TRUE(tr.ok);
        EXPECT_STREQ(tr.strategy, c.label);
        EXPECT_EQ(tr.pa, walk.translate(c.va).value_or(~0ULL)) << c.label;
    }
    // The image mapping uses the physical shift, not the virtual one.
    EXPECT_EQ(kva_translate(*engine, t.k.init_task_va()).pa, t.k.init_task_pa());
    EXPECT_NE(t.k.layout().kaslr_phys, t.k.layout().kaslr_virt);

    const KvaTranslation none = kva_translate(*engine, SyntheticKernel::kModuleAreaStart + 0x30000000);
    EXPECT_FALSE(none.ok);
    EXPECT_STREQ(none.strategy, kKvaUnmapped);
    std::uint64_t value = 1;
    EXPECT_FALSE(kva_read(*engine, SyntheticKernel::kModuleAreaStart + 0x30000000, &value, 8));
    EXPECT_EQ(value, 0u);
}

TEST(KvaRead, FallsBackToThePageTablesInOrder)
{
    KvaKernel t;
    // No direct-map base: direct-map addresses go through the validated root.
    auto ctx = t.k.context();
    ctx.direct_map_base = 0;
    auto engine = t.k.make_engine(ctx);
    EXPECT_EQ(read_u64(*engine, t.heap), 0x1111111111111111ULL);
    EXPECT_STREQ(kva_translate(*engine, t.heap).strategy, kKvaFallbackDtb);

    // Root not validated either: init_mm's page table (its pgd is an image address).
    ctx.dtb_validated = false;
    engine = t.k.make_engine(ctx);
    EXPECT_EQ(read_u64(*engine, t.heap), 0x1111111111111111ULL);
    EXPECT_STREQ(kva_translate(*engine, t.heap).strategy, kKvaFallbackInitMm);
    EXPECT_STREQ(kva_translate(*engine, t.vmalloc).strategy, kKvaVmallocInitMm);
    EXPECT_EQ(engine->init_mm_pgd_cache.load(), t.k.dtb_pa());

    // init_mm.pgd given as a direct-map address works the same way.
    t.k.set_u64(t.k.init_mm_va(), "mm_struct", "pgd", t.k.dm(t.k.dtb_pa()));
    auto ctx2 = t.k.context();
    ctx2.dtb_validated = false;
    auto engine2 = t.k.make_engine(ctx2);
    EXPECT_EQ(read_u64(*engine2, t.vmalloc), 0x3333333333333333ULL);
    EXPECT_EQ(engine2->init_mm_pgd_cache.load(), t.k.dtb_pa());
    // Each Engine keeps its own cache.
    EXPECT_EQ(engine->init_mm_pgd_cache.load(), t.k.dtb_pa());
}

TEST(KvaRead, ImageReadsNeedNoPageTable)
{
    KvaKernel t;
    t.k.isf().remove_symbol("init_mm");
    auto ctx = t.k.context();
    ctx.dtb_validated = false;
    ctx.dtb_pa = 0;
    auto engine = t.k.make_engine(ctx);
    EXPECT_EQ(read_u64(*engine, t.image), 0x2222222222222222ULL);
    EXPECT_EQ(kva_read_cstr(*engine, t.k.init_task_va() + t.k.off("task_struct", "comm"), 16), "swapper/0");
    std::uint64_t value = 0;
    EXPECT_FALSE(kva_read(*engine, t.vmalloc, &value, 8));
    EXPECT_EQ(engine->init_mm_pgd_cache.load(), 0u);
}

TEST(KvaRead, BrokenInitMmDisablesOnlyThatStrategy)
{
    struct Case {
        const char* what;
        void (*spoil)(SyntheticKernel&);
    };
    const Case cases[] = {
        {"mm_struct without pgd", [](SyntheticKernel& k) { k.isf().remove_field("mm_struct", "pgd"); }},
        {"no mm_struct", [](SyntheticKernel& k) { k.isf().remove_type("mm_struct"); }},
        {"pgd 0", [](SyntheticKernel& k) { k.set_u64(k.init_mm_va(), "mm_struct", "pgd", 0); }},
        {"pgd in no range", [](SyntheticKernel& k) { k.set_u64(k.init_mm_va(), "mm_struct", "pgd", 0x1234000); }},
    };
    for (const auto& c : cases) {
        KvaKernel t;
        c.spoil(t.k);
        auto ctx = t.k.context();
        ctx.dtb_validated = false;
        auto engine = t.k.make_engine(ctx);
        std::uint64_t value = 0;
        EXPECT_NO_THROW(EXPECT_FALSE(kva_read(*engine, t.vmalloc, &value, 8))) << c.what;
        EXPECT_EQ(engine->init_mm_pgd_cache.load(), 0u) << c.what;
        EXPECT_FALSE(kva_translate(*engine, t.vmalloc).ok) << c.what;
        EXPECT_EQ(read_u64(*engine, t.heap), 0x1111111111111111ULL) << c.what; // direct map still fine
    }
}

TEST(KvaRead, WindowsAreAllOrNothingButTheRawWindowIsPageByPage)
{
    KvaKernel t;
    auto engine = t.k.make_engine();
    // The last 8 bytes of the second module page and 8 of the guard page.
    const std::uint64_t edge = t.vmalloc + 2 * kPage - 8;
    t.k.write_u64(edge, 0x5555555555555555ULL);
    std::uint8_t buf[16];
    EXPECT_FALSE(kva_read(*engine, edge, buf, sizeof buf));
    EXPECT_TRUE(kva_read(*engine, edge, buf, 8));

    KernVaRawStream stream(*engine);
    EXPECT_EQ(stream.size(), 1ULL << 47);
    std::vector<std::uint8_t> raw(3 * kPage, 0xEE);
    const std::uint64_t offset = t.vmalloc - kKvaKernelHalfStart;
    ASSERT_EQ(stream.read(offset, raw.data(), raw.size()), raw.size());
    std::uint64_t word = 0;
    std::memcpy(&word, raw.data(), 8);
    EXPECT_EQ(word, 0x3333333333333333ULL);
    std::memcpy(&word, raw.data() + 2 * kPage - 8, 8);
    EXPECT_EQ(word, 0x5555555555555555ULL);
    for (std::size_t i = 2 * kPage; i < raw.size(); ++i)
        ASSERT_EQ(raw[i], 0) << i;

    // The end of the window.
    std::vector<std::uint8_t> tail(kPage, 0xEE);
    EXPECT_EQ(stream.read(1ULL << 47, tail.data(), tail.size()), 0u);
    EXPECT_EQ(stream.read((1ULL << 47) - 100, tail.data(), tail.size()), 100u);
    for (const auto b : tail)
        ASSERT_EQ(b, 0);
}

TEST(KvaRead, KernelStrings)
{
    KvaKernel t;
    auto engine = t.k.make_engine();
    // A string at the end of the second module page, the guard page after it.
    const std::uint64_t at = t.vmalloc + 2 * kPage - 6;
    t.k.write_str(at, "hello", 6);
    EXPECT_EQ(kva_read_cstr(*engine, at, 256), "hello");
    // A string that runs into the guard page is not read.
    t.k.write(at, "abcdef", 6);
    EXPECT_EQ(kva_read_cstr(*engine, at, 256), "");
    // No NUL within max: all max bytes.
    EXPECT_EQ(kva_read_cstr(*engine, at, 4), "abcd");
    // A string across a page boundary of mapped pages.
    const std::uint64_t across = t.vmalloc + kPage - 3;
    t.k.write_str(across, "spans", 6);
    EXPECT_EQ(kva_read_cstr(*engine, across, 64), "spans");
    EXPECT_EQ(kva_read_cstr(*engine, 0, 64), "");
    EXPECT_EQ(kva_read_cstr(*engine, across, 0), "");
}

} // namespace
