// Times the process-memory checks over every process of one dump:
//   bench_integrity [dump] [isf] [repeats]
// (default: the corpus guest-a raw image and ISF, 3 repeats) and prints,
// for /sys/vavuvero/malfind.txt and /sys/vavuvero/entropy.txt, the best time,
// the size of the text and the peak resident set of the run.

#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    try {
        const std::string dump = argc > 1 ? argv[1] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : bench::corpus_isf();
        const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        auto view = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const auto processes = orvik::linux::list_processes(view);
        view.processes = &processes;
        fmt::print("{}: {} processes\n", dump, processes.size());

        auto run = [&](const char* name, std::string (*generate)(const orvik::linux::KernelView&)) {
            double best = 0;
            std::size_t size = 0;
            for (int i = 0; i < repeats; ++i) {
                const bench::Stopwatch watch;
                size = generate(view).size();
                const double secs = watch.seconds();
                best = i == 0 ? secs : std::min(best, secs);
            }
            fmt::print("{:<28} {:8.1f} ms  {:>8} bytes\n", name, best * 1000, size);
        };
        run("sys/vavuvero/malfind.txt", orvik::linux::format_vavuvero_malfind);
        run("sys/vavuvero/entropy.txt", orvik::linux::format_vavuvero_entropy);
        fmt::print("peak RSS {} KiB\n", bench::peak_rss_kib());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_integrity: {}\n", e.what());
        return 1;
    }
    return 0;
}
