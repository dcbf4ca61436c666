// YARA throughput over all process memory:
//   bench_yara [dump [isf [repeats]]]   (default: corpus guest-a raw + ISF, 2 repeats)
//
// Prints the bytes the scan covers (every readable area of at most 256 MiB
// of every user task, read chunk by chunk through the task's page table),
// the time and rate of a plain read pass over those chunks, of the whole
// YARA scan with the built-in rules (collect_yara_hits), and, when the
// `yara` command-line tool is installed, of `yara` scanning the same bytes
// written to one file with the same rules.
//
// The global scan under load:
//   bench_yara --load [dump [isf [runs]]]   (default: 4 runs at once)
//
// Runs the global scan (what every /search YARA file shows) in one process
// alone, then in `runs` processes at once, each opening the dump itself;
// prints for each run the wall time and the scanning thread's CPU time of
// the scan, and whether its result is complete or PARTIAL (and why).

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads every chunk the scan reads; writes them to `out` when given.
std::uint64_t read_pass(const orvik::linux::KernelView& view, std::ofstream* out)
{
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer(orvik::linux::kYaraChunk);
    for (const orvik::linux::Process& p : *view.processes) {
        if (p.mm == 0)
            continue;
        std::vector<orvik::linux::Vma> areas;
        try {
            areas = orvik::linux::enumerate_vmas(view, p);
        } catch (const std::exception&) {
            continue;
        }
        const std::uint64_t root = orvik::linux::resolve_user_pgd(view, p);
        if (root == 0)
            continue;
        const orvik::x86_64::PageTable table{view.layer, root};
        for (const auto& a : areas) {
            if (!orvik::linux::yara_scans_area(a))
                continue;
            orvik::linux::YaraAreaChunks chunks(table, a.start, a.end);
            while (const auto chunk = chunks.next(buffer.data())) {
                if (out != nullptr)
                    out->write(reinterpret_cast<const char*>(buffer.data()),
                               static_cast<std::streamsize>(chunk->length));
                total += chunk->length;
            }
        }
    }
    return total;
}

double mbps(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

orvik::Engine::Options dump_options(int argc, char** argv, int first)
{
    orvik::Engine::Options options;
    options.dump = argc > first ? argv[first] : (bench::corpus_guest_dir() / "guest-a.raw").string();
    options.symbols = argc > first + 1 ? std::string(argv[first + 1]) : bench::corpus_isf();
    options.http_cache = false;
    return options;
}

// One run of the global scan in this process: one line of figures.
std::string load_run(const orvik::Engine::Options& options, const std::string& name)
{
    const auto engine = orvik::Engine::create(options);
    const orvik::linux::KernelView view = engine->view();
    const auto cpu_from = orvik::thread_cpu_time();
    bench::Stopwatch wall;
    const orvik::linux::YaraResult result = orvik::linux::collect_global_yara_hits(view);
    const double wall_s = wall.seconds();
    const double cpu_s = std::chrono::duration<double>(orvik::thread_cpu_time() - cpu_from).count();
    // The reasons are the indented lines under the PARTIAL line.
    std::string verdict = result.cuts.partial() ? "PARTIAL" : "complete";
    std::istringstream notes(orvik::linux::yara_cuts_text(result.cuts));
    for (std::string line; std::getline(notes, line);)
        if (line.rfind("#   ", 0) == 0)
            verdict += " | " + line.substr(4);
    return fmt::format("  {:<8} scan wall {:7.3f} s  scan CPU {:7.3f} s  {:>5} hits  {}\n", name, wall_s, cpu_s,
                       result.hits.size(), verdict);
}

// `runs` processes at once, each doing one load_run.
void load_runs(const orvik::Engine::Options& options, int runs)
{
    std::vector<std::pair<pid_t, int>> children;
    bench::Stopwatch all;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string line;
            try {
                line = load_run(options, fmt::format("run {}", i + 1));
            } catch (const std::exception& e) {
                line = fmt::format("  run {}: {}\n", i + 1, e.what());
            }
            [[maybe_unused]] const auto written = ::write(fds[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    for (const auto& [pid, fd] : children) {
        std::string line;
        char buffer[512];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            line.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        fmt::print("{}", line);
    }
    fmt::print("  ({} at once: {:.3f} s in all)\n", runs, all.seconds());
}

int load_main(int argc, char** argv)
{
    const orvik::Engine::Options options = dump_options(argc, argv, 2);
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 4;
    fmt::print("dump: {}\nglobal YARA scan alone:\n", options.dump.string());
    std::fflush(stdout);
    load_runs(options, 1);
    fmt::print("global YARA scan, {} at once:\n", runs);
    std::fflush(stdout);
    load_runs(options, runs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    orvik::log::set_level(orvik::log::Error);
    if (argc > 1 && std::string_view(argv[1]) == "--load") {
        try {
            return load_main(argc, argv);
        } catch (const std::exception& e) {
            fmt::print(stderr, "bench_yara: {}\n", e.what());
            return 1;
        }
    }
    const orvik::Engine::Options options = dump_options(argc, argv, 1);
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    try {
        const auto engine = orvik::Engine::create(options);
        const orvik::linux::KernelView view = engine->view();
        const orvik::linux::CompiledRules rules = orvik::linux::compile_yara_rules({});

        const std::string bytes_path = fmt::format("/tmp/bench_yara_{}.bin", ::getpid());
        const std::string rules_path = fmt::format("/tmp/bench_yara_{}.yar", ::getpid());
        std::uint64_t bytes = 0;
        {
            std::ofstream out(bytes_path, std::ios::binary);
            bytes = read_pass(view, &out);
        }
        std::ofstream(rules_path) << orvik::linux::builtin_yara_rules();

        double read_best = 0, scan_best = 0;
        std::size_t hits = 0;
        for (int i = 0; i < repeats; ++i) {
            bench::Stopwatch w;
            read_pass(view, nullptr);
            const double r = w.seconds();
            w.restart();
            hits = orvik::linux::collect_yara_hits(view, rules).size();
            const double s = w.seconds();
            read_best = i == 0 ? r : std::min(read_best, r);
            scan_best = i == 0 ? s : std::min(scan_best, s);
        }
        fmt::print("dump: {}\nbytes scanned (all tasks, readable areas): {:.1f} MB\n", options.dump.string(),
                   bytes / 1e6);
        fmt::print("read pass only:            {:7.3f} s  {:8.1f} MB/s\n", read_best, mbps(bytes, read_best));
        fmt::print("tarvelin yara scan:        {:7.3f} s  {:8.1f} MB/s  ({} hits, built-in rules, 64 KiB chunks)\n",
                   scan_best, mbps(bytes, scan_best), hits);

        if (std::system("command -v yara >/dev/null 2>&1") == 0) {
            double cli_best = 0;
            for (int i = 0; i < repeats; ++i) {
                bench::Stopwatch w;
                const int rc =
                    std::system(fmt::format("yara -f {} {} >/dev/null 2>&1", rules_path, bytes_path).c_str());
                const double s = w.seconds();
                if (rc != 0)
                    fmt::print("yara command exited with {}\n", rc);
                cli_best = i == 0 ? s : std::min(cli_best, s);
            }
            fmt::print("yara CLI, same bytes:      {:7.3f} s  {:8.1f} MB/s  (one file, fast mode)\n", cli_best,
                       mbps(bytes, cli_best));
        } else {
            fmt::print("yara CLI: not installed (apt-get install yara)\n");
        }
        std::remove(bytes_path.c_str());
        std::remove(rules_path.c_str());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_yara: {}\n", e.what());
        return 1;
    }
    return 0;
}
