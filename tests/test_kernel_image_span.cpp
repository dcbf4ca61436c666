// The kernel image is mapped linearly from _text to _end only: where the
// span is known, an address of the image region outside it is read through
// the page tables alone (unmapped where they map nothing), in every reader
// (kva_read, kva_translate, the raw kernel window, the translators), while
// the image itself reads as before. The span comes from the ISF or kallsyms
// and must hold init_task; without it the whole region stays linear.

#include "memory/kern_va_stream.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_image_span.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/v2p_misc.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMarker = 0x6d61726b65722121ULL; // "!!rekram"

std::uint64_t text_va(const SyntheticKernel& k) { return k.running(k.isf_address(SyntheticKernel::kLinkText)); }
std::uint64_t end_va(const SyntheticKernel& k) { return text_va(k) + SyntheticKernel::kImageSize; }

// The synthetic kernel with _end in its ISF, and its context with the span
// placed as identification places it.
struct SpannedKernel {
    SyntheticKernel k;
    KernelContext context;
    SpannedKernel()
    {
        k.isf().set_symbol("_end", k.isf_address(SyntheticKernel::kLinkText + SyntheticKernel::kImageSize));
        context = k.context();
        place_kernel_image_span(context, *k.isf().parse());
    }
};

KallsymsResult table_of(const std::vector<std::pair<std::string, std::uint64_t>>& symbols)
{
    KallsymsResult table;
    table.ok = true;
    for (const auto& [name, address] : symbols) {
        table.by_name.emplace(name, table.entries.size());
        table.entries.push_back({address, 'T', name});
    }
    return table;
}

std::string line_starting(const std::string& text, const std::string& head)
{
    const auto at = text.find(head);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

} // namespace

