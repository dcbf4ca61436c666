#include "linux/search/ioc_reports.hpp"

#include "base/csv_quote.hpp"
#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "linux/json_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::size_t kKindCount = std::size(kIocKinds);
constexpr const char* kCountLabels[kKindCount] = {"URL", "IPv4", "email", "JWT", "AWS-key"};
constexpr const char* kSectionTitles[kKindCount] = {"URLs", "IPv4", "Emails", "JWT tokens", "AWS access keys"};
constexpr std::size_t kRowsPerKind = 50'000;
constexpr std::size_t kRowsShown = 500;

struct PerPidHit {
    std::uint32_t pid = 0;
    std::string comm;
    std::string value;
};

std::optional<std::size_t> kind_index(const std::string& type)
{
    for (std::size_t k = 0; k < kKindCount; ++k)
        if (type == kIocKinds[k])
            return k;
    return std::nullopt;
}

} // namespace

std::string render_iocs_text(const std::vector<IocHit>& hits, std::string_view partial)
{
    std::array<std::vector<std::string>, kKindCount> values;
    std::array<std::vector<PerPidHit>, kKindCount> rows;
    for (const IocHit& hit : hits) {
        const auto k = kind_index(hit.type);
        if (!k)
            continue;
        values[*k].push_back(hit.value);
        if (rows[*k].size() < kRowsPerKind)
            rows[*k].push_back(PerPidHit{hit.pid, hit.comm, hit.value});
    }
    std::array<std::size_t, kKindCount> distinct{};
    for (std::size_t k = 0; k < kKindCount; ++k) {
        std::sort(values[k].begin(), values[k].end());
        distinct[k] = static_cast<std::size_t>(std::unique(values[k].begin(), values[k].end()) - values[k].begin());
    }

    std::string out;
    out.reserve(64 * 1024);
    fmt::format_to(std::back_inserter(out),
                   "# /search/iocs.txt \xe2\x80\x94 IOC extraction across all user processes\n"
                   "# Patterns: URL, IPv4, email, JWT, AWS access-key-id\n"
                   "# Counts (unique): {} {}, {} {}, {} {}, {} {}, {} {}\n"
                   "# (Capped at 50,000 hits; min-string-length 8 for IOC pass.)\n#\n",
                   distinct[0], kCountLabels[0], distinct[1], kCountLabels[1], distinct[2], kCountLabels[2],
                   distinct[3], kCountLabels[3], distinct[4], kCountLabels[4]);
    if (!partial.empty()) {
        out += partial;
        out += "#\n";
    }
    for (std::size_t k = 0; k < kKindCount; ++k) {
        fmt::format_to(std::back_inserter(out), "\n[{}]\n", kSectionTitles[k]);
        if (rows[k].empty()) {
            out += "(no hits)\n";
            continue;
        }
        fmt::format_to(std::back_inserter(out), "{:>5}  {:<16}  match\n", "PID", "COMM");
        const std::size_t shown = std::min(rows[k].size(), kRowsShown);
        for (std::size_t i = 0; i < shown; ++i) {
            const PerPidHit& row = rows[k][i];
            fmt::format_to(std::back_inserter(out), "{:>5}  {:<16}  {}\n", row.pid, shown_prefix(row.comm, 16),
                           row.value);
        }
        if (rows[k].size() > kRowsShown)
            fmt::format_to(std::back_inserter(out), "... ({} more truncated)\n", rows[k].size() - kRowsShown);
    }
    return out;
}

std::string render_iocs_csv(const std::vector<IocHit>& hits, std::string_view partial)
{
    std::string out = "type,value,pid,comm\r\n";
    for (std::size_t at = 0; at < partial.size();) {
        const std::size_t end = std::min(partial.find('\n', at), partial.size());
        out.append(partial.substr(at, end - at));
        out += "\r\n";
        at = end + 1;
    }
    for (const IocHit& hit : hits)
        fmt::format_to(std::back_inserter(out), "{},{},{},{}\r\n", hit.type, csv_quote(hit.value), hit.pid,
                       csv_quote(hit.comm));
    return out;
}

std::string render_iocs_json(const std::vector<IocHit>& hits)
{
    std::string out = "[";
    bool first = true;
    for (const IocHit& hit : hits) {
        fmt::format_to(std::back_inserter(out), "{}\n  {{\"type\":{},{},\"pid\":{},{}}}", first ? "" : ",",
                       json_quote(hit.type), json_member("value", hit.value), hit.pid,
                       json_member("comm", raw_name_of_shown(hit.comm)));
        first = false;
    }
    out += "\n]\n";
    return out;
}

std::string format_global_iocs(const KernelView& view)
{
    const IocList& list = global_ioc_list(view);
    return render_iocs_text(list.hits, list.partial_text());
}

std::string format_iocs_csv(const KernelView& view)
{
    const IocList& list = global_ioc_list(view);
    return render_iocs_csv(list.hits, list.partial_text());
}
std::string format_iocs_json(const KernelView& view) { return render_iocs_json(global_iocs(view)); }

std::string format_iocs_coverage_json(const KernelView& view)
{
    JsonCoverage coverage;
    add_task_list_gap(view, coverage);
    add_note_lines(coverage, global_ioc_list(view).partial_text());
    return render_json_coverage(coverage);
}

} // namespace orvik::linux
