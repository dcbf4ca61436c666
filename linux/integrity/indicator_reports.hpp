#pragma once
// The indicator reports under /sys/vavuvero: indicators.txt (the full
// ranked list to read), indicators.csv and indicators.json (the same records
// for tools) and triage.txt (the verdict, counts, the highest-ranked
// findings and where to look next). The text reports also say which sources ran: a source that
// did not run is "not checked", and only checked sources support absence.

#include "linux/integrity/indicators.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "memory/kernel_view.hpp"

#include <span>
#include <string>

namespace orvik::linux {

// At most this many findings are shown in full in triage.txt.
inline constexpr std::size_t kTriageRows = 40;

std::string render_indicators_txt(const IndicatorCollection& collection);
std::string render_indicators_csv(std::span<const Finding> findings);
std::string render_indicators_json(std::span<const Finding> findings);
// With the kernel-compromise verdict of vavuvero.txt, from the same tally.
std::string render_triage(const IndicatorCollection& collection, const ThreatHuntTally& tally);

std::string format_vavuvero_indicators_txt(const KernelView& view);
std::string format_vavuvero_indicators_csv(const KernelView& view);
std::string format_vavuvero_indicators_json(const KernelView& view);
// indicators.coverage.json (linux/json_coverage.hpp): the sources
// indicators.txt names partial or unavailable, one reason each.
std::string format_vavuvero_indicators_coverage_json(const KernelView& view);
std::string format_vavuvero_triage(const KernelView& view);

} // namespace orvik::linux
