#pragma once
// Styled command output: a 24-bit foreground colour, optionally bold, used
// only when standard output is a terminal and NO_COLOR is not set at all.

#include <fmt/color.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

namespace orvik::cli {

// Decides the process-wide colour flag once: true only when standard output
// is a terminal and the environment variable NO_COLOR is unset (any value,
// the empty one included, turns colour off).
void decide_colour();
bool colour_enabled();

// Writes the formatted text to standard output, in `style` when the colour
// flag is on, plain otherwise.
template <typename... Args>
void print_styled(const fmt::text_style& style, fmt::format_string<Args...> format, Args&&... args)
{
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (colour_enabled())
        fmt::print(stdout, style, "{}", text);
    else
        fmt::print(stdout, "{}", text);
}

} // namespace orvik::cli
