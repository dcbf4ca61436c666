#include "linux/integrity/entropy.hpp"

#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace orvik::linux {

double shannon_entropy(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return 0.0;
    std::array<std::uint64_t, 256> counts{};
    for (const std::uint8_t b : bytes)
        ++counts[b];
    const double n = static_cast<double>(bytes.size());
    double sum = 0.0;
    for (const std::uint64_t c : counts) {
        if (c == 0)
            continue;
        const double p = static_cast<double>(c) / n;
        sum -= p * std::log2(p);
    }
    return sum;
}

std::vector<EntropyHit> scan_entropy(const KernelView& view, const Process& process, VmaWalk* walk)
{
    std::vector<EntropyHit> hits;
    const std::optional<UserMemory> memory = open_user_memory(view, process, walk);
    if (!memory)
        return hits;
    std::vector<std::uint8_t> sample(kEntropySampleBytes);
    for (const Vma& vma : memory->areas) {
        if ((vma.flags & kVmaExec) == 0 || vma.start >= vma.end)
            continue;
        const std::uint64_t want = std::min(vma.end - vma.start, kEntropySampleBytes);
        const std::uint64_t got = memory->table.read(vma.start, sample.data(), want);
        if (got == 0)
            continue;
        const std::span<const std::uint8_t> taken(sample.data(), static_cast<std::size_t>(std::min(got, want)));
        hits.push_back({vma.start, vma.end, vma.flags, vma.file == 0, shannon_entropy(taken), taken.size()});
    }
    return hits;
}

} // namespace orvik::linux
