#pragma once
// What a path names, found without opening it: opening a FIFO blocks until
// a writer comes, and reading /dev/zero never ends, so inputs named on the
// command line are judged by their kind first.

#include <string>
#include <string_view>

namespace orvik {

enum class FileKind { Missing, Regular, Directory, BlockDevice, CharDevice, Fifo, Socket, Other };

// The kind of `path`, symbolic links followed; Missing when it cannot be
// looked at (absent, or a folder on the way cannot be searched).
FileKind file_kind(const std::string& path);

// "a regular file", "a directory", "a FIFO", "a character device" ... for
// messages.
std::string_view file_kind_name(FileKind kind);

} // namespace orvik
