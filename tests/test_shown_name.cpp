// Names from a dump made safe to show: readable text kept, UTF-8 letters
// included; control, bidirectional and invisible characters and bytes that
// are no UTF-8 escaped; a backslash doubled, so that every shown form reads
// back one way; a path component never holding "/" nor being "." or "..".

#include "base/shown_name.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Case {
    const char* what;
    std::string raw;
    std::string shown;     // shown_name
    std::string component; // shown_path_component
};

const Case kCases[] = {
    {"plain ASCII", "bash", "bash", "bash"},
    {"blank and punctuation", "my prog: [1]", "my prog: [1]", "my prog: [1]"},
    {"empty", "", "", ""},
    {"UTF-8 letters", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"CJK and emoji", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80"},
    {"control bytes", std::string("a\0b\x01\n\t\x1b[31m", 11), "a\\x00b\\x01\\x0a\\x09\\x1b[31m",
     "a\\x00b\\x01\\x0a\\x09\\x1b[31m"},
    {"DEL", "x\x7f", "x\\x7f", "x\\x7f"},
    {"slash", "a/b", "a/b", "a\\x2fb"},
    {"dot names", "..", "..", "\\x2e\\x2e"},
    {"one dot", ".", ".", "\\x2e"},
    {"dots inside a name", "a..b", "a..b", "a..b"},
    {"right-to-left override", "\xe2\x80\xaegpj.exe", "\\u202egpj.exe", "\\u202egpj.exe"},
    {"isolates and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", "\\u2066x\\u2069\\u200f", "\\u2066x\\u2069\\u200f"},
    {"zero-width and BOM", "a\xe2\x80\x8b\xef\xbb\xbf", "a\\u200b\\ufeff", "a\\u200b\\ufeff"},
    {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b", "a\\u2028b"},
    {"C1 control", "a\xc2\x85" "b", "a\\u0085b", "a\\u0085b"},
    {"tag character", "\xf3\xa0\x80\x81", "\\U000e0001", "\\U000e0001"},
    {"stray continuation byte", "\x80x", "\\x80x", "\\x80x"},
    {"lead byte without continuation", "\xc3(", "\\xc3(", "\\xc3("},
    {"cut at the end", "ab\xe2\x80", "ab\\xe2\\x80", "ab\\xe2\\x80"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"Latin-1 byte", "caf\xe9", "caf\\xe9", "caf\\xe9"},
    // A backslash is doubled, so text that looks like an escape never reads
    // as one.
    {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
    {"trailing backslash", "a\\", "a\\\\", "a\\\\"},
    {"two backslashes", "\\\\", "\\\\\\\\", "\\\\\\\\"},
    {"text of a byte escape", "\\x0a", "\\\\x0a", "\\\\x0a"},
    {"text of a code point escape", "\\u202e", "\\\\u202e", "\\\\u202e"},
    {"backslash before a line feed", "\\\n", "\\\\\\x0a", "\\\\\\x0a"},
    {"backslash and slash", "\\/", "\\\\/", "\\\\\\x2f"},
    {"backslash before a dot name", "\\..", "\\\\..", "\\\\.."},
};

// `shown` read back: "\\" is a backslash, "\xNN" a byte, "\uXXXX" and
// "\UXXXXXXXX" a code point in UTF-8; anything else stands for itself.
// Empty when a backslash starts no escape.
std::optional<std::string> read_back(const std::string& shown)
{
    std::string out;
    for (std::size_t i = 0; i < shown.size();) {
        if (shown[i] != '\\') {
            out.push_back(shown[i++]);
            continue;
        }
        if (i + 1 >= shown.size())
            return std::nullopt;
        const char kind = shown[i + 1];
        if (kind == '\\') {
            out.push_back('\\');
            i += 2;
            continue;
        }
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits == 0 || i + 2 + digits > shown.size())
            return std::nullopt;
        const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(shown.substr(i + 2, digits), nullptr, 16));
        if (kind == 'x') {
            out.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (value >> 6)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
        } else if (value < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (value >> 12)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (value >> 18)));
            out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3f)));
        }
        i += 2 + digits;
    }
    return out;
}

// `shown` with every doubled backslash made single again.
std::string undoubled(const std::string& shown)
{
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        out.push_back(shown[i]);
        if (shown[i] == '\\' && i + 1 < shown.size() && shown[i + 1] == '\\')
            ++i;
    }
    return out;
}

TEST(ShownName, EscapesWhatCannotBeShownAsItIs)
{
    for (const Case& c : kCases) {
        EXPECT_EQ(orvik::shown_name(c.raw), c.shown) << c.what;
        EXPECT_EQ(orvik::shown_path_component(c.raw), c.component) << c.what;
        // Readable text: nothing escaped but doubled backslashes.
        EXPECT_EQ(orvik::is_shown_as_is(c.raw), c.raw == undoubled(c.shown)) << c.what;
    }
}

