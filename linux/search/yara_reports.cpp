#include "linux/search/yara_reports.hpp"

#include "base/csv_quote.hpp"
#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "linux/json_coverage.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace orvik::linux {

namespace {

std::string failure_text(std::string_view failure_line, const CompiledRules& rules)
{
    return fmt::format("{}# {}\n", failure_line, rules.sources_text);
}

std::string_view cut(std::string_view text, std::size_t n) { return text.substr(0, n); }

} // namespace

std::string render_yara_results(const std::vector<YaraHit>& hits, std::string_view sources_text,
                                std::string_view title, const YaraCuts& cuts)
{
    std::string out;
    out.reserve(8 * 1024);
    fmt::format_to(std::back_inserter(out), "# YARA scan \xe2\x80\x94 {}\n# {} hit(s).\n# Rule sources:\n{}\n#\n",
                   title, hits.size(), sources_text);
    if (const std::string notes = yara_cuts_text(cuts); !notes.empty())
        out += notes + "#\n";
    if (hits.empty()) {
        out += cuts.partial() ? "(no rule matched any chunk that was scanned)\n" : "(no rule matched any scanned chunk)\n";
        return out;
    }
    out += "# rule                            string            pid   comm              vma_start         hit_va"
           "            len   preview\n"
           "# -------------------------------+-----------------+-----+-----------------+----------------+------"
           "-----------+-----+---------\n";
    for (const YaraHit& hit : hits)
        fmt::format_to(std::back_inserter(out), "{:<32}  {:<16}  {:>5}  {:<16}  {:#016x}  {:#016x}  {:>5}  {}\n",
                       cut(hit.rule, 32), cut(hit.string, 16), hit.pid, shown_prefix(hit.comm, 16), hit.vma_start,
                       hit.hit_va, hit.match_length, hit.preview);
    return out;
}

std::string render_yara_csv(const std::vector<YaraHit>& hits, const YaraCuts& cuts)
{
    std::string out = "rule,string,pid,comm,vma_start,hit_va,match_length,preview,preview_hex\r\n";
    if (cuts.partial()) {
        const std::string notes = yara_cuts_text(cuts);
        for (std::size_t at = 0; at < notes.size();) {
            const std::size_t end = std::min(notes.find('\n', at), notes.size());
            out.append(notes, at, end - at);
            out += "\r\n";
            at = end + 1;
        }
    }
    for (const YaraHit& hit : hits)
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{:#x},{:#x},{},{},{}\r\n", csv_quote(hit.rule),
                       csv_quote(hit.string), hit.pid, csv_quote(hit.comm), hit.vma_start, hit.hit_va,
                       hit.match_length, csv_quote(hit.preview), csv_quote(hit.preview_hex));
    return out;
}

std::string render_yara_json(const std::vector<YaraHit>& hits)
{
    std::string out = "[";
    bool first = true;
    for (const YaraHit& hit : hits) {
        fmt::format_to(std::back_inserter(out),
                       "{}\n  {{\"rule\":{},\"string\":{},\"pid\":{},{},\"vma_start\":\"{:#x}\","
                       "\"hit_va\":\"{:#x}\",\"match_length\":{},\"preview\":{},\"preview_hex\":{}}}",
                       first ? "" : ",", json_quote(hit.rule), json_quote(hit.string), hit.pid,
                       json_member("comm", raw_name_of_shown(hit.comm)),
                       hit.vma_start, hit.hit_va, hit.match_length, json_quote(hit.preview),
                       json_quote(hit.preview_hex));
        first = false;
    }
    out += "\n]\n";
    return out;
}

std::string render_yara_global(const YaraResult& result, const CompiledRules& rules)
{
    if (rules.rules == nullptr)
        return failure_text("# /search/yara.txt \xe2\x80\x94 YARA initialization failed.\n", rules);
    return render_yara_results(result.hits, rules.sources_text, "global (every user task's readable VMAs)",
                               result.cuts);
}

std::string render_yara_per_rule(const YaraResult& result, const CompiledRules& rules, const std::string& rule)
{
    if (rules.rules == nullptr)
        return failure_text(
            fmt::format("# /search/yara/{}.txt \xe2\x80\x94 YARA initialization failed.\n", rule), rules);
    std::vector<YaraHit> selected;
    for (const YaraHit& hit : result.hits)
        if (hit.rule == rule)
            selected.push_back(hit);
    return render_yara_results(selected, rules.sources_text, fmt::format("rule '{}' across every user task's VMAs", rule),
                               result.cuts);
}

std::string render_yara_per_pid(const KernelView& view, const Process& process, const CompiledRules& rules)
{
    if (rules.rules == nullptr)
        return failure_text(
            fmt::format("# /proc/{}/yara.txt \xe2\x80\x94 YARA initialization failed.\n", process.pid), rules);
    const YaraResult result = scan_one_process(
        view, process, rules.rules, YaraLimits::for_dump(view.layer != nullptr ? view.layer->max_address() : 0));
    return render_yara_results(result.hits, rules.sources_text, fmt::format("pid {} ({})", process.pid, process.comm),
                               result.cuts);
}

std::string format_yara_global(const KernelView& view)
{
    const CompiledRules& rules = get_compiled_rules();
    if (rules.rules == nullptr)
        return render_yara_global({}, rules);
    return render_yara_global(global_yara(view), rules);
}

std::string format_yara_per_rule(const KernelView& view, const std::string& rule)
{
    const CompiledRules& rules = get_compiled_rules();
    if (rules.rules == nullptr)
        return render_yara_per_rule({}, rules, rule);
    return render_yara_per_rule(global_yara(view), rules, rule);
}

std::string format_yara_per_pid(const KernelView& view, const Process& process)
{
    return render_yara_per_pid(view, process, get_compiled_rules());
}

std::string format_yara_csv(const KernelView& view)
{
    const YaraResult& result = global_yara(view);
    return render_yara_csv(result.hits, result.cuts);
}
std::string format_yara_json(const KernelView& view) { return render_yara_json(global_yara(view).hits); }

std::string format_yara_coverage_json(const KernelView& view)
{
    JsonCoverage coverage;
    if (const CompiledRules& rules = get_compiled_rules(); rules.rules == nullptr)
        coverage.not_checked = "YARA initialization failed: " + rules.sources_text;
    add_task_list_gap(view, coverage);
    add_note_lines(coverage, yara_cuts_text(global_yara(view).cuts));
    return render_json_coverage(coverage);
}

} // namespace orvik::linux
