#include "linux/logs/crash_journal_sources.hpp"

#include "base/shown_name.hpp"
#include "linux/system/dmesg.hpp"

#include <fmt/format.h>

#include <exception>

namespace orvik::linux {

namespace {

bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const char* suffix)
{
    const std::string_view suf(suffix);
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

} // namespace

std::string ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string normalise_log_path(std::string path)
{
    const std::string lower = ascii_lower(path);
    if (starts_with(lower, "/root/var/log/") || lower == "/root/var/log" || starts_with(lower, "/root/run/log/") ||
        lower == "/root/run/log")
        return path.substr(5);
    return path;
}

bool is_text_log_path(const std::string& path)
{
    static const char* const kNames[] = {"/var/log/syslog", "/var/log/messages", "/var/log/kern.log",
                                         "/var/log/auth.log", "/var/log/secure", "/var/log/audit/audit.log",
                                         "/var/log/dmesg"};
    static const char* const kRotations[] = {"/var/log/syslog.", "/var/log/messages.", "/var/log/kern.log.",
                                             "/var/log/auth.log.", "/var/log/secure."};
    for (const char* name : kNames)
        if (path == name)
            return true;
    for (const char* prefix : kRotations)
        if (starts_with(path, prefix))
            return true;
    return false;
}

bool is_journal_file_path(const std::string& path)
{
    return (starts_with(path, "/var/log/journal/") || starts_with(path, "/run/log/journal/")) &&
           ends_with(path, ".journal");
}

std::string classify_log_path(const std::string& stored_path)
{
    const std::string test = ascii_lower(normalise_log_path(stored_path));
    if (is_journal_file_path(test))
        return "journald-binary";
    if (is_text_log_path(test))
        return "text-log";
    return {};
}

LogCandidateList collect_log_candidates(const KernelView& view)
{
    const CachedFileList files = list_cached_files(view);
    return {build_log_candidates(files.files,
                                 [&view](const CachedInode& inode) { return measure_cached_file(view, inode); }),
            path_lookup_gap(files)};
}

std::string filter_log_bytes(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b == 0)
            continue;
        if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E))
            text.push_back(static_cast<char>(b));
        else
            text.push_back('.');
    }
    return text;
}

std::string shown_log_text(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            text.push_back(static_cast<char>(data[i]));
    return shown_lines(text);
}

namespace {

// The cached bytes of a log candidate; empty when it is above the cap or
// has no cached pages.
std::vector<std::uint8_t> candidate_bytes(const KernelView& view, const LogCandidate& candidate)
{
    // The size test comes first: a file above the cap is never rebuilt, so
    // a log of gigabytes costs no more memory than its coverage check.
    if (candidate.cached_bytes == 0 || candidate.size == 0 || candidate.size > kLogEagerRecoveryCap)
        return {};
    RecoveredFile file = read_cached_file(view, candidate.inode);
    if (file.data.size() > kLogEagerRecoveryCap)
        file.data.resize(static_cast<std::size_t>(kLogEagerRecoveryCap));
    return std::move(file.data);
}

} // namespace

std::string read_candidate_text(const KernelView& view, const LogCandidate& candidate)
{
    const std::vector<std::uint8_t> bytes = candidate_bytes(view, candidate);
    return filter_log_bytes(bytes.data(), bytes.size());
}

std::string read_candidate_log_text(const KernelView& view, const LogCandidate& candidate)
{
    const std::vector<std::uint8_t> bytes = candidate_bytes(view, candidate);
    return shown_log_text(bytes.data(), bytes.size());
}

SourceText make_dmesg_source(const std::string& decoded)
{
    SourceText source;
    source.name = "/sys/dmesg";
    source.text = decoded;
    if (decoded.empty()) {
        source.state = "unavailable: dmesg recovered as empty output";
    } else if (!kernel_log_has_records(decoded)) {
        source.state = "unavailable: " + kernel_log_diagnostic(decoded);
    } else {
        source.state = "checked: dmesg recovered and scanned";
        source.readable = true;
    }
    return source;
}

SourceText get_dmesg_source(const KernelView& view)
{
    try {
        return make_dmesg_source(format_dmesg(view));
    } catch (const std::exception& e) {
        return {"/sys/dmesg", fmt::format("unavailable: dmesg recovery failed: {}", e.what()), {}, false};
    } catch (...) {
        return {"/sys/dmesg", "unavailable: dmesg recovery failed", {}, false};
    }
}

SourceText make_text_log_source(const LogCandidate& candidate, std::string text)
{
    SourceText source;
    source.name = normalise_log_path(candidate.inode.path);
    if (candidate.cached_bytes == 0) {
        source.state = "unavailable: text log inode found, but no cached content pages";
    } else if (candidate.size > kLogEagerRecoveryCap) {
        source.state = fmt::format("partial: text log candidate is {} bytes; v1 reader caps eager recovery at {} bytes",
                                   candidate.size, kLogEagerRecoveryCap);
    } else if (text.empty()) {
        source.state = "unavailable: text log content recovered as empty";
    } else {
        source.state = candidate.state;
        source.text = std::move(text);
        source.readable = true;
    }
    return source;
}

SourceText unlooked_log_source(const std::string& path_gap)
{
    return {"cached text logs", "partial: " + path_gap, {}, false};
}

std::vector<SourceText> collect_text_log_sources(const KernelView& view)
{
    std::vector<SourceText> out;
    const LogCandidateList candidates = collect_log_candidates(view);
    for (const LogCandidate& c : candidates) {
        if (c.kind != "text-log")
            continue;
        out.push_back(make_text_log_source(c, read_candidate_log_text(view, c)));
    }
    if (!candidates.path_gap.empty())
        out.push_back(unlooked_log_source(candidates.path_gap));
    return out;
}

std::vector<std::string> split_lines_limited(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::size_t len = end - pos;
        if (len > 0 && text[pos + len - 1] == '\r')
            --len;
        lines.emplace_back(text, pos, std::min(len, kLogLineLimit));
        pos = end + 1;
    }
    return lines;
}

} // namespace orvik::linux
