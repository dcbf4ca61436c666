#include "symbols/kallsyms.hpp"

#include "base/byte_order.hpp"
#include "base/app_paths.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kallsyms_plausibility.hpp"
#include "symbols/physical_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The kernel's compressed symbol table, as laid out in its read-only data
// (each table starts 8-aligned, all values little-endian):
//
//   offsets, relative_base, num_syms, names, markers, [seqs_of_names],
//   token_table, token_index        (older and most current kernels)
//   num_syms, names, markers, token_table, token_index, offsets,
//   relative_base, seqs_of_names    (newest kernels)
//
// The search anchors on the token index (256 ascending u16 offsets), takes
// the token table just below it, walks the markers down from the token
// table (directly, or across the 3-byte-per-symbol seqs_of_names table),
// finds the end of the names table below the markers, the symbol count
// below the names, and the offsets and relative base near the count.

namespace orvik::linux {
namespace {

constexpr std::size_t kTokenIndexBytes = 512;
constexpr std::uint64_t kTokenWindow = 4096;
constexpr std::uint64_t kMarkerWindow = 16ULL << 20;
constexpr std::uint64_t kMaxMarkerValue = 0x3FFFFFF;
constexpr std::size_t kMinMarkers = 2;
constexpr std::size_t kMaxMarkers = 7814;
constexpr std::uint64_t kLastBatchWindow = 16384;
constexpr std::uint32_t kMaxSyms = 2000000;
constexpr std::size_t kMinDecoded = 5000;
// Bytes of alignment padding allowed on each side of the seqs_of_names table.
constexpr std::uint64_t kSeqsPadding = 7;
// Bounds on work and memory a crafted dump can cause.
constexpr std::size_t kMaxTokenIndexHits = 1U << 20;
constexpr std::size_t kMaxCandidatesExamined = 65536;
constexpr std::size_t kMaxCandidatesTried = 256;
constexpr std::size_t kMaxSeqsHypotheses = 16;
constexpr std::size_t kMaxFirstBatchWalks = 64;

// A stretch of physical memory [start, end).
struct Stretch {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// A place that looks like a token index. Only the address is kept while
// scanning; the 256 values are read again when the candidate is examined.
struct TokenIndexHit {
    std::uint64_t pa = 0;
    std::array<std::uint16_t, 256> table{};
};

struct TokenTable {
    std::uint64_t pa = 0;
    std::uint32_t size = 0;
    std::vector<std::string> tokens; // 256
};

struct MarkersResult {
    std::uint64_t markers_pa = 0;
    unsigned width = 4;
    std::vector<std::uint64_t> markers; // ascending address order; markers[0] == 0
    bool found = false;
    // Set when the markers lie below a seqs_of_names table: the bytes from
    // the markers' end to the token table.
    std::uint64_t seqs_gap = 0;
    bool seqs = false;
};

struct NamesResult {
    std::uint64_t names_pa = 0;
    std::uint64_t num_syms_pa = 0;
    std::uint32_t num_syms = 0;
    std::uint32_t names_size = 0;
    bool found = false;
};

struct OffsetsResult {
    std::uint64_t offsets_pa = 0;
    std::uint64_t relative_base_pa = 0;
    std::uint64_t relative_base = 0;
    bool seqs_skipped = false;
    std::vector<std::int32_t> offsets;
    std::vector<Stretch> holes; // parts of the offsets table the dump could not give
    bool found = false;
};

// Reads `length` bytes at `pa`; true only when the layer backs all of them.
bool read_exact(const PhysicalLayer& layer, std::uint64_t pa, std::uint8_t* out, std::uint64_t length)
{
    if (length == 0)
        return true;
    if (pa > UINT64_MAX - length)
        return false;
    return layer.read(pa, out, length) == length;
}

// Reads `length` bytes at `pa` into `out` (zeros where the dump gives
// nothing) and returns the stretches it could not give, ascending and
// merged, to 4 KiB-page precision (empty when every byte was backed).
std::vector<Stretch> read_with_holes(const PhysicalLayer& layer, std::uint64_t pa, std::uint8_t* out,
                                     std::uint64_t length)
{
    constexpr std::uint64_t kPage = 4096;
    std::vector<Stretch> holes;
    if (length == 0 || read_exact(layer, pa, out, length))
        return holes;
    if (pa > UINT64_MAX - length)
        return {Stretch{pa, UINT64_MAX}};
    const std::uint64_t end = pa + length;
    for (std::uint64_t at = pa; at < end;) {
        const std::uint64_t next = std::min(end, (at / kPage + 1) * kPage);
        if (!read_exact(layer, at, out + (at - pa), next - at)) {
            if (!holes.empty() && holes.back().end == at)
                holes.back().end = next;
            else
                holes.push_back({at, next});
        }
        at = next;
    }
    return holes;
}

// True when [start, end) meets one of `holes` (ascending).
bool meets_hole(const std::vector<Stretch>& holes, std::uint64_t start, std::uint64_t end)
{
    auto it = std::upper_bound(holes.begin(), holes.end(), start,
                               [](std::uint64_t pa, const Stretch& h) { return pa < h.end; });
    return it != holes.end() && it->start < end;
}

std::string describe_holes(const std::vector<Stretch>& holes)
{
    std::string out;
    for (std::size_t i = 0; i < holes.size() && i < 4; ++i)
        out += fmt::format("{}{:#x}-{:#x}", i == 0 ? "" : ", ", holes[i].start, holes[i].end);
    if (holes.size() > 4)
        out += fmt::format(" and {} more", holes.size() - 4);
    return out;
}

std::optional<std::uint32_t> read_u32(const PhysicalLayer& layer, std::uint64_t pa)
{
    std::uint8_t b[4];
    if (!read_exact(layer, pa, b, 4))
        return std::nullopt;
    return le32(b);
}

// One names-table entry starting at `pos` of a buffer of `size` bytes:
// where its data starts and its length; nothing when the entry is invalid
// (zero length, or a two-byte length cut by the end).
struct EntryHeader {
    std::size_t data = 0;
    std::size_t length = 0;
};

std::optional<EntryHeader> entry_header(const std::uint8_t* buf, std::size_t size, std::size_t pos)
{
    if (pos >= size)
        return std::nullopt;
    const std::uint8_t b0 = buf[pos];
    if (b0 < 0x80) {
        if (b0 == 0)
            return std::nullopt;
        return EntryHeader{pos + 1, b0};
    }
    if (pos + 1 >= size)
        return std::nullopt;
    const std::size_t len = static_cast<std::size_t>(b0 & 0x7F) | static_cast<std::size_t>(buf[pos + 1]) << 7;
    if (len == 0)
        return std::nullopt;
    return EntryHeader{pos + 2, len};
}

// ---- 1. token index candidates -------------------------------------------

bool looks_like_token_index(const std::uint8_t* p)
{
    if (le16(p) != 0)
        return false;
    const std::uint16_t last = le16(p + 510);
    if (last < 256 || last > 4095)
        return false;
    unsigned wide_steps = 0;
    std::uint16_t prev = 0;
    for (std::size_t i = 1; i < 256; ++i) {
        const std::uint16_t v = le16(p + 2 * i);
        if (v < prev || v - prev > 40)
            return false;
        if (v - prev >= 2)
            ++wide_steps;
        prev = v;
    }
    return wide_steps >= 200;
}

std::vector<std::uint64_t> scan_token_index(const PhysicalLayer& layer)
{
    log::debug("kallsyms: scanning {:.1f} MB for kallsyms_token_index...",
               static_cast<double>(layer.max_address()) / 1048576.0);
    std::vector<std::uint64_t> hits;
    scan_physical(layer, kTokenIndexBytes - 1, [&](const PhysicalWindow& w) {
        const std::uint8_t* base = w.bytes.data();
        const std::size_t size = w.bytes.size();
        if (size < kTokenIndexBytes)
            return;
        const std::size_t last = std::min(w.owned - 1, size - kTokenIndexBytes);
        const auto consider = [&](std::size_t o) {
            if (hits.size() < kMaxTokenIndexHits && looks_like_token_index(base + o))
                hits.push_back(w.pa + o);
        };
        // Even physical addresses only.
        std::size_t o = w.pa & 1U;
#if defined(__SSE2__)
        // Eight positions at a time: t[0] == 0 and 256 <= t[255] <= 4095.
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_set1_epi16(255);
        const __m128i high = _mm_set1_epi16(4095);
        for (; o <= last && last - o >= 14; o += 16) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + o));
            const __m128i final = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + o + 510));
            const __m128i ok = _mm_andnot_si128(
                _mm_cmpeq_epi16(_mm_subs_epu16(final, low), zero),
                _mm_and_si128(_mm_cmpeq_epi16(first, zero),
                              _mm_cmpeq_epi16(_mm_subs_epu16(final, high), zero)));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0x5555U;
            while (mask != 0) {
                consider(o + static_cast<std::size_t>(__builtin_ctz(mask)));
                mask &= mask - 1;
            }
        }
#endif
        for (; o <= last; o += 2) {
            if (base[o] != 0 || base[o + 1] != 0)
                continue;
            const std::uint8_t hi = base[o + 511];
            if (hi == 0 || hi > 0x0F)
                continue;
            consider(o);
        }
    });
    log::debug("kallsyms: {} token_index candidate(s)", hits.size());
    return hits;
}

