#include "app/terminal_style.hpp"

#include <unistd.h>

#include <cstdlib>

namespace orvik::cli {

namespace {
bool g_colour = false;
}

void decide_colour()
{
    g_colour = ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
}

bool colour_enabled() { return g_colour; }

} // namespace orvik::cli
