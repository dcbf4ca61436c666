#include "linux/integrity/entropy_report.hpp"

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <vector>

namespace orvik::linux {

namespace {

char flag_char(std::uint64_t flags, std::uint64_t bit, char set) { return (flags & bit) ? set : '-'; }

} // namespace

std::string render_proc_entropy(const Process& process, std::span<const EntropyHit> hits)
{
    std::string out;
    out.reserve(2048);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# /proc/{}/entropy.txt — Shannon-entropy scan of executable VMAs\n"
                   "# pid {} ({}), {} exec VMA(s) sampled (up to {} pages each)\n"
                   "# Threshold: >{:.1f} bits/byte flagged as ★ HIGH (likely packed/encrypted).\n"
                   "#\n"
                   "# vm_start          vm_end             flags    anon  bytes    entropy\n"
                   "# ----------------+----------------+--------+-----+--------+--------\n",
                   process.pid, process.pid, process.comm, hits.size(), kEntropySampleBytes / 4096,
                   kHighEntropyBits);
    for (const EntropyHit& hit : hits)
        fmt::format_to(it, "{:#016x}  {:#016x}  {}{}{}    {}     {:>6}    {:.3f}{}\n", hit.vm_start, hit.vm_end,
                       flag_char(hit.vm_flags, kVmaRead, 'r'), flag_char(hit.vm_flags, kVmaWrite, 'w'),
                       flag_char(hit.vm_flags, kVmaExec, 'x'), hit.anon ? "Y" : "N", hit.bytes, hit.entropy,
                       is_high_entropy(hit) ? " ★ HIGH" : "");
    return out;
}

std::string format_proc_entropy(const KernelView& view, const Process& process)
{
    VmaWalk walk;
    const std::vector<EntropyHit> hits = scan_entropy(view, process, &walk);
    return render_proc_entropy(process, hits) + area_walk_line(process, walk);
}

std::string format_vavuvero_entropy(const KernelView& view)
{
    std::size_t with_high = 0;
    std::size_t total = 0;
    std::size_t skipped = 0;
    AreaCoverage coverage = area_coverage_of(view);
    std::string sections;
    sections.reserve(8192);
    auto it = std::back_inserter(sections);
    if (view.processes) {
        for (const Process& process : *view.processes) {
            if (process.mm == 0)
                continue;
            std::vector<EntropyHit> hits;
            try {
                VmaWalk walk;
                hits = scan_entropy(view, process, &walk);
                coverage.add(process, walk);
            } catch (const std::exception& e) {
                log::debug("entropy: pid {}: scan failed: {}", process.pid, e.what());
                ++skipped;
                continue;
            }
            std::erase_if(hits, [](const EntropyHit& hit) { return !is_high_entropy(hit); });
            if (hits.empty())
                continue;
            ++with_high;
            total += hits.size();
            fmt::format_to(it, "\n=== pid {} ({}) — {} high-entropy VMA(s) ===\n", process.pid, process.comm,
                           hits.size());
            for (const EntropyHit& hit : hits)
                fmt::format_to(it, "  {:#016x} - {:#016x}  {}{}{}  {:<5}  entropy={:.3f}\n", hit.vm_start,
                               hit.vm_end, flag_char(hit.vm_flags, kVmaRead, 'r'),
                               flag_char(hit.vm_flags, kVmaWrite, 'w'), flag_char(hit.vm_flags, kVmaExec, 'x'),
                               hit.anon ? "anon" : "file", hit.entropy);
        }
    }
    std::string out = fmt::format("# /sys/vavuvero/entropy.txt — high-entropy executable VMAs\n"
                                  "# {} process(es) with ≥1 high-entropy VMA, {} total hits.\n"
                                  "# Threshold: ≥ {:.1f} bits/byte (legitimate x86_64 code is ~5.5-6.0;\n"
                                  "# packed/encrypted/shellcode is ~7.5-8.0).\n"
                                  "# {} processes skipped due to errors.\n",
                                  with_high, total, kHighEntropyBits, skipped);
    out += task_list_coverage_line(view);
    out += coverage.partial_line();
    out += coverage.checked_line();
    out += sections;
    return out;
}

} // namespace orvik::linux
