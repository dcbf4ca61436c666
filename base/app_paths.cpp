#include "base/app_paths.hpp"

#include <cstdlib>

namespace orvik::paths {
namespace detail {
namespace {

std::optional<std::string> process_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// A lookup result counts only when it is present and not empty.
std::optional<std::string> lookup(const EnvLookup& env, const char* name)
{
    auto value = env(name);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

} // namespace

std::filesystem::path user_write_dir_impl(std::string_view sub, bool cache, const EnvLookup& env)
{
    const std::filesystem::path kind{std::string(sub)};
    if (cache) {
        if (auto xdg = lookup(env, "XDG_CACHE_HOME"))
            return std::filesystem::path(*xdg) / "orvik" / kind;
        if (auto home = lookup(env, "HOME"))
            return std::filesystem::path(*home) / ".cache" / "orvik" / kind;
        return {};
    }
    if (auto xdg = lookup(env, "XDG_DATA_HOME"))
        return std::filesystem::path(*xdg) / "tarvelin" / kind;
    if (auto home = lookup(env, "HOME"))
        return std::filesystem::path(*home) / ".local" / "share" / "tarvelin" / kind;
    return {};
}

std::vector<std::filesystem::path> user_dirs_impl(std::string_view sub, const EnvLookup& env)
{
    std::vector<std::filesystem::path> dirs;
    if (auto data = user_write_dir_impl(sub, false, env); !data.empty())
        dirs.push_back(std::move(data));
    if (auto cache = user_write_dir_impl(sub, true, env); !cache.empty())
        dirs.push_back(std::move(cache));
    return dirs;
}

std::string user_dir_hint_impl(std::string_view sub)
{
    std::string hint = "~/.local/share/tarvelin/";
    hint += sub;
    hint += "/ (or ~/.cache/orvik/";
    hint += sub;
    hint += "/)";
    return hint;
}

} // namespace detail

std::filesystem::path user_write_dir(std::string_view sub, bool cache)
{
    return detail::user_write_dir_impl(sub, cache, detail::process_env);
}

std::vector<std::filesystem::path> user_dirs(std::string_view sub)
{
    return detail::user_dirs_impl(sub, detail::process_env);
}

std::string user_dir_hint(std::string_view sub)
{
    return detail::user_dir_hint_impl(sub);
}

} // namespace orvik::paths
