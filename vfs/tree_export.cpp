#include "vfs/tree_export.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace orvik::vfs {

namespace {

constexpr std::uint64_t kPiece = 65536;

// The bytes of a stream file that may hold data: its data extents together
// when it can tell them, else its size.
std::uint64_t stream_data(StreamFileNode& stream)
{
    const DataExtents extents = stream.data_extents();
    if (!extents)
        return stream.size();
    std::uint64_t total = 0;
    for (const DataExtent& e : *extents)
        total += std::min(e.length, std::numeric_limits<std::uint64_t>::max() - total);
    return total;
}

// Whether `target` is a symbolic link already present in the destination: it
// is never followed (it could lead anywhere) and the entry is not written.
bool is_planted_link(const std::filesystem::path& target)
{
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec));
}

constexpr const char* kSymlinkReason = "skipped: a symbolic link is already there and is not followed";
constexpr const char* kNameTooLongReason = "skipped: the name is longer than the file system allows";

// Whether all `n` bytes at `p` are zero.
bool all_zero(const std::uint8_t* p, std::uint64_t n)
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Writes `n` bytes at `offset` of `fd`, unless they are all zero: those
// stay a hole (the file's size is set at the end). Adds what reached the
// disk to `*data`.
void put_piece(int fd, const std::uint8_t* bytes, std::uint64_t n, std::uint64_t offset,
               const std::filesystem::path& target, std::uint64_t* data)
{
    if (all_zero(bytes, n))
        return;
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t put = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            throw_error("export: write failed for '{}': {}", target.string(), std::strerror(put < 0 ? errno : EIO));
        done += static_cast<std::uint64_t>(put);
    }
    if (data != nullptr)
        *data += n;
}

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Writes the node's bytes to `target` as a sparse file: the stretches the
// node says hold no data, and every 64 KiB piece that reads as zeros, are
// left as holes (not written), then the size is set. False when the
// target's name is longer than the file system allows.
// Adds the file's size to `*size` and the bytes written to `*data`.
bool write_file(Node& node, const std::filesystem::path& target, std::uint64_t* size = nullptr,
                std::uint64_t* data = nullptr)
{
    // O_NOFOLLOW: a link that appeared after the check is not followed either.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ENAMETOOLONG)
            return false;
        throw_error("export: cannot create '{}'", target.string());
    }
    FdCloser closer{fd};
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t end = 0; // one past the last byte the file holds
    if (const DataExtents extents = node.data_extents()) {
        end = node.size();
        for (const DataExtent& e : *extents) {
            std::uint64_t at = e.offset;
            const std::uint64_t stop = e.offset + std::min(e.length, end - std::min(end, e.offset));
            while (at < stop) {
                const std::uint64_t want = std::min(kPiece, stop - at);
                const std::uint64_t got = std::min(node.read(at, buffer.data(), want), want);
                if (got == 0)
                    break;
                put_piece(fd, buffer.data(), got, at, target, data);
                at += got;
                if (got < want)
                    break;
            }
        }
    } else {
        for (;;) {
            const std::uint64_t got = std::min(node.read(end, buffer.data(), kPiece), kPiece);
            if (got == 0)
                break;
            put_piece(fd, buffer.data(), got, end, target, data);
            end += got;
            if (got < kPiece)
                break;
        }
    }
    if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        throw_error("export: cannot give '{}' its size of {} bytes: {}", target.string(), end,
                    std::strerror(end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EFBIG : errno));
    closer.fd = -1;
    if (::close(fd) != 0)
        throw_error("export: write failed for '{}'", target.string());
    if (size != nullptr)
        *size += end;
    return true;
}

// Creates the folder `target` (and its parents); false when its name is
// longer than the file system allows.
bool make_folder(const std::filesystem::path& target)
{
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec == std::errc::filename_too_long)
        return false;
    if (ec)
        throw std::filesystem::filesystem_error("create_directories", target, ec);
    return true;
}

// The state of one export: its limits and its report.
struct ExportRun {
    std::uint64_t max_stream_size = 0;
    std::uint64_t stream_budget_left = 0;
    ExportReport report;

