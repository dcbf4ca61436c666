#include "app/input_paths.hpp"

#include "base/file_kind.hpp"
#include "symbols/symbol_resolver.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <system_error>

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

// Entries looked at below a --symbols folder before the search for an ISF
// is left to the resolver (which walks the same folder); a folder that
// large is not judged here.
constexpr std::size_t kMaxSymbolsEntries = 200000;

// What the --symbols folder `dir` holds for the resolver: nothing at all,
// something but no ISF file (*.json, *.json.xz, anywhere below it, as the
// resolver searches), an ISF file, or something this walk cannot judge (a
// folder too large, or one that fails to list: the resolver says why).
enum class SymbolsFolder { Empty, NoIsf, HasIsf, Unjudged };

SymbolsFolder judge_symbols_folder(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A folder below that cannot be listed leaves the question open: the
    // resolver names it and searches beside it.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec)
        return SymbolsFolder::Unjudged;
    const fs::recursive_directory_iterator end;
    std::size_t seen = 0;
    while (it != end) {
        if (++seen > kMaxSymbolsEntries)
            return SymbolsFolder::Unjudged;
        if (detail::looks_like_isf(it->path()))
            return SymbolsFolder::HasIsf;
        it.increment(ec);
        if (ec)
            return SymbolsFolder::Unjudged;
    }
    return seen == 0 ? SymbolsFolder::Empty : SymbolsFolder::NoIsf;
}

// The problem with the --symbols folder `dir`, which must hold an ISF file
// for the resolver to pick from; empty when there is none.
std::string symbols_folder_problem(const std::string& dir)
{
    switch (judge_symbols_folder(dir)) {
    case SymbolsFolder::Empty:
        return fmt::format("--symbols: {} is an empty directory, not an ISF file or a directory of them", dir);
    case SymbolsFolder::NoIsf:
        return fmt::format("--symbols: {} is a directory without any ISF file (*.json, *.json.xz) in it", dir);
    case SymbolsFolder::HasIsf:
    case SymbolsFolder::Unjudged: break;
    }
    return {};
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
        if (problem.empty() && file_kind(settings.symbols) == FileKind::Directory)
            problem = symbols_folder_problem(settings.symbols);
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
