// Times the whole-dump scans on one dump:
//   bench_scans [dump] [repeats] [isf]
// (default: the corpus raw image, 3 repeats, the corpus ISF) and prints each
// scan's time, throughput and result size. With an ISF that fits the dump,
// the hidden-task scan's carving of every window (task_candidate) and the
// whole scan (psscan.txt's records) are timed too, each also given in
// seconds per GiB of captured memory.
//
// Two baselines run over the same 4 MiB windows, read into the same reused
// buffer by the same window pass as the scans: glibc memmem searching for
// the banner's "Linux version " prefix, and a plain memchr pass counting
// one byte (the prefix's first, 'L'). Every scan's throughput is also given
// as a percentage of the memmem baseline. An untimed window pass first
// brings the dump into the page cache; each figure is the best of the
// repeats.

#include "base/log.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/task_candidate.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/physical_scan.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kBannerPattern = "Linux version ";

std::string default_dump() { return (bench::corpus_guest_dir() / "guest-a.raw").string(); }

struct Timing {
    std::string name;
    double seconds = 0;
    std::string what;
};

// Best time of `repeats` runs of `run`; the description is the last run's.
template <typename F>
Timing timed(const char* name, int repeats, F&& run)
{
    Timing t{name, 0, {}};
    for (int i = 0; i < repeats; ++i) {
        const bench::Stopwatch watch;
        t.what = run();
        const double secs = watch.seconds();
        t.seconds = i == 0 ? secs : std::min(t.seconds, secs);
    }
    return t;
}

// Occurrences of the banner prefix found by glibc memmem, counted the way
// the library's pattern scans count them: starts owned by the window whose
// whole pattern is in the buffer.
std::uint64_t memmem_hits(const orvik::PhysicalLayer& layer)
{
    std::uint64_t hits = 0;
    const std::size_t plen = kBannerPattern.size();
    orvik::scan_physical(layer, plen - 1, [&](const orvik::PhysicalWindow& w) {
        if (w.owned == 0 || w.bytes.size() < plen)
            return;
        const auto* base = w.bytes.data();
        const std::size_t last = std::min(w.owned - 1, w.bytes.size() - plen);
        const std::size_t hay_end = last + plen; // one past the last byte a match may use
        std::size_t pos = 0;
        while (pos <= last) {
            const void* hit = ::memmem(base + pos, hay_end - pos, kBannerPattern.data(), plen);
            if (hit == nullptr)
                break;
            ++hits;
            pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base) + 1;
        }
    });
    return hits;
}

