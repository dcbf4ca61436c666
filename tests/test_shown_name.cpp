// Names from a dump made safe to show: readable text kept, UTF-8 letters
// included; control, bidirectional and invisible characters and bytes that
// are no UTF-8 escaped; a path component never holding "/" nor being "."
// or "..".

#include "base/shown_name.hpp"

#include <gtest/gtest.h>

#include <string>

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
};

TEST(ShownName, EscapesWhatCannotBeShownAsItIs)
{
    for (const Case& c : kCases) {
        EXPECT_EQ(orvik::shown_name(c.raw), c.shown) << c.what;
        EXPECT_EQ(orvik::shown_path_component(c.raw), c.component) << c.what;
        EXPECT_EQ(orvik::is_shown_as_is(c.raw), c.raw == c.shown) << c.what;
    }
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

} // namespace
