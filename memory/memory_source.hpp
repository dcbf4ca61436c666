#pragma once
// A random-access, read-only byte source over the dump file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik {

class MemorySource {
public:
    virtual ~MemorySource() = default;
    virtual std::uint64_t size() const = 0;
    // Places up to `length` bytes read at `offset` at the start of `buffer`
    // and returns how many were placed; 0 at or past the end.
    virtual std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const = 0;
    virtual const std::string& name() const = 0;
    // The parts of [0, size()) that hold data, ascending [start, end)
    // pairs: the holes of a sparse file (which read as zeros) are left out.
    // The whole source when the file system cannot tell.
    virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const
    {
        if (size() == 0)
            return {};
        return {{0, size()}};
    }
};

// The data extents of an open file of `size` bytes, found with
// SEEK_DATA / SEEK_HOLE; the whole file when the file system does not
// report holes. Past `max_extents` the rest of the file counts as one
// extent, so a file cut into millions of extents costs a bounded list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_data_extents(int fd, std::uint64_t size,
                                                                           std::size_t max_extents = 4096);

// The dump file read through stdio; throws "Cannot open dump file: {}".
std::unique_ptr<MemorySource> open_file_memory_source(const std::string& path);

// The dump file read with pread through a small cache of 4 KiB blocks;
// empty when the path is not a non-empty regular file that opens (the
// caller falls back to the stdio source).
std::unique_ptr<MemorySource> try_open_block_cached_source(const std::string& path);

} // namespace orvik
