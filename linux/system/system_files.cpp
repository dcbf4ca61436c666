#include "linux/system/system_files.hpp"

#include "linux/system/dmesg.hpp"
#include "linux/system/iomem.hpp"
#include "linux/system/kernel_reports.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/mounts.hpp"
#include "linux/system/netstat_arp.hpp"
#include "linux/system/netstat_interfaces.hpp"
#include "linux/system/netstat_netfilter.hpp"
#include "linux/system/netstat_routes.hpp"
#include "linux/system/netstat_socket_reports.hpp"
#include "linux/system/netstat_unix_owners.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/sysinfo.hpp"
#include "linux/system/uptime.hpp"

namespace orvik::linux {

namespace {

// /sys/users.txt and /sys/dns.txt read files of the tree as well; the tree
// builder binds them (vfs/tree_backed_files.hpp).
constexpr SystemFile kFiles[] = {
    {"sys/banner.txt", kCheapFile, gen_banner_via_kernel_pt, LayoutUse::none},
    {"sys/dtb.txt", kCheapFile, gen_dtb_info, LayoutUse::none},
    // Not cheap: an AVML dump decodes and checks every frame it has not read
    // yet to list what is lost, so a directory listing does not make it.
    {"sys/mem_ranges.txt", kNormalFile, gen_physical_ranges, LayoutUse::none},
    {"sys/dmesg", kSystemInfoFile, format_dmesg},
    {"sys/modules/modules.txt", kNormalFile, format_modules_summary},
    {"sys/hostname", kCheapFile, format_hostname},
    {"sys/uptime", kCheapFile, format_uptime},
    {"sys/cpuinfo", kCheapFile, format_cpuinfo},
    {"sys/meminfo", kCheapFile, format_meminfo},
    {"sys/boottime", kCheapFile, format_boottime},
    {"sys/pidhashtable", kCheapFile, format_pidhashtable},
    {"sys/kallsyms", kNormalFile, gen_kallsyms_listing, LayoutUse::none},
    {"sys/btf.txt", kNormalFile, gen_btf_info, LayoutUse::none},
    {"sys/mountinfo", kCheapFile, format_mountinfo},
    {"sys/mounts", kCheapFile, format_mounts},
    {"sys/iomem", kCheapFile, format_iomem},
    {"sys/net/tcp", kNormalFile, format_proc_net_tcp},
    {"sys/net/udp", kNormalFile, format_proc_net_udp},
    {"sys/net/summary.txt", kNormalFile, format_netstat_summary},
    {"sys/net/listening", kNormalFile, format_listening},
    {"sys/net/interfaces", kNormalFile, format_interfaces},
    {"sys/net/arp", kNormalFile, format_arp},
    {"sys/net/routes", kNormalFile, format_routes},
    {"sys/net/netfilter", kNormalFile, format_netfilter},
    {"sys/net/unix", kNormalFile, format_unix_sockets},
};

} // namespace

std::span<const SystemFile> system_files() { return kFiles; }

} // namespace orvik::linux
