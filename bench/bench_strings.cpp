// Throughput of the string extraction over all process memory against a
// plain read-and-memchr pass over the same areas, and the wall time of the
// global indicator pass:
//   bench_strings [dump] [isf]
// (default: the corpus guest-a raw image and ISF).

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
#include <cstring>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    try {
        const std::string dump = argc > 1 ? argv[1] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : "/work/shared/corpus/isf/6.1.0-58-amd64.json.xz";
        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        auto view = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const auto processes = orvik::linux::list_processes(view);
        view.processes = &processes;

        // Baseline: read every readable area of at most 256 MiB in 64 KiB
        // windows and look for a byte that never occurs.
        std::uint64_t bytes = 0;
        std::uint64_t found = 0;
        std::vector<std::uint8_t> buffer(64 * 1024);
        bench::Stopwatch baseline;
        for (const auto& p : processes) {
            const auto memory = orvik::linux::open_user_memory(view, p);
            if (!memory)
                continue;
            for (const auto& vma : memory->areas) {
                if ((vma.flags & orvik::linux::kVmaRead) == 0 || vma.end - vma.start > orvik::linux::kStringMaxAreaSize)
                    continue;
                for (std::uint64_t at = vma.start; at < vma.end; at += buffer.size()) {
                    const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), vma.end - at);
                    memory->table.read(at, buffer.data(), n);
                    found += std::memchr(buffer.data(), 0xfe, n) != nullptr;
                    bytes += n;
                }
            }
        }
        const double base_s = baseline.seconds();

        bench::Stopwatch strings;
        std::uint64_t hits = 0;
        for (const auto& p : processes)
            hits += orvik::linux::extract_strings(view, p, 6, 0, nullptr).size();
        const double strings_s = strings.seconds();

        bench::Stopwatch iocs;
        const auto ioc_hits = orvik::linux::collect_global_iocs(view);
        const double iocs_s = iocs.seconds();

        const double mb = static_cast<double>(bytes) / 1e6;
        fmt::print("{}: {} processes, {:.1f} MB of readable user memory\n", dump, processes.size(), mb);
        fmt::print("read + memchr baseline: {:.3f} s, {:.0f} MB/s ({} windows with 0xfe)\n", base_s, mb / base_s,
                   found);
        fmt::print("strings (>= 6 chars):   {:.3f} s, {:.0f} MB/s, {} strings ({:.0f}% of baseline speed)\n",
                   strings_s, mb / strings_s, hits, 100.0 * base_s / strings_s);
        fmt::print("global IOC pass:        {:.3f} s, {} hits\n", iocs_s, ioc_hits.size());
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_strings: {}\n", e.what());
        return 1;
    }
}
