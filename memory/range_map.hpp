#pragma once
// Private helper of the dump formats (LiME, AVML, ELF core): a table of
// captured physical ranges, sorted by start, and the one walk that splits a
// read window into the pieces those ranges back.
//
// Each range carries a `where` value that means what its format wants: the
// file offset of the range's first byte (LiME, ELF core) or the number of
// the frame that decodes to it (AVML).
//
// Lookup rule (ELF cores and AVML files may hold overlapping ranges; for
// the ordered, non-overlapping tables of LiME it is the same as a plain
// walk): an address is read from the range that covers it and starts last;
// of two covering ranges with the same start, the later one in the given
// order. A shorter range inside a longer one therefore never hides the
// longer one past its own end. The rule is resolved once, at construction,
// into a table of disjoint pieces (at most twice as many as ranges), so
// locating a piece is one binary search; nothing is done per byte.
//
// Every address that two ranges back is remembered (up to kMaxOverlaps
// stretches) with the range chosen and one range it hid, so that the format
// can compare their bytes and report where they differ.
//
// All arithmetic is overflow-safe: a range never reaches past 2^64, and a
// window that would run past 2^64 is cut there (the rest stays unbacked).

#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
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

// One stretch of addresses that two ranges back (indexes into ranges()).
struct RangeOverlap {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::size_t chosen = 0; // the range reads take these bytes from
    std::size_t hidden = 0; // another range that holds them
};

class RangeMap {
public:
    // Overlapping stretches remembered; more are only counted.
    static constexpr std::size_t kMaxOverlaps = 4096;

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
        resolve();
    }

    const std::vector<MappedRange>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }

    // One past the highest backed address (saturated at 2^64 − 1).
    std::uint64_t end() const { return end_; }

    // Stretches that two ranges back, ascending; at most kMaxOverlaps.
    const std::vector<RangeOverlap>& overlaps() const { return overlaps_; }
    // All such stretches, the ones not kept included.
    std::uint64_t overlap_count() const { return overlap_count_; }

    // Calls fn(range, offset_in_range, offset_in_window, count) for every
    // backed piece of the window [address, address + length), in ascending
    // order and without overlap. Bytes of the window not passed to `fn` are
    // not backed by any range.
    template <typename Fn>
    void for_each_piece(std::uint64_t address, std::uint64_t length, Fn&& fn) const
    {
        if (pieces_.empty() || length == 0)
            return;
        std::uint64_t remaining = std::min(length, room_above(address));
        std::uint64_t cursor = address;
        std::uint64_t done = 0;
        // The piece with the highest start at or below the cursor; pieces
        // are disjoint, so it is the only one that can hold the cursor.
        auto next = std::upper_bound(pieces_.begin(), pieces_.end(), cursor,
                                     [](std::uint64_t c, const Piece& p) { return c < p.start; });
        while (remaining != 0) {
            std::uint64_t step = 0;
            if (next != pieces_.begin()) {
                const Piece& p = *(next - 1);
                const std::uint64_t into = cursor - p.start;
                if (into < p.length) {
                    step = std::min(p.length - into, remaining);
                    fn(ranges_[p.range], p.into + into, done, step);
                }
            }
            if (step == 0) {
                // A gap: up to the next piece or the end of the window.
                if (next == pieces_.end())
                    return;
                step = std::min(next->start - cursor, remaining);
            }
            cursor += step; // may reach 2^64 (0) only when remaining becomes 0
            done += step;
            remaining -= step;
            while (next != pieces_.end() && remaining != 0 && next->start <= cursor)
                ++next;
        }
    }

