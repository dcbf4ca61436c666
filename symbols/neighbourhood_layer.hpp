#pragma once
// A view of a physical layer limited to a few address intervals, for
// searching the kernel image's neighbourhood before the whole dump.

#include "memory/physical_layer.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orvik {

// The layer seen through `intervals` ([start, end) pairs, any order,
// overlaps allowed): bytes outside them read as zeros and do not count as
// read; ranges() and stored_ranges() are the layer's own, clipped to them.
// `base` must outlive the view.
std::unique_ptr<PhysicalLayer> make_neighbourhood_layer(
    const PhysicalLayer& base, std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals);

// The 2 MiB-aligned interval from `radius` below `pa` to `radius` above it,
// clipped to [0, 2^64).
std::pair<std::uint64_t, std::uint64_t> neighbourhood_of(std::uint64_t pa, std::uint64_t radius);

} // namespace orvik
