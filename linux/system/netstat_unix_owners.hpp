#pragma once
// /sys/net/unix: the UNIX-domain sockets that processes hold open, one entry
// per kernel `struct file`, with the processes holding it. Gathered from the
// open-file table of every listed process; a socket no process holds is in
// the kernel's own table (netstat_unix.hpp) but not here.

#include "memory/kernel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

// Users kept per socket file (the rest are only counted) and entries shown.
inline constexpr std::size_t kUnixUsersShown = 3;
inline constexpr std::size_t kUnixEntriesShown = 500;

// One socket file and its holders.
struct UnixSocketFile {
    std::uint64_t file = 0;         // the struct file
    std::string target;             // "socket:UNIX path=/x (socket:[ino])", from the first descriptor seen
    std::vector<std::string> users; // "pid/comm" per descriptor, the first kUnixUsersShown only
    std::size_t user_count = 0;     // descriptors holding the file, all of them
};

struct UnixSocketOwners {
    std::vector<UnixSocketFile> files; // ascending file address
    std::size_t processes_scanned = 0;
    std::size_t processes_unreadable = 0; // open-file table could not be read
};

UnixSocketOwners collect_unix_socket_owners(const KernelView& view);
std::string render_unix_socket_owners(const UnixSocketOwners& owners);
std::string format_unix_sockets(const KernelView& view);

} // namespace orvik::linux
