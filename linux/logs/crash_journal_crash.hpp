#pragma once
// Crash and failure evidence: a fixed, ordered substring scan of the kernel
// log and the cached text logs, the /sys/crash reports rendered from it, and
// the filesystem consistency block shared with the journal index.

#include "linux/logs/crash_journal_sources.hpp"
#include "memory/kernel_view.hpp"

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace orvik::linux {

struct CrashEvent {
    std::string severity; // "CRITICAL", "HIGH" or "MEDIUM"
    std::string source;
    std::string time;     // "[...]" at the line's start, or empty
    std::string category;
    std::string evidence;
};

bool contains_any(const std::string& text, std::initializer_list<const char*> needles);
std::vector<CrashEvent> scan_crash_events(const SourceText& source);

// The kernel-log source, then the text-log sources (or the fixed line that
// says there is none), each as one "name: state" line.
struct CrashEvidence {
    std::vector<std::string> source_lines;
    std::vector<CrashEvent> events;
};
CrashEvidence assemble_crash_evidence(const SourceText& dmesg, const std::vector<SourceText>& text_logs);
std::vector<CrashEvent> collect_all_crash_events(const KernelView& view, std::vector<std::string>* source_lines);

std::string render_crash_summary(const CrashEvidence& evidence, const std::string& consistency);
std::string render_crash_events(const CrashEvidence& evidence);
std::string render_crash_call_traces(const SourceText& dmesg);

// Consistency block from the file-system names of cached inodes and the
// names of the running tasks.
std::string render_consistency(const std::set<std::string>& filesystems, bool jbd2_seen, bool btrfs_seen);
std::string summarise_consistency(const KernelView& view);

std::string format_crash_summary(const KernelView& view);
std::string format_crash_events(const KernelView& view);
std::string format_crash_call_traces(const KernelView& view);

} // namespace orvik::linux
