// Timeline sources stamped with wall-clock time: shell commands with their
// recorded time and the modification and change times of cached files.

#include "linux/report/timeline_sources.hpp"

#include "base/log.hpp"
#include "linux/logs/shell_history_scan.hpp"
#include "linux/search/inode_times.hpp"
#include "linux/search/pagecache_files.hpp"
#include "linux/search/pagecache_reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace orvik::linux {

std::optional<TimelineEvent> shell_row(const Process& process, const ShellCmd& command)
{
    if (command.timestamp.empty())
        return std::nullopt;
    TimelineEvent row;
    row.key = "1|" + command.timestamp + ".000000000";
    row.time = command.timestamp;
    row.source = "shell";
    row.type = "SHELL";
    row.action = "CMD";
    row.pid = process.pid;
    row.uid = process.uid;
    row.object = command.source;
    row.actor = fmt::format("pid={} uid={} {}", process.pid, process.uid, command.source);
    row.summary = command.command;
    row.confidence = "high";
    return row;
}

TimelineSourceState add_shell_rows(const KernelView& view, std::vector<TimelineEvent>& out)
{
    if (view.processes == nullptr)
        return {"shell", "unavailable: no task list", 0};
    std::size_t rows = 0, untimed = 0, scanned = 0;
    std::string failed;
    for (const Process& process : *view.processes) {
        std::vector<ShellCmd> commands;
        try {
            commands = scan_shell_history(view, process);
        } catch (const std::exception& e) {
            log::debug("timeline: shell history of pid {} failed: {}", process.pid, e.what());
            failed += fmt::format("{}pid {}", failed.empty() ? "" : ", ", process.pid);
            continue;
        }
        ++scanned;
        for (const ShellCmd& command : commands) {
            if (std::optional<TimelineEvent> row = shell_row(process, command)) {
                out.push_back(std::move(*row));
                ++rows;
            } else {
                ++untimed;
            }
        }
    }
    const std::string detail = fmt::format("{} timestamped commands from the memory of {} processes "
                                           "({} commands without a time left out)",
                                           rows, scanned, untimed);
    if (!failed.empty())
        return {"shell", fmt::format("partial: {}; scan failed for {}", detail, failed), rows};
    return {"shell", "checked: " + detail, rows};
}

std::optional<TimelineEvent> file_time_row(const CachedInode& inode, std::int64_t seconds, bool mtime)
{
    if (seconds < kEarliestFileTime || seconds > kLatestFileTime)
        return std::nullopt;
    TimelineEvent row;
    std::tie(row.key, row.time) = dated_keys(seconds, 0, "");
    row.source = "fs";
    row.type = "FILE";
    row.action = mtime ? "MTIME" : "CTIME";
    row.actor = fmt::format("{} ino={}", shown_inode_fs(inode, "fs"), inode.ino);
    row.object = inode.path;
    row.summary = fmt::format("{} {}{}", mtime ? "modified" : "inode-changed", inode.path,
                              inode.unlinked ? " (deleted)" : "");
    row.confidence = "high";
    return row;
}

void cap_file_time_rows(std::vector<TimelineEvent>& rows, std::size_t cap)
{
    if (rows.size() <= cap)
        return;
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cap), rows.end(),
                      [](const TimelineEvent& a, const TimelineEvent& b) { return a.key > b.key; });
    rows.resize(cap);
}

TimelineSourceState add_file_time_rows(const KernelView& view, std::vector<TimelineEvent>& out)
{
    const CachedFileList inodes = list_cached_files(view);
    std::vector<TimelineEvent> rows;
    // The walk may meet an inode more than once under the same path. Files
    // of pseudo file systems (sysfs, proc, tracefs, ...) are left out: their
    // times are those of boot or of the first look, their paths lie inside
    // their own mount, and their thousands would crowd out the real files.
    std::set<std::pair<std::uint64_t, std::string>> seen;
    std::size_t files = 0, without_times = 0, pseudo = 0;
    for (const CachedInode& inode : inodes) {
        if (!is_regular(inode) || inode.path.empty())
            continue;
        if (pagecache_path_is_pseudo_fs(inode.fs)) {
            ++pseudo;
            continue;
        }
        if (!seen.emplace(inode.inode_va, inode.path).second)
            continue;
        ++files;
        const InodeMacTimes times = read_inode_mac_times(view, inode.inode_va);
        if (!times.valid) {
            ++without_times;
            continue;
        }
        if (auto row = file_time_row(inode, times.mtime, true))
            rows.push_back(std::move(*row));
        if (auto row = file_time_row(inode, times.ctime, false))
            rows.push_back(std::move(*row));
    }
    const std::size_t found = rows.size();
    if (found > kMaxFileTimeRows) {
        cap_file_time_rows(rows, kMaxFileTimeRows);
        log::debug("timeline: file MAC events capped to most-recent {}", kMaxFileTimeRows);
    }
    const std::size_t kept = rows.size();
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    if (inodes.empty())
        return {"fs", "unavailable: the page-cache inode walk found no inodes", 0};
    std::string detail = fmt::format("{} file-time rows from {} cached regular files with a path "
                                     "({} on pseudo file systems left out)",
                                     kept, files, pseudo);
    if (kept < found)
        detail += fmt::format(" (the most recent {} of {})", kept, found);
    const std::string gap = path_lookup_gap(inodes);
    if (!gap.empty())
        detail += "; " + gap;
    if (without_times != 0)
        return {"fs", fmt::format("partial: {}; {} inodes without readable times", detail, without_times), kept};
    if (!gap.empty())
        return {"fs", "partial: " + detail, kept};
    return {"fs", "checked: " + detail, kept};
}

} // namespace orvik::linux
