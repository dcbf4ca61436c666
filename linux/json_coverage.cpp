#include "linux/json_coverage.hpp"

#include "base/json_text.hpp"
#include "symbols/task_list_coverage.hpp"

namespace orvik::linux {

void add_note_lines(JsonCoverage& coverage, std::string_view lines)
{
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        std::string_view line = lines.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == '#' || line.front() == ' '))
            line.remove_prefix(1);
        if (!line.empty())
            coverage.partial.emplace_back(line);
    }
}

void add_task_list_gap(const KernelView& view, JsonCoverage& coverage)
{
    switch (task_list_coverage(view)) {
    case TaskListCoverage::Whole: return;
    case TaskListCoverage::Partial: coverage.partial.push_back(task_list_shortfall(view)); return;
    case TaskListCoverage::None:
        if (coverage.not_checked.empty())
            coverage.not_checked = task_list_shortfall(view);
        return;
    }
}

std::string render_json_coverage(const JsonCoverage& coverage)
{
    nlohmann::json why = nlohmann::json::array();
    const char* status = "checked";
    if (!coverage.not_checked.empty()) {
        status = "not checked";
        why.push_back(coverage.not_checked);
    } else if (!coverage.partial.empty()) {
        status = "partial";
    }
    for (const std::string& reason : coverage.partial)
        why.push_back(reason);
    return dump_json(nlohmann::json{{"status", status}, {"why", why}});
}

} // namespace orvik::linux
