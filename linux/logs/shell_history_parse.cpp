#include "linux/logs/shell_history_parse.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace orvik::linux {

namespace {

struct KindInfo {
    const char* shell;
    const char* note;
    const char* timed_note;
};

KindInfo kind_info(ShellKind kind)
{
    switch (kind) {
    case ShellKind::Bash:
        return {"bash", "high: .bash_history", "high: .bash_history (timestamped)"};
    case ShellKind::Zsh:
        return {"zsh", "high: .zsh_history", "high: .zsh_history"};
    case ShellKind::Fish:
        return {"fish", "high: fish_history", "high: fish_history (when: timestamped)"};
    case ShellKind::Csh:
        return {"tcsh", "high: tcsh/csh history", "high: tcsh/csh history (timestamped)"};
    case ShellKind::Ksh:
        return {"ksh", "high: ksh/mksh history file", "high: ksh/mksh history file"};
    case ShellKind::PowerShell:
        return {"powershell", "high: PSReadLine ConsoleHost_history", "high: PSReadLine ConsoleHost_history"};
    case ShellKind::PosixSh:
        return {"sh", "high: POSIX shell history (dash/ash/sh)", "high: POSIX shell history (dash/ash/sh)"};
    case ShellKind::Generic:
    case ShellKind::Unknown:
        break;
    }
    return {"shell", "high: shell history file", "high: shell history file (timestamped)"};
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_digit(c))
            return false;
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The row rule shared by every grammar.
struct RowSink {
    const std::string& file_name;
    std::uint32_t pid;
    std::uint32_t uid;
    std::vector<ShellCmd>& out;
    std::size_t max_rows;
    std::size_t accepted = 0;

    bool full() const { return accepted >= max_rows; }

    void offer(const char* shell, const std::string& timestamp, const std::string& text, const char* note)
    {
        if (full())
            return;
        std::string command = trim(text);
        if (command.empty() || command.size() > 4096 || !looks_like_command(command))
            return;
        out.push_back(ShellCmd{std::string(shell) + "/" + file_name, pid, uid, timestamp, std::move(command), note});
        ++accepted;
    }
};

std::string unescape_fish(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out.push_back(' ');
            ++i;
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

void parse_fish(const std::string& content, RowSink& sink)
{
    bool pending = false;
    std::string command;
    std::string timestamp;
    auto hand_over = [&] {
        sink.offer("fish", timestamp, command,
                   timestamp.empty() ? "high: fish_history" : "high: fish_history (when: timestamped)");
    };
    for (const std::string& raw : split_lines(content)) {
        if (sink.full())
            return;
        const std::string line = trim(raw);
        if (starts_with(line, "- cmd:")) {
            if (pending)
                hand_over();
            pending = true;
            timestamp.clear();
            command = unescape_fish(trim(line.substr(6)));
        } else if (pending && starts_with(line, "when:")) {
            const std::string when = trim(line.substr(5));
            if (all_digits(when))
                timestamp = iso_from_epoch_string(when);
        }
    }
    if (pending)
        hand_over();
}

void parse_lines(ShellKind kind, const std::string& content, RowSink& sink)
{
    const KindInfo info = kind_info(kind);
    const bool zsh_form = kind == ShellKind::Zsh || kind == ShellKind::Generic;
    std::string pending;
    for (const std::string& raw : split_lines(content)) {
        if (sink.full())
            return;
        const std::string line = trim(raw);
        if (line.empty())
            continue;
        if (zsh_form) {
            std::string ts;
            std::string cmd;
            if (parse_zsh_extended(line, ts, cmd)) {
                sink.offer("zsh", ts, cmd, "high: zsh extended-history (timestamped)");
                pending.clear();
                continue;
            }
        }
        if (line.size() > 8 && line[0] == '#') {
            std::string digits = line.substr(line[1] == '+' ? 2 : 1);
            while (!digits.empty() && is_space(digits.back()))
                digits.pop_back();
            if (digits.size() >= 8 && digits.size() <= 12 && all_digits(digits)) {
                pending = iso_from_epoch_string(digits);
                continue;
            }
        }
        sink.offer(info.shell, pending, line, pending.empty() ? info.note : info.timed_note);
        pending.clear();
    }
}

} // namespace

ShellKind shell_kind_from_filename(const std::string& path)
{
    std::string name = path_basename(path);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Entry {
        const char* name;
        ShellKind kind;
    };
    static constexpr std::array<Entry, 16> kNames{{
        {".bash_history", ShellKind::Bash},
        {".zsh_history", ShellKind::Zsh},
        {".zhistory", ShellKind::Zsh},
        {"fish_history", ShellKind::Fish},
        {".tcsh_history", ShellKind::Csh},
        {".csh_history", ShellKind::Csh},
        {"history.csh", ShellKind::Csh},
        {".ksh_history", ShellKind::Ksh},
        {".sh_history", ShellKind::Ksh},
        {".mksh_history", ShellKind::Ksh},
        {"mksh_history", ShellKind::Ksh},
        {"consolehost_history.txt", ShellKind::PowerShell},
        {".ash_history", ShellKind::PosixSh},
        {".dash_history", ShellKind::PosixSh},
        {".history", ShellKind::Generic},
        {".histfile", ShellKind::Generic},
    }};
    for (const Entry& e : kNames)
        if (name == e.name)
            return e.kind;
    return ShellKind::Unknown;
}

void parse_history_file(ShellKind kind, const std::string& file_name, const std::string& bytes, std::uint32_t pid,
                        std::uint32_t uid, std::vector<ShellCmd>& out, std::size_t max_rows)
{
    RowSink sink{file_name, pid, uid, out, max_rows};
    std::string_view view(bytes);
    const std::string content(starts_with(view, "\xEF\xBB\xBF") ? view.substr(3) : view);
    if (kind == ShellKind::Fish) {
        parse_fish(content, sink);
    } else if (kind == ShellKind::Ksh) {
        for (const std::string& s : extract_printable_strings(content, 3)) {
            if (sink.full())
                break;
            sink.offer("ksh", std::string(), s, "high: ksh/mksh history file");
        }
    } else {
        parse_lines(kind, content, sink);
    }
}

std::vector<ShellCmd> parse_history_bytes(const std::string& path, const std::string& bytes)
{
    std::vector<ShellCmd> rows;
    parse_history_file(shell_kind_from_filename(path), path_basename(path), bytes, 0, 0, rows,
                       kMaxHistoryRowsPerFile);
    return rows;
}

bool looks_like_command(std::string_view bytes)
{
    if (bytes.size() < 2 || bytes.size() > 1024)
        return false;
    bool marker = false;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c <= 0x7e) || c == 0x09))
            return false;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '/')
            marker = true;
    }
    return marker;
}

