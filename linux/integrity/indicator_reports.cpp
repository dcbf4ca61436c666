#include "linux/integrity/indicator_reports.hpp"

#include "base/csv_quote.hpp"
#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "linux/json_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::string_view kNoIndicators = "checked: no normalized indicators were produced by available checks.\n";

std::string_view or_dash(const std::string& text) { return text.empty() ? std::string_view("-") : text; }

bool all_checked(const IndicatorCollection& collection)
{
    for (const IndicatorSourceStatus& source : collection.sources)
        if (source.outcome.state != SourceState::Checked)
            return false;
    return true;
}

// "partial: name — why" or "unavailable: name — not checked: why"; empty
// for a source that ran over everything it covers.
std::string shortfall_of(const IndicatorSourceStatus& source)
{
    if (source.outcome.state == SourceState::Partial)
        return fmt::format("partial: {} — {}", source.name, source.outcome.note);
    if (source.outcome.state == SourceState::NotChecked)
        return fmt::format("unavailable: {} — not checked: {}", source.name, source.outcome.note);
    return {};
}

// One line per source state: "checked: a, b", then a line for each source
// that is partial or was not checked, with its reason.
void append_sources(std::string& out, const IndicatorCollection& collection, std::string_view prefix)
{
    std::string checked;
    for (const IndicatorSourceStatus& source : collection.sources)
        if (source.outcome.state == SourceState::Checked)
            fmt::format_to(std::back_inserter(checked), "{}{}", checked.empty() ? "" : ", ", source.name);
    fmt::format_to(std::back_inserter(out), "{}checked: {}\n", prefix, checked.empty() ? "(none)" : checked);
    for (const IndicatorSourceStatus& source : collection.sources)
        if (const std::string line = shortfall_of(source); !line.empty())
            fmt::format_to(std::back_inserter(out), "{}{}\n", prefix, line);
}

// The line under an empty list: absence is stated only when every source ran.
std::string no_indicators_line(const IndicatorCollection& collection)
{
    if (all_checked(collection))
        return std::string(kNoIndicators);
    return "partial: no normalized indicators were produced by the checks that ran; the sources marked "
           "unavailable or partial above were not (fully) checked.\n";
}

// The kernel-compromise verdict, as vavuvero.txt gives it, with what keeps
// it from an all-clear.
void append_verdict(std::string& out, const ThreatHuntTally& t)
{
    auto it = std::back_inserter(out);
    out += "[verdict]\n";
    switch (t.kernel_verdict()) {
    case ThreatHuntTally::Verdict::Suspicious:
        out += "SUSPICIOUS — kernel-level compromise indicator(s); see /sys/vavuvero/vavuvero.txt\n";
        break;
    case ThreatHuntTally::Verdict::Incomplete:
        fmt::format_to(it,
                       "INCOMPLETE — no kernel-level compromise indicator from the checks that ran, but {} "
                       "NOT CHECKED, {} PARTIAL and {} dump caveat(s): no all-clear is given\n",
                       t.not_checked.size(), t.partial.size(), t.dump_caveats.size());
        break;
    case ThreatHuntTally::Verdict::Clean:
        out += "no kernel-level compromise indicators by these checks (heuristics — not a guarantee the box "
               "is clean); the findings below are ranked on their own\n";
        break;
    }
    for (const auto& [name, why] : t.dump_caveats)
        fmt::format_to(it, "dump: {} — {}\n", name, why);
    out += "\n";
}

} // namespace

std::string render_indicators_txt(const IndicatorCollection& collection)
{
    std::string out;
    out.reserve(64 * 1024);
    out += "# /sys/vavuvero/indicators.txt - normalized ranked indicators\n"
           "# Severity is conservative: ambiguous desktop/JIT/admin behavior is REVIEW/INFO unless stronger "
           "evidence exists.\n"
           "# Missing rows are not proof the host is clean; inspect unavailable/partial notes in the raw check "
           "files.\n";
    append_sources(out, collection, "# ");
    out += "\n";
    fmt::format_to(std::back_inserter(out), "total indicators: {}\n\n", collection.findings.size());
    out += "sev     conf    type                         pid     uid   comm              summary\n"
           "------- ------- ---------------------------- ------- ----- ----------------- -------\n";
    if (collection.findings.empty()) {
        out += no_indicators_line(collection);
        return out;
    }
    for (const Finding& f : collection.findings) {
        fmt::format_to(std::back_inserter(out), "{:<7} {:<7} {:<28} {:>7} {:>5} {:<17} {}\n", f.severity,
                       f.confidence, f.type, f.pid, f.uid, f.comm, f.summary);
        fmt::format_to(std::back_inserter(out), "        source={} evidence={}\n", f.source, or_dash(f.evidence));
        if (!f.false_positive_note.empty())
            fmt::format_to(std::back_inserter(out), "        false-positive/context: {}\n", f.false_positive_note);
        if (!f.next_step.empty())
            fmt::format_to(std::back_inserter(out), "        next-step: {}\n", f.next_step);
    }
    return out;
}

std::string render_indicators_csv(std::span<const Finding> findings)
{
    std::string out = "severity,confidence,type,source,pid,tgid,uid,comm,summary,evidence,false_positive_note,"
                      "next_step\r\n";
    for (const Finding& f : findings)
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},{},{},{}\r\n", csv_quote(f.severity),
                       csv_quote(f.confidence), csv_quote(f.type), csv_quote(f.source), f.pid, f.tgid, f.uid,
                       csv_quote(f.comm), csv_quote(f.summary), csv_quote(f.evidence),
                       csv_quote(f.false_positive_note), csv_quote(f.next_step));
    return out;
}

