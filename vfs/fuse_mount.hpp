#pragma once
// The Engine's file tree served as a read-only FUSE file system (libfuse3,
// high-level interface), in the foreground on the calling thread.
//
// Every entry is owned by the running user; directories have mode 040555,
// files 0100444. Paths are looked up afresh from the root on each call; an
// open file keeps a shared reference to its node until it is released, so
// nodes made for one lookup (the /misc translators) stay alive while open.

#include <string>
#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::mount {

// The argument vector handed to libfuse: the program name, foreground,
// single-threaded, read-only with kernel permission checks, the mount point.
std::vector<std::string> build_fuse_argv(const std::string& mount_point);

// Mounts the Engine's tree at `mount_point` and serves it until the file
// system is unmounted (Ctrl+C, fusermount3 -u). Returns what the libfuse
// main loop returned (0 after a clean unmount; libfuse reports its own
// failures, such as a missing mount point, on standard error).
int run_fuse_mount(const Engine& engine, const std::string& mount_point);

} // namespace orvik::mount