// Every shown form reads back to the one name it came from: no escape is
// ambiguous, a backslash typed in the name included.
TEST(ShownName, ReadsBackToTheNameItCameFrom)
{
    std::vector<std::string> names;
    for (const Case& c : kCases)
        names.push_back(c.raw);
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    names.push_back(every_byte);
    names.push_back("\\x0a\n\\\\x5c\\u202e\xe2\x80\xae\\");
    for (const std::string& raw : names) {
        EXPECT_EQ(read_back(orvik::shown_name(raw)), raw) << orvik::shown_name(raw);
        EXPECT_EQ(read_back(orvik::shown_path_component(raw)), raw) << orvik::shown_path_component(raw);
        // The program's own reader, which the JSON writers use.
        EXPECT_EQ(orvik::raw_name_of_shown(orvik::shown_name(raw)), raw) << orvik::shown_name(raw);
        EXPECT_EQ(orvik::raw_name_of_shown(orvik::shown_path_component(raw)), raw);
    }
    // Text that is not an escape stays as it is.
    EXPECT_EQ(orvik::raw_name_of_shown("a\\q \\x4 \\u12 end\\"), "a\\q \\x4 \\u12 end\\");
    EXPECT_NE(orvik::shown_name("\\x0a"), orvik::shown_name("\n"));
    EXPECT_NE(orvik::shown_name("\\u202e"), orvik::shown_name("\xe2\x80\xae"));
}

TEST(ShownName, ResultIsOneLineOfWellFormedText)
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    for (const std::string& shown : {orvik::shown_name(every_byte), orvik::shown_path_component(every_byte)}) {
        for (const char c : shown) {
            const auto b = static_cast<unsigned char>(c);
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << static_cast<int>(b);
        }
        // Every byte from 0x80 on stands alone here, so none survives raw.
        EXPECT_EQ(shown.find('\x80'), std::string::npos);
    }
    EXPECT_EQ(orvik::shown_path_component(every_byte).find('/'), std::string::npos);
}

// A text of several lines keeps its line feeds and nothing else a
// terminal would act on; a CR that ends a line goes with it.
TEST(ShownName, LinesKeepTheirLineFeedsOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\n", "a\nb\n"},
        {"a\r\nb", "a\nb"},
        {"over\rwritten\n", "over\\x0dwritten\n"},
        {"\x1b[2J\x1b[Hx\tcaf\xc3\xa9\xff\n\n", "\\x1b[2J\\x1b[Hx\tcaf\xc3\xa9\\xff\n\n"},
        {"ACPI: \\_SB_\n", "ACPI: \\\\_SB_\n"},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases)
        EXPECT_EQ(orvik::shown_lines(raw), shown) << raw;
}

// The guard for text assembled from parts already shown: it escapes what
// is still unsafe as shown_name does, keeps the parts' escapes as they
// are, and applied again changes nothing.
TEST(ShownName, UnsafeEscapedKeepsEscapesAndIsStable)
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    const std::string shown = orvik::shown_name(every_byte);
    EXPECT_EQ(orvik::shown_unsafe_escaped(shown), shown);
    EXPECT_EQ(orvik::shown_unsafe_escaped("pid 7 " + shown), "pid 7 " + shown);

    const std::string guarded = orvik::shown_unsafe_escaped(every_byte);
    EXPECT_EQ(orvik::shown_unsafe_escaped(guarded), guarded);
    for (const char c : guarded) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << static_cast<int>(b);
    }
    EXPECT_EQ(orvik::shown_unsafe_escaped("a\\x0a\x1b\xc2\x9b\xe2\x80\xae"), "a\\x0a\\x1b\\u009b\\u202e");
}

// The first `count` characters of `raw`: a well-formed UTF-8 sequence is
// one, and so is every other byte.
std::string first_characters(const std::string& raw, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < raw.size(); ++taken) {
        std::uint32_t cp = 0;
        const std::size_t n =
            static_cast<unsigned char>(raw[at]) < 0x80 ? 0 : orvik::utf8_sequence_length(raw, at, cp);
        at += n != 0 ? n : 1;
    }
    return raw.substr(0, at);
}

// A shown name cut to a column shows the name's first characters: never
// half an escape, never half a UTF-8 character.
TEST(ShownName, PrefixShowsTheFirstCharactersOfTheName)
{
    struct Prefix {
        std::string raw;
        std::size_t characters;
        std::string shown;
    };
    const Prefix cases[] = {
        {"bash", 2, "ba"},
        {"bash", 16, "bash"},
        {"bash", 0, ""},
        {"\\x1b", 1, "\\\\"},             // a typed backslash is one character
        {"\x1b[2J", 1, "\\x1b"},          // an escaped byte is one
        {"ab\xe2\x80\xae", 3, "ab\\u202e"}, // an escaped code point is one
        {"\xf3\xa0\x80\x81x", 1, "\\U000e0001"},
        // A letter after an escape stays whole.
        {"aaaaaaaaaaaaa\x01\xc3\xa9", 15, "aaaaaaaaaaaaa\\x01\xc3\xa9"},
        {"caf\xe9!", 4, "caf\\xe9"}, // a byte that is no UTF-8 is one
    };
    for (const Prefix& c : cases)
        EXPECT_EQ(orvik::shown_prefix(orvik::shown_name(c.raw), c.characters), c.shown) << c.raw;

    std::vector<std::string> names;
    for (const Case& c : kCases)
        names.push_back(c.raw);
    names.push_back("\\x0a\n\\\\x5c\\u202e\xe2\x80\xae\\caf\xc3\xa9\xff");
    for (const std::string& raw : names)
        for (std::size_t n = 0; n <= raw.size() + 1; ++n) {
            const std::string cut = orvik::shown_prefix(orvik::shown_name(raw), n);
            EXPECT_EQ(cut, orvik::shown_name(first_characters(raw, n))) << raw << " " << n;
            EXPECT_TRUE(orvik::is_utf8(cut)) << raw << " " << n;
        }
}

} // namespace
