#include "linux/system/system_ram.hpp"

#include "linux/shared_lists.hpp"
#include "linux/system/iomem.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace orvik::linux {

namespace {

// The lowest kernel address under either paging mode (the kernel half of
// 5-level paging; 4-level's starts higher): below it no kernel mapping is.
constexpr std::uint64_t kLowestKernelAddress = 0xff00000000000000ULL;
constexpr std::uint64_t kPage = 4096;
constexpr std::string_view kSystemRam = "System RAM";

// The direct map's base, when it is one: in the kernel half, below the
// kernel image.
std::uint64_t direct_map_base(const KernelView& view)
{
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    return base >= kLowestKernelAddress && base < kKernelImageBase ? base : 0;
}

// The object at `va` in the kernel image, placed page by page through the
// kernel reader's translation (the image is linear, but the page tables
// are not asked to be).
RamPlace place_in_image(const KernelView& view, const SystemRam& ram, std::uint64_t va, std::uint64_t length)
{
    for (std::uint64_t at = va, end = va + length; at < end; at = (at & ~(kPage - 1)) + kPage) {
        const KvaTranslation placed = kva_translate(view, at);
        if (!placed.ok)
            return RamPlace::Unknown;
        const std::uint64_t piece = std::min(end, (at & ~(kPage - 1)) + kPage) - at;
        if (!ram.holds(placed.pa, piece))
            return RamPlace::NotInRam;
    }
    return RamPlace::InRam;
}

} // namespace

bool SystemRam::holds(std::uint64_t pa, std::uint64_t length) const
{
    const std::uint64_t last = pa + std::max<std::uint64_t>(length, 1) - 1;
    if (last < pa)
        return false;
    // The range that starts last at or below pa.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), pa,
                                        [](std::uint64_t at, const Range& r) { return at < r.start; });
    return after != ranges.begin() && std::prev(after)->end >= last;
}

SystemRam system_ram_of(const IomemTree& tree)
{
    SystemRam ram;
    if (!tree.problem.empty()) {
        ram.problem = "the iomem tree could not be read: " + tree.problem;
        return ram;
    }
    if (!tree.cuts.empty()) {
        ram.problem = fmt::format("the walk of the iomem tree was cut ({})", tree.cuts.front());
        return ram;
    }
    for (const IomemResource& r : tree.resources) {
        if (r.name.empty()) {
            ram.problem = fmt::format("the name of the iomem resource {:#x}-{:#x} could not be read", r.start, r.end);
            return ram;
        }
        if (r.name.starts_with(kSystemRam))
            ram.ranges.push_back({r.start, r.end});
    }
    if (ram.ranges.empty()) {
        ram.problem = "the iomem tree names no System RAM";
        return ram;
    }
    std::sort(ram.ranges.begin(), ram.ranges.end(),
              [](const SystemRam::Range& a, const SystemRam::Range& b) { return a.start < b.start; });
    std::vector<SystemRam::Range> merged;
    for (const SystemRam::Range& r : ram.ranges) {
        if (!merged.empty() && (r.start <= merged.back().end || r.start - merged.back().end == 1))
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    ram.ranges = std::move(merged);
    return ram;
}

SystemRam read_system_ram(const KernelView& view)
{
    SystemRam ram = system_ram_of(collect_iomem(view));
    if (!ram.sound())
        return ram;
    // The kernel's own tasks lie in its RAM: ranges (or a direct map) that
    // put one outside were not read as the machine has them.
    const std::optional<StructLayout> task = find_layout(view, "task_struct");
    const std::uint64_t size = task ? task->size() : 1;
    std::vector<std::uint64_t> tasks;
    if (view.kernel && view.kernel->init_task_va != 0)
        tasks.push_back(view.kernel->init_task_va);
    if (view.processes)
        for (const Process& p : *view.processes)
            tasks.push_back(p.task_va);
    std::uint64_t outside = 0, first = 0;
    for (const std::uint64_t va : tasks)
        if (place_kernel_object(view, ram, va, size) == RamPlace::NotInRam && outside++ == 0)
            first = va;
    if (outside != 0)
        ram.problem = fmt::format("{} of the kernel's own tasks (the first at {:#x}) lie outside the System RAM "
                                  "the iomem tree names",
                                  outside, first);
    return ram;
}

std::shared_ptr<const SystemRam> shared_system_ram(const KernelView& view)
{
    return shared_or_built<SystemRam>(view.shared, [&] { return read_system_ram(view); });
}

RamPlace place_kernel_object(const KernelView& view, const SystemRam& ram, std::uint64_t va, std::uint64_t length)
{
    if (!ram.sound())
        return RamPlace::Unknown;
    length = std::max<std::uint64_t>(length, 1);
    if (va >= kKernelImageBase && va < kModulesStart)
        return place_in_image(view, ram, va, length);
    if (va < kLowestKernelAddress || va >= kModulesStart)
        return RamPlace::NotInRam;
    const std::uint64_t base = direct_map_base(view);
    if (base == 0)
        return RamPlace::Unknown;
    // Below the direct map (its guard hole, the LDT remap), or placed past
    // its end (the vmalloc and vmemmap areas lie there): in no RAM range.
    if (va < base)
        return RamPlace::NotInRam;
    return ram.holds(va - base, length) ? RamPlace::InRam : RamPlace::NotInRam;
}

} // namespace orvik::linux
