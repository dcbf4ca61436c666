#include "linux/system/system_files.hpp"

#include "linux/system/dmesg.hpp"
#include "linux/system/iomem.hpp"
#include "linux/system/kernel_reports.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/system/mounts.hpp"
#include "linux/system/users.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/banner.txt", kCheapFile, gen_banner_via_kernel_pt},
    {"sys/dtb.txt", kCheapFile, gen_dtb_info},
    {"sys/mem_ranges.txt", kCheapFile, gen_physical_ranges},
    {"sys/dmesg", kSystemInfoFile, format_dmesg},
    {"sys/kallsyms", kNormalFile, gen_kallsyms_listing},
    {"sys/btf.txt", kNormalFile, gen_btf_info},
    {"sys/users.txt", kCheapFile, format_users},
    {"sys/mountinfo", kCheapFile, format_mountinfo},
    {"sys/mounts", kCheapFile, format_mounts},
    {"sys/iomem", kCheapFile, format_iomem},
};

} // namespace

std::span<const SystemFile> system_files() { return kFiles; }

} // namespace orvik::linux
