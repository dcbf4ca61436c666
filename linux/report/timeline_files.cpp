#include "linux/report/timeline_files.hpp"

#include "base/csv_quote.hpp"
#include "base/shown_name.hpp"
#include "linux/report/timeline.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::size_t kReserve = 64 * 1024;

// The domain a source's rows fall in ("" for file times, only in "all").
std::string_view source_domain(std::string_view source)
{
    if (source == "proc")
        return "process";
    if (source == "dmesg" || source == "crash" || source == "ebpf")
        return "kernel";
    if (source == "shell")
        return "shell";
    if (source == "netstat")
        return "network";
    if (source == "vavuvero")
        return "vavuvero";
    return "";
}

std::string_view domain_note(std::string_view domain)
{
    if (domain == "all")
        return "All normalized domains merged together.";
    if (domain == "network")
        return "Network rows are current socket-state snapshots; creation times are unavailable.";
    if (domain == "vavuvero")
        return "VavuVero rows are snapshot indicators promoted from /sys/vavuvero/indicators.txt.";
    return "";
}

std::vector<TimelineEvent> filter_domain(std::vector<TimelineEvent> rows, std::string_view domain)
{
    std::erase_if(rows, [&](const TimelineEvent& row) { return !timeline_domain_match(row, domain); });
    return rows;
}

std::string_view or_dash(const std::string& text)
{
    return text.empty() ? std::string_view("-") : std::string_view(text);
}

} // namespace

std::string table_safe(std::string_view text) { return shown_unsafe_escaped(text); }

std::string render_timeline_txt(const Timeline& timeline, const std::vector<TimelineEvent>& rows,
                                std::string_view title, std::string_view note, std::string_view domain)
{
    std::string out;
    out.reserve(kReserve);
    auto it = std::back_inserter(out);
    fmt::format_to(it, "# {} - normalized forensic timeline\n", title);
    out += "# Dated rows are sorted into ONE absolute-UTC stream. Boot-relative\n"
           "# events (process starts, dmesg, eBPF) are anchored via the kernel\n"
           "# timekeeper and tagged '(boot+N.Ms)'; if the boot epoch can't be\n"
           "# derived they instead lead as a 'boot+N.Ms' block before the UTC rows.\n"
           "# 'snapshot-time-unavailable' rows (current sockets / VavuVero) have no\n"
           "# recoverable timestamp and trail at the very end — current state, not\n"
           "# history.\n";
    if (!note.empty())
        fmt::format_to(it, "# {}\n", note);
    if (timeline.boot_epoch.known)
        fmt::format_to(it, "# boot epoch: {} (+{:09} ns), from the kernel timekeeper\n",
                       format_utc(timeline.boot_epoch.seconds), timeline.boot_epoch.nanoseconds);
    else
        fmt::format_to(it, "# boot epoch: unknown ({}); kernel times are shown boot-relative\n",
                       table_safe(timeline.boot_epoch_problem));
    for (const TimelineSourceState& source : timeline.sources)
        if (!source.checked() && (domain.empty() || domain == "all" || source_domain(source.name) == domain))
            fmt::format_to(it, "# {}: {}: {}\n",
                           source.state.rfind("partial:", 0) == 0 ? "partly checked" : "not checked", source.name,
                           table_safe(source.state));
    fmt::format_to(it, "# {} events total.\n#\n", rows.size());
    out += "# time                                        type   action    pid     uid   source      actor        "
           "          object            conf     summary\n";
    out += "# ------------------------------------------+------+---------+-------+-----+-----------+---------------"
           "-------+-----------------+--------+--------\n";
    for (const TimelineEvent& row : rows)
        fmt::format_to(it, "  {:<42}  {:<5}  {:<8}  {:>6}  {:>4}  {:<10}  {:<22}  {:<16}  {:<7}  {}\n",
                       table_safe(row.time), table_safe(or_dash(row.type)), table_safe(or_dash(row.action)), row.pid,
                       row.uid, table_safe(row.source), table_safe(row.actor), table_safe(or_dash(row.object)),
                       table_safe(or_dash(row.confidence)), table_safe(row.summary));
    return out;
}

std::string render_timeline_csv(const std::vector<TimelineEvent>& rows)
{
    std::string out;
    out.reserve(kReserve);
    out += "time,type,action,pid,uid,source,actor,object,confidence,summary\r\n";
    auto it = std::back_inserter(out);
    for (const TimelineEvent& row : rows)
        fmt::format_to(it, "{},{},{},{},{},{},{},{},{},{}\r\n", csv_quote(row.time), csv_quote(row.type),
                       csv_quote(row.action), row.pid, row.uid, csv_quote(row.source), csv_quote(row.actor),
                       csv_quote(row.object), csv_quote(row.confidence), csv_quote(row.summary));
    return out;
}

std::string format_timeline_txt(const KernelView& view)
{
    const auto t = timeline(view);
    return render_timeline_txt(*t, t->events, "/forensic/timeline.txt",
                               "Legacy merged view; split domains live under /forensic/timeline/.", "");
}

std::string format_timeline_csv(const KernelView& view)
{
    return render_timeline_csv(timeline(view)->events);
}

std::string format_timeline_domain_txt(const KernelView& view, std::string_view domain)
{
    const auto t = timeline(view);
    return render_timeline_txt(*t, filter_domain(t->events, domain), fmt::format("/forensic/timeline/{}.txt", domain),
                               domain_note(domain), domain);
}

std::string format_timeline_domain_csv(const KernelView& view, std::string_view domain)
{
    return render_timeline_csv(filter_domain(timeline(view)->events, domain));
}

} // namespace orvik::linux
