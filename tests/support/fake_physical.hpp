#pragma once
// A small in-memory physical address space for tests: a byte vector from
// address 0, with optional gaps that the "dump" does not back (they read as
// zero and do not count), and a count of the reads made through it.
//
//   tarvelin::test::FakePhysical mem(64 * 1024 * 1024);
//   mem.write_u64(0x1000, 0x2003);
//   mem.add_gap(0x200000, 0x1000);

#include "memory/physical_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelin::test {

class FakePhysical : public orvik::PhysicalLayer {
public:
    explicit FakePhysical(std::uint64_t size) : bytes_(size, 0) {}

    // Marks [start, start + length) as not captured.
    void add_gap(std::uint64_t start, std::uint64_t length)
    {
        std::uint64_t end = start + length;
        auto it = gaps_.upper_bound(start);
        if (it != gaps_.begin() && std::prev(it)->second >= start)
            --it;
        while (it != gaps_.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = gaps_.erase(it);
        }
        gaps_.emplace(start, end);
    }

    void write(std::uint64_t address, const void* data, std::size_t length)
    {
        if (address > bytes_.size() || length > bytes_.size() - address)
            throw std::out_of_range("FakePhysical::write beyond the end");
        std::memcpy(bytes_.data() + address, data, length);
    }

    void write_u64(std::uint64_t address, std::uint64_t value) { write(address, &value, 8); }

    void fill(std::uint64_t address, std::uint8_t value, std::size_t length)
    {
        if (address > bytes_.size() || length > bytes_.size() - address)
            throw std::out_of_range("FakePhysical::fill beyond the end");
        std::memset(bytes_.data() + address, value, length);
    }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

    // Number of read() calls so far (thread-safe).
    std::uint64_t reads() const { return reads_.load(); }

    std::uint64_t max_address() const override { return bytes_.size(); }
    const std::string& format_name() const override { return format_name_; }
    const std::string& source_name() const override { return source_name_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        reads_.fetch_add(1);
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        const std::uint64_t size = bytes_.size();
        if (address >= size)
            return 0;
        const std::uint64_t end = address + std::min(length, size - address);
        std::memcpy(out, bytes_.data() + address, end - address);
        std::uint64_t backed = end - address;
        for (const auto& [gap_start, gap_end] : gaps_) {
            const std::uint64_t lo = std::max(gap_start, address);
            const std::uint64_t hi = std::min(gap_end, end);
            if (lo < hi) {
                std::memset(out + (lo - address), 0, hi - lo);
                backed -= hi - lo;
            }
        }
        return backed;
    }

    std::vector<Range> ranges() const override
    {
        std::vector<Range> result;
        std::uint64_t at = 0;
        for (const auto& [gap_start, gap_end] : gaps_) {
            const std::uint64_t stop = std::min<std::uint64_t>(gap_start, bytes_.size());
            if (stop > at)
                result.push_back({at, stop - at});
            at = std::max(at, gap_end);
        }
        if (at < bytes_.size())
            result.push_back({at, bytes_.size() - at});
        return result;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::map<std::uint64_t, std::uint64_t> gaps_; // start -> end, disjoint
    mutable std::atomic<std::uint64_t> reads_{0};
    std::string format_name_ = "fake";
    std::string source_name_ = "fake-physical";
};

} // namespace tarvelin::test
