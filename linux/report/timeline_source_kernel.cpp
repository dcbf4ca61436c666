// Timeline sources stamped by the kernel's clock: task starts, kernel-log
// records, crash lines and eBPF loads.

#include "linux/report/timeline_sources.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/report/crash_timeline_rows.hpp"
#include "linux/system/dmesg.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000;

TimelineSourceState state_of(const char* name, std::string state, std::size_t rows)
{
    return {name, std::move(state), rows};
}

// An unsigned decimal number after optional leading white space; the
// characters after the digits are ignored. None without digits or beyond
// 64 bits.
std::optional<std::uint64_t> parse_leading_u64(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + at)
        return std::nullopt;
    return value;
}

} // namespace

TimelineEvent task_start_row(const Process& process, std::uint64_t start_ns, const std::string& parent,
                             const BootEpoch& epoch)
{
    TimelineEvent row;
    std::tie(row.key, row.time) =
        kernel_time_keys(epoch, start_ns / kNsPerSec, start_ns % kNsPerSec, StampPrecision::Milliseconds);
    row.source = "proc";
    row.type = "PROC";
    row.action = "START";
    row.pid = process.pid;
    row.uid = process.uid;
    row.object = process.comm;
    row.actor = fmt::format("pid={} ppid={}{} uid={}", process.pid, process.ppid,
                            parent.empty() ? std::string() : "/" + parent, process.uid);
    row.summary = "process started: " + process.comm;
    row.confidence = "high";
    return row;
}

TimelineSourceState add_task_start_rows(const KernelView& view, const BootEpoch& epoch,
                                        std::vector<TimelineEvent>& out)
{
    if (view.processes == nullptr)
        return state_of("proc", "unavailable: no task list", 0);
    // The start time counted from boot (suspend included on kernels that
    // have start_boottime), by the first name this kernel's ISF knows.
    const char* member = nullptr;
    std::uint64_t offset = 0;
    for (const char* name : {"start_boottime", "start_time", "real_start_time"}) {
        if (const auto at = offset_of(view, "task_struct", name)) {
            member = name;
            offset = *at;
            break;
        }
    }
    if (member == nullptr || offset == 0) {
        log::debug("timeline: no task_struct start-time field in ISF");
        return state_of("proc", "unavailable: no task_struct start-time field in ISF", 0);
    }
    std::unordered_map<std::uint32_t, const std::string*> names;
    for (const Process& p : *view.processes)
        names[p.pid] = &p.comm;

    std::size_t rows = 0, unreadable = 0;
    for (const Process& p : *view.processes) {
        const std::optional<std::uint64_t> start = kva_read_u64(view, p.task_va + offset);
        if (!start) {
            ++unreadable;
            continue;
        }
        if (*start == 0)
            continue;
        const auto parent = names.find(p.ppid);
        out.push_back(task_start_row(p, *start, parent == names.end() ? std::string() : *parent->second, epoch));
        ++rows;
    }
    log::debug("timeline: process starts via task_struct.{}", member);
    const std::string detail = fmt::format("start times of {} of {} tasks (task_struct.{})", rows,
                                           view.processes->size(), member);
    // A task list that did not close: the tasks are those its walks reached.
    const std::string cut = task_list_coverage(view) == TaskListCoverage::Partial
                                ? "; " + task_list_shortfall(view)
                                : std::string();
    if (unreadable != 0)
        return state_of("proc", fmt::format("partial: {}; {} task structures unreadable{}", detail, unreadable, cut),
                        rows);
    if (!cut.empty())
        return state_of("proc", "partial: " + detail + cut, rows);
    return state_of("proc", "checked: " + detail, rows);
}

TimelineEvent dmesg_row(const PrintkRecord& record, const BootEpoch& epoch)
{
    TimelineEvent row;
    const std::uint64_t seconds = record.ts_nsec / kNsPerSec;
    const std::uint64_t micros = record.ts_nsec % kNsPerSec / 1000;
    std::tie(row.key, row.time) = kernel_time_keys(epoch, seconds, micros * 1000, StampPrecision::Microseconds);
    // The line as /sys/dmesg shows it, without its stamp and line feed.
    std::string line = format_printk_record(record);
    const std::size_t close = line.find("] ");
    row.summary = close == std::string::npos ? line : line.substr(close + 2);
    while (!row.summary.empty() && row.summary.back() == '\n')
        row.summary.pop_back();
    row.source = "dmesg";
    row.type = "KERN";
    row.action = "EVENT";
    row.actor = "kernel";
    row.object = "dmesg";
    row.confidence = "high";
    return row;
}

