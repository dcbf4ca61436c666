// The export command: a subtree of the file tree written into a real folder.
#include "app/commands.hpp"

#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvik::cli {

namespace {

// Memory streams (the physical image, process cores) hold nothing the dump
// does not: together they may take this many times the dump's size. A
// normal tree needs far less (each process core holds only the pages its
// areas map); areas or page tables stretched by damage hit the bound.
constexpr std::uint64_t kStreamBytesPerDumpByte = 4;
constexpr std::uint64_t kMinStreamBudget = 1ULL << 30;

} // namespace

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
    const std::uint64_t stream_budget = std::max(max_stream_size * kStreamBytesPerDumpByte, kMinStreamBudget);
    const vfs::ExportReport report = vfs::export_node(node, destination, max_stream_size, stream_budget);
    const std::string what = export_path.empty() ? "the whole VFS" : export_path;
    if (report.failed == 0 && report.streams_over_budget == 0) {
        fmt::print("Exported {} to: {}\n", what, destination);
        return 0;
    }
    fmt::print("Exported {} to: {} ({} files, {} bytes written)\n", what, destination, report.files, report.bytes);
    if (report.streams_over_budget != 0)
        fmt::print("  {} memory stream(s) of {} bytes not written: more than the dump can back "
                   "(the export's budget for streams is {} bytes)\n",
                   report.streams_over_budget, report.stream_bytes_over_budget, stream_budget);
    if (report.failed == 0)
        return 0;
    fmt::print("  {} file(s) or folder(s) FAILED and are not in the export:\n", report.failed);
    for (const auto& [path, reason] : report.failures)
        fmt::print("    {}: {}\n", path, reason);
    if (report.failed > report.failures.size())
        fmt::print("    ... and {} more (see the log)\n", report.failed - report.failures.size());
    return 1;
}

} // namespace orvik::cli
