#include "base/json_text.hpp"

#include "base/base64.hpp"
#include "base/shown_name.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvik {

namespace {

using nlohmann::json;

bool is_invalid_text(const json& value)
{
    return value.is_string() && !is_utf8(value.get_ref<const std::string&>());
}

// True when a string anywhere in `value` is not well-formed UTF-8.
bool holds_invalid_text(const json& value)
{
    if (value.is_string())
        return is_invalid_text(value);
    if (value.is_structured())
        for (const json& element : value)
            if (holds_invalid_text(element))
                return true;
    return false;
}

json raw_bytes_of(const json& text) { return encode_base64(text.get_ref<const std::string&>()); }

// Adds the "_base64" sibling of every member that is, or is an array
// holding, text that is not well-formed UTF-8.
void add_raw_bytes(json& value)
{
    if (value.is_array()) {
        for (json& element : value)
            add_raw_bytes(element);
        return;
    }
    if (!value.is_object())
        return;
    json siblings = json::object();
    for (auto& [key, member] : value.items()) {
        if (is_invalid_text(member)) {
            siblings[key + std::string(kRawBytesSuffix)] = raw_bytes_of(member);
        } else if (member.is_array() &&
                   std::any_of(member.begin(), member.end(), [](const json& e) { return is_invalid_text(e); })) {
            json raw = json::array();
            for (const json& element : member)
                raw.push_back(is_invalid_text(element) ? raw_bytes_of(element) : json(nullptr));
            siblings[key + std::string(kRawBytesSuffix)] = std::move(raw);
        }
        add_raw_bytes(member);
    }
    for (auto& [key, raw] : siblings.items())
        if (!value.contains(key))
            value[key] = std::move(raw);
}

// JSON text in which DEL and every code point a text report escapes
// (shown_name: C1 controls, bidirectional overrides, invisible characters)
// are written as \uXXXX escapes (a surrogate pair above U+FFFF): a reader
// decodes the same text, and the file stays safe to show on a terminal.
// The serialiser's output is well-formed UTF-8, and such characters occur
// only inside strings.
std::string safe_to_show(std::string text)
{
    const auto plain = [](std::string_view t) {
        return std::none_of(t.begin(), t.end(), [](char c) { return c == 0x7f || (c & 0x80) != 0; });
    };
    if (plain(text))
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b == 0x7f)
                out += "\\u007f";
            else
                out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence_length(text, i, cp);
        if (n == 0) { // not produced by the serialiser; kept as it is
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (!is_hidden_code_point(cp))
            out.append(text, i, n);
        else if (cp <= 0xffff)
            out += fmt::format("\\u{:04x}", cp);
        else
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + ((cp - 0x10000) >> 10), 0xdc00 + ((cp - 0x10000) & 0x3ff));
        i += n;
    }
    return out;
}

std::string dump_text(const json& value)
{
    return safe_to_show(value.dump(2, ' ', false, json::error_handler_t::replace));
}

} // namespace

std::string dump_json(const json& value)
{
    std::string text;
    if (holds_invalid_text(value)) {
        json annotated = value;
        add_raw_bytes(annotated);
        text = dump_text(annotated);
    } else {
        text = dump_text(value);
    }
    text.push_back('\n');
    return text;
}

std::string json_quote(std::string_view text)
{
    return safe_to_show(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string json_member(std::string_view key, std::string_view text)
{
    std::string out = json_quote(key) + ":" + json_quote(text);
    if (!is_utf8(text))
        out += "," + json_quote(std::string(key) + std::string(kRawBytesSuffix)) + ":" +
               json_quote(encode_base64(text));
    return out;
}

} // namespace orvik
