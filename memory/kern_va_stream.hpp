#pragma once
// The kernel half of the virtual address space as one sparse file:
// file offset o stands for virtual address 0xffff800000000000 + o.

#include "base/stream_reader.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>

namespace orvik::linux {

class KernVaRawStream : public StreamReader {
public:
    static constexpr std::uint64_t kSize = 1ULL << 47; // 128 TiB

    // What the view points to is not owned and must outlive the stream.
    explicit KernVaRawStream(const KernelView& view) : view_(view) {}

    std::uint64_t size() const override { return kSize; }
    // Reads page by page through kva_read: unreadable pages come back as
    // zeros without failing their neighbours. Returns min(length, kSize -
    // offset), 0 at or past the end.
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    KernelView view_;
};

} // namespace orvik::linux
