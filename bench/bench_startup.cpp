// Time of each Engine start-up step on one dump.
//
//   bench_startup <dump> [--symbols <path>] [--symbol-cache <dir>] [--runs N]
//
// The community mirrors are never asked. Without --symbols the symbol chain
// runs as in the program (caches, then the dump's own BTF).

#include "base/log.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <dump> [--symbols <path>] [--symbol-cache <dir>] [--runs N]\n",
                     argv[0]);
        return 2;
    }
    orvik::Engine::Options options;
    options.dump = argv[1];
    options.http_cache = false;
    int runs = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--symbols")
            options.symbols = argv[i + 1];
        else if (flag == "--symbol-cache")
            options.symbol_cache = argv[i + 1];
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    orvik::log::set_level(orvik::log::Error);

    try {
        for (int run = 1; run <= runs; ++run) {
            std::vector<orvik::Engine::StartupStage> stages;
            const auto begin = std::chrono::steady_clock::now();
            auto engine = orvik::Engine::create(options, &stages);
            const double total =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            fmt::print("run {} ({}, {}):\n", run, engine->layer->format_name(),
                       options.dump.filename().string());
            for (const auto& stage : stages)
                fmt::print("  {:<16} {:8.3f} s\n", stage.name, stage.seconds);
            fmt::print("  {:<16} {:8.3f} s   ({} processes, {} kallsyms, {} ISF symbols)\n",
                       "total", total, engine->processes.size(), engine->kallsyms.entries.size(),
                       engine->symbols->symbols.size());
            engine.reset();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
