#include "linux/report/timeline.hpp"

#include "base/log.hpp"
#include "linux/report/timeline_boot_epoch.hpp"
#include "linux/report/timeline_sources.hpp"
#include "linux/shared_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace orvik::linux {

namespace {

// Runs one source; a failure keeps the rows it added and names the source
// as not checked.
template <typename Source>
void run_source(const char* name, Timeline& timeline, Source&& source)
{
    const std::size_t before = timeline.events.size();
    TimelineSourceState state;
    try {
        state = source(timeline.events);
    } catch (const std::exception& e) {
        const std::size_t added = timeline.events.size() - before;
        log::warn("timeline: source {} failed: {}", name, e.what());
        state = {name,
                 added == 0 ? fmt::format("unavailable: failed: {}", e.what())
                            : fmt::format("partial: stopped after {} rows: {}", added, e.what()),
                 added};
    }
    timeline.sources.push_back(std::move(state));
}

} // namespace

Timeline build_timeline(const KernelView& view)
{
    Timeline t;
    t.boot_epoch = compute_boot_epoch(view, &t.boot_epoch_problem);
    const BootEpoch& epoch = t.boot_epoch;

    run_source("proc", t, [&](auto& out) { return add_task_start_rows(view, epoch, out); });
    run_source("dmesg", t, [&](auto& out) { return add_dmesg_rows(view, epoch, out); });
    run_source("crash", t, [&](auto& out) { return add_crash_rows(view, epoch, out); });
    run_source("shell", t, [&](auto& out) { return add_shell_rows(view, out); });
    run_source("fs", t, [&](auto& out) { return add_file_time_rows(view, out); });
    run_source("ebpf", t, [&](auto& out) { return add_bpf_load_rows(view, epoch, out); });
    run_source("netstat", t, [&](auto& out) { return add_socket_rows(view, out); });
    run_source("vavuvero", t, [&](auto& out) { return add_indicator_rows(view, out); });

    // Rows of equal key keep their source order, so the list is the same on
    // every build.
    std::stable_sort(t.events.begin(), t.events.end(),
                     [](const TimelineEvent& a, const TimelineEvent& b) { return a.key < b.key; });
    log::info("timeline: built {} events", t.events.size());
    return t;
}

std::shared_ptr<const Timeline> timeline(const KernelView& view)
{
    return shared_or_built<Timeline>(view.shared, [&] { return build_timeline(view); });
}

bool timeline_domain_match(const TimelineEvent& row, std::string_view domain)
{
    if (domain == "all")
        return true;
    if (domain == "process")
        return row.type == "PROC";
    if (domain == "network")
        return row.type == "NET";
    if (domain == "shell")
        return row.type == "SHELL";
    if (domain == "kernel")
        return row.type == "KERN";
    if (domain == "vavuvero")
        return row.type == "EVIL";
    return false;
}

} // namespace orvik::linux
