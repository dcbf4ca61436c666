#include "linux/report/timeline_boot_epoch.hpp"

#include "base/log.hpp"
#include "linux/system/kernel_clock.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <optional>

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
    std::string missing;
    const std::optional<TimekeeperAt> keeper = locate_timekeeper(view, &missing);
    if (!keeper)
        return unknown(why, std::move(missing));
    const auto offs_real_off = offset_of(view, "timekeeper", "offs_real");
    const auto offs_boot_off = offset_of(view, "timekeeper", "offs_boot");
    epoch.known = true;
    epoch.seconds = static_cast<std::int64_t>(keeper->xtime_sec - keeper->ktime_sec);
    epoch.nanoseconds = 0;

    // offs_real is wall-clock minus monotonic time, offs_boot boot time
    // minus monotonic time (the time spent suspended), both in ns: their
    // difference is the wall-clock time at which boot time was zero.
    std::int64_t offs_real = 0;
    if (offs_real_off)
        offs_real = read_i64(view, keeper->va + *offs_real_off).value_or(0);
    std::int64_t offs_boot = 0;
    if (offs_boot_off)
        if (const auto b = read_i64(view, keeper->va + *offs_boot_off);
            b && *b >= 0 && *b / kNsPerSec <= static_cast<std::int64_t>(keeper->ktime_sec))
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
              epoch.seconds, format_utc(epoch.seconds), keeper->ktime_sec, keeper->offset);
    if (why)
        why->clear();
    return epoch;
}

} // namespace orvik::linux
