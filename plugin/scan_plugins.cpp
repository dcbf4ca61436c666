// Stand-in for the closed plug-in library that ships beside the executable.
// The driver calls this once with the Engine right after start-up; the
// stand-in has no plug-ins to run.

#include "scan_plugins.hpp"

extern "C" __attribute__((visibility("default"))) int orvik_internal_scan_plugins(void* engine)
{
    (void)engine;
    return 0;
}
