#include "linux/report/forensic_snapshot.hpp"

#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/report/json_export.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace orvik::linux {

namespace {

constexpr std::uint32_t kTcpEstablished = 1;
constexpr std::uint32_t kTcpListen = 10;

using Out = std::back_insert_iterator<std::string>;

// "NOT CHECKED — why" in place of the counts of a check that could not run.
template <typename... Args>
void hunt_line(Out out, const ThreatHuntTally& t, std::string_view check, fmt::format_string<Args...> text,
               Args&&... args)
{
    fmt::format_to(out, "  {:<16}: ", check);
    if (const auto it = t.not_checked.find(check); it != t.not_checked.end()) {
        fmt::format_to(out, "NOT CHECKED — {}\n", it->second);
        return;
    }
    fmt::format_to(out, text, std::forward<Args>(args)...);
    if (const auto it = t.partial.find(check); it != t.partial.end())
        fmt::format_to(out, "  {:<16}  PARTIAL — {}\n", "", it->second);
    if (const auto it = t.checked_notes.find(check); it != t.checked_notes.end())
        fmt::format_to(out, "  {:<16}  (checked: {})\n", "", it->second);
}

// The snapshot's verdict word: SUSPICIOUS on a signal, else incomplete while
// a check did not run or ran over part of what it covers.
const char* snapshot_verdict(const ThreatHuntTally& t)
{
    switch (t.snapshot_verdict()) {
    case ThreatHuntTally::Verdict::Suspicious: return "SUSPICIOUS";
    case ThreatHuntTally::Verdict::Incomplete: return "incomplete";
    case ThreatHuntTally::Verdict::Clean: break;
    }
    return "clean-by-heuristics";
}

// " (N provided by ..., not weighed)" after a count of HOOKED pointers
// that do not decide the verdict; empty when there are none.
std::string not_weighed(std::uint64_t count, std::string_view why)
{
    return count == 0 ? std::string() : fmt::format(" ({} {}, not weighed)", count, why);
}

} // namespace

SnapshotCounters compute_snapshot_counters(const KernelView& view)
{
    SnapshotCounters c;
    if (view.kernel) {
        c.banner = view.kernel->banner;
        c.direct_map_base = view.kernel->direct_map_base;
        c.kaslr_phys_shift = static_cast<std::uint64_t>(view.kernel->kaslr_phys);
    }
    if (view.processes)
        for (const Process& p : *view.processes) {
            ++c.proc_total;
            ++(p.mm != 0 ? c.proc_user : c.proc_kernel);
            ++c.by_uid[p.uid];
        }
    c.task_list_gap = task_list_shortfall(view);

    // The Engine's socket index holds both tables as walked once.
    const auto sockets = socket_index(view);
    const SocketList& list = sockets->list();
    const std::string mismatch = isf_mismatch_not_checked(view);
    for (const auto& [table, source] : {std::pair{"TCP", &list.tcp}, std::pair{"UDP", &list.udp}}) {
        if (!mismatch.empty())
            c.network_not_checked.emplace(table, mismatch);
        else if (!source->walked)
            c.network_not_checked.emplace(table, source->problem);
        else if (!socket_table_complete(*source))
            c.network_partial.emplace(table, socket_table_gap(*source));
    }
    for (const SocketInfo& s : list.sockets) {
        if (s.proto == SocketInfo::Proto::UDP) {
            ++c.udp_total;
            continue;
        }
        ++c.tcp_total;
        c.tcp_listen += s.state == kTcpListen ? 1 : 0;
        c.tcp_estab += s.state == kTcpEstablished ? 1 : 0;
    }

    const MountList mounts = collect_mounts(view);
    c.mount_table_gap = mount_table_gap_of(mounts);
    for (const MountInfo& m : mounts.unlinked) {
        std::string line = unlinked_mount_finding(m);
        line.pop_back();
        c.hidden_mounts.push_back(std::move(line));
    }
    c.hunt = *shared_threat_hunt_tally(view);
    return c;
}