std::string render_indicators_json(std::span<const Finding> findings)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const Finding& f : findings)
        rows.push_back({{"severity", f.severity},
                        {"confidence", f.confidence},
                        {"type", f.type},
                        {"source", f.source},
                        {"pid", f.pid},
                        {"tgid", f.tgid},
                        {"uid", f.uid},
                        {"comm", raw_name_of_shown(f.comm)},
                        {"summary", f.summary},
                        {"evidence", f.evidence},
                        {"false_positive_note", f.false_positive_note},
                        {"next_step", f.next_step}});
    return dump_json(rows);
}

std::string render_triage(const IndicatorCollection& collection, const ThreatHuntTally& tally)
{
    const std::vector<Finding>& findings = collection.findings;
    std::size_t high = 0, medium = 0, review = 0, info = 0, kernel = 0, process = 0, network = 0;
    for (const Finding& f : findings) {
        if (f.severity == "HIGH")
            ++high;
        else if (f.severity == "MEDIUM")
            ++medium;
        else if (f.severity == "REVIEW")
            ++review;
        else
            ++info;
        switch (indicator_family(f.type)) {
        case IndicatorFamily::Kernel: ++kernel; break;
        case IndicatorFamily::Process: ++process; break;
        case IndicatorFamily::Network: ++network; break;
        case IndicatorFamily::None: break;
        }
    }
    std::string out;
    out.reserve(32 * 1024);
    out += "# /sys/vavuvero/triage.txt - ranked threat-hunt entry point\n"
           "# This consumes /sys/vavuvero/indicators.*. Missing findings are not proof that the host is clean.\n"
           "# Severity is conservative: ambiguous JIT/admin/network behavior remains REVIEW/INFO.\n\n";
    append_verdict(out, tally);
    fmt::format_to(std::back_inserter(out),
                   "[summary]\ntotal indicators: {}\nseverity: HIGH={} MEDIUM={} REVIEW={} INFO={}\n"
                   "families: kernel={} process={} network={}\n\n",
                   findings.size(), high, medium, review, info, kernel, process, network);
    if (!collection.isf_mismatch.empty())
        fmt::format_to(std::back_inserter(out),
                       "coverage: INCOMPLETE — ISF MISMATCH: {}; no source was run\n\n", collection.isf_mismatch);
    if (!collection.kernel_not_started.empty())
        fmt::format_to(std::back_inserter(out), "coverage: INCOMPLETE — KERNEL NOT STARTED: {}; no source was run\n\n",
                       collection.kernel_not_started);
    out += "[sources]\n";
    append_sources(out, collection, "");
    out += "\n[highest priority]\n";
    if (findings.empty())
        out += no_indicators_line(collection);
    const std::size_t shown = std::min(findings.size(), kTriageRows);
    for (std::size_t i = 0; i < shown; ++i) {
        const Finding& f = findings[i];
        fmt::format_to(std::back_inserter(out),
                       "{} {} conf={} pid={} uid={} comm={} source={} summary={}\n    evidence={}\n    context={}\n"
                       "    next={}\n",
                       f.severity, f.type, f.confidence, f.pid, f.uid, f.comm, f.source, f.summary,
                       or_dash(f.evidence), or_dash(f.false_positive_note), or_dash(f.next_step));
    }
    if (findings.size() > kTriageRows)
        fmt::format_to(std::back_inserter(out), "... {} more indicator row(s); see /sys/vavuvero/indicators.txt\n",
                       findings.size() - kTriageRows);
    out += "\n[next steps]\n"
           "- Open /sys/vavuvero/indicators.txt for the full ranked indicator set.\n"
           "- Open /sys/vavuvero/vavuvero.txt for legacy aggregate counters.\n"
           "- Open /forensic/timeline/vavuvero.txt to place high-signal findings in time context.\n";
    return out;
}

std::string format_vavuvero_indicators_txt(const KernelView& view)
{
    return render_indicators_txt(collect_indicators(view));
}

std::string format_vavuvero_indicators_csv(const KernelView& view)
{
    return render_indicators_csv(collect_vavuvero_indicators(view));
}

std::string format_vavuvero_indicators_json(const KernelView& view)
{
    return render_indicators_json(collect_vavuvero_indicators(view));
}

std::string format_vavuvero_indicators_coverage_json(const KernelView& view)
{
    const IndicatorCollection collection = collect_indicators(view);
    JsonCoverage coverage;
    if (!collection.isf_mismatch.empty())
        coverage.not_checked = "ISF MISMATCH: " + collection.isf_mismatch;
    else if (!collection.kernel_not_started.empty())
        coverage.not_checked = "KERNEL NOT STARTED: " + collection.kernel_not_started;
    else if (!collection.sources.empty() && !std::any_of(collection.sources.begin(), collection.sources.end(),
                                                         [](const IndicatorSourceStatus& source) {
                                                             return source.outcome.state != SourceState::NotChecked;
                                                         }))
        coverage.not_checked = "no indicator source could run";
    for (const IndicatorSourceStatus& source : collection.sources)
        if (std::string line = shortfall_of(source); !line.empty())
            coverage.partial.push_back(std::move(line));
    return render_json_coverage(coverage);
}

std::string format_vavuvero_triage(const KernelView& view)
{
    return render_triage(collect_indicators(view), *shared_threat_hunt_tally(view));
}

} // namespace orvik::linux
