#include "vfs/tree_export.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <vector>

namespace orvik::vfs {

namespace {

constexpr std::uint64_t kPiece = 65536;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The size of a stream file when it exceeds the limit; 0 otherwise (and for
// every other kind of node, whose size would mean generating it).
std::uint64_t oversized_stream(Node& node, std::uint64_t limit)
{
    auto* stream = dynamic_cast<StreamFileNode*>(&node);
    if (stream == nullptr)
        return 0;
    const std::uint64_t size = stream->size();
    return size > limit ? size : 0;
}

void write_file(Node& node, const std::filesystem::path& target)
{
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wb"));
    if (!out)
        throw_error("export: cannot create '{}'", target.string());
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t offset = 0;
    for (;;) {
        const std::uint64_t got = node.read(offset, buffer.data(), kPiece);
        if (got == 0)
            break;
        if (std::fwrite(buffer.data(), 1, got, out.get()) != got)
            throw_error("export: write failed for '{}'", target.string());
        offset += got;
        if (got < kPiece)
            break;
    }
    std::FILE* raw = out.release();
    if (std::fclose(raw) != 0)
        throw_error("export: write failed for '{}'", target.string());
}

void export_tree(Node& node, const std::filesystem::path& target, std::uint64_t max_stream_size)
{
    if (node.kind != NodeKind::Directory) {
        write_file(node, target);
        return;
    }
    std::filesystem::create_directories(target);
    for (const DirEntry& entry : node.list()) {
        if (!is_safe_export_name(entry.name)) {
            log::status("export: skipped an entry of '{}' whose name cannot be a file name: {:?}",
                        target.string(), entry.name);
            continue;
        }
        const std::filesystem::path child = target / entry.name;
        if (const std::uint64_t size = oversized_stream(*entry.node, max_stream_size)) {
            log::status("export: skipped '{}': a {}-byte stream, larger than the dump ({} bytes); "
                        "read a window of it with cat --offset/--length",
                        child.string(), size, max_stream_size);
            continue;
        }
        export_tree(*entry.node, child, max_stream_size);
    }
}

} // namespace

bool is_safe_export_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void export_node(const NodePtr& node, const std::filesystem::path& destination,
                 std::uint64_t max_stream_size)
{
    if (!node)
        throw_error("export: nothing to export");
    if (node->kind == NodeKind::Directory) {
        export_tree(*node, destination, max_stream_size);
        return;
    }
    if (!is_safe_export_name(node->name))
        throw_error("export: the name {:?} cannot be used as a file name", node->name);
    if (const std::uint64_t size = oversized_stream(*node, max_stream_size))
        throw_error("export: '{}' is a {}-byte stream, larger than the dump ({} bytes); "
                    "read a window of it with cat --offset/--length instead",
                    node->name, size, max_stream_size);
    std::filesystem::create_directories(destination);
    write_file(*node, destination / node->name);
}

} // namespace orvik::vfs
