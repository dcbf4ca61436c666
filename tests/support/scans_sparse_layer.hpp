#pragma once
// A sparse physical address space for the whole-dump scan tests: a few
// captured segments placed anywhere below `max_address`, everything else
// uncaptured (reads as zero, not counted). Counts the bytes asked for, so a
// test can tell that a scan skipped the gaps.
//
//   tarvelin::test::SparseLayer mem(64ULL << 30);
//   mem.capture(0x1000000, 8 << 20);           // zeroed, captured
//   mem.put(0x13ffffa, "Linux version 6.1 ");  // bytes into a captured segment

#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::test {

class SparseLayer : public orvik::PhysicalLayer {
public:
    explicit SparseLayer(std::uint64_t max_address, bool list_ranges = true)
        : max_(max_address), list_ranges_(list_ranges) {}

    // Adds a zeroed captured segment; it must not overlap another.
    void capture(std::uint64_t start, std::uint64_t length)
    {
        if (length == 0 || start > max_ || length > max_ - start)
            throw std::out_of_range("SparseLayer::capture outside the address space");
        auto next = segments_.lower_bound(start);
        if (next != segments_.end() && next->first < start + length)
            throw std::logic_error("SparseLayer::capture overlaps");
        if (next != segments_.begin() && std::prev(next)->first + std::prev(next)->second.size() > start)
            throw std::logic_error("SparseLayer::capture overlaps");
        segments_.emplace(start, std::vector<std::uint8_t>(length, 0));
    }

    // Writes bytes that lie wholly inside one captured segment.
    void put(std::uint64_t address, const void* data, std::size_t length)
    {
        auto it = segments_.upper_bound(address);
        if (it == segments_.begin())
            throw std::out_of_range("SparseLayer::put outside captured memory");
        --it;
        auto& bytes = it->second;
        const std::uint64_t off = address - it->first;
        if (off > bytes.size() || length > bytes.size() - off)
            throw std::out_of_range("SparseLayer::put outside captured memory");
        std::memcpy(bytes.data() + off, data, length);
    }
    void put(std::uint64_t address, std::string_view text) { put(address, text.data(), text.size()); }
    void put(std::uint64_t address, const std::vector<std::uint8_t>& data)
    {
        put(address, data.data(), data.size());
    }

    std::uint64_t bytes_requested() const { return requested_; }

    std::uint64_t max_address() const override { return max_; }
    const std::string& format_name() const override { return format_; }
    const std::string& source_name() const override { return source_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        requested_ += length;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        const std::uint64_t end = length > UINT64_MAX - address ? UINT64_MAX : address + length;
        std::uint64_t backed = 0;
        for (const auto& [start, bytes] : segments_) {
            const std::uint64_t seg_end = start + bytes.size();
            const std::uint64_t lo = std::max(start, address);
            const std::uint64_t hi = std::min({seg_end, end, max_});
            if (lo >= hi)
                continue;
            std::memcpy(out + (lo - address), bytes.data() + (lo - start), hi - lo);
            backed += hi - lo;
        }
        return backed;
    }

    std::vector<Range> ranges() const override
    {
        std::vector<Range> out;
        if (!list_ranges_)
            return out;
        for (const auto& [start, bytes] : segments_)
            out.push_back({start, bytes.size()});
        return out;
    }

private:
    std::uint64_t max_;
    bool list_ranges_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> segments_;
    mutable std::uint64_t requested_ = 0; // tests read it from one thread
    std::string format_ = "sparse";
    std::string source_ = "sparse-test-layer";
};

} // namespace tarvelin::test
