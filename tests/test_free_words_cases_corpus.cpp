// The hostile free-words cases: a settled task taken off the task list by
// a bypass plus one word a running task pays nothing for (its start time,
// its struct pid's first word, its state), a side list's link, or a word
// of live-copy evidence elsewhere; and a module's unlink beside its list
// head's next at 0. Each is read with its words laid over the real dump:
// the target reads HIDDEN and, on the otherwise clean guest-a, the
// verdict SUSPICIOUS. (The cred thieves among them are read in
// test_cred_fork_order_corpus.cpp; one memory in every container in
// test_copy_formats_corpus.cpp.)

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;

std::vector<Patch> patches_of(const nlohmann::json& c)
{
    std::vector<Patch> out;
    for (const nlohmann::json& p : c.at("patches")) {
        const std::string hex = p.at(1).get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back({p.at(0).get<std::uint64_t>(), bytes});
    }
    return out;
}

void expect_caught(const char* guest)
{
    const fs::path cases_file = tarvelin::test::hostile_dir() / "free-words-cases.json";
    if (!fs::exists(cases_file))
        GTEST_SKIP() << "hostile inputs not available: " << cases_file;
    const tarvelin::test::GuestParts* g = tarvelin::test::open_guest_parts(guest);
    if (g == nullptr)
        GTEST_SKIP() << guest << " is not in the corpus cache";
    const bool clean_guest = std::string(guest) == "guest-a";
    std::size_t read = 0;
    for (const nlohmann::json& c : nlohmann::json::parse(std::ifstream(cases_file))) {
        const nlohmann::json& target = c.at("target");
        if (c.at("guest") != guest || std::string(c.at("id")).find("thief") != std::string::npos)
            continue;
        SCOPED_TRACE(c.at("id").get<std::string>() + ": " + c.at("desc").get<std::string>());
        ++read;
        const PatchedGuest patched(*g, patches_of(c), true);
        const ThreatHuntTally tally = collect_threat_hunt_tally(patched.view);
        if (clean_guest) {
            EXPECT_EQ(tally.kernel_verdict(), ThreatHuntTally::Verdict::Suspicious);
        }
        if (target.contains("module")) {
            EXPECT_GE(tally.hidden_modules, 1u) << target.at("module");
            continue;
        }
        const PsScan scan = run_psscan(patched.view);
        const std::uint32_t pid = target.at("pid");
        bool hidden = false, found = false;
        for (const PsScanHit& h : scan.hits)
            if (h.pid == pid && h.comm == target.at("comm").get<std::string>() && !h.visible) {
                found = true;
                hidden = hidden || h.hidden();
            }
        EXPECT_TRUE(found) << pid;
        EXPECT_TRUE(hidden) << pid << " " << scan.partial;
    }
    EXPECT_GT(read, 0u);
}

TEST(FreeWordsCasesCorpus, EveryGuestATargetReadsHiddenAndTheVerdictSuspicious) { expect_caught("guest-a"); }

TEST(FreeWordsCasesCorpus, EveryGuestCTargetReadsHidden) { expect_caught("guest-c"); }

} // namespace