int alignment_class(std::uint64_t pa)
{
    if (pa % 16 == 0)
        return 0;
    if (pa % 8 == 0)
        return 1;
    if (pa % 4 == 0)
        return 2;
    return 3;
}

// ---- A. token table -------------------------------------------------------

bool is_symbol_char(std::uint8_t c)
{
    return c == ' ' || c == '$' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<TokenTable> find_token_table(const PhysicalLayer& layer, const TokenIndexHit& hit)
{
    if (hit.pa < kTokenWindow)
        return std::nullopt;
    std::uint8_t window[kTokenWindow];
    if (!read_exact(layer, hit.pa - kTokenWindow, window, kTokenWindow))
        return std::nullopt;
    if (window[kTokenWindow - 1] != 0)
        return std::nullopt;
    const auto& t = hit.table;
    for (std::uint64_t len = t[255] + 1U; len <= kTokenWindow; ++len) {
        if ((hit.pa - len) % 8 != 0)
            continue;
        const std::uint64_t start = kTokenWindow - len;
        bool ok = true;
        for (std::size_t k = 1; k < 256 && ok; ++k) {
            const std::uint64_t at = start + t[k];
            ok = at != 0 && window[at - 1] == 0;
        }
        if (!ok)
            continue;
        std::size_t nonzero = 0, good = 0;
        for (std::uint64_t i = start; i < kTokenWindow; ++i) {
            if (window[i] == 0)
                continue;
            ++nonzero;
            if (is_symbol_char(window[i]))
                ++good;
        }
        if (nonzero == 0 || 10 * good < 9 * nonzero)
            continue;

        TokenTable table;
        table.pa = hit.pa - len;
        table.size = static_cast<std::uint32_t>(len);
        table.tokens.resize(256);
        for (std::size_t k = 0; k < 256; ++k) {
            const std::uint64_t from = start + t[k];
            std::uint64_t to;
            if (k < 255)
                to = t[k] >= t[k + 1] ? from : start + t[k + 1] - 1;
            else
                to = kTokenWindow - 1;
            // A token ends at its NUL, as the kernel reads it: the table's
            // alignment padding after the last token is not part of it.
            if (to > from) {
                const auto* text = reinterpret_cast<const char*>(window + from);
                table.tokens[k].assign(text, strnlen(text, to - from));
            }
        }
        log::debug("kallsyms: token_index candidate @ PA {:#x}; token_table @ PA {:#x} (size {} B), "
                   "sample tokens: '{}' '{}' '{}' '{}' '{}'",
                   hit.pa, table.pa, len, table.tokens[1], table.tokens[2], table.tokens[3],
                   table.tokens[4], table.tokens[5]);
        return table;
    }
    return std::nullopt;
}

// ---- B. markers -----------------------------------------------------------

// Bytes below the token table, read once per candidate: [lo, lo + size),
// and the stretches of them the dump could not give.
struct MarkerArea {
    std::uint64_t lo = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<Stretch> holes; // ascending
};

// The 16 MiB below `top` (everything below it when there is less). Nothing
// when the 8 bytes just below `top` are not captured. Stretches of the
// window the dump cannot give (a frame failing its checksum, a hole between
// ranges) are kept apart: no marker walk reads a value in them or runs
// across them, while the bytes on both sides stay searchable (a lost frame
// inside the seqs_of_names table between the markers and the token table
// costs nothing).
std::optional<MarkerArea> read_marker_area(const PhysicalLayer& layer, std::uint64_t top)
{
    if (top < 8)
        return std::nullopt;
    std::uint8_t probe[8];
    if (!read_exact(layer, top - 8, probe, sizeof probe))
        return std::nullopt;
    MarkerArea area;
    area.lo = top - 8 > kMarkerWindow ? top - kMarkerWindow : 0;
    area.bytes.assign(static_cast<std::size_t>(top - area.lo), 0);
    area.holes = read_with_holes(layer, area.lo, area.bytes.data(), area.bytes.size());
    return area;
}

// Marker walks from many starting points below one top at once. A walk
// reads `width`-byte values down from its start: one zero may come first,
// then a non-zero value, then strictly smaller ones down to marker 0. For
// each slot below `top` (slot 0 just below it) the table holds the values a
// walk whose first non-zero value is that slot reads, its closing zero
// included, or 0 when such a walk fails. It is filled in one pass from the
// bottom, each slot from the one below it, so trying every starting point
// costs as much as reading the slots once: a long descending run (an
// offsets table read backwards) cannot make the search quadratic.
class MarkerRuns {
public:
    // The slots `starts` + kMaxMarkers + 1 deep below `top` (fewer when the
    // area ends first): a walk from any of the first `starts` slots that
    // runs deeper would be longer than kMaxMarkers and fail anyway.
    MarkerRuns(const MarkerArea& area, std::uint64_t top, unsigned width, std::uint64_t starts)
        : area_(area), top_(top), width_(width)
    {
        if (top < area.lo || top - area.lo > area.bytes.size())
            return;
        const std::uint64_t depth = std::min<std::uint64_t>((top - area.lo) / width, starts + kMaxMarkers + 1);
        runs_.assign(static_cast<std::size_t>(depth), 0);
        unreadable_.assign(runs_.size(), false);
        for (const Stretch& h : area.holes) {
            // Slot j holds [top - width (j + 1), top - width j).
            if (h.start >= top)
                continue;
            const std::uint64_t first = h.end >= top ? 0 : (top - h.end) / width;
            const std::uint64_t last = (top - h.start + width - 1) / width; // one past
            for (std::uint64_t j = first; j < last && j < runs_.size(); ++j)
                unreadable_[static_cast<std::size_t>(j)] = true;
        }
        for (std::size_t j = runs_.size(); j-- > 0;) {
            if (unreadable_[j])
                continue; // neither a marker nor the zero that ends them
            const std::uint64_t v = value(j);
            if (v == 0)
                runs_[j] = 1;
            else if (v <= kMaxMarkerValue && j + 1 < runs_.size() && runs_[j + 1] != 0 && value(j + 1) < v)
                runs_[j] = std::min<std::uint32_t>(runs_[j + 1] + 1, kMaxMarkers + 1);
        }
    }

    // Slots read to fill the table.
    std::uint64_t slots() const { return runs_.size(); }

    // The walk that starts `skip` slots below `top`: where its markers start
    // and how many there are (0 when it fails). Cheap; markers() reads them.
    struct Walk {
        std::uint64_t markers_pa = 0;
        std::size_t first = 0; // slot of the highest marker
        std::size_t count = 0;
    };
    Walk walk(std::uint64_t skip) const
    {
        Walk w;
        std::size_t j = static_cast<std::size_t>(skip);
        if (j < runs_.size() && !unreadable_[j] && value(j) == 0)
            ++j; // one zero of padding above the markers
        if (j >= runs_.size() || runs_[j] < kMinMarkers || runs_[j] > kMaxMarkers)
            return w;
        w.first = j;
        w.count = runs_[j];
        w.markers_pa = top_ - static_cast<std::uint64_t>(width_) * (j + w.count);
        return w;
    }

    MarkersResult markers(const Walk& w) const
    {
        MarkersResult r;
        r.width = width_;
        if (w.count == 0)
            return r;
        r.markers.reserve(w.count);
        for (std::size_t i = w.count; i-- > 0;)
            r.markers.push_back(value(w.first + i));
        r.markers_pa = w.markers_pa;
        r.found = true;
        return r;
    }

private:
    std::uint64_t value(std::size_t slot) const
    {
        const std::uint64_t at = (top_ - area_.lo) - static_cast<std::uint64_t>(width_) * (slot + 1);
        const std::uint8_t* p = area_.bytes.data() + at;
        return width_ == 4 ? le32(p) : le64(p);
    }

    const MarkerArea& area_;
    std::uint64_t top_ = 0;
    unsigned width_ = 4;
    std::vector<std::uint32_t> runs_;
    std::vector<bool> unreadable_; // per slot: the dump could not give it
};

void log_markers(const MarkersResult& m)
{
    log::debug("kallsyms.markers: {} layout — {} entries, last = {:#x}", m.width == 4 ? "u32" : "u64",
               m.markers.size(), m.markers.back());
}

// The marker layouts worth a names search, in the order to try them: u32
// directly below the token table, u64 likewise, then u32 below a
// seqs_of_names table (3 bytes per symbol plus padding), nearest first.
std::vector<MarkersResult> find_markers(const MarkerArea& area, std::uint64_t token_table_pa,
                                        std::uint64_t& slots_read)
{
    std::vector<MarkersResult> out;
    for (unsigned width : {4U, 8U}) {
        const std::uint64_t top = (token_table_pa + width - 1) / width * width;
        const MarkerRuns runs(area, top, width, 1);
        slots_read += runs.slots();
        auto m = runs.markers(runs.walk(0));
        if (m.found) {
            log_markers(m);
            out.push_back(std::move(m));
        }
    }
    const std::uint64_t top0 = token_table_pa / 4 * 4;
    const std::uint64_t max_gap = 3ULL * kMaxSyms + 2 * kSeqsPadding;
    const MarkerRuns runs(area, top0, 4, max_gap / 4 + 1);
    slots_read += runs.slots();
    std::uint64_t last_pa = UINT64_MAX;
    std::size_t hypotheses = 0;
    for (std::uint64_t gap = 4; gap <= max_gap && top0 >= area.lo + gap; gap += 4) {
        const auto w = runs.walk(gap / 4);
        if (w.count == 0 || w.markers_pa == last_pa)
            continue;
        // The table size must fit the symbol count the markers allow.
        const std::uint64_t count = w.count;
        const std::uint64_t end = w.markers_pa + 4 * count;
        const std::uint64_t seqs_gap = token_table_pa - end;
        const std::uint64_t min_syms = (count - 1) * 256 + 1;
        const std::uint64_t max_syms = count * 256;
        if (seqs_gap < 3 * min_syms || seqs_gap > 3 * max_syms + 2 * kSeqsPadding)
            continue;
        last_pa = w.markers_pa;
        auto m = runs.markers(w);
        m.seqs = true;
        m.seqs_gap = seqs_gap;
        log::debug("kallsyms.markers: u32 layout below seqs_of_names — {} entries, last = {:#x}, "
                   "gap {} B",
                   count, m.markers.back(), seqs_gap);
        out.push_back(std::move(m));
        if (++hypotheses >= kMaxSeqsHypotheses)
            break;
    }
    return out;
}

// ---- C. names table and count ---------------------------------------------

// Walks name entries from `from` in `buf` (size `size`); the number of
// entries when they end exactly at `end` within `max_entries`, else 0.
std::size_t count_entries_to(const std::uint8_t* buf, std::size_t size, std::size_t from,
                             std::size_t end, std::size_t max_entries)
{
    std::size_t pos = from, count = 0;
    while (count < max_entries) {
        const auto h = entry_header(buf, end, pos);
        if (!h || h->data + h->length > end)
            return 0;
        pos = h->data + h->length;
        ++count;
        if (pos == end)
            return count;
    }
    (void)size;
    return 0;
}

// `holes` collects the stretches of the last batch's window the dump could
// not give (entries that meet them are not walked).
NamesResult find_names_and_count(const PhysicalLayer& layer, std::uint64_t markers_pa,
                                 std::uint32_t marker_count, const std::vector<std::uint64_t>& markers,
                                 std::vector<Stretch>& holes)
{
    NamesResult r;
    // unreadable_before[i]: bytes below window position i the dump could not
    // give (empty when it gave them all).
    std::vector<std::uint32_t> unreadable_before;
    const std::uint64_t last_marker = markers.back();
    const std::uint64_t marker1 = markers.size() > 1 ? markers[1] : 0;
    std::vector<std::uint8_t> batch(kLastBatchWindow);
    std::vector<std::uint8_t> first_batch;
    std::vector<std::uint32_t> entries_to_end(kLastBatchWindow);
    std::size_t first_batch_walks = 0;
    for (std::uint64_t pad = 0; pad <= 7; ++pad) {
        if (markers_pa < pad + kLastBatchWindow)
            continue;
        const std::uint64_t end = markers_pa - pad;
        const std::uint64_t window_pa = end - kLastBatchWindow;
        const std::vector<Stretch> lost = read_with_holes(layer, window_pa, batch.data(), kLastBatchWindow);
        unreadable_before.assign(lost.empty() ? 0 : kLastBatchWindow + 1, 0);
        for (std::size_t i = 0; i + 1 < unreadable_before.size(); ++i)
            unreadable_before[i + 1] =
                unreadable_before[i] + (meets_hole(lost, window_pa + i, window_pa + i + 1) ? 1U : 0U);
        for (const Stretch& h : lost) {
            if (holes.empty() || holes.back().end < h.start)
                holes.push_back(h);
            else
                holes.back().end = std::max(holes.back().end, h.end);
        }
        if (!lost.empty() && lost.back().end >= end)
            continue; // the last entry's bytes are lost
        // entries_to_end[i]: how many entries a walk from batch position i
        // takes to end exactly at E (0 when it overshoots or meets an
        // invalid entry). Each walk continues the walk from its first
        // entry's end, so one pass from the top down gives them all.
        std::fill(entries_to_end.begin(), entries_to_end.end(), 0U);
        for (std::size_t i = kLastBatchWindow; i-- > 0;) {
            const auto h = entry_header(batch.data(), kLastBatchWindow, i);
            if (!h || h->data + h->length > kLastBatchWindow)
                continue;
            const std::size_t next = h->data + h->length;
            if (!unreadable_before.empty() && unreadable_before[next] != unreadable_before[i])
                continue;
            if (next == kLastBatchWindow)
                entries_to_end[i] = 1;
            else if (entries_to_end[next] != 0)
                entries_to_end[i] = entries_to_end[next] + 1;
        }
        for (std::uint64_t k = 2; k <= kLastBatchWindow; ++k) {
            // The walk stops after 256 entries; more would not end at E.
            const std::uint32_t c = entries_to_end[static_cast<std::size_t>(kLastBatchWindow - k)];
            if (c == 0 || c > 256)
                continue;
            const std::uint64_t num_syms = (static_cast<std::uint64_t>(marker_count) - 1) * 256 + c;
            if (num_syms > kMaxSyms)
                continue;
            if (end < k + last_marker)
                continue;
            const std::uint64_t names_pa = end - k - last_marker;
            // The count first: four small reads. The first batch (up to
            // 64 KiB) is walked only where the count matches, and at most
            // kMaxFirstBatchWalks times, so a window crafted to end many
            // walks at E costs no more than a few of them.
            std::uint64_t count_pa = 0;
            std::uint64_t gap = 0;
            for (std::uint64_t g = 4; g <= 16; g += 4) {
                if (names_pa < g)
                    break;
                const auto v = read_u32(layer, names_pa - g);
                if (v && *v == num_syms) {
                    count_pa = names_pa - g;
                    gap = g;
                    break;
                }
            }
            if (gap == 0 || count_pa == 0)
                continue;
            if (marker1 >= 1 && marker1 <= 65535) {
                if (++first_batch_walks > kMaxFirstBatchWalks)
                    return r;
                // A first batch the dump cannot give is not checked: the
                // count matched, and its names are dropped when decoding.
                first_batch.assign(static_cast<std::size_t>(marker1), 0);
                if (read_with_holes(layer, names_pa, first_batch.data(), marker1).empty() &&
                    count_entries_to(first_batch.data(), first_batch.size(), 0,
                                     static_cast<std::size_t>(marker1), 256) != 256)
                    continue;
            }
            r.names_pa = names_pa;
            r.num_syms_pa = count_pa;
            r.num_syms = static_cast<std::uint32_t>(num_syms);
            r.names_size = static_cast<std::uint32_t>(k + last_marker);
            r.found = true;
            log::debug("kallsyms.names: anchored on last batch K={} cnt={} padding={} nsyms={} "
                       "names_pa={:#x} num_syms_pa={:#x} (num_syms→names gap = {} B)",
                       k, c, pad, num_syms, names_pa, count_pa, gap - 4);
            return r;
        }
    }
    return r;
}

// ---- D. offsets and relative base -----------------------------------------

struct OffsetStats {
    std::size_t in_range = 0, non_negative = 0, non_zero = 0;
};

OffsetStats offset_stats(const std::vector<std::int32_t>& offsets)
{
    OffsetStats s;
    for (std::int32_t v : offsets) {
        if (v >= -1073741824 && v <= 1073741823)
            ++s.in_range;
        if (v >= 0)
            ++s.non_negative;
        if (v != 0)
            ++s.non_zero;
    }
    return s;
}

bool plausible_offsets(const OffsetStats& s, std::size_t n)
{
    return s.non_zero >= n / 2 && s.in_range >= n * 9 / 10;
}

// The n offsets at `pa`. Stretches the dump cannot give read as zeros and
// are returned in `holes`; more than half the table lost fails.
bool read_offsets(const PhysicalLayer& layer, std::uint64_t pa, std::uint32_t n,
                  std::vector<std::int32_t>& out, std::vector<std::uint8_t>& scratch, std::vector<Stretch>& holes)
{
    scratch.assign(4ULL * n, 0);
    holes = read_with_holes(layer, pa, scratch.data(), scratch.size());
    std::uint64_t lost = 0;
    for (const Stretch& h : holes)
        lost += h.end - h.start;
    if (2 * lost > scratch.size())
        return false;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int32_t>(le32(scratch.data() + 4 * i));
    return true;
}

// A relative-base slot: 8 readable bytes whose upper half is all ones.
std::optional<std::uint64_t> relative_base_at(const PhysicalLayer& layer, std::uint64_t pa)
{
    std::uint8_t b[8];
    if (!read_exact(layer, pa, b, 8))
        return std::nullopt;
    const std::uint64_t v = le64(b);
    if ((v >> 32) != 0xFFFFFFFFU)
        return std::nullopt;
    return v;
}

OffsetsResult find_offsets(const PhysicalLayer& layer, std::uint64_t num_syms_pa, std::uint32_t n,
                           std::uint64_t token_index_pa)
{
    OffsetsResult r;
    std::vector<std::uint8_t> scratch;
    const std::uint64_t table_bytes = 4ULL * n;

    // Layouts A (base = count address) and B (a 4-byte-per-symbol table
    // between the relative base and the count).
    for (int layout = 0; layout < 2; ++layout) {
        std::uint64_t base = num_syms_pa;
        if (layout == 1) {
            if (num_syms_pa < table_bytes)
                continue;
            base = num_syms_pa - table_bytes;
        }
        std::optional<std::uint64_t> rb;
        std::uint64_t slot = 0;
        for (std::uint64_t d = 8; d <= 32 && base >= d; d += 8) {
            slot = (base - d) / 8 * 8;
            if ((rb = relative_base_at(layer, slot)))
                break;
        }
        if (!rb)
            continue;
        if (slot < table_bytes)
            continue;
        const std::uint64_t exact = slot - table_bytes;
        // The kernel starts the table 8-aligned, so when 4n is not a multiple
        // of 8 it ends 4 bytes below the slot; the start right at slot - 4n
        // would read the table shifted by one symbol. The aligned start is
        // tried first, then the other slack values.
        const std::uint64_t aligned = exact / 8 * 8;
        for (std::uint64_t step = 0; step <= 33; ++step) {
            std::uint64_t start, s;
            if (step == 0) {
                start = aligned;
                s = exact - aligned;
            } else {
                s = step - 1;
                if (slot < table_bytes + s)
                    break;
                start = s == 0 ? exact : (exact - s) / 4 * 4;
                if (s > 0 && exact - start > 31)
                    break;
                if (start == aligned)
                    continue;
            }
            if (!read_offsets(layer, start, n, r.offsets, scratch, r.holes))
                continue;
            const auto st = offset_stats(r.offsets);
            if (!plausible_offsets(st, n))
                continue;
            log::debug("kallsyms.offsets: accepted offsets_pa={:#x} (slack {}): {}/{} in-range, "
                       "{}/{} non-neg, {}/{} non-zero",
                       start, s, st.in_range, n, st.non_negative, n, st.non_zero, n);
            r.offsets_pa = start;
            r.relative_base_pa = slot;
            r.relative_base = *rb;
            r.seqs_skipped = layout == 1;
            r.found = true;
            return r;
        }
    }

    // Layout C: the offsets right after the token index.
    if (token_index_pa <= UINT64_MAX - kTokenIndexBytes - table_bytes - 32) {
        const std::uint64_t start = token_index_pa + kTokenIndexBytes;
        if (read_offsets(layer, start, n, r.offsets, scratch, r.holes) &&
            plausible_offsets(offset_stats(r.offsets), n)) {
            const std::uint64_t e = start + table_bytes;
            std::uint64_t last_tried = UINT64_MAX;
            for (std::uint64_t q = e; q <= e + 24; ++q) {
                const std::uint64_t slot = q / 8 * 8;
                if (slot < e || slot == last_tried)
                    continue;
                last_tried = slot;
                if (auto rb = relative_base_at(layer, slot)) {
                    log::debug("kallsyms.offsets: alpine-style layout — offsets_pa={:#x} rb_pa={:#x} "
                               "rb={:#x}",
                               start, slot, *rb);
                    r.offsets_pa = start;
                    r.relative_base_pa = slot;
                    r.relative_base = *rb;
                    r.found = true;
                    return r;
                }
            }
        }
    }
    r.offsets.clear();
    r.holes.clear();
    return r;
}

// Address of symbol k. Kernels with absolute per-CPU symbols store those as
// non-negative absolute values and every other symbol as a negative offset
// below relative_base - 1; otherwise offsets are unsigned distances above
// relative_base.
std::uint64_t symbol_address(std::uint64_t relative_base, std::int32_t v, bool absolute_percpu)
{
    if (!absolute_percpu)
        return relative_base + static_cast<std::uint32_t>(v);
    if (v >= 0)
        return static_cast<std::uint64_t>(v);
    return relative_base - 1 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// ---- E. decoding ----------------------------------------------------------

// One names-table entry expanded through the tokens: the type letter and the
// name ('?' and empty for an empty expansion).
KallsymsEntry expand_entry(const std::uint8_t* data, std::size_t length, const TokenTable& tokens,
                           std::string& text)
{
    text.clear();
    for (std::size_t i = 0; i < length; ++i)
        text += tokens.tokens[data[i]];
    KallsymsEntry e;
    if (!text.empty()) {
        e.type = text[0];
        e.name = text.substr(1);
    }
    return e;
}

// Decodes one batch of names (the symbols a marker starts, at most 256)
// from `from`; returns the entries only when every entry is valid and the
// last one ends exactly at `to` (the next marker, or the table's end).
std::optional<std::vector<KallsymsEntry>> decode_batch(const std::vector<std::uint8_t>& buf, std::size_t from,
                                                       std::size_t to, std::uint32_t count,
                                                       const TokenTable& tokens)
{
    std::vector<KallsymsEntry> batch;
    batch.reserve(count);
    std::string text;
    std::size_t pos = from;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto h = entry_header(buf.data(), to, pos);
        if (!h || h->data + h->length > to)
            return std::nullopt;
        batch.push_back(expand_entry(buf.data() + h->data, h->length, tokens, text));
        pos = h->data + h->length;
    }
    if (pos != to)
        return std::nullopt;
    return batch;
}

// Symbols of the table that could not be read back because the dump cannot
// give their bytes: how many, the first and last symbol number, and where.
struct LostSymbols {
    std::uint64_t count = 0;
    std::uint64_t first = UINT64_MAX;
    std::uint64_t last = 0;
    std::vector<Stretch> where; // ascending, merged
    void add(std::uint64_t from, std::uint64_t n, const std::vector<Stretch>& holes, std::uint64_t start,
             std::uint64_t end)
    {
        count += n;
        first = std::min(first, from);
        last = std::max(last, from + n - 1);
        for (const Stretch& h : holes) {
            if (h.end <= start || h.start >= end)
                continue;
            if (std::find_if(where.begin(), where.end(), [&](const Stretch& w) {
                    return w.start == h.start && w.end == h.end;
                }) == where.end())
                where.push_back(h);
        }
    }
};

// Decodes the names table batch by batch. Each batch starts at its own marker
// and must end exactly on the next one, so damage inside one batch (a
// corrupted page, a gap in the capture) cannot shift the names of later
// batches onto other symbols' addresses: the damaged batch is dropped, with
// a log line, and decoding re-synchronises on the next marker. A batch that
// meets bytes the dump cannot give, and a symbol whose offset it cannot
// give, are dropped and counted in `lost`.
std::vector<KallsymsEntry> decode_names(const PhysicalLayer& layer, const NamesResult& names,
                                        const std::vector<std::uint64_t>& markers, const TokenTable& tokens,
                                        const OffsetsResult& offsets, LostSymbols& lost)
{
    std::vector<std::uint8_t> buf(names.names_size, 0);
    const std::vector<Stretch> holes = read_with_holes(layer, names.names_pa, buf.data(), buf.size());
    const bool absolute_percpu =
        std::any_of(offsets.offsets.begin(), offsets.offsets.end(), [](std::int32_t v) { return v < 0; });

    std::vector<KallsymsEntry> entries;
    entries.reserve(std::min<std::size_t>(names.num_syms, buf.size() / 2)); // an entry takes 2+ bytes
    std::size_t dropped_batches = 0;
    std::uint64_t dropped_names = 0;
    for (std::size_t b = 0; b < markers.size(); ++b) {
        const std::uint64_t first = std::uint64_t(b) * 256;
        if (first >= names.num_syms)
            break;
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(256, names.num_syms - first));
        const std::uint64_t from = markers[b];
        const std::uint64_t to = b + 1 < markers.size() ? markers[b + 1] : buf.size();
        std::optional<std::vector<KallsymsEntry>> batch;
        if (from < to && to <= buf.size() && meets_hole(holes, names.names_pa + from, names.names_pa + to)) {
            lost.add(first, count, holes, names.names_pa + from, names.names_pa + to);
            log::info("kallsyms: names {}-{} (names table +{:#x}..+{:#x}) lie in memory the dump cannot give; "
                      "dropped",
                      first, first + count - 1, from, to);
            continue;
        }
        if (from < to && to <= buf.size())
            batch = decode_batch(buf, from, to, count, tokens);
        if (!batch) {
            ++dropped_batches;
            dropped_names += count;
            log::info("kallsyms: names {}-{} (names table +{:#x}..+{:#x}) do not decode to their marker; "
                      "dropped",
                      first, first + count - 1, from, to);
            continue;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            KallsymsEntry& e = (*batch)[i];
            const std::uint64_t k = first + i;
            if (offsets.found && !offsets.holes.empty() &&
                meets_hole(offsets.holes, offsets.offsets_pa + 4 * k, offsets.offsets_pa + 4 * k + 4)) {
                lost.add(k, 1, offsets.holes, offsets.offsets_pa + 4 * k, offsets.offsets_pa + 4 * k + 4);
                continue;
            }
            if (offsets.found && k < offsets.offsets.size())
                e.address = symbol_address(offsets.relative_base, offsets.offsets[k], absolute_percpu);
            entries.push_back(std::move(e));
        }
    }
    if (dropped_batches != 0)
        log::warn("kallsyms: {} damaged stretch(es) of the names table: {} of {} names dropped", dropped_batches,
                  dropped_names, names.num_syms);
    return entries;
}

