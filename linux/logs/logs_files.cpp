#include "linux/logs/logs_files.hpp"

#include "linux/logs/crash_journal_crash.hpp"
#include "linux/logs/crash_journal_journal.hpp"
#include "linux/logs/shell_history_reports.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/crash/summary.txt", kSystemInfoFile, format_crash_summary},
    {"sys/crash/events.txt", kSystemInfoFile, format_crash_events},
    {"sys/crash/call_traces.txt", kSystemInfoFile, format_crash_call_traces},
    {"sys/journal/index.txt", kSystemInfoFile, format_journal_index},
    {"sys/journal/text_logs.txt", kSystemInfoFile, format_journal_text_logs},
    {"sys/journal/journald.txt", kSystemInfoFile, format_journald_entries},
    {"sys/shell_history.txt", kSystemInfoFile, format_global_shell_history},
};

constexpr ProcessFile kProcessFiles[] = {
    {"shell_history.txt", kUserMemoryReport, format_shell_history, true},
};

} // namespace

std::span<const SystemFile> logs_files() { return kFiles; }
std::span<const ProcessFile> logs_process_files() { return kProcessFiles; }

} // namespace orvik::linux
