#pragma once
// Process-wide logger: tagged, coloured diagnostics and untagged status lines
// on standard error.

#include <fmt/format.h>

#include <string_view>

namespace orvik::log {

enum Level : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Status = 4,
    Error = 5,
};

Level level();
void set_level(Level level);

// Writes one line at `level`; does not filter by the current level.
void emit(Level level, std::string_view text);

namespace detail {
template <typename... Args>
void emit_if(Level at, fmt::format_string<Args...> format, Args&&... args)
{
    if (static_cast<int>(level()) <= static_cast<int>(at))
        emit(at, fmt::format(format, std::forward<Args>(args)...));
}
} // namespace detail

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args)
{
    detail::emit_if(Debug, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args)
{
    detail::emit_if(Info, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args)
{
    detail::emit_if(Warn, format, std::forward<Args>(args)...);
}

template <typename... Args>
void status(fmt::format_string<Args...> format, Args&&... args)
{
    detail::emit_if(Status, format, std::forward<Args>(args)...);
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args)
{
    detail::emit_if(Error, format, std::forward<Args>(args)...);
}

} // namespace orvik::log
