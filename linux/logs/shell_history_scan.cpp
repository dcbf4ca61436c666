#include "linux/logs/shell_history_scan.hpp"

#include "linux/logs/bash_history.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "memory/paging.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <sstream>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::size_t kMaxGenericRows = 25;

constexpr std::array<const char*, 7> kShellNames{"bash", "zsh", "fish", "sh", "dash", "ksh", "mksh"};
constexpr std::array<const char*, 29> kKnown{"sudo",  "su",   "cd",   "ls",  "cat",    "grep",    "find", "chmod",
                                             "chown", "cp",   "mv",   "rm",  "mkdir",  "dnf",     "yum",  "apt",
                                             "curl",  "wget", "ssh",  "scp", "git",    "python",  "python3",
                                             "bash",  "zsh",  "fish", "sh",  "./",     "/"};

bool is_shell_name(const std::string& comm)
{
    return std::any_of(kShellNames.begin(), kShellNames.end(), [&](const char* n) { return comm == n; });
}

std::string cmdline_environ_text(const KernelView& view, const Process& process)
{
    std::string text;
    try {
        text += gen_cmdline(view, process);
    } catch (const std::exception&) {
    }
    try {
        text += gen_environ(view, process);
    } catch (const std::exception&) {
    }
    return text;
}

bool has(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

bool shell_like(const KernelView& view, const Process& process)
{
    if (is_shell_name(process.comm))
        return true;
    const std::string text = cmdline_environ_text(view, process);
    return has(text, "SHELL=") || has(text, "HISTFILE=") || has(text, "ZDOTDIR=") || contains_icase(text, "bash") ||
           contains_icase(text, "zsh") || contains_icase(text, "fish");
}

bool history_aware(const KernelView& view, const Process& process)
{
    if (is_shell_name(process.comm))
        return true;
    const std::string text = cmdline_environ_text(view, process);
    return has(text, "HISTFILE=") || has(text, "ZDOTDIR=") || has(text, "fish_history") ||
           contains_icase(text, ".zsh_history") || contains_icase(text, ".bash_history");
}

bool starts_with(const std::string& s, std::string_view p) { return std::string_view(s).substr(0, p.size()) == p; }

} // namespace

bool generic_command_candidate(const std::string& text)
{
    if (text.size() < 6 || text.size() > 512)
        return false;
    if (text[0] == '/' && text.find(' ') == std::string::npos)
        return false;
    std::istringstream in(text);
    std::string first;
    in >> first;
    if (first.empty())
        return false;
    bool non_digit = false;
    for (char c : first) {
        const bool digit = c >= '0' && c <= '9';
        const bool ok = digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '/';
        if (!ok)
            return false;
        non_digit = non_digit || !digit;
    }
    if (!non_digit)
        return false;
    for (const char* word : kKnown)
        if (starts_with(text, word))
            return true;
    if (text.find(' ') == std::string::npos)
        return false;
    return has(text, "/") || has(text, "--") || has(text, "|") || has(text, ">");
}

std::vector<ShellCmd> scan_shell_history(const KernelView& view, const Process& process)
{
    std::vector<ShellCmd> rows;
    if (process.comm == "bash") {
        for (BashCmd& cmd : scan_bash_history(view, process)) {
            if (cmd.timestamp.empty()) {
                // What the history array names is typed history whatever
                // its shape; other untimed records must look typed.
                if (!cmd.in_history_array && !generic_command_candidate(cmd.command))
                    continue;
                rows.push_back(ShellCmd{"bash/heap", process.pid, process.uid, std::string(), std::move(cmd.command),
                                        "medium: bash HIST_ENTRY heap shape (no timestamp)"});
            } else {
                rows.push_back(ShellCmd{"bash/heap", process.pid, process.uid, std::move(cmd.timestamp),
                                        std::move(cmd.command), "high: bash HIST_ENTRY timestamped"});
            }
        }
    }
    if (process.mm == 0 || !shell_like(view, process))
        return rows;
    ShellHeap heap;
    if (!resolve_shell_heap(view, process, heap))
        return rows;

    std::unordered_set<std::string> seen;
    for (const ShellCmd& row : rows)
        seen.insert(row.command);
    const bool aware = history_aware(view, process);
    std::size_t generic = 0;

    auto consider = [&](const std::string& s) {
        std::string ts;
        std::string cmd;
        if (parse_zsh_extended(s, ts, cmd)) {
            if (seen.insert(cmd).second)
                rows.push_back(ShellCmd{"zsh/heap", process.pid, process.uid, ts, cmd,
                                        "medium: zsh extended-history string in heap"});
            return;
        }
        const std::string t = trim(s);
        std::string candidate;
        bool fish = false;
        if (starts_with(t, "- cmd:")) {
            candidate = trim(t.substr(6));
            fish = true;
        } else if (starts_with(t, "cmd:")) {
            candidate = trim(t.substr(4));
            fish = true;
        }
        if (fish && looks_like_command(candidate)) {
            if (seen.insert(candidate).second)
                rows.push_back(ShellCmd{"fish/heap", process.pid, process.uid, std::string(), candidate,
                                        "medium: fish history string in heap"});
            return;
        }
        if (!aware || generic >= kMaxGenericRows)
            return;
        if (looks_like_command(t) && generic_command_candidate(t) && seen.insert(t).second) {
            rows.push_back(ShellCmd{"shell?/heap", process.pid, process.uid, std::string(), t,
                                    "low: printable command-like string in shell heap"});
            ++generic;
        }
    };

    // The heap in bounded chunks; a printable run continues across chunks.
    const x86_64::PageTable table{view.layer, heap.root};
    std::vector<std::uint8_t> chunk(kChunk);
    PrintableRuns runs(4);
    for (std::uint64_t at = heap.start; at < heap.end; at += kChunk) {
        const std::uint64_t n = std::min(kChunk, heap.end - at);
        table.read(at, chunk.data(), n);
        runs.feed(chunk.data(), n, consider);
    }
    runs.flush(consider);
    return rows;
}

} // namespace orvik::linux
