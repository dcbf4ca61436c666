// A check that was not run has no counter. On the sample's kernel caught
// while it was still being unpacked no check is run: every counter of
// vavuvero.csv is empty and every counter of vavuvero.json and of the
// snapshot's threat hunt is null, damaged_slots among them. On guest-a,
// where every check runs, each is a number (damaged_slots 0).

#include "linux/integrity/threat_hunt_tally.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/other_build_isf.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

// The header's names and the one row's fields of vavuvero.csv (no field of
// either holds a comma or a quote where counters are).
std::vector<std::pair<std::string, std::string>> csv_counters(const std::string& csv)
{
    std::istringstream in(csv);
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    const auto split = [](std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> out;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            out.push_back(field);
        if (!line.empty() && line.back() == ',')
            out.emplace_back();
        return out;
    };
    const std::vector<std::string> names = split(header), values = split(row);
    std::vector<std::pair<std::string, std::string>> out;
    // The counters come first, up to the list of partial checks.
    for (std::size_t i = 0; i < names.size() && i < values.size() && names[i] != "partial"; ++i)
        out.emplace_back(names[i], values[i]);
    return out;
}

// What each export gives for its counters: null (empty) when `run` is
// false, a number when it is true.
void expect_counters(const orvik::Engine& engine, bool run)
{
    const auto file = [&](const char* path) { return tarvelin::test::file_of(engine, path); };
    const std::vector<std::pair<std::string, std::string>> csv = csv_counters(file("/csv/vavuvero.csv"));
    ASSERT_EQ(csv.size(), 7u) << file("/csv/vavuvero.csv");
    for (const auto& [name, value] : csv)
        EXPECT_EQ(value.empty(), !run) << name << "=" << value;
    const nlohmann::json counters = nlohmann::json::parse(file("/json/vavuvero.json"))[0];
    for (const auto& [name, value] : csv) {
        ASSERT_TRUE(counters.contains(name)) << name;
        EXPECT_EQ(counters[name].is_null(), !run) << name << "=" << counters[name].dump();
        EXPECT_EQ(counters[name].is_number(), run) << name << "=" << counters[name].dump();
    }
    const nlohmann::json snapshot = nlohmann::json::parse(file("/forensic/snapshot.json"));
    for (const auto& [name, value] : snapshot["threat_hunt"].items()) {
        EXPECT_EQ(value.is_null(), !run) << name << "=" << value.dump();
        EXPECT_EQ(value.is_number(), run) << name << "=" << value.dump();
    }
    if (run) {
        EXPECT_EQ(counters["damaged_slots"], 0);
        EXPECT_EQ(snapshot["threat_hunt"]["damaged_slots"], 0);
    }
}

TEST(UnrunCountersCorpus, AKernelBeingUnpackedHasNoCounter)
{
    std::string why;
    const auto dump = tarvelin::test::moment_dump("kernel-unpacking.elf", &why);
    if (!dump)
        GTEST_SKIP() << why;
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(*dump);
    const ThreatHuntTally tally = *shared_threat_hunt_tally(engine->view());
    ASSERT_FALSE(tally.kernel_not_started.empty());
    EXPECT_FALSE(tally.slots_checked());
    expect_counters(*engine, false);
}

TEST(UnrunCountersCorpus, ARunningKernelHasEveryCounter)
{
    const tarvelin::test::GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(g->dir / "guest-a.raw");
    EXPECT_TRUE(shared_threat_hunt_tally(engine->view())->slots_checked());
    expect_counters(*engine, true);
}

} // namespace
