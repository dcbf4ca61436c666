#pragma once
// A BTF blob written type by type, for the conversion tests and the fuzz
// seeds.

#include "symbols/btf_format.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::test {

using namespace orvik::btf;

struct MemberSpec {
    std::string name; // empty: unnamed
    std::uint32_t type = 0;
    std::uint32_t bit_offset = 0;
    std::uint32_t bitfield_size = 0;
};

// Writes a BTF blob type by type; ids are handed out in order from 1.
class BtfBuilder {
public:
    BtfBuilder() { strings_.push_back('\0'); }

    std::uint32_t str(std::string_view text)
    {
        if (text.empty())
            return 0;
        const auto offset = static_cast<std::uint32_t>(strings_.size());
        strings_.insert(strings_.end(), text.begin(), text.end());
        strings_.push_back('\0');
        return offset;
    }

    // One raw record: the 12-byte header and its data words.
    std::uint32_t raw(std::uint32_t name_off, std::uint32_t kind, std::uint32_t vlen, bool kflag,
                      std::uint32_t size_or_type, std::initializer_list<std::uint32_t> data = {})
    {
        put(name_off);
        put((kflag ? 0x80000000u : 0u) | (kind << 24) | (vlen & 0xFFFF));
        put(size_or_type);
        for (std::uint32_t word : data)
            put(word);
        return next_id_++;
    }
    std::uint32_t raw_words(const std::vector<std::uint32_t>& words)
    {
        for (std::uint32_t word : words)
            put(word);
        return next_id_++;
    }

    std::uint32_t integer(std::string_view name, std::uint32_t size, std::uint32_t encoding)
    {
        return raw(str(name), kInt, 0, false, size, {(encoding << 24) | (size * 8)});
    }
    std::uint32_t floating(std::string_view name, std::uint32_t size)
    {
        return raw(str(name), kFloat, 0, false, size);
    }
    std::uint32_t ptr(std::uint32_t type) { return raw(0, kPtr, 0, false, type); }
    std::uint32_t array(std::uint32_t element, std::uint32_t count)
    {
        return raw(0, kArray, 0, false, 0, {element, 0, count});
    }
    std::uint32_t typedef_(std::string_view name, std::uint32_t type)
    {
        return raw(str(name), kTypedef, 0, false, type);
    }
    std::uint32_t qualifier(std::uint32_t kind, std::uint32_t type)
    {
        return raw(0, kind, 0, false, type);
    }
    std::uint32_t fwd(std::string_view name, bool is_union)
    {
        return raw(str(name), kFwd, 0, is_union, 0);
    }
    std::uint32_t aggregate(std::uint32_t kind, std::string_view name, std::uint32_t size,
                            const std::vector<MemberSpec>& members)
    {
        bool bitfields = false;
        for (const auto& m : members)
            bitfields = bitfields || m.bitfield_size != 0;
        const std::uint32_t name_off = str(name);
        std::vector<std::uint32_t> words = {
            name_off, (bitfields ? 0x80000000u : 0u) | (kind << 24) | std::uint32_t(members.size()),
            size};
        for (const auto& m : members) {
            words.push_back(str(m.name));
            words.push_back(m.type);
            words.push_back(bitfields ? (m.bitfield_size << 24) | m.bit_offset : m.bit_offset);
        }
        return raw_words(words);
    }
    std::uint32_t structure(std::string_view name, std::uint32_t size,
                            const std::vector<MemberSpec>& members)
    {
        return aggregate(kStruct, name, size, members);
    }
    std::uint32_t union_(std::string_view name, std::uint32_t size,
                         const std::vector<MemberSpec>& members)
    {
        return aggregate(kUnion, name, size, members);
    }
    std::uint32_t enumeration(std::string_view name, std::uint32_t size,
                              const std::vector<std::pair<std::string, std::uint32_t>>& values)
    {
        std::vector<std::uint32_t> words = {str(name), (kEnum << 24) | std::uint32_t(values.size()),
                                            size};
        for (const auto& [n, v] : values) {
            words.push_back(str(n));
            words.push_back(v);
        }
        return raw_words(words);
    }
    std::uint32_t enum64(std::string_view name, std::uint32_t size,
                         const std::vector<std::pair<std::string, std::uint64_t>>& values)
    {
        std::vector<std::uint32_t> words = {
            str(name), (kEnum64 << 24) | std::uint32_t(values.size()), size};
        for (const auto& [n, v] : values) {
            words.push_back(str(n));
            words.push_back(static_cast<std::uint32_t>(v));
            words.push_back(static_cast<std::uint32_t>(v >> 32));
        }
        return raw_words(words);
    }

    // Enough plain types that the plausibility gate lets the blob through.
    void pad_for_gate(std::size_t ints = 5, std::size_t structs = 100)
    {
        std::uint32_t last = 0;
        for (std::size_t i = 0; i < ints; ++i)
            last = integer(fmt::format("pad_int_{}", i), 4, 0);
        for (std::size_t i = 0; i < structs; ++i)
            structure(fmt::format("pad_struct_{}", i), 4, {{"v", last, 0}});
    }

    std::vector<std::uint8_t> blob(std::uint32_t hdr_len = 24) const
    {
        std::vector<std::uint8_t> out(hdr_len, 0);
        auto set32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        out[0] = 0x9F;
        out[1] = 0xEB;
        out[2] = 1;
        set32(4, hdr_len);
        set32(8, 0);
        set32(12, static_cast<std::uint32_t>(types_.size()));
        set32(16, static_cast<std::uint32_t>(types_.size()));
        set32(20, static_cast<std::uint32_t>(strings_.size()));
        out.insert(out.end(), types_.begin(), types_.end());
        out.insert(out.end(), strings_.begin(), strings_.end());
        return out;
    }

    std::size_t type_bytes() const { return types_.size(); }
    std::uint32_t next_id() const { return next_id_; }

private:
    void put(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            types_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    std::vector<std::uint8_t> types_;
    std::vector<char> strings_;
    std::uint32_t next_id_ = 1;
};

} // namespace tarvelin::test
