#pragma once
// The flat JSON exports beside the text and CSV views: the process list,
// the TCP and UDP sockets, the malfind hits and the threat-hunt counters.
// Each carries the same data as its CSV twin (csv_export.hpp), in typed
// form, and is written by the program's one JSON writer (base/json_text.hpp).

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

// pslist.json: {cmdline, comm, pid, ppid, tgid, uid} per process.
std::string format_pslist_json(const KernelView& view);
// tcp.json / udp.json: {family, local_ip, local_port, proto, remote_ip,
// remote_port, sock_va, state} per socket, in enumeration order; "[]" when
// there is none.
std::string format_tcp_json(const KernelView& view);
std::string format_udp_json(const KernelView& view);
// malfind.json: {comm, perms{r,w,x}, pid, reason, severity, size, vm_end,
// vm_start} per hit.
std::string format_malfind_json(const KernelView& view);
// vavuvero.json: one object of the six threat-hunt counters; a counter
// whose check could not run is null (not checked), never 0.
std::string format_vavuvero_json(const KernelView& view);

// The coverage siblings of the four arrays above (json_coverage.hpp): what
// the CSV twin marks "# partial:" or not enumerated, and a task list cut
// short for the per-process arrays.
std::string format_pslist_coverage_json(const KernelView& view);
std::string format_tcp_coverage_json(const KernelView& view);
std::string format_udp_coverage_json(const KernelView& view);
std::string format_malfind_coverage_json(const KernelView& view);

} // namespace orvik::linux
