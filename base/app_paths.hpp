#pragma once
// Where the per-user cache and data folders are ("symbols", "yara", ...),
// following the XDG base-directory variables with fallbacks under HOME.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::paths {

// Cache folder (`cache` true): $XDG_CACHE_HOME/orvik/<sub>, else
// $HOME/.cache/orvik/<sub>. Data folder (`cache` false):
// $XDG_DATA_HOME/tarvelin/<sub>, else $HOME/.local/share/tarvelin/<sub>.
// Empty when neither variable is set (an empty value counts as unset).
std::filesystem::path user_write_dir(std::string_view sub, bool cache);

// The folders to search for <sub>: the data folder, then the cache folder,
// each only when it can be determined (0, 1 or 2 entries).
std::vector<std::filesystem::path> user_dirs(std::string_view sub);

// Display text pointing the user at the folders, independent of the
// environment: "~/.local/share/tarvelin/<sub>/ (or ~/.cache/orvik/<sub>/)".
std::string user_dir_hint(std::string_view sub);

namespace detail {

// Looks a variable up; empty optional when it is unset (or empty).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::filesystem::path user_write_dir_impl(std::string_view sub, bool cache,
                                          const EnvLookup& env);
std::vector<std::filesystem::path> user_dirs_impl(std::string_view sub, const EnvLookup& env);
std::string user_dir_hint_impl(std::string_view sub);

} // namespace detail
} // namespace orvik::paths
