// Whole-dump physical read speed per dump format.
//
//   bench_formats [--stdio] [DUMP...]
//
// For each dump (default: the four formats of the corpus snapshot guest-a,
// in ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/) it opens the
// physical layer (the mapped source, or the stdio source with --stdio),
// then reads the whole physical space [0, max_address) in 4 MiB windows
// through one reused buffer, as the whole-dump scans do, twice, and prints
// the opening time, the time of the first lost-memory report right after
// opening (for AVML: decoding and checking every frame's CRC-32C, as the
// summaries and mem_ranges.txt do on first use), the size of the space and
// of its backed part, the MiB/s
// of window bytes of each pass (pass 1 includes first-touch page faults of a
// mapped dump; for AVML pass 2 decodes again, since 128 MiB of cache holds
// less than the dump), the MiB/s of backed bytes in pass 2, and the MiB/s of
// 65,536 random 4 KiB reads inside the captured ranges (fixed seed).
#include "base/error.hpp"
#include "base/log.hpp"
#include "bench_support.hpp"
#include "memory/physical_layer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::seconds_since;

std::vector<std::string> default_dumps()
{
    const std::filesystem::path dir = bench::corpus_guest_dir();
    std::vector<std::string> out;
    for (const char* name : {"guest-a.raw", "guest-a.elf", "guest-a.lime", "guest-a.avml"})
        out.push_back((dir / name).string());
    return out;
}

// Random 4 KiB reads at page-aligned addresses inside the captured ranges.
double random_read_rate(const orvik::PhysicalLayer& layer, std::vector<std::uint8_t>& buffer)
{
    constexpr std::uint64_t kPage = 4096;
    constexpr int kReads = 65536;
    std::vector<orvik::PhysicalLayer::Range> ranges;
    for (const auto& r : layer.ranges())
        if (r.length >= kPage)
            ranges.push_back(r);
    if (ranges.empty())
        return 0;
    std::mt19937_64 rng(20261214);
    const auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        const auto& r = ranges[rng() % ranges.size()];
        const std::uint64_t page = (rng() % (r.length / kPage)) * kPage;
        layer.read(r.start + page, buffer.data(), kPage);
    }
    const double s = seconds_since(t0);
    return s > 0 ? double(kReads) * kPage / (1 << 20) / s : 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool use_stdio = false;
    std::vector<std::string> dumps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stdio")
            use_stdio = true;
        else if (arg == "-h" || arg == "--help") {
            fmt::print("usage: bench_formats [--stdio] [DUMP...]\n");
            return 0;
        } else
            dumps.push_back(arg);
    }
    if (dumps.empty())
        dumps = default_dumps();

    orvik::log::set_level(orvik::log::Error); // no "Format: " lines between the figures
    constexpr std::uint64_t kWindow = 4ull << 20;
    std::vector<std::uint8_t> buffer(kWindow);
    int failures = 0;
    fmt::print("{:<20} {:>8} {:>8} {:>10} {:>10} {:>12} {:>12} {:>13} {:>13}\n", "format", "open ms",
               "lost ms", "space MiB", "backed MiB", "pass1 MiB/s", "pass2 MiB/s", "backed MiB/s", "rand4K MiB/s");
    for (const auto& path : dumps) {
        try {
            const auto t_open = Clock::now();
            std::unique_ptr<orvik::MemorySource> source;
            if (!use_stdio)
                source = orvik::try_open_block_cached_source(path);
            if (!source)
                source = orvik::open_file_memory_source(path);
            auto layer = orvik::open_physical_layer(std::move(source));
            const double open_s = seconds_since(t_open);
            const auto t_lost = Clock::now();
            const orvik::PhysicalLayer::LostReport lost = layer->lost_ranges();
            const double lost_s = seconds_since(t_lost);
            if (!lost.lost.empty())
                fmt::print(stderr, "{}: {} lost stretch(es)\n", path, lost.lost.size());
            const std::uint64_t space = layer->max_address();
            double rate[2] = {0, 0};
            double backed_rate = 0;
            std::uint64_t backed = 0;
            for (int pass = 0; pass < 2; ++pass) {
                backed = 0;
                const auto t0 = Clock::now();
                for (std::uint64_t a = 0; a < space; a += kWindow)
                    backed += layer->read(a, buffer.data(), std::min(kWindow, space - a));
                const double s = seconds_since(t0);
                rate[pass] = s > 0 ? double(space) / (1 << 20) / s : 0;
                backed_rate = s > 0 ? double(backed) / (1 << 20) / s : 0;
            }
            const double random_rate = random_read_rate(*layer, buffer);
            fmt::print("{:<20} {:>8.1f} {:>8.1f} {:>10.1f} {:>10.1f} {:>12.0f} {:>12.0f} {:>13.0f} {:>13.0f}   {}\n",
                       layer->format_name(), open_s * 1000, lost_s * 1000, double(space) / (1 << 20),
                       double(backed) / (1 << 20), rate[0], rate[1], backed_rate, random_rate, path);
        } catch (const std::exception& e) {
            fmt::print(stderr, "{}: {}\n", path, e.what());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
