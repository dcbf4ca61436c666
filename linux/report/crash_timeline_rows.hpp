#pragma once
// The serious crash and failure events of the crash scan as timeline rows.
// A row of a line that began with a bracketed kernel stamp carries that
// stamp in a provisional key, "0000-boot+SSSSSSSS.FFFFFF" (seconds at least
// 8 digits, zero-padded on the left; fraction at least 6, padded on the
// right), which the timeline turns into its own time axis; other rows get
// the key "9999-crash-log" and the time "unknown".

#include "linux/logs/crash_journal_crash.hpp"
#include "linux/report/timeline_event.hpp"
#include "memory/kernel_view.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvik::linux {

// The row of one event; none for events below "HIGH".
std::optional<TimelineEvent> crash_timeline_row(const CrashEvent& event);

// The rows of all CRITICAL and HIGH events, kernel log first, then each
// cached text log, in event order. The scanned sources' "name: state" lines
// are appended to `source_lines` when it is given.
std::vector<TimelineEvent> collect_crash_log_timeline_events(const KernelView& view,
                                                             std::vector<std::string>* source_lines = nullptr);

} // namespace orvik::linux
