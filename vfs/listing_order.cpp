#include "vfs/listing_order.hpp"

#include <iterator>
#include <span>
#include <unordered_map>

namespace orvik::vfs {

namespace {

constexpr std::string_view kSystemOrder[] = {
    "sys/banner.txt",
    "sys/dtb.txt",
    "sys/mem_ranges.txt",
    "sys/dmesg",
    "sys/modules/modules.txt",
    "sys/pagecache/index.txt",
    "sys/pagecache/recovery.txt",
    "sys/pagecache/path_quality.txt",
    // Host facts.
    "sys/mountinfo",
    "sys/hostname",
    "sys/uptime",
    "sys/mounts",
    "sys/users.txt",
    "sys/cpuinfo",
    "sys/meminfo",
    "sys/iomem",
    "sys/boottime",
    "sys/dns.txt",
    "sys/pidhashtable",
    "sys/shell_history.txt",
    "sys/crash/summary.txt",
    "sys/crash/events.txt",
    "sys/crash/call_traces.txt",
    "sys/journal/index.txt",
    "sys/journal/text_logs.txt",
    "sys/journal/journald.txt",
    "sys/net/tcp",
    "sys/net/udp",
    "sys/net/interfaces",
    "sys/net/summary.txt",
    "sys/net/listening",
    "sys/net/arp",
    "sys/net/unix",
    "sys/net/routes",
    "sys/net/netfilter",
    "sys/net/tcp.csv",
    "sys/net/udp.csv",
    "sys/net/tcp.json",
    "sys/net/tcp.coverage.json",
    "sys/net/udp.json",
    "sys/net/udp.coverage.json",
    "sys/processes/pslist.txt",
    "sys/processes/pstree.txt",
    "sys/processes/psaux.txt",
    "sys/processes/threads.txt",
    "sys/processes/pslist.csv",
    "sys/processes/pslist.json",
    "sys/processes/pslist.coverage.json",
    "sys/vavuvero/triage.txt",
    "sys/vavuvero/indicators.txt",
    "sys/vavuvero/indicators.csv",
    "sys/vavuvero/indicators.json",
    "sys/vavuvero/indicators.coverage.json",
    "sys/vavuvero/vavuvero.txt",
    "sys/vavuvero/malfind.txt",
    "sys/vavuvero/psscan.txt",
    "sys/vavuvero/hidden_modules.txt",
    "sys/vavuvero/check_syscall.txt",
    "sys/vavuvero/tty_check.txt",
    "sys/vavuvero/keyboard_notifiers.txt",
    "sys/vavuvero/check_idt.txt",
    "sys/vavuvero/check_afinfo.txt",
    "sys/vavuvero/check_creds.txt",
    "sys/vavuvero/check_modules.txt",
    "sys/vavuvero/ebpf.txt",
    "sys/vavuvero/entropy.txt",
    "sys/vavuvero/modxview.txt",
    "sys/vavuvero/malfind.csv",
    "sys/vavuvero/vavuvero.csv",
    "sys/vavuvero/malfind.json",
    "sys/vavuvero/malfind.coverage.json",
    "sys/vavuvero/vavuvero.json",
    "sys/vavuvero/kprobes.txt",
    "sys/vavuvero/av_edr.txt",
    "sys/vavuvero/tracepoints.txt",
    "sys/kallsyms",
    "sys/btf.txt",

    "forensic/timeline.txt",
    "forensic/timeline_summary.txt",
    "forensic/timeline.csv",
    "forensic/timeline/all.txt",
    "forensic/timeline/all.csv",
    "forensic/timeline/process.txt",
    "forensic/timeline/process.csv",
    "forensic/timeline/network.txt",
    "forensic/timeline/network.csv",
    "forensic/timeline/shell.txt",
    "forensic/timeline/shell.csv",
    "forensic/timeline/kernel.txt",
    "forensic/timeline/kernel.csv",
    "forensic/timeline/vavuvero.txt",
    "forensic/timeline/vavuvero.csv",
    "forensic/snapshot.txt",
    "forensic/snapshot.json",

    "csv/pslist.csv",
    "csv/net_tcp.csv",
    "csv/net_udp.csv",
    "csv/vavuvero.csv",
    "csv/vavuvero_indicators.csv",
    "csv/malfind.csv",
    "csv/timeline.csv",
    "csv/yara.csv",
    "csv/iocs.csv",
    "csv/timeline_process.csv",
    "csv/timeline_network.csv",
    "csv/timeline_shell.csv",
    "csv/timeline_kernel.csv",
    "csv/timeline_vavuvero.csv",

    "json/pslist.json",
    "json/pslist.coverage.json",
    "json/net_tcp.json",
    "json/net_tcp.coverage.json",
    "json/net_udp.json",
    "json/net_udp.coverage.json",
    "json/vavuvero.json",
    "json/vavuvero_indicators.json",
    "json/vavuvero_indicators.coverage.json",
    "json/malfind.json",
    "json/malfind.coverage.json",
    "json/yara.json",
    "json/yara.coverage.json",
    "json/iocs.json",
    "json/iocs.coverage.json",

    "search/iocs.txt",
    "search/iocs.csv",
    "search/iocs.json",
    "search/iocs.coverage.json",
    "search/yara.txt",
    "search/yara.csv",
    "search/yara.json",
    "search/yara.coverage.json",
};

constexpr std::string_view kProcessOrder[] = {
    "info.txt",          "memmap.txt",  "cmdline",     "environ",       "comm",         "maps",
    "status",            "stat",        "statm",       "limits",        "loginuid",     "oom_score_adj",
    "exe",               "cwd",         "root",        "capabilities",  "fd_table.txt", "shell_history.txt",
    "malfind.txt",       "entropy.txt", "strings.txt", "libs.txt",      "yara.txt",     "ptrace.txt",
    "kstack.txt",        "threads.txt", "proc.dmp",
};

using Positions = std::unordered_map<std::string_view, std::size_t>;

Positions positions_of(std::span<const std::string_view> order)
{
    Positions map;
    for (std::size_t i = 0; i < order.size(); ++i)
        map.emplace(order[i], i);
    return map;
}

std::size_t rank_in(const Positions& positions, std::size_t unnamed, std::string_view key)
{
    const auto it = positions.find(key);
    return it == positions.end() ? unnamed : it->second;
}

} // namespace

std::size_t system_file_rank(std::string_view path)
{
    static const Positions positions = positions_of(kSystemOrder);
    return rank_in(positions, std::size(kSystemOrder), path);
}

std::size_t process_file_rank(std::string_view name)
{
    static const Positions positions = positions_of(kProcessOrder);
    return rank_in(positions, std::size(kProcessOrder), name);
}

} // namespace orvik::vfs