TimelineSourceState add_dmesg_rows(const KernelView& view, const BootEpoch& epoch, std::vector<TimelineEvent>& out)
{
    const PrintkLog log = collect_dmesg(view);
    if (!log.diagnostic.empty())
        return state_of("dmesg", "unavailable: " + kernel_log_diagnostic(log.diagnostic, log.diagnostic.size()), 0);
    for (const PrintkRecord& record : log.records)
        out.push_back(dmesg_row(record, epoch));
    const std::size_t rows = log.records.size();
    if (log.skipped != 0 || log.overfull)
        return state_of("dmesg",
                        fmt::format("partial: {} kernel-log records; {} descriptors unreadable{}", rows, log.skipped,
                                    log.overfull ? ", walk stopped at an overfull ring" : ""),
                        rows);
    return state_of("dmesg", fmt::format("checked: {} kernel-log records", rows), rows);
}

void place_crash_row(TimelineEvent& row, const BootEpoch& epoch)
{
    if (row.type.empty())
        row.type = "KERN";
    if (row.action.empty())
        row.action = "EVENT";
    if (row.object.empty())
        row.object = row.source.empty() ? "log" : row.source;
    if (row.confidence.empty())
        row.confidence = "high";
    static constexpr std::string_view kBootPrefix = "0000-boot+";
    if (row.key.rfind(kBootPrefix, 0) != 0) {
        row.key = "2|crash-" + row.key;
        return;
    }
    const std::string_view stamp = std::string_view(row.key).substr(kBootPrefix.size());
    const std::size_t point = stamp.find('.');
    std::uint64_t seconds = 0, micros = 0;
    if (const auto s = parse_leading_u64(stamp.substr(0, point))) {
        seconds = *s;
        if (point != std::string_view::npos)
            micros = parse_leading_u64(stamp.substr(point + 1)).value_or(0);
    }
    // A fraction wider than microseconds (a damaged stamp) must not carry
    // into the seconds or overflow.
    if (micros >= 1'000'000)
        micros = 0;
    std::tie(row.key, row.time) = kernel_time_keys(epoch, seconds, micros * 1000, StampPrecision::Microseconds);
}

TimelineSourceState add_crash_rows(const KernelView& view, const BootEpoch& epoch, std::vector<TimelineEvent>& out)
{
    std::vector<std::string> source_lines;
    std::vector<TimelineEvent> rows = collect_crash_log_timeline_events(view, &source_lines);
    for (TimelineEvent& row : rows)
        place_crash_row(row, epoch);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));

    // The crash scan's own source states: checked only when every source it
    // names was checked.
    std::size_t checked = 0;
    std::string others;
    for (const std::string& line : source_lines) {
        if (line.find(": checked:") != std::string::npos)
            ++checked;
        else
            others += (others.empty() ? "" : "; ") + line;
    }
    const std::string detail = fmt::format("{} crash rows from {} scanned log sources", rows.size(), checked);
    if (others.empty())
        return state_of("crash", "checked: " + detail, rows.size());
    if (checked == 0)
        return state_of("crash", "unavailable: " + others, rows.size());
    return state_of("crash", "partial: " + detail + "; " + others, rows.size());
}

TimelineEvent bpf_load_row(const BpfProgInfo& program, const BootEpoch& epoch)
{
    TimelineEvent row;
    std::tie(row.key, row.time) = kernel_time_keys(epoch, program.load_time / kNsPerSec,
                                                   program.load_time % kNsPerSec, StampPrecision::Milliseconds);
    row.source = "ebpf";
    row.type = "KERN";
    row.action = "LOAD";
    row.actor = fmt::format("prog id={} type={}", program.id, bpf_prog_type_name(program.type));
    // The program's name is the dump's bytes: shown, as every row's names.
    const std::string name = shown_name(program.name);
    row.object = name.empty() ? "ebpf" : name;
    row.summary = fmt::format("loaded {}{}", name.empty() ? "(unnamed)" : name,
                              program.tag.empty() ? std::string() : " tag=" + program.tag);
    row.confidence = "high";
    return row;
}

TimelineSourceState add_bpf_load_rows(const KernelView& view, const BootEpoch& epoch, std::vector<TimelineEvent>& out)
{
    const BpfProgramScan scan = scan_bpf_programs(view);
    if (!scan.checked())
        return state_of("ebpf",
                        scan.unavailable.rfind("unavailable:", 0) == 0 ? scan.unavailable
                                                                        : "unavailable: " + scan.unavailable,
                        0);
    std::size_t rows = 0;
    for (const BpfProgInfo& program : scan.programs) {
        if (program.load_time == 0)
            continue;
        out.push_back(bpf_load_row(program, epoch));
        ++rows;
    }
    const std::string detail = fmt::format("{} of {} loaded eBPF programs with a load time", rows,
                                           scan.programs.size());
    if (const std::string partial = scan.partial(); !partial.empty())
        return state_of("ebpf", fmt::format("partial: {}; {}", detail, partial), rows);
    return state_of("ebpf", "checked: " + detail, rows);
}

} // namespace orvik::linux
