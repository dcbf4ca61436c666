#pragma once
// What an open file that is a socket refers to, as the open-file table
// shows it:
//   socket:TCP 10.0.0.5:22 -> 10.0.0.9:993 ESTABLISHED   (in the socket index)
//   socket:UNIX path=/run/x.sock | abstract=@name | (no path)
//   socket:PACKET proto=3 (ETH_P_ALL)                    (the bound link-layer protocol)
//   socket:NETLINK proto=0                               (other families)
//   socket:[<unread> sk @ 0x...]                         (no struct sock)
// The socket is found from its inode: the inode is embedded in a
// socket_alloc after the struct socket, whose `sk` is the struct sock.
// The open-file table asks for this text through fd_socket_text
// (linux/process/fd_socket_text.hpp), defined here with the Engine's
// socket index.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

class SocketIndex;

// True when the inode at `inode_va` is a socket (S_IFSOCK); false also when
// the ISF lacks inode.i_mode or the mode cannot be read.
bool is_socket_inode(const KernelView& view, std::uint64_t inode_va);

// The socket text for the socket inode at `inode_va`; `index` names TCP and
// UDP sockets (one hash lookup).
std::string describe_socket_for_fd(const KernelView& view, std::uint64_t inode_va, const SocketIndex& index);

// "UNIX", "INET", "INET6", "NETLINK", "PACKET", "VSOCK"; "?" otherwise.
const char* socket_family_name(std::uint16_t family);

// "ETH_P_ALL", "ETH_P_IP", ... for a few well-known link-layer protocols
// (host order); null otherwise.
const char* ethernet_protocol_name(std::uint16_t protocol);

} // namespace orvik::linux
