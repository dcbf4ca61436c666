#include "linux/logs/crash_journal_journal.hpp"

#include "linux/logs/crash_journal_crash.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>

namespace orvik::linux {

namespace {

constexpr std::size_t kRunLimit = 512;
constexpr std::size_t kRunMinimum = 8;
constexpr std::size_t kExcerptLimit = 180;
constexpr std::size_t kExcerptsPerFile = 40;
constexpr std::size_t kTextLogLines = 2000;

const char* const kJournalNeedles[] = {
    "message=", "_comm=", "_exe=", "_pid=", "syslog_identifier=", "priority=", "_transport=",
    "_source_realtime_timestamp=", "kernel panic", "oops", "ext4-fs", "xfs", "btrfs", "jbd2"};

bool starts_at_zero(const std::vector<RecoveredRange>& ranges)
{
    for (const RecoveredRange& r : ranges)
        if (r.offset == 0 && r.length != 0)
            return true;
    return false;
}

} // namespace

std::string printable_journal_fields(const std::string& text)
{
    std::string run, out;
    std::set<std::string> seen;
    auto flush = [&] {
        if (run.size() >= kRunMinimum) {
            const std::string lower = ascii_lower(run);
            std::size_t at = std::string::npos;
            for (const char* needle : kJournalNeedles)
                at = std::min(at, lower.find(needle));
            if (at != std::string::npos) {
                std::string excerpt = run.substr(at);
                if (excerpt.size() > kExcerptLimit) {
                    excerpt.resize(kExcerptLimit);
                    excerpt += "...";
                }
                if (seen.insert(excerpt).second && seen.size() <= kExcerptsPerFile)
                    out += excerpt + "\n";
            }
        }
        run.clear();
    };
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E) {
            run.push_back(c);
            if (run.size() == kRunLimit)
                flush();
        } else {
            flush();
        }
    }
    flush();
    return out;
}

std::string journal_signature_line(const RecoveredFile& file)
{
    const RecoveredFileStats& s = file.stats;
    if (s.logical_size == 0 || starts_at_zero(s.missing_ranges) || starts_at_zero(s.unreadable_ranges))
        return "format: unavailable: journal header page was not recovered; signature cannot be checked\n";
    if (file.data.size() < 8 || std::memcmp(file.data.data(), "LPKSHHRH", 8) != 0)
        return "format: partial: recovered header bytes do not start with a complete systemd journal signature\n";
    if (recovered_file_complete(s))
        return "format: checked: systemd journal header signature found\n";
    return "format: partial: systemd journal header signature found, but the recovered file has gaps\n";
}

std::string render_journal_index(const std::vector<LogCandidate>& candidates, const std::string& consistency,
                                 const std::string& path_gap)
{
    std::string out = "# /sys/journal/index.txt - cached log/journal candidates\n"
                      "# Missing candidates mean they were not recovered from memory page cache, not that they did "
                      "not exist on disk.\n"
                      "# kind state fs ino size expected seen copied dropped path\n"
                      "#----+-----+--+---+----+--------+----+------+-------+----\n";
    if (!path_gap.empty())
        out += "partial: " + path_gap + "\n";
    if (candidates.empty())
        out += path_gap.empty() ? "unavailable: no cached syslog/journald/filesystem-journal candidates found\n"
                                : "unavailable: no cached syslog/journald/filesystem-journal candidates found "
                                  "where looked\n";
    for (const LogCandidate& c : candidates)
        out += fmt::format("{:<32} {:<78} {:<8} {:>10} {:>12} {:>8} {:>6} {:>6} {:>7} {}\n", c.kind, c.state,
                           shown_inode_fs(c.inode, "?"), c.inode.ino, c.stats.logical_size,
                           c.stats.expected_pages, c.stats.seen_pages, c.stats.copied_pages, c.stats.dropped_pages,
                           normalise_log_path(c.inode.path));
    out += "\n";
    out += consistency;
    return out;
}

std::string render_journal_text_logs(const std::vector<SourceText>& sources)
{
    std::string out = "# /sys/journal/text_logs.txt - recovered syslog-style text logs\n"
                      "# Missing logs mean they were not recovered from page cache, not that they did not exist on "
                      "disk.\n\n";
    if (sources.empty())
        return out + "unavailable: no cached syslog-style text log candidates found\n";
    for (const SourceText& source : sources) {
        out += fmt::format("## {}\n{}\n", source.name, source.state);
        if (source.readable) {
            std::size_t written = 0;
            for (const std::string& line : split_lines_limited(source.text)) {
                if (line.empty())
                    continue;
                if (written == kTextLogLines) {
                    out += "; truncated: first 2000 non-empty lines shown from this recovered log\n";
                    break;
                }
                out += line + "\n";
                ++written;
            }
        }
        out += "\n";
    }
    return out;
}

std::string format_journal_index(const KernelView& view)
{
    const LogCandidateList candidates = collect_log_candidates(view);
    return render_journal_index(candidates.items, summarise_consistency(view), candidates.path_gap);
}

std::string format_journal_text_logs(const KernelView& view)
{
    return render_journal_text_logs(collect_text_log_sources(view));
}

std::string format_journald_entries(const KernelView& view)
{
    std::string out = "# /sys/journal/journald.txt - best-effort cached journald evidence\n"
                      "# This is not filesystem-journal replay. It only inspects recovered systemd journal files "
                      "from page cache.\n\n";
    bool any = false;
    const LogCandidateList candidates = collect_log_candidates(view);
    if (!candidates.path_gap.empty())
        out += "partial: " + candidates.path_gap + "\n\n";
    for (const LogCandidate& c : candidates) {
        if (c.kind != "journald-binary")
            continue;
        any = true;
        out += fmt::format("## {}\n{}\n", normalise_log_path(c.inode.path), c.state);
        if (c.cached_bytes == 0 || c.size == 0) {
            out += "\n";
            continue;
        }
        if (c.size > kLogEagerRecoveryCap) {
            out += fmt::format("entries: partial: journal candidate is {} bytes; v1 reader caps eager recovery at {} "
                               "bytes\n\n",
                               c.size, kLogEagerRecoveryCap);
            continue;
        }
        out += journal_signature_line(read_cached_file(view, c.inode));
        const std::string fields = printable_journal_fields(read_candidate_text(view, c));
        if (!fields.empty())
            out += "entries: partial: printable journald fields recovered; binary entry graph not replayed\n" +
                   fields + "\n";
        else
            out += "entries: unavailable: no printable journald fields recovered by v1 best-effort scanner\n\n";
    }
    if (!any)
        out += candidates.path_gap.empty()
                   ? "unavailable: journald file not present in recovered page cache\n"
                   : "unavailable: journald file not found where the page cache was looked up by path\n";
    return out;
}

} // namespace orvik::linux
