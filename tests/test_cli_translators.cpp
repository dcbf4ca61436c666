// The /misc address translators and the /mem windows over a synthetic kernel
// whose physical and virtual KASLR shifts differ.
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "tests/support/fake_physical.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/mem_tree.hpp"
#include "vfs/misc_tree.hpp"
#include "vfs/phys_raw_stream.hpp"
#include "vfs/v2p_misc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace vfs = orvik::vfs;
using orvik::linux::build_phys2virt_dir;
using orvik::linux::build_virt2phys_dir;
using orvik::linux::parse_hex_name;
using tarvelin::test::FakePhysical;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

std::string content_of(vfs::Node& node)
{
    std::string out(node.size(), '\0');
    out.resize(node.read(0, out.data(), out.size()));
    return out;
}

std::vector<std::string> names_of(vfs::Node& dir)
{
    std::vector<std::string> names;
    for (const vfs::DirEntry& e : dir.list())
        names.push_back(e.name);
    return names;
}

// Lines of "key : value" reports.
std::string line_starting(const std::string& text, const std::string& prefix)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0)
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

TEST(AddressNames, HexNamesWithOptionalPrefixAndSuffix)
{
    struct Case {
        const char* name;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"ffffffffa7fb3580", 0xffffffffa7fb3580ULL},
        {"0xffffffffa7fb3580", 0xffffffffa7fb3580ULL},
        {"0XFFFFFFFFA7FB3580.TXT", 0xffffffffa7fb3580ULL},
        {"ffffffffa7fb3580.txt", 0xffffffffa7fb3580ULL},
        {"0x48bb3580.Txt", 0x48bb3580ULL},
        {"0", 0},
        {"a", 0xa},
        {"0x0", 0},
        {"1.txt", 1},
        {"0x", std::nullopt},               // the prefix needs something after it
        {"", std::nullopt},
        {".txt", std::nullopt},              // not longer than 4: stays, and is not hex
        {"0x.txt", std::nullopt},
        {"1ffffffffa7fb3580", std::nullopt}, // 17 digits
        {"ffffffffa7fb358g", std::nullopt},
        {"ffff ffff", std::nullopt},
        {"-1", std::nullopt},
        {"0x0x12", std::nullopt},
        {"12.txt.txt", std::nullopt},
        {"README", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_hex_name(c.name), c.value) << c.name;
}

TEST(AddressTranslators, EachLookupMakesAFreshNamedFileThatIsNeverListed)
{
    SyntheticKernel k;
    const auto engine = k.make_engine();
    const auto dir = build_virt2phys_dir(*engine);
    EXPECT_EQ(dir->name, "virt2phys");
    EXPECT_EQ(dir->kind, vfs::NodeKind::Directory);

    const std::uint64_t va = k.init_task_va();
    const std::string plain = fmt::format("{:x}", va);
    const std::vector<std::string> spellings = {plain, "0x" + plain, fmt::format("{:X}.TXT", va),
                                                plain + ".txt"};
    std::string first;
    vfs::NodePtr previous;
    for (const std::string& name : spellings) {
        const vfs::NodePtr node = dir->find(name);
        ASSERT_TRUE(node) << name;
        EXPECT_EQ(node->name, name);
        EXPECT_EQ(node->kind, vfs::NodeKind::File);
        EXPECT_NE(node, previous);
        const std::string text = content_of(*node);
        if (first.empty())
            first = text;
        EXPECT_EQ(text, first) << name;
        previous = node;
    }
    EXPECT_NE(dir->find(plain), dir->find(plain)) << "answers are not stored";
    EXPECT_EQ(names_of(*dir), std::vector<std::string>{"README.txt"});
    for (const char* bad : {"", "0x", ".txt", "1ffffffffa7fb3580", "ffffffffzzfb3580", "README"})
        EXPECT_FALSE(dir->find(bad)) << bad;

    const vfs::NodePtr readme = dir->find("README.txt");
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme, dir->find("README.txt")) << "the README is a stored child";
    const std::string text = content_of(*readme);
    EXPECT_EQ(text.size(), 521u);
    EXPECT_EQ(text.rfind("Path-encoded address translation.\n\n/misc/virt2phys/<hex-va>[.txt]    kernel-VA → PA\n", 0),
              0u);
    EXPECT_EQ(content_of(*build_phys2virt_dir(*engine)->find("README.txt")), text);
    EXPECT_EQ(names_of(*build_phys2virt_dir(*engine)), std::vector<std::string>{"README.txt"});
}

