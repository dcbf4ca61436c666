// Time to generate the module, host-fact and PID-table files of /sys on one
// dump (median of several runs each), after an Engine start-up.
//
//   bench_system_files [<dump> [<isf>]] [--runs N]
//
// Without arguments: the corpus guest-a raw dump and the corpus ISF.

#include "base/log.hpp"
#include "bench/bench_support.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/sysinfo.hpp"
#include "linux/system/uptime.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            positional.push_back(arg);
    }
    orvik::Engine::Options options;
    options.dump = positional.size() > 0 ? std::filesystem::path(positional[0])
                                         : bench::corpus_guest_dir() / "guest-a.raw";
    options.symbols = positional.size() > 1 ? positional[1] : bench::corpus_isf();
    options.http_cache = false;
    orvik::log::set_level(orvik::log::Error);

    try {
        auto engine = orvik::Engine::create(options);
        const orvik::linux::KernelView view = engine->view();
        struct Item {
            const char* name;
            std::function<std::size_t()> run; // returns a size to print
        };
        const std::vector<Item> items = {
            {"enumerate_modules", [&] { return orvik::linux::enumerate_modules(view).size(); }},
            {"modules.txt", [&] { return orvik::linux::format_modules_summary(view).size(); }},
            {"hostname", [&] { return orvik::linux::format_hostname(view).size(); }},
            {"uptime", [&] { return orvik::linux::format_uptime(view).size(); }},
            {"boottime", [&] { return orvik::linux::format_boottime(view).size(); }},
            {"cpuinfo", [&] { return orvik::linux::format_cpuinfo(view).size(); }},
            {"meminfo", [&] { return orvik::linux::format_meminfo(view).size(); }},
            {"pidhashtable", [&] { return orvik::linux::format_pidhashtable(view).size(); }},
        };
        fmt::print("{} ({}), {} runs each, median:\n", options.dump.filename().string(), engine->layer->format_name(),
                   runs);
        for (const Item& item : items) {
            std::vector<double> times;
            std::size_t size = 0;
            for (int r = 0; r < runs; ++r) {
                bench::Stopwatch watch;
                size = item.run();
                times.push_back(watch.seconds());
            }
            std::sort(times.begin(), times.end());
            fmt::print("  {:<18} {:9.3f} ms   ({} {})\n", item.name, times[times.size() / 2] * 1000.0, size,
                       item.name == std::string("enumerate_modules") ? "modules" : "bytes");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_system_files: %s\n", e.what());
        return 1;
    }
    return 0;
}
