#include "linux/system/uptime.hpp"

#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"

#include <fmt/format.h>

#include <optional>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNsecPerSec = 1'000'000'000;
// Tick rates outside this range are taken as a misread tick_nsec.
constexpr std::uint64_t kMinHz = 10;
constexpr std::uint64_t kMaxHz = 100'000;

} // namespace

TickRate resolve_tick_rate(const KernelView& view)
{
    TickRate rate;
    const std::uint64_t at = resolve_symbol_address(view, "tick_nsec");
    if (at == 0)
        return rate;
    const std::optional<std::uint64_t> nsec = kva_read_u64(view, at);
    if (!nsec || *nsec == 0)
        return rate;
    rate.tick_nsec = *nsec;
    const std::uint64_t hz = (kNsecPerSec + *nsec / 2) / *nsec;
    if (hz < kMinHz || hz > kMaxHz)
        return rate;
    rate.hz = static_cast<std::uint32_t>(hz);
    rate.from_kernel = true;
    return rate;
}

std::uint64_t initial_jiffies(std::uint32_t hz)
{
    // The kernel's ((unsigned long)(unsigned int)(-300 * HZ)).
    return static_cast<std::uint32_t>(0u - 300u * hz);
}

UptimeReading read_uptime(const KernelView& view)
{
    UptimeReading r;
    r.rate = resolve_tick_rate(view);
    r.initial_jiffies = initial_jiffies(r.rate.hz);
    const std::uint64_t at = resolve_symbol_address(view, "jiffies_64");
    r.symbol_found = at != 0;
    if (r.symbol_found) {
        const std::optional<std::uint64_t> raw = kva_read_u64(view, at);
        r.read_ok = raw.has_value();
        r.raw = raw.value_or(0);
    }
    r.ticks = r.raw >= r.initial_jiffies ? r.raw - r.initial_jiffies : r.raw;
    return r;
}

std::string format_uptime(const KernelView& view)
{
    const UptimeReading r = read_uptime(view);
    if (!r.symbol_found)
        return "(unknown — `jiffies_64` symbol not in ISF/kallsyms)\n";
    if (!r.read_ok || r.raw == 0)
        return "(read of jiffies_64 failed)\n";
    std::string out = fmt::format("{:.2f} 0.00\n", r.seconds());
    if (r.rate.from_kernel) {
        out += fmt::format("# Computed as (jiffies_64 - INITIAL_JIFFIES) / HZ (HZ = {} from tick_nsec = {} ns).\n",
                           r.rate.hz, r.rate.tick_nsec);
        out += fmt::format("# Raw jiffies_64 = {} ticks; INITIAL_JIFFIES = {} ticks (2^32 - 300 × HZ).\n", r.raw,
                           r.initial_jiffies);
        out += "# The second number (idle time) is not read from the dump and stays 0.00.\n";
    } else {
        out += fmt::format("# Computed as (jiffies_64 - INITIAL_JIFFIES) / HZ (assumed {}).\n", r.rate.hz);
        out += fmt::format("# Raw jiffies_64 = {} ticks; INITIAL_JIFFIES = {} ticks. Override the\n", r.raw,
                           r.initial_jiffies);
        out += "# HZ assumption by recomputing yourself if CONFIG_HZ != 1000.\n";
    }
    return out;
}

std::string format_boottime(const KernelView& view)
{
    const UptimeReading r = read_uptime(view);
    const std::uint64_t seconds = r.whole_seconds();
    std::string out;
    out += "# /sys/boottime — system boot time\n";
    out += "# We compute uptime exactly ((jiffies_64 - INITIAL_JIFFIES) / HZ).\n";
    out += "# The absolute wall-clock boot epoch is derived from the kernel\n";
    out += "# timekeeper by the forensic timeline — see /forensic/timeline/ for\n";
    out += "# boot-anchored UTC timestamps. You can also derive it manually below.\n";
    out += "\n";
    out += fmt::format("uptime_seconds      = {} ({} jiffies @ HZ={}{})\n", seconds, r.raw, r.rate.hz,
                       r.rate.from_kernel ? "" : ", assumed");
    out += fmt::format("uptime_days_approx  = {:.2f}\n", static_cast<double>(seconds) / 86400.0);
    out += "\n";
    out += "To derive boot wall-clock yourself: take the dump file's modify-\n";
    out += "time, subtract uptime_seconds — that's the system's boot epoch in\n";
    out += "wall-clock time.\n";
    return out;
}

} // namespace orvik::linux