std::string render_forensic_snapshot_txt(const SnapshotCounters& c)
{
    const ThreatHuntTally& t = c.hunt;
    std::string text;
    text.reserve(8 * 1024);
    auto out = std::back_inserter(text);
    text += "# /forensic/snapshot.txt — one-stop dump triage report\n"
            "# Sections: ENVIRONMENT · PROCESSES · NETWORK · THREAT HUNT · AV/EDR\n"
            "# All counts are computed at the time the file is read (single pass).\n\n";

    text += "[ENVIRONMENT]\n";
    // The kernel's banner ends in a newline of its own; the line gets one.
    std::string_view banner = c.banner;
    while (!banner.empty() && (banner.back() == '\n' || banner.back() == '\r'))
        banner.remove_suffix(1);
    fmt::format_to(out, "  Kernel banner   : {}\n", banner.empty() ? std::string("(unknown)") : shown_name(banner));
    fmt::format_to(out, "  direct_map_base : {:#x}\n", c.direct_map_base);
    fmt::format_to(out, "  kaslr_phys_shift: {:#x}\n", c.kaslr_phys_shift);
    if (!c.mount_table_gap.empty())
        fmt::format_to(out, "  file paths      : PARTIAL — {}; /fs shows {} by file system, not at their "
                            "absolute paths\n",
                       c.mount_table_gap,
                       c.mount_table_gap.starts_with(kMountTableReadInPart) ? "the files of the mounts not read"
                                                                            : "files");
    for (const std::string& hidden : c.hidden_mounts)
        fmt::format_to(out, "  mounts          : {}\n", hidden);
    if (!t.isf_mismatch.empty())
        fmt::format_to(out, "  ISF             : MISMATCH — {}\n", t.isf_mismatch);
    if (!t.kernel_not_started.empty())
        fmt::format_to(out, "  Kernel          : NOT STARTED — {}\n", t.kernel_not_started);
    if (!t.banner_altered.empty())
        fmt::format_to(out, "  Banner          : ALTERED — {}\n", t.banner_altered);
    if (const auto it = t.dump_caveats.find(kCaveatIsfOtherBuild); it != t.dump_caveats.end())
        fmt::format_to(out, "  ISF             : ANOTHER BUILD — {}\n", it->second);
    text += "\n";

    text += "[PROCESSES]\n";
    fmt::format_to(out, "  total           : {} ({} user, {} kernel)\n", c.proc_total, c.proc_user, c.proc_kernel);
    if (!c.task_list_gap.empty())
        fmt::format_to(out, "                    PARTIAL — {}\n", c.task_list_gap);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> uids(c.by_uid.begin(), c.by_uid.end());
    std::stable_sort(uids.begin(), uids.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    text += "  by uid (top 5)  : ";
    for (std::size_t i = 0; i < uids.size() && i < 5; ++i)
        fmt::format_to(out, "{}uid={}:{}", i == 0 ? "" : ", ", uids[i].first, uids[i].second);
    text += "\n\n";

    text += "[NETWORK]\n";
    if (const auto it = c.network_not_checked.find("TCP"); it != c.network_not_checked.end())
        fmt::format_to(out, "  TCP sockets     : NOT CHECKED — {}\n", it->second);
    else
        fmt::format_to(out, "  TCP sockets     : {} ({} LISTEN, {} ESTABLISHED)\n", c.tcp_total, c.tcp_listen,
                       c.tcp_estab);
    if (const auto it = c.network_partial.find("TCP"); it != c.network_partial.end())
        fmt::format_to(out, "                    PARTIAL — {}\n", it->second);
    if (const auto it = c.network_not_checked.find("UDP"); it != c.network_not_checked.end())
        fmt::format_to(out, "  UDP sockets     : NOT CHECKED — {}\n", it->second);
    else
        fmt::format_to(out, "  UDP sockets     : {}\n", c.udp_total);
    if (const auto it = c.network_partial.find("UDP"); it != c.network_partial.end())
        fmt::format_to(out, "                    PARTIAL — {}\n", it->second);
    text += "\n";

    text += "[THREAT HUNT]\n";
    hunt_line(out, t, kCheckMalfind, "{} hits across {} process(es); {} HIGH-SEVERITY\n", t.malfind_regions,
              t.malfind_pids, t.malfind_markers);
    hunt_line(out, t, kCheckPsscan, "{} candidates by phys scan; {} HIDDEN (not in visible list)\n",
              t.psscan_total, t.psscan_hidden);
    hunt_line(out, t, kCheckHiddenModules, "{} records; {} HIDDEN\n", t.hidden_modules_records, t.hidden_modules);
    hunt_line(out, t, kCheckSyscall, "{} syscalls; {} HOOKED\n", t.syscall_total, t.syscall_hooked);
    hunt_line(out, t, kCheckTty, "{} tty operations; {} HOOKED{}\n", t.tty_ops, t.tty_hooked,
              not_weighed(t.tty_module_provided, "provided by the module holding the table"));
    hunt_line(out, t, kCheckKeyboard, "{} notifier(s); {} HOOKED\n", t.kbd_notifiers, t.kbd_hooked);
    // The gates actually read, not a fixed 256.
    hunt_line(out, t, kCheckIdt, "{} IDT entries; {} HOOKED\n", t.idt_gates, t.idt_hooked);
    hunt_line(out, t, kCheckAfinfo, "/proc/net seq_ops; {} HOOKED{}\n", t.afinfo_hooked,
              not_weighed(t.afinfo_module_provided, "provided by the module holding the table"));
    hunt_line(out, t, kCheckCreds, "{} suspicious cred-sharing entries ({} root-cred sharing, {} shared pid)\n",
              t.creds_flagged, t.creds_shared_root, t.creds_shared_pid);
    hunt_line(out, t, kCheckModules, "{} module records cross-viewed; {} ★ ASYMMETRIC{}\n", t.modules_total,
              t.modules_asymmetric,
              t.modules_tree_copies_differ == 0
                  ? std::string()
                  : fmt::format("; {} ★ in one mod_tree copy only", t.modules_tree_copies_differ));
    hunt_line(out, t, kCheckHiddenMounts, "{} HIDDEN from the mount tree (see [ENVIRONMENT])\n", t.mounts_hidden);
    hunt_line(out, t, kCheckEbpf, "{} programs; {} of TRACING/KPROBE/LSM type\n", t.ebpf_total, t.ebpf_tracing);
    hunt_line(out, t, kCheckEntropy, "{} process(es) with high-entropy VMA(s); {} hits\n", t.entropy_pids,
              t.entropy_hits);
    hunt_line(out, t, kCheckKprobes, "{} registered; {} with HOOKED handler\n", t.kprobes_total, t.kprobes_hooked);
    hunt_line(out, t, kCheckTracepoints, "{} with handlers; {} HOOKED{}\n", t.tracepoints_total,
              t.tracepoints_hooked, not_weighed(t.tracepoints_module_provided, "in listed modules"));
    if (t.damaged_slots() != 0)
        fmt::format_to(out, "  {:<16}: {} handler slot(s) hold NULL, unreadable or non-code pointers ({})\n",
                       "damaged slots", t.damaged_slots(), t.damaged_checks());
    text += "\n";

    text += "[AV / EDR]\n";
    if (const auto it = t.not_checked.find(kCheckAvEdr); it != t.not_checked.end())
        fmt::format_to(out, "  NOT CHECKED     : {}\n", it->second);
    fmt::format_to(out, "  userspace agents: {}\n", t.userspace_agents);
    fmt::format_to(out, "  LKM agents      : {}\n", t.lkm_agents);
    if (!t.products.empty())
        fmt::format_to(out, "  products        : {}\n", fmt::join(t.products, ", "));
    text += "\n";

    switch (t.snapshot_verdict()) {
    case ThreatHuntTally::Verdict::Suspicious:
        text += "VERDICT: ★ SUSPICIOUS — at least one high-severity threat-hunt\n"
                "         signal fired. Inspect the per-check files in\n"
                "         /sys/vavuvero/.\n";
        break;
    case ThreatHuntTally::Verdict::Incomplete:
        if (!t.isf_mismatch.empty())
            text += "VERDICT: INCOMPLETE — the ISF does not describe this dump's kernel\n"
                    "         (see [ENVIRONMENT]): no check was run and no all-clear is given.\n";
        else if (!t.kernel_not_started.empty())
            text += "VERDICT: INCOMPLETE — the kernel has not started (see [ENVIRONMENT]):\n"
                    "         no check was run and no all-clear is given.\n";
        else if (t.dump_caveats.size() == 1 && t.dump_caveats.contains(kCaveatIsfOtherBuild))
            text += "VERDICT: INCOMPLETE — no high-severity finding from the checks that\n"
                    "         ran, but the ISF is of another build of this release (see\n"
                    "         [ENVIRONMENT]): its layouts are not proven, so no all-clear is given.\n";
        else
            text += t.dump_caveats.empty()
                    ? "VERDICT: INCOMPLETE — no high-severity finding from the checks that\n"
                      "         ran, but some did not run or covered only part of the\n"
                      "         dump (below): no all-clear is given.\n"
                    : "VERDICT: INCOMPLETE — no high-severity finding from the checks that\n"
                      "         ran, but the dump itself may not hold what the kernel\n"
                      "         held (below): no all-clear is given.\n";
        break;
    case ThreatHuntTally::Verdict::Clean:
        text += "VERDICT: no high-severity findings.\n"
                "         The box looks clean by these heuristics (NOT a clean\n"
                "         bill of health — confirm by manual inspection of\n"
                "         /sys/vavuvero/*.txt).\n";
        break;
    }
    for (const auto& [name, why] : t.dump_caveats)
        fmt::format_to(out, "         DUMP: {}.\n", why);
    if (!t.not_checked.empty()) {
        std::vector<std::string_view> names;
        for (const auto& entry : t.not_checked)
            names.push_back(entry.first);
        fmt::format_to(out, "         NOT CHECKED, so not covered by this verdict: {}.\n", fmt::join(names, ", "));
    }
    if (!t.partial.empty()) {
        std::vector<std::string_view> names;
        for (const auto& entry : t.partial)
            names.push_back(entry.first);
        fmt::format_to(out, "         PARTIAL, so covered only in part: {}.\n", fmt::join(names, ", "));
    }
    return text;
}

std::string render_forensic_snapshot_json(const SnapshotCounters& c)
{
    const ThreatHuntTally& t = c.hunt;
    nlohmann::json by_uid = nlohmann::json::object();
    for (const auto& [uid, count] : c.by_uid)
        by_uid[std::to_string(uid)] = count;
    nlohmann::json not_checked = nlohmann::json::object();
    for (const auto& [check, why] : t.not_checked)
        not_checked[check] = why;
    for (const auto& [table, why] : c.network_not_checked)
        not_checked[table == "TCP" ? "tcp_sockets" : "udp_sockets"] = why;
    // A counter of a check that did not run is null, not 0.
    const auto count = [&](std::string_view check, std::uint64_t value) {
        return t.checked(check) ? nlohmann::json(value) : nlohmann::json(nullptr);
    };
    const auto socket_count = [&](const char* table, std::uint64_t value) {
        return c.network_not_checked.contains(table) ? nlohmann::json(nullptr) : nlohmann::json(value);
    };
    nlohmann::json caveats = nlohmann::json::object();
    for (const auto& [name, why] : t.dump_caveats)
        caveats[name] = why;
    nlohmann::json partial = nlohmann::json::object();
    for (const auto& [check, why] : t.partial)
        partial[check] = why;
    // A socket table walked in part: its counts are only what could be reached.
    for (const auto& [table, why] : c.network_partial)
        partial[table == "TCP" ? "tcp_sockets" : "udp_sockets"] = why;
    if (!c.mount_table_gap.empty())
        partial["file_paths"] = c.mount_table_gap;
    if (!c.task_list_gap.empty())
        partial["processes"] = c.task_list_gap;

    nlohmann::json doc = {
        {"av_edr",
         {{"lkm_agents", count(kCheckAvEdr, t.lkm_agents)},
          {"products", t.products},
          {"userspace_agents", count(kCheckAvEdr, t.userspace_agents)}}},
        {"env",
         {{"banner", c.banner},
          {"banner_altered", t.banner_altered.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.banner_altered)},
          {"direct_map_base", fmt::format("{:#x}", c.direct_map_base)},
          {"isf_mismatch", t.isf_mismatch.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.isf_mismatch)},
          {"kernel_not_started",
           t.kernel_not_started.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.kernel_not_started)},
          {"kaslr_phys_shift", fmt::format("{:#x}", c.kaslr_phys_shift)}}},
        {"network",
         {{"tcp_estab", socket_count("TCP", c.tcp_estab)},
          {"tcp_listen", socket_count("TCP", c.tcp_listen)},
          {"tcp_total", socket_count("TCP", c.tcp_total)},
          {"udp_total", socket_count("UDP", c.udp_total)}}},
        {"mounts", {{"hidden", c.hidden_mounts}}},
        {"processes", {{"by_uid", by_uid}, {"kernel", c.proc_kernel}, {"total", c.proc_total}, {"user", c.proc_user}}},
        {"threat_hunt",
         {{"afinfo_hooked", count(kCheckAfinfo, t.afinfo_hooked)},
          {"creds_suspicious", count(kCheckCreds, t.creds_flagged)},
          {"creds_shared_root", count(kCheckCreds, t.creds_shared_root)},
          {"creds_shared_pid", count(kCheckCreds, t.creds_shared_pid)},
          {"ebpf_total", count(kCheckEbpf, t.ebpf_total)},
          {"ebpf_tracing", count(kCheckEbpf, t.ebpf_tracing)},
          {"entropy_hits", count(kCheckEntropy, t.entropy_hits)},
          {"entropy_pids", count(kCheckEntropy, t.entropy_pids)},
          {"hidden_modules", count(kCheckHiddenModules, t.hidden_modules)},
          {"damaged_slots", t.slots_checked() ? nlohmann::json(t.damaged_slots()) : nlohmann::json(nullptr)},
          {"idt_hooked", count(kCheckIdt, t.idt_hooked)},
          {"kprobes_hooked", count(kCheckKprobes, t.kprobes_hooked)},
          {"kprobes_total", count(kCheckKprobes, t.kprobes_total)},
          {"keyboard_hooked", count(kCheckKeyboard, t.kbd_hooked)},
          {"malfind_high", count(kCheckMalfind, t.malfind_markers)},
          {"malfind_pids", count(kCheckMalfind, t.malfind_pids)},
          {"malfind_total", count(kCheckMalfind, t.malfind_regions)},
          {"modules_asymmetric", count(kCheckModules, t.modules_asymmetric)},
          {"mounts_hidden", count(kCheckHiddenMounts, t.mounts_hidden)},
          {"psscan_hidden", count(kCheckPsscan, t.psscan_hidden)},
          {"psscan_total", count(kCheckPsscan, t.psscan_total)},
          {"syscall_hooked", count(kCheckSyscall, t.syscall_hooked)},
          {"tracepoints_hooked", count(kCheckTracepoints, t.tracepoints_hooked)},
          {"tty_hooked", count(kCheckTty, t.tty_hooked)}}},
        {"dump_caveats", caveats},
        {"not_checked", not_checked},
        {"partial", partial},
        {"verdict", snapshot_verdict(t)},
    };
    return dump_json(doc);
}

std::string format_forensic_snapshot_txt(const KernelView& view)
{
    return render_forensic_snapshot_txt(compute_snapshot_counters(view));
}

std::string format_forensic_snapshot_json(const KernelView& view)
{
    return render_forensic_snapshot_json(compute_snapshot_counters(view));
}

} // namespace orvik::linux