// ---- the steps of one extraction -------------------------------------------

// Candidates in the order they are tried: 16-aligned first, then 8-, 4- and
// 2-aligned, each class by ascending address.
void order_candidates(std::vector<std::uint64_t>& hits)
{
    std::stable_sort(hits.begin(), hits.end(), [](std::uint64_t a, std::uint64_t b) {
        const int ca = alignment_class(a), cb = alignment_class(b);
        return ca != cb ? ca < cb : a < b;
    });
}

// How far the candidates came, for the failure message.
struct StageCounts {
    std::size_t past_a = 0; // token table validated
    std::size_t past_b = 0; // markers walked
    std::size_t past_c = 0; // names table and count anchored
    std::uint64_t marker_slots_read = 0;
    // Marker searches that met stretches below the token table the dump
    // could not give, and the highest such stretch.
    std::size_t marker_areas_cut = 0;
    Stretch marker_cut;
    // Candidates that got past stage B and then met a table part the dump
    // could not give, and what.
    std::string table_lost;
};

// The successful result from the tables one candidate led to.
KallsymsResult build_result(std::vector<KallsymsEntry> entries, const TokenIndexHit& hit, const TokenTable& table,
                            const MarkersResult& markers, const NamesResult& names, const OffsetsResult& offsets)
{
    KallsymsResult result;
    result.ok = true;
    result.entries = std::move(entries);
    result.by_name.reserve(result.entries.size());
    for (std::size_t i = 0; i < result.entries.size(); ++i)
        result.by_name.try_emplace(result.entries[i].name, i);
    result.token_table_pa = table.pa;
    result.token_index_pa = hit.pa;
    result.markers_pa = markers.markers_pa;
    result.names_pa = names.names_pa;
    result.num_syms_pa = names.num_syms_pa;
    result.offsets_pa = offsets.offsets_pa;
    result.relative_base_pa = offsets.relative_base_pa;
    result.num_syms = names.num_syms;
    result.marker_count = static_cast<std::uint32_t>(markers.markers.size());
    result.names_size = names.names_size;
    result.token_table_size = table.size;
    result.relative_base = offsets.relative_base;
    result.address_problem = judge_kallsyms_addresses(result);
    if (!result.address_problem.empty())
        log::warn("kallsyms: {}", result.address_problem);
    log::debug("kallsyms: extracted {} symbols (relative_base = {:#x})", result.entries.size(),
               result.relative_base);
    for (std::size_t i = 0; i < 3 && i < result.entries.size(); ++i)
        log::debug("kallsyms[{}]: type={} name='{}'", i, result.entries[i].type, result.entries[i].name);
    return result;
}

