// Times the per-process scans on one dump:
//   bench_procextras [dump] [--symbols <isf>] [--runs N]
// (default: the corpus guest-a raw image, and the corpus ISF when run from
// the project's root) and prints
//  - kstack.txt for every task: the first pass (which sorts kallsyms by
//    address once for the Engine) and a second pass over the same tasks;
//  - threads.txt for every task and /sys/processes/threads.txt;
//  - the process tables (pslist, psaux, pstree);
//  - the --forensic per-process warm-up: the warm-up workers over the
//    Engine's tree with the per-process category, to the last warmed file.

#include "base/log.hpp"
#include "linux/process/process_tables.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/process/threads.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"
#include "vfs/forensic_warmer.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace {

template <typename F>
double best_of(int runs, F&& run)
{
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const bench::Stopwatch watch;
        run();
        const double secs = watch.seconds();
        best = i == 0 ? secs : std::min(best, secs);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    orvik::Engine::Options options;
    options.dump = bench::corpus_guest_dir() / "guest-a.raw";
    // The corpus ISF beside the project when run from its root; otherwise
    // the symbol chain finds one (the dump's BTF, the caches).
    if (const std::filesystem::path isf = "../shared/corpus/isf/6.1.0-58-amd64.json.xz"; std::filesystem::exists(isf))
        options.symbols = isf;
    options.http_cache = false;
    int runs = 3;
    int first = 1;
    if (argc > 1 && argv[1][0] != '-') {
        options.dump = argv[1];
        first = 2;
    }
    for (int i = first; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--symbols")
            options.symbols = argv[i + 1];
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [dump] [--symbols <isf>] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (const char* isf = std::getenv("TARVELIN_BENCH_ISF"); isf != nullptr && *isf != '\0')
        options.symbols = isf;
    orvik::log::set_level(orvik::log::Error);

    try {
        const bench::Stopwatch plain_start;
        auto engine = orvik::Engine::create(options);
        const double plain_startup = plain_start.seconds();
        const orvik::linux::KernelView view = engine->view();
        const auto& tasks = engine->processes;
        std::size_t bytes = 0;
        const bench::Stopwatch cold;
        for (const auto& task : tasks)
            bytes += orvik::linux::format_kstack(view, task).size();
        const double first_pass = cold.seconds();
        const double kstack = best_of(runs, [&] {
            for (const auto& task : tasks)
                orvik::linux::format_kstack(view, task);
        });
        fmt::print("{} tasks, {} kallsyms entries ({})\n", tasks.size(), engine->kallsyms.entries.size(),
                   options.dump.filename().string());
        fmt::print("  kstack.txt, all tasks, first pass   {:9.3f} ms  ({} bytes; sorts kallsyms once)\n",
                   first_pass * 1e3, bytes);
        fmt::print("  kstack.txt, all tasks, again        {:9.3f} ms  ({:.1f} us per task)\n", kstack * 1e3,
                   kstack * 1e6 / std::max<std::size_t>(1, tasks.size()));
        const double threads = best_of(runs, [&] {
            for (const auto& task : tasks)
                orvik::linux::format_proc_threads(view, task);
        });
        fmt::print("  threads.txt, all tasks               {:9.3f} ms\n", threads * 1e3);
        fmt::print("  /sys/processes/threads.txt           {:9.3f} ms\n",
                   1e3 * best_of(runs, [&] { orvik::linux::format_global_threads(view); }));
        fmt::print("  pslist.txt                           {:9.3f} ms\n",
                   1e3 * best_of(runs, [&] { orvik::linux::format_pslist(view); }));
        fmt::print("  psaux.txt                            {:9.3f} ms\n",
                   1e3 * best_of(runs, [&] { orvik::linux::format_psaux(view); }));
        fmt::print("  pstree.txt                           {:9.3f} ms\n",
                   1e3 * best_of(runs, [&] { orvik::linux::format_pstree(view); }));

        // The forensic warm-up of the per-process category, as --forensic
        // runs it right after start-up (on this Engine's fresh tree: the
        // files generated above were called directly, not through the tree).
        orvik::vfs::ForensicWarmer warmer;
        const bench::Stopwatch warm;
        warmer.start(engine->root, 1u << orvik::WarmCategory::PerProcess, 0);
        warmer.join();
        fmt::print("  --forensic per-process warm-up       {:9.3f} ms  ({} files on {} workers; start-up {:.3f} s)\n",
                   warm.seconds() * 1e3, warmer.items().size(), warmer.worker_count(), plain_startup);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_procextras: %s\n", error.what());
        return 1;
    }
    return 0;
}
