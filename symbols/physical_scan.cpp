#include "symbols/physical_scan.hpp"

#include "base/error.hpp"
#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik {
namespace {

constexpr std::size_t kMaxLookahead = 1U << 20;

// The first occurrence of `pattern` starting at an offset in [from, last]
// of `hay`, where last + pattern.size() <= the bytes available; `npos` when
// there is none. Candidates are filtered 16 positions at a time on the
// pattern's first and last bytes, then compared in full.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::size_t find_pattern(const std::uint8_t* hay, std::size_t from, std::size_t last,
                         std::string_view pattern)
{
    const auto* pat = reinterpret_cast<const std::uint8_t*>(pattern.data());
    const std::size_t plen = pattern.size();
    if (from > last)
        return npos;
    if (plen == 1) {
        const void* hit = std::memchr(hay + from, pat[0], last - from + 1);
        return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - hay);
    }
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(pat[0]));
    const __m128i final = _mm_set1_epi8(static_cast<char>(pat[plen - 1]));
    for (; i <= last && last - i >= 15; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + plen - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(hay + at + 1, pat + 1, plen - 2) == 0)
                return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (hay[i] == pat[0] && hay[i + plen - 1] == pat[plen - 1] &&
            std::memcmp(hay + i + 1, pat + 1, plen - 2) == 0)
            return i;
    return npos;
}

} // namespace

