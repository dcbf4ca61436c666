#include "linux/process/vma.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "linux/process/kernel_direct_read.hpp"
#include "linux/process/maple_walk.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace orvik::linux {

namespace {

struct VmaOffsets {
    std::uint64_t vm_start = 0;
    std::uint64_t vm_end = 0;
    std::uint64_t vm_flags = 0;
    std::uint64_t vm_pgoff = 0;
    std::uint64_t vm_file = 0;
    std::uint64_t vm_next = 0; // 0: the linked list is not walked
};

struct MmOffsets {
    bool has_maple_tree = false;
    std::uint64_t mm_mt = 0;
    std::uint64_t ma_root = 0;
    std::uint64_t mmap = 0;
    std::uint64_t pgd = 0;
};

// Entries the tree walk (or links the list walk) may hand over before the
// area cap is reached; the surplus covers areas that are dropped as invalid.
constexpr std::uint64_t kMaxMapleEntries = 4 * kMaxVmas;

MmOffsets get_mm_offsets(const IsfSymbols& isf)
{
    MmOffsets offsets;
    offsets.pgd = isf.field_offset("mm_struct", "pgd");
    if (const auto mt = isf.field_offset_opt("mm_struct", "mm_mt")) {
        offsets.has_maple_tree = true;
        offsets.mm_mt = *mt;
        offsets.ma_root = isf.field_offset("maple_tree", "ma_root");
    } else {
        offsets.mmap = isf.field_offset("mm_struct", "mmap");
    }
    return offsets;
}

VmaOffsets get_vma_offsets(const IsfSymbols& isf)
{
    VmaOffsets offsets;
    offsets.vm_start = isf.field_offset("vm_area_struct", "vm_start");
    offsets.vm_end = isf.field_offset("vm_area_struct", "vm_end");
    offsets.vm_flags = isf.field_offset("vm_area_struct", "vm_flags");
    offsets.vm_pgoff = isf.field_offset("vm_area_struct", "vm_pgoff");
    offsets.vm_file = isf.field_offset("vm_area_struct", "vm_file");
    offsets.vm_next = isf.field_offset_opt("vm_area_struct", "vm_next").value_or(0);
    return offsets;
}

// Reads one vm_area_struct and appends it when its range is plausible.
void read_vma(const PhysicalLayer& layer, const KernelContext& kctx, std::uint64_t area,
              const VmaOffsets& offsets, std::vector<Vma>& out)
{
    if (out.size() >= kMaxVmas)
        return;
    const auto start = read_kernel_u64(layer, kctx, area + offsets.vm_start);
    const auto end = read_kernel_u64(layer, kctx, area + offsets.vm_end);
    if (!start || !end)
        return;
    if (*start >= *end || *end - *start > kMaxVmaSize)
        return;
    Vma vma;
    vma.start = *start;
    vma.end = *end;
    vma.flags = read_kernel_u64(layer, kctx, area + offsets.vm_flags).value_or(0);
    vma.pgoff = read_kernel_u64(layer, kctx, area + offsets.vm_pgoff).value_or(0);
    vma.file = read_kernel_u64(layer, kctx, area + offsets.vm_file).value_or(0);
    out.push_back(vma);
}

void collect_from_maple_tree(const PhysicalLayer& layer, const KernelContext& kctx,
                             std::uint64_t root, const VmaOffsets& offsets, std::vector<Vma>& out)
{
    MapleWalkLimits limits;
    limits.max_entries = kMaxMapleEntries;
    const auto read_node = [&](std::uint64_t node, MapleNode& bytes) {
        return read_kernel_direct(layer, kctx, node, bytes.data(), bytes.size());
    };
    const auto visit = [&](std::uint64_t area, std::uint64_t, std::uint64_t) {
        read_vma(layer, kctx, area, offsets, out);
        return out.size() < kMaxVmas;
    };
    const MapleWalkStats stats = walk_maple_tree(root, read_node, visit, limits);
    if (stats.unreadable != 0 || stats.revisited != 0 || stats.bad_nodes != 0 || stats.depth_capped)
        log::debug("maple: area tree {:#x}: {} nodes, {} unreadable, {} revisited, {} damaged{}", root,
                   stats.nodes, stats.unreadable, stats.revisited, stats.bad_nodes,
                   stats.depth_capped ? ", deeper than the depth cap" : "");
}

void collect_from_list(const PhysicalLayer& layer, const KernelContext& kctx, std::uint64_t first,
                       const VmaOffsets& offsets, std::vector<Vma>& out)
{
    // The cap on links bounds a list whose areas are all dropped as invalid.
    orvik::WalkOptions options;
    options.cap = kMaxMapleEntries;
    const orvik::WalkResult walk = orvik::walk_chain(
        first, [&](std::uint64_t area) { return read_kernel_u64(layer, kctx, area + offsets.vm_next); },
        [&](std::uint64_t area) {
            read_vma(layer, kctx, area, offsets, out);
            return out.size() < kMaxVmas ? orvik::WalkStep::Continue : orvik::WalkStep::Stop;
        },
        options);
    if (walk.end == orvik::WalkEnd::Revisited || walk.end == orvik::WalkEnd::Cap)
        log::debug("vma: area list at {:#x} ended ({}) after {} links", first, orvik::walk_end_name(walk.end),
                   walk.visited);
}

} // namespace

