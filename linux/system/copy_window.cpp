#include "linux/system/copy_window.hpp"

#include <algorithm>

namespace orvik::linux {

namespace {

// The bytes of `stored` below `pa`; `pa` itself when none is given.
std::uint64_t stored_below(std::uint64_t pa, std::span<const PhysicalLayer::Range> stored)
{
    if (stored.empty())
        return pa;
    std::uint64_t bytes = 0;
    for (const PhysicalLayer::Range& r : stored)
        if (r.start < pa)
            bytes += std::min(r.length, pa - r.start);
    return bytes;
}

} // namespace

CopyStart bound_copy_start(std::uint64_t clock_ns, std::uint64_t clock_pa, std::uint64_t tick_ns,
                           std::span<const WrittenTime> times, std::span<const PhysicalLayer::Range> stored)
{
    CopyStart start;
    start.clock_ns = clock_ns;
    start.clock_pa = clock_pa;
    start.tick_ns = tick_ns;
    bool bounded = false;
    // The copy began no earlier than `ns` less the time the slowest copy
    // takes to read what lies below `pa`.
    const auto weigh = [&](const WrittenTime& t) {
        const std::uint64_t bytes = stored_below(t.pa, stored);
        const long double took = static_cast<long double>(bytes) * 1e9L / kSlowestCopyPace;
        const std::uint64_t began =
            took >= static_cast<long double>(t.ns) ? 0 : t.ns - static_cast<std::uint64_t>(took);
        if (!bounded || began > start.not_before_ns) {
            bounded = true;
            start.not_before_ns = began;
            start.bounded_by = t;
            start.bytes_below = bytes;
        }
    };
    weigh({clock_pa, clock_ns});
    for (const WrittenTime& t : times)
        if (t.pa < clock_pa && t.ns != 0 && t.ns < clock_ns + tick_ns)
            weigh(t);
    return start;
}

StartsBelow::StartsBelow(std::vector<WrittenTime> written) : written_(std::move(written))
{
    std::sort(written_.begin(), written_.end(), [](const WrittenTime& a, const WrittenTime& b) { return a.pa < b.pa; });
    std::uint64_t newest = 0;
    for (WrittenTime& w : written_)
        w.ns = newest = std::max(newest, w.ns);
}

std::uint64_t StartsBelow::newest_below(std::uint64_t pa) const
{
    const auto at = std::lower_bound(written_.begin(), written_.end(), pa,
                                     [](const WrittenTime& w, std::uint64_t p) { return w.pa < p; });
    return at == written_.begin() ? 0 : std::prev(at)->ns;
}

} // namespace orvik::linux
