// The crafted inputs kept with the project's shared hostile files, run on the
// guest-a dump: an ISF whose bucket type is too small for its list head, a
// YARA rule that never finishes and rules that match everywhere. Each ends,
// under a cap on its address space, with a clear message in the files it
// concerns, and within a bound of CPU time (its own, so that a loaded host
// does not fail it); the wall-clock guard only catches a hang.
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

// Address space a run may take: several times what a clean run needs.
constexpr std::uint64_t kAddressSpaceKiB = 3ull << 20;

fs::path hostile(const std::string& name) { return hostile_dir() / name; }

#define REQUIRE_HOSTILE(path)                                                  \
    do {                                                                       \
        if (!fs::exists(path))                                                 \
            GTEST_SKIP() << "hostile inputs not available: " << (path);        \
    } while (0)

// tarvelin on guest-a.raw with `args` (after --dump, before the command
// word's own arguments), address space capped, killed after `timeout`.
CliResult run_on_guest(const std::vector<std::string>& args, std::chrono::seconds timeout)
{
    std::vector<std::string> all{"-q", "--dump", (*corpus_dir() / "guest-a.raw").string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_tarvelin_capped("ORVIK_ISF_MIRRORS= ", all, kAddressSpaceKiB, timeout);
}

// The rule and pid of each hit row of a yara.txt.
std::set<std::pair<std::string, std::string>> txt_hits(const std::string& text)
{
    std::set<std::pair<std::string, std::string>> hits;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '(')
            continue;
        std::istringstream row(line);
        std::string rule, string, pid;
        row >> rule >> string >> pid;
        hits.emplace(rule, pid);
    }
    return hits;
}

// The pids a "PARTIAL" line of a yara.txt names as not scanned to the end.
std::set<std::string> partial_pids(const std::string& text)
{
    std::set<std::string> pids;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // "#   pid N: its share ... ran out ..." names one process.
        if (line.rfind("#   pid ", 0) == 0 && line.find(':') != std::string::npos) {
            pids.insert(line.substr(8, line.find(':') - 8));
            continue;
        }
        const auto at = line.find("pid(s) ");
        if (line.rfind("#   ", 0) != 0 || at == std::string::npos)
            continue;
        std::istringstream list(line.substr(at + 7, line.find(" ran out") - at - 7));
        for (std::string pid; std::getline(list, pid, ',');)
            pids.insert(pid.substr(pid.find_first_not_of(' ')));
    }
    return pids;
}

TEST(HostileLimits, BucketTypeSmallerThanItsHeadLeavesTheTableUnwalkedWithTheReason)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path isf = hostile("isf-udp-hslot-size0.json.xz");
    REQUIRE_HOSTILE(isf);
    const CliResult r = run_on_guest({"--symbols", isf.string(), "cat", "/sys/net/udp"}, std::chrono::seconds(180));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; UDP socket table unavailable: ISF type udp_hslot has size 0"), std::string::npos)
        << r.out;
    const CliResult tcp = run_on_guest({"--symbols", isf.string(), "cat", "/sys/net/tcp"}, std::chrono::seconds(180));
    ASSERT_EQ(tcp.status, 0) << tcp.err;
    EXPECT_EQ(tcp.out.find("unavailable"), std::string::npos) << tcp.out; // TCP does not depend on UDP slots
}

TEST(HostileLimits, YaraRuleThatNeverFinishesEndsTheScanAndSaysPartial)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path rules = hostile("yara-slow-loop.yar");
    REQUIRE_HOSTILE(rules);
    // Two chunks run into libyara's wall-clock timeout before the pass stops.
    const CliResult r = run_on_guest({"--symbols", corpus_isf().string(), "--yara-rules", rules.string(), "cat",
                                      "/search/yara.txt"},
                                     std::chrono::seconds(420));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.cpu, std::chrono::seconds(120));
    EXPECT_NE(r.out.find("# PARTIAL: not all memory was scanned:"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("the rules did not finish a chunk within 30 s in pid(s) "), std::string::npos)
        << r.out.substr(0, 3000);
    // Each timed-out chunk costs the pass its whole timeout: whether a
    // second one or the spent budget ends it, the rest is named unscanned.
    EXPECT_TRUE(r.out.find("the scan stopped after repeated timeouts") != std::string::npos ||
                r.out.find("the scan's CPU-time budget of ") != std::string::npos)
        << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("process(es) not scanned"), std::string::npos) << r.out.substr(0, 3000);
}

// Rules that match every chunk neither crowd out the built-in rules' hits
// (each rule's first hit is kept, each process keeps its share) nor make
// them vanish without a word: a built-in hit of the clean scan is either in
// the list or its process is named as not scanned to the end.
TEST(HostileLimits, YaraRulesMatchingEverywhereNeitherCrowdOutNorSilentlyLoseHits)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path rules = hostile("yara-match-all.yar");
    REQUIRE_HOSTILE(rules);
    const CliResult plain =
        run_on_guest({"--symbols", corpus_isf().string(), "cat", "/search/yara.txt"}, std::chrono::seconds(240));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const CliResult noisy = run_on_guest(
        {"--symbols", corpus_isf().string(), "--yara-rules", rules.string(), "cat", "/search/yara.txt"},
        std::chrono::seconds(300));
    ASSERT_FALSE(noisy.timed_out);
    ASSERT_EQ(noisy.status, 0) << noisy.err;
    EXPECT_LT(noisy.cpu, std::chrono::seconds(150));
    const auto builtin = txt_hits(plain.out);
    ASSERT_FALSE(builtin.empty()) << plain.out.substr(0, 2000);
    const auto kept = txt_hits(noisy.out);
    const auto cut = partial_pids(noisy.out);
    std::set<std::string> kept_rules, kept_pids;
    for (const auto& [rule, pid] : kept) {
        kept_rules.insert(rule);
        kept_pids.insert(pid);
    }
    for (const auto& [rule, pid] : builtin)
        EXPECT_TRUE(kept.count({rule, pid}) == 1 || cut.count(pid) == 1)
            << "the hit of " << rule << " in pid " << pid << " is gone without a word";
    // Every process that was scanned kept its share: far more than the one
    // process the whole cap used to go to.
    EXPECT_GT(kept_pids.size(), 10U);
    EXPECT_NE(noisy.out.find("# Not kept: "), std::string::npos) << noisy.out.substr(0, 3000);
}

} // namespace
