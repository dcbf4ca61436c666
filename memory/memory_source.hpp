#pragma once
// A random-access, read-only byte source over the dump file.

#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

class MemorySource {
public:
    virtual ~MemorySource() = default;
    virtual std::uint64_t size() const = 0;
    // Places up to `length` bytes read at `offset` at the start of `buffer`
    // and returns how many were placed; 0 at or past the end.
    virtual std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const = 0;
    virtual const std::string& name() const = 0;
};

// The dump file read through stdio; throws "Cannot open dump file: {}".
std::unique_ptr<MemorySource> open_file_memory_source(const std::string& path);

// The dump file mapped read-only into memory; empty when mapping is not
// possible (the caller falls back to the stdio source).
std::unique_ptr<MemorySource> try_open_mmap_memory_source(const std::string& path);

} // namespace orvik