// Occurrences of one byte in the owned part of every window, by memchr.
std::uint64_t memchr_hits(const orvik::PhysicalLayer& layer, unsigned char byte)
{
    std::uint64_t hits = 0;
    orvik::scan_physical(layer, kBannerPattern.size() - 1, [&](const orvik::PhysicalWindow& w) {
        const auto* p = w.bytes.data();
        const auto* end = p + std::min(w.owned, w.bytes.size());
        while (p < end) {
            const void* hit = std::memchr(p, byte, static_cast<std::size_t>(end - p));
            if (hit == nullptr)
                break;
            ++hits;
            p = static_cast<const std::uint8_t*>(hit) + 1;
        }
    });
    return hits;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string path = argc > 1 ? argv[1] : default_dump();
        const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
        const auto layer = orvik::open_dump(path);
        std::uint64_t captured = 0;
        for (const auto& [start, end] : orvik::scan_ranges(*layer))
            captured += end - start;
        const double mib = static_cast<double>(captured) / (1024.0 * 1024.0);
        fmt::print("{} ({}, {:.1f} MiB address space, {:.1f} MiB captured)\n", path,
                   layer->format_name(),
                   static_cast<double>(layer->max_address()) / (1024.0 * 1024.0), mib);

        // Untimed: brings the dump into the page cache.
        orvik::scan_physical(*layer, 32, [](const orvik::PhysicalWindow&) {});
        fmt::print("page cache warmed by one untimed window pass; best of {} run(s) each; "
                   "MiB/s over the captured bytes\n\n",
                   repeats);

        std::vector<Timing> rows;
        rows.push_back(timed("window pass", repeats, [&] {
            std::uint64_t bytes = 0;
            orvik::scan_physical(*layer, 32, [&](const orvik::PhysicalWindow& w) { bytes += w.owned; });
            return fmt::format("{} bytes visited", bytes);
        }));
        rows.push_back(timed("memchr 'L'", repeats, [&] {
            return fmt::format("{} bytes 'L' (baseline: plain memchr pass)",
                               memchr_hits(*layer, static_cast<unsigned char>(kBannerPattern[0])));
        }));
        rows.push_back(timed("memmem banner", repeats, [&] {
            return fmt::format("{} hits of \"{}\" (baseline: glibc memmem)", memmem_hits(*layer),
                               kBannerPattern);
        }));
        const std::size_t baseline = rows.size() - 1;
        rows.push_back(timed("banner", repeats, [&] {
            const auto candidates = orvik::linux::scan_banner_candidates(*layer);
            const auto* best = orvik::linux::select_best_banner(candidates);
            return fmt::format("{} candidates, release '{}'", candidates.size(),
                               best != nullptr ? best->release : "");
        }));
        rows.push_back(timed("btf", repeats, [&] {
            const auto blobs = orvik::linux::probe_btf_all(*layer);
            return blobs.empty() ? std::string("no blob")
                                 : fmt::format("{} blob(s), largest {} B @ {:#x}", blobs.size(),
                                               blobs.front().size, blobs.front().pa);
        }));
        rows.push_back(timed("kallsyms", repeats, [&] {
            const auto r = orvik::linux::extract_kallsyms(*layer);
            return r.ok ? fmt::format("{} symbols", r.entries.size()) : "failed: " + r.error;
        }));
        rows.push_back(timed("swapper hits", repeats, [&] {
            return fmt::format("{} hits", orvik::collect_pattern_hits(*layer, "swapper/0").size());
        }));

        // The hidden-task scan needs the kernel's symbols.
        const std::string isf_path = argc > 3 ? argv[3] : bench::corpus_isf();
        std::unique_ptr<orvik::IsfSymbols> isf;
        orvik::linux::KernelContext kctx;
        std::vector<orvik::linux::Process> processes;
        std::string no_psscan;
        try {
            isf = orvik::IsfSymbols::load(isf_path);
            kctx = orvik::linux::resolve_kernel(*layer, *isf);
        } catch (const std::exception& e) {
            no_psscan = e.what();
        }
        std::optional<orvik::linux::KernelView> view;
        std::optional<orvik::linux::TaskLayout> task_layout;
        if (isf != nullptr && no_psscan.empty()) {
            view = orvik::linux::kernel_view_of(*layer, *isf, kctx);
            processes = orvik::linux::list_processes(*view);
            view->processes = &processes;
            task_layout = orvik::linux::task_layout(*view, no_psscan);
        }
        std::size_t first_psscan = rows.size();
        if (task_layout) {
            rows.push_back(timed("psscan carving", repeats, [&] {
                const auto carving = orvik::linux::carve_task_candidates(*view, *task_layout);
                return fmt::format("{} candidates of {} name signatures", carving.candidates.size(),
                                   carving.signatures);
            }));
            rows.push_back(timed("psscan", repeats, [&] {
                const auto scan = orvik::linux::run_psscan(*view);
                return fmt::format("{} rows{}", scan.hits.size(), scan.unavailable.empty() ? "" : " (unavailable)");
            }));
        } else {
            first_psscan = 0;
        }

        const auto speed = [&](const Timing& t) { return t.seconds > 0 ? mib / t.seconds : 0.0; };
        const double base_speed = speed(rows[baseline]);
        fmt::print("{:<14} {:>11}  {:>12}  {:>9}  {}\n", "scan", "time", "throughput", "% memmem",
                   "result");
        for (const Timing& t : rows)
            fmt::print("{:<14} {:8.1f} ms  {:7.0f} MiB/s  {:8.0f}%  {}\n", t.name, t.seconds * 1000.0,
                       speed(t), base_speed > 0 ? 100.0 * speed(t) / base_speed : 0.0, t.what);
        if (first_psscan != 0) {
            const double gib = mib / 1024.0;
            fmt::print("\nhidden-task scan per GiB of captured memory:\n");
            for (std::size_t i = first_psscan; i < rows.size(); ++i)
                fmt::print("{:<14} {:8.3f} s/GiB\n", rows[i].name, gib > 0 ? rows[i].seconds / gib : 0.0);
        } else {
            fmt::print("\nhidden-task scan not timed ({}): {}\n", isf_path,
                       no_psscan.empty() ? "no ISF loaded" : no_psscan);
        }
        fmt::print("\n% memmem: the scan's throughput as a percentage of the memmem baseline's "
                   "(100% = as fast as\nglibc memmem searching for \"{}\" in the same windows; "
                   "reading the windows is in every figure)\n",
                   kBannerPattern);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
