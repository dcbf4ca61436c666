#include "linux/search/strings_search.hpp"

#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::linux {

namespace {

constexpr std::uint64_t kWindow = 64 * 1024;
constexpr std::uint64_t kSkip = 4096;

// Bytes that belong to a string.
constexpr std::array<bool, 256> make_class()
{
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c <= 0x7e; ++c)
        table[c] = true;
    table[0x09] = true;
    return table;
}
constexpr std::array<bool, 256> kStringByte = make_class();

// Which bytes of a window belong to strings, one bit per byte (bit i of word
// i / 64 for byte i), so that runs are found a word at a time and windows of
// binary data are passed over in blocks. A second map marks the positions
// where `shortest` class bytes in a row begin: its set bits within a run
// start at the run's first byte, and runs too short to become strings have
// none, so they cost nothing.
class ClassMap {
public:
    ClassMap() : class_(kWindow / 64 + 1), long_(kWindow / 64 + 1) {}

    void build(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t shortest)
    {
        count_ = count;
        const std::uint64_t full = count / 64;
        for (std::uint64_t w = 0; w < full; ++w)
            class_[w] = block_mask(bytes + w * 64);
        words_ = full;
        if (const std::uint64_t rest = count % 64; rest != 0) {
            std::uint64_t mask = 0;
            for (std::uint64_t i = 0; i < rest; ++i)
                mask |= std::uint64_t{kStringByte[bytes[full * 64 + i]]} << i;
            class_[words_++] = mask;
        }
        // Beyond 64 the shift trick would need more than the next word; such
        // lengths mark every class byte and leave the test to the caller.
        const std::uint64_t span = shortest <= 64 ? shortest : 1;
        for (std::uint64_t w = 0; w < words_; ++w) {
            const std::uint64_t low = class_[w];
            const std::uint64_t high = w + 1 < words_ ? class_[w + 1] : 0;
            std::uint64_t starts = low;
            for (std::uint64_t i = 1; i < span && starts != 0; ++i)
                starts &= (low >> i) | (high << (64 - i));
            long_[w] = starts;
        }
    }

    bool in_class(std::uint64_t p) const { return (class_[p / 64] >> (p % 64)) & 1; }
    // The first position at or after `p` whose byte is not in the class, or
    // the count of bytes when there is none.
    std::uint64_t next_out(std::uint64_t p) const { return next(class_, p, ~std::uint64_t{0}); }
    // The first position at or after `p` that begins a long enough run, or
    // the count.
    std::uint64_t next_long(std::uint64_t p) const { return next(long_, p, 0); }
    // The first position of the run of class bytes that ends at the count.
    std::uint64_t last_run_start() const
    {
        std::uint64_t w = words_;
        while (w > 0) {
            --w;
            std::uint64_t outside = ~class_[w];
            if (w + 1 == words_ && count_ % 64 != 0)
                outside &= (std::uint64_t{1} << (count_ % 64)) - 1;
            if (outside != 0)
                return w * 64 + 64 - static_cast<std::uint64_t>(std::countl_zero(outside));
        }
        return 0;
    }

private:
    std::uint64_t next(const std::vector<std::uint64_t>& map, std::uint64_t p, std::uint64_t flip) const
    {
        if (p >= count_)
            return count_;
        std::uint64_t w = p / 64;
        std::uint64_t bits = (map[w] ^ flip) & (~std::uint64_t{0} << (p % 64));
        while (bits == 0) {
            if (++w >= words_)
                return count_;
            bits = map[w] ^ flip;
        }
        return std::min(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)), count_);
    }

    static std::uint64_t block_mask(const std::uint8_t* at)
    {
#if defined(__SSE2__)
        // As signed bytes, 0x20..0x7e are exactly those above 0x1f and below
        // 0x7f (bytes from 0x80 are negative).
        const __m128i low = _mm_set1_epi8(0x1f);
        const __m128i high = _mm_set1_epi8(0x7f);
        const __m128i tab = _mm_set1_epi8(0x09);
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
            const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
            const __m128i in = _mm_or_si128(printable, _mm_cmpeq_epi8(v, tab));
            mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(in))) << (16 * i);
        }
        return mask;
