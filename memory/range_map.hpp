#pragma once
// Private helper of the dump formats (LiME, AVML, ELF core): a table of
// captured physical ranges, sorted by start, and the one walk that splits a
// read window into the pieces those ranges back.
//
// Each range carries a `where` value that means what its format wants: the
// file offset of the range's first byte (LiME, ELF core) or the number of
// the frame that decodes to it (AVML).
//
// Lookup rule (ELF cores may hold overlapping segments; for the ordered,
// non-overlapping tables of LiME and AVML it is the same as a plain walk):
// the piece at a cursor comes from the range with the highest start at or
// below the cursor; when the cursor lies past that range's end it is in a
// gap, which lasts until the next range's start. Locating a piece is one
// binary search; nothing is done per byte.
//
// All arithmetic is overflow-safe: a range never reaches past 2^64, and a
// window that would run past 2^64 is cut there (the rest stays unbacked).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace orvik::detail {

struct MappedRange {
    std::uint64_t start = 0;  // first physical address
    std::uint64_t length = 0; // bytes (never 0 inside a RangeMap)
    std::uint64_t where = 0;  // file offset or frame number
};

// Largest length a range or window beginning at `start` can have without
// running past 2^64 (2^64 − start, saturated to 2^64 − 1 when start is 0).
inline std::uint64_t room_above(std::uint64_t start)
{
    return start == 0 ? std::numeric_limits<std::uint64_t>::max()
                      : std::numeric_limits<std::uint64_t>::max() - start + 1;
}

class RangeMap {
public:
    RangeMap() = default;

    // Drops empty ranges, cuts ranges at 2^64 and sorts by start; ranges with
    // the same start keep their given order (the later one wins lookups).
    explicit RangeMap(std::vector<MappedRange> ranges)
    {
        ranges_.reserve(ranges.size());
        for (auto r : ranges) {
            r.length = std::min(r.length, room_above(r.start));
            if (r.length != 0)
                ranges_.push_back(r);
        }
        std::stable_sort(ranges_.begin(), ranges_.end(),
                         [](const MappedRange& a, const MappedRange& b) { return a.start < b.start; });
        for (const auto& r : ranges_) {
            const std::uint64_t end = r.start + r.length; // 0 means 2^64
            if (end == 0)
                end_ = std::numeric_limits<std::uint64_t>::max();
            else
                end_ = std::max(end_, end);
        }
    }

    const std::vector<MappedRange>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }

    // One past the highest backed address (saturated at 2^64 − 1).
    std::uint64_t end() const { return end_; }

    // Calls fn(range, offset_in_range, offset_in_window, count) for every
    // backed piece of the window [address, address + length), in ascending
    // order and without overlap. Bytes of the window not passed to `fn` are
    // not backed by any range.
    template <typename Fn>
    void for_each_piece(std::uint64_t address, std::uint64_t length, Fn&& fn) const
    {
        if (ranges_.empty() || length == 0)
            return;
        std::uint64_t remaining = std::min(length, room_above(address));
        std::uint64_t cursor = address;
        std::uint64_t done = 0;
        while (remaining != 0) {
            // First range starting above the cursor; the one before it (if
            // any) has the highest start at or below the cursor.
            auto next = std::upper_bound(ranges_.begin(), ranges_.end(), cursor,
                                         [](std::uint64_t c, const MappedRange& r) { return c < r.start; });
            std::uint64_t step = 0;
            if (next != ranges_.begin()) {
                const MappedRange& r = *(next - 1);
                const std::uint64_t into = cursor - r.start;
                if (into < r.length) {
                    step = std::min(r.length - into, remaining);
                    fn(r, into, done, step);
                }
            }
            if (step == 0) {
                // A gap: up to the next range or the end of the window.
                if (next == ranges_.end())
                    return;
                step = std::min(next->start - cursor, remaining);
            }
            cursor += step; // may reach 2^64 (0) only when remaining becomes 0
            done += step;
            remaining -= step;
        }
    }

private:
    std::vector<MappedRange> ranges_;
    std::uint64_t end_ = 0;
};

// The read of the LiME and ELF core layers: fills the whole buffer, copying
// each backed piece from `source` at where + offset and zeroing everything
// else (gaps, and whatever a short read of the file did not deliver).
// Returns the count of bytes the source delivered.
template <typename Source>
std::uint64_t read_file_mapped(const RangeMap& map, const Source& source, std::uint64_t address,
                               void* buffer, std::uint64_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t filled = 0; // window bytes already written, from the front
    std::uint64_t total = 0;
    map.for_each_piece(address, length,
                       [&](const MappedRange& r, std::uint64_t into, std::uint64_t at, std::uint64_t n) {
                           if (at > filled)
                               std::memset(out + filled, 0, at - filled);
                           std::uint64_t got = 0;
                           // A file offset that would wrap past 2^64 backs nothing.
                           if (into <= std::numeric_limits<std::uint64_t>::max() - r.where)
                               got = std::min<std::uint64_t>(source.read(r.where + into, out + at, n), n);
                           if (got < n)
                               std::memset(out + at + got, 0, n - got);
                           total += got;
                           filled = at + n;
                       });
    if (length > filled)
        std::memset(out + filled, 0, length - filled);
    return total;
}

} // namespace orvik::detail
