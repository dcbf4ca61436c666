#pragma once
// UNIX-domain sockets of the initial namespace, from the kernel's own
// table of them (init_net.unx.table, or the global unix_socket_table of
// older kernels): every socket, whether a process still holds it or not.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct UnixSocket {
    std::uint64_t sock_va = 0;
    std::uint16_t type = 0;     // 1 stream, 2 datagram, 5 seqpacket
    // SS_* as the kernel reports it: from sk_state (ESTABLISHED or not) and
    // whether a struct socket is still attached: 1 unconnected, 2
    // connecting, 3 connected, 4 disconnecting.
    std::uint32_t state = 0;
    bool listening = false;     // sk_state is LISTEN
    std::uint64_t ino = 0;
    std::uint64_t peer_ino = 0; // inode of the connected peer; 0 when none
    std::string path;           // bound path, "@name" for an abstract name, empty when unbound
};

struct UnixSocketList {
    std::vector<UnixSocket> sockets;
    bool walked = false;
    std::string problem;
};

inline constexpr std::size_t kMaxUnixSockets = 100000;

UnixSocketList enumerate_unix_sockets(const KernelView& view);

// The text of one UNIX socket's address as the open-file table shows it:
// "socket:UNIX path=/x", "socket:UNIX abstract=@x" or "socket:UNIX (no path)".
std::string describe_unix_address(const KernelView& view, std::uint64_t sock_va);


} // namespace orvik::linux
