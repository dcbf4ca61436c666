// Not yet written: the opener reports the format as unsupported.
#include "base/error.hpp"
#include "memory/physical_layer.hpp"

namespace orvik {
std::unique_ptr<PhysicalLayer> open_kdump_physical(std::unique_ptr<MemorySource>)
{
    throw_error("kdump: format not supported yet");
}
} // namespace orvik