TEST(AddressTranslators, VirtualToPhysicalNamesTheStrategyThatFoundIt)
{
    SyntheticKernel k;
    ASSERT_NE(k.layout().kaslr_phys, k.layout().kaslr_virt);
    const std::uint64_t heap = k.alloc(64);
    const std::uint64_t vmalloc = k.alloc_vmalloc(4096);
    const auto engine = k.make_engine();
    const auto dir = build_virt2phys_dir(*engine);

    struct Case {
        std::uint64_t va;
        const char* strategy;
        const char* note;
    };
    const Case cases[] = {
        {k.init_task_va(), "kernel-image", "linear: PA = VA - 0xffffffff80000000 + kaslr_phys_shift"},
        {heap, "direct-map", "linear: PA = VA - direct_map_base"},
        {vmalloc + 0x10, orvik::linux::kva_translate(*engine, vmalloc).strategy, nullptr},
    };
    for (const Case& c : cases) {
        const std::string text = content_of(*dir->find(fmt::format("0x{:x}", c.va)));
        SCOPED_TRACE(text);
        EXPECT_EQ(line_starting(text, "VA       : "), fmt::format("VA       : {:#x}", c.va));
        EXPECT_EQ(line_starting(text, "PA       : "), fmt::format("PA       : {:#x}", k.pa_of(c.va)));
        EXPECT_EQ(line_starting(text, "Strategy : "), fmt::format("Strategy : {}", c.strategy));
        if (c.note != nullptr) {
            EXPECT_EQ(line_starting(text, "Notes    : "), fmt::format("Notes    : {}", c.note));
        }
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    }
    const std::string vm = content_of(*dir->find(fmt::format("{:x}", vmalloc)));
    EXPECT_NE(vm.find("Notes    : page-table walk via "), std::string::npos) << vm;

    // The kernel image maps onto physical memory by the difference of the
    // two shifts: the init_task answer is its true physical address.
    const std::string init = content_of(*dir->find(fmt::format("{:x}", k.init_task_va())));
    EXPECT_NE(init.find(fmt::format("PA       : {:#x}\n", k.init_task_pa())), std::string::npos) << init;
}

TEST(AddressTranslators, AnUnmappedAddressExplainsWhy)
{
    SyntheticKernel k;
    const auto engine = k.make_engine();
    const std::uint64_t va = SyntheticKernel::kModuleAreaStart + 0x30000000;
    ASSERT_FALSE(orvik::linux::kva_translate(*engine, va).ok);
    const std::string text = content_of(*build_virt2phys_dir(*engine)->find(fmt::format("{:x}", va)));
    const std::uint64_t image_offset = engine->kernel.image_pa(kImageBase);
    const std::string expected = fmt::format(
        "VA       : {:#x}\n"
        "PA       : (unmapped — no strategy resolved this VA)\n"
        "Strategy : unmapped\n"
        "\n"
        "Hints:\n"
        "  * Canonical kernel half starts at 0xffff800000000000.\n"
        "  * direct-map runs from direct_map_base ({:#x}) to\n"
        "    0xffffffff80000000.\n"
        "  * kernel image is 0xffffffff80000000 – 0xffffffffc0000000\n"
        "    (linear via kaslr_phys_shift = {:#x}).\n"
        "  * vmalloc / modules > 0xffffffffc0000000 (PGD walk).\n",
        va, k.layout().direct_map_base, image_offset);
    EXPECT_EQ(text, expected);
    // The shift named is the one that turns image addresses into physical ones.
    EXPECT_EQ(k.init_task_va() - kImageBase + image_offset, k.init_task_pa());
}

