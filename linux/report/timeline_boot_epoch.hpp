#pragma once
// The Unix time at which the dumped machine booted, from the kernel's
// timekeeper, so that times counted from boot (task starts, kernel-log
// stamps, eBPF loads) can be shown as UTC dates.

#include "linux/report/timeline_keys.hpp"
#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

// Reads `tk_core` (a sequence counter followed by `struct timekeeper`): the
// wall-clock seconds `xtime_sec` minus the monotonic seconds `ktime_sec` is
// the boot time, accepted only when self-consistent (uptime between 1 s and
// about 63 years, boot between 2010-01-01 and 2040-12-24). Where the
// timekeeper's offsets `offs_real` and `offs_boot` agree with that second,
// they give the boot instant to the nanosecond (and count time spent in
// suspend, as task start times do). Unknown (with the reason in `why`) when
// the symbol, the members or a consistent reading are missing.
BootEpoch compute_boot_epoch(const KernelView& view, std::string* why = nullptr);

} // namespace orvik::linux