std::uint64_t resolve_user_pgd(const PhysicalLayer& layer, const IsfSymbols& isf,
                               const KernelContext& kctx, const Process& process)
{
    if (process.mm == 0)
        return 0;
    const MmOffsets offsets = get_mm_offsets(isf);
    const auto pgd = read_kernel_u64(layer, kctx, process.mm + offsets.pgd);
    if (!pgd || *pgd == 0)
        return 0;
    const std::uint64_t base = kctx.direct_map_base;
    if (base == 0 || *pgd < base || *pgd - base >= layer.max_address())
        return 0;
    return *pgd - base;
}

std::vector<Vma> enumerate_vmas(const PhysicalLayer& layer, const IsfSymbols& isf,
                                const KernelContext& kctx, const Process& process)
{
    std::vector<Vma> vmas;
    if (process.mm == 0)
        return vmas;
    const VmaOffsets offsets = get_vma_offsets(isf);
    const MmOffsets mm = get_mm_offsets(isf);

    if (mm.has_maple_tree) {
        const auto root = read_kernel_u64(layer, kctx, process.mm + mm.mm_mt + mm.ma_root);
        if (root && *root != 0)
            collect_from_maple_tree(layer, kctx, *root, offsets, vmas);
    } else if (offsets.vm_next != 0) {
        const auto first = read_kernel_u64(layer, kctx, process.mm + mm.mmap);
        if (first && *first != 0)
            collect_from_list(layer, kctx, *first, offsets, vmas);
    }

    std::sort(vmas.begin(), vmas.end(), [](const Vma& a, const Vma& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    vmas.erase(std::unique(vmas.begin(), vmas.end(),
                           [](const Vma& a, const Vma& b) { return a.start == b.start && a.end == b.end; }),
               vmas.end());
    return vmas;
}

std::vector<std::uint8_t> gen_maps(const std::vector<Vma>& vmas)
{
    fmt::memory_buffer out;
    for (const Vma& vma : vmas) {
        const char perms[5] = {
            (vma.flags & kVmaRead) ? 'r' : '-',
            (vma.flags & kVmaWrite) ? 'w' : '-',
            (vma.flags & kVmaExec) ? 'x' : '-',
            (vma.flags & kVmaMayShare) ? 's' : 'p',
            '\0',
        };
        const std::uint64_t offset = vma.file != 0 ? vma.pgoff * 4096 : 0;
        fmt::format_to(std::back_inserter(out), "{:012x}-{:012x} {} {:08x} 00:00 {:<10} {}\n", vma.start,
                       vma.end, perms, offset, 0, vma.file != 0 ? "[mapped]" : "");
    }
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

} // namespace orvik::linux
