#pragma once
// The flat CSV exports beside the text views: the process list, the TCP and
// UDP sockets, the malfind hits and the threat-hunt counters. Header line,
// CR LF line ends, free text through csv_quote, numbers in decimal and
// addresses as 0x-hex.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

// pid,ppid,tgid,uid,comm,cmdline
std::string format_pslist_csv(const KernelView& view);
// proto,state,family,local_ip,local_port,remote_ip,remote_port,sock_va
std::string format_tcp_csv(const KernelView& view);
std::string format_udp_csv(const KernelView& view);
// pid,comm,vm_start,vm_end,size,perms,severity,reason
std::string format_malfind_csv(const KernelView& view);
// malfind_total,malfind_high,psscan_hidden,syscall_hooked,idt_hooked,modules_asymmetric;
// a counter whose check could not run is left empty (not checked), never 0.
std::string format_vavuvero_csv(const KernelView& view);

} // namespace orvik::linux
