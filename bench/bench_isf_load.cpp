// Measures how long loading an ISF file takes: decoding, parsing and
// building the lookup maps, and how much memory the load needs.
//
//   bench_isf_load [path] [repeats]
//
// The default path is the guest kernel's ISF shipped with the corpus.
//
// The peak resident set only grows within a process, so the first load runs
// before anything else, in a process that has done no other work: its peak
// before and after the load (VmHWM and ru_maxrss) and the resident set held
// once loaded (VmRSS) are the load's own. The timed repeats follow; for each
// of them the peak is set back to the current resident set first (Linux
// clear_refs), which gives the peak of that one load in a warm process.
// Last, the same ISF is read back from its parsed form (the cache entry a
// later start-up reads instead of the document), in a temporary folder.

#include "base/error.hpp"
#include "symbols/isf_parsed_cache.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/xz_decompress.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string mib(std::int64_t kib)
{
    return kib < 0 ? std::string("n/a") : fmt::format("{:.1f} MiB", bench::kib_to_mib(kib));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : bench::corpus_isf();
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        // First load, in a clean process: nothing is read, decoded or parsed
        // before it.
        const std::int64_t hwm_before = bench::peak_rss_kib();
        const std::int64_t maxrss_before = bench::rusage_maxrss_kib();
        const std::int64_t rss_before = bench::current_rss_kib();
        const bench::Stopwatch first_watch;
        auto first = orvik::IsfSymbols::load(path);
        const double first_seconds = first_watch.seconds();
        const std::int64_t hwm_after = bench::peak_rss_kib();
        const std::int64_t maxrss_after = bench::rusage_maxrss_kib();
        const std::int64_t rss_loaded = bench::current_rss_kib();
        const std::size_t types = first->types.size();
        const std::size_t symbols = first->symbols.size();
        first.reset();
        bench::trim_heap();
        const std::int64_t rss_released = bench::current_rss_kib();

        std::vector<double> decode_times, load_times;
        std::vector<std::int64_t> load_peaks; // growth of the peak over the start, KiB
        std::size_t decoded_bytes = 0;
        bool peaks_isolated = true;
        for (int i = 0; i < repeats; ++i) {
            if (path.size() > 3 && path.compare(path.size() - 3, 3, ".xz") == 0) {
                const bench::Stopwatch watch;
                decoded_bytes = orvik::xz_decompress_file(path).size();
                decode_times.push_back(watch.seconds());
            }
            bench::PhasePeak peak;
            load_times.push_back(bench::measure_phase(
                [&] {
                    const auto isf = orvik::IsfSymbols::load(path);
                    if (isf->types.size() != types || isf->symbols.size() != symbols)
                        orvik::throw_error("ISF: {}: a repeat loaded a different document", path);
                },
                peak));
            peaks_isolated = peaks_isolated && peak.isolated;
            load_peaks.push_back(peak.peak_kib - peak.start_kib);
        }
        std::sort(load_times.begin(), load_times.end());
        std::sort(load_peaks.begin(), load_peaks.end());
        fmt::print("ISF: {}\n", path);
        fmt::print("types: {}, symbols: {}\n", types, symbols);

        fmt::print("\nfirst load, run first in a clean process (no other work before it):\n");
        fmt::print("  IsfSymbols::load:         {:.3f} s\n", first_seconds);
        fmt::print("  peak RSS (VmHWM):         {} before, {} after  (+{})\n", mib(hwm_before),
                   mib(hwm_after), mib(hwm_after - hwm_before));
        fmt::print("  peak RSS (ru_maxrss):     {} before, {} after  (+{})\n", mib(maxrss_before),
                   mib(maxrss_after), mib(maxrss_after - maxrss_before));
        fmt::print("  RSS (VmRSS):              {} before, {} held after load  (+{}), "
                   "{} once released\n",
                   mib(rss_before), mib(rss_loaded), mib(rss_loaded - rss_before), mib(rss_released));
        fmt::print("  (ru_maxrss before the load can exceed VmHWM: after exec it also covers the\n"
                   "   shell process that started the benchmark)\n");

        fmt::print("\nrepeats, in the same (warm) process:\n");
        if (!decode_times.empty()) {
            std::sort(decode_times.begin(), decode_times.end());
            fmt::print("  xz decode only: {:.3f} s best of {} ({} bytes)\n", decode_times.front(),
                       repeats, decoded_bytes);
        }
        fmt::print("  IsfSymbols::load: {:.3f} s best, {:.3f} s worst of {}\n", load_times.front(),
                   load_times.back(), repeats);
        if (peaks_isolated) {
            fmt::print("  peak RSS growth during one load: {} to {} (peak reset before each load)\n",
                       mib(load_peaks.front()), mib(load_peaks.back()));
            fmt::print("  (a warm process can peak higher than the clean first load: once large\n"
                       "   buffers have been freed, glibc malloc raises its mmap threshold and\n"
                       "   serves later large buffers from its heap)\n");
        } else {
            fmt::print("  peak RSS per repeat: not measured (the kernel refused to reset the peak)\n");
        }

        // The parsed form kept beside the caches: what a later start-up reads
        // instead of the document.
        const std::filesystem::path cache =
            std::filesystem::temp_directory_path() / fmt::format("bench-isf-parsed-{}", ::getpid());
        orvik::load_isf_with_parsed_cache(path, cache); // writes the entry
        std::vector<double> cached_times;
        for (int i = 0; i < repeats; ++i) {
            const bench::Stopwatch watch;
            const auto isf = orvik::load_isf_with_parsed_cache(path, cache);
            cached_times.push_back(watch.seconds());
            if (isf->types.size() != types || isf->symbols.size() != symbols)
                orvik::throw_error("ISF: {}: the parsed form differs from the document", path);
        }
        std::error_code ec;
        std::uintmax_t entry_bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(cache, ec))
            entry_bytes += entry.file_size(ec);
        std::filesystem::remove_all(cache, ec);
        std::sort(cached_times.begin(), cached_times.end());
        fmt::print("  parsed form (cache entry of {} bytes): {:.3f} s best, {:.3f} s worst of {}\n", entry_bytes,
                   cached_times.front(), cached_times.back(), repeats);
    } catch (const std::exception& error) {
        fmt::print(stderr, "Error: {}\n", error.what());
        return 1;
    }
    return 0;
}
