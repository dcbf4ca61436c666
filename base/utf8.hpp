#pragma once
// UTF-8 decoding of text read from a dump.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvik {

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (a lead
// byte of 0x80 or above), with its code point in `cp`; 0 when the sequence is
// malformed, overlong, a surrogate, above U+10FFFF or cut by the end of `s`.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::uint32_t& cp);

// True when every byte of `s` belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view s);

} // namespace orvik
