#pragma once
// /sys/vavuvero/vavuvero.txt: one counter line per threat-hunting check,
// the kernel-compromise verdict and, when processes hold anonymous
// executable memory, a review paragraph. The per-check files hold the
// detail; a check that could not run is named as not checked.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct ThreatHuntTally;

std::string render_vavuvero_summary(const ThreatHuntTally& tally);

// /sys/vavuvero/vavuvero.txt (runs every check).
std::string format_vavuvero_summary(const KernelView& view);

} // namespace orvik::linux
