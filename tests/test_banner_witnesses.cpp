// The kernel's banner held to its witnesses, byte for byte: the text the
// kernel composes from init_uts_ns (one line, one line feed) and the
// build's banner an ISF carries, whose maker may have added or dropped
// white space at its ends. Only white space the build's banner carries may
// be missing from the kernel's; a byte the kernel's holds that the build's
// does not is a written banner. A distribution's version signature after
// the version (Ubuntu's) is the one text init_uts_ns does not hold: one
// parenthesised group of printable text, and nothing after it.

#include "symbols/banner_witnesses.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvik::linux;

namespace {

const std::string kLine =
    "Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14+deb12u1) "
    "12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1 (2026-12-07)";

UtsName uts_of_line()
{
    UtsName uts;
    uts.read = true;
    uts.release = "6.1.0-58-amd64";
    uts.version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1 (2026-12-07)";
    return uts;
}

struct WitnessCase {
    const char* what;
    std::string kernel; // the bytes at linux_banner up to their NUL
    std::string build;  // the ISF's banner up to its NUL
    bool builds;        // banner_is_builds
    bool composed;      // banner_composed_from_uts
    bool names;         // banner_line_names_uts of its first line
};

} // namespace

TEST(BannerWitnesses, OnlyWhiteSpaceTheBuildCarriesMayBeMissing)
{
    const WitnessCase cases[] = {
        {"the build's banner", kLine + "\n", kLine + "\n", true, true, true},
        {"an ISF that stored no line feed", kLine + "\n", kLine, true, true, true},
        {"an ISF with a blank before its line feed", kLine + "\n", kLine + " \n", true, true, true},
        {"an ISF with white space before the banner", kLine + "\n", " \t" + kLine + "\n", true, true, true},
        {"the line feed made a blank", kLine + " ", kLine + "\n", false, false, true},
        {"the line feed made a NUL (the text ends early)", kLine, kLine + "\n", false, false, true},
        {"the line feed made a blank, the ISF's banner with a blank", kLine + " ", kLine + " \n", false, false,
         true},
        {"a blank added before the line feed", kLine + " \n", kLine + "\n", false, false, true},
        {"a blank added before the banner", " " + kLine + "\n", kLine + "\n", false, false, false},
        {"a second line feed", kLine + "\n\n", kLine + "\n", false, false, true},
        {"a carriage return before the line feed", kLine + "\r\n", kLine + "\n", false, false, true},
        {"a tab where the build has a blank at its end", kLine + "\t\n", kLine + " \n", false, false, true},
        {"as the ISF shows it, one blank more than the kernel composes", kLine + " \n", kLine + " \n", true, false,
         true},
        {"one byte of the build number", std::string(kLine).replace(kLine.find("#1"), 2, "#2") + "\n",
         kLine + "\n", false, false, false},
        {"the first byte", "X" + kLine.substr(1) + "\n", kLine + "\n", false, false, false},
    };
    const UtsName uts = uts_of_line();
    for (const WitnessCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(banner_is_builds(c.kernel, c.build), c.builds);
        EXPECT_EQ(banner_composed_from_uts(c.kernel, uts), c.composed);
        EXPECT_EQ(banner_line_names_uts(c.kernel.substr(0, c.kernel.find_first_of("\n\r")), uts), c.names);
    }
}

TEST(BannerWitnesses, DepartureNamesTheFirstByteThatDiffers)
{
    EXPECT_EQ(banner_departure_text(kLine + " ", kLine + "\n", "the build's banner"),
              "byte " + std::to_string(kLine.size()) + " is 0x20 where the build's banner has 0x0a");
    EXPECT_EQ(banner_departure_text(kLine, kLine + "\n", "the build's banner"),
              "byte " + std::to_string(kLine.size()) + " is its end where the build's banner has 0x0a");
    EXPECT_EQ(banner_departure_text("Xinux", "Linux", "the banner the kernel composes"),
              "byte 0 is 0x58 where the banner the kernel composes has 0x4c");
}

namespace {

const std::string kUbuntuLine =
    "Linux version 5.15.0-91-generic (buildd@lcy02-amd64-045) (gcc (Ubuntu 11.4.0-1ubuntu1~22.04) 11.4.0, GNU ld "
    "(GNU Binutils for Ubuntu) 2.38) #101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023";
const std::string kSignature = " (Ubuntu 5.15.0-91.101-generic 5.15.131)";

UtsName ubuntu_uts()
{
    UtsName uts;
    uts.read = true;
    uts.release = "5.15.0-91-generic";
    uts.version = "#101-Ubuntu SMP Tue Nov 14 13:30:08 UTC 2023";
    return uts;
}

} // namespace

