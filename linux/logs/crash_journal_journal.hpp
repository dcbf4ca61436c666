#pragma once
// The /sys/journal reports: the cached log-file candidates with their
// coverage, the cached syslog-style text logs themselves, and a best-effort
// look into cached systemd journal files (header signature and printable
// field runs; the binary entry structure is not parsed).

#include "linux/logs/crash_journal_sources.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <vector>

namespace orvik::linux {

// Printable runs of a filtered journal text that hold a journal field key
// or a crash keyword, from that key on; each distinct excerpt once, at most
// 40, each ending in "\n".
std::string printable_journal_fields(const std::string& text);

// The journal signature line for a rebuilt journal file.
std::string journal_signature_line(const RecoveredFile& file);

// `path_gap`: what the lookup of cached files by path could not see.
std::string render_journal_index(const std::vector<LogCandidate>& candidates, const std::string& consistency,
                                 const std::string& path_gap = {});
std::string render_journal_text_logs(const std::vector<SourceText>& sources);

std::string format_journal_index(const KernelView& view);
std::string format_journal_text_logs(const KernelView& view);
std::string format_journald_entries(const KernelView& view);

} // namespace orvik::linux
