#include "linux/report/timeline_table.hpp"

#include "linux/report/timeline_files.hpp"
#include "linux/report/timeline_summary.hpp"

namespace orvik::linux {

namespace {

template <const char* Domain>
std::string domain_txt(const KernelView& view)
{
    return format_timeline_domain_txt(view, Domain);
}

template <const char* Domain>
std::string domain_csv(const KernelView& view)
{
    return format_timeline_domain_csv(view, Domain);
}

constexpr char kAll[] = "all";
constexpr char kProcess[] = "process";
constexpr char kNetwork[] = "network";
constexpr char kShell[] = "shell";
constexpr char kKernel[] = "kernel";
constexpr char kVavuvero[] = "vavuvero";

// Every file renders the one timeline the Engine builds on first use; the
// first file asked for pays for the build.
constexpr FileCost kTimelineFile{2, 0, WarmCategory::ThreatHunt};

constexpr SystemFile kFiles[] = {
    {"forensic/timeline.txt", kTimelineFile, format_timeline_txt},
    {"forensic/timeline.csv", kTimelineFile, format_timeline_csv},
    {"forensic/timeline/all.txt", kTimelineFile, domain_txt<kAll>},
    {"forensic/timeline/all.csv", kTimelineFile, domain_csv<kAll>},
    {"forensic/timeline/process.txt", kTimelineFile, domain_txt<kProcess>},
    {"forensic/timeline/process.csv", kTimelineFile, domain_csv<kProcess>},
    {"forensic/timeline/network.txt", kTimelineFile, domain_txt<kNetwork>},
    {"forensic/timeline/network.csv", kTimelineFile, domain_csv<kNetwork>},
    {"forensic/timeline/shell.txt", kTimelineFile, domain_txt<kShell>},
    {"forensic/timeline/shell.csv", kTimelineFile, domain_csv<kShell>},
    {"forensic/timeline/kernel.txt", kTimelineFile, domain_txt<kKernel>},
    {"forensic/timeline/kernel.csv", kTimelineFile, domain_csv<kKernel>},
    {"forensic/timeline/vavuvero.txt", kTimelineFile, domain_txt<kVavuvero>},
    {"forensic/timeline/vavuvero.csv", kTimelineFile, domain_csv<kVavuvero>},
    {"forensic/timeline_summary.txt", kTimelineFile, format_timeline_summary_txt},
    {"csv/timeline.csv", kExportFile, format_timeline_csv},
    {"csv/timeline_process.csv", kExportFile, domain_csv<kProcess>},
    {"csv/timeline_network.csv", kExportFile, domain_csv<kNetwork>},
    {"csv/timeline_shell.csv", kExportFile, domain_csv<kShell>},
    {"csv/timeline_kernel.csv", kExportFile, domain_csv<kKernel>},
    {"csv/timeline_vavuvero.csv", kExportFile, domain_csv<kVavuvero>},
};

} // namespace

std::span<const SystemFile> timeline_files() { return kFiles; }

} // namespace orvik::linux
