#include "linux/logs/shell_history_reports.hpp"

#include "base/log.hpp"
#include "linux/logs/shell_history_scan.hpp"
#include "linux/search/pagecache_files.hpp"
#include "linux/search/pagecache_overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kMaxHistoryFileSize = 2 * 1024 * 1024;

struct UnavailableHistoryFile {
    std::string path;
    std::string fs; // shown
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint64_t cached_pages = 0;
    std::string reason;
};

bool starts_with(const std::string& s, std::string_view p) { return std::string_view(s).substr(0, p.size()) == p; }

const std::string& or_dash(const std::string& s)
{
    static const std::string dash = "-";
    return s.empty() ? dash : s;
}

void process_section(std::string& out, const char* title, const std::vector<const ShellCmd*>& rows)
{
    auto it = std::back_inserter(out);
    fmt::format_to(it, "#\n# === {} ===\n", title);
    if (rows.empty()) {
        out += "; none\n";
        return;
    }
    out += "# source               timestamp                  command\n";
    out += "#--------------------+--------------------------+--------\n";
    for (const ShellCmd* row : rows)
        fmt::format_to(it, "{:<20} {:<26} {}\n", row->source, or_dash(row->timestamp), row->command);
}

void global_section(std::string& out, const char* title, const std::vector<const ShellCmd*>& rows)
{
    auto it = std::back_inserter(out);
    fmt::format_to(it, "# === {} ===\n", title);
    if (rows.empty()) {
        out += "; none\n#\n";
        return;
    }
    out += "# source               pid    uid   timestamp                  command\n";
    out += "#--------------------+------+------+--------------------------+--------\n";
    for (const ShellCmd* row : rows)
        fmt::format_to(it, "{:<20} {:>6} {:>6} {:<26} {}\n", row->source, row->pid, row->uid,
                       or_dash(row->timestamp), row->command);
    out += "#\n";
}

// Parses the cached history files into `rows`; what the file lookup could
// not see (empty when nothing).
std::string collect_history_files(const KernelView& view, std::vector<ShellCmd>& rows,
                                  std::vector<UnavailableHistoryFile>& unavailable)
{
    std::string gap;
    try {
        const CachedFileList files = list_cached_files(view);
        gap = path_lookup_gap(files);
        std::unordered_set<std::uint64_t> with_path;
        for (const CachedInode& inode : files)
            if (!inode.path.empty())
                with_path.insert(inode.inode_va);
        for (const CachedInode& inode : files) {
            if (!is_regular(inode))
                continue;
            const ShellKind kind = shell_kind_from_filename(inode.path);
            if (kind == ShellKind::Unknown)
                continue;
            const std::uint64_t size = cached_file_size(view, inode);
            std::string reason;
            // An overlay file read from its layer's file: read once, under
            // the layer file's own path when it has one.
            if (inode.content_inode_va != 0 && with_path.contains(inode.content_inode_va))
                continue;
            if (size == 0) {
                reason = "zero logical size recovered";
            } else if (inode.nrpages == 0 && is_overlay_inode(inode)) {
                reason = overlay_file_reason(find_overlay_layer_file(view, inode));
            } else if (inode.nrpages == 0) {
                reason = "inode metadata recovered, but no cached content pages";
            } else if (size > kMaxHistoryFileSize) {
                reason = "history file larger than 2 MiB parser cap";
            }
            if (!reason.empty()) {
                unavailable.push_back(
                    UnavailableHistoryFile{inode.path, shown_inode_fs(inode, "?"), inode.ino, inode.size, inode.nrpages,
                                           reason});
                continue;
            }
            const std::vector<std::uint8_t> content = read_cached_file(view, inode).data;
            parse_history_file(kind, path_basename(inode.path), std::string(content.begin(), content.end()), 0, 0,
                               rows, kMaxHistoryRowsPerFile);
        }
    } catch (const std::exception& e) {
        log::debug("shell_history: cached history file scan failed: {}", e.what());
        gap = fmt::format("cached history file scan failed: {}", e.what());
    }
    return gap;
}

} // namespace

bool is_high_confidence(const ShellCmd& row)
{
    if (starts_with(row.note, "high:"))
        return true;
    if (starts_with(row.note, "low:"))
        return false;
    if (!row.timestamp.empty())
        return true;
    const std::size_t slash = row.source.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string place = row.source.substr(slash + 1);
    return !place.empty() && place != "heap";
}

