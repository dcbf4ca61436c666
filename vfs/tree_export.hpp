#pragma once
// Writing a subtree of the file tree into a real folder (the export command).
//
// Every path written lies inside the destination folder: a node name is used
// only as one path component, and a name that cannot be one (empty, ".",
// "..", or holding '/' or a NUL byte; names can come from the dump) is
// never joined to a folder.
//
// Files are written sparse: the stretches a node's data_extents() leaves
// out, and every 64 KiB piece that reads as zeros, become holes, so the
// disk holds at most the data the dump or the page cache held.
//
// Inside a directory each file is exported on its own: a file whose
// generation or writing fails (a full disk, a file past the process's
// file-size limit: the caller ignores SIGXFSZ so that such a write fails
// with EFBIG) is reported with its path and the reason, what was written
// of it is removed, and the export goes on with the next one. Every entry not written (a name that cannot be a file name, a
// symbolic link already in the destination, a name longer than the file
// system allows, a stream past the budget) is reported the same way: a
// failure. Stream files whose data exceed `max_stream_size` (what the dump
// holds: the 128 TiB kernel address-space window, say) are views left out
// on purpose, listed apart; named directly they are refused. Stream files
// together may hold at most `stream_budget` bytes of data.

#include "vfs/vfs.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::vfs {

// Whether `name` can be used as exactly one path component.
bool is_safe_export_name(std::string_view name);

// What an export wrote and what it left out.
struct ExportReport {
    std::uint64_t files = 0;      // files written whole
    std::uint64_t bytes = 0;      // their sizes together
    std::uint64_t data_bytes = 0; // bytes written to disk: the rest are holes
    std::uint64_t left_out = 0;   // views larger than the dump holds, left out on purpose
    std::vector<std::pair<std::string, std::string>> left_out_paths; // the first ones: path and reason
    std::uint64_t failed = 0;     // files or folders skipped or failed: not in the export
    // The first failures: path and reason.
    std::vector<std::pair<std::string, std::string>> failures;

    // Whether everything asked for was written. A view left out of a
    // folder's export repeats what phys.raw holds and is named apart; it
    // does not make the export incomplete (named on its own it is refused).
    bool complete() const { return failed == 0; }
};
inline constexpr std::size_t kExportFailuresKept = 100;

// Exports `node` into `destination`: a directory's entries go into the
// folder itself; a file becomes destination/<its name>. Folders are created
// as needed and existing files replaced. Throws when the destination itself
// cannot be created, and orvik::Error when the node is a single file whose
// name is not safe, or a stream with more data than `max_stream_size` or
// the budget.
ExportReport export_node(const NodePtr& node, const std::filesystem::path& destination,
                         std::uint64_t max_stream_size,
                         std::uint64_t stream_budget = std::numeric_limits<std::uint64_t>::max());

} // namespace orvik::vfs
