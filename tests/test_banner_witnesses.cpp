// The kernel's banner held to its witnesses, byte for byte: the text the
// kernel composes from init_uts_ns (one line, one line feed) and the
// build's banner an ISF carries, whose maker may have added or dropped
// white space at its ends. Only white space the build's banner carries may
// be missing from the kernel's; a byte the kernel's holds that the build's
// does not is a written banner.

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