    // A file or folder not in the export: skipped or failed.
    void failed(const std::filesystem::path& target, std::string reason) { failed(target.string(), std::move(reason)); }
    void failed(std::string target, std::string reason)
    {
        log::status("export: failed '{}': {}", target, reason);
        ++report.failed;
        if (report.failures.size() < kExportFailuresKept)
            report.failures.emplace_back(std::move(target), std::move(reason));
    }

    // A view larger than what the dump holds, left out on purpose.
    void left_out(const std::filesystem::path& target, std::string reason)
    {
        log::status("export: left out '{}': {}", target.string(), reason);
        ++report.left_out;
        if (report.left_out_paths.size() < kExportFailuresKept)
            report.left_out_paths.emplace_back(target.string(), std::move(reason));
    }
};

// One file on its own: a failure is reported and what was written of the
// file removed, so no truncated file passes for a whole one.
void export_one_file(Node& node, const std::filesystem::path& target, ExportRun& run)
{
    std::uint64_t size = 0;
    std::uint64_t data = 0;
    try {
        if (write_file(node, target, &size, &data)) {
            ++run.report.files;
            run.report.bytes += size;
            run.report.data_bytes += data;
        } else {
            run.failed(target, kNameTooLongReason);
        }
        return;
    } catch (const std::bad_alloc&) {
        run.failed(target, "out of memory while generating it");
    } catch (const std::exception& e) {
        run.failed(target, e.what());
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
        std::filesystem::remove(target, ec);
}

// Whether a stream may be written (charging the budget), else why not: a
// stream whose data exceed what the dump holds is a view left out on
// purpose; one that would pass the budget is a failure.
bool admit_stream(StreamFileNode& stream, const std::filesystem::path& target, ExportRun& run)
{
    std::uint64_t data = 0;
    try {
        data = stream_data(stream);
    } catch (const std::exception& e) {
        run.failed(target, e.what());
        return false;
    }
    if (data > run.max_stream_size) {
        run.left_out(target, fmt::format("a view of {} bytes, more than the {} bytes the dump holds; read "
                                         "windows of it with cat --offset/--length",
                                         data, run.max_stream_size));
        return false;
    }
    if (data > run.stream_budget_left) {
        run.failed(target, fmt::format("skipped: its {} bytes of data would pass what the dump can back ({} bytes "
                                       "left of the export's budget for memory streams)",
                                       data, run.stream_budget_left));
        return false;
    }
    run.stream_budget_left -= data;
    return true;
}

void export_tree(Node& node, const std::filesystem::path& target, ExportRun& run)
{
    if (node.kind != NodeKind::Directory) {
        export_one_file(node, target, run);
        return;
    }
    if (!make_folder(target)) {
        run.failed(target, kNameTooLongReason);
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
            run.failed(fmt::format("{}/{:?}", target.string(), entry.name),
                       "skipped: the name cannot be a file name");
            continue;
        }
        const std::filesystem::path child = target / entry.name;
        if (is_planted_link(child)) {
            run.failed(child, kSymlinkReason);
            continue;
        }
        auto* stream = dynamic_cast<StreamFileNode*>(entry.node.get());
        if (stream != nullptr && !admit_stream(*stream, child, run))
            continue;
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
    if (auto* stream = dynamic_cast<StreamFileNode*>(node.get())) {
        const std::uint64_t data = stream_data(*stream);
        if (data > max_stream_size)
            throw_error("export: '{}' is a {}-byte stream with {} bytes of data, more than the dump holds ({} "
                        "bytes); read a window of it with cat --offset/--length instead",
                        node->name, stream->size(), data, max_stream_size);
        if (data > stream_budget)
            throw_error("export: '{}' is a {}-byte stream, more than the dump can back ({} bytes)", node->name,
                        data, stream_budget);
    }
    std::filesystem::create_directories(destination);
    const std::filesystem::path target = destination / node->name;
    if (is_planted_link(target)) {
        run.failed(target, kSymlinkReason);
        return std::move(run.report);
    }
    export_one_file(*node, target, run);
    return std::move(run.report);
}

} // namespace orvik::vfs
