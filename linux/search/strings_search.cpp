#include "linux/search/strings_search.hpp"

#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <iterator>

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

bool in_class(std::uint8_t byte) { return kStringByte[byte]; }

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
                std::vector<StringHit>& hits, StringExtractStats& stats)
        : table_(table), area_(area), min_len_(min_len), max_hits_(max_hits), hits_(hits), stats_(stats)
    {
    }

    // False when the hit cap was reached inside the area.
    bool run()
    {
        std::vector<std::uint8_t> buffer(kWindow);
        std::uint64_t cursor = area_.start;
        std::uint64_t remaining = area_.end - area_.start;
        while (remaining > 0) {
            const std::uint64_t n = std::min(remaining, kWindow);
            const std::uint64_t count = table_.read(cursor, buffer.data(), n);
            if (count == 0) {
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
        std::uint64_t p = 0;
        if (!carry_.empty()) {
            while (p < count && in_class(bytes[p])) {
                if (carry_.size() < kStringMaxChars)
                    carry_.push_back(static_cast<char>(bytes[p]));
                ++p;
            }
            std::string done = std::move(carry_);
            carry_.clear();
            if (done.size() >= min_len_) {
                emit(carry_address_, std::move(done));
                if (full())
                    return false;
            }
        }
        while (p < count) {
            while (p < count && !in_class(bytes[p]))
                ++p;
            if (p == count)
                break;
            const std::uint64_t s = p;
            while (p < count && in_class(bytes[p]))
                ++p;
            const std::uint64_t u = p - s;
            const char* text = reinterpret_cast<const char*>(bytes + s);
            const std::uint64_t kept = std::min(u, kStringMaxChars);
            if (p == count && count == n) {
                carry_.assign(text, kept);
                carry_address_ = cursor + s;
            } else if (u >= min_len_) {
                emit(cursor + s, std::string(text, kept));
                if (full())
                    return false;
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
    std::optional<UserMemory> memory = open_user_memory(view, process);
    if (!memory)
        return hits;
    std::vector<Vma>& areas = memory->areas;
    const x86_64::PageTable& table = memory->table;
    std::stable_sort(areas.begin(), areas.end(),
                     [](const Vma& a, const Vma& b) { return interest_rank(a) < interest_rank(b); });
    const std::uint64_t shortest = static_cast<std::uint64_t>(std::max<std::int32_t>(min_len, 1));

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
        AreaScanner scanner(table, area, shortest, max_hits, hits, counters);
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
    return out;
}

} // namespace orvik::linux
