#pragma once
// /forensic/timeline_summary.txt: a one-page overview of the timeline: rows
// per source and domain, the state of every source, the first and last
// row, the rows that look significant, the timestamped shell commands and
// the threat-hunt indicators.

#include "linux/report/timeline_event.hpp"
#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

std::string format_timeline_summary_txt(const KernelView& view);

// The summary of a timeline.
std::string render_timeline_summary(const Timeline& timeline);

// Whether a row looks significant: a keyword in its summary or actor
// (lower-cased), or any indicator row.
bool timeline_high_signal(const TimelineEvent& row);

} // namespace orvik::linux
