#pragma once
// The program's one way of writing JSON text: a whole document (dump_json)
// and a single member or string literal for writers that assemble their own
// lines (json_member, json_quote). All escape quotes, backslashes and
// control bytes, keep valid UTF-8 and never fail on bad text.
//
// A JSON string carries the dump's bytes as they are: a name read from the
// dump goes in raw (raw_name_of_shown undoes the text reports' escapes),
// never in the escaped form a text report shows. JSON strings are Unicode,
// so bytes that are not well-formed UTF-8 follow one stated, reversible
// rule: the string itself holds the text with each invalid sequence
// replaced by U+FFFD, and a sibling member named after it with "_base64"
// appended ("comm" -> "comm_base64") holds the exact bytes in padded base64
// (RFC 4648). A string member that is valid UTF-8 has no sibling. For an
// array of strings, the sibling is an array of the same length holding the
// base64 of each invalid element and null for each valid one. A reader gets
// the dump's bytes back as: the "_base64" sibling decoded when present, else
// the string's UTF-8. Fields that are a report's sentences (an indicator's
// summary or evidence) are that report's text, names shown as it shows
// them.
//
// Characters a terminal would obey or hide (DEL, C1 controls, bidirectional
// overrides, invisible characters: those shown_name escapes) are written as
// JSON's own \uXXXX escapes: a reader decodes the same text, and the file
// is safe to show as it stands.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvik {

// The suffix of the member holding the raw bytes of a string member that
// is not well-formed UTF-8.
inline constexpr std::string_view kRawBytesSuffix = "_base64";

// The value with two-space indentation, members in ascending byte order of
// their keys, non-ASCII text as UTF-8 with each invalid sequence replaced by
// U+FFFD (and the raw bytes beside it, as above), and one final LF.
std::string dump_json(const nlohmann::json& value);

// One text as a JSON string literal, as dump_json prints it: quotes and
// backslashes escaped, control bytes as \b \f \n \r \t or \u00XX, invalid
// UTF-8 replaced (use json_member to keep its bytes).
std::string json_quote(std::string_view text);

// One object member, "key":"text", followed, when the text is not
// well-formed UTF-8, by ,"key_base64":"<its bytes>".
std::string json_member(std::string_view key, std::string_view text);

} // namespace orvik
