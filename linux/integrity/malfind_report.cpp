#include "linux/integrity/malfind_report.hpp"

#include "base/log.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <vector>

namespace orvik::linux {

namespace {

std::string_view severity_mark(const MalfindHit& hit) { return hit.is_marker ? "★" : " "; }

std::string_view content_or_dash(const MalfindHit& hit)
{
    return hit.content.empty() ? std::string_view("-") : std::string_view(hit.content);
}

// One process's section of the system-wide file.
std::string render_vavuvero_section(const Process& process, std::span<const MalfindHit> hits, bool has_marker)
{
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "\n=== pid {} ({}) — {} region(s){} ===\n", process.pid, process.comm, hits.size(),
                   has_marker ? "  ★ injection marker" : "");
    for (const MalfindHit& hit : hits)
        fmt::format_to(it, "  {} {:#016x} - {:#016x}  {}  {:>7} B  {}\n      {}\n", severity_mark(hit), hit.start,
                       hit.end, format_vma_perms(hit.vm_flags), hit.end - hit.start, hit.reason,
                       content_or_dash(hit));
    return out;
}

} // namespace

std::string render_proc_malfind(const Process& process, std::span<const MalfindHit> hits)
{
    if (hits.empty())
        return fmt::format(
            "; pid {} ({}): no anonymous executable regions (vDSO / signal pages excluded as benign)\n", process.pid,
            process.comm);
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# pid {} ({}): {} anonymous-executable region(s)\n"
                   "# (vDSO/signal-restorer pages excluded; ★ = RWX or exec-stack — an\n"
                   "#  injection marker. RX-anon is JIT-or-injected: check 'content'.)\n"
                   "# sev vm_start          vm_end             perms  size      content / reason\n"
                   "#---+-----------------+-----------------+------+---------+----------------\n",
                   process.pid, process.comm, hits.size());
    for (const MalfindHit& hit : hits)
        fmt::format_to(it,
                       "  {} {:#016x}  {:#016x}  {}  {:>7} B  {}\n"
                       "                                                     {}\n",
                       severity_mark(hit), hit.start, hit.end, format_vma_perms(hit.vm_flags), hit.end - hit.start,
                       content_or_dash(hit), hit.reason);
    return out;
}

std::string format_proc_malfind(const KernelView& view, const Process& process)
{
    VmaWalk walk;
    const std::vector<MalfindHit> hits = find_malfind(view, process, &walk);
    return render_proc_malfind(process, hits) + area_walk_line(process, walk);
}

std::string format_vavuvero_malfind(const KernelView& view)
{
    std::size_t total = 0;
    std::size_t with_hits = 0;
    std::size_t markers = 0;
    std::size_t with_markers = 0;
    std::size_t skipped = 0;
    AreaCoverage coverage = area_coverage_of(view);
    std::string sections;
    static const std::vector<Process> kNone;
    const std::vector<Process>& processes = view.processes ? *view.processes : kNone;

    for (const Process& process : processes) {
        std::vector<MalfindHit> hits;
        try {
            VmaWalk walk;
            hits = find_malfind(view, process, &walk);
            coverage.add(process, walk);
        } catch (const std::exception& e) {
            log::debug("malfind: pid {}: scan failed: {}", process.pid, e.what());
            ++skipped;
            continue;
        }
        if (hits.empty())
            continue;
        std::size_t own_markers = 0;
        for (const MalfindHit& hit : hits)
            own_markers += hit.is_marker ? 1 : 0;
        ++with_hits;
        total += hits.size();
        markers += own_markers;
        with_markers += own_markers > 0 ? 1 : 0;
        try {
            sections += render_vavuvero_section(process, hits, own_markers > 0);
        } catch (const std::exception& e) {
            log::debug("malfind: pid {}: section dropped: {}", process.pid, e.what());
            ++skipped;
        }
    }

    std::string out = fmt::format(
        "# malfind — anonymous executable memory (code-injection detector)\n"
        "#\n"
        "# {} anon-exec region(s) across {} process(es). Of those, {} are ★\n"
        "# injection markers (RWX-anon or executable stack) across {} process(es);\n"
        "# the rest are RX-anon (JIT engines AND post-mprotect injected payloads\n"
        "# both look like this — use the 'content' hint + the process identity to\n"
        "# triage). [vdso]/signal pages are EXCLUDED as benign.\n"
        "# {} processes scanned, {} skipped due to errors.\n"
        "#\n"
        "# Reading a row: non-zero content = the region holds bytes (live code or\n"
        "# data); zero-filled = an empty reservation. A browser/node/JVM/gnome JS\n"
        "# process with RWX/RX-anon is expected; an unexpected process is not.\n",
        total, with_hits, markers, with_markers, processes.size(), skipped);
    out += task_list_coverage_line(view);
    out += coverage.partial_line();
    out += coverage.checked_line();
    out += sections;
    return out;
}

} // namespace orvik::linux