TEST(AddressTranslators, PhysicalToVirtualGivesTheDirectMapAndImageAliases)
{
    SyntheticKernel k; // the image starts below physical 0: kaslr_phys < kaslr_virt
    k.memory().add_gap(0x3000000, 0x1000);
    const auto engine = k.make_engine();
    const auto dir = build_phys2virt_dir(*engine);
    const std::uint64_t base = k.layout().direct_map_base;

    const std::uint64_t pa = k.init_task_pa();
    const std::string text = content_of(*dir->find(fmt::format("{:#x}.txt", pa)));
    EXPECT_EQ(text, fmt::format("PA       : {:#x}\n"
                                "direct-map  : {:#x}  (present in dump)\n"
                                "kernel-image: {:#x}\n"
                                "\n"
                                "Note: a full reverse map (vmalloc / per-process VAs) would require\n"
                                "walking every PGD on the system. That's deferred; the two aliases\n"
                                "above cover kernel data (direct-map) and kernel code (image).\n",
                                pa, base + pa, k.init_task_va()));
    EXPECT_EQ(line_starting(content_of(*dir->find(fmt::format("{:x}", k.banner_pa()))), "kernel-image: "),
              fmt::format("kernel-image: {:#x}", k.running(k.isf_address(SyntheticKernel::kLinkText) +
                                                                 SyntheticKernel::kBannerOffset)));

    const std::string hole = content_of(*dir->find("3000010"));
    EXPECT_EQ(line_starting(hole, "direct-map  : "),
              fmt::format("direct-map  : {:#x}  (not in dump's physical span)", base + 0x3000010));
    const std::string beyond = content_of(*dir->find(fmt::format("{:x}", k.layout().memory_size + 0x1000)));
    EXPECT_NE(beyond.find("(not in dump's physical span)"), std::string::npos) << beyond;
}

TEST(AddressTranslators, ImageSpanEdgesAndAnUnresolvedDirectMap)
{
    SyntheticKernel::Layout layout;
    layout.kaslr_phys = 0x2000000;
    layout.kaslr_virt = 0x600000; // the image lies 0x1a00000 above physical 0
    SyntheticKernel k(layout);
    orvik::linux::KernelContext context = k.context();
    context.direct_map_base = 0;
    const auto engine = k.make_engine(context);
    const auto dir = build_phys2virt_dir(*engine);
    const std::uint64_t start = 0x1a00000;
    ASSERT_EQ(engine->kernel.image_pa(kImageBase), start);

    struct Case {
        std::uint64_t pa;
        std::string image_line;
    };
    const Case cases[] = {
        {start, "kernel-image: 0xffffffff80000000"},
        {start - 1, "kernel-image: (PA outside image span)"},
        {start + 0x3fffffff, "kernel-image: 0xffffffffbfffffff"},
        {start + 0x40000000, "kernel-image: (PA outside image span)"},
        {0, "kernel-image: (PA outside image span)"},
    };
    const std::uint64_t reads_before = k.memory().reads();
    for (const Case& c : cases) {
        const std::string text = content_of(*dir->find(fmt::format("{:x}", c.pa)));
        EXPECT_EQ(line_starting(text, "kernel-image: "), c.image_line) << text;
        EXPECT_EQ(line_starting(text, "direct-map  : "),
                  "direct-map  : (direct_map_base unresolved — older / minimal dump)");
    }
    EXPECT_EQ(k.memory().reads(), reads_before) << "no physical read without a direct-map base";
}

// A layer of a given size whose every byte is 0x5a.
class FilledLayer : public orvik::PhysicalLayer {
public:
    explicit FilledLayer(std::uint64_t size) : size_(size) {}
    std::uint64_t max_address() const override { return size_; }
    std::uint64_t read(std::uint64_t, void* buffer, std::uint64_t length) const override
    {
        std::memset(buffer, 0x5a, length);
        return length;
    }
    const std::string& format_name() const override { return format_; }
    const std::string& source_name() const override { return source_; }

private:
    std::uint64_t size_;
    std::string format_ = "raw";
    std::string source_ = "/dumps/host.raw";
};

