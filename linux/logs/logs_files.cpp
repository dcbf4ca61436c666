#include "linux/logs/logs_files.hpp"

#include "linux/logs/shell_history_reports.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/shell_history.txt", kThreatHuntFile, format_global_shell_history},
};

constexpr ProcessFile kProcessFiles[] = {
    {"shell_history.txt", kUserMemoryReport, format_shell_history, true},
};

} // namespace

std::span<const SystemFile> logs_files() { return kFiles; }
std::span<const ProcessFile> logs_process_files() { return kProcessFiles; }

} // namespace orvik::linux
