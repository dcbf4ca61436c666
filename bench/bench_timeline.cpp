// Timeline assembly: wall time and peak resident set of one build of the
// forensic timeline, then the time of each source alone and of rendering
// every timeline file from the built list.
//
//   bench_timeline [<dump> [--symbols <path>]]
//
// Without arguments it runs on the corpus guest-c dump and its ISF.

#include "base/log.hpp"
#include "bench/bench_support.hpp"
#include "linux/report/timeline.hpp"
#include "linux/report/timeline_boot_epoch.hpp"
#include "linux/report/timeline_files.hpp"
#include "linux/report/timeline_sources.hpp"
#include "linux/report/timeline_summary.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;

} // namespace

int main(int argc, char** argv)
{
    const char* env = std::getenv("TARVELIN_CORPUS_DIR");
    const fs::path corpus = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/var/tmp/tarvelin-corpus");
    orvik::Engine::Options options;
    options.dump = argc > 1 ? fs::path(argv[1]) : corpus / "guest-c" / "guest-c.raw";
    options.symbols = argc > 3 && std::string(argv[2]) == "--symbols"
                          ? fs::path(argv[3])
                          : fs::path(bench::corpus_isf());
    options.http_cache = false;
    orvik::log::set_level(orvik::log::Error);
    auto engine = orvik::Engine::create(options);
    const KernelView view = engine->view();
    fmt::print("dump: {} ({} tasks)\n", options.dump.string(), engine->processes.size());

    // One whole build, as the first timeline file of a mount pays for it
    // (the socket index is built inside it too).
    bench::PhasePeak peak;
    std::shared_ptr<const Timeline> built;
    const double build_s = bench::measure_phase([&] { built = timeline(view); }, peak);
    fmt::print("timeline build: {} rows in {:.3f} s; peak RSS {:.1f} MiB (start {:.1f} MiB, +{:.1f} MiB){}\n",
               built->events.size(), build_s, peak.peak_mib(), bench::kib_to_mib(peak.start_kib),
               peak.growth_mib(), peak.isolated ? "" : " [peak not isolated]");

    // Each source alone (the socket index is cached by now).
    const BootEpoch epoch = compute_boot_epoch(view);
    struct Source {
        const char* name;
        std::function<TimelineSourceState(std::vector<TimelineEvent>&)> run;
    };
    const std::vector<Source> sources = {
        {"boot epoch", [&](auto&) { compute_boot_epoch(view); return TimelineSourceState{}; }},
        {"proc", [&](auto& out) { return add_task_start_rows(view, epoch, out); }},
        {"dmesg", [&](auto& out) { return add_dmesg_rows(view, epoch, out); }},
        {"crash", [&](auto& out) { return add_crash_rows(view, epoch, out); }},
        {"shell", [&](auto& out) { return add_shell_rows(view, out); }},
        {"fs", [&](auto& out) { return add_file_time_rows(view, out); }},
        {"ebpf", [&](auto& out) { return add_bpf_load_rows(view, epoch, out); }},
        {"netstat (cached index)", [&](auto& out) { return add_socket_rows(view, out); }},
        {"vavuvero", [&](auto& out) { return add_indicator_rows(view, out); }},
    };
    for (const Source& source : sources) {
        std::vector<TimelineEvent> rows;
        bench::PhasePeak p;
        const double s = bench::measure_phase([&] { source.run(rows); }, p);
        fmt::print("  {:<24} {:>6} rows {:>9.2f} ms  peak +{:.1f} MiB\n", source.name, rows.size(), s * 1e3,
                   p.growth_mib());
    }

    // Rendering every timeline file from the cached list.
    std::size_t bytes = 0;
    const double render_s = bench::measure_phase(
        [&] {
            bytes += format_timeline_txt(view).size() + format_timeline_csv(view).size();
            for (const char* domain : {"all", "process", "network", "shell", "kernel", "vavuvero"})
                bytes += format_timeline_domain_txt(view, domain).size() +
                         format_timeline_domain_csv(view, domain).size();
            bytes += format_timeline_summary_txt(view).size();
        },
        peak);
    fmt::print("render all timeline files: {:.1f} KiB in {:.2f} ms\n", static_cast<double>(bytes) / 1024,
               render_s * 1e3);
    return 0;
}