std::string format_shell_history(const KernelView& view, const Process& process)
{
    const std::vector<ShellCmd> rows = scan_shell_history(view, process);
    std::string out;
    out.reserve(16 * 1024);
    auto it = std::back_inserter(out);
    if (rows.empty()) {
        fmt::format_to(it, "; no shell history recovered for pid {} ({}).\n", process.pid, process.comm);
        out += "; The process may not be a shell, the heap may be non-resident, or no history-like strings survived "
               "in RAM.\n";
        return out;
    }
    std::vector<const ShellCmd*> high;
    std::vector<const ShellCmd*> low;
    for (const ShellCmd& row : rows)
        (is_high_confidence(row) ? high : low).push_back(&row);
    fmt::format_to(it, "# shell history recovered from pid {} ({})\n", process.pid, process.comm);
    fmt::format_to(it, "# {} candidate(s): {} high-confidence, {} lower-confidence.\n", rows.size(), high.size(),
                   low.size());
    process_section(out, "High-Confidence Entries", high);
    process_section(out, "Lower-Confidence Candidates", low);
    return out;
}

std::string format_global_shell_history(const KernelView& view)
{
    std::vector<ShellCmd> gathered;
    if (view.processes != nullptr) {
        for (const Process& process : *view.processes) {
            try {
                std::vector<ShellCmd> rows = scan_shell_history(view, process);
                std::move(rows.begin(), rows.end(), std::back_inserter(gathered));
            } catch (...) {
            }
        }
    }
    std::vector<UnavailableHistoryFile> unavailable;
    const std::string files_gap = collect_history_files(view, gathered, unavailable);

    std::vector<ShellCmd> rows;
    std::unordered_set<std::string> keys;
    for (ShellCmd& row : gathered) {
        std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", row.source, row.pid, row.uid, row.timestamp,
                                      row.note, row.command);
        if (keys.insert(std::move(key)).second)
            rows.push_back(std::move(row));
    }
    // Commands a shell entered within one second keep the order it recorded
    // them in (its history list or file); untimed rows of one pid go by text.
    std::stable_sort(rows.begin(), rows.end(), [](const ShellCmd& a, const ShellCmd& b) {
        if (a.timestamp.empty() != b.timestamp.empty())
            return !a.timestamp.empty();
        if (a.timestamp != b.timestamp)
            return a.timestamp < b.timestamp;
        if (a.pid != b.pid)
            return a.pid < b.pid;
        return a.timestamp.empty() && a.command < b.command;
    });
    std::vector<const ShellCmd*> high;
    std::vector<const ShellCmd*> low;
    for (const ShellCmd& row : rows)
        (is_high_confidence(row) ? high : low).push_back(&row);

    std::string out;
    out.reserve(128 * 1024);
    auto it = std::back_inserter(out);
    out += "# /sys/shell_history.txt - aggregate shell history recovery\n";
    fmt::format_to(it, "# {} candidate command(s). Sources: on-disk history files recovered from\n", rows.size());
    out += "# the page cache -- bash, zsh, fish, tcsh/csh, ksh/mksh, dash/ash/sh, and\n";
    out += "# PowerShell Core (pwsh on Linux) -- plus per-process heap scans.\n";
    fmt::format_to(it, "# {} high-confidence; {} lower-confidence.\n", high.size(), low.size());
    out += "# High-confidence includes known history files/formats even when timestamps are absent.\n";
    out += "# Low-confidence generic heap strings need analyst review.\n";
    if (!files_gap.empty())
        fmt::format_to(it, "# PARTIAL: history files: {}\n", files_gap);
    out += "#\n";
    global_section(out, "High-Confidence Entries", high);
    global_section(out, "Lower-Confidence Candidates", low);
    out += "# === History Files Found But Content Unavailable ===\n";
    if (unavailable.empty()) {
        out += "; none\n#\n";
    } else {
        out += "# fs       ino        size       cached  path reason\n";
        out += "#--------+----------+----------+-------+----+------\n";
        for (const UnavailableHistoryFile& f : unavailable)
            fmt::format_to(it, "{:<8} {:>10} {:>10} {:>7} {} - {}\n", f.fs, f.ino,
                           f.size, f.cached_pages, f.path.empty() ? std::string("(unresolved)") : f.path, f.reason);
        out += "#\n";
    }
    if (rows.empty())
        out += "; no shell history candidates recovered. Try checking /fs for cached history files and "
               "/proc/<pid>/strings.txt for individual shells.\n";
    return out;
}

} // namespace orvik::linux
