// YARA on the real guest dump: a user rule for the marker planted in
// tv-inject's anonymous rwx region finds it at the truth's address, in the
// scan, in the global CSV/JSON and text reports, the per-rule file and the
// process's yara.txt; rule paths come from --yara-rules (file, folder,
// wildcard) and ORVIK_YARA_RULES; a missing rule path ends start-up.

#include "linux/search/yara_reports.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "vfs/engine.hpp"
#include "vfs/proc_module.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

constexpr const char* kRule = "Tarvelin_RWX_Marker";
constexpr const char* kRuleText =
    "rule Tarvelin_RWX_Marker { strings: $m = \"TARVELIN-RWX-MARKER\" condition: $m }\n";

struct InjectTruth {
    std::uint32_t pid = 0;
    std::string comm;
    std::uint64_t start = 0; // the anonymous rwxp region
    std::uint64_t end = 0;
};

// Where the guest's injector wrote the marker text inside its region.
constexpr std::uint64_t kMarkerOffset = 0x100;

std::optional<InjectTruth> inject_truth()
{
    const fs::path processes = *corpus_dir() / "truth" / "processes";
    for (const auto& entry : fs::directory_iterator(processes)) {
        const auto comm = read_lines(entry.path() / "comm");
        if (comm.empty() || comm.front() != "tv-inject")
            continue;
        InjectTruth t;
        t.pid = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
        t.comm = comm.front();
        for (const std::string& line : read_lines(entry.path() / "maps")) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode;
            in >> range >> perms >> offset >> dev >> inode;
            if (perms == "rwxp" && inode == "0") {
                t.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
                t.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
                return t;
            }
        }
    }
    return std::nullopt;
}

class TempRules {
public:
    TempRules()
    {
        std::string templ = (fs::temp_directory_path() / "tarvelin-yara-corpus-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        fs::create_directories(dir_ / "folder");
        std::ofstream(dir_ / "folder" / "marker.yar") << kRuleText;
        std::ofstream(dir_ / "marker.rules") << kRuleText;
        std::ofstream(dir_ / "broken.yar") << "rule Broken { condition: $nothing }\n";
    }
    ~TempRules()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// The marker rows of a YARA CSV: (pid, vma_start, hit_va).
std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> marker_rows(const std::string& csv)
{
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> rows;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(std::string(kRule) + ",", 0) != 0)
            continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',') && f.size() < 7;)
            f.push_back(field);
        if (f.size() == 7)
            rows.emplace_back(std::stoul(f[2]), std::stoull(f[4], nullptr, 16), std::stoull(f[5], nullptr, 16));
    }
    return rows;
}

TEST(YaraCorpus, UserRuleFindsTheRwxMarkerInTvInject)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto truth = inject_truth();
    ASSERT_TRUE(truth) << "tv-inject or its rwxp region is missing from the truth";

    orvik::Engine::Options options;
    options.dump = corpus_dumps().front();
    options.symbols = corpus_isf();
    const auto engine = orvik::Engine::create(options);

    TempRules files;
    orvik::linux::YaraRuleSources sources;
    sources.paths = {(files.dir() / "folder").string(), (files.dir() / "broken.yar").string()};
    const orvik::linux::CompiledRules rules = orvik::linux::compile_yara_rules(sources);
    ASSERT_NE(rules.rules, nullptr);
    EXPECT_NE(rules.sources_text.find("User rules added: 1 OK, 1 skipped."), std::string::npos);

    const auto hits = orvik::linux::collect_yara_hits(engine->view(), rules);
    std::vector<orvik::linux::YaraHit> markers;
    for (const auto& hit : hits)
        if (hit.rule == kRule && hit.vma_start == truth->start)
            markers.push_back(hit);
    // The marker also stands in tv-inject's command line (its stack); the
    // region holds it once.
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].hit_va, truth->start + kMarkerOffset);
    EXPECT_EQ(markers[0].pid, truth->pid);
    EXPECT_EQ(markers[0].comm, truth->comm);
    EXPECT_EQ(markers[0].vma_start, truth->start);
    EXPECT_GE(markers[0].hit_va, truth->start);
    EXPECT_LT(markers[0].hit_va, truth->end);
    EXPECT_EQ(markers[0].match_length, 19u);
    EXPECT_EQ(markers[0].preview.rfind("TARVELIN-RWX-MARKER guest-a shellcode region", 0), 0u);

    const orvik::linux::Process* inject = nullptr;
    for (const auto& p : engine->processes)
        if (p.pid == truth->pid)
            inject = &p;
    ASSERT_NE(inject, nullptr);
    const std::string per_pid = orvik::linux::render_yara_per_pid(engine->view(), *inject, rules);
    EXPECT_NE(per_pid.find(fmt::format("{:#016x}  {:#016x}     19  TARVELIN-RWX-MARKER", truth->start,
                                       markers[0].hit_va)),
              std::string::npos)
        << per_pid;
}

