#pragma once
// The program's one way of writing JSON text: a whole document (dump_json)
// and a single string literal for writers that assemble their own lines
// (json_quote). Both escape quotes, backslashes and control bytes, keep
// valid UTF-8 and replace each invalid sequence by U+FFFD; neither fails on
// bad text.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvik {

// The value with two-space indentation, members in ascending byte order of
// their keys, non-ASCII text as UTF-8 with each invalid sequence replaced by
// U+FFFD, and one final LF.
std::string dump_json(const nlohmann::json& value);

// One text as a JSON string literal, as dump_json prints it: quotes and
// backslashes escaped, control bytes as \b \f \n \r \t or \u00XX.
std::string json_quote(std::string_view text);

} // namespace orvik
