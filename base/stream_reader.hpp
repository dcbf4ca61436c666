#pragma once
// A random-access byte source read afresh on every call: the physical
// window, the kernel address space and a process core are served this way.

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik {

// A stretch [offset, offset + length) of a file or stream.
struct DataExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const DataExtent&) const = default;
};
using DataExtents = std::optional<std::vector<DataExtent>>;

// A random-access byte source served by a StreamFileNode without caching
// (physical memory, the kernel address space, a process core). Nothing is
// cached on its behalf: every read of the node asks the reader afresh.
// Implementations return 0 for a read at or past the end, so that readers
// that loop until a short count stop there. They must be safe to call from
// several threads at once.
class StreamReader {
public:
    virtual ~StreamReader() = default;
    // Total length of the stream in bytes.
    virtual std::uint64_t size() const = 0;
    // Places up to `length` bytes starting at `offset` into `buffer` and
    // returns how many were placed.
    virtual std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
    // The stretches that may hold bytes other than zeros, ascending and
    // disjoint, within [0, size()): every byte outside them reads as zero.
    // Empty optional when the reader cannot tell (all of it may hold data).
    virtual DataExtents data_extents() const { return std::nullopt; }
};

} // namespace orvik
