#include "linux/system/cpu_current_tasks.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

PerCpuAreas per_cpu_areas(const KernelView& view)
{
    PerCpuAreas out;
    if (view.symbols == nullptr) {
        out.unavailable = "no symbols";
        return out;
    }
    const KRead<std::uint64_t> offsets = symbol_address(view, "__per_cpu_offset");
    const KRead<std::uint64_t> cpus_at = symbol_address(view, "nr_cpu_ids");
    if (!offsets || !cpus_at) {
        out.unavailable = fmt::format("the ISF lacks {}", !offsets ? "__per_cpu_offset" : "nr_cpu_ids");
        return out;
    }
    const std::optional<std::uint32_t> cpus = kva_read_u32(view, *cpus_at);
    if (!cpus) {
        out.unavailable = "nr_cpu_ids could not be read";
        return out;
    }
    if (*cpus == 0 || *cpus > kMaxCpusRead) {
        out.unavailable = fmt::format("nr_cpu_ids reads {}, no count of CPUs", *cpus);
        return out;
    }
    out.cpus = *cpus;
    for (std::uint32_t cpu = 0; cpu < *cpus; ++cpu) {
        if (const std::optional<std::uint64_t> area = kva_read_u64(view, *offsets + 8ULL * cpu))
            out.areas.emplace_back(cpu, *area);
        else
            out.unread.push_back(cpu);
    }
    return out;
}

std::optional<std::uint64_t> per_cpu_variable(const KernelView& view, std::string_view symbol, std::uint64_t area)
{
    if (view.symbols == nullptr)
        return std::nullopt;
    const SymbolInfo* variable = view.symbols->find_symbol(symbol);
    if (variable == nullptr || variable->address >= kPerCpuSectionMax)
        return std::nullopt;
    return area + variable->address;
}

std::set<std::uint64_t> cpu_current_tasks(const KernelView& view)
{
    std::set<std::uint64_t> tasks;
    for (const auto& [cpu, area] : per_cpu_areas(view).areas) {
        const std::optional<std::uint64_t> at = per_cpu_variable(view, "current_task", area);
        if (!at)
            break;
        const std::optional<std::uint64_t> task = kva_read_u64(view, *at);
        if (task && *task != 0)
            tasks.insert(*task);
    }
    return tasks;
}

} // namespace orvik::linux
