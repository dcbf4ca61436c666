#include "linux/integrity/findings.hpp"

#include <algorithm>

namespace orvik::linux {

int severity_rank(std::string_view severity)
{
    if (severity == "HIGH")
        return 0;
    if (severity == "MEDIUM")
        return 1;
    if (severity == "REVIEW")
        return 2;
    return 3;
}

void sort_findings(std::vector<Finding>& findings)
{
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        const int ra = severity_rank(a.severity);
        const int rb = severity_rank(b.severity);
        if (ra != rb)
            return ra < rb;
        if (a.confidence != b.confidence)
            return a.confidence > b.confidence;
        if (a.pid != b.pid)
            return a.pid < b.pid;
        return a.type < b.type;
    });
}

IndicatorFamily indicator_family(std::string_view type)
{
    if (type.starts_with("KERNEL_") || type.starts_with("KMOD_"))
        return IndicatorFamily::Kernel;
    if (type.starts_with("PROC_NETWORK"))
        return IndicatorFamily::Network;
    if (type.starts_with("PROC_"))
        return IndicatorFamily::Process;
    return IndicatorFamily::None;
}

} // namespace orvik::linux
