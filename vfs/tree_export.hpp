#pragma once
// Writing a subtree of the file tree into a real folder (the export command).
//
// Every path written lies inside the destination folder: a node name is used
// only as one path component, and a name that cannot be one (empty, ".",
// "..", or holding '/' or a NUL byte; names can come from the dump) is
// skipped with a log line. Stream files larger than `max_stream_size` (the
// 128 TiB kernel address-space window, say) are skipped the same way when
// met inside a directory, and refused when named directly.
//
// Inside a directory each file is exported on its own: a file whose
// generation or writing fails is logged with its path and the reason, what
// was written of it is removed, and the export goes on with the next one.
// Stream files together may take at most `stream_budget` bytes (what the
// dump can back); a stream that would pass it is skipped and counted.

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
    std::uint64_t files = 0;   // files written whole
    std::uint64_t bytes = 0;   // bytes written
    std::uint64_t skipped = 0; // entries left out on purpose (names, links, oversized streams)
    std::uint64_t streams_over_budget = 0;      // stream files left out by the budget
    std::uint64_t stream_bytes_over_budget = 0; // their sizes
    std::uint64_t failed = 0;                   // files or folders that failed
    // The first failures: path and reason.
    std::vector<std::pair<std::string, std::string>> failures;
};
inline constexpr std::size_t kExportFailuresKept = 100;

// Exports `node` into `destination`: a directory's entries go into the
// folder itself; a file becomes destination/<its name>. Folders are created
// as needed and existing files replaced. Throws when the destination itself
// cannot be created, and orvik::Error when the node is a single file that
// cannot be written, whose name is not safe, or a stream larger than
// `max_stream_size` or the budget.
ExportReport export_node(const NodePtr& node, const std::filesystem::path& destination,
                         std::uint64_t max_stream_size,
                         std::uint64_t stream_budget = std::numeric_limits<std::uint64_t>::max());

} // namespace orvik::vfs