namespace {

// `ranges` cut to [0, max), sorted, with touching and overlapping ones
// merged; the whole space when the layer lists no range at all.
template <typename Ranges>
std::vector<std::pair<std::uint64_t, std::uint64_t>> clamp_and_merge(const PhysicalLayer& layer,
                                                                     const Ranges& ranges)
{
    const std::uint64_t max = layer.max_address();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (max == 0)
        return out;
    if (layer.ranges().empty()) {
        out.emplace_back(0, max);
        return out;
    }
    for (const auto& r : ranges) {
        if (r.length == 0 || r.start >= max)
            continue;
        out.emplace_back(r.start, r.length > max - r.start ? max : r.start + r.length);
    }
    std::sort(out.begin(), out.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& r : out) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

} // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> scan_ranges(const PhysicalLayer& layer)
{
    return clamp_and_merge(layer, layer.ranges());
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_scan_ranges(const PhysicalLayer& layer)
{
    return clamp_and_merge(layer, layer.stored_ranges());
}

std::vector<std::uint64_t> scan_window_starts(const PhysicalLayer& layer, std::uint64_t step, std::uint64_t span)
{
    std::vector<std::uint64_t> starts;
    if (step == 0)
        return starts;
    span = std::max<std::uint64_t>(span, 1);
    std::uint64_t next = 0; // lowest start not yet listed
    bool exhausted = false;
    for (const auto& [begin, end] : scan_ranges(layer)) {
        if (exhausted)
            break;
        // The lowest multiple of `step` whose window reaches past `begin`.
        std::uint64_t from = 0;
        if (begin >= span) {
            const std::uint64_t low = begin - span + 1;
            from = low / step * step;
            if (from < low)
                from = from > UINT64_MAX - step ? UINT64_MAX : from + step;
        }
        for (std::uint64_t at = std::max(from, next); at < end;) {
            if (at % step != 0)
                break; // saturated at the top of the space
            starts.push_back(at);
            if (at > UINT64_MAX - step) {
                exhausted = true;
                break;
            }
            at += step;
            next = at;
        }
    }
    return starts;
}

std::uint64_t scanned_bytes(const PhysicalLayer& layer)
{
    std::uint64_t total = 0;
    for (const auto& [begin, end] : scan_ranges(layer))
        total += end - begin;
    return total;
}

void scan_physical(const PhysicalLayer& layer, std::size_t lookahead,
                   const std::function<void(const PhysicalWindow&)>& visit)
{
    if (lookahead > kMaxLookahead)
        throw_error("physical scan: lookahead of {} bytes is too large", lookahead);
    const auto ranges = scan_ranges(layer);
    if (ranges.empty())
        return;
    // Bytes outside the stored ranges read as zeros, and no record a scan
    // looks for is all zeros: a step whose span holds no stored byte is
    // passed over without reading it.
    const auto stored = stored_scan_ranges(layer);

    const std::size_t capacity = static_cast<std::size_t>(kPhysicalScanStep) + lookahead;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);

    std::size_t ri = 0; // first range that may still touch the current step
    std::size_t si = 0; // first stored range that may still touch the current span
    std::uint64_t step = ranges.front().first / kPhysicalScanStep * kPhysicalScanStep;
    const std::uint64_t end_all = ranges.back().second;
    while (step < end_all) {
        const std::uint64_t step_end =
            step > UINT64_MAX - kPhysicalScanStep ? UINT64_MAX : step + kPhysicalScanStep;
        while (ri < ranges.size() && ranges[ri].second <= step)
            ++ri;
        if (ri == ranges.size())
            break;
        if (ranges[ri].first >= step_end) {
            // Jump over the gap to the step holding the next captured byte.
            step = ranges[ri].first / kPhysicalScanStep * kPhysicalScanStep;
            continue;
        }
        const std::uint64_t span_end =
            step_end > UINT64_MAX - lookahead ? UINT64_MAX : step_end + lookahead;
        while (si < stored.size() && stored[si].second <= step)
            ++si;
        if (si == stored.size())
            break;
        if (stored[si].first >= span_end) {
            // A hole: on to the last step whose span reaches the next stored byte.
            const std::uint64_t reach = stored[si].first - std::min<std::uint64_t>(stored[si].first, lookahead);
            step = std::max(step_end, reach / kPhysicalScanStep * kPhysicalScanStep);
            continue;
        }
        // Captured bytes of [step, step_end + lookahead): from the first
        // captured byte of the step to the last captured byte of the span.
        const std::uint64_t begin = std::max(step, ranges[ri].first);
        std::uint64_t end = begin;
        for (std::size_t k = ri; k < ranges.size() && ranges[k].first < span_end; ++k)
            end = std::max(end, std::min(ranges[k].second, span_end));
        std::uint64_t owned_end = begin;
        for (std::size_t k = ri; k < ranges.size() && ranges[k].first < step_end; ++k)
            owned_end = std::max(owned_end, std::min(ranges[k].second, step_end));

        const auto length = static_cast<std::size_t>(end - begin);
        layer.read(begin, buffer.get(), length);
        PhysicalWindow window;
        window.pa = begin;
        window.bytes = std::span<const std::uint8_t>(buffer.get(), length);
        window.owned = static_cast<std::size_t>(owned_end - begin);
        visit(window);

        if (step_end == UINT64_MAX)
            break;
        step = step_end;
    }
}

void scan_physical_patterns(const PhysicalLayer& layer, std::span<const PatternSpec> patterns,
                            const std::function<void(std::size_t which, std::uint64_t pa,
                                                     std::span<const std::uint8_t> bytes)>& visit)
{
    if (patterns.empty())
        return;
    std::size_t lookahead = 0;
    for (const PatternSpec& p : patterns) {
        if (p.pattern.empty())
            throw_error("physical scan: empty search pattern");
        lookahead = std::max(lookahead, std::max(p.context, p.pattern.size()) - 1);
    }
    scan_physical(layer, lookahead, [&](const PhysicalWindow& w) {
        const std::uint8_t* base = w.bytes.data();
        const std::size_t size = w.bytes.size();
        if (w.owned == 0)
            return;
        for (std::size_t which = 0; which < patterns.size(); ++which) {
            const std::string_view pattern = patterns[which].pattern;
            const std::size_t context = std::max(patterns[which].context, pattern.size());
            const std::size_t plen = pattern.size();
            if (size < plen)
                continue;
            // Starts owned by this window whose whole pattern is in the buffer.
            const std::size_t last = std::min(w.owned - 1, size - plen);
            for (std::size_t pos = 0;;) {
                const std::size_t at = find_pattern(base, pos, last, pattern);
                if (at == npos)
                    break;
                visit(which, w.pa + at, w.bytes.subspan(at, std::min(size - at, context)));
                pos = at + 1;
            }
        }
    });
}

void scan_physical_pattern(
    const PhysicalLayer& layer, std::string_view pattern, std::size_t context,
    const std::function<void(std::uint64_t pa, std::span<const std::uint8_t> bytes)>& visit)
{
    const PatternSpec spec{pattern, context};
    scan_physical_patterns(layer, std::span<const PatternSpec>(&spec, 1),
                           [&](std::size_t, std::uint64_t pa, std::span<const std::uint8_t> bytes) {
                               visit(pa, bytes);
                           });
}

std::vector<std::uint64_t> collect_pattern_hits(const PhysicalLayer& layer, std::string_view pattern,
                                                std::size_t limit)
{
    std::vector<std::uint64_t> hits;
    if (limit == 0)
        return hits;
    struct Full {};
    try {
        scan_physical_pattern(layer, pattern, pattern.size(),
                              [&](std::uint64_t pa, std::span<const std::uint8_t>) {
                                  hits.push_back(pa);
                                  if (hits.size() >= limit)
                                      throw Full{};
                              });
    } catch (const Full&) {
    }
    return hits;
}

} // namespace orvik
