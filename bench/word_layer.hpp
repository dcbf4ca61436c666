#pragma once
// A dump with 8-byte words laid over it and past its end, for benchmarks
// that craft kernel structures (lists of fake tasks, css_sets, super blocks,
// mounts) in memory the kernel's direct map reaches. Only the words set are
// stored: the memory past the dump reads as zeros.

#include "memory/physical_layer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

class WordLayer : public orvik::PhysicalLayer {
public:
    WordLayer(const orvik::PhysicalLayer& base, std::uint64_t end) : base_(base), end_(end) {}
    void set(std::uint64_t pa, std::uint64_t value) { words_[pa] = value; }
    void set32(std::uint64_t pa, std::uint32_t value)
    {
        std::uint64_t& word = words_[pa & ~std::uint64_t{7}];
        const unsigned shift = static_cast<unsigned>(pa & 7) * 8;
        word = (word & ~(std::uint64_t{0xffffffff} << shift)) | (std::uint64_t{value} << shift);
    }
    // A list_head at `pa` pointing at itself (an empty list).
    void empty_list(std::uint64_t pa, std::uint64_t va)
    {
        set(pa, va);
        set(pa + 8, va);
    }
    std::uint64_t max_address() const override { return end_; }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        if (address >= end_)
            return 0;
        length = std::min(length, end_ - address);
        if (address < base_.max_address())
            base_.read(address, out, std::min(length, base_.max_address() - address));
        for (std::uint64_t word = address & ~std::uint64_t{7}; word < address + length; word += 8) {
            const auto it = words_.find(word);
            if (it == words_.end())
                continue;
            for (std::uint64_t i = 0; i < 8; ++i)
                if (word + i >= address && word + i < address + length)
                    out[word + i - address] = static_cast<std::uint8_t>(it->second >> (8 * i));
        }
        return length;
    }
    const std::string& format_name() const override { return base_.format_name(); }
    const std::string& source_name() const override { return base_.source_name(); }
    std::vector<Range> ranges() const override
    {
        std::vector<Range> out = base_.ranges();
        out.push_back({base_.max_address(), end_ - base_.max_address()});
        return out;
    }

private:
    const orvik::PhysicalLayer& base_;
    std::uint64_t end_;
    std::unordered_map<std::uint64_t, std::uint64_t> words_;
};

// The first page-aligned (1 MiB) physical address past the dump's end.
inline std::uint64_t past_end(const orvik::PhysicalLayer& layer)
{
    return (layer.max_address() + 0xfffff) & ~std::uint64_t{0xfffff};
}

} // namespace bench
