#pragma once
// The one YARA rule set of a run: eight built-in rules plus the user's rule
// files (--yara-rules values, ORVIK_YARA_RULES pieces, the per-user "yara"
// folders), compiled once on first use into one libyara rule set, with a
// short text that says what went into it.
//
// A user file that reports errors never reaches the compiler the rule set
// comes from: each candidate is first compiled on a scratch compiler with
// the built-in rules and the files accepted so far, and only files that
// compile cleanly there are added to the final compiler.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// libyara's header defines macros that clash with other libraries; only
// the .cpp files include it.
struct YR_RULES;

namespace orvik::linux {

struct KernelView;

// A compiled rule set and the rule-sources text. Owns `rules`.
struct CompiledRules {
    YR_RULES* rules = nullptr; // null: no rule set
    std::string sources_text;

    CompiledRules() = default;
    CompiledRules(CompiledRules&& other) noexcept;
    CompiledRules& operator=(CompiledRules&& other) noexcept;
    CompiledRules(const CompiledRules&) = delete;
    CompiledRules& operator=(const CompiledRules&) = delete;
    ~CompiledRules();
};

// Where the user's rules come from.
struct YaraRuleSources {
    std::vector<std::string> paths;             // strict, in order (--yara-rules)
    std::vector<std::string> env_paths;         // strict, in order (ORVIK_YARA_RULES pieces)
    std::vector<std::filesystem::path> user_dirs; // not strict (per-user folders)
};

// The built-in rule text.
std::string_view builtin_yara_rules();

// ORVIK_YARA_RULES split at ':' with empty pieces dropped.
std::vector<std::string> split_yara_rules_env(std::string_view value);

// Whole-name, case-sensitive wildcard match ('*' and '?') on bytes.
bool yara_wildcard_match(std::string_view pattern, std::string_view name);

// Compiles the built-in rules and the user files named by `sources`.
// Throws orvik::Error "YARA rule path not found: '<path>'" or "YARA rule
// wildcard matched nothing: '<path>'" for a strict path that names nothing.
CompiledRules compile_yara_rules(const YaraRuleSources& sources);

// The identifiers of the rules of `rules` in compilation order (empty for
// a null set).
std::vector<std::string> yara_rule_names(const CompiledRules& rules);

// The --yara-rules values; must be called before the rule set is first
// used (later calls change nothing).
void set_user_yara_paths(std::vector<std::string> paths);

// The process-wide rule set, compiled on first use from the paths given to
// set_user_yara_paths, ORVIK_YARA_RULES and the per-user "yara" folders. A
// compilation that throws is tried again on the next call.
const CompiledRules& get_compiled_rules();

// The identifiers of the process-wide rule set (compiles it on first use).
std::vector<std::string> list_yara_rule_names(const KernelView& view);

} // namespace orvik::linux