#else
        std::uint64_t mask = 0;
        for (unsigned i = 0; i < 64; ++i)
            mask |= std::uint64_t{kStringByte[at[i]]} << i;
        return mask;
#endif
    }

    std::vector<std::uint64_t> class_;
    std::vector<std::uint64_t> long_;
    std::uint64_t words_ = 0;
    std::uint64_t count_ = 0;
};

// Lower ranks are scanned first.
int interest_rank(const Vma& vma)
{
    const bool anonymous = vma.file == 0;
    const bool writable = (vma.flags & kVmaWrite) != 0;
    const bool executable = (vma.flags & kVmaExec) != 0;
    if (anonymous)
        return writable ? 0 : executable ? 1 : 2;
    return writable ? 3 : 4;
}

// Scans one area window by window, appending its strings to `hits`.
class AreaScanner {
public:
    AreaScanner(const x86_64::PageTable& table, const Vma& area, std::uint64_t min_len, std::uint64_t max_hits,
                std::vector<StringHit>& hits, StringExtractStats& stats, std::vector<std::uint8_t>& buffer,
                ClassMap& map)
        : table_(table), area_(area), min_len_(min_len), max_hits_(max_hits), hits_(hits), stats_(stats),
          buffer_(buffer), map_(map)
    {
    }

    // False when the hit cap was reached inside the area.
    bool run()
    {
        std::vector<std::uint8_t>& buffer = buffer_;
        std::uint64_t cursor = area_.start;
        std::uint64_t remaining = area_.end - area_.start;
        // Addresses below this one are known to read as nothing: an empty
        // window moves on 4 KiB at a time, and the next window only needs
        // its new part probed before it is read again in full.
        std::uint64_t empty_until = 0;
        while (remaining > 0) {
            const std::uint64_t n = std::min(remaining, kWindow);
            std::uint64_t count = 0;
            if (empty_until <= cursor)
                count = table_.read(cursor, buffer.data(), n);
            else if (empty_until - cursor < n && table_.read(empty_until, buffer.data(), cursor + n - empty_until) != 0)
                count = table_.read(cursor, buffer.data(), n);
            if (count == 0) {
                empty_until = std::max(empty_until, cursor + n);
                ++stats_.unreadable_skips;
                carry_.clear();
                const std::uint64_t step = std::min(remaining, kSkip);
                cursor += step;
                remaining -= step;
                continue;
            }
            if (!scan_window(buffer.data(), count, n, cursor))
                return false;
            cursor += count;
            remaining -= count;
        }
        if (!carry_.empty() && carry_.size() >= min_len_ && !full())
            emit(carry_address_, std::move(carry_));
        return true;
    }

private:
    bool full() const { return max_hits_ != 0 && hits_.size() >= max_hits_; }

    void emit(std::uint64_t address, std::string text)
    {
        hits_.push_back(StringHit{area_.start, address, std::move(text)});
    }

    // Scans the `count` bytes read at `cursor` (a window of `n`); false when
    // the cap was reached.
    bool scan_window(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t n, std::uint64_t cursor)
    {
        map_.build(bytes, count, min_len_);
        std::uint64_t p = 0;
        if (!carry_.empty()) {
            const std::uint64_t stop = map_.next_out(0);
            if (carry_.size() < kStringMaxChars)
                carry_.append(reinterpret_cast<const char*>(bytes),
                              std::min(stop, kStringMaxChars - carry_.size()));
            p = stop;
            std::string done = std::move(carry_);
            carry_.clear();
            if (done.size() >= min_len_) {
                emit(carry_address_, std::move(done));
                if (full())
                    return false;
            }
        }
        // A run that touches the end of a window read in full is carried
        // into the next window, whatever its length so far.
        const bool whole = count == n;
        const std::uint64_t from = p;
        while (p < count) {
            const std::uint64_t s = map_.next_long(p);
            if (s == count)
                break;
            p = map_.next_out(s);
            if (p == count && whole)
                break; // the last run: carried below
            if (p - s >= min_len_) {
                emit(cursor + s, std::string(reinterpret_cast<const char*>(bytes + s), std::min(p - s, kStringMaxChars)));
                if (full())
                    return false;
            }
        }
        if (whole && map_.in_class(count - 1)) {
            const std::uint64_t s = map_.last_run_start();
            if (s >= from) {
                carry_.assign(reinterpret_cast<const char*>(bytes + s), std::min(count - s, kStringMaxChars));
                carry_address_ = cursor + s;
            }
        }
        return true;
    }

