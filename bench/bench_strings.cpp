// Throughput of the string extraction over all process memory against a
// plain read-and-memchr pass over the same areas, and the wall time of the
// global indicator pass, each the best of a few rounds (one pass over a
// small guest takes tens of milliseconds, so a single round is noisy):
//   bench_strings [dump] [isf] [rounds]
// (default: the corpus guest-a raw image and ISF, 5 rounds).

#include "linux/process/vma.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/strings_search.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    try {
        const std::string dump = argc > 1 ? argv[1] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : bench::corpus_isf();
        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        auto view = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const auto processes = orvik::linux::list_processes(view);
        view.processes = &processes;

        const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
        const auto best_of = [&](auto&& pass) {
            double best = 0;
            for (int i = 0; i < rounds; ++i) {
                bench::Stopwatch watch;
                pass();
                const double s = watch.seconds();
                best = i == 0 ? s : std::min(best, s);
            }
            return best;
        };

        // Baseline: read every readable area of at most 256 MiB in 64 KiB
        // windows and look for a byte that never occurs.
        std::uint64_t bytes = 0;
        std::uint64_t found = 0;
        std::vector<std::uint8_t> buffer(64 * 1024);
        const double base_s = best_of([&] {
            bytes = 0;
            found = 0;
            for (const auto& p : processes) {
                const auto memory = orvik::linux::open_user_memory(view, p);
                if (!memory)
                    continue;
                for (const auto& vma : memory->areas) {
                    if ((vma.flags & orvik::linux::kVmaRead) == 0 ||
                        vma.end - vma.start > orvik::linux::kStringMaxAreaSize)
                        continue;
                    for (std::uint64_t at = vma.start; at < vma.end; at += buffer.size()) {
                        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), vma.end - at);
                        memory->table.read(at, buffer.data(), n);
                        found += std::memchr(buffer.data(), 0xfe, n) != nullptr;
                        bytes += n;
                    }
                }
            }
        });

        std::uint64_t hits = 0;
        const double strings_s = best_of([&] {
            hits = 0;
            for (const auto& p : processes)
                hits += orvik::linux::extract_strings(view, p, 6, 0, nullptr).size();
        });

        std::size_t ioc_count = 0;
        const double iocs_s = best_of([&] { ioc_count = orvik::linux::collect_global_iocs(view).size(); });

        const double mb = static_cast<double>(bytes) / 1e6;
        fmt::print("{}: {} processes, {:.1f} MB of readable user memory, best of {} rounds\n", dump,
                   processes.size(), mb, rounds);
        fmt::print("read + memchr baseline: {:.3f} s, {:.0f} MB/s ({} windows with 0xfe)\n", base_s, mb / base_s,
                   found);
        fmt::print("strings (>= 6 chars):   {:.3f} s, {:.0f} MB/s, {} strings ({:.0f}% of baseline speed)\n",
                   strings_s, mb / strings_s, hits, 100.0 * base_s / strings_s);
        fmt::print("global IOC pass:        {:.3f} s, {} hits\n", iocs_s, ioc_count);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_strings: {}\n", e.what());
        return 1;
    }
}
