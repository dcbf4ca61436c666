// Times the whole-dump scans on one dump:
//   bench_scans [dump]   (default: the corpus raw image)
// and prints each scan's time, throughput and result size.

#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/physical_scan.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

std::string default_dump()
{
    const char* dir = std::getenv("TARVELIN_CORPUS_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/var/tmp/tarvelin-corpus") +
           "/guest-a/guest-a.raw";
}

template <typename F>
void timed(const char* name, const orvik::PhysicalLayer& layer, F&& run)
{
    std::uint64_t captured = 0;
    for (const auto& [start, end] : orvik::scan_ranges(layer))
        captured += end - start;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string what = run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double mib = static_cast<double>(captured) / (1024.0 * 1024.0);
    fmt::print("{:<14} {:8.1f} ms  {:8.0f} MiB/s  {}\n", name, secs * 1000.0, secs > 0 ? mib / secs : 0.0,
               what);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string path = argc > 1 ? argv[1] : default_dump();
        const auto layer = orvik::open_dump(path);
        fmt::print("{} ({}, {:.1f} MiB address space)\n", path, layer->format_name(),
                   static_cast<double>(layer->max_address()) / (1024.0 * 1024.0));

        timed("window pass", *layer, [&] {
            std::uint64_t bytes = 0;
            orvik::scan_physical(*layer, 32, [&](const orvik::PhysicalWindow& w) { bytes += w.owned; });
            return fmt::format("{} bytes visited", bytes);
        });
        timed("banner", *layer, [&] {
            const auto candidates = orvik::linux::scan_banner_candidates(*layer);
            const auto* best = orvik::linux::select_best_banner(candidates);
            return fmt::format("{} candidates, release '{}'", candidates.size(),
                               best != nullptr ? best->release : "");
        });
        timed("btf", *layer, [&] {
            const auto blobs = orvik::linux::probe_btf_all(*layer);
            return blobs.empty() ? std::string("no blob")
                                 : fmt::format("{} blob(s), largest {} B @ {:#x}", blobs.size(),
                                               blobs.front().size, blobs.front().pa);
        });
        timed("kallsyms", *layer, [&] {
            const auto r = orvik::linux::extract_kallsyms(*layer);
            return r.ok ? fmt::format("{} symbols", r.entries.size()) : "failed: " + r.error;
        });
        timed("swapper hits", *layer, [&] {
            return fmt::format("{} hits", orvik::collect_pattern_hits(*layer, "swapper/0").size());
        });
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
