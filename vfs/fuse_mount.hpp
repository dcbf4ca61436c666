#pragma once
// The Engine's file tree served as a read-only FUSE file system (libfuse3,
// high-level interface), in the foreground. Requests are served on several
// threads at once, so a slow file never holds up a listing or another read;
// the calling thread waits for the end of the mount and stops it.
//
// Every entry is owned by the running user; directories have mode 040555,
// files 0100444. Paths are looked up afresh from the root on each call; an
// open file keeps a shared reference to its node until it is released, so
// nodes made for one lookup (the /misc translators) stay alive while open.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::mount {

// The argument vector handed to libfuse: the program name, foreground,
// read-only with kernel permission checks, the mount point.
std::vector<std::string> build_fuse_argv(const std::string& mount_point);

// Mounts the Engine's tree at `mount_point` and serves it until the file
// system is unmounted (fusermount3 -u, or -uz while a reader is still
// inside it) or a stop signal comes (SIGINT, SIGTERM, SIGHUP; a stop
// detaches the mount itself). Returns 0 after such an end, 7 when the loop
// failed, and 1, 3, 4 or 6 when the mount could not be made (libfuse says
// why on standard error: a missing mount point, no FUSE device).
//
// A request whose generator is still running a moment after the stop is not
// waited for, as a generator cannot be interrupted: the process then ends
// here with status 0, without destroying what the running threads use; its
// exit closes the connection, and the readers still waiting get an error.
int run_fuse_mount(const Engine& engine, const std::string& mount_point);

namespace detail {

// A field of /proc/self/mountinfo with its octal escapes ("\040" for a
// blank) read back.
std::string unescape_mountinfo_field(std::string_view field);

// The mount ID of the FUSE file system mounted at `mount_point` (as
// listed, without escapes) in the text of /proc/self/mountinfo; the last
// one when several are stacked there.
std::optional<long> fuse_mount_id(std::string_view mountinfo, std::string_view mount_point);

// Whether the mount ID `id` is still listed in that text.
bool mount_id_listed(std::string_view mountinfo, long id);

} // namespace detail

} // namespace orvik::mount
