// Not yet written: the opener reports the format as unsupported.
#include "base/error.hpp"
#include "memory/physical_layer.hpp"

namespace orvik {
std::unique_ptr<PhysicalLayer> open_lime_physical(std::unique_ptr<MemorySource>)
{
    throw_error("lime: format not supported yet");
}
} // namespace orvik