// Stages C to E for one marker layout: the names table and count, the
// offsets and relative base, and the decoding.
std::optional<KallsymsResult> try_markers(const PhysicalLayer& layer, const TokenIndexHit& hit,
                                          const TokenTable& table, const MarkersResult& markers, bool& names_found,
                                          StageCounts& counts)
{
    log::debug("kallsyms: token_index @ PA {:#x}; token_table @ PA {:#x} (size {} B)", hit.pa, table.pa, table.size);
    log::debug("kallsyms: markers @ PA {:#x} (count = {}, last = {:#x})", markers.markers_pa,
               markers.markers.size(), markers.markers.back());
    const auto marker_count = static_cast<std::uint32_t>(markers.markers.size());
    std::vector<Stretch> names_end_holes;
    const NamesResult names =
        find_names_and_count(layer, markers.markers_pa, marker_count, markers.markers, names_end_holes);
    if (!names.found) {
        if (!names_end_holes.empty())
            counts.table_lost = fmt::format("the dump cannot give PA {} just below the markers at PA {:#x}, where "
                                            "the names table ends",
                                            describe_holes(names_end_holes), markers.markers_pa);
        return std::nullopt;
    }
    if (markers.seqs) {
        // The seqs_of_names table holds exactly 3 bytes per symbol.
        const std::uint64_t need = 3ULL * names.num_syms;
        if (markers.seqs_gap < need || markers.seqs_gap > need + 2 * kSeqsPadding) {
            log::debug("kallsyms: seqs_of_names gap of {} B does not fit {} symbols", markers.seqs_gap,
                       names.num_syms);
            return std::nullopt;
        }
    }
    if (!names_found) {
        names_found = true;
        ++counts.past_c;
    }
    log::debug("kallsyms: num_syms @ PA {:#x} = {}; names @ PA {:#x} (size {} B)", names.num_syms_pa,
               names.num_syms, names.names_pa, names.names_size);

    OffsetsResult offsets = find_offsets(layer, names.num_syms_pa, names.num_syms, hit.pa);
    if (offsets.found) {
        log::debug("kallsyms: offsets @ PA {:#x}; relative_base @ PA {:#x} = {:#x} (seqs_of_names: {})",
                   offsets.offsets_pa, offsets.relative_base_pa, offsets.relative_base,
                   offsets.seqs_skipped ? "yes" : "no");
    } else {
        log::warn("kallsyms: offsets/relative_base unrecoverable (dump gap); extracting "
                  "names only — symbol addresses set to 0");
        offsets = OffsetsResult{};
    }

    LostSymbols lost;
    auto entries = decode_names(layer, names, markers.markers, table, offsets, lost);
    if (entries.size() < kMinDecoded) {
        log::debug("kallsyms: decoded only {} symbols, looks wrong", entries.size());
        if (lost.count != 0)
            counts.table_lost = fmt::format("{} of {} symbols lie in memory the dump cannot give (PA {})",
                                            lost.count, names.num_syms, describe_holes(lost.where));
        return std::nullopt;
    }
    KallsymsResult result = build_result(std::move(entries), hit, table, markers, names, offsets);
    if (lost.count != 0) {
        std::sort(lost.where.begin(), lost.where.end(),
                  [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
        result.lost_symbols = lost.count;
        result.lost = fmt::format("{} of {} symbols (numbers {} to {}) lost: the dump cannot give PA {} of the "
                                  "tables",
                                  lost.count, names.num_syms, lost.first, lost.last, describe_holes(lost.where));
        log::warn("kallsyms: {}", result.lost);
    }
    return result;
}

// Stages A to E for one token-index candidate.
std::optional<KallsymsResult> try_candidate(const PhysicalLayer& layer, std::uint64_t hit_pa, StageCounts& counts)
{
    TokenIndexHit hit;
    hit.pa = hit_pa;
    std::uint8_t raw[kTokenIndexBytes];
    if (!read_exact(layer, hit_pa, raw, sizeof raw) || !looks_like_token_index(raw))
        return std::nullopt;
    for (std::size_t i = 0; i < 256; ++i)
        hit.table[i] = le16(raw + 2 * i);
    const auto table = find_token_table(layer, hit);
    if (!table)
        return std::nullopt;
    ++counts.past_a;

    std::vector<MarkersResult> layouts;
    if (auto area = read_marker_area(layer, (table->pa + 7) / 8 * 8)) {
        layouts = find_markers(*area, table->pa, counts.marker_slots_read);
        if (!area->holes.empty()) {
            ++counts.marker_areas_cut;
            if (area->holes.back().end > counts.marker_cut.end)
                counts.marker_cut = area->holes.back();
            log::debug("kallsyms: the dump cannot give PA {} below the token table; no marker walk crosses it",
                       describe_holes(area->holes));
        }
    }
    if (layouts.empty()) {
        log::debug("kallsyms: marker walk failed at this hit");
        return std::nullopt;
    }
    ++counts.past_b;

    bool names_found = false;
    for (const auto& markers : layouts)
        if (auto result = try_markers(layer, hit, *table, markers, names_found, counts))
            return result;
    if (!names_found)
        log::debug("kallsyms: names/count walk failed at this hit");
    return std::nullopt;
}

KallsymsResult report_no_layout(std::size_t candidates, const StageCounts& counts, bool report_failure)
{
    KallsymsResult result;
    result.error = fmt::format("no token_index candidate produced a valid kallsyms layout (scanner: {} "
                               "candidates → token_table validated: {} → markers walk: {} → names "
                               "anchor: {} → name decode: {})",
                               candidates, counts.past_a, counts.past_b, counts.past_c, 0);
    if (!counts.table_lost.empty())
        result.error += fmt::format("; {}", counts.table_lost);
    else if (counts.marker_areas_cut != 0)
        result.error += fmt::format("; below {} token table(s) the dump could not give every byte (the highest "
                                    "unreadable stretch is PA {:#x}-{:#x}), and no marker walk crossed it",
                                    counts.marker_areas_cut, counts.marker_cut.start, counts.marker_cut.end);
    if (!report_failure) {
        log::debug("kallsyms: {}", result.error);
        return result;
    }
    log::warn("kallsyms: extraction failed — {}", result.error);
    log::warn("kallsyms: downstream features that need kernel-VA reads (modules, dmesg, full DTB walk) "
              "will be degraded. To recover, supply a symbol-rich ISF: run with --auto-fetch, or "
              "--vmlinux <path>, or place a known-good ISF in {}.",
              paths::user_dir_hint("symbols"));
    return result;
}

} // namespace

KallsymsResult extract_kallsyms(const PhysicalLayer& layer)
{
    return extract_kallsyms_at(layer, scan_token_index(layer), true);
}

std::vector<std::uint64_t> scan_kallsyms_token_index(const PhysicalLayer& layer)
{
    return scan_token_index(layer);
}

KallsymsResult extract_kallsyms_at(const PhysicalLayer& layer, std::vector<std::uint64_t> hits,
                                   bool report_failure)
{
    if (hits.empty()) {
        KallsymsResult result;
        result.error = "no plausible kallsyms_token_index found in the dump's accessible bytes — "
                       "kernel rodata region is likely absent from this capture";
        if (report_failure)
            log::warn("kallsyms: {}", result.error);
        return result;
    }
    order_candidates(hits);
    StageCounts counts;
    std::size_t examined = 0;
    for (const std::uint64_t hit_pa : hits) {
        if (counts.past_a >= kMaxCandidatesTried || examined >= kMaxCandidatesExamined)
            break;
        ++examined;
        if (auto result = try_candidate(layer, hit_pa, counts)) {
            result->marker_slots_read = counts.marker_slots_read;
            return std::move(*result);
        }
    }
    KallsymsResult result = report_no_layout(hits.size(), counts, report_failure);
    result.marker_slots_read = counts.marker_slots_read;
    return result;
}

const KallsymsEntry* find_symbol(const KallsymsResult& result, std::string_view name)
{
    const auto it = result.by_name.find(std::string(name));
    if (it == result.by_name.end() || it->second >= result.entries.size())
        return nullptr;
    return &result.entries[it->second];
}

} // namespace orvik::linux