TEST(KernelImageSpan, PlacedFromTheIsfOrKallsymsWhenItHoldsInitTask)
{
    SyntheticKernel k;
    const std::uint64_t text = text_va(k);
    const std::uint64_t end = end_va(k);
    const std::uint64_t isf_end = k.isf_address(SyntheticKernel::kLinkText + SyntheticKernel::kImageSize);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> isf_end; // the ISF's _end (its _text is always there)
        std::vector<std::pair<std::string, std::uint64_t>> kallsyms;
        std::uint64_t start, stop; // the span placed, 0 and 0 when none
    };
    const Case cases[] = {
        {"the ISF's _text and _end", isf_end, {}, text, end},
        {"the ISF's, though kallsyms says otherwise", isf_end, {{"_text", text}, {"_end", end + 0x200000}}, text,
         end},
        {"no _end in the ISF: kallsyms's", std::nullopt, {{"_text", text}, {"_end", end}}, text, end},
        {"no _end anywhere", std::nullopt, {{"_text", text}}, 0, 0},
        {"an ISF whose _end lies below _text: kallsyms's", SyntheticKernel::kLinkText - 0x1000,
         {{"_text", text}, {"_end", end}}, text, end},
        {"a table whose span ends before init_task", std::nullopt, {{"_text", text}, {"_end", text + 0x1000}}, 0,
         0},
        {"a table whose span starts after init_task", std::nullopt,
         {{"_text", k.init_task_va() + kPage}, {"_end", end}}, 0, 0},
        {"a table whose _end runs into the module area", std::nullopt,
         {{"_text", text}, {"_end", SyntheticKernel::kModuleAreaStart + kPage}}, 0, 0},
        {"a table whose _text lies below the image region", std::nullopt,
         {{"_text", 0xffff888000000000ULL}, {"_end", end}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel fresh;
        if (c.isf_end)
            fresh.isf().set_symbol("_end", *c.isf_end);
        const auto isf = fresh.isf().parse();
        const KallsymsResult table = table_of(c.kallsyms);
        KernelContext context = fresh.context();
        place_kernel_image_span(context, *isf, c.kallsyms.empty() ? nullptr : &table);
        EXPECT_EQ(context.image_start, c.start);
        EXPECT_EQ(context.image_end, c.stop);
    }

    // A span once placed is kept.
    KernelContext context = k.context();
    context.image_start = text;
    context.image_end = end;
    const KallsymsResult other = table_of({{"_text", text}, {"_end", end + 0x200000}});
    place_kernel_image_span(context, *k.isf().parse(), &other);
    EXPECT_EQ(context.image_end, end);
}

// Outside the image's span the page table decides: just below _text and
// just above _end it maps nothing, so no reader shows the physical page
// the linear rule would have named (which holds a marker here). With the
// span unknown the region stays linear, as before.
TEST(KernelImageSpan, OutsideTheSpanThePageTableDecides)
{
    SpannedKernel s;
    SyntheticKernel& k = s.k;
    ASSERT_EQ(s.context.image_start, text_va(k));
    ASSERT_EQ(s.context.image_end, end_va(k));
    const std::uint64_t below = text_va(k) - kPage;
    const std::uint64_t above = end_va(k) + kPage;
    for (const std::uint64_t va : {below, above})
        k.memory().write_u64(s.context.image_pa(va), kMarker);
    const auto spanned = k.make_engine(s.context);
    KernelContext unknown = s.context;
    unknown.image_start = unknown.image_end = 0;
    const auto linear = k.make_engine(unknown);

    struct Case {
        const char* what;
        std::uint64_t va;
        bool mapped; // with the span known
    };
    const Case cases[] = {
        {"_text", text_va(k), true},
        {"init_task", k.init_task_va(), true},
        {"the last page before _end", end_va(k) - kPage, true},
        {"a page below _text", below, false},
        {"a page above _end", above, false},
        {"the start of the image region", SyntheticKernel::kLinkImageBase, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KvaTranslation t = kva_translate(*spanned, c.va);
        EXPECT_EQ(t.ok, c.mapped);
        EXPECT_STREQ(t.strategy, c.mapped ? kKvaKernelImage : kKvaUnmapped);
        std::uint64_t word = 0;
        EXPECT_EQ(kva_read(*spanned, c.va, &word, 8), c.mapped);
        if (c.mapped) {
            EXPECT_EQ(t.pa, k.pa_of(c.va));
            EXPECT_EQ(kva_translate(*linear, c.va).pa, t.pa) << "inside the span nothing changes";
            continue;
        }
        EXPECT_EQ(word, 0u);
        std::vector<std::uint8_t> page(kPage, 0xee);
        KernVaRawStream stream(*spanned);
        ASSERT_EQ(stream.read(c.va - kKvaKernelHalfStart, page.data(), page.size()), page.size());
        EXPECT_EQ(std::count(page.begin(), page.end(), 0), static_cast<std::ptrdiff_t>(kPage));
        const std::string v2p = render_virt2phys(*spanned, c.va);
        EXPECT_NE(v2p.find("Strategy : unmapped\n"), std::string::npos) << v2p;
        EXPECT_NE(v2p.find(fmt::format("  * kernel image runs from _text ({:#x}) to _end ({:#x})\n", text_va(k),
                                       end_va(k))),
                  std::string::npos)
            << v2p;
    }
    // The span unknown: the linear rule reads the marker, as it always did.
    for (const std::uint64_t va : {below, above}) {
        std::uint64_t word = 0;
        EXPECT_TRUE(kva_read(*linear, va, &word, 8));
        EXPECT_EQ(word, kMarker);
        EXPECT_STREQ(kva_translate(*linear, va).strategy, kKvaKernelImage);
    }
}

// The reverse answer holds to the same span: a physical page the image
// mapping does not show has no image alias.
TEST(KernelImageSpan, PhysicalToVirtualNamesAnImageAliasInsideTheSpanOnly)
{
    SpannedKernel s;
    SyntheticKernel& k = s.k;
    const auto spanned = k.make_engine(s.context);
    KernelContext unknown = s.context;
    unknown.image_start = unknown.image_end = 0;
    const auto linear = k.make_engine(unknown);
    const std::uint64_t text_pa = s.context.image_pa(text_va(k));
    struct Case {
        const char* what;
        std::uint64_t pa;
        std::string spanned, linear; // the kernel-image line of each
    };
    const Case cases[] = {
        {"_text", text_pa, fmt::format("kernel-image: {:#x}", text_va(k)),
         fmt::format("kernel-image: {:#x}", text_va(k))},
        {"init_task", k.init_task_pa(), fmt::format("kernel-image: {:#x}", k.init_task_va()),
         fmt::format("kernel-image: {:#x}", k.init_task_va())},
        {"the page before _text", text_pa - kPage, "kernel-image: (PA outside image span)",
         fmt::format("kernel-image: {:#x}", text_va(k) - kPage)},
        {"the page at _end", text_pa + SyntheticKernel::kImageSize, "kernel-image: (PA outside image span)",
         fmt::format("kernel-image: {:#x}", end_va(k))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line_starting(render_phys2virt(*spanned, c.pa), "kernel-image: "), c.spanned);
        EXPECT_EQ(line_starting(render_phys2virt(*linear, c.pa), "kernel-image: "), c.linear);
    }
}
