#include "linux/report/json_export.hpp"

#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/json_coverage.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

using nlohmann::json;

std::string format_sockets_json(const KernelView& view, SocketInfo::Proto proto, const char* proto_name)
{
    json rows = json::array();
    for (const SocketInfo& s : collect_export_sockets(view, proto).sockets)
        rows.push_back({{"proto", proto_name},
                        {"state", tcp_state_name(s.state)},
                        {"family", export_family_name(s.family)},
                        {"local_ip", fmt_addr(s, s.local_ip)},
                        {"local_port", s.local_port},
                        {"remote_ip", fmt_addr(s, s.remote_ip)},
                        {"remote_port", s.remote_port},
                        {"sock_va", fmt::format("{:#x}", s.sock_va)}});
    return dump_json(rows);
}

json optional_count(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

} // namespace

std::string format_pslist_json(const KernelView& view)
{
    json rows = json::array();
    if (view.processes)
        for (const Process& p : *view.processes)
            rows.push_back({{"pid", p.pid},
                            {"ppid", p.ppid},
                            {"tgid", p.tgid},
                            {"uid", p.uid},
                            {"comm", raw_name_of_shown(p.comm)},
                            {"cmdline", export_cmdline_bytes(view, p)}});
    return dump_json(rows);
}

std::string format_tcp_json(const KernelView& view)
{
    return format_sockets_json(view, SocketInfo::Proto::TCP, "TCP");
}

std::string format_udp_json(const KernelView& view)
{
    return format_sockets_json(view, SocketInfo::Proto::UDP, "UDP");
}

std::string format_malfind_json(const KernelView& view)
{
    json rows = json::array();
    for (const ProcessMalfind& entry : collect_export_malfind(view))
        for (const MalfindHit& hit : entry.hits)
            rows.push_back({{"pid", entry.process->pid},
                            {"comm", raw_name_of_shown(entry.process->comm)},
                            {"vm_start", fmt::format("{:#x}", hit.start)},
                            {"vm_end", fmt::format("{:#x}", hit.end)},
                            {"size", hit.end - hit.start},
                            {"perms", {{"r", (hit.vm_flags & 1) != 0},
                                       {"w", (hit.vm_flags & 2) != 0},
                                       {"x", (hit.vm_flags & 4) != 0}}},
                            {"severity", hit.is_marker ? "HIGH" : "INFO"},
                            {"reason", hit.reason}});
    return dump_json(rows);
}

std::string format_vavuvero_json(const KernelView& view)
{
    const VavuveroCounters c = count_vavuvero(view);
    json counters = {{"malfind_total", optional_count(c.malfind_total)},
                     {"malfind_high", optional_count(c.malfind_high)},
                     {"psscan_hidden", optional_count(c.psscan_hidden)},
                     {"syscall_hooked", optional_count(c.syscall_hooked)},
                     {"idt_hooked", optional_count(c.idt_hooked)},
                     {"modules_asymmetric", optional_count(c.modules_asymmetric)},
                     {"damaged_slots", optional_count(c.damaged_slots)},
                     {"partial", c.partial},
                     {"not_checked", c.not_checked},
                     {"verdict", c.verdict},
                     {"isf_mismatch", c.isf_mismatch.empty() ? json(nullptr) : json(c.isf_mismatch)},
                     {"banner_altered", c.banner_altered.empty() ? json(nullptr) : json(c.banner_altered)},
                     {"kernel_not_started",
                      c.kernel_not_started.empty() ? json(nullptr) : json(c.kernel_not_started)}};
    json caveats = json::object();
    for (const auto& [name, why] : c.dump_caveats)
        caveats[name] = why;
    counters["dump_caveats"] = std::move(caveats);
    return dump_json(json::array({counters}));
}

namespace {

std::string format_sockets_coverage_json(const KernelView& view, SocketInfo::Proto proto)
{
    const ExportSockets list = collect_export_sockets(view, proto);
    JsonCoverage coverage;
    if (!list.walked)
        coverage.not_checked = list.problem.empty() ? "the socket table was not walked" : list.problem;
    else if (!list.partial.empty())
        coverage.partial.push_back(list.partial);
    return render_json_coverage(coverage);
}

} // namespace

std::string format_pslist_coverage_json(const KernelView& view)
{
    JsonCoverage coverage;
    add_task_list_gap(view, coverage);
    return render_json_coverage(coverage);
}

std::string format_tcp_coverage_json(const KernelView& view)
{
    return format_sockets_coverage_json(view, SocketInfo::Proto::TCP);
}

std::string format_udp_coverage_json(const KernelView& view)
{
    return format_sockets_coverage_json(view, SocketInfo::Proto::UDP);
}

std::string format_malfind_coverage_json(const KernelView& view)
{
    JsonCoverage coverage;
    add_task_list_gap(view, coverage);
    const AreaCoverage areas = export_malfind_coverage(view, collect_export_malfind(view));
    if (std::string why = areas.not_checked(); !why.empty() && coverage.not_checked.empty())
        coverage.not_checked = std::move(why);
    else if (std::string partial = areas.partial(); !partial.empty())
        coverage.partial.push_back(std::move(partial));
    return render_json_coverage(coverage);
}

} // namespace orvik::linux