std::string trim(std::string s)
{
    std::size_t begin = 0;
    while (begin < s.size() && is_space(s[begin]))
        ++begin;
    std::size_t end = s.size();
    while (end > begin && is_space(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

std::string path_basename(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool contains_icase(std::string_view haystack, std::string_view needle)
{
    if (needle.empty())
        return !haystack.empty();
    if (needle.size() > haystack.size())
        return false;
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(haystack[i + j]) == lower(needle[j]))
            ++j;
        if (j == needle.size())
            return true;
    }
    return false;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else if (c != '\r') {
            current.push_back(c);
        }
    }
    if (!current.empty())
        lines.push_back(std::move(current));
    return lines;
}

std::vector<std::string> extract_printable_strings(std::string_view bytes, std::size_t min_len)
{
    std::vector<std::string> out;
    PrintableRuns runs(min_len);
    auto sink = [&out](const std::string& s) { out.push_back(s); };
    runs.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), sink);
    runs.flush(sink);
    return out;
}

std::string iso_from_epoch_string(const std::string& text)
{
    // The reading of std::stoll: leading blanks, a sign, digits.
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !is_digit(text[i]))
        return {};
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (kLimit + 1 - digit) / 10)
            return {};
        magnitude = magnitude * 10 + digit;
    }
    if (magnitude > kLimit + (negative ? 1 : 0))
        return {};
    const std::int64_t value =
        negative ? (magnitude == kLimit + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int64_t>(magnitude);
    const std::time_t t = static_cast<std::time_t>(value);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr)
        return {};
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buffer, n);
}

bool parse_zsh_extended(const std::string& line, std::string& timestamp, std::string& command)
{
    if (line.size() < 8 || line[0] != ':' || line[1] != ' ')
        return false;
    std::size_t i = 2;
    while (i < line.size() && is_digit(line[i]))
        ++i;
    if (i == 2 || i >= line.size() || line[i] != ':')
        return false;
    const std::size_t semi = line.find(';', i + 1);
    if (semi == std::string::npos || semi + 1 >= line.size())
        return false;
    timestamp = iso_from_epoch_string(line.substr(2, i - 2));
    command = trim(line.substr(semi + 1));
    return looks_like_command(command);
}

} // namespace orvik::linux
