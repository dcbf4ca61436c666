#pragma once
// The content of a generated file.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace orvik
