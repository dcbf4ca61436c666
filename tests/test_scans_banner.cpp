// Banner scan: release and distribution parsing, scoring, choice, and the
// scan over physical memory.

#include "symbols/banner_scan.hpp"

#include "symbols/physical_scan.hpp"
#include "tests/support/scans_sparse_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvik::linux;
using tarvelin::test::SparseLayer;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;

const std::string kDebian =
    "Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14+deb12u1) "
    "12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1 (2026-12-07)";

// A layer of `size` bytes, all captured, with `texts` placed at their
// addresses (each followed by a NUL).
SparseLayer layer_with(std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::string>>& texts)
{
    SparseLayer layer(size);
    layer.capture(0, size);
    for (const auto& [at, text] : texts)
        layer.put(at, text.c_str(), text.size() + 1);
    return layer;
}

std::string banner(const std::string& release, const std::string& rest = " (builder@host) #1 SMP")
{
    return "Linux version " + release + rest;
}

} // namespace

TEST(BannerScan, ParsesRelease)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kDebian, "6.1.0-58-amd64"},
        {"junk before Linux version 5.15.0-91-generic (buildd@lcy02) #101", "5.15.0-91-generic"},
        {"Linux version ", ""},
        {"Linux version 6.1.0", ""}, // no blank after the release
        {"linux version 6.1.0 lower case", ""},
        {"", ""},
    };
    for (const auto& [text, release] : cases)
        EXPECT_EQ(parse_kernel_release(text), release) << text;
}

TEST(BannerScan, ParsesDistribution)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kDebian, "debian"},
        {"Linux version 5.15.0-91-generic (buildd@lcy02-amd64-045) (gcc ...) #101-Ubuntu SMP", "ubuntu"},
        {"Linux version 4.18.0 (mockbuild@centos.org) (gcc 8.5.0 (Red Hat 8.5.0-10))", "rhel"},
        {"Linux version 5.14.0 (mockbuild@x) built for CentOS Stream", "rhel"},
        {"Linux version 6.6.1-arch1-1 (linux@archlinux)", "arch"},
        {"Linux version 6.6.1 (me@laptop) #1 SMP", "unknown"},
    };
    for (const auto& [text, distro] : cases)
        EXPECT_EQ(parse_distro(text), distro) << text;
}

TEST(BannerScan, ReleaseShapeDecidesRejection)
{
    struct Case {
        std::string release;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"6.1", true},     {"4.19.0+", true}, {"6.1.0-58-amd64", true}, {"5.4.0~rc1_x", true},
        {"5.", false},     {"10.x", false},   {"5.4/0", false},         {"v6.1", false},
        {"61", false},     {"6.1é", false},
    };
    for (const auto& c : cases) {
        const std::string text = banner(c.release);
        EXPECT_EQ(!select_canonical_banner({text}).empty(), c.accepted) << c.release;
    }
}

TEST(BannerScan, RejectsFormatStringsAndProse)
{
    for (const std::string& text : {
             std::string("Linux version %s (%s@%s) (%s) %s\n"),
             std::string("Linux version 6.1.0 (x) %d"),
             std::string("The Linux version of this driver 2.0 is fine"),
             std::string("Linux version 6.1.0 Linux version wasn't tested"),
             std::string("Linux version 6.1.0 LINUX VERSION IS UNAFFECTED"),
         })
        EXPECT_EQ(select_canonical_banner({text}), "") << text;

    // The kernel's own format string is a candidate, but a rejected one.
    const auto layer = layer_with(MiB, {{0x1234, "Linux version %s (%s@%s) (%s) %s\n"}});
    const auto candidates = scan_banner_candidates(layer);
    ASSERT_EQ(candidates.size(), 1U);
    EXPECT_EQ(candidates[0].pa, 0x1234U);
    EXPECT_EQ(candidates[0].score, -1000);
    EXPECT_EQ(find_banner_in_dump(layer), "");
}

TEST(BannerScan, ScoreTerms)
{
    const auto score_of = [](const std::string& text) {
        const auto layer = layer_with(MiB, {{0x100, text}});
        const auto candidates = scan_banner_candidates(layer);
        EXPECT_EQ(candidates.size(), 1U);
        return candidates.empty() ? 0 : candidates[0].score;
    };
    // Base 100, length/8, 20 for one copy of the release.
    const std::string plain = "Linux version 6.1.0 x"; // 21 characters
    EXPECT_EQ(score_of(plain), 100 + 21 / 8 + 20);
    // " #" +20, smp +10, preempt +10, gcc +8, gnu ld +4, one distribution +8.
    const std::string rich = "Linux version 6.1.0 #1 SMP PREEMPT gcc GNU ld Debian Ubuntu";
    EXPECT_EQ(score_of(rich), 100 + static_cast<int>(rich.size()) / 8 + 20 + 20 + 10 + 10 + 8 + 4 + 8);
    // The length term stops at 220 characters.
    EXPECT_EQ(score_of(plain + std::string(300 - plain.size(), 'y')),
              score_of(plain + std::string(220 - plain.size(), 'y')));
    EXPECT_EQ(score_of(plain + std::string(220 - plain.size(), 'y')), 100 + 27 + 20);
}

