#pragma once
// Text reports of the TCP and UDP sockets under /sys/net: the per-protocol
// tables (tcp, udp), a summary and the listening sockets. All come from the
// Engine's socket index; a table that could not be walked is named with its
// reason, never reported as empty.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

class SocketIndex;

std::string format_proc_net_tcp(const KernelView& view);
std::string format_proc_net_udp(const KernelView& view);
std::string format_netstat_summary(const KernelView& view);
std::string format_listening(const KernelView& view);

// The same, from a given index (tests, other renderers).
std::string render_proc_net_tcp(const SocketIndex& index);
std::string render_proc_net_udp(const SocketIndex& index);
std::string render_netstat_summary(const SocketIndex& index);
std::string render_listening(const SocketIndex& index);

} // namespace orvik::linux
