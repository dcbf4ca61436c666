#pragma once
// One normalized threat-hunt indicator, whatever check produced it, and the
// one order in which indicator lists are shown: severity, then confidence
// (as bytes, greater first), then pid, then type; equal findings keep the
// order in which they were collected.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Finding {
    std::string severity;   // "HIGH", "MEDIUM", "REVIEW", "INFO"
    std::string confidence; // "high", "medium"
    std::string type;       // e.g. "PROC_PRIVATE_RWX"
    std::string source;     // the check that produced it, e.g. "malfind"
    std::uint32_t pid = 0;  // 0 for kernel-wide findings
    std::uint32_t tgid = 0;
    std::uint32_t uid = 0;
    std::string comm;
    std::string summary;
    std::string evidence;   // space-separated key=value text
    std::string false_positive_note;
    std::string next_step;  // absolute tree path to open next
};

// "HIGH" 0, "MEDIUM" 1, "REVIEW" 2, every other string (also "INFO",
// lower-case or padded words and "") 3.
int severity_rank(std::string_view severity);

// Stable sort by the indicator order above.
void sort_findings(std::vector<Finding>& findings);

enum class IndicatorFamily { None, Kernel, Process, Network };

// By the type's prefix: "KERNEL_" or "KMOD_" kernel, "PROC_NETWORK" network,
// any other "PROC_" process, anything else none.
IndicatorFamily indicator_family(std::string_view type);

} // namespace orvik::linux
