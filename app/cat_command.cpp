// The cat command: one file of the tree, or a window of it, to standard output.
#include "app/commands.hpp"

#include "app/stdout_writer.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace orvik::cli {

int run_cat(const Engine& engine, const std::string& path, std::uint64_t offset, std::uint64_t length)
{
    const vfs::NodePtr node = vfs::resolve(engine.root, path);
    if (!node || node->kind != vfs::NodeKind::File) {
        fmt::print(stderr, "cat: not a file: {}\n", path);
        return 1;
    }
    constexpr std::uint64_t kPiece = 65536;
    std::vector<std::uint8_t> buffer(kPiece);
    std::uint64_t budget = length != 0 ? length : std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        const std::uint64_t want = std::min(kPiece, budget);
        const std::uint64_t got = node->read(offset, buffer.data(), want);
        if (got == 0)
            break;
        write_stdout(buffer.data(), got);
        offset += got;
        if (length != 0)
            budget -= got;
        if (got < want || budget == 0)
            break;
    }
    flush_stdout();
    return 0;
}

} // namespace orvik::cli
