#include "linux/report/export_fields.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <exception>

namespace orvik::linux {

std::string export_cmdline_text(std::string_view raw)
{
    return shown_name(cmdline_one_line(raw));
}

std::string export_cmdline_bytes(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return fmt::format("[{}]", raw_name_of_shown(process.comm));
    try {
        return cmdline_one_line(gen_cmdline(view, process));
    } catch (const std::exception& e) {
        log::debug("export: pid {} command line: {}", process.pid, e.what());
        return {};
    }
}

std::string export_cmdline(const KernelView& view, const Process& process)
{
    return shown_name(export_cmdline_bytes(view, process));
}

std::string fmt_addr(const SocketInfo& socket, const std::array<std::uint8_t, 16>& address)
{
    if (socket.family == 10) {
        std::string text;
        text.reserve(39);
        for (int group = 0; group < 8; ++group)
            fmt::format_to(std::back_inserter(text), "{}{:02x}{:02x}", group ? ":" : "", address[group * 2],
                           address[group * 2 + 1]);
        return text;
    }
    return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

const char* export_family_name(std::uint16_t family)
{
    return family == 2 ? "INET" : family == 10 ? "INET6" : "?";
}

ExportSockets collect_export_sockets(const KernelView& view, SocketInfo::Proto proto)
{
    const bool udp = proto == SocketInfo::Proto::UDP;
    SocketList list = udp ? enumerate_udp_sockets(view) : enumerate_tcp_sockets(view);
    const SocketSource& source = udp ? list.udp : list.tcp;
    ExportSockets out;
    out.walked = source.walked;
    out.problem = source.problem;
    if (source.walked)
        out.partial = socket_table_gap(source);
    for (SocketInfo& socket : list.sockets)
        if (socket.proto == proto)
            out.sockets.push_back(socket);
    return out;
}

std::vector<ProcessMalfind> collect_export_malfind(const KernelView& view)
{
    std::vector<ProcessMalfind> out;
    if (view.processes)
        for (const Process& process : *view.processes) {
            try {
                VmaWalk walk;
                std::vector<MalfindHit> hits = find_malfind(view, process, &walk);
                out.push_back({&process, std::move(hits), std::move(walk)});
            } catch (const std::exception& e) {
                log::debug("export: pid {} malfind: {}", process.pid, e.what());
            }
        }
    return out;
}

AreaCoverage export_malfind_coverage(const KernelView& view, std::span<const ProcessMalfind> scanned)
{
    AreaCoverage coverage = area_coverage_of(view);
    for (const ProcessMalfind& entry : scanned)
        coverage.add(*entry.process, entry.walk);
    return coverage;
}

VavuveroCounters count_vavuvero(const KernelView& view)
{
    // The counters are the summary's own: a check it could not run has no
    // count, not 0.
    const std::shared_ptr<const ThreatHuntTally> tally = shared_threat_hunt_tally(view);
    const ThreatHuntTally& t = *tally;
    const auto count = [&](std::string_view check, std::uint64_t value) -> std::optional<std::uint64_t> {
        return t.checked(check) ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    VavuveroCounters counters;
    counters.malfind_total = count(kCheckMalfind, t.malfind_regions);
    counters.malfind_high = count(kCheckMalfind, t.malfind_markers);
    counters.psscan_hidden = count(kCheckPsscan, t.psscan_hidden);
    counters.syscall_hooked = count(kCheckSyscall, t.syscall_hooked);
    counters.idt_hooked = count(kCheckIdt, t.idt_hooked);
    counters.modules_asymmetric = count(kCheckModules, t.modules_asymmetric);
    if (t.slots_checked())
        counters.damaged_slots = t.damaged_slots();
    for (const auto& entry : t.partial)
        counters.partial.emplace_back(entry.first);
    for (const auto& entry : t.not_checked)
        counters.not_checked.emplace_back(entry.first);
    switch (t.kernel_verdict()) {
    case ThreatHuntTally::Verdict::Suspicious: counters.verdict = "SUSPICIOUS"; break;
    case ThreatHuntTally::Verdict::Incomplete: counters.verdict = "incomplete"; break;
    case ThreatHuntTally::Verdict::Clean: counters.verdict = "clean-by-heuristics"; break;
    }
    counters.isf_mismatch = t.isf_mismatch;
    for (const auto& [name, why] : t.dump_caveats)
        counters.dump_caveats.emplace_back(name, why);
    counters.banner_altered = t.banner_altered;
    counters.kernel_not_started = t.kernel_not_started;
    return counters;
}

} // namespace orvik::linux
