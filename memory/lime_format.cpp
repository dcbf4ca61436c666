// LiME version 1 dumps: segments of a 32-byte header and the
// raw bytes of one physical range, validated strictly at opening. Segments
// out of order or over memory an earlier one holds are read by the rule of
// overlapping ranges, and differing copies are reported.
#include "base/byte_order.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "memory/range_map.hpp"

#include <cstring>
#include <exception>

namespace orvik {
namespace {

constexpr std::uint32_t kLimeMagic = 0x4C694D45;
constexpr std::uint64_t kHeaderSize = 32;

// Bytes of overlapping segments compared at opening.
constexpr std::uint64_t kOverlapCompareBytes = 64ull << 20;

class LimePhysical final : public PhysicalLayer {
public:
    LimePhysical(std::unique_ptr<MemorySource> source, std::vector<detail::MappedRange> segments)
        : source_(std::move(source)), segments_(std::move(segments)), source_name_(source_->name()),
          max_address_(segments_.end())
    {
        // A writer normally lays segments out in ascending order without
        // overlap; one that repeats memory is read by the map's rule, and
        // where the copies differ is reported.
        overlaps_ = detail::compare_overlaps(
            segments_,
            [this](const detail::MappedRange& r, std::uint64_t into, std::uint8_t* out, std::uint64_t n) {
                try {
                    return source_->read(r.where + into, out, n) == n;
                } catch (const std::exception&) {
                    return false; // unreadable: the stretch stays unchecked
                }
            },
            kOverlapCompareBytes);
        detail::log_overlaps("LiME", overlaps_);
    }

    std::uint64_t max_address() const override { return max_address_; }
    const std::string& format_name() const override { return format_name_; }
    const std::string& source_name() const override { return source_name_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        return detail::read_file_mapped(segments_, *source_, address, buffer, length);
    }

    std::vector<Range> ranges() const override
    {
        std::vector<Range> out;
        out.reserve(segments_.ranges().size());
        for (const auto& s : segments_.ranges())
            out.push_back(Range{s.start, s.length});
        return out;
    }

    OverlapReport overlaps() const override { return overlaps_; }

private:
    std::unique_ptr<MemorySource> source_;
    detail::RangeMap segments_;
    std::string format_name_ = "lime";
    std::string source_name_;
    std::uint64_t max_address_ = 0;
    OverlapReport overlaps_;
};

} // namespace

std::unique_ptr<PhysicalLayer> open_lime_physical(std::unique_ptr<MemorySource> source)
{
    const std::uint64_t size = source->size();
    std::vector<detail::MappedRange> segments;
    std::uint64_t pos = 0;
    while (size >= kHeaderSize && pos <= size - kHeaderSize) {
        std::uint8_t h[kHeaderSize];
        if (source->read(pos, h, kHeaderSize) < kHeaderSize)
            throw_error("LiME: short read for header at {:#x}", pos);
        const std::uint32_t magic = le32(h);
        if (magic != kLimeMagic)
            throw_error("LiME: bad magic {:#x} at offset {:#x}", magic, pos);
        const std::uint32_t version = le32(h + 4);
        if (version != 1)
            throw_error("LiME: unsupported version {} at offset {:#x}", version, pos);
        const std::uint64_t start = le64(h + 8);
        const std::uint64_t end = le64(h + 16);
        if (end < start)
            throw_error("LiME: bad range {:#x}-{:#x}", start, end);
        // The length is end − start + 1, which is 2^64 for the full space.
        const unsigned __int128 length = static_cast<unsigned __int128>(end - start) + 1;
        const std::uint64_t left = size - pos - kHeaderSize;
        if (length > left)
            throw_error("LiME: truncated segment {} at offset {:#x}: PA range {:#x}-{:#x} needs {:#x} bytes, "
                        "but file has only {:#x} bytes remaining",
                        segments.size(), pos, start, end, length, left);
        const auto len64 = static_cast<std::uint64_t>(length);
        segments.push_back({start, len64, pos + kHeaderSize});
        pos += kHeaderSize + len64;
    }
    if (pos != size)
        throw_error("LiME: trailing partial header/data at offset {:#x} ({:#x} byte file)", pos, size);
    if (segments.empty())
        throw_error("LiME: no segments");
    auto layer = std::make_unique<LimePhysical>(std::move(source), std::move(segments));
    log::info("LiME: {} segments, max PA = {:#x}", layer->ranges().size(), layer->max_address());
    return layer;
}

} // namespace orvik
