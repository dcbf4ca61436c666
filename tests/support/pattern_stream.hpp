#pragma once
// A stream reader of `size` bytes whose byte at offset i is byte_at(i), for
// tests of whatever serves or copies streams; it counts how often it is read.

#include "vfs/vfs.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvelin::test {

class PatternStream : public orvik::StreamReader {
public:
    using ByteAt = std::uint8_t (*)(std::uint64_t offset);

    PatternStream(std::uint64_t size, ByteAt byte_at) : size_(size), byte_at_(byte_at) {}

    std::uint64_t size() const override { return size_; }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
    {
        if (offset >= size_)
            return 0;
        const std::uint64_t n = std::min(length, size_ - offset);
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = byte_at_(offset + i);
        ++reads;
        return n;
    }

    std::uint64_t reads = 0;

private:
    std::uint64_t size_;
    ByteAt byte_at_;
};

} // namespace tarvelin::test
