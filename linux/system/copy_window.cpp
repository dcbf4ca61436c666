#include "linux/system/copy_window.hpp"

namespace orvik::linux {

CopyStart bound_copy_start(std::uint64_t clock_ns, std::uint64_t clock_pa, std::uint64_t tick_ns,
                           std::span<const WrittenTime> times)
{
    const std::uint64_t latest = clock_ns + tick_ns;
    // The fastest pace, bytes per ns, kept as the fraction bytes / ns.
    std::uint64_t best_bytes = 0;
    std::uint64_t best_ns = 1;
    std::uint64_t paced_by = 0;
    for (const WrittenTime& t : times) {
        if (t.pa >= clock_pa || t.ns == 0 || t.ns >= latest)
            continue;
        const std::uint64_t bytes = clock_pa - t.pa;
        const std::uint64_t ns = latest - t.ns;
        // bytes / ns > best_bytes / best_ns, without overflow: both sides
        // below 2^64 as long double.
        if (best_bytes == 0 || static_cast<long double>(bytes) * best_ns > static_cast<long double>(best_bytes) * ns) {
            best_bytes = bytes;
            best_ns = ns;
            paced_by = t.pa;
        }
    }
    // The time to read [0, clock_pa) at the slowest pace, and at the pace
    // the start times show, slackened.
    long double took = static_cast<long double>(clock_pa) * 1e9L / kSlowestCopyPace;
    CopyStart start;
    if (best_bytes != 0) {
        const long double paced = static_cast<long double>(clock_pa) * best_ns / best_bytes * kPaceSlack;
        if (paced < took) {
            took = paced;
            start.paced_by_pa = paced_by;
        }
    }
    start.clock_ns = clock_ns;
    start.clock_pa = clock_pa;
    start.not_before_ns = took >= static_cast<long double>(clock_ns) ? 0 : clock_ns - static_cast<std::uint64_t>(took);
    return start;
}

} // namespace orvik::linux
