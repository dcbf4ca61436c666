#include "linux/report/csv_export.hpp"

#include "base/csv_quote.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/report/export_fields.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

namespace orvik::linux {

namespace {

std::string format_socket_csv(const KernelView& view, SocketInfo::Proto proto, const char* proto_name)
{
    const ExportSockets list = collect_export_sockets(view, proto);
    std::string out;
    out.reserve(8 * 1024);
    out += "proto,state,family,local_ip,local_port,remote_ip,remote_port,sock_va\r\n";
    if (!list.walked) {
        // Only a table that was never walked is reported; an empty walked
        // table is simply the header.
        out += "# (no sockets enumerated — likely missing tcp_hashinfo / udp_table symbol in the dump's ISF)\r\n";
        return out;
    }
    if (!list.partial.empty())
        out += "# partial: " + list.partial + "\r\n";
    for (const SocketInfo& s : list.sockets)
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{:#x}\r\n", proto_name, tcp_state_name(s.state),
                       export_family_name(s.family), csv_quote(fmt_addr(s, s.local_ip)), s.local_port,
                       csv_quote(fmt_addr(s, s.remote_ip)), s.remote_port, s.sock_va);
    return out;
}

std::string optional_count(const std::optional<std::uint64_t>& value)
{
    return value ? fmt::format("{}", *value) : std::string();
}

} // namespace

std::string format_pslist_csv(const KernelView& view)
{
    std::string out;
    out.reserve(64 * 1024);
    out += "pid,ppid,tgid,uid,comm,cmdline\r\n";
    // A list that did not close (even one whose walk back reached every
    // task) is marked as the other listings mark it.
    if (task_list_coverage(view) == TaskListCoverage::Partial)
        out += "# partial: " + task_list_shortfall(view) + "\r\n";
    if (view.processes)
        for (const Process& p : *view.processes)
            fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{}\r\n", p.pid, p.ppid, p.tgid, p.uid,
                           csv_quote(p.comm), csv_quote(export_cmdline(view, p)));
    return out;
}

std::string format_tcp_csv(const KernelView& view) { return format_socket_csv(view, SocketInfo::Proto::TCP, "TCP"); }
std::string format_udp_csv(const KernelView& view) { return format_socket_csv(view, SocketInfo::Proto::UDP, "UDP"); }

std::string format_malfind_csv(const KernelView& view)
{
    std::string out;
    out.reserve(16 * 1024);
    out += "pid,comm,vm_start,vm_end,size,perms,severity,reason\r\n";
    const std::vector<ProcessMalfind> scanned = collect_export_malfind(view);
    if (const std::string why = export_malfind_coverage(view, scanned).partial(); !why.empty())
        out += "# partial: " + why + "\r\n";
    for (const ProcessMalfind& entry : scanned)
        for (const MalfindHit& hit : entry.hits)
            fmt::format_to(std::back_inserter(out), "{},{},{:#x},{:#x},{},{},{},{}\r\n", entry.process->pid,
                           csv_quote(entry.process->comm), hit.start, hit.end, hit.end - hit.start,
                           format_vma_perms(hit.vm_flags), hit.is_marker ? "HIGH" : "INFO", csv_quote(hit.reason));
    return out;
}

std::string format_vavuvero_csv(const KernelView& view)
{
    const VavuveroCounters c = count_vavuvero(view);
    std::vector<std::string> caveats;
    for (const auto& [name, why] : c.dump_caveats)
        caveats.push_back(name + ": " + why);
    return fmt::format("malfind_total,malfind_high,psscan_hidden,syscall_hooked,idt_hooked,modules_asymmetric,"
                       "damaged_slots,partial,not_checked,verdict,isf_mismatch,dump_caveats,banner_altered,"
                       "kernel_not_started\r\n"
                       "{},{},{},{},{},{},{},{},{},{},{},{},{},{}\r\n",
                       optional_count(c.malfind_total), optional_count(c.malfind_high), optional_count(c.psscan_hidden),
                       optional_count(c.syscall_hooked), optional_count(c.idt_hooked),
                       optional_count(c.modules_asymmetric), optional_count(c.damaged_slots),
                       csv_quote(fmt::format("{}", fmt::join(c.partial, ";"))),
                       csv_quote(fmt::format("{}", fmt::join(c.not_checked, ";"))), csv_quote(c.verdict),
                       csv_quote(c.isf_mismatch), csv_quote(fmt::format("{}", fmt::join(caveats, ";"))),
                       csv_quote(c.banner_altered), csv_quote(c.kernel_not_started));
}

} // namespace orvik::linux
