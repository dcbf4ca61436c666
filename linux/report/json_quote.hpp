#pragma once
// One text as a JSON string literal, as the JSON writer prints it: quotes
// and backslashes escaped, control bytes as \b \f \n \r \t or \u00XX, valid
// UTF-8 unchanged and each invalid sequence replaced by U+FFFD.

#include <string>
#include <string_view>

namespace orvik::linux {

std::string json_quote(std::string_view text);

} // namespace orvik::linux
