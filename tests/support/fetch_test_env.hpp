#pragma once
// Helpers for the symbol-fetch tests: scoped environment variables and
// working directory, private temporary folders, log capture and small files.

#include "base/log.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelin::test {

class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd()
    {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path saved_;
};

class ScopedLogLevel {
public:
    explicit ScopedLogLevel(orvik::log::Level level) : saved_(orvik::log::level())
    {
        orvik::log::set_level(level);
    }
    ~ScopedLogLevel() { orvik::log::set_level(saved_); }

private:
    orvik::log::Level saved_;
};

// A fresh folder under the system's temporary directory, removed with its
// content at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvelin-fetch-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
    std::filesystem::path path_;
};

// Standard error (of this process and of the children it runs) while `fn`
// runs, at the given log level.
inline std::string capture_stderr(orvik::log::Level level, const std::function<void()>& fn)
{
    ScopedLogLevel scoped(level);
    testing::internal::CaptureStderr();
    try {
        fn();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline void write_executable(const std::filesystem::path& path, const std::string& content)
{
    write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

inline std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// File names directly inside `dir`, sorted.
inline std::vector<std::string> dir_entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tarvelin::test
