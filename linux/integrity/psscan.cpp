#include "linux/integrity/psscan.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/system/pid_table.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/physical_scan.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kKernelHalfLow = 0xffff800000000000ULL;

bool kernel_half(std::uint64_t value) { return value >= kKernelHalfLow && value != ~0ULL; }

template <typename T>
T load(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

struct TaskLayout {
    std::uint64_t comm = 0, pid = 0, tgid = 0, tasks = 0, mm = 0;
    std::optional<std::uint64_t> state;
};

} // namespace

bool plausible_comm(std::span<const std::uint8_t, 16> bytes)
{
    // The kernel pads a task's name with NULs (strscpy_pad); what the name
    // holds is the task's own choice and says nothing about the task.
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0)
        ++length;
    if (length == 0 || length == bytes.size())
        return false;
    for (std::size_t i = length; i < bytes.size(); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

namespace {

// Why the PID allocator cannot tell hidden from exited tasks; empty when it can.
std::string pid_allocator_problem(const PidTableScan& table)
{
    if (!table.unavailable.empty())
        return fmt::format("the PID allocator could not be read ({})", table.unavailable);
    if (!table.classified)
        return "the ISF does not describe how the PID allocator names its tasks";
    if (table.walk_cut)
        return fmt::format("the PID allocator walk was cut after {} entries", table.entries_walked);
    // A sound allocator names every listed task; one that names fewer than
    // half of them was not read as it is.
    if (table.in_both * 2 < table.listed_pids.size())
        return fmt::format("the PID allocator read names only {} of the {} listed PIDs ({} entries walked), so "
                           "it was not read as it is",
                           table.in_both, table.listed_pids.size(), table.entries_walked);
    return {};
}

} // namespace

bool is_list_poison(std::uint64_t value)
{
    constexpr std::uint64_t kPoisonDelta = 0xdead000000000000ULL;
    return value == 0x100 || value == 0x122 || value == kPoisonDelta + 0x100 || value == kPoisonDelta + 0x122;
}

std::vector<PsScanHit> scan_for_tasks(const KernelView& view, std::string* unavailable)
{
    std::string ignored;
    std::string& reason = unavailable ? *unavailable : ignored;
    reason = psscan_unavailable(view);
    if (!reason.empty())
        return {};
    TaskLayout layout;
    {
        std::string missing;
        const auto need = [&](std::string_view member, std::uint64_t& out) {
            const KRead<std::uint64_t> offset = offset_of(view, "task_struct", member);
            if (!offset && missing.empty())
                missing = fmt::format("task_struct.{}", member);
            out = offset.value_or(0);
        };
        need("comm", layout.comm);
        need("pid", layout.pid);
        need("tgid", layout.tgid);
        need("tasks", layout.tasks);
        need("mm", layout.mm);
        if (!missing.empty()) {
            log::warn("psscan: ISF lacks task_struct field — {}", missing);
            return {};
        }
        if (const KRead<std::uint64_t> state = offset_of(view, "task_struct", "__state"))
            layout.state = *state;
        else if (const KRead<std::uint64_t> old_state = offset_of(view, "task_struct", "state"))
            layout.state = *old_state;
    }

    std::set<std::pair<std::uint32_t, std::string>> listed;
    std::set<std::uint32_t> listed_pids;
    if (view.processes)
        for (const Process& p : *view.processes) {
            listed.emplace(p.pid, p.comm);
            listed_pids.insert(p.pid);
        }

    const PhysicalLayer& layer = *view.layer;
    const std::uint64_t size = layer.max_address();
    const std::uint64_t base = view.kernel ? view.kernel->direct_map_base : 0;
    std::set<std::uint64_t> listed_tasks; // physical addresses of the listed tasks
    if (view.processes && base != 0)
        for (const Process& p : *view.processes)
            if (p.task_va >= base)
                listed_tasks.insert(p.task_va - base);
    log::info("psscan: scanning {:.1f} MB for task_struct signatures...",
              double(scanned_bytes(layer)) / double(1 << 20));

    std::vector<std::uint8_t> window(kPsScanWindow + kPsScanOverlap, 0);
    std::vector<PsScanHit> hits;
    std::uint64_t signatures = 0;
    const std::uint64_t tail = std::max({layout.comm + 16, layout.pid + 4, layout.tgid + 4, layout.mm + 8,
                                         layout.tasks + 16});
    // Only windows that touch captured memory: a lone page far above the
    // rest costs one window, not a walk through the space below it.
    for (const std::uint64_t off : scan_window_starts(layer, kPsScanWindow, window.size())) {
        const std::uint64_t want = std::min<std::uint64_t>(size - off, window.size());
        const std::uint64_t n = std::min<std::uint64_t>(layer.read(off, window.data(), want), want);
        if (n <= 31 || n <= layout.comm + 16)
            continue;
        for (std::uint64_t t = 0; t < n - layout.comm - 16; t += 8) {
            const std::uint8_t* task = window.data() + t;
            if (!plausible_comm(std::span<const std::uint8_t, 16>(task + layout.comm, 16)))
                continue;
            ++signatures;
            if (t + tail > n)
                continue;
            const auto pid = load<std::uint32_t>(task + layout.pid);
            const auto tgid = load<std::uint32_t>(task + layout.tgid);
            const auto mm = load<std::uint64_t>(task + layout.mm);
            const auto next = load<std::uint64_t>(task + layout.tasks);
            const auto prev = load<std::uint64_t>(task + layout.tasks + 8);
            const char* name_at = reinterpret_cast<const char*>(task + layout.comm);
            std::string comm = shown_name(std::string_view(name_at, strnlen(name_at, 16)));
            // A task on the list is a candidate whatever ids it holds, as it
            // is listed whatever they are.
            if (!listed_tasks.contains(off + t)) {
                if (pid > kPsScanPidMax || tgid > kPsScanPidMax)
                    continue;
                if (pid == 0) {
                    if (!comm.starts_with("swapper/"))
                        continue;
                } else if (tgid < 1 || tgid > pid) {
                    continue;
                }
            }
            if (mm != 0 && !kernel_half(mm))
                continue;
            // A task taken off the list by list_del keeps poisoned links.
            const bool poisoned = is_list_poison(next) || is_list_poison(prev);
            if (!(kernel_half(next) || is_list_poison(next)) || !(kernel_half(prev) || is_list_poison(prev)))
                continue;
            if (layout.state && t + *layout.state + 4 <= n && load<std::uint32_t>(task + *layout.state) > kPsScanStateMax)
                continue;
            // The task that tasks.next points into must carry a name too. The
            // list's last task points at init_task in the kernel image, which
            // is read through the kernel reader rather than the direct map.
            if (!poisoned && base != 0 && base < next) {
                std::array<std::uint8_t, 16> neighbour{};
                bool named = false;
                if (next - base < size) {
                    const std::uint64_t next_pa = next - base - layout.tasks;
                    named = next_pa < size && layer.read(next_pa + layout.comm, neighbour.data(), 16) >= 16 &&
                            plausible_comm(neighbour);
                } else if (next >= kKernelImageBase && next < kModulesStart) {
                    named = kva_read(view, next - layout.tasks + layout.comm, neighbour.data(), 16) &&
                            plausible_comm(neighbour);
                }
                if (!named)
                    continue;
            }
            PsScanHit hit;
            hit.task_pa = off + t;
            hit.pid = pid;
            hit.tgid = tgid;
            hit.comm = std::move(comm);
            hits.push_back(std::move(hit));
        }
    }

    // Tasks the PID allocator still names: alive, whatever the task list says.
    std::set<std::uint64_t> allocated_tasks;
    bool allocator_known = false;
    bool need_allocator = false;
    std::string allocator_problem = "no direct map or task list to compare with";
    for (PsScanHit& hit : hits) {
        hit.visible = listed.count({hit.pid, hit.comm}) != 0 || (hit.pid == 0 && hit.comm.starts_with("swapper/")) ||
                      (hit.tgid != hit.pid && listed_pids.count(hit.tgid) != 0);
        need_allocator = need_allocator || !hit.visible;
    }
    if (need_allocator && base != 0 && view.processes) {
        const PidTableScan table = scan_pid_table(view);
        allocator_problem = pid_allocator_problem(table);
        if (allocator_problem.empty()) {
            allocator_known = true;
            for (const UnlistedTask& task : table.unlisted)
                allocated_tasks.insert(task.task);
        }
    }
    std::uint64_t undecided = 0;
    for (PsScanHit& hit : hits) {
        if (hit.visible)
            continue;
        if (allocator_known) {
            hit.exited = allocated_tasks.count(hit.task_pa + base) == 0;
        } else {
            hit.undecided = true;
            ++undecided;
        }
    }
    if (undecided != 0) {
        reason = fmt::format("{} task(s) found off the task list could not be told hidden from exited: {}",
                             undecided, allocator_problem);
        log::warn("psscan: {}", reason);
    }
    log::info("psscan: {} signature hits → {} passed sanity (scanned {} MB)", signatures, hits.size(), size >> 20);
    return hits;
}

std::string render_vavuvero_psscan(std::vector<PsScanHit> hits, std::string_view unavailable)
{
    const auto hidden = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.hidden(); });
    const auto exited = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.exited; });
    const auto undecided = std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.undecided; });
    std::string out;
    out.reserve(64 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# psscan — physical-memory cross-view of task_struct signatures.\n"
                   "#\n"
                   "# This is a SECONDARY check — the canonical process list is at\n"
                   "# /sys/processes/pslist.txt and /proc/<pid>-<comm>/. psscan exists\n"
                   "# to surface things the canonical walk would miss:\n"
                   "#\n"
                   "#   * threads of a visible process (pid != tgid). We list them as\n"
                   "#     `visible` here even though they aren't in /proc — thread\n"
                   "#     enumeration is on the roadmap.\n"
                   "#   * task_structs whose slab page is still in memory but which\n"
                   "#     have been unlinked from init_task.tasks (DKOM rootkit).\n"
                   "#   * exited processes whose slab hasn't been reused yet.\n"
                   "#\n"
                   "# Only entries marked HIDDEN are unambiguously suspicious.\n"
                   "#\n"
                   "# {} candidates total, {} NOT in the official process list (HIDDEN).\n",
                   hits.size(), hidden);
    if (exited != 0)
        fmt::format_to(it,
                       "# {} more are remnants of exited tasks (the PID allocator no longer\n"
                       "# names them): marked exited.\n",
                       exited);
    if (!unavailable.empty())
        fmt::format_to(it, "; not checked: {}{}.\n", unavailable, undecided != 0 ? "; they are marked unknown" : "");
    else if (undecided != 0)
        fmt::format_to(it, "; not checked: {} task(s) off the task list could not be told hidden from exited; they "
                           "are marked unknown.\n",
                       undecided);
    fmt::format_to(it, "#\n"
                        "# pid    tgid     status      task_pa             comm\n"
                        "#------+--------+-----------+-------------------+--------\n");
    const auto rank = [](const PsScanHit& h) { return h.hidden() ? 0 : h.undecided ? 1 : h.exited ? 2 : 3; };
    std::stable_sort(hits.begin(), hits.end(), [&](const PsScanHit& a, const PsScanHit& b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        return a.pid < b.pid;
    });
    for (const PsScanHit& h : hits)
        fmt::format_to(it, "{:>6}  {:>6}  {:<10}  {:#018x}  {}\n", h.pid, h.tgid,
                       h.hidden()    ? "HIDDEN"
                       : h.undecided ? "unknown"
                       : h.exited    ? "exited"
                                     : "visible",
                       h.task_pa, h.comm);
    return out;
}

std::string format_vavuvero_psscan(const KernelView& view)
{
    std::string reason;
    std::vector<PsScanHit> hits = scan_for_tasks(view, &reason);
    return render_vavuvero_psscan(std::move(hits), reason);
}

} // namespace orvik::linux
