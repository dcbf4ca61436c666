#include "vfs/phys_raw_stream.hpp"

#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstring>

namespace orvik {

std::uint64_t PhysRawStream::size() const { return layer_->max_address(); }

std::uint64_t PhysRawStream::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    if (length != 0)
        std::memset(buffer, 0, length);
    const std::uint64_t total = layer_->max_address();
    if (offset >= total)
        return 0;
    const std::uint64_t count = std::min(length, total - offset);
    // The layer zero-fills what the dump does not back; how much it backed
    // does not matter here. Only the part below the end is asked for.
    layer_->read(offset, buffer, count);
    return count;
}

} // namespace orvik
