#pragma once
// Host facts the dumped kernel keeps in global variables: the host name
// (/sys/hostname), the boot CPU's identification (/sys/cpuinfo) and the
// amount of RAM (/sys/meminfo). Each reads the kernel afresh, keeps no
// state and turns a missing symbol or an unreadable value into a fixed line
// of its text instead of throwing. The time since boot is in
// linux/system/uptime.hpp.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

// The node name of the initial UTS namespace (init_uts_ns), one line.
std::string format_hostname(const KernelView& view);

// The boot CPU's vendor, family, model, model name, stepping and cache size
// (boot_cpu_data), in /proc/cpuinfo's notation.
std::string format_cpuinfo(const KernelView& view);

// MemTotal from the kernel's count of RAM pages (_totalram_pages, else
// totalram_pages) times 4 KiB.
std::string format_meminfo(const KernelView& view);

} // namespace orvik::linux
