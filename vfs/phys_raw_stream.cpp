#include "vfs/phys_raw_stream.hpp"

#include "memory/physical_layer.hpp"
#include "symbols/physical_scan.hpp"

#include <algorithm>
#include <cstring>

namespace orvik {

std::uint64_t PhysRawStream::size() const { return layer_->max_address(); }

DataExtents PhysRawStream::data_extents() const
{
    std::vector<DataExtent> out;
    for (const auto& [begin, end] : stored_scan_ranges(*layer_))
        out.push_back({begin, end - begin});
    return out;
}

std::uint64_t PhysRawStream::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    const std::uint64_t total = layer_->max_address();
    const std::uint64_t count = offset < total ? std::min(length, total - offset) : 0;
    // The layer zero-fills what the dump does not back; how much it backed
    // does not matter here. Only the part below the end is asked for, and
    // only the rest of the buffer is cleared here.
    if (count != 0)
        layer_->read(offset, buffer, count);
    if (length > count)
        std::memset(static_cast<std::uint8_t*>(buffer) + count, 0, length - count);
    return count;
}

} // namespace orvik
