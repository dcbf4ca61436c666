#pragma once
// The sources of the forensic timeline, each one small adapter from another
// analysis's records to timeline rows. An adapter appends its rows to `out`
// and returns how its source went (a state beginning "checked:",
// "partial:" or "unavailable:"); the row makers are pure functions of the
// records.

#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/findings.hpp"
#include "linux/logs/shell_history_parse.hpp"
#include "linux/report/timeline_event.hpp"
#include "linux/report/timeline_keys.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "linux/system/dmesg.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::linux {

// File-time rows kept at most (the most recent ones).
inline constexpr std::size_t kMaxFileTimeRows = 8000;
// File times outside [2010-01-01, 2040-12-24] are taken as unset or damaged.
inline constexpr std::int64_t kEarliestFileTime = 1'262'304'000;
inline constexpr std::int64_t kLatestFileTime = 2'240'000'000;

// --- row makers ---------------------------------------------------------

// A task's start, `start_ns` after boot; `parent` is the parent's name, or
// empty when the parent is not in the task list.
TimelineEvent task_start_row(const Process& process, std::uint64_t start_ns, const std::string& parent,
                             const BootEpoch& epoch);

// A kernel-log record, at its microsecond stamp, with the level and text
// as /sys/dmesg shows them.
TimelineEvent dmesg_row(const PrintkRecord& record, const BootEpoch& epoch);

// Completes a crash row and puts it on the timeline's axis: a
// "0000-boot+S.F" key becomes kernel time S s + F µs, any other key
// "2|crash-" + that key.
void place_crash_row(TimelineEvent& row, const BootEpoch& epoch);

// A timestamped shell command of `process`; none without a timestamp.
std::optional<TimelineEvent> shell_row(const Process& process, const ShellCmd& command);

// A file's modification (`mtime` true) or change time; none outside the
// plausible range.
std::optional<TimelineEvent> file_time_row(const CachedInode& inode, std::int64_t seconds, bool mtime);

// Keeps the `cap` rows with the greatest keys (the most recent times).
void cap_file_time_rows(std::vector<TimelineEvent>& rows, std::size_t cap);

// The `number`th socket of the current socket table (no time).
TimelineEvent socket_row(const SocketInfo& socket, std::size_t number);

// "a.b.c.d:port", "[xxxx:...:xxxx]:port" (all eight groups), "?:port" or
// "?" for other families.
std::string timeline_endpoint(const SocketInfo& socket, bool remote);

// An eBPF program's load (its load time counted from boot).
TimelineEvent bpf_load_row(const BpfProgInfo& program, const BootEpoch& epoch);

// A threat-hunt indicator, the `number`th kept (no time).
TimelineEvent indicator_row(const Finding& finding, std::size_t number);

// --- adapters -----------------------------------------------------------

TimelineSourceState add_task_start_rows(const KernelView& view, const BootEpoch& epoch,
                                        std::vector<TimelineEvent>& out);
TimelineSourceState add_dmesg_rows(const KernelView& view, const BootEpoch& epoch, std::vector<TimelineEvent>& out);
TimelineSourceState add_crash_rows(const KernelView& view, const BootEpoch& epoch, std::vector<TimelineEvent>& out);
TimelineSourceState add_shell_rows(const KernelView& view, std::vector<TimelineEvent>& out);
TimelineSourceState add_file_time_rows(const KernelView& view, std::vector<TimelineEvent>& out);
TimelineSourceState add_bpf_load_rows(const KernelView& view, const BootEpoch& epoch,
                                      std::vector<TimelineEvent>& out);
TimelineSourceState add_socket_rows(const KernelView& view, std::vector<TimelineEvent>& out);
TimelineSourceState add_indicator_rows(const KernelView& view, std::vector<TimelineEvent>& out);

} // namespace orvik::linux
