#include "vfs/mem_tree.hpp"

#include "memory/kern_va_stream.hpp"
#include "memory/physical_layer.hpp"
#include "vfs/engine.hpp"
#include "vfs/phys_raw_stream.hpp"

#include <fmt/format.h>

namespace orvik::vfs {

namespace {

constexpr const char* kMemReadmeTemplate =
    "/mem/ — raw memory windows\n"
    "\n"
    "phys.raw    entire physical address space of the dump\n"
    "            Format: {}\n"
    "            Source: {}\n"
    "            Size:   {} bytes ({:.2f} GiB)\n"
    "            Holes / unmapped regions are zero-filled.\n"
    "            Open in HxD / FTK Imager / dd; safe concurrent reads.\n"
    "\n"
    "kern_va.raw 128 TiB sparse view of the canonical kernel half.\n"
    "            File-offset 0  →  VA 0xffff_8000_0000_0000\n"
    "            File-offset 2^47 (end)  →  VA 0xffff_ffff_ffff_ffff\n"
    "            Coverage:\n"
    "              * direct-map / physmap (linear; subtract direct_map_base)\n"
    "              * kernel image          (linear; apply kaslr_phys_shift)\n"
    "              * vmalloc / modules     (PGD-walked via init_mm.pgd)\n"
    "            Reads are 4-KiB-granular; pages that don't resolve\n"
    "            come back as zeros (sparse-file semantics).\n"
    "            DO NOT try to read it end-to-end — only the actually-\n"
    "            mapped pages are interesting. Use this for poking at\n"
    "            specific kernel symbols by VA, not bulk extraction.\n";

const FileCost kPlainCost{1, 0, 0};

} // namespace

std::string format_mem_readme(const PhysicalLayer& layer)
{
    const std::uint64_t size = layer.max_address();
    return fmt::format(fmt::runtime(kMemReadmeTemplate), layer.format_name(), layer.source_name(),
                       size, static_cast<double>(size) / static_cast<double>(1ULL << 30));
}

std::shared_ptr<DirNode> build_mem_dir(const Engine& engine)
{
    auto dir = std::make_shared<DirNode>("mem");
    dir->add(std::make_shared<StreamFileNode>("phys.raw", std::make_shared<PhysRawStream>(*engine.layer)));
    dir->add(std::make_shared<StreamFileNode>("kern_va.raw",
                                              std::make_shared<linux::KernVaRawStream>(engine.view())));
    // The layer is asked once, now; the README keeps what it said.
    std::string text = format_mem_readme(*engine.layer);
    Bytes readme(text.begin(), text.end());
    dir->add(std::make_shared<LazyFileNode>(
        "README.txt", [readme = std::move(readme)] { return readme; }, kPlainCost));
    return dir;
}

} // namespace orvik::vfs
