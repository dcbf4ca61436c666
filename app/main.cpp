// Command-line driver (grows with the program).
#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <string>

extern "C" int orvik_internal_scan_plugins(void* engine);

int main(int argc, char** argv)
{
    std::string dump;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc)
            dump = argv[++i];
    }
    if (dump.empty()) {
        fmt::print(stderr, "Usage: tarvelin --dump <file>\n");
        return 2;
    }
    try {
        auto layer = orvik::open_dump(dump);
        orvik_internal_scan_plugins(nullptr);
        fmt::print("Dump: {}\nFormat: {}\nMax address: {:#x}\n", layer->source_name(),
                   layer->format_name(), layer->max_address());
        for (const auto& r : layer->ranges())
            fmt::print("  {:#014x}-{:#014x} ({} bytes)\n", r.start, r.start + r.length, r.length);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
    return 0;
}
