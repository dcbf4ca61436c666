#pragma once
// The order in which the tree lists the files of /sys, /forensic, /csv,
// /json, /search and of each process directory. The analyses register their
// files area by area; the tree builders sort them into this one order so
// that a listing reads the same whichever area a file comes from.

#include <cstddef>
#include <string_view>

namespace orvik::vfs {

// Position of a system file (its path from the root without the leading
// slash, e.g. "sys/net/unix") in the listing order. Files not named in the
// order come after every named one, keeping their registration order when
// sorted stably. A folder stands where its first file stands.
std::size_t system_file_rank(std::string_view path);

// Position of a process file ("fd_table.txt") among a process directory's
// files; files not named come after every named one.
std::size_t process_file_rank(std::string_view name);

} // namespace orvik::vfs
