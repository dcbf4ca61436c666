// The log lines of the dump formats about overlapping captured ranges.
#include "base/log.hpp"
#include "memory/range_map.hpp"

namespace orvik::detail {

void log_overlaps(std::string_view format, const PhysicalLayer::OverlapReport& report)
{
    if (report.total == 0)
        return;
    constexpr std::size_t kShown = 8;
    std::uint64_t same = 0;
    std::uint64_t unchecked = 0; // no difference seen, not compared to the end
    std::size_t shown = 0;
    for (const PhysicalLayer::Overlap& o : report.overlaps) {
        if (!o.differ) {
            if (o.compared < o.length)
                ++unchecked;
            else
                ++same;
            continue;
        }
        if (shown++ >= kShown)
            continue;
        log::warn("{}: ranges {:#x}-{:#x} and {:#x}-{:#x} hold different bytes at {:#x} (overlap {:#x}-{:#x}); "
                  "read from {:#x}-{:#x}: {}",
                  format, o.chosen.start, o.chosen.start + o.chosen.length, o.hidden.start,
                  o.hidden.start + o.hidden.length, o.first_difference, o.start, o.start + o.length,
                  o.chosen.start, o.chosen.start + o.chosen.length, PhysicalLayer::kOverlapRule);
    }
    const std::uint64_t differing = report.overlaps.size() - same - unchecked;
    if (differing > kShown)
        log::warn("{}: {} more overlapping stretches hold different bytes (see /sys/mem_ranges.txt)", format,
                  differing - kShown);
    log::info("{}: {} overlapping stretch(es) of captured ranges: {} with the same bytes, {} differing ({} "
              "page(s)), {} not (fully) compared; {}",
              format, report.total, same, differing, report.differing_pages, report.not_compared(),
              PhysicalLayer::kOverlapRule);
}

} // namespace orvik::detail
