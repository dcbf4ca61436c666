#include "linux/system/users.hpp"

#include "base/shown_name.hpp"
#include "linux/search/pagecache_files.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace orvik::linux {

namespace {

// One line of a password file, its texts shown with shown_name.
struct PasswdEntry {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};

using PasswdTable = std::map<std::uint32_t, PasswdEntry>;

struct PasswdCandidate {
    std::string content;
    std::uint64_t ino = 0;
    bool complete = false;
    std::string path_note; // path_read_note: its path could not be read
};

// A number read as std::stoul does in base 10 (leading space and a sign
// accepted, trailing characters ignored), kept as its low 32 bits; empty
// when there are no digits or the value does not fit 64 bits.
std::optional<std::uint32_t> parse_id(const std::string& field)
{
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

PasswdTable parse_passwd(std::string_view content)
{
    PasswdTable table;
    auto line_step = [&](std::string_view line) {
        if (line.empty() || line.front() == '#')
            return;
        std::vector<std::string> fields(1);
        for (const char c : line) {
            if (c == '\r' || c == '\n')
                continue;
            if (c == ':')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        if (fields.size() < 7)
            return;
        const std::optional<std::uint32_t> uid = parse_id(fields[2]);
        const std::optional<std::uint32_t> gid = parse_id(fields[3]);
        if (!uid || !gid)
            return;
        // The file is the dump's bytes: its texts are shown, never obeyed.
        table.emplace(*uid, PasswdEntry{shown_name(fields[0]), *uid, *gid, shown_name(fields[4]), shown_name(fields[5]),
                                        shown_name(fields[6])});
    };
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t lf = content.find('\n', start);
        if (lf == std::string_view::npos) {
            line_step(content.substr(start));
            break;
        }
        line_step(content.substr(start, lf - start));
        start = lf + 1;
    }
    return table;
}

bool names_passwd(const std::string& path)
{
    static constexpr std::string_view kSuffix = "/etc/passwd";
    return path.size() > 10 && path.size() >= kSuffix.size() &&
           std::string_view(path).substr(path.size() - kSuffix.size()) == kSuffix;
}

// A path of the inode names a password file: its first path or one more
// it is shown at (a file bound over /etc/passwd is what the machine serves
// there, whatever its first path).
bool at_passwd_path(const CachedInode& inode)
{
    return names_passwd(inode.path) || std::any_of(inode.more_paths.begin(), inode.more_paths.end(), names_passwd);
}

} // namespace

std::string format_users(const KernelView& view) { return format_users(view, TreeFileReader()); }

std::string format_users(const KernelView& view, const TreeFileReader& tree_files)
{
    std::map<std::uint32_t, std::uint64_t> tasks;
    const std::size_t task_count = view.processes ? view.processes->size() : 0;
    if (view.processes != nullptr)
        for (const Process& p : *view.processes)
            ++tasks[p.uid];

    std::vector<PasswdCandidate> candidates;
    const CachedFileList files = list_cached_files(view);
    const std::string gap = path_lookup_gap(files);
    for (const CachedInode& inode : files) {
        if (!at_passwd_path(inode) || !is_regular(inode) || inode.size < 1 || inode.size > kMaxPasswdSize)
            continue;
        RecoveredFile file = read_cached_file(view, inode);
        if (file.data.empty())
            continue;
        candidates.push_back({std::string(file.data.begin(), file.data.end()), inode.ino,
                              recovered_file_complete(file.stats), path_read_note(inode)});
    }

    PasswdTable chosen;
    // Absent only where it was looked for.
    std::string source = "/etc/passwd MISSING from page cache (file uncached at snapshot)";
    if (files.lookup == PathLookup::RootFileSystemOnly)
        source = "/etc/passwd not found among the cached files of the root file system";
    else if (files.lookup == PathLookup::None)
        source = "/etc/passwd not read: " + gap;
    else if (files.unread_paths != 0)
        source = fmt::format("/etc/passwd not found by path; the paths of {} cached file(s) could not be read",
                             files.unread_paths);
    bool read = files.lookup != PathLookup::None;
    std::int64_t best = -1;
    for (const PasswdCandidate& c : candidates) {
        PasswdTable table = parse_passwd(c.content);
        std::int64_t resolved = 0;
        for (const auto& [uid, count] : tasks)
            resolved += table.count(uid) != 0 ? 1 : 0;
        const auto entries = static_cast<std::int64_t>(table.size());
        const std::int64_t score = 4 * (250'000 * resolved + entries) + 2 * (c.complete ? 1 : 0);
        if (score > best) {
            best = score;
            chosen = std::move(table);
            source = fmt::format("/etc/passwd (inode {}, {}; resolves {}/{} live UIDs; {} cached cop{} found)", c.ino,
                                 c.complete ? "complete" : "partial", resolved, tasks.size(), candidates.size(),
                                 candidates.size() == 1 ? "y" : "ies");
            if (!c.path_note.empty())
                source += "; " + c.path_note;
        }
    }

    // No cached copy with a path: the copy the /fs tree rebuilt, if any.
    if (candidates.empty() && tree_files) {
        const std::optional<std::string> content = tree_files(kTreePasswdPath, kMaxPasswdSize);
        if (content && !content->empty()) {
            chosen = parse_passwd(*content);
            source = "/fs/etc/passwd (single resolved copy)";
            read = true;
        }
    }

    std::string out;
    out.reserve(8 * 1024);
    out += fmt::format("# /sys/users.txt — UID → name table\n# /etc/passwd source: {}\n"
                       "# {} entries parsed; {} unique UIDs seen across {} live tasks.\n#\n",
                       source, chosen.size(), tasks.size(), task_count);
    if (!gap.empty())
        out.insert(out.size() - 2, fmt::format("# PARTIAL: {}\n", gap));
    // The PROCS counts are of the task list as walked.
    if (task_list_coverage(view) == TaskListCoverage::Partial)
        out.insert(out.size() - 2, fmt::format("# PARTIAL: {}\n", task_list_shortfall(view)));
    out += fmt::format("{:>6}  {:<16}  {:>5}  {:>5}  {:<24}  {}\n", "UID", "NAME", "PROCS", "GID", "HOME", "SHELL");
    out += std::string(96, '-') + "\n";
    std::set<std::uint32_t> uids;
    for (const auto& [uid, entry] : chosen)
        uids.insert(uid);
    for (const auto& [uid, count] : tasks)
        uids.insert(uid);
    for (const std::uint32_t uid : uids) {
        const auto t = tasks.find(uid);
        const std::uint64_t count = t == tasks.end() ? 0 : t->second;
        const auto e = chosen.find(uid);
        if (e != chosen.end())
            out += fmt::format("{:>6}  {:<16}  {:>5}  {:>5}  {:<24}  {}\n", uid, shown_prefix(e->second.name, 16),
                               count, e->second.gid, shown_prefix(e->second.home, 24), e->second.shell);
        else
            out += fmt::format("{:>6}  {:<16}  {:>5}  {:>5}  {:<24}  {}\n", uid, "(unresolved)", count, "?", "?",
                               read || !candidates.empty() ? "(not in /etc/passwd)" : "(/etc/passwd not read)");
    }
    return out;
}

} // namespace orvik::linux
