// Times the ranked indicator list and the flat exports over one dump:
//   bench_indicators [dump] [isf] [repeats]
// (default: the corpus guest-c raw image, the one with planted hooks, and
// the corpus ISF, 3 repeats) and prints, for each file, the best time and
// its size, then the peak resident set of the run.

#include "linux/integrity/indicator_reports.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/json_export.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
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
        const std::string dump =
            argc > 1 ? argv[1] : (bench::corpus_guest_dir().parent_path() / "guest-c" / "guest-c.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : bench::corpus_isf();
        const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        auto view = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const auto processes = orvik::linux::list_processes(view);
        view.processes = &processes;
        const auto kallsyms = orvik::linux::extract_kallsyms(*layer);
        view.kallsyms = &kallsyms;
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
            fmt::print("{:<30} {:8.1f} ms  {:>8} bytes\n", name, best * 1000, size);
        };
        run("sys/vavuvero/indicators.txt", orvik::linux::format_vavuvero_indicators_txt);
        run("sys/vavuvero/triage.txt", orvik::linux::format_vavuvero_triage);
        run("json/vavuvero_indicators.json", orvik::linux::format_vavuvero_indicators_json);
        run("csv/pslist.csv", orvik::linux::format_pslist_csv);
        run("json/pslist.json", orvik::linux::format_pslist_json);
        run("csv/net_tcp.csv", orvik::linux::format_tcp_csv);
        run("json/net_udp.json", orvik::linux::format_udp_json);
        run("csv/malfind.csv", orvik::linux::format_malfind_csv);
        run("csv/vavuvero.csv", orvik::linux::format_vavuvero_csv);
        fmt::print("peak RSS {} KiB\n", bench::peak_rss_kib());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_indicators: {}\n", e.what());
        return 1;
    }
    return 0;
}