private:
    // A stretch of addresses all read from one range.
    struct Piece {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        std::size_t range = 0;  // index into ranges_
        std::uint64_t into = 0; // offset of `start` inside that range
    };
    using Wide = unsigned __int128;
    using Ends = std::set<std::pair<Wide, std::size_t>>;

    static Wide end_of(const MappedRange& r) { return Wide(r.start) + r.length; }

    // Sweeps the sorted ranges once with a stack of the ranges begun so far:
    // the top one that has not ended backs the cursor.
    void resolve()
    {
        std::vector<std::size_t> open;
        Ends ends; // the ranges begun, by end (those ended are dropped as the cursor passes)
        Wide cursor = 0;
        auto emit_until = [&](Wide limit) {
            while (cursor < limit) {
                while (!open.empty() && end_of(ranges_[open.back()]) <= cursor)
                    open.pop_back();
                if (open.empty()) {
                    cursor = limit;
                    return;
                }
                const std::size_t top = open.back();
                const Wide stop = std::min(end_of(ranges_[top]), limit);
                add_piece(cursor, stop, top);
                note_hidden(open, ends, cursor, stop);
                cursor = stop;
            }
        };
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            emit_until(ranges_[i].start);
            open.push_back(i);
            ends.insert({end_of(ranges_[i]), i});
        }
        emit_until(Wide(1) << 64);
    }

    void add_piece(Wide from, Wide to, std::size_t range)
    {
        const auto start = static_cast<std::uint64_t>(from);
        const auto length = static_cast<std::uint64_t>(to - from);
        const std::uint64_t into = start - ranges_[range].start;
        if (!pieces_.empty()) {
            Piece& last = pieces_.back();
            if (last.range == range && Wide(last.start) + last.length == from) {
                last.length += length;
                return;
            }
        }
        pieces_.push_back({start, length, range, into});
    }

    // Records the stretch [from, to) backed by the top of `open` where
    // another begun range still covers it. Every begun range starts at or
    // below `from`, so the others cover exactly [from, e) where e is the
    // largest end among them: the stretch is noted against the nearest
    // holder below the top (the copy a read would take without the top;
    // the look down past ranges that have ended is bounded), and what
    // reaches past that one against the holder that ends last, however
    // deep it lies. At most two notes per piece, each found in logarithmic
    // time, so a crafted table cannot make the sweep quadratic nor hide a
    // second copy behind many small ranges.
    void note_hidden(const std::vector<std::size_t>& open, Ends& ends, Wide from, Wide to)
    {
        while (!ends.empty() && ends.begin()->first <= from)
            ends.erase(ends.begin());
        const std::size_t top = open.back();
        Wide covered = from; // the stretch noted so far ends here
        constexpr std::size_t kLookDown = 16;
        const std::size_t depth = open.size();
        for (std::size_t k = 2; k <= depth && k <= kLookDown + 1; ++k) {
            const std::size_t other = open[depth - k];
            const Wide other_end = end_of(ranges_[other]);
            if (other_end <= from)
                continue;
            covered = std::min(to, other_end);
            record_overlap(from, covered, top, other);
            break;
        }
        if (covered == to)
            return;
        auto last = ends.rbegin();
        if (last != ends.rend() && last->second == top)
            ++last;
        if (last == ends.rend() || last->first <= covered)
            return;
        record_overlap(covered, std::min(to, last->first), top, last->second);
    }

    void record_overlap(Wide from, Wide to, std::size_t chosen, std::size_t hidden)
    {
        ++overlap_count_;
        if (overlaps_.size() < kMaxOverlaps)
            overlaps_.push_back({static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from), chosen,
                                 hidden});
    }

    std::vector<MappedRange> ranges_;
    std::vector<Piece> pieces_; // disjoint, ascending
    std::vector<RangeOverlap> overlaps_;
    std::uint64_t overlap_count_ = 0;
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

// Compares, for each overlap the map found, the bytes of the range chosen
// with those of the range it hid, a piece at a time, until `budget` bytes
// (summed over all overlaps) have been compared: the first differing byte
// and every 4 KiB page (by physical address) whose copies differ are noted.
// `read(range, offset_in_range, out, count)` copies bytes of one range and
// returns false when they cannot be had (then the stretch stays unchecked
// from there).
template <typename ReadRange>
PhysicalLayer::OverlapReport compare_overlaps(const RangeMap& map, ReadRange&& read, std::uint64_t budget)
{
    constexpr std::uint64_t kPieceBytes = 1ULL << 20;
    constexpr std::uint64_t kPageBytes = 4096;
    PhysicalLayer::OverlapReport report;
    report.total = map.overlap_count();
    if (map.overlaps().empty())
        return report;
    std::vector<std::uint8_t> a(kPieceBytes);
    std::vector<std::uint8_t> b(kPieceBytes);
    // The last page counted: a page that two stretches share counts once.
    std::uint64_t last_page = 0;
    bool counted = false;
    for (const RangeOverlap& o : map.overlaps()) {
        const MappedRange& chosen = map.ranges()[o.chosen];
        const MappedRange& hidden = map.ranges()[o.hidden];
        PhysicalLayer::Overlap out;
        out.start = o.start;
        out.length = o.length;
        out.chosen = PhysicalLayer::Range{chosen.start, chosen.length};
        out.hidden = PhysicalLayer::Range{hidden.start, hidden.length};
        while (out.compared < o.length && budget != 0) {
            const std::uint64_t n = std::min({o.length - out.compared, kPieceBytes, budget});
            const std::uint64_t at = o.start + out.compared;
            if (!read(chosen, at - chosen.start, a.data(), n) || !read(hidden, at - hidden.start, b.data(), n))
                break;
            budget -= n;
            // Page by page; `at + i` never passes 2^64 − 1 (ranges are cut there).
            for (std::uint64_t i = 0; i < n;) {
                const std::uint64_t step = std::min(n - i, kPageBytes - (at + i) % kPageBytes);
                if (std::memcmp(a.data() + i, b.data() + i, step) != 0) {
                    if (!out.differ) {
                        std::uint64_t k = i;
                        while (a[k] == b[k])
                            ++k;
                        out.differ = true;
                        out.first_difference = at + k;
                    }
                    // Pieces ascend, so a page seen before is the last one counted.
                    const std::uint64_t page = (at + i) / kPageBytes;
                    out.differing_pages += out.differing_pages == 0 || page != last_page ? 1 : 0;
                    report.differing_pages += !counted || page != last_page ? 1 : 0;
                    last_page = page;
                    counted = true;
                }
                i += step;
            }
            out.compared += n;
        }
        report.overlaps.push_back(out);
    }
    return report;
}

// Logs what compare_overlaps found: one line for the overlaps whose bytes
// agree, one per overlap whose bytes differ (the first few), naming the rule.
void log_overlaps(std::string_view format, const PhysicalLayer::OverlapReport& report);

} // namespace orvik::detail
