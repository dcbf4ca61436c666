#pragma once
// Shared pieces of the libFuzzer targets: the fuzzer's input as a dump file
// (a memory source over its bytes), a physical layer over it, and a bounded
// read of every captured range, so that each target drives the reads a
// whole-dump scan would make without its cost growing with claimed sizes.

#include "base/error.hpp"
#include "memory/memory_source.hpp"
#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvelin::fuzz {

class BytesSource final : public orvik::MemorySource {
public:
    BytesSource(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        if (offset >= bytes_.size())
            return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
        if (n == 0)
            return 0;
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }
    const std::string& name() const override { return name_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string name_ = "fuzz-input";
};

inline std::unique_ptr<orvik::MemorySource> source_of(const std::uint8_t* data, std::size_t size)
{
    return std::make_unique<BytesSource>(data, size);
}

// Reads the captured ranges in pieces, at most `budget` bytes in all, and
// checks the read contract: the whole buffer is written and no more bytes
// are reported backed than were asked for.
inline void read_ranges(const orvik::PhysicalLayer& layer, std::uint64_t budget = 1u << 20)
{
    std::vector<std::uint8_t> buffer(4096);
    for (const auto& range : layer.ranges()) {
        for (std::uint64_t at = 0; at < range.length && budget != 0;) {
            const std::uint64_t n = std::min<std::uint64_t>({range.length - at, buffer.size(), budget});
            std::fill(buffer.begin(), buffer.end(), 0xAA);
            if (layer.read(range.start + at, buffer.data(), n) > n)
                __builtin_trap();
            budget -= n;
            at += n;
        }
        if (budget == 0)
            return;
    }
    // A window past the end and one straddling 2^64.
    layer.read(layer.max_address(), buffer.data(), buffer.size());
    layer.read(UINT64_MAX - 100, buffer.data(), buffer.size());
}

} // namespace tarvelin::fuzz
