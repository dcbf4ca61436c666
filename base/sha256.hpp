#pragma once
// SHA-256 (FIPS 180-4) over bytes, for keys such as the banner cache key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// Incremental hasher: update() any number of times, then digest() once.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Finishes the hash; the object must not be updated afterwards.
    Digest digest();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

Sha256::Digest sha256(const void* data, std::size_t size);
// The digest of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);
std::string to_hex(const Sha256::Digest& digest);

} // namespace orvik