TEST(BannerWitnesses, ASignatureIsOneGroupOfPrintableTextWithoutParentheses)
{
    const struct {
        std::string tail;
        bool signature;
    } cases[] = {
        {kSignature, true},
        {" (a)", true},
        {" (Ubuntu 6.8.0-1015.16~22.04.1-azure 6.8.12)", true},
        {"(Ubuntu 5.15)", false},         // no blank before it
        {"  (Ubuntu 5.15)", false},       // two
        {" ()", false},                   // empty
        {" ( Ubuntu 5.15)", false},       // a blank inside its start
        {" (Ubuntu 5.15 )", false},       // or its end
        {" (Ubuntu 5.15) ", false},       // text after it
        {" (Ubuntu 5.15) (x)", false},    // two groups
        {" (Ubuntu (5.15))", false},      // a nested one
        {" (Ubuntu 5.15", false},         // not closed
        {" (Ubuntu\t5.15)", false},       // a tab
        {" (Ubuntu\x1b[2J)", false},      // a terminal's control byte
        {" (Ubuntu \xc3\xa9)", false},     // a byte past ASCII
        {" (Ubuntu\x7f)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(is_banner_signature(c.tail), c.signature);
    }
}

// Ubuntu's banner: the uts release and version, then the signature, then
// the line feed. It names init_uts_ns and is what the kernel composes from
// it; text after the signature, a second one, a group that is no
// signature or a signature before another version does not.
TEST(BannerWitnesses, OneSignatureMayFollowTheVersion)
{
    const struct {
        const char* what;
        std::string kernel;
        bool composed;         // banner_composed_from_uts
        bool names;            // banner_line_names_uts of its first line
        std::string signature; // banner_signature of its first line
    } cases[] = {
        {"Ubuntu's banner", kUbuntuLine + kSignature + "\n", true, true, kSignature},
        {"the same build unsigned", kUbuntuLine + "\n", true, true, ""},
        {"two signatures", kUbuntuLine + kSignature + kSignature + "\n", false, false, ""},
        {"a word after the signature", kUbuntuLine + kSignature + " SMP\n", false, false, ""},
        {"a nested group", kUbuntuLine + " (Ubuntu (5.15.131))\n", false, false, ""},
        {"a group glued to the version", kUbuntuLine + "(Ubuntu 5.15.131)\n", false, false, ""},
        {"a control byte in the signature", kUbuntuLine + " (Ubuntu\x1b[2J)\n", false, false, ""},
        {"a blank before the line feed", kUbuntuLine + kSignature + " \n", false, true, kSignature},
        {"no line feed", kUbuntuLine + kSignature, false, true, kSignature},
        {"a carriage return before the line feed", kUbuntuLine + kSignature + "\r\n", false, true, kSignature},
        {"a second line feed", kUbuntuLine + kSignature + "\n\n", false, true, kSignature},
        {"another build number before the signature",
         std::string(kUbuntuLine).replace(kUbuntuLine.find("#101"), 4, "#102") + kSignature + "\n", false, false,
         ""},
    };
    const UtsName uts = ubuntu_uts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = c.kernel.substr(0, c.kernel.find_first_of("\n\r"));
        EXPECT_EQ(banner_composed_from_uts(c.kernel, uts), c.composed);
        EXPECT_EQ(banner_line_names_uts(line, uts), c.names);
        EXPECT_EQ(banner_signature(line, uts), c.signature);
    }
    // Debian's version ends in a parenthesised date of its own: a banner
    // that ends at it carries no signature; one group more is one.
    EXPECT_EQ(banner_signature(kLine, uts_of_line()), "");
    EXPECT_TRUE(banner_composed_from_uts(kLine + " (Debian)\n", uts_of_line()));
    EXPECT_EQ(banner_signature(kLine + " (Debian)", uts_of_line()), " (Debian)");
    // The build's banner is held byte for byte: another signature, or none,
    // is not the build's.
    EXPECT_TRUE(banner_is_builds(kUbuntuLine + kSignature + "\n", kUbuntuLine + kSignature + "\n"));
    EXPECT_FALSE(banner_is_builds(kUbuntuLine + kSignature + "\n", kUbuntuLine + "\n"));
    EXPECT_FALSE(banner_is_builds(kUbuntuLine + " (Ubuntu 5.15.0-91.102-generic 5.15.131)\n",
                                  kUbuntuLine + kSignature + "\n"));
    EXPECT_FALSE(banner_is_builds(kUbuntuLine + "\n", kUbuntuLine + kSignature + "\n"));
}

// A finding that quotes an earlier one draws the conclusion once, at its
// end, whether the quoted finding drew it or not.
TEST(BannerWitnesses, TheConclusionIsDrawnOnce)
{
    const std::string said(kBannerWrittenConclusion);
    const std::string earlier = "the banner reads 'Xinux'";
    EXPECT_EQ(banner_written_finding(earlier), earlier + said);
    EXPECT_EQ(banner_written_finding(earlier + said), earlier + said);
    EXPECT_EQ(banner_written_finding(earlier + said + said), earlier + said);
    EXPECT_EQ(without_banner_written_conclusion(earlier + said), earlier);
    EXPECT_EQ(without_banner_written_conclusion(earlier), earlier);
}
