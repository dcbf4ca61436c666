#include "base/log.hpp"

#include <fmt/color.h>

#include <atomic>
#include <cstdio>

namespace orvik::log {
namespace {

std::atomic<int> g_level{Status};

struct TagStyle {
    const char* tag;
    fmt::rgb colour;
};

TagStyle tag_style(Level level)
{
    switch (level) {
    case Trace: return {"TRC", fmt::rgb(169, 169, 169)};
    case Debug: return {"DBG", fmt::rgb(128, 128, 128)};
    case Info: return {"INF", fmt::rgb(0, 255, 255)};
    case Warn: return {"WRN", fmt::rgb(255, 255, 0)};
    case Error: return {"ERR", fmt::rgb(255, 0, 0)};
    default: return {"?", fmt::rgb(255, 255, 255)};
    }
}

} // namespace

Level level() { return static_cast<Level>(g_level.load()); }

void set_level(Level level) { g_level.exchange(static_cast<int>(level)); }

void emit(Level level, std::string_view text)
{
    try {
        if (level == Status) {
            fmt::print(stderr, "{}\n", text);
            return;
        }
        const TagStyle style = tag_style(level);
        fmt::print(stderr, fmt::fg(style.colour), "[{}] ", style.tag);
        fmt::print(stderr, "{}\n", text);
    } catch (...) {
        // A failed write to standard error is not worth ending the program.
    }
}

} // namespace orvik::log
