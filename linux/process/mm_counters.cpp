#include "linux/process/mm_counters.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

namespace orvik::linux {

RssCounters read_rss_counters(const KernelView& view, std::uint64_t mm_va)
{
    RssCounters rss;
    const KernelObject mm(view, "mm_struct", mm_va);
    const KRead<std::uint64_t> rss_stat = mm.member_address("rss_stat");
    if (!rss_stat)
        return rss;
    // Up to 6.1: struct mm_rss_stat { atomic_long_t count[4]; }. Later: an
    // array of four percpu_counter whose `count` holds the folded value.
    std::uint64_t first = 0;
    std::uint64_t stride = 8;
    const auto old_layout = find_layout(view, "mm_rss_stat");
    const auto new_layout = find_layout(view, "percpu_counter");
    if (old_layout && old_layout->offset("count")) {
        first = *rss_stat + *old_layout->offset("count");
    } else if (new_layout && new_layout->offset("count")) {
        first = *rss_stat + *new_layout->offset("count");
        stride = new_layout->size();
        // Counters are read stride apart: the type must hold its count.
        if (stride < *new_layout->offset("count") + 8 || stride > 4096)
            return rss;
    } else {
        return rss;
    }
    const auto counter_at = [&](unsigned index) -> std::uint64_t {
        const auto value = kva_read_u64(view, first + stride * index).value_or(0);
        return static_cast<std::int64_t>(value) < 0 ? 0 : value;
    };
    rss.file = counter_at(0);
    rss.anon = counter_at(1);
    rss.shmem = counter_at(3);
    return rss;
}

} // namespace orvik::linux
