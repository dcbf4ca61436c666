#include "symbols/neighbourhood_layer.hpp"

#include <algorithm>
#include <cstring>

namespace orvik {
namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

std::vector<Interval> merge(std::vector<Interval> in)
{
    std::vector<Interval> out;
    std::sort(in.begin(), in.end());
    for (const auto& r : in) {
        if (r.second <= r.first)
            continue;
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

class NeighbourhoodLayer final : public PhysicalLayer {
public:
    NeighbourhoodLayer(const PhysicalLayer& base, std::vector<Interval> intervals)
        : base_(base), intervals_(merge(std::move(intervals)))
    {
        const std::uint64_t max = base_.max_address();
        for (auto& r : intervals_)
            r.second = std::min(r.second, max);
        std::erase_if(intervals_, [](const Interval& r) { return r.second <= r.first; });
    }

    std::uint64_t max_address() const override { return intervals_.empty() ? 0 : intervals_.back().second; }
    const std::string& format_name() const override { return base_.format_name(); }
    const std::string& source_name() const override { return base_.source_name(); }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        const std::uint64_t end = length > UINT64_MAX - address ? UINT64_MAX : address + length;
        std::uint64_t got = 0;
        for (const auto& [lo, hi] : intervals_) {
            const std::uint64_t from = std::max(lo, address), to = std::min(hi, end);
            if (from < to)
                got += base_.read(from, out + (from - address), to - from);
        }
        return got;
    }

    std::vector<Range> ranges() const override { return clip(base_.ranges()); }
    std::vector<Range> stored_ranges() const override { return clip(base_.stored_ranges()); }

private:
    std::vector<Range> clip(const std::vector<Range>& listed) const
    {
        std::vector<Range> out;
        if (listed.empty()) {
            for (const auto& [lo, hi] : intervals_)
                out.push_back(Range{lo, hi - lo});
            return out;
        }
        for (const auto& r : listed) {
            const std::uint64_t r_end = r.length > UINT64_MAX - r.start ? UINT64_MAX : r.start + r.length;
            for (const auto& [lo, hi] : intervals_) {
                const std::uint64_t from = std::max(lo, r.start), to = std::min(hi, r_end);
                if (from < to)
                    out.push_back(Range{from, to - from});
            }
        }
        if (out.empty()) // nothing captured in the view; an empty list would mean "all"
            out.push_back(Range{0, 0});
        return out;
    }

    const PhysicalLayer& base_;
    std::vector<Interval> intervals_;
};

} // namespace

std::unique_ptr<PhysicalLayer> make_neighbourhood_layer(const PhysicalLayer& base,
                                                        std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals)
{
    return std::make_unique<NeighbourhoodLayer>(base, std::move(intervals));
}

std::pair<std::uint64_t, std::uint64_t> neighbourhood_of(std::uint64_t pa, std::uint64_t radius)
{
    constexpr std::uint64_t kAlign = 2ULL << 20;
    const std::uint64_t lo = (pa > radius ? pa - radius : 0) / kAlign * kAlign;
    const std::uint64_t hi = pa > UINT64_MAX - radius - kAlign ? UINT64_MAX : (pa + radius + kAlign - 1) / kAlign * kAlign;
    return {lo, hi};
}

} // namespace orvik