TEST(BannerScan, RepeatedReleaseRaisesEveryCopy)
{
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    for (int i = 0; i < 9; ++i)
        texts.emplace_back(0x1000 * (i + 1), banner("6.1.0-9"));
    texts.emplace_back(0x20000, banner("6.1.0-1"));
    const auto layer = layer_with(MiB, texts);
    const auto candidates = scan_banner_candidates(layer);
    ASSERT_EQ(candidates.size(), 10U);
    const int length_term = static_cast<int>(banner("6.1.0-9").size()) / 8;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(candidates[i].score, 100 + length_term + 160 + 20 + 10); // " #", smp
    EXPECT_EQ(candidates[9].score, 100 + length_term + 20 + 20 + 10);
    EXPECT_EQ(candidates[9].release, "6.1.0-1");
    EXPECT_EQ(parse_kernel_release(find_banner_in_dump(layer)), "6.1.0-9");
}

TEST(BannerScan, ChoiceBreaksTiesByLengthThenAddress)
{
    // Same score (the length term is equal for 208..215 characters), the
    // longer text wins.
    const std::string shorter = banner("6.1.0-a", std::string(" #1 SMP ") + std::string(179, 'x'));
    const std::string longer = shorter + "xx";
    ASSERT_EQ(shorter.size() / 8, longer.size() / 8);
    EXPECT_EQ(select_canonical_banner({shorter, banner("6.1.0-b") + "%", longer}), longer);

    std::vector<BannerCandidate> list(3);
    list[0] = {0x3000, "Linux version 6.1 aaaa", "6.1", 150};
    list[1] = {0x1000, "Linux version 6.1 bbbb", "6.1", 150};
    list[2] = {0x2000, "Linux version 6.1 cc", "6.1", 150};
    EXPECT_EQ(select_best_banner(list), &list[0]); // equal: the earlier in the list
    list[1].score = -1000;
    list[0].score = -1000;
    EXPECT_EQ(select_best_banner(list), &list[2]);
    list[2].score = -1000;
    EXPECT_EQ(select_best_banner(list), nullptr);
    EXPECT_EQ(select_canonical_banner({}), "");
}

TEST(BannerScan, MostRepeatedTextBeatsALongerStaleCopy)
{
    // Both over 220 characters, so both score the same; the stale copy has
    // two bytes of an older, longer text left after it.
    const auto layer = layer_with(MiB, {{0x1000, kDebian + "7)"}, {0x3000, kDebian}, {0x5000, kDebian}});
    const auto candidates = scan_banner_candidates(layer);
    ASSERT_EQ(candidates.size(), 3U);
    ASSERT_EQ(candidates[0].score, candidates[1].score);
    EXPECT_EQ(find_banner_in_dump(layer), kDebian);
    EXPECT_EQ(select_best_banner(candidates), &candidates[1]);
    EXPECT_EQ(select_canonical_banner({kDebian + "7)", kDebian, kDebian}), kDebian);
}

TEST(BannerScan, TextEndsAtNulOrLineBreakAndAt512Bytes)
{
    const auto layer = layer_with(MiB, {{0x100, kDebian + "\r\nnext line"},
                                        {0x2000, "Linux version 6.2.0 (a)\nmore"},
                                        {0x4000, "Linux version 6.3.0 " + std::string(600, 'z')}});
    const auto candidates = scan_banner_candidates(layer);
    ASSERT_EQ(candidates.size(), 3U);
    EXPECT_EQ(candidates[0].text, kDebian);
    EXPECT_EQ(candidates[1].text, "Linux version 6.2.0 (a)");
    EXPECT_EQ(candidates[2].text.size(), 512U);
    EXPECT_EQ(find_banner_in_dump(layer), kDebian);
}

TEST(BannerScan, BannerAtStepBoundariesIsOneCandidate)
{
    const std::uint64_t step = orvik::kPhysicalScanStep;
    for (std::uint64_t at : {step - 7, step, step + 8}) {
        SCOPED_TRACE(at);
        const auto layer = layer_with(2 * step, {{at, kDebian}});
        const auto candidates = scan_banner_candidates(layer);
        ASSERT_EQ(candidates.size(), 1U);
        EXPECT_EQ(candidates[0].pa, at);
        EXPECT_EQ(candidates[0].text, kDebian);
    }
}

TEST(BannerScan, BannerAtTheEndOfMemoryIsCut)
{
    const std::string text = "Linux version 6.1.0-x (b) #1";
    SparseLayer layer(MiB);
    layer.capture(0, MiB);
    layer.put(MiB - text.size(), text);
    const auto candidates = scan_banner_candidates(layer);
    ASSERT_EQ(candidates.size(), 1U);
    EXPECT_EQ(candidates[0].text, text);
}

TEST(BannerScan, EmptyDumpHasNoCandidates)
{
    SparseLayer layer(0);
    EXPECT_TRUE(scan_banner_candidates(layer).empty());
    EXPECT_EQ(find_banner_in_dump(layer), "");
}
