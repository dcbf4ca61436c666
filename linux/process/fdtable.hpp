#pragma once
// The open-file table of a process: its descriptors, each named as readlink
// of /proc/<pid>/fd/N names it (a path across mounts with " (deleted)" for
// an unlinked file, "socket:[ino]", "pipe:[ino]", "anon_inode:name"), with
// a description of each socket.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

struct OpenFd {
    std::int32_t fd = 0;      // slot of the fd array
    std::uint64_t file = 0;   // the struct file
    std::string target;       // the kernel's readlink text
    // The kernel wrote its " (deleted)" mark after the target: judged from
    // the file's dentry (KernelFileName), never from the target's words.
    bool deleted = false;
    std::uint64_t f_mode = 0; // bits 0..2: read, write, exec
    std::uint64_t f_flags = 0;
    std::uint64_t f_pos = 0;
    std::uint64_t inode = 0;  // file.f_inode
    std::uint64_t sock = 0;   // the struct sock of a socket; 0 otherwise
    std::string socket;       // the socket text ("socket:TCP a -> b STATE", ...) of a socket; empty otherwise
};

// Largest fd table read (slots).
inline constexpr std::uint32_t kMaxFdSlots = 65536;

struct FdList {
    std::vector<OpenFd> fds; // in slot order
    std::string reason;      // why there are none, when there are none
};

// The descriptors of the process, or the reason there are none.
FdList collect_fds(const KernelView& view, const Process& process);
std::vector<OpenFd> enumerate_fds(const KernelView& view, const Process& process);


// fd_table.txt: a header and one line per descriptor (fd, rwx mode, flags,
// position, target and, for a socket, its description); else the reason.
std::string format_fd_table(const KernelView& view, const Process& process);

} // namespace orvik::linux
