#pragma once
// The timeline as files: a fixed-width text table and CSV, whole and split
// by domain (all, process, network, shell, kernel, vavuvero). The renderers
// only read the Engine's timeline (linux/report/timeline.hpp).

#include "linux/report/timeline_event.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// /forensic/timeline.txt and /forensic/timeline.csv (also /csv/timeline.csv).
std::string format_timeline_txt(const KernelView& view);
std::string format_timeline_csv(const KernelView& view);

// /forensic/timeline/<domain>.txt and .csv (also /csv/timeline_<domain>.csv).
std::string format_timeline_domain_txt(const KernelView& view, std::string_view domain);
std::string format_timeline_domain_csv(const KernelView& view, std::string_view domain);

// The text table of `rows` under `title`, with `note` (when not empty) and
// the clock and the sources not checked that bear on `domain`.
std::string render_timeline_txt(const Timeline& timeline, const std::vector<TimelineEvent>& rows,
                                std::string_view title, std::string_view note, std::string_view domain);
std::string render_timeline_csv(const std::vector<TimelineEvent>& rows);

// A text field for a one-row-per-line table: the fields are already shown
// by their sources; what is still unsafe (control bytes, C1 controls, bytes
// that are no UTF-8) is escaped as shown_name does, backslashes kept.
std::string table_safe(std::string_view text);

} // namespace orvik::linux
