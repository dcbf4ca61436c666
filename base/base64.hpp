#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding) for byte strings kept
// inside JSON documents.

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The padded base64 text of `bytes`.
std::string encode_base64(std::string_view bytes);

// The bytes of a padded base64 text; empty optional when the text is not
// base64 (wrong length, a character outside the alphabet, misplaced
// padding). Blanks are not accepted.
std::optional<std::string> decode_base64(std::string_view text);

} // namespace orvik
