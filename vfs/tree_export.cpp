#include "vfs/tree_export.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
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
// target's name is longer than the file system allows. Adds the bytes
// written to `*written`.
bool write_file(Node& node, const std::filesystem::path& target, std::uint64_t* written = nullptr)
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
        if (written != nullptr)
            *written += got;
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

// The state of one export: its limits and its report.
struct ExportRun {
    std::uint64_t max_stream_size = 0;
    std::uint64_t stream_budget_left = 0;
    ExportReport report;

    void failed(const std::filesystem::path& target, std::string reason)
    {
        log::status("export: failed '{}': {}", target.string(), reason);
        ++report.failed;
        if (report.failures.size() < kExportFailuresKept)
            report.failures.emplace_back(target.string(), std::move(reason));
    }
};

// One file on its own: a failure is reported and what was written of the
// file removed, so no truncated file passes for a whole one.
void export_one_file(Node& node, const std::filesystem::path& target, ExportRun& run)
{
    std::uint64_t written = 0;
    try {
        if (write_file(node, target, &written))
            ++run.report.files;
        else
            ++run.report.skipped;
        run.report.bytes += written;
        return;
    } catch (const std::bad_alloc&) {
        run.failed(target, "out of memory while generating it");
    } catch (const std::exception& e) {
        run.failed(target, e.what());
    }
    run.report.bytes += written;
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
        std::filesystem::remove(target, ec);
}

void export_tree(Node& node, const std::filesystem::path& target, ExportRun& run)
{
    if (node.kind != NodeKind::Directory) {
        export_one_file(node, target, run);
        return;
    }
    if (!make_folder(target)) {
        ++run.report.skipped;
        return;
    }
    std::vector<DirEntry> entries;
    try {
        entries = node.list();
    } catch (const std::exception& e) {
        run.failed(target, fmt::format("cannot list the folder: {}", e.what()));
        return;
    }
    for (const DirEntry& entry : entries) {
        if (!is_safe_export_name(entry.name)) {
            log::status("export: skipped an entry of '{}' whose name cannot be a file name: {:?}",
                        target.string(), entry.name);
            ++run.report.skipped;
            continue;
        }
        const std::filesystem::path child = target / entry.name;
        if (skip_symlink(child)) {
            ++run.report.skipped;
            continue;
        }
        auto* stream = dynamic_cast<StreamFileNode*>(entry.node.get());
        if (stream != nullptr) {
            std::uint64_t size = 0;
            try {
                size = stream->size();
            } catch (const std::exception& e) {
                run.failed(child, e.what());
                continue;
            }
            if (size > run.max_stream_size) {
                log::status("export: skipped '{}': a {}-byte stream, larger than the dump ({} bytes); "
                            "read a window of it with cat --offset/--length",
                            child.string(), size, run.max_stream_size);
                ++run.report.skipped;
                continue;
            }
            if (size > run.stream_budget_left) {
                log::status("export: skipped '{}': its {} bytes would pass what the dump can back "
                            "({} bytes left of the export's budget for memory streams)",
                            child.string(), size, run.stream_budget_left);
                ++run.report.streams_over_budget;
                run.report.stream_bytes_over_budget += size;
                continue;
            }
            run.stream_budget_left -= size;
        }
        try {
            export_tree(*entry.node, child, run);
        } catch (const std::exception& e) {
            run.failed(child, e.what());
        }
    }
}

} // namespace

bool is_safe_export_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

ExportReport export_node(const NodePtr& node, const std::filesystem::path& destination,
                         std::uint64_t max_stream_size, std::uint64_t stream_budget)
{
    if (!node)
        throw_error("export: nothing to export");
    ExportRun run;
    run.max_stream_size = max_stream_size;
    run.stream_budget_left = stream_budget;
    if (node->kind == NodeKind::Directory) {
        std::filesystem::create_directories(destination);
        export_tree(*node, destination, run);
        return std::move(run.report);
    }
    if (!is_safe_export_name(node->name))
        throw_error("export: the name {:?} cannot be used as a file name", node->name);
    if (const std::uint64_t size = oversized_stream(*node, max_stream_size))
        throw_error("export: '{}' is a {}-byte stream, larger than the dump ({} bytes); "
                    "read a window of it with cat --offset/--length instead",
                    node->name, size, max_stream_size);
    if (const std::uint64_t size = oversized_stream(*node, stream_budget))
        throw_error("export: '{}' is a {}-byte stream, more than the dump can back ({} bytes)", node->name, size,
                    stream_budget);
    std::filesystem::create_directories(destination);
    const std::filesystem::path target = destination / node->name;
    if (skip_symlink(target)) {
        ++run.report.skipped;
        return std::move(run.report);
    }
    std::uint64_t written = 0;
    if (write_file(*node, target, &written))
        ++run.report.files;
    else
        ++run.report.skipped;
    run.report.bytes = written;
    return std::move(run.report);
}

} // namespace orvik::vfs
