#pragma once
// Where crash and journal evidence comes from: the decoded kernel log and
// the syslog-style and systemd journal files still held in the page cache.
// Each source carries a state text beginning "checked:", "partial:" or
// "unavailable:"; nothing is cached between calls.

#include "linux/search/pagecache_files.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

// Files above this size are listed with their state but never rebuilt.
inline constexpr std::uint64_t kLogEagerRecoveryCap = 8388608;
// Lines taken from logs are cut to this many bytes.
inline constexpr std::size_t kLogLineLimit = 4096;

struct LogCandidate {
    CachedInode inode;
    std::string kind; // "journald-binary" or "text-log"
    RecoveredFileStats stats;
    std::string state;
    std::uint64_t size = 0;
    std::uint64_t cached_bytes = 0;
};

struct SourceText {
    std::string name;
    std::string state;
    std::string text;
    bool readable = false;
};

// "/root/var/log/..." and "/root/run/log/..." (any case) lose "/root".
std::string normalise_log_path(std::string path);
// The caller passes a lower-cased path.
bool is_text_log_path(const std::string& path);
// The caller passes a lower-cased, normalised path.
bool is_journal_file_path(const std::string& path);
// "journald-binary", "text-log" or "" for a stored path.
std::string classify_log_path(const std::string& stored_path);

// The log candidates of the page cache, with what the lookup of cached
// files by path could not see (path_lookup_gap; empty when nothing).
// Iterates like the list of candidates.
struct LogCandidateList {
    std::vector<LogCandidate> items;
    std::string path_gap;

    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    bool empty() const { return items.empty(); }
};

LogCandidateList collect_log_candidates(const KernelView& view);
// Deduplicated and sorted candidates from inode records; `measure` gives
// each new candidate's coverage.
template <typename Measure>
std::vector<LogCandidate> build_log_candidates(const std::vector<CachedInode>& inodes, Measure measure);

// Content bytes as text: zero bytes dropped, TAB/LF/CR and printable ASCII
// kept, every other byte ".".
std::string filter_log_bytes(const std::uint8_t* data, std::size_t size);
std::string read_candidate_text(const KernelView& view, const LogCandidate& candidate);
// A text log's bytes as lines to show: zero bytes dropped, then shown_lines,
// so that what a program wrote into its log (a terminal escape, a CR that
// would overwrite the line, bytes that are no UTF-8) is shown and never
// acted on.
std::string shown_log_text(const std::uint8_t* data, std::size_t size);
std::string read_candidate_log_text(const KernelView& view, const LogCandidate& candidate);

// The kernel-log source from the decoder's text, or the failure it threw.
SourceText make_dmesg_source(const std::string& decoded);
SourceText get_dmesg_source(const KernelView& view);
// One text-log source from its candidate and its text.
SourceText make_text_log_source(const LogCandidate& candidate, std::string text);
// The source that stands for the logs a path lookup with `path_gap` could
// not see: "cached text logs", in the "partial:" state with the reason.
SourceText unlooked_log_source(const std::string& path_gap);
// The text-log sources, then the unlooked one when the lookup had a gap.
std::vector<SourceText> collect_text_log_sources(const KernelView& view);

std::vector<std::string> split_lines_limited(const std::string& text);

std::string ascii_lower(std::string text);

} // namespace orvik::linux

#include <algorithm>
#include <set>
#include <utility>

namespace orvik::linux {

template <typename Measure>
std::vector<LogCandidate> build_log_candidates(const std::vector<CachedInode>& inodes, Measure measure)
{
    std::vector<LogCandidate> out;
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (const CachedInode& inode : inodes) {
        if (inode.path.empty())
            continue;
        std::string kind = classify_log_path(inode.path);
        if (kind.empty())
            continue;
        if (!seen.emplace(inode.path, inode.ino).second)
            continue;
        LogCandidate c;
        c.inode = inode;
        c.kind = std::move(kind);
        c.stats = measure(inode);
        c.size = c.stats.logical_size;
        c.cached_bytes = c.stats.seen_pages * 4096;
        c.state = describe_recovered_file_state(c.stats);
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const LogCandidate& a, const LogCandidate& b) {
        if (a.kind != b.kind)
            return a.kind < b.kind;
        return a.inode.path < b.inode.path;
    });
    return out;
}

} // namespace orvik::linux
