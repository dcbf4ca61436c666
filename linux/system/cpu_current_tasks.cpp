#include "linux/system/cpu_current_tasks.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

namespace orvik::linux {

namespace {

// A per-CPU variable's address is its offset in the per-CPU section, which
// starts at 0 and is not moved by KASLR; anything beyond this is not one.
constexpr std::uint64_t kPerCpuSectionMax = 16ULL << 20;

} // namespace

std::set<std::uint64_t> cpu_current_tasks(const KernelView& view)
{
    std::set<std::uint64_t> tasks;
    if (view.symbols == nullptr)
        return tasks;
    const SymbolInfo* current = view.symbols->find_symbol("current_task");
    const KRead<std::uint64_t> offsets = symbol_address(view, "__per_cpu_offset");
    const KRead<std::uint64_t> cpus_at = symbol_address(view, "nr_cpu_ids");
    if (current == nullptr || current->address >= kPerCpuSectionMax || !offsets || !cpus_at)
        return tasks;
    const std::optional<std::uint32_t> cpus = kva_read_u32(view, *cpus_at);
    if (!cpus || *cpus == 0 || *cpus > kMaxCpusRead)
        return tasks;
    for (std::uint32_t cpu = 0; cpu < *cpus; ++cpu) {
        const std::optional<std::uint64_t> area = kva_read_u64(view, *offsets + 8ULL * cpu);
        if (!area)
            continue;
        const std::optional<std::uint64_t> task = kva_read_u64(view, *area + current->address);
        if (task && *task != 0)
            tasks.insert(*task);
    }
    return tasks;
}

} // namespace orvik::linux
