#include "linux/report/timeline_boot_epoch.hpp"

#include "base/log.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <optional>
#include <vector>

namespace orvik::linux {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

BootEpoch unknown(std::string* why, std::string text)
{
    log::debug("timeline: {} — boot-relative axis", text);
    if (why)
        *why = std::move(text);
    return {};
}

std::optional<std::int64_t> read_i64(const KernelView& view, std::uint64_t va)
{
    if (const auto v = kva_read_u64(view, va))
        return static_cast<std::int64_t>(*v);
    return std::nullopt;
}

} // namespace

BootEpoch compute_boot_epoch(const KernelView& view, std::string* why)
{
    BootEpoch epoch;
    const std::uint64_t tk_core = resolve_symbol_address(view, "tk_core", SymbolLookup::Strict);
    if (tk_core == 0)
        return unknown(why, "tk_core symbol not found");
    const auto xtime_off = offset_of(view, "timekeeper", "xtime_sec");
    const auto ktime_off = offset_of(view, "timekeeper", "ktime_sec");
    if (!xtime_off || !ktime_off)
        return unknown(why, "timekeeper.xtime_sec/ktime_sec not in ISF");
    const auto offs_real_off = offset_of(view, "timekeeper", "offs_real");
    const auto offs_boot_off = offset_of(view, "timekeeper", "offs_boot");

    for (const std::uint64_t c : timekeeper_candidates(view)) {
        const auto xtime = kva_read_u64(view, tk_core + c + *xtime_off);
        const auto ktime = kva_read_u64(view, tk_core + c + *ktime_off);
        if (!xtime || !ktime || !plausible_timekeeper(*xtime, *ktime))
            continue;
        epoch.known = true;
        epoch.seconds = static_cast<std::int64_t>(*xtime - *ktime);
        epoch.nanoseconds = 0;

        // offs_real is wall-clock minus monotonic time, offs_boot boot time
        // minus monotonic time (the time spent suspended), both in ns: their
        // difference is the wall-clock time at which boot time was zero.
        std::int64_t offs_real = 0;
        if (offs_real_off)
            offs_real = read_i64(view, tk_core + c + *offs_real_off).value_or(0);
        std::int64_t offs_boot = 0;
        if (offs_boot_off)
            if (const auto b = read_i64(view, tk_core + c + *offs_boot_off);
                b && *b >= 0 && *b / kNsPerSec <= static_cast<std::int64_t>(*ktime))
                offs_boot = *b;
        if (offs_real > 0) {
            const std::int64_t real_sec = offs_real / kNsPerSec;
            if (real_sec >= epoch.seconds - 1 && real_sec <= epoch.seconds + 1) {
                const std::int64_t boot_ns = offs_real - offs_boot;
                epoch.seconds = boot_ns / kNsPerSec;
                epoch.nanoseconds = static_cast<std::uint32_t>(boot_ns % kNsPerSec);
            }
        }
        log::info("timeline: boot epoch = {} ({}); uptime={}s; boot-relative events anchored to absolute time "
                  "(timekeeper @ tk_core+{})",
                  epoch.seconds, format_utc(epoch.seconds), *ktime, c);
        if (why)
            why->clear();
        return epoch;
    }
    return unknown(why, "no self-consistent timekeeper offset");
}

} // namespace orvik::linux
