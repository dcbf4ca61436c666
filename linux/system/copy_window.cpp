#include "linux/system/copy_window.hpp"

#include "linux/system/system_ram.hpp"

#include <algorithm>

namespace orvik::linux {

namespace {

using Range = PhysicalLayer::Range;

// A stretch by its first and last byte (a range may end at the top of the
// address space, which one past its end cannot say).
struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The layer's captured ranges as ascending, disjoint spans (the whole space
// below its end when it lists none; nothing when it has no end).
std::vector<Span> captured_spans(const PhysicalLayer& layer)
{
    std::vector<Span> spans;
    for (const Range& r : layer.ranges())
        if (r.length != 0)
            spans.push_back({r.start, r.length - 1 > UINT64_MAX - r.start ? UINT64_MAX : r.start + (r.length - 1)});
    if (layer.ranges().empty() && layer.max_address() != 0)
        spans.push_back({0, layer.max_address() - 1});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        if (!merged.empty() && (s.first <= merged.back().last || s.first - merged.back().last == 1))
            merged.back().last = std::max(merged.back().last, s.last);
        else
            merged.push_back(s);
    }
    return merged;
}

// The bytes of two sets of ascending, disjoint spans that both hold.
std::vector<Span> common_spans(std::span<const Span> a, std::span<const Span> b)
{
    std::vector<Span> out;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const std::uint64_t first = std::max(a[i].first, b[j].first);
        const std::uint64_t last = std::min(a[i].last, b[j].last);
        if (first <= last)
            out.push_back({first, last});
        if (a[i].last < b[j].last)
            ++i;
        else
            ++j;
    }
    return out;
}

// Spans as ranges; one ending at the top of the space keeps its last byte
// out (a length cannot count the whole space; no time is read there).
std::vector<Range> as_ranges(std::span<const Span> spans)
{
    std::vector<Range> out;
    for (const Span& s : spans)
        if (const std::uint64_t length = s.last - s.first + (s.last == UINT64_MAX ? 0 : 1); length != 0)
            out.push_back({s.first, length});
    return out;
}

// The bytes of `ram` below `pa`; `pa` itself when it names none.
std::uint64_t ram_below(std::uint64_t pa, std::span<const Range> ram)
{
    if (ram.empty())
        return pa;
    std::uint64_t bytes = 0;
    for (const Range& r : ram)
        if (r.start < pa)
            bytes += std::min(r.length, pa - r.start);
    return bytes;
}

} // namespace

CopiedRam ram_the_copy_read(const KernelView& view)
{
    CopiedRam ram;
    if (view.layer == nullptr)
        return ram;
    const std::vector<Span> captured = captured_spans(*view.layer);
    const std::shared_ptr<const SystemRam> system = shared_system_ram(view);
    if (system->sound()) {
        std::vector<Span> named;
        for (const SystemRam::Range& r : system->ranges)
            named.push_back({r.start, r.end});
        ram.ranges = as_ranges(common_spans(named, captured));
        if (!ram.ranges.empty()) {
            ram.named = "of System RAM (as the kernel's iomem tree names it)";
            return ram;
        }
    }
    ram.ranges = as_ranges(captured);
    ram.named = system->sound() ? "the dump captured (the System RAM the kernel's iomem tree names lies outside it)"
                                : "the dump captured (the kernel's iomem tree names no System RAM soundly)";
    return ram;
}

CopyStart bound_copy_start(std::uint64_t clock_ns, std::uint64_t clock_pa, std::uint64_t tick_ns,
                           std::span<const WrittenTime> times, const CopiedRam& ram)
{
    CopyStart start;
    start.ram_named = ram.named;
    start.clock_ns = clock_ns;
    start.clock_pa = clock_pa;
    start.tick_ns = tick_ns;
    bool bounded = false;
    // The copy began no earlier than `ns` less the time the slowest copy
    // takes to read what lies below `pa`.
    const auto weigh = [&](const WrittenTime& t) {
        const std::uint64_t bytes = ram_below(t.pa, ram.ranges);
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
