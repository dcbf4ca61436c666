#pragma once
// Writing a subtree of the file tree into a real folder (the export command).
//
// Every path written lies inside the destination folder: a node name is used
// only as one path component, and a name that cannot be one (empty, ".",
// "..", or holding '/' or a NUL byte; names can come from the dump) is
// skipped with a log line. Stream files larger than `max_stream_size` (the
// 128 TiB kernel address-space window, say) are skipped the same way when
// met inside a directory, and refused when named directly.

#include "vfs/vfs.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvik::vfs {

// Whether `name` can be used as exactly one path component.
bool is_safe_export_name(std::string_view name);

// Exports `node` into `destination`: a directory's entries go into the
// folder itself; a file becomes destination/<its name>. Folders are created
// as needed and existing files replaced. Throws orvik::Error when a target
// cannot be created or written, when the node is a file whose name is not
// safe, or when it is a stream larger than `max_stream_size`.
void export_node(const NodePtr& node, const std::filesystem::path& destination,
                 std::uint64_t max_stream_size);

} // namespace orvik::vfs
