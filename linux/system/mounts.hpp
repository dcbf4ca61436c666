#pragma once
// /sys/mounts: the mounts of the initial namespace in the layout of
// /proc/mounts.

#include "memory/kernel_view.hpp"

#include <string>

namespace orvik::linux {

struct MountInfo;

// One line of /proc/mounts for a mount: device, mount point and type with
// blanks, tabs, line feeds and backslashes as octal escapes, then "rw" or
// "ro" and the generic mount options (nosuid, nodev, noexec, relatime, ...;
// file-system specific options are not recovered), then " 0 0".
std::string format_mount_line(const MountInfo& mount);

// The whole file, one line per mount in walk order, after a "PARTIAL: ..."
// line when the mount table was not read whole; a one-line text and that
// line when no mount could be listed.
std::string format_mounts(const KernelView& view);

} // namespace orvik::linux
