// When a copy of a running machine began, as the kernel's clock and the
// start times written below it bound it; and the clock itself, read from
// a real guest.

#include "linux/system/copy_window.hpp"
#include "linux/system/kernel_clock.hpp"
#include "linux/system/live_copy.hpp"
#include "tests/support/guest_parts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

using namespace orvik::linux;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kTick = 4 * kMs;

TEST(CopyWindow, EachTimeReadBelowTheClockBoundsWhenTheCopyBeganAtTheSlowestPace)
{
    // The clock at 200 MiB reads 100 s after boot; the slowest copy reads
    // 200 MiB in 50 s.
    const std::uint64_t clock = 100 * kSec, clock_pa = 200 * kMiB;
    const std::uint64_t per_mib = kSec / (kSlowestCopyPace >> 20);
    struct Case {
        const char* what;
        std::vector<WrittenTime> times;
        std::vector<orvik::PhysicalLayer::Range> ram;
        std::uint64_t not_before;
        std::uint64_t bounded_by; // its address
    };
    const Case cases[] = {
        {"the clock alone", {}, {}, clock - 200 * per_mib, clock_pa},
        {"a recent start low in memory", {{20 * kMiB, clock - kSec}}, {}, clock - kSec - 20 * per_mib, 20 * kMiB},
        {"the latest of several bounds",
         {{100 * kMiB, clock - 100 * kMs}, {20 * kMiB, clock - kSec}, {10 * kMiB, clock - 60 * kSec}},
         {},
         clock - kSec - 20 * per_mib,
         20 * kMiB},
        // A copy taken in pieces reads a stretch at memory speed: a start
        // time 25 ms before the clock, 10 MiB below it, shows a pace the
        // stretches below it need not have kept (the copy may have begun a
        // minute before), and bounds no more than its own address does.
        {"a start just below the clock",
         {{190 * kMiB, clock - 25 * kMs}},
         {},
         clock - 25 * kMs - 190 * per_mib,
         190 * kMiB},
        // Above the clock (read after it), after its tick, or no time:
        // none the copy read before the clock.
        {"no time below the clock",
         {{300 * kMiB, clock - 10 * kMs}, {1 * kMiB, clock + kTick}, {1 * kMiB, 0}},
         {},
         clock - 200 * per_mib,
         clock_pa},
        // Only RAM takes time to read: 100 MiB below a hole and 50 above
        // it.
        {"a hole below the clock",
         {},
         {{0, 100 * kMiB}, {150 * kMiB, 100 * kMiB}},
         clock - 150 * per_mib,
         clock_pa},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CopyStart start = bound_copy_start(clock, clock_pa, kTick, c.times, CopiedRam{c.ram, "of RAM"});
        EXPECT_EQ(start.not_before_ns, c.not_before);
        EXPECT_EQ(start.bounded_by.pa, c.bounded_by);
        EXPECT_EQ(start.clock_ns, clock);
        EXPECT_EQ(start.clock_pa, clock_pa);
        EXPECT_EQ(start.ram_named, "of RAM");
    }
    // A copy that may have begun before boot began at boot.
    EXPECT_EQ(bound_copy_start(5 * kSec, 200 * kMiB, kTick, {}, CopiedRam{}).not_before_ns, 0U);
}

TEST(CopyWindow, ASettledTaskStartedASecondBeforeTheCopyBeganAndNoLaterThanTheNewestListedTask)
{
    LiveCopy copy;
    copy.newest_listed_start = 90 * kSec;
    EXPECT_EQ(copy.settled_before(), 90 * kSec);
    EXPECT_EQ(copy.unsettled_text(), "started after every listed task");
    copy.began = CopyStart{80 * kSec, 100 * kSec, 200 * kMiB, kTick, {100 * kMiB, 99 * kSec}, 100 * kMiB, "of RAM"};
    EXPECT_EQ(copy.settled_before(), 79 * kSec);
    EXPECT_NE(copy.unsettled_text().find("79.000 s after boot"), std::string::npos) << copy.unsettled_text();
    EXPECT_NE(copy.unsettled_text().find("the 100 MiB of RAM below it"), std::string::npos) << copy.unsettled_text();
    copy.began->not_before_ns = 95 * kSec;
    EXPECT_EQ(copy.settled_before(), 90 * kSec);
    copy.began->not_before_ns = kSec / 2;
    EXPECT_EQ(copy.settled_before(), 0U);
}

// guest-a's clock: read after every listed task started and after the
// guest reported its uptime, at the physical address of tk_core's words.
TEST(CopyWindowCorpus, TheKernelClockOfARealGuestIsLaterThanItsReportedUptimeAndItsNewestTask)
{
    const tarvelin::test::GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const std::optional<KernelClockReading> clock = read_kernel_clock(view);
    ASSERT_TRUE(clock.has_value());
    double uptime = 0;
    std::ifstream(g->dir / "truth" / "proc" / "uptime") >> uptime;
    ASSERT_GT(uptime, 1.0);
    EXPECT_GE(clock->monotonic_ns, static_cast<std::uint64_t>(uptime * 1e9));
    EXPECT_LT(clock->monotonic_ns, static_cast<std::uint64_t>(uptime * 1e9) + 600 * kSec);
    EXPECT_GE(clock->monotonic_ns, read_live_copy(view).newest_listed_start);
    EXPECT_GE(clock->tick_ns, kMs);
    EXPECT_LE(clock->tick_ns, 10 * kMs);
}

} // namespace
