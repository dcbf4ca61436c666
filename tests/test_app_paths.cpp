// Where the per-user cache and data folders are.

#include "base/app_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace paths = orvik::paths;
using std::filesystem::path;

namespace {

using Env = std::map<std::string, std::string>;

paths::detail::EnvLookup lookup_in(const Env& env)
{
    return [env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
}

TEST(UserDirs, FollowXdgVariablesThenHome)
{
    struct Case {
        const char* what;
        Env env;
        path cache;
        path data;
    };
    const Case cases[] = {
        {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.cache/orvik/symbols",
         "/home/u/.local/share/tarvelin/symbols"},
        {"XDG_CACHE_HOME wins over HOME", {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}},
         "/x/orvik/symbols", "/home/u/.local/share/tarvelin/symbols"},
        {"XDG_DATA_HOME wins over HOME", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}},
         "/home/u/.cache/orvik/symbols", "/d/tarvelin/symbols"},
        {"empty XDG values count as unset",
         {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}, {"XDG_DATA_HOME", ""}},
         "/home/u/.cache/orvik/symbols", "/home/u/.local/share/tarvelin/symbols"},
        {"trailing slash does no harm", {{"XDG_CACHE_HOME", "/x/"}, {"XDG_DATA_HOME", "/d/"}},
         "/x/orvik/symbols", "/d/tarvelin/symbols"},
        {"relative values are used unchanged", {{"HOME", "rel"}}, "rel/.cache/orvik/symbols",
         "rel/.local/share/tarvelin/symbols"},
        {"empty HOME counts as unset", {{"HOME", ""}}, "", ""},
        {"nothing set", {}, "", ""},
    };
    for (const auto& c : cases) {
        const auto env = lookup_in(c.env);
        EXPECT_EQ(paths::detail::user_write_dir_impl("symbols", true, env).lexically_normal(),
                  c.cache.lexically_normal())
            << c.what;
        EXPECT_EQ(paths::detail::user_write_dir_impl("symbols", false, env).lexically_normal(),
                  c.data.lexically_normal())
            << c.what;
    }
}

TEST(UserDirs, SearchListHasDataFolderFirstAndOnlyKnownFolders)
{
    using List = std::vector<path>;
    EXPECT_EQ(paths::detail::user_dirs_impl("yara", lookup_in({{"HOME", "/home/u"}})),
              (List{"/home/u/.local/share/tarvelin/yara", "/home/u/.cache/orvik/yara"}));
    EXPECT_EQ(paths::detail::user_dirs_impl("yara", lookup_in({{"XDG_DATA_HOME", "/d"}})),
              (List{"/d/tarvelin/yara"}));
    EXPECT_EQ(paths::detail::user_dirs_impl("yara", lookup_in({{"XDG_CACHE_HOME", "/c"}})),
              (List{"/c/orvik/yara"}));
    EXPECT_TRUE(paths::detail::user_dirs_impl("yara", lookup_in({})).empty());
}

// Sets or unsets environment variables for one scope and restores them.
class ScopedEnv {
public:
    ScopedEnv& set(const char* name, const char* value)
    {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
        return *this;
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name)
    {
        if (saved_.count(name))
            return;
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDirs, PublicFunctionsReadTheProcessEnvironment)
{
    {
        ScopedEnv env;
        env.set("HOME", "/home/u").set("XDG_CACHE_HOME", nullptr).set("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(paths::user_write_dir("symbols", true), path("/home/u/.cache/orvik/symbols"));
        EXPECT_EQ(paths::user_dirs("yara"),
                  (std::vector<path>{"/home/u/.local/share/tarvelin/yara",
                                     "/home/u/.cache/orvik/yara"}));
        env.set("XDG_CACHE_HOME", "").set("XDG_DATA_HOME", "/d");
        EXPECT_EQ(paths::user_write_dir("symbols", true), path("/home/u/.cache/orvik/symbols"));
        EXPECT_EQ(paths::user_write_dir("symbols", false), path("/d/tarvelin/symbols"));
        env.set("HOME", nullptr).set("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(paths::user_write_dir("symbols", true), path());
        EXPECT_TRUE(paths::user_dirs("symbols").empty());
        env.set("XDG_CACHE_HOME", "/x");
        EXPECT_EQ(paths::user_dir_hint("yara"), "~/.local/share/tarvelin/yara/ (or ~/.cache/orvik/yara/)");
    }
    EXPECT_EQ(paths::user_dir_hint("symbols"),
              "~/.local/share/tarvelin/symbols/ (or ~/.cache/orvik/symbols/)");
}

} // namespace
