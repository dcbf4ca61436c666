#include "vfs/v2p_misc.hpp"
#include "base/bytes.hpp"

#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_resolver.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace orvik::linux {

namespace {

const vfs::FileCost kPlainCost{1, 0, 0};

// Size of the kernel image mapping: 0xffffffff80000000 up to the modules.
constexpr std::uint64_t kImageSpan = 0x40000000ULL;

// Physical offset of the kernel image: PA = VA - 0xffffffff80000000 + this.
// The virtual and physical KASLR shifts differ, so it is their difference
// (KernelContext::image_pa), not the physical shift alone.
std::uint64_t image_phys_offset(const KernelContext& kernel)
{
    return kernel.image_pa(kKernelImageBase);
}

// Where the unmapped answer says the image is read linearly: its span when
// known, the rest of the region being the page table's to map.
std::string image_hint(const KernelContext& kernel)
{
    if (!kernel.image_span_known())
        return fmt::format("  * kernel image is 0xffffffff80000000 – 0xffffffffc0000000\n"
                           "    (linear via kaslr_phys_shift = {:#x}).\n",
                           image_phys_offset(kernel));
    return fmt::format("  * kernel image runs from _text ({:#x}) to _end ({:#x})\n"
                       "    (linear via kaslr_phys_shift = {:#x}); the rest of\n"
                       "    0xffffffff80000000 – 0xffffffffc0000000 is mapped only\n"
                       "    as the kernel's page table says.\n",
                       kernel.image_start, kernel.image_end, image_phys_offset(kernel));
}

const char* strategy_note(std::string_view strategy)
{
    if (strategy == kKvaDirectMap)
        return "linear: PA = VA - direct_map_base";
    if (strategy == kKvaKernelImage)
        return "linear: PA = VA - 0xffffffff80000000 + kaslr_phys_shift";
    if (strategy == kKvaFallbackDtb || strategy == kKvaVmallocDtb)
        return "page-table walk via the brute-force-resolved kernel DTB";
    return "page-table walk via init_mm.pgd (kernel master PGD)";
}

using Renderer = std::string (*)(const Engine&, std::uint64_t);

// A directory that answers every hexadecimal name with a fresh file.
class TranslatorDir : public vfs::DirNode {
public:
    TranslatorDir(std::string name, const Engine& engine, Renderer render)
        : DirNode(std::move(name)), engine_(&engine), render_(render)
    {
    }

    vfs::NodePtr find(std::string_view name) override
    {
        if (vfs::NodePtr stored = DirNode::find(name))
            return stored;
        const std::optional<std::uint64_t> address = parse_hex_name(name);
        if (!address)
            return nullptr;
        // Not stored: the node lives as long as whoever asked holds it.
        return std::make_shared<vfs::LazyFileNode>(
            std::string(name),
            [engine = engine_, render = render_, value = *address] {
                return to_bytes(render(*engine, value));
            },
            kPlainCost);
    }

private:
    const Engine* engine_;
    Renderer render_;
};

std::shared_ptr<vfs::DirNode> build_translator_dir(std::string name, const Engine& engine, Renderer render)
{
    auto dir = std::make_shared<TranslatorDir>(std::move(name), engine, render);
    dir->add(std::make_shared<vfs::LazyFileNode>(
        "README.txt", [] { return to_bytes(v2p_readme()); }, kPlainCost));
    return dir;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

bool ends_with_txt(std::string_view name)
{
    if (name.size() <= 4)
        return false;
    const std::string_view tail = name.substr(name.size() - 4);
    static constexpr char kTxt[] = ".txt";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kTxt[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<std::uint64_t> parse_hex_name(std::string_view name)
{
    if (ends_with_txt(name))
        name.remove_suffix(4);
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X'))
        name.remove_prefix(2);
    if (name.empty() || name.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : name) {
        if (!is_hex_digit(c))
            return std::nullopt;
        value = (value << 4) | hex_value(c);
    }
    return value;
}

std::string render_virt2phys(const Engine& engine, std::uint64_t va)
{
    const KvaTranslation t = kva_translate(engine, va);
    if (t.ok) {
        return fmt::format("VA       : {:#x}\nPA       : {:#x}\nStrategy : {}\nNotes    : {}\n", va, t.pa,
                           t.strategy, strategy_note(t.strategy));
    }
    return fmt::format(
        "VA       : {:#x}\n"
        "PA       : (unmapped — no strategy resolved this VA)\n"
        "Strategy : unmapped\n"
        "\n"
        "Hints:\n"
        "  * Canonical kernel half starts at 0xffff800000000000.\n"
        "  * direct-map runs from direct_map_base ({:#x}) to\n"
        "    0xffffffff80000000.\n"
        "{}"
        "  * vmalloc / modules > 0xffffffffc0000000 (PGD walk).\n",
        va, engine.kernel.direct_map_base, image_hint(engine.kernel));
}

std::string render_phys2virt(const Engine& engine, std::uint64_t pa)
{
    std::string out = fmt::format("PA       : {:#x}\n", pa);
    const std::uint64_t base = engine.kernel.direct_map_base;
    if (base != 0) {
        std::uint8_t byte = 0;
        const bool backed = engine.layer->read(pa, &byte, 1) == 1;
        out += fmt::format("direct-map  : {:#x}  ({})\n", pa + base,
                           backed ? "present in dump" : "not in dump's physical span");
    } else {
        out += fmt::format("direct-map  : (direct_map_base unresolved — {})\n",
                           engine.kernel.direct_map_note.empty() ? std::string("older / minimal dump")
                                                                 : engine.kernel.direct_map_note);
    }
    const std::uint64_t image_start = image_phys_offset(engine.kernel);
    // Modulo 2^64, as the shifts are: the image may start below physical 0.
    // Only the image's span is mapped linearly, when it is known.
    const std::uint64_t alias = kKernelImageBase + (pa - image_start);
    if (pa - image_start < kImageSpan && engine.kernel.in_linear_image(alias))
        out += fmt::format("kernel-image: {:#x}\n", alias);
    else
        out += "kernel-image: (PA outside image span)\n";
    out += "\nNote: a full reverse map (vmalloc / per-process VAs) would require\n"
           "walking every PGD on the system. That's deferred; the two aliases\n"
           "above cover kernel data (direct-map) and kernel code (image).\n";
    return out;
}

std::string v2p_readme()
{
    return "Path-encoded address translation.\n"
           "\n"
           "/misc/virt2phys/<hex-va>[.txt]    kernel-VA → PA\n"
           "/misc/phys2virt/<hex-pa>[.txt]    PA       → kernel-VA(s)\n"
           "\n"
           "Examples:\n"
           "  cat /misc/virt2phys/0xffffffffa7fb3580\n"
           "  cat /misc/virt2phys/ffff8a0da4210f00.txt\n"
           "  cat /misc/phys2virt/0x48bb3580\n"
           "\n"
           "Hex is parsed case-insensitively with or without `0x` prefix.\n"
           "Append `.txt` if your editor prefers a recognised extension.\n"
           "\n"
           "These directories appear empty in Explorer because every query\n"
           "is a synthesised file — type or paste the path directly.\n";
}

std::shared_ptr<vfs::DirNode> build_virt2phys_dir(const Engine& engine)
{
    return build_translator_dir("virt2phys", engine, &render_virt2phys);
}

std::shared_ptr<vfs::DirNode> build_phys2virt_dir(const Engine& engine)
{
    return build_translator_dir("phys2virt", engine, &render_phys2virt);
}

} // namespace orvik::linux
