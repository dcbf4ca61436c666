#include "tests/support/export_alarms.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>

namespace tarvelin::test {

namespace fs = std::filesystem;

namespace {

// The status words the reports print in capitals.
constexpr std::array<std::string_view, 8> kMarkers = {"HIDDEN",     "DAMAGED", "SUSPICIOUS", "PARTIAL",
                                                      "INCOMPLETE", "FINDING", "ALTERED",    "HOOKED"};
// The same, as parts of a field name.
constexpr std::array<std::string_view, 9> kFieldWords = {"hidden",  "damaged", "suspicious", "partial", "incomplete",
                                                         "finding", "altered", "hooked",     "caveat"};
constexpr std::string_view kStar = "\xE2\x98\x85"; // the reports' mark before a flagged count

bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_right(std::string_view s)
{
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

std::string_view trim_left(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// The count a report prints right before a status word: "3 HIDDEN",
// "0 ★ HOOKED", "0 with HOOKED handler", "59 NOT in visible list (HIDDEN)",
// "0 mount(s) on their super block's list but unlinked from the mount tree
// (HIDDEN)". A column of a table is two spaces or more away and is no count.
std::optional<unsigned long long> count_before(std::string_view head)
{
    static const std::regex not_in(R"((^|[^0-9A-Za-z_.])([0-9]+) (?:[^(),]|\(s\))*\($)");
    static const std::regex plain(R"((^|[^0-9A-Za-z_.])([0-9]+) (with )?$)");
    std::string text(head);
    if (text.ends_with(std::string(kStar) + " "))
        text.erase(text.size() - kStar.size() - 1);
    std::smatch m;
    if (std::regex_search(text, m, not_in) || std::regex_search(text, m, plain))
        return std::stoull(m[2].str());
    return std::nullopt;
}

// Whether a CSV field holds something: a text other than "" and "0".
bool csv_value_holds(std::string_view value)
{
    value = trim_left(trim_right(value));
    return !value.empty() && value != "0";
}

// Whether the JSON value that starts `rest` holds something: a count other
// than 0, true, a non-empty text, list or object.
bool json_value_holds(std::string_view rest)
{
    rest = trim_left(rest);
    if (rest.empty())
        return false;
    if (rest.front() == '{' || rest.front() == '[') {
        const char close = rest.front() == '{' ? '}' : ']';
        const std::string_view inside = trim_left(rest.substr(1));
        return inside.empty() || inside.front() != close;
    }
    if (rest.front() == '"')
        return !rest.starts_with("\"\"");
    const std::string_view token = rest.substr(0, rest.find_first_of(",}] \r"));
    return token != "0" && token != "null" && token != "false";
}

bool json_field_alarms(std::string_view line)
{
    static const std::regex field(R"re("([A-Za-z_]+)":)re");
    const std::string text(line);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it) {
        if (alarm_field_name((*it)[1].str()) &&
            json_value_holds(std::string_view(text).substr(static_cast<std::size_t>(it->position() + it->length()))))
            return true;
    }
    return false;
}

bool skipped_file(const fs::path& relative)
{
    const auto first = relative.begin();
    if (first != relative.end() && (*first == "fs" || *first == "files" || *first == "mem"))
        return true;
    const std::string name = relative.filename().string();
    return name == "strings.txt" || name == "kallsyms";
}

} // namespace

bool alarm_field_name(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(kFieldWords.begin(), kFieldWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool report_line_alarms(std::string_view line)
{
    const std::string_view body = trim_left(line);
    const bool comment = body.starts_with("#");
    for (const std::string_view marker : kMarkers) {
        for (std::size_t pos = line.find(marker); pos != std::string_view::npos; pos = line.find(marker, pos + 1)) {
            const std::size_t end = pos + marker.size();
            if ((pos > 0 && letter(line[pos - 1])) || (end < line.size() && letter(line[end])))
                continue;
            if (const auto count = count_before(line.substr(0, pos))) {
                if (*count != 0)
                    return true;
                continue;
            }
            if (!comment)
                return true;
        }
    }
    // Caveats on the dump: "DUMP: 2 caveat(s) ...", "dump: NAME — WHY",
    // "         DUMP: WHY.", and named fields.
    if (body.starts_with("DUMP: ") || body.starts_with("dump: "))
        return true;
    for (std::size_t pos = line.find("caveat"); pos != std::string_view::npos; pos = line.find("caveat", pos + 1)) {
        std::string_view head = line.substr(0, pos);
        if (head.ends_with("dump "))
            head.remove_suffix(5);
        if (const auto count = count_before(head); count && *count != 0)
            return true;
    }
    return json_field_alarms(line);
}

std::vector<std::string> csv_fields(std::string_view line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

std::vector<ExportAlarm> export_alarms(const fs::path& root)
{
    std::vector<ExportAlarm> alarms;
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            files.push_back(fs::relative(it->path(), root, ec));
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& relative : files) {
        if (skipped_file(relative))
            continue;
        std::ifstream in(root / relative, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        const std::string content = buffer.str();
        if (content.find('\0') != std::string::npos)
            continue;
        const bool csv = relative.extension() == ".csv";
        std::vector<std::size_t> alarm_columns;
        std::istringstream lines(content);
        std::size_t number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            bool alarm = report_line_alarms(line);
            if (csv && number == 1) {
                const std::vector<std::string> header = csv_fields(line);
                for (std::size_t i = 0; i < header.size(); ++i)
                    if (alarm_field_name(header[i]))
                        alarm_columns.push_back(i);
                alarm = false; // the header names the fields
            } else if (csv && !alarm_columns.empty()) {
                const std::vector<std::string> fields = csv_fields(line);
                for (const std::size_t i : alarm_columns)
                    if (i < fields.size() && csv_value_holds(fields[i]))
                        alarm = true;
            }
            if (alarm)
                alarms.push_back({relative, number, line});
        }
    }
    return alarms;
}

std::string describe_alarms(const std::vector<ExportAlarm>& alarms, std::size_t shown_per_file)
{
    std::string out;
    for (std::size_t i = 0; i < alarms.size();) {
        std::size_t end = i;
        while (end < alarms.size() && alarms[end].file == alarms[i].file)
            ++end;
        for (std::size_t k = i; k < end && k < i + shown_per_file; ++k) {
            std::string text = alarms[k].text;
            if (text.size() > 200)
                text = text.substr(0, 200) + "...";
            out += fmt::format("{}:{}: {}\n", alarms[k].file.string(), alarms[k].line, text);
        }
        if (end - i > shown_per_file) {
            // the rest of the file's lines, as ranges of line numbers
            std::vector<std::string> ranges;
            for (std::size_t k = i + shown_per_file; k < end;) {
                std::size_t last = k;
                while (last + 1 < end && alarms[last + 1].line == alarms[last].line + 1)
                    ++last;
                ranges.push_back(last == k ? fmt::format("{}", alarms[k].line)
                                           : fmt::format("{}-{}", alarms[k].line, alarms[last].line));
                k = last + 1;
            }
            out += fmt::format("{}: {} more, at lines {}\n", alarms[i].file.string(), end - i - shown_per_file,
                               fmt::join(ranges, ", "));
        }
        i = end;
    }
    return out;
}

} // namespace tarvelin::test
