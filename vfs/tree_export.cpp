#include "vfs/tree_export.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Whether `target` is a symbolic link already present in the destination: it
// is never followed (it could lead anywhere) and the entry is skipped.
bool skip_symlink(const std::filesystem::path& target)
{
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec)))
        return false;
    log::status("export: skipped '{}': a symbolic link is already there and is not followed", target.string());
    return true;
}

void log_name_too_long(const std::filesystem::path& target)
{
    log::status("export: skipped '{}': the name is longer than the file system allows", target.string());
}

// Writes the node's bytes to `target`; false (with a log line) when the
// target's name is longer than the file system allows.
bool write_file(Node& node, const std::filesystem::path& target)
{
    // O_NOFOLLOW: a link that appeared after the check is not followed either.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ENAMETOOLONG) {
            log_name_too_long(target);
            return false;
        }
        throw_error("export: cannot create '{}'", target.string());
    }
    std::unique_ptr<std::FILE, FileCloser> out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        throw_error("export: cannot create '{}'", target.string());
    }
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
    return true;
}

// Creates the folder `target` (and its parents); false (with a log line)
// when its name is longer than the file system allows.
bool make_folder(const std::filesystem::path& target)
{
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec == std::errc::filename_too_long) {
        log_name_too_long(target);
        return false;
    }
    if (ec)
        throw std::filesystem::filesystem_error("create_directories", target, ec);
    return true;
}

void export_tree(Node& node, const std::filesystem::path& target, std::uint64_t max_stream_size)
{
    if (node.kind != NodeKind::Directory) {
        write_file(node, target);
        return;
    }
    if (!make_folder(target))
        return;
    for (const DirEntry& entry : node.list()) {
        if (!is_safe_export_name(entry.name)) {
            log::status("export: skipped an entry of '{}' whose name cannot be a file name: {:?}",
                        target.string(), entry.name);
            continue;
        }
        const std::filesystem::path child = target / entry.name;
        if (skip_symlink(child))
            continue;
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
    const std::filesystem::path target = destination / node->name;
    if (!skip_symlink(target))
        write_file(*node, target);
}

} // namespace orvik::vfs
