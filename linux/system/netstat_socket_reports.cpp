#include "linux/system/netstat_socket_reports.hpp"

#include "linux/system/netstat_sockets.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

const char* table_family_name(std::uint16_t family)
{
    switch (family) {
    case 2: return "INET";
    case 10: return "INET6";
    case 1: return "UNIX";
    default: return "?";
    }
}

const char* summary_family_name(std::uint16_t family)
{
    switch (family) {
    case 2: return "INET";
    case 10: return "INET6";
    default: return "?";
    }
}

std::string local_of(const SocketInfo& s) { return format_endpoint(s.family, s.local_ip, s.local_port); }
std::string remote_of(const SocketInfo& s) { return format_endpoint(s.family, s.remote_ip, s.remote_port); }

// "; " lines saying what of a table could not be walked; empty when all ran.
std::string source_notes(const SocketSource& source, const char* label)
{
    if (!source.walked)
        return fmt::format("; {} socket table unavailable: {}\n", label, source.problem);
    std::string text;
    if (!source.problem.empty())
        text += fmt::format("; {} socket table partly walked: {}\n", label, source.problem);
    if (source.capped)
        text += fmt::format("; {} socket list cut at its cap\n", label);
    return text;
}

bool complete(const SocketSource& source)
{
    return socket_table_complete(source);
}

std::string render_one(const SocketIndex& index, const char* label, SocketInfo::Proto proto,
                       const SocketSource& source)
{
    std::string out;
    out.reserve(8192);
    std::size_t count = 0;
    for (const SocketInfo& s : index.sockets())
        count += s.proto == proto ? 1 : 0;
    out += fmt::format("# {} {} sockets\n", count, label);
    out += "# state         local                              remote                             family  sock_va\n";
    out += "#-------------+----------------------------------+----------------------------------+-------+----------\n";
    out += source_notes(source, label);
    for (const SocketInfo& s : index.sockets()) {
        if (s.proto != proto)
            continue;
        out += fmt::format("  {:<13}  {:<33}  {:<33}  {:<6}  {:#x}\n", tcp_state_name(s.state), local_of(s),
                           remote_of(s), table_family_name(s.family), s.sock_va);
    }
    return out;
}

} // namespace

std::string render_proc_net_tcp(const SocketIndex& index)
{
    return render_one(index, "TCP", SocketInfo::Proto::TCP, index.list().tcp);
}

std::string render_proc_net_udp(const SocketIndex& index)
{
    return render_one(index, "UDP", SocketInfo::Proto::UDP, index.list().udp);
}

std::string render_netstat_summary(const SocketIndex& index)
{
    std::size_t listeners = 0, others = 0, udp = 0;
    for (const SocketInfo& s : index.sockets()) {
        if (s.proto == SocketInfo::Proto::UDP)
            ++udp;
        else if (s.state == 10)
            ++listeners;
        else
            ++others;
    }
    std::string out;
    out.reserve(16384);
    out += fmt::format("# Network state summary\n# {} TCP listeners, {} TCP non-listeners, {} UDP\n#\n", listeners,
                       others, udp);
    out += source_notes(index.list().tcp, "TCP");
    out += source_notes(index.list().udp, "UDP");
    out += "# proto state         local                              remote                             family\n";
    out += "#-----+-------------+----------------------------------+----------------------------------+-------\n";
    for (const SocketInfo& s : index.sockets()) {
        out += fmt::format("  {:<5} {:<13}  {:<33}  {:<33}  {}\n", socket_proto_name(s.proto),
                           tcp_state_name(s.state), local_of(s), remote_of(s), summary_family_name(s.family));
    }
    return out;
}

std::string render_listening(const SocketIndex& index)
{
    std::vector<const SocketInfo*> selected;
    std::size_t tcp = 0, udp = 0;
    for (const SocketInfo& s : index.sockets()) {
        if (s.proto == SocketInfo::Proto::TCP && s.state == 10) {
            selected.push_back(&s);
            ++tcp;
        } else if (s.proto == SocketInfo::Proto::UDP && s.local_port != 0 && s.remote_port == 0) {
            selected.push_back(&s);
            ++udp;
        }
    }
    std::string out;
    out.reserve(4096);
    out += fmt::format("# /sys/net/listening — bound + listening sockets\n"
                       "# {} TCP LISTEN sockets + {} UDP-bound sockets.\n"
                       "# Cross-process attribution (PID/COMM) requires walking every\n"
                       "# task's fd_table, which is expensive — for now we emit the\n"
                       "# raw socket data + ino; correlate via /proc/<pid>/fd_table.txt.\n"
                       "#\n"
                       "# proto  family  local                          ino          sock_va\n"
                       "# -----+-------+------------------------------+------------+---------\n",
                       tcp, udp);
    const SocketSource& tcp_source = index.list().tcp;
    const SocketSource& udp_source = index.list().udp;
    out += source_notes(tcp_source, "TCP");
    out += source_notes(udp_source, "UDP");
    if (selected.empty()) {
        // Absence is stated only for tables that were walked completely.
        if (complete(tcp_source) && complete(udp_source))
            out += "(no listeners — host is fully passive)\n";
        else
            out += "(no listeners found in the tables that could be walked)\n";
        return out;
    }
    for (const SocketInfo* s : selected) {
        out += fmt::format("  {:<4}   {:<5}   {:<30}   {:<10}   {:#x}\n", socket_proto_name(s->proto),
                           summary_family_name(s->family), local_of(*s), s->ino, s->sock_va);
    }
    return out;
}

std::string format_proc_net_tcp(const KernelView& view) { return render_proc_net_tcp(*socket_index(view)); }
std::string format_proc_net_udp(const KernelView& view) { return render_proc_net_udp(*socket_index(view)); }
std::string format_netstat_summary(const KernelView& view) { return render_netstat_summary(*socket_index(view)); }
std::string format_listening(const KernelView& view) { return render_listening(*socket_index(view)); }

} // namespace orvik::linux
