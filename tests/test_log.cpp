#include "base/error.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

int g_formatted = 0;
struct Probe {};

template <>
struct fmt::formatter<Probe> : fmt::formatter<int> {
    auto format(Probe, fmt::format_context& ctx) const
    {
        ++g_formatted;
        return fmt::formatter<int>::format(0, ctx);
    }
};

namespace {

struct LevelGuard {
    orvik::log::Level saved = orvik::log::level();
    ~LevelGuard() { orvik::log::set_level(saved); }
};

std::string capture(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(Log, DefaultLevelShowsOnlyStatusAndErrorAndFormatsNothingElse)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Status);
    g_formatted = 0;
    auto out = capture([&] {
        orvik::log::debug("d{}", Probe{});
        orvik::log::info("i{}", Probe{});
        orvik::log::warn("w{}", Probe{});
        orvik::log::status("s{}", 1);
        orvik::log::error("e");
    });
    EXPECT_EQ(out, "s1\n\x1b[38;2;255;000;000m[ERR] \x1b[0me\n");
    EXPECT_EQ(g_formatted, 0);
}

TEST(Log, LevelsFilterAsSpecified)
{
    LevelGuard guard;
    orvik::log::set_level(orvik::log::Trace);
    auto all = capture([] {
        orvik::log::debug("a");
        orvik::log::info("b");
        orvik::log::warn("c");
    });
    EXPECT_NE(all.find("[DBG] "), std::string::npos);
    EXPECT_NE(all.find("[INF] "), std::string::npos);
    EXPECT_NE(all.find("[WRN] "), std::string::npos);

    orvik::log::set_level(orvik::log::Error);
    auto quiet = capture([] {
        orvik::log::status("hidden");
        orvik::log::error("shown");
    });
    EXPECT_EQ(quiet, "\x1b[38;2;255;000;000m[ERR] \x1b[0mshown\n");
}

TEST(Log, EmitWritesTagColourAndText)
{
    struct Case {
        int level;
        std::string expected;
    };
    const Case cases[] = {
        {orvik::log::Status, "x\n"},
        {orvik::log::Info, "\x1b[38;2;000;255;255m[INF] \x1b[0mx\n"},
        {orvik::log::Warn, "\x1b[38;2;255;255;000m[WRN] \x1b[0mx\n"},
        {6, "\x1b[38;2;255;255;255m[?] \x1b[0mx\n"},
        {-1, "\x1b[38;2;255;255;255m[?] \x1b[0mx\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture([&] { orvik::log::emit(static_cast<orvik::log::Level>(c.level), "x"); }), c.expected)
            << "level " << c.level;
}

TEST(Error, MessageIsExactlyTheFormattedText)
{
    try {
        orvik::throw_error("LiME: bad header at {:#x} ({} segments)", 0x20u, 3);
        FAIL();
    } catch (const orvik::Error& e) {
        EXPECT_STREQ(e.what(), "LiME: bad header at 0x20 (3 segments)");
    }
}

} // namespace
