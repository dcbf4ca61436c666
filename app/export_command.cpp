// The export command: a subtree of the file tree written into a real folder.
#include "app/commands.hpp"

#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"

#include <fmt/format.h>

namespace orvik::cli {

int run_export(const Engine& engine, const std::string& export_path, const std::string& destination)
{
    const vfs::NodePtr node = export_path.empty() ? engine.root : vfs::resolve(engine.root, export_path);
    if (!node) {
        fmt::print(stderr, "export: no such VFS path: {}\n", export_path);
        return 1;
    }
    // Streams beyond the size of the physical address space (the 128 TiB
    // kernel address-space window) are not written out: they would fill the
    // disk with zeros.
    const std::uint64_t max_stream_size = engine.layer ? engine.layer->max_address() : 0;
    vfs::export_node(node, destination, max_stream_size);
    fmt::print("Exported {} to: {}\n", export_path.empty() ? "the whole VFS" : export_path, destination);
    return 0;
}

} // namespace orvik::cli
