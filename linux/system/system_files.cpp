#include "linux/system/system_files.hpp"

#include "linux/system/dmesg.hpp"
#include "linux/system/kernel_reports.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/sysinfo.hpp"
#include "linux/system/uptime.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/banner.txt", kCheapFile, gen_banner_via_kernel_pt},
    {"sys/dtb.txt", kCheapFile, gen_dtb_info},
    {"sys/mem_ranges.txt", kCheapFile, gen_physical_ranges},
    {"sys/dmesg", kSystemInfoFile, format_dmesg},
    {"sys/modules/modules.txt", kNormalFile, format_modules_summary},
    {"sys/hostname", kCheapFile, format_hostname},
    {"sys/uptime", kCheapFile, format_uptime},
    {"sys/cpuinfo", kCheapFile, format_cpuinfo},
    {"sys/meminfo", kCheapFile, format_meminfo},
    {"sys/boottime", kCheapFile, format_boottime},
    {"sys/pidhashtable", kCheapFile, format_pidhashtable},
    {"sys/kallsyms", kNormalFile, gen_kallsyms_listing},
    {"sys/btf.txt", kNormalFile, gen_btf_info},
};

} // namespace

std::span<const SystemFile> system_files() { return kFiles; }

} // namespace orvik::linux
