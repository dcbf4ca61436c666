#pragma once
// What the open-file table needs of a socket: the text that names the
// socket behind a descriptor ("socket:TCP 10.0.0.5:22 -> 10.0.0.9:993
// ESTABLISHED", "socket:UNIX path=/run/x.sock", ...). The table only knows
// that a descriptor's inode is a socket's; the network views know the
// sockets and give the text (linux/system/netstat_fd_socket.cpp), so the
// table asks through this one function and depends on nothing else of
// theirs.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

// The text naming the socket whose inode is at `inode_va`: TCP and UDP
// sockets by their endpoints and state (from the Engine's socket index),
// others by their family.
std::string fd_socket_text(const KernelView& view, std::uint64_t inode_va);

} // namespace orvik::linux