    const x86_64::PageTable& table_;
    const Vma& area_;
    std::uint64_t min_len_;
    std::uint64_t max_hits_;
    std::vector<StringHit>& hits_;
    StringExtractStats& stats_;
    std::vector<std::uint8_t>& buffer_;
    ClassMap& map_;
    std::string carry_;
    std::uint64_t carry_address_ = 0;
};

} // namespace

std::vector<StringHit> extract_strings(const KernelView& view, const Process& process, std::int32_t min_len,
                                       std::uint64_t max_hits, StringExtractStats* stats)
{
    StringExtractStats local;
    StringExtractStats& counters = stats != nullptr ? *stats : local;
    counters = {};
    std::vector<StringHit> hits;
    std::optional<UserMemory> memory = open_user_memory(view, process, &counters.areas);
    if (!memory) {
        counters.no_page_table = process.mm != 0 && view.layer != nullptr && counters.areas.unlisted.empty();
        return hits;
    }
    std::vector<Vma>& areas = memory->areas;
    const x86_64::PageTable& table = memory->table;
    std::stable_sort(areas.begin(), areas.end(),
                     [](const Vma& a, const Vma& b) { return interest_rank(a) < interest_rank(b); });
    const std::uint64_t shortest = static_cast<std::uint64_t>(std::max<std::int32_t>(min_len, 1));
    std::vector<std::uint8_t> buffer(kWindow);
    ClassMap map;

    for (const Vma& area : areas) {
        if (max_hits != 0 && hits.size() >= max_hits) {
            counters.truncated = true;
            return hits;
        }
        if ((area.flags & kVmaRead) == 0 || area.end <= area.start)
            continue;
        if (area.end - area.start > kStringMaxAreaSize) {
            ++counters.oversized_vmas;
            counters.oversized_bytes += area.end - area.start;
            continue;
        }
        ++counters.vmas_scanned;
        AreaScanner scanner(table, area, shortest, max_hits, hits, counters, buffer, map);
        if (!scanner.run()) {
            counters.truncated = true;
            return hits;
        }
    }
    if (max_hits != 0 && hits.size() >= max_hits)
        counters.truncated = true;
    return hits;
}

std::string format_proc_strings(const KernelView& view, const Process& process)
{
    StringExtractStats stats;
    const std::vector<StringHit> hits = extract_strings(view, process, 6, 0, &stats);
    std::string out;
    out.reserve(std::min<std::uint64_t>((hits.size() + 1024) * 64, 8ULL << 20));
    fmt::format_to(std::back_inserter(out),
                   "# /proc/{}/strings.txt - printable ASCII strings (>=6 chars) from the\n"
                   "# readable VMAs of pid {} ({}).\n"
                   "# Scan order is by forensic interest: heap / stack / anonymous data and\n"
                   "# anon-executable (commands, env, secrets, injected code) FIRST, then\n"
                   "# file-backed regions, read-only library code LAST.\n"
                   "# limit: none; oversized VMA guard: > 256 MiB skipped.\n"
                   "# {} strings extracted; {} VMA(s) scanned; {} oversized VMA(s) skipped\n"
                   "# ({} bytes); {} unreadable page/range skip(s).\n"
                   "#\n"
                   "# vma_start          hit_va            string\n"
                   "# ----------------+----------------+----------\n",
                   process.pid, process.pid, process.comm, hits.size(), stats.vmas_scanned, stats.oversized_vmas,
                   stats.oversized_bytes, stats.unreadable_skips);
    for (const StringHit& hit : hits)
        fmt::format_to(std::back_inserter(out), "{:#016x}  {:#016x}  {}\n", hit.vma_start, hit.hit_va, hit.text);
    out += area_walk_line(process, stats.areas);
    if (stats.no_page_table)
        fmt::format_to(std::back_inserter(out), "; not checked: the user page table of pid {} was not found\n",
                       process.pid);
    return out;
}

} // namespace orvik::linux
