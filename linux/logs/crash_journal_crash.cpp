#include "linux/logs/crash_journal_crash.hpp"

#include "linux/search/pagecache_files.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvik::linux {

namespace {

struct CrashCategory {
    const char* category;
    const char* severity;
    std::initializer_list<const char*> needles;
};

const CrashCategory kCategories[] = {
    {"kernel-panic", "CRITICAL", {"kernel panic - not syncing", "panic:", "fatal exception"}},
    {"kernel-oops",
     "CRITICAL",
     {"oops:", "kernel bug", "kernel bug at", "unable to handle kernel", "null pointer dereference",
      "general protection fault"}},
    {"call-trace", "HIGH", {"call trace:", "rip:", "eip:"}},
    {"lockup-or-hung-task",
     "HIGH",
     {"hard lockup", "soft lockup", "hung task", "blocked for more than", "watchdog: bug", "watchdog: hard lockup",
      "watchdog: soft lockup"}},
    {"filesystem-or-journal",
     "HIGH",
     {"ext4-fs error", "ext4-fs warning", "xfs error", "xfs corruption", "xfs internal error", "btrfs error",
      "btrfs warning", "btrfs critical", "jbd2: error", "journal abort", "aborting journal",
      "remounting filesystem read-only", "metadata corruption"}},
    {"resource-or-io",
     "MEDIUM",
     {"out of memory", "oom-killer", "killed process", "segfault", "i/o error", "buffer i/o error"}},
};

bool any_line_contains(const std::vector<std::string>& lines, const char* needle)
{
    return std::any_of(lines.begin(), lines.end(),
                       [needle](const std::string& l) { return l.find(needle) != std::string::npos; });
}

std::string source_line(const SourceText& source)
{
    return source.name + ": " + source.state;
}

} // namespace

bool contains_any(const std::string& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles)
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

std::vector<CrashEvent> scan_crash_events(const SourceText& source)
{
    std::vector<CrashEvent> events;
    if (!source.readable)
        return events;
    for (std::string& line : split_lines_limited(source.text)) {
        const std::string lower = ascii_lower(line);
        if (contains_any(lower, {"kernel panic detection skipped", "client bug:"}))
            continue;
        for (const CrashCategory& category : kCategories) {
            if (!contains_any(lower, category.needles))
                continue;
            CrashEvent event;
            event.severity = category.severity;
            event.source = source.name;
            if (!line.empty() && line[0] == '[') {
                const std::size_t close = line.find(']');
                if (close != std::string::npos)
                    event.time = line.substr(0, close + 1);
            }
            event.category = category.category;
            event.evidence = std::move(line);
            events.push_back(std::move(event));
            break;
        }
    }
    return events;
}

CrashEvidence assemble_crash_evidence(const SourceText& dmesg, const std::vector<SourceText>& text_logs)
{
    CrashEvidence out;
    out.source_lines.push_back(source_line(dmesg));
    out.events = scan_crash_events(dmesg);
    if (text_logs.empty()) {
        out.source_lines.push_back(
            "/sys/journal/text_logs.txt: unavailable: no cached syslog-style text log candidates found");
        return out;
    }
    for (const SourceText& log : text_logs) {
        out.source_lines.push_back(source_line(log));
        auto events = scan_crash_events(log);
        out.events.insert(out.events.end(), std::make_move_iterator(events.begin()),
                          std::make_move_iterator(events.end()));
    }
    return out;
}

namespace {

CrashEvidence collect_crash_evidence(const KernelView& view)
{
    const SourceText dmesg = get_dmesg_source(view);
    return assemble_crash_evidence(dmesg, collect_text_log_sources(view));
}

// The "no events" sentence, without a "result: " prefix.
std::string no_events_sentence(const std::vector<std::string>& source_lines)
{
    if (any_line_contains(source_lines, "partial:"))
        return "partial: no matching crash pattern found in recovered portions; missing gaps were not checked\n";
    if (any_line_contains(source_lines, "checked:"))
        return "checked: no matching crash pattern found in recovered sources\n";
    return "unavailable: no recoverable crash/log source could be checked\n";
}

} // namespace

std::vector<CrashEvent> collect_all_crash_events(const KernelView& view, std::vector<std::string>* source_lines)
{
    CrashEvidence evidence = collect_crash_evidence(view);
    if (source_lines)
        source_lines->insert(source_lines->end(), evidence.source_lines.begin(), evidence.source_lines.end());
    return std::move(evidence.events);
}