TEST(YaraCorpus, RulePathsFromTheCommandLineAndTheEnvironment)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto truth = inject_truth();
    ASSERT_TRUE(truth);
    TempRules files;

    // A plain file with another extension, through the option: the CSV row.
    const CliResult csv =
        run_tarvelin(corpus_args({"--yara-rules", (files.dir() / "marker.rules").string(), "cat", "/search/yara.csv"}));
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = marker_rows(csv.out);
    std::size_t in_region = 0;
    for (const auto& [pid, vma_start, va] : rows)
        if (vma_start == truth->start) {
            ++in_region;
            EXPECT_EQ(pid, truth->pid);
            EXPECT_EQ(va, truth->start + kMarkerOffset);
        }
    EXPECT_EQ(in_region, 1u) << csv.out;
    const std::uint64_t hit_va = truth->start + kMarkerOffset;

    // A wildcard through the variable: the JSON export under /json.
    CliOptions env;
    env.env["ORVIK_YARA_RULES"] = ":" + (files.dir() / "folder" / "*.yar").string() + ":";
    const CliResult json = run_tarvelin(corpus_args({"cat", "/json/yara.json"}), env);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
    std::size_t found = 0;
    for (const auto& row : parsed)
        if (row["rule"] == kRule && row["vma_start"] == fmt::format("{:#x}", truth->start)) {
            ++found;
            EXPECT_EQ(row["pid"], truth->pid);
            EXPECT_EQ(row["hit_va"], fmt::format("{:#x}", hit_va));
        }
    EXPECT_EQ(found, 1u);

    // A folder through the option: the per-rule file and the process's file.
    const CliResult per_rule = run_tarvelin(corpus_args(
        {"--yara-rules", (files.dir() / "folder").string(), "cat", std::string("/search/yara/") + kRule + ".txt"}));
    ASSERT_EQ(per_rule.status, 0) << per_rule.err;
    EXPECT_EQ(per_rule.out.rfind(std::string("# YARA scan \xe2\x80\x94 rule '") + kRule + "' across every user task's VMAs\n", 0), 0u);
    EXPECT_NE(per_rule.out.find(fmt::format("{:#016x}  {:#016x}     19  TARVELIN-RWX-MARKER", truth->start, hit_va)),
              std::string::npos)
        << per_rule.out;
    EXPECT_EQ(per_rule.out.find("Shellcode_x86_NOP_Sled"), std::string::npos);

    const std::string dir = fmt::format("/proc/{}-{}/yara.txt", truth->pid, truth->comm);
    const CliResult proc = run_tarvelin(
        corpus_args({"--yara-rules", (files.dir() / "folder").string(), "--yara-rules",
                     (files.dir() / "broken.yar").string(), "cat", dir}));
    ASSERT_EQ(proc.status, 0) << proc.err;
    EXPECT_NE(proc.out.find(fmt::format("  {:>5}  {:<16}  {:#016x}  {:#016x}     19  TARVELIN-RWX-MARKER", truth->pid,
                                        truth->comm, truth->start, hit_va)),
              std::string::npos)
        << proc.out;
    EXPECT_NE(proc.out.find("(1 error(s))\nUser rules added: 1 OK, 1 skipped.\n"), std::string::npos) << proc.out;

    // A strict path that names nothing ends start-up.
    const std::string missing = (files.dir() / "nope.yar").string();
    const CliResult bad = run_tarvelin(corpus_args({"--yara-rules", missing, "list"}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("YARA rule path not found: '" + missing + "'"), std::string::npos) << bad.err;
}

} // namespace
