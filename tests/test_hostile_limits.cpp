// The crafted inputs kept with the project's shared hostile files, run on the
// guest-a dump: an ISF whose bucket type is too small for its list head, a
// YARA rule that never finishes and rules that match everywhere. Each ends
// within its time guard, under a cap on its address space, with a clear
// message in the files it concerns.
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Address space a run may take: several times what a clean run needs.
constexpr std::uint64_t kAddressSpaceKiB = 3ull << 20;

// The shared folder beside the sources (TARVELIN_SHARED_DIR when set, as
// for the corpus).
fs::path hostile(const std::string& name)
{
    const char* env = std::getenv("TARVELIN_SHARED_DIR");
    const fs::path shared = env != nullptr && *env != 0 ? fs::path(env) : fs::path(TARVELIN_SOURCE_DIR) / ".." / "shared";
    return shared / "hostile" / name;
}

#define REQUIRE_HOSTILE(path)                                                  \
    do {                                                                       \
        if (!fs::exists(path))                                                 \
            GTEST_SKIP() << "hostile inputs not available: " << (path);        \
    } while (0)

std::string quote(const std::string& s) { return "'" + s + "'"; }

// tarvelin on guest-a.raw with `args` (after --dump, before the command
// word's own arguments), address space capped, killed after `timeout`.
CliResult run_on_guest(const std::vector<std::string>& args, std::chrono::seconds timeout)
{
    std::string command = "ORVIK_ISF_MIRRORS= ";
    if (!kSanitized)
        command = fmt::format("ulimit -v {}; ", kAddressSpaceKiB) + command;
    command += "exec " + quote(tarvelin_binary().string()) + " -q --dump " +
               quote((*corpus_dir() / "guest-a.raw").string());
    for (const auto& a : args)
        command += " " + quote(a);
    return run_shell(command, timeout);
}

// The rule names of the hit rows of a yara.txt (each row starts with it).
std::set<std::string> txt_rules(const std::string& text)
{
    std::set<std::string> rules;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && line[0] != '(')
            rules.insert(line.substr(0, line.find(' ')));
    return rules;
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
    const auto started = std::chrono::steady_clock::now();
    const CliResult r = run_on_guest({"--symbols", corpus_isf().string(), "--yara-rules", rules.string(), "cat",
                                      "/search/yara.txt"},
                                     std::chrono::seconds(180));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_NE(r.out.find("# PARTIAL: not all memory was scanned:"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("the scan stopped after repeated timeouts"), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find("process(es) not scanned"), std::string::npos) << r.out.substr(0, 3000);
}

TEST(HostileLimits, YaraRulesMatchingEverywhereLeaveEveryBuiltInRuleItsHits)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path rules = hostile("yara-match-all.yar");
    REQUIRE_HOSTILE(rules);
    const CliResult plain =
        run_on_guest({"--symbols", corpus_isf().string(), "cat", "/search/yara.txt"}, std::chrono::seconds(300));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const CliResult noisy = run_on_guest(
        {"--symbols", corpus_isf().string(), "--yara-rules", rules.string(), "cat", "/search/yara.txt"},
        std::chrono::seconds(300));
    ASSERT_FALSE(noisy.timed_out);
    ASSERT_EQ(noisy.status, 0) << noisy.err;
    const std::set<std::string> builtin = txt_rules(plain.out);
    ASSERT_FALSE(builtin.empty()) << plain.out.substr(0, 2000);
    const std::set<std::string> kept = txt_rules(noisy.out);
    for (const std::string& rule : builtin)
        EXPECT_EQ(kept.count(rule), 1U) << "the built-in rule " << rule << " lost its hits to the noisy rules";
    EXPECT_NE(noisy.out.find("# Not kept: "), std::string::npos) << noisy.out.substr(0, 3000);
}

} // namespace
