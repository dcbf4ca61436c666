#pragma once
// Finding BPF Type Format blobs in the dump's physical memory by their
// headers, and reading one.

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik {
class PhysicalLayer;
}

namespace orvik::linux {

struct BtfInfo {
    std::uint64_t pa = 0;      // physical address of the header's first byte
    std::uint64_t size = 0;    // hdr_len + max(type_off + type_len, str_off + str_len)
    std::uint32_t version = 0; // 0x10000 | the header's flags byte
};

// Every plausible blob, largest first. Empty when there is none.
std::vector<BtfInfo> probe_btf_all(const PhysicalLayer& layer);

// The largest blob of a fresh scan, or nothing.
std::optional<BtfInfo> probe_btf(const PhysicalLayer& layer);

// The blob's bytes: `size` of them at `pa`, shortened to what the layer backs.
std::vector<std::uint8_t> read_btf(const PhysicalLayer& layer, const BtfInfo& info);

} // namespace orvik::linux
