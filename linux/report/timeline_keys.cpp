#include "linux/report/timeline_keys.hpp"

#include <fmt/format.h>

#include <ctime>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000;

} // namespace

std::pair<std::string, std::string> boot_rel_keys(std::uint64_t seconds, std::uint64_t nanoseconds)
{
    return {fmt::format("0|{:012}.{:09}", seconds, nanoseconds), fmt::format("boot+{}.{:09}s", seconds, nanoseconds)};
}

std::string format_utc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr)
        return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(text, n);
}

std::pair<std::string, std::string> dated_keys(std::int64_t seconds, std::uint64_t nanoseconds,
                                               const std::string& suffix)
{
    const std::string utc = format_utc(seconds);
    std::string key = fmt::format("1|{}.{:09}", utc, nanoseconds);
    return {std::move(key), suffix.empty() ? utc : utc + " " + suffix};
}

std::pair<std::string, std::string> kernel_time_keys(const BootEpoch& epoch, std::uint64_t seconds,
                                                     std::uint64_t nanoseconds, StampPrecision precision)
{
    if (!epoch.known)
        return boot_rel_keys(seconds, nanoseconds);
    const std::string suffix = precision == StampPrecision::Milliseconds
                                   ? fmt::format("(boot+{}.{:03}s)", seconds, nanoseconds / 1'000'000)
                                   : fmt::format("(boot+{}.{:06}s)", seconds, nanoseconds / 1'000);
    // The boot instant plus the time since boot, carried into whole seconds.
    // Times beyond the range of a Unix time (a damaged stamp) stay at the
    // range's end rather than wrap.
    const std::uint64_t total_ns = epoch.nanoseconds + nanoseconds % kNsPerSec;
    const std::uint64_t add = seconds + nanoseconds / kNsPerSec + total_ns / kNsPerSec;
    constexpr std::uint64_t kMaxAdd = 1ULL << 40;
    const std::int64_t wall = epoch.seconds + static_cast<std::int64_t>(add < kMaxAdd ? add : kMaxAdd);
    return dated_keys(wall, total_ns % kNsPerSec, suffix);
}

} // namespace orvik::linux
