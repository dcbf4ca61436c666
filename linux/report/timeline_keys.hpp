#pragma once
// Sort keys and display times of timeline rows, and the clock that places
// kernel times (counted from boot) on the UTC axis.
//
//   boot-relative  key "0|{:012}.{:09}"  time "boot+{}.{:09}s"
//   dated          key "1|<UTC text>.{:09}"  time "<UTC text>[ <suffix>]"
//
// The UTC text is "%Y-%m-%d %H:%M:%S UTC"; every part of it is fixed-width,
// so dated keys order as their times do.

#include <cstdint>
#include <string>
#include <utility>

namespace orvik::linux {

// (key, time) of a time counted from boot.
std::pair<std::string, std::string> boot_rel_keys(std::uint64_t seconds, std::uint64_t nanoseconds);

// (key, time) of a Unix time; `suffix`, when not empty, follows the UTC text
// after a blank. The UTC text is empty when the time cannot be broken down.
std::pair<std::string, std::string> dated_keys(std::int64_t seconds, std::uint64_t nanoseconds,
                                               const std::string& suffix);

// "%Y-%m-%d %H:%M:%S UTC" of a Unix time; empty when it cannot be broken down.
std::string format_utc(std::int64_t seconds);

// The Unix time of the machine's boot: whole seconds and the nanoseconds
// within that second. `known` is false when it could not be found.
struct BootEpoch {
    bool known = false;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// How precisely a kernel source stamps its events: the dated rows show the
// time since boot after the UTC text with three (nanosecond sources: task
// starts, eBPF loads) or six (microsecond sources: the kernel log) decimals.
enum class StampPrecision { Milliseconds, Microseconds };

// Places a time since boot: dated when the boot epoch is known, with the
// boot-relative value as "(boot+S.Fs)" after the UTC text; boot-relative
// otherwise.
std::pair<std::string, std::string> kernel_time_keys(const BootEpoch& epoch, std::uint64_t seconds,
                                                     std::uint64_t nanoseconds, StampPrecision precision);

} // namespace orvik::linux