TEST(MemWindows, PhysicalStreamIsTheAddressSpaceWithHolesAsZeros)
{
    FakePhysical mem(1 << 20);
    std::vector<std::uint8_t> pattern(1 << 20);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
    mem.write(0, pattern.data(), pattern.size());
    mem.add_gap(0x40000, 0x2000);
    orvik::PhysRawStream stream(mem);
    EXPECT_EQ(stream.size(), 1u << 20);

    std::vector<std::uint8_t> buf(4096, 0xee);
    EXPECT_EQ(stream.read(1 << 20, buf.data(), buf.size()), 0u);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(4096, 0)) << "the buffer is zeroed even at the end";

    buf.assign(4096, 0xee);
    EXPECT_EQ(stream.read((1 << 20) - 100, buf.data(), buf.size()), 100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, pattern.end() - 100));
    EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](std::uint8_t b) { return b == 0; }));

    buf.assign(4096, 0xee);
    EXPECT_EQ(stream.read(0x40800, buf.data(), buf.size()), 4096u) << "a hole counts as delivered";
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));

    EXPECT_EQ(stream.read(0x1234, buf.data(), buf.size()), 4096u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), pattern.begin() + 0x1234));
}

TEST(MemWindows, ReadmeShowsTheLayerSeenAtStartUp)
{
    const FilledLayer layer(4ULL << 30);
    const std::string text = vfs::format_mem_readme(layer);
    EXPECT_NE(text.find("\n            Format: raw\n            Source: /dumps/host.raw\n"
                        "            Size:   4294967296 bytes (4.00 GiB)\n"),
              std::string::npos)
        << text;
    // The template is 1026 bytes; its four placeholders take 12 of them.
    EXPECT_EQ(text.size(), 1026 - 12 + std::string("raw/dumps/host.raw42949672964.00").size());
    EXPECT_EQ(text.rfind("/mem/ — raw memory windows\n\nphys.raw    entire physical address space", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(vfs::format_mem_readme(FilledLayer(3ULL << 29)).find("(1.50 GiB)"), std::string::npos);
}

TEST(MemWindows, MemAndMiscDirectoriesOverAnEngine)
{
    SyntheticKernel k;
    const auto engine = k.make_engine();

    const auto mem = vfs::build_mem_dir(*engine);
    EXPECT_EQ(mem->name, "mem");
    EXPECT_EQ(names_of(*mem), (std::vector<std::string>{"phys.raw", "kern_va.raw", "README.txt"}));
    const vfs::NodePtr phys = mem->find("phys.raw");
    const vfs::NodePtr kva = mem->find("kern_va.raw");
    EXPECT_EQ(phys->size(), k.layout().memory_size);
    EXPECT_EQ(kva->size(), 1ULL << 47);

    // The banner through both windows: at its physical address, and at its
    // running virtual address in the kernel window.
    const std::string banner = k.layout().banner;
    std::string through_phys(banner.size(), '\0');
    ASSERT_EQ(phys->read(k.banner_pa(), through_phys.data(), banner.size()), banner.size());
    EXPECT_EQ(through_phys, banner);
    const std::uint64_t banner_va = k.running(k.isf_address(SyntheticKernel::kLinkText) + SyntheticKernel::kBannerOffset);
    std::string through_va(banner.size(), '\0');
    ASSERT_EQ(kva->read(banner_va - 0xffff800000000000ULL, through_va.data(), banner.size()), banner.size());
    EXPECT_EQ(through_va, banner);

    EXPECT_EQ(content_of(*mem->find("README.txt")), vfs::format_mem_readme(*engine->layer));

    const auto misc = vfs::build_misc_dir(*engine);
    EXPECT_EQ(misc->name, "misc");
    EXPECT_EQ(names_of(*misc), (std::vector<std::string>{"virt2phys", "phys2virt", "README.txt"}));
    const std::string readme = content_of(*misc->find("README.txt"));
    EXPECT_EQ(readme.size(), 217u);
    EXPECT_EQ(readme, vfs::misc_readme());
    EXPECT_TRUE(vfs::resolve(misc, fmt::format("virt2phys/{:x}", k.init_task_va())));
    EXPECT_FALSE(vfs::resolve(misc, "virt2phys/not-hex"));
}

} // namespace
