#include "base/shown_name.hpp"
#include "base/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace orvik {

// Code points above U+007F that are not shown as they are: they are
// invisible, change the direction or layout of the text around them, or are
// no characters at all.
bool is_hidden_code_point(std::uint32_t cp)
{
    if (cp >= 0x80 && cp <= 0x9f) // C1 controls
        return true;
    if ((cp & 0xfffe) == 0xfffe) // U+xxFFFE and U+xxFFFF non-characters
        return true;
    if (cp >= 0xfdd0 && cp <= 0xfdef) // non-characters
        return true;
    switch (cp) {
    case 0x00ad: // soft hyphen
    case 0x061c: // Arabic letter mark
    case 0x180e: // Mongolian vowel separator
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
    case 0xfeff: // zero-width no-break space (byte-order mark)
        return true;
    default: break;
    }
    if (cp >= 0x200b && cp <= 0x200f) // zero-width space/joiners, LRM, RLM
        return true;
    if (cp >= 0x202a && cp <= 0x202e) // embeddings and overrides (LRE..RLO)
        return true;
    if (cp >= 0x2060 && cp <= 0x206f) // word joiner, invisible operators, isolates
        return true;
    if (cp >= 0xfff9 && cp <= 0xfffb) // interlinear annotation
        return true;
    if (cp >= 0xe0000 && cp <= 0xe007f) // tag characters
        return true;
    return false;
}

namespace {

void append_byte_escape(std::string& out, unsigned char byte)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
    out += buffer;
}

void append_code_point_escape(std::string& out, std::uint32_t cp)
{
    char buffer[16];
    if (cp <= 0xffff)
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
    out += buffer;
}

// How append_shown treats the two characters that are readable but not
// always kept.
enum class Keep {
    Name,      // a backslash doubled
    Line,      // a backslash doubled, TAB kept
    Component, // a backslash doubled, "/" escaped
    Guard,     // a backslash kept as it is
};

// Appends `raw` to `out` with the escapes of shown_name, as `keep` says.
// Returns whether anything unreadable was escaped (a doubled backslash does
// not count).
bool append_shown(std::string& out, std::string_view raw, Keep keep)
{
    const bool slash = keep == Keep::Component;
    bool escaped = false;
    for (std::size_t i = 0; i < raw.size();) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b < 0x80) {
            if (b == '\\' && keep != Keep::Guard) {
                // Doubled, so that a name holding the text "\x0a" never
                // reads as an escaped line feed. The name stays readable.
                out += "\\\\";
            } else if ((b < 0x20 && !(b == '\t' && keep == Keep::Line)) || b == 0x7f || (slash && b == '/')) {
                append_byte_escape(out, b);
                escaped = true;
            } else {
                out.push_back(static_cast<char>(b));
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence_length(raw, i, cp);
        if (n == 0) {
            append_byte_escape(out, b);
            escaped = true;
            ++i;
            continue;
        }
        if (is_hidden_code_point(cp)) {
            append_code_point_escape(out, cp);
            escaped = true;
        } else {
            out.append(raw.substr(i, n));
        }
        i += n;
    }
    return escaped;
}

} // namespace

std::string shown_name(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    append_shown(out, raw, Keep::Name);
    return out;
}

std::string shown_path_component(std::string_view raw)
{
    if (raw == ".")
        return "\\x2e";
    if (raw == "..")
        return "\\x2e\\x2e";
    std::string out;
    out.reserve(raw.size());
    append_shown(out, raw, Keep::Component);
    return out;
}

std::string shown_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        append_shown(out, line, Keep::Line);
        if (lf == std::string_view::npos)
            break;
        out.push_back('\n');
        start = lf + 1;
    }
    return out;
}

std::string shown_unsafe_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_shown(out, text, Keep::Guard);
    return out;
}

namespace {

// The value of `digits` hexadecimal digits at `text[at]`; empty when one is
// missing or no hexadecimal digit.
std::optional<std::uint32_t> hex_digits(std::string_view text, std::size_t at, std::size_t digits)
{
    if (at > text.size() || text.size() - at < digits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = text[at + k];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

} // namespace

std::string raw_name_of_shown(std::string_view shown)
{
    std::string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size();) {
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            out.push_back(shown[i++]);
            continue;
        }
        const char kind = shown[i + 1];
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (kind == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (const auto value = digits != 0 ? hex_digits(shown, i + 2, digits) : std::nullopt;
                   value && (kind == 'x' || *value <= 0x10ffff)) {
            if (kind == 'x')
                out.push_back(static_cast<char>(*value));
            else
                append_utf8(out, *value);
            i += 2 + digits;
        } else {
            out.push_back(shown[i++]);
        }
    }
    return out;
}

std::string shown_prefix(std::string_view shown, std::size_t characters)
{
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < characters && at < shown.size(); ++taken) {
        const auto b = static_cast<unsigned char>(shown[at]);
        if (b == '\\' && at + 1 < shown.size()) {
            const char kind = shown[at + 1];
            const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
            if (kind == '\\') {
                at += 2;
                continue;
            }
            if (digits != 0 && hex_digits(shown, at + 2, digits)) {
                at += 2 + digits;
                continue;
            }
        }
        std::uint32_t cp = 0;
        const std::size_t n = b < 0x80 ? 0 : utf8_sequence_length(shown, at, cp);
        at += n != 0 ? n : 1;
    }
    return std::string(shown.substr(0, at));
}

bool is_shown_as_is(std::string_view raw)
{
    std::string scratch;
    scratch.reserve(raw.size());
    return !append_shown(scratch, raw, Keep::Name);
}

} // namespace orvik
