// YARA throughput over all process memory:
//   bench_yara [dump [isf [repeats]]]   (default: corpus guest-a raw + ISF, 2 repeats)
//
// Prints the bytes the scan covers (every readable area of at most 256 MiB
// of every user task, read chunk by chunk through the task's page table),
// the time and rate of a plain read pass over those chunks, of the whole
// YARA scan with the built-in rules (collect_yara_hits), and, when the
// `yara` command-line tool is installed, of `yara` scanning the same bytes
// written to one file with the same rules.

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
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
            if ((a.flags & orvik::linux::kVmaRead) == 0 || a.end <= a.start ||
                a.end - a.start > orvik::linux::kYaraMaxArea)
                continue;
            std::uint64_t offset = 0;
            std::uint64_t remaining = a.end - a.start;
            while (remaining > 0) {
                const std::uint64_t want = std::min(remaining, orvik::linux::kYaraChunk);
                const std::uint64_t len = std::min(table.read(a.start + offset, buffer.data(), want), want);
                const std::uint64_t step = len == 0 ? std::min(remaining, orvik::linux::kYaraSkipStep) : len;
                if (len != 0 && out != nullptr)
                    out->write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(len));
                total += len;
                offset += step;
                remaining -= step;
            }
        }
    }
    return total;
}

double mbps(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path guest = bench::corpus_guest_dir();
    orvik::Engine::Options options;
    options.dump = argc > 1 ? argv[1] : (guest / "guest-a.raw").string();
    options.symbols = argc > 2 ? std::string(argv[2]) : bench::corpus_isf();
    options.http_cache = false;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    orvik::log::set_level(orvik::log::Error);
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
