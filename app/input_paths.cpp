#include "app/input_paths.hpp"

#include "base/file_kind.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace orvik::cli {

namespace {

// The problem with `path` given to `option`, which accepts the kinds in
// `accepted`; empty when there is none.
std::string path_problem(std::string_view option, const std::string& path, std::initializer_list<FileKind> accepted,
                         std::string_view wanted)
{
    // A path that is not there is reported where it is used, with the
    // reader's own message.
    const FileKind kind = file_kind(path);
    if (kind == FileKind::Missing)
        return {};
    for (const FileKind ok : accepted)
        if (kind == ok)
            return {};
    return fmt::format("{}: {} is {}, not {}", option, path, file_kind_name(kind), wanted);
}

bool has_wildcard(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                             : std::string_view(path).substr(slash + 1);
    return last.find_first_of("*?") != std::string_view::npos;
}

} // namespace

std::string input_path_problem(const Settings& settings)
{
    if (!settings.dump.empty()) {
        std::string problem = path_problem("--dump", settings.dump, {FileKind::Regular, FileKind::BlockDevice},
                                           "a regular file");
        if (!problem.empty())
            return problem;
    }
    if (!settings.symbols.empty()) {
        std::string problem = path_problem("--symbols", settings.symbols, {FileKind::Regular, FileKind::Directory},
                                           "an ISF file or a directory");
        if (!problem.empty())
            return problem;
    }
    for (const std::string& rules : settings.yara_rules) {
        // A wildcard names files in a folder; the rule set's compiler judges
        // each match.
        if (has_wildcard(rules))
            continue;
        std::string problem = path_problem("--yara-rules", rules, {FileKind::Regular, FileKind::Directory},
                                           "a rule file or a directory");
        if (!problem.empty())
            return problem;
    }
    return {};
}

} // namespace orvik::cli
