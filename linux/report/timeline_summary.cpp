#include "linux/report/timeline_summary.hpp"

#include "linux/report/timeline.hpp"
#include "linux/report/timeline_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxHighSignal = 100;
constexpr std::size_t kMaxShell = 50;
constexpr std::size_t kMaxIndicators = 50;

// Keywords of significant rows; the blank after "su", "nc", "curl" and
// "wget" belongs to the keyword.
constexpr std::string_view kNeedles[] = {
    "panic", "oops",   "bug:",  "call trace", "segfault", "error",  "failed", "denied",      "sudo",
    "su ",   "ssh",    "nc ",   "ncat",       "curl ",    "wget ",  "insmod", "modprobe",    "avml",
    "lime",  "meterpreter", "shell", "exec", "hidden", "hook", "rwx",
};

bool contains_needle(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return std::any_of(std::begin(kNeedles), std::end(kNeedles),
                       [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

} // namespace

bool timeline_high_signal(const TimelineEvent& row)
{
    return contains_needle(row.summary) || contains_needle(row.actor) || row.type == "EVIL";
}

std::string render_timeline_summary(const Timeline& timeline)
{
    const std::vector<TimelineEvent>& rows = timeline.events;
    std::string out;
    out.reserve(32 * 1024);
    auto it = std::back_inserter(out);
    out += "# /forensic/timeline_summary.txt - high-signal timeline overview\n"
           "# This summarizes recovered events only. Missing sources are not\n"
           "# interpreted as absence of activity; check /sys/crash and /sys/journal\n"
           "# for source availability and partial/unavailable states.\n"
           "\n";
    fmt::format_to(it, "events total: {}\n", rows.size());

    std::unordered_map<std::string, std::size_t> by_source, by_type;
    for (const TimelineEvent& row : rows) {
        ++by_source[row.source];
        ++by_type[row.type];
    }
    out += "source counts:\n";
    for (const char* name : {"proc", "dmesg", "crash", "journal", "shell", "ebpf", "netstat", "vavuvero"})
        fmt::format_to(it, "  {:<8} {}\n", name, by_source[name]);
    out += "domain counts:\n";
    for (const char* type : {"PROC", "NET", "SHELL", "KERN", "EVIL"})
        fmt::format_to(it, "  {:<8} {}\n", type, by_type[type]);
    out += "source states:\n";
    for (const TimelineSourceState& source : timeline.sources)
        fmt::format_to(it, "  {:<8} {}\n", source.name, table_safe(source.state));
    if (timeline.boot_epoch.known)
        fmt::format_to(it, "boot epoch: {} (kernel timekeeper)\n", format_utc(timeline.boot_epoch.seconds));
    else
        fmt::format_to(it, "boot epoch: unknown ({}); kernel times are boot-relative\n",
                       table_safe(timeline.boot_epoch_problem));

    if (!rows.empty()) {
        const TimelineEvent& first = rows.front();
        const TimelineEvent& last = rows.back();
        fmt::format_to(it, "\nfirst event: {} [{}] {} {}\n", table_safe(first.time), table_safe(first.source),
                       table_safe(first.actor), table_safe(first.summary));
        fmt::format_to(it, "last event:  {} [{}] {} {}\n", table_safe(last.time), table_safe(last.source),
                       table_safe(last.actor), table_safe(last.summary));
    }

    out += "\n[high-signal recovered events]\n";
    std::size_t printed = 0;
    for (const TimelineEvent& row : rows) {
        if (printed == kMaxHighSignal)
            break;
        if (!timeline_high_signal(row))
            continue;
        fmt::format_to(it, "{}  {:<5} {:<8} {:<10} {:<32} {}\n", table_safe(row.time), table_safe(row.type),
                       table_safe(row.action), table_safe(row.source), table_safe(row.actor), table_safe(row.summary));
        ++printed;
    }
    if (printed == kMaxHighSignal)
        out += "... output limited to first 100 high-signal rows; see timeline.txt for all events.\n";
    else if (printed == 0)
        out += "checked recovered timeline rows: no high-signal keyword rows matched.\n";

    out += "\n[shell commands with timestamps]\n";
    printed = 0;
    for (const TimelineEvent& row : rows) {
        if (printed == kMaxShell)
            break;
        if (row.type != "SHELL")
            continue;
        fmt::format_to(it, "{}  {}  {}\n", table_safe(row.time), table_safe(row.actor), table_safe(row.summary));
        ++printed;
    }
    if (printed == kMaxShell)
        out += "... output limited to first 50 timestamped shell rows; see /forensic/timeline/shell.txt.\n";
    else if (printed == 0)
        out += "unavailable/unchecked: no timestamped shell-history rows were recovered into the timeline.\n";

    out += "\n[vavuvero indicators]\n";
    printed = 0;
    for (const TimelineEvent& row : rows) {
        if (printed == kMaxIndicators)
            break;
        if (row.type != "EVIL")
            continue;
        fmt::format_to(it, "{}  {:<7}  pid={} uid={}  {}  {}\n", table_safe(row.time), table_safe(row.confidence),
                       row.pid, row.uid, table_safe(row.object), table_safe(row.summary));
        ++printed;
    }
    const TimelineSourceState* indicators = timeline.source("vavuvero");
    if (printed == kMaxIndicators)
        out += "... output limited to first 50 VavuVero rows; see /forensic/timeline/vavuvero.txt.\n";
    else if (printed == 0 && indicators != nullptr && !indicators->checked())
        fmt::format_to(it, "not checked: the indicator collection did not run ({}).\n", table_safe(indicators->state));
    else if (printed == 0)
        out += "checked recovered indicators: no HIGH/MEDIUM VavuVero indicators were promoted into the timeline.\n";

    out += "\n[notes]\n"
           "- Boot-relative events (process starts, dmesg, eBPF) are anchored to\n"
           "  absolute UTC via the kernel timekeeper and merged into one stream;\n"
           "  if the boot epoch is unavailable they fall back to a 'boot+N.Ms' axis.\n"
           "- Network and VavuVero rows without real timestamps are labeled\n"
           "  snapshot-time-unavailable and trail at the end (current state).\n"
           "- File rows are inode MAC times (mtime=data, ctime=metadata); atime is\n"
           "  omitted as noisy/unreliable; the list is capped to the most recent.\n"
           "- Untimestamped shell-history candidates cannot be placed chronologically.\n"
           "- Crash/log absence here means no recovered timeline row, not proof no crash/log existed.\n";
    return out;
}

std::string format_timeline_summary_txt(const KernelView& view)
{
    return render_timeline_summary(*timeline(view));
}

} // namespace orvik::linux
