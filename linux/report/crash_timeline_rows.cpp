#include "linux/report/crash_timeline_rows.hpp"

namespace orvik::linux {

std::optional<TimelineEvent> crash_timeline_row(const CrashEvent& event)
{
    if (event.severity != "CRITICAL" && event.severity != "HIGH")
        return std::nullopt;
    TimelineEvent row;
    if (!event.time.empty() && event.time.front() == '[') {
        // The text between the brackets, split at its first point; the
        // numbers are not parsed here.
        const std::string inner = event.time.size() >= 2 ? event.time.substr(1, event.time.size() - 2) : "";
        const std::size_t point = inner.find('.');
        std::string seconds = point == std::string::npos ? inner : inner.substr(0, point);
        std::string fraction = point == std::string::npos ? "0" : inner.substr(point + 1);
        seconds.erase(0, seconds.find_first_not_of(' ') == std::string::npos ? seconds.size()
                                                                              : seconds.find_first_not_of(' '));
        if (seconds.size() < 8)
            seconds.insert(0, 8 - seconds.size(), '0');
        if (fraction.size() < 6)
            fraction.append(6 - fraction.size(), '0');
        row.key = "0000-boot+" + seconds + "." + fraction;
        row.time = "boot+" + seconds + "." + fraction + "s";
    } else {
        row.key = "9999-crash-log";
        row.time = "unknown";
    }
    row.source = "crash";
    row.actor = event.source;
    row.summary = event.severity + " " + event.category + ": " + event.evidence;
    return row;
}

std::vector<TimelineEvent> collect_crash_log_timeline_events(const KernelView& view,
                                                             std::vector<std::string>* source_lines)
{
    std::vector<TimelineEvent> rows;
    for (const CrashEvent& event : collect_all_crash_events(view, source_lines))
        if (std::optional<TimelineEvent> row = crash_timeline_row(event))
            rows.push_back(std::move(*row));
    return rows;
}

} // namespace orvik::linux
