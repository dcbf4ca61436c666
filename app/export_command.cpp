// The export command: a subtree of the file tree written into a real folder.
#include "app/commands.hpp"

#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/physical_scan.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::cli {

namespace {

// Memory streams (the physical image, process cores) hold nothing the dump
// does not: together they may hold this many times the data the dump
// holds. A normal tree needs far less (each process core holds only the
// pages its areas map); areas or page tables stretched by damage hit the
// bound.
constexpr std::uint64_t kStreamBytesPerDumpByte = 4;
constexpr std::uint64_t kMinStreamBudget = 1ULL << 30;

std::uint64_t times_saturated(std::uint64_t value, std::uint64_t factor)
{
    return value > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                        : value * factor;
}

// "  N <what>:" and the paths kept with their reasons; nothing when N is 0.
void print_not_written(std::uint64_t count, std::string_view what,
                       const std::vector<std::pair<std::string, std::string>>& kept)
{
    if (count == 0)
        return;
    fmt::print("  {} {}:\n", count, what);
    for (const auto& [path, reason] : kept)
        fmt::print("    {}: {}\n", path, reason);
    if (count > kept.size())
        fmt::print("    ... and {} more (see the log)\n", count - kept.size());
}

} // namespace

int run_export(const Engine& engine, const std::string& export_path, const std::string& destination)
{
    const vfs::NodePtr node = export_path.empty() ? engine.root : vfs::resolve(engine.root, export_path);
    if (!node) {
        fmt::print(stderr, "export: no such VFS path: {}\n", export_path);
        return 1;
    }
    // A stream with more data than the dump holds (the 128 TiB kernel
    // address-space window) is a view, not written out. The bound is the
    // data the dump holds, not its highest address: a lone page far above
    // the rest does not raise it.
    const std::uint64_t held = engine.layer ? scanned_bytes(*engine.layer) : 0;
    const std::uint64_t stream_budget = std::max(times_saturated(held, kStreamBytesPerDumpByte), kMinStreamBudget);
    const vfs::ExportReport report = vfs::export_node(node, destination, held, stream_budget);
    const std::string what = export_path.empty() ? "the whole VFS" : export_path;
    if (report.complete())
        fmt::print("Exported {} to: {}\n", what, destination);
    else
        fmt::print("Export of {} to {} is INCOMPLETE\n", what, destination);
    fmt::print("  {} file(s), {} bytes in all; {} bytes of data written, the rest left as holes\n", report.files,
               report.bytes, report.data_bytes);
    print_not_written(report.left_out, "view(s) left out, larger than the data the dump holds", report.left_out_paths);
    print_not_written(report.failed, "file(s) or folder(s) SKIPPED or FAILED and are not in the export",
                      report.failures);
    return report.complete() ? 0 : 1;
}

} // namespace orvik::cli
