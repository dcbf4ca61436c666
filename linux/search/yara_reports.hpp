#pragma once
// The YARA reports: /search/yara.txt (every global hit), yara.csv and
// yara.json (copies under /csv and /json), /search/yara/<rule>.txt (the
// global hits of one rule) and each process's yara.txt (a fresh scan of that
// process). The text reports share one layout with the rule-sources text of
// the rule set in their head.

#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Process;

// The common text layout: head with title, count and rule sources, then a
// table of the hits in list order.
// `cuts`: what the pass left out, said after the rule sources.
std::string render_yara_results(const std::vector<YaraHit>& hits, std::string_view sources_text,
                                std::string_view title, const YaraCuts& cuts = {});
// With cuts that left memory unscanned, their "# ..." lines follow the
// header (CR LF line ends).
std::string render_yara_csv(const std::vector<YaraHit>& hits, const YaraCuts& cuts = {});
std::string render_yara_json(const std::vector<YaraHit>& hits);

// The text reports with an explicit rule set (`rules.rules` null: the
// initialisation-failure text).
std::string render_yara_global(const YaraResult& result, const CompiledRules& rules);
std::string render_yara_per_rule(const YaraResult& result, const CompiledRules& rules, const std::string& rule);
std::string render_yara_per_pid(const KernelView& view, const Process& process, const CompiledRules& rules);

// The generators, over the process-wide rule set and the global list.
std::string format_yara_global(const KernelView& view);
std::string format_yara_per_rule(const KernelView& view, const std::string& rule);
std::string format_yara_per_pid(const KernelView& view, const Process& process);
std::string format_yara_csv(const KernelView& view);
std::string format_yara_json(const KernelView& view);
// yara.coverage.json (linux/json_coverage.hpp): the CSV's notes on
// hits not kept and memory not scanned, and a task list cut short.
std::string format_yara_coverage_json(const KernelView& view);

} // namespace orvik::linux
