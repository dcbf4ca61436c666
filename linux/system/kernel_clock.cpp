#include "linux/system/kernel_clock.hpp"

#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <vector>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000;
constexpr std::uint64_t kEarliestBoot = 1'262'304'000;
constexpr std::uint64_t kLatestBoot = 2'240'000'000;
constexpr std::uint64_t kLongestUptime = 1'999'999'999;
// Tick lengths the kernel is built with: HZ from 1000 down to 100 (HZ=1000
// gives a tick_nsec just under 1 ms, 999848 ns).
constexpr std::uint64_t kShortestTick = 1'000'000;
constexpr std::uint64_t kLongestTick = 10'000'000;

std::uint64_t tick_length(const KernelView& view)
{
    if (const std::uint64_t at = resolve_symbol_address(view, "tick_nsec", SymbolLookup::Strict); at != 0)
        if (const auto tick = kva_read_u64(view, at); tick && *tick >= kShortestTick * 9 / 10 && *tick <= kLongestTick)
            return *tick;
    return kLongestTick;
}

} // namespace

bool plausible_timekeeper(std::uint64_t xtime_sec, std::uint64_t ktime_sec)
{
    if (ktime_sec < 1 || ktime_sec > kLongestUptime || ktime_sec >= xtime_sec)
        return false;
    const std::uint64_t boot = xtime_sec - ktime_sec;
    return boot >= kEarliestBoot && boot <= kLatestBoot;
}

namespace {

std::vector<std::uint64_t> timekeeper_candidates(const KernelView& view)
{
    std::vector<std::uint64_t> out;
    if (view.symbols != nullptr) {
        if (const SymbolInfo* info = view.symbols->find_symbol("tk_core"); info && !info->type.empty())
            if (const auto at = offset_of(view, info->type, "timekeeper"))
                out.push_back(*at);
    }
    if (const auto seq = find_layout(view, "seqcount_raw_spinlock_t"))
        out.push_back((seq->size() + 7) & ~std::uint64_t{7});
    for (const std::uint64_t c : {8, 16, 24, 0})
        out.push_back(c);
    return out;
}

std::optional<TimekeeperAt> none(std::string* why, const char* text)
{
    if (why)
        *why = text;
    return std::nullopt;
}

} // namespace

std::optional<TimekeeperAt> locate_timekeeper(const KernelView& view, std::string* why)
{
    const std::uint64_t tk_core = resolve_symbol_address(view, "tk_core", SymbolLookup::Strict);
    if (tk_core == 0)
        return none(why, "tk_core symbol not found");
    const KRead<std::uint64_t> xtime_off = offset_of(view, "timekeeper", "xtime_sec");
    const KRead<std::uint64_t> ktime_off = offset_of(view, "timekeeper", "ktime_sec");
    if (!xtime_off || !ktime_off)
        return none(why, "timekeeper.xtime_sec/ktime_sec not in ISF");
    for (const std::uint64_t c : timekeeper_candidates(view)) {
        const auto xtime = kva_read_u64(view, tk_core + c + *xtime_off);
        const auto ktime = kva_read_u64(view, tk_core + c + *ktime_off);
        if (xtime && ktime && plausible_timekeeper(*xtime, *ktime))
            return TimekeeperAt{tk_core + c, *xtime, *ktime, c};
    }
    return none(why, "no self-consistent timekeeper offset");
}

std::optional<KernelClockReading> read_kernel_clock(const KernelView& view)
{
    const KRead<std::uint64_t> mono_off = offset_of(view, "timekeeper", "tkr_mono");
    const KRead<std::uint64_t> base_off = offset_of(view, "tk_read_base", "base");
    const KRead<std::uint64_t> nsec_off = offset_of(view, "tk_read_base", "xtime_nsec");
    const KRead<std::uint64_t> shift_off = offset_of(view, "tk_read_base", "shift");
    const std::optional<TimekeeperAt> keeper = locate_timekeeper(view);
    if (!keeper || !mono_off || !base_off || !nsec_off || !shift_off)
        return std::nullopt;
    const std::uint64_t mono = keeper->va + *mono_off;
    const auto base = kva_read_u64(view, mono + *base_off);
    const auto nsec = kva_read_u64(view, mono + *nsec_off);
    const auto shift = kva_read_u32(view, mono + *shift_off);
    if (!base || !nsec || !shift || *shift > 63)
        return std::nullopt;
    const std::uint64_t sub = *nsec >> *shift;
    if (*base > kLongestUptime * kNsPerSec || sub > kNsPerSec)
        return std::nullopt;
    const std::uint64_t ns = *base + sub;
    // ktime_sec is the same clock's seconds, updated with it.
    if (ns / kNsPerSec + 1 < keeper->ktime_sec || ns / kNsPerSec > keeper->ktime_sec + 1)
        return std::nullopt;
    const KvaTranslation at = kva_translate(view, mono + *base_off);
    if (!at.ok)
        return std::nullopt;
    return KernelClockReading{ns, at.pa, tick_length(view)};
}

} // namespace orvik::linux