std::string render_crash_summary(const CrashEvidence& evidence, const std::string& consistency)
{
    std::string out = "# /sys/crash/summary.txt - crash and failure evidence triage\n"
                      "# This report never treats missing evidence as proof of no crash.\n"
                      "# Absence statements only apply to sources marked checked.\n\n";
    for (const std::string& line : evidence.source_lines)
        out += line + "\n";
    out += "\n";
    if (!evidence.events.empty()) {
        const bool partial = any_line_contains(evidence.source_lines, "partial:");
        out += fmt::format("result: {}: {} crash/failure event(s) matched{}\n", partial ? "partial" : "checked",
                           evidence.events.size(), partial ? " in recovered portions" : "");
        std::size_t critical = 0, high = 0, medium = 0;
        for (const CrashEvent& e : evidence.events) {
            critical += e.severity == "CRITICAL";
            high += e.severity == "HIGH";
            medium += e.severity == "MEDIUM";
        }
        out += fmt::format("severity_counts: critical={} high={} medium={}\n", critical, high, medium);
    } else {
        out += "result: " + no_events_sentence(evidence.source_lines);
    }
    out += "\n";
    out += consistency;
    return out;
}

std::string render_crash_events(const CrashEvidence& evidence)
{
    std::string out = "# /sys/crash/events.txt - matched crash/failure evidence\n# Source states:\n";
    for (const std::string& line : evidence.source_lines)
        out += "# " + line + "\n";
    out += "\n";
    if (evidence.events.empty())
        return out + no_events_sentence(evidence.source_lines);
    out += "# severity source time category evidence\n";
    out += "#--------+------+----+--------+---------\n";
    for (const CrashEvent& e : evidence.events)
        out += fmt::format("{:<8} {:<18} {:<16} {:<24} {}\n", e.severity, e.source, e.time.empty() ? "-" : e.time,
                           e.category, e.evidence);
    return out;
}

std::string render_crash_call_traces(const SourceText& dmesg)
{
    std::string out = "# /sys/crash/call_traces.txt - panic/oops/call-trace blocks\n";
    out += "# " + dmesg.name + ": " + dmesg.state + "\n\n";
    if (!dmesg.readable)
        return out + "unavailable: dmesg could not be recovered, so call traces could not be checked\n";
    const std::vector<std::string> lines = split_lines_limited(dmesg.text);
    const std::size_t n = lines.size();
    std::size_t block = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!contains_any(ascii_lower(lines[j]), {"call trace:", "kernel panic", "oops:", "bug:",
                                                  "unable to handle kernel", "general protection fault"}))
            continue;
        out += fmt::format("## block {}\n", ++block);
        const std::size_t first = j >= 3 ? j - 3 : 0;
        const std::size_t last = std::min(j + 17, n - 1);
        for (std::size_t k = first; k <= last; ++k)
            out += lines[k] + "\n";
        out += "\n";
    }
    if (block == 0)
        out += "checked: no panic/oops/call-trace block found in recovered dmesg\n";
    return out;
}

std::string render_consistency(const std::set<std::string>& filesystems, bool jbd2_seen, bool btrfs_seen)
{
    std::string out = "# filesystem consistency evidence\n"
                      "state: unverified\n"
                      "policy: inode/bitmap mismatches are not claimed unless inode metadata, allocation bitmap "
                      "metadata, parser support, and reproducible mismatch evidence are all present.\n";
    if (!filesystems.empty()) {
        out += "filesystems:";
        for (const std::string& name : filesystems)
            out += " " + name;
        out += "\n";
    } else {
        out += "filesystems: unavailable: no ext4/xfs/btrfs journal or consistency metadata candidates recovered "
               "from page cache\n";
    }
    out += fmt::format("journal_worker_tasks: jbd2={} btrfs={}\n", jbd2_seen ? "observed" : "not-observed",
                       btrfs_seen ? "observed" : "not-observed");
    out += "journal_metadata_candidates: unavailable: no filesystem journal metadata parser is active in this v1 "
           "report\n"
           "inode_bitmap_validation: unavailable: filesystem allocation bitmaps are not parsed in this v1 report\n"
           "journal_replay: unavailable: full ext4 JBD2/XFS/btrfs replay requires disk-image support or cached "
           "journal blocks plus filesystem-specific replay code\n";
    return out;
}

std::string summarise_consistency(const KernelView& view)
{
    std::set<std::string> filesystems;
    for (const CachedInode& inode : list_cached_files(view)) {
        std::string fs = ascii_lower(inode.fs);
        if (fs == "ext4" || fs == "xfs" || fs == "btrfs")
            filesystems.insert(std::move(fs));
    }
    bool jbd2 = false, btrfs = false;
    if (view.processes) {
        for (const Process& p : *view.processes) {
            const std::string comm = ascii_lower(p.comm);
            jbd2 = jbd2 || comm.find("jbd2") != std::string::npos;
            btrfs = btrfs || comm.find("btrfs") != std::string::npos;
        }
    }
    return render_consistency(filesystems, jbd2, btrfs);
}

std::string format_crash_summary(const KernelView& view)
{
    return render_crash_summary(collect_crash_evidence(view), summarise_consistency(view));
}

std::string format_crash_events(const KernelView& view)
{
    return render_crash_events(collect_crash_evidence(view));
}

std::string format_crash_call_traces(const KernelView& view)
{
    return render_crash_call_traces(get_dmesg_source(view));
}

} // namespace orvik::linux
