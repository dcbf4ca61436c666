#pragma once
// The dump's whole physical address space as one stream: file offset =
// physical address, holes read as zeros.

#include "vfs/vfs.hpp"

#include <cstdint>

namespace orvik {

class PhysicalLayer;

class PhysRawStream : public StreamReader {
public:
    // The layer is not owned and must outlive the stream.
    explicit PhysRawStream(const PhysicalLayer& layer) : layer_(&layer) {}

    // The layer's max_address() (one past the highest physical address).
    std::uint64_t size() const override;
    // Zero-fills the buffer, lets the layer copy what the dump backs and
    // returns min(length, size() - offset); 0 at or past the end. Holes count
    // as delivered bytes: only the end of the address space shortens a read.
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    // The ranges the dump stores (captured ranges less the holes of a
    // sparse dump file), merged: the rest of the space reads as zeros.
    DataExtents data_extents() const override;

private:
    const PhysicalLayer* layer_;
};

} // namespace orvik
