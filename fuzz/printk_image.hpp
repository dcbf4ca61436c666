#pragma once
// A printk ring buffer in one flat stretch of kernel memory, for the kernel
// log target and its seeds: the ISF of a 6.1 kernel's printk types, a reader
// that maps the stretch at a fixed kernel address, and a small well-formed
// ring to start from.
//
// Layout of the stretch (offsets from kBase): the `prb` pointer at 0, the
// printk_ringbuffer at 8, then the descriptors, the infos and the text ring.

#include "symbols/isf_symbols.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvelin::fuzz {

inline constexpr std::uint64_t kBase = 0xffff888001000000ULL; // where the stretch lies; also `prb`
inline constexpr std::uint64_t kRbSize = 88;
inline constexpr std::uint64_t kTextDataRing = 48;
inline constexpr std::uint64_t kDescSize = 24;
inline constexpr std::uint64_t kInfoSize = 88;

inline std::unique_ptr<orvik::IsfSymbols> printk_isf()
{
    auto isf = std::make_unique<orvik::IsfSymbols>();
    auto add = [&](const char* type, std::uint64_t size, std::vector<std::pair<const char*, std::uint64_t>> fields) {
        orvik::TypeInfo info;
        info.kind = "struct";
        info.size = size;
        for (const auto& [name, offset] : fields)
            info.fields[name] = orvik::FieldInfo{offset, "", ""};
        isf->types[type] = std::move(info);
    };
    add("printk_ringbuffer", kRbSize, {{"desc_ring", 0}, {"text_data_ring", kTextDataRing}, {"fail", 80}});
    add("prb_desc_ring", 48,
        {{"count_bits", 0}, {"descs", 8}, {"infos", 16}, {"head_id", 24}, {"tail_id", 32}, {"last_finalized_id", 40}});
    add("prb_data_ring", 32, {{"size_bits", 0}, {"data", 8}, {"head_lpos", 16}, {"tail_lpos", 24}});
    add("prb_desc", kDescSize, {{"state_var", 0}, {"text_blk_lpos", 8}});
    add("prb_data_blk_lpos", 16, {{"begin", 0}, {"next", 8}});
    add("printk_info", kInfoSize,
        {{"seq", 0}, {"ts_nsec", 8}, {"text_len", 16}, {"facility", 18}, {"flags", 19}, {"caller_id", 20}});
    isf->symbols["prb"] = orvik::SymbolInfo{kBase, ""};
    return isf;
}

// Reads of the stretch at kBase; false for anything outside it.
inline bool read_image(const std::vector<std::uint8_t>& image, std::uint64_t va, void* buffer, std::uint64_t length)
{
    std::memset(buffer, 0, length);
    if (va < kBase || va - kBase > image.size() || length > image.size() - (va - kBase))
        return false;
    std::memcpy(buffer, image.data() + (va - kBase), length);
    return true;
}

// A ring of 4 descriptors and a 256-byte text ring holding `texts` as
// finalized records (each text at most 100 bytes; at most 3 of them).
inline std::vector<std::uint8_t> printk_seed(const std::vector<std::string>& texts)
{
    constexpr std::uint32_t count_bits = 2, size_bits = 8;
    constexpr std::uint64_t rb = 8, descs = rb + kRbSize, infos = descs + 4 * kDescSize,
                            data = infos + 4 * kInfoSize, end = data + (1u << size_bits);
    std::vector<std::uint8_t> image(end, 0);
    auto put = [&](std::uint64_t at, auto value) { std::memcpy(image.data() + at, &value, sizeof value); };
    put(0, kBase + rb);
    put(rb + 0, count_bits);
    put(rb + 8, kBase + descs);
    put(rb + 16, kBase + infos);
    put(rb + kTextDataRing, size_bits);
    put(rb + kTextDataRing + 8, kBase + data);
    const std::uint64_t mask = (1ULL << 62) - 1;
    // As at boot: head and tail name a reusable descriptor before id 0.
    std::uint64_t head = mask, tail = mask;
    put(descs + 3 * kDescSize, (3ULL << 62) | mask);
    put(descs + 3 * kDescSize + 8, std::uint64_t(1));
    put(descs + 3 * kDescSize + 16, std::uint64_t(1));
    std::uint64_t lpos = 0;
    for (std::uint64_t id = 0; id < texts.size() && id < 3; ++id) {
        const std::string& text = texts[id];
        const std::uint64_t size = (8 + text.size() + 7) & ~7ULL;
        put(data + lpos, id);
        std::memcpy(image.data() + data + lpos + 8, text.data(), text.size());
        put(descs + id * kDescSize, (2ULL << 62) | id); // finalized
        put(descs + id * kDescSize + 8, lpos);
        put(descs + id * kDescSize + 16, lpos + size);
        put(infos + id * kInfoSize, id);                                   // seq
        put(infos + id * kInfoSize + 8, std::uint64_t(1'500'000'000) * (id + 1)); // ts_nsec
        put(infos + id * kInfoSize + 16, static_cast<std::uint16_t>(text.size()));
        put(infos + id * kInfoSize + 19, static_cast<std::uint8_t>(6 << 5));
        lpos += size;
        head = id;
        if (id == 0)
            tail = 0;
    }
    put(rb + 24, head);
    put(rb + 32, tail);
    put(rb + kTextDataRing + 16, lpos);
    return image;
}

} // namespace tarvelin::fuzz
