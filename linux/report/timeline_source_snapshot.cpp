// Timeline sources without a time: the current socket table and the
// threat-hunt indicators. Their rows trail the timeline as current state.

#include "linux/report/timeline_sources.hpp"

#include "linux/integrity/indicators.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvik::linux {

namespace {

constexpr const char* kUntimed = "snapshot-time-unavailable";

const char* timeline_state_name(std::uint32_t state)
{
    const char* name = tcp_state_name(state);
    return state > 12 ? "UNKNOWN" : name;
}

std::string walk_state(const char* table, const SocketSource& source)
{
    if (!source.walked)
        return fmt::format("{} not walked: {}", table, source.problem);
    if (!socket_table_complete(source))
        return fmt::format("{} walked in part ({})", table, socket_table_gap(source));
    return {};
}

} // namespace

std::string timeline_endpoint(const SocketInfo& socket, bool remote)
{
    const auto& ip = remote ? socket.remote_ip : socket.local_ip;
    const std::uint16_t port = remote ? socket.remote_port : socket.local_port;
    if (socket.family == 2)
        return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    if (socket.family == 10)
        return fmt::format("[{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:"
                           "{:02x}{:02x}]:{}",
                           ip[0], ip[1], ip[2], ip[3], ip[4], ip[5], ip[6], ip[7], ip[8], ip[9], ip[10], ip[11],
                           ip[12], ip[13], ip[14], ip[15], port);
    return port != 0 ? fmt::format("?:{}", port) : "?";
}

TimelineEvent socket_row(const SocketInfo& socket, std::size_t number)
{
    TimelineEvent row;
    const char* proto = socket.proto == SocketInfo::Proto::TCP ? "tcp" : "udp";
    row.key = fmt::format("2|net-{:08}", number);
    row.time = kUntimed;
    row.source = "netstat";
    row.type = "NET";
    row.action = "SNAPSHOT";
    row.uid = socket.uid;
    row.object = fmt::format("{} ino={}", proto, socket.ino);
    row.actor = fmt::format("sock={:#x}", socket.sock_va);
    row.summary = fmt::format("{} {} -> {} state={} uid={}", proto, timeline_endpoint(socket, false),
                              timeline_endpoint(socket, true), timeline_state_name(socket.state), socket.uid);
    row.confidence = "low";
    return row;
}

TimelineSourceState add_socket_rows(const KernelView& view, std::vector<TimelineEvent>& out)
{
    const std::shared_ptr<const SocketIndex> index = socket_index(view);
    const SocketList& list = index->list();
    for (std::size_t i = 0; i < list.sockets.size(); ++i)
        out.push_back(socket_row(list.sockets[i], i));
    const std::size_t rows = list.sockets.size();
    const std::string tcp = walk_state("TCP table", list.tcp);
    const std::string udp = walk_state("UDP table", list.udp);
    if (!list.tcp.walked && !list.udp.walked)
        return {"netstat", "unavailable: " + tcp + "; " + udp, rows};
    if (!tcp.empty() || !udp.empty())
        return {"netstat",
                fmt::format("partial: {} sockets; {}{}{}", rows, tcp, !tcp.empty() && !udp.empty() ? "; " : "", udp),
                rows};
    return {"netstat", fmt::format("checked: {} TCP and UDP sockets (current state)", rows), rows};
}

TimelineEvent indicator_row(const Finding& finding, std::size_t number)
{
    TimelineEvent row;
    row.key = fmt::format("2|vavuvero-{:08}", number);
    row.time = kUntimed;
    row.source = "vavuvero";
    row.type = "EVIL";
    row.action = "FINDING";
    row.pid = finding.pid;
    row.uid = finding.uid;
    row.object = finding.type;
    row.confidence = finding.confidence;
    row.actor = finding.comm.empty() ? "-" : fmt::format("pid={} {}", finding.pid, finding.comm);
    row.summary = fmt::format("{}: {}", finding.severity, finding.summary);
    return row;
}

TimelineSourceState add_indicator_rows(const KernelView& view, std::vector<TimelineEvent>& out)
{
    const IndicatorCollection collection = collect_indicators(view);
    std::size_t kept = 0;
    for (const Finding& finding : collection.findings)
        if (severity_rank(finding.severity) <= severity_rank("MEDIUM"))
            out.push_back(indicator_row(finding, kept++));

    // The indicator list's own sources: what did not run or ran in part.
    std::string short_of;
    std::size_t checked = 0;
    for (const IndicatorSourceStatus& source : collection.sources) {
        if (source.outcome.state == SourceState::Checked) {
            ++checked;
            continue;
        }
        short_of += fmt::format("{}{} {}{}", short_of.empty() ? "" : "; ", source.name,
                                source.outcome.state == SourceState::Partial ? "partial" : "not checked",
                                source.outcome.note.empty() ? "" : " (" + source.outcome.note + ")");
    }
    const std::string detail = fmt::format("{} HIGH/MEDIUM of {} indicators", kept, collection.findings.size());
    if (short_of.empty())
        return {"vavuvero", "checked: " + detail, kept};
    if (checked == 0)
        return {"vavuvero", "unavailable: " + short_of, kept};
    return {"vavuvero", "partial: " + detail + "; " + short_of, kept};
}

} // namespace orvik::linux
