#include "symbols/btf_probe.hpp"

#include "base/byte_order.hpp"
#include "symbols/btf_format.hpp"

#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/physical_scan.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::linux {
namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::uint32_t kMinHeaderLen = 24;
constexpr std::uint32_t kMaxHeaderLen = 256;
constexpr std::uint64_t kMinBlob = 1024;
constexpr std::uint64_t kMaxBlob = 64ULL << 20;

// The blob described by the 24 header bytes at `h`, or nothing when the
// header is implausible. `max` is one past the highest physical address.
std::optional<BtfInfo> check_btf_header(const std::uint8_t* h, std::uint64_t pa, std::uint64_t max)
{
    if ((h[0] | h[1] << 8) != btf::kMagic || h[2] != 1)
        return std::nullopt;
    const std::uint32_t hdr_len = le32(h + 4);
    const std::uint64_t type_off = le32(h + 8), type_len = le32(h + 12);
    const std::uint64_t str_off = le32(h + 16), str_len = le32(h + 20);
    if (hdr_len < kMinHeaderLen || hdr_len > kMaxHeaderLen)
        return std::nullopt;
    const std::uint64_t size = hdr_len + std::max(type_off + type_len, str_off + str_len);
    if (size < kMinBlob || size > kMaxBlob || type_len == 0 || str_len == 0)
        return std::nullopt;
    if (pa > max || size > max - pa)
        return std::nullopt;
    return BtfInfo{pa, size, 0x10000U | h[3]};
}

// The first and last bytes of the blob's string section are NUL.
bool string_section_well_formed(const PhysicalLayer& layer, const BtfInfo& info)
{
    std::uint8_t h[kHeaderSize];
    if (layer.read(info.pa, h, kHeaderSize) != kHeaderSize)
        return false;
    const std::uint64_t start = info.pa + le32(h + 4) + le32(h + 16);
    const std::uint64_t len = le32(h + 20);
    std::uint8_t first = 1, last = 1;
    return len != 0 && layer.read(start, &first, 1) == 1 && layer.read(start + len - 1, &last, 1) == 1 &&
           first == 0 && last == 0;
}

} // namespace

std::vector<BtfInfo> probe_btf_all(const PhysicalLayer& layer)
{
    std::vector<BtfInfo> found;
    const std::uint64_t max = layer.max_address();
    if (max == 0)
        return found;
    // Magic and version 1: bytes 9F EB 01.
    static constexpr char kSignature[] = "\x9F\xEB\x01";
    scan_physical_pattern(layer, std::string_view(kSignature, 3), kHeaderSize,
                          [&](std::uint64_t pa, std::span<const std::uint8_t> bytes) {
                              if (bytes.size() < kHeaderSize)
                                  return;
                              if (auto info = check_btf_header(bytes.data(), pa, max))
                                  found.push_back(*info);
                          });
    // Largest first. Among blobs of equal size (a stale copy of the kernel's
    // blob whose header survived is common) those whose string section is
    // well formed, starting and ending with a NUL as the kernel requires,
    // come first; then ascending address.
    std::vector<std::pair<BtfInfo, bool>> ranked;
    ranked.reserve(found.size());
    for (const auto& info : found)
        ranked.emplace_back(info, string_section_well_formed(layer, info));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first.size != b.first.size)
            return a.first.size > b.first.size;
        return a.second && !b.second;
    });
    for (std::size_t i = 0; i < found.size(); ++i)
        found[i] = ranked[i].first;
    if (!found.empty())
        log::info("BTF scan: {} blob(s) found; largest = {} bytes @ PA {:#x}", found.size(),
                  found.front().size, found.front().pa);
    return found;
}

std::optional<BtfInfo> probe_btf(const PhysicalLayer& layer)
{
    auto all = probe_btf_all(layer);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::vector<std::uint8_t> read_btf(const PhysicalLayer& layer, const BtfInfo& info)
{
    // The size was bounded when the blob was found; a caller-made BtfInfo
    // is held to the same limit.
    if (info.size == 0 || info.size > kMaxBlob)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.size), 0);
    const std::uint64_t got = layer.read(info.pa, bytes.data(), bytes.size());
    if (got < bytes.size())
        bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

} // namespace orvik::linux
