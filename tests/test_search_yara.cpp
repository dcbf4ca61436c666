// YARA: the rule set (built-in rules, user files, folders and wildcards,
// the compile-each-candidate guard against faulty files, the rule-sources
// text), the chunked scan of a synthetic process and the three renderings.

#include "base/error.hpp"
#include "base/thread_cpu_time.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_reports.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvik::linux;
using namespace std::string_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kBuiltinNames = {
    "EICAR_Test_File",        "Mimikatz_String_Markers", "CobaltStrike_Beacon_Strings",
    "Meterpreter_Strings",    "Shellcode_x86_NOP_Sled",  "Packer_UPX",
    "Suspicious_Reverse_Shell_Commands", "Crypto_Wallet_Keywords"};

std::string rule_text(const std::string& name, const std::string& needle)
{
    return "rule " + name + " { strings: $m = \"" + needle + "\" condition: $m }\n";
}

class TempDir {
public:
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "tarvelin-yara-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> user_names(const CompiledRules& rules)
{
    auto names = yara_rule_names(rules);
    if (names.size() >= kBuiltinNames.size())
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(kBuiltinNames.size()));
    return names;
}

TEST(YaraRules, BuiltinsAloneAndTheEnvironmentSplit)
{
    const CompiledRules rules = compile_yara_rules({});
    ASSERT_NE(rules.rules, nullptr);
    EXPECT_EQ(rules.sources_text, "Default ruleset compiled.");
    EXPECT_EQ(yara_rule_names(rules), kBuiltinNames);

    EXPECT_EQ(split_yara_rules_env(":a.yar::b.yar:"), (std::vector<std::string>{"a.yar", "b.yar"}));
    EXPECT_TRUE(split_yara_rules_env("").empty());
    EXPECT_TRUE(split_yara_rules_env(":::").empty());
}

TEST(YaraRules, WildcardMatching)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", ".hidden", true},      {"*.yar", "a.yar", true},   {"*.yar", "a.yara", false},
        {"?.yar", "ab.yar", false},  {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
        {"*x*", "abc", false},       {"r?le*", "rule.txt", true}, {"*.YAR", "a.yar", false},
        {"a**", "a", true},          {"*a", "aaa", true},        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yara_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(YaraRules, FaultyFilesAreSkippedAndDoNotPoisonTheSet)
{
    TempDir dir;
    const fs::path good = dir.write("good.yar", rule_text("User_Good", "good-needle"));
    const fs::path bad = dir.write("bad.yar", "rule Broken { strings: $a = \"x\" condition: $b }\n");
    const fs::path dup = dir.write("dup.yar", rule_text("Packer_UPX", "again"));
    const fs::path later = dir.write("later.yar", rule_text("User_Later", "later-needle"));

    YaraRuleSources sources;
    sources.paths = {bad.string(), good.string(), dup.string()};
    sources.env_paths = {later.string()};
    const CompiledRules rules = compile_yara_rules(sources);
    ASSERT_NE(rules.rules, nullptr);
    EXPECT_EQ(user_names(rules), (std::vector<std::string>{"User_Good", "User_Later"}));
    EXPECT_EQ(rules.sources_text, "Default ruleset compiled.\n  ! " + bad.string() + " (1 error(s))\n  + " +
                                      good.string() + "\n  ! " + dup.string() + " (1 error(s))\n  + " +
                                      later.string() + "\nUser rules added: 2 OK, 2 skipped.");

    YaraRuleSources only_bad;
    only_bad.paths = {bad.string(), dup.string()};
    const CompiledRules none_ok = compile_yara_rules(only_bad);
    ASSERT_NE(none_ok.rules, nullptr);
    EXPECT_EQ(yara_rule_names(none_ok), kBuiltinNames);
    EXPECT_NE(none_ok.sources_text.find("\nUser rules: 2 skipped."), std::string::npos);

    // A second file defining a rule of an accepted file collides too.
    const fs::path again = dir.write("again.yar", rule_text("User_Good", "x"));
    YaraRuleSources twice;
    twice.paths = {good.string(), again.string()};
    EXPECT_EQ(user_names(compile_yara_rules(twice)), (std::vector<std::string>{"User_Good"}));
}

TEST(YaraRules, FoldersWildcardsAndStrictPaths)
{
    TempDir dir;
    dir.write("rules/a.yar", rule_text("Folder_A", "aaa"));
    dir.write("rules/B.YARA", rule_text("Folder_B", "bbb"));
    dir.write("rules/c.yar.bak", rule_text("Folder_Bak", "ccc"));
    dir.write("rules/.yar", rule_text("Folder_Dot", "ddd"));
    dir.write("rules/notes.txt", rule_text("Folder_Txt", "eee"));
    dir.write("rules/sub/deep.yar", rule_text("Folder_Deep", "fff"));
    dir.write("empty/readme.md", "nothing\n");

    YaraRuleSources folder;
    folder.paths = {(dir.path() / "rules").string()};
    auto names = user_names(compile_yara_rules(folder));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Folder_A", "Folder_B"}));

    // A pattern takes any extension, sorted by path.
    YaraRuleSources pattern;
    pattern.paths = {(dir.path() / "rules" / "*t*").string()};
    EXPECT_EQ(user_names(compile_yara_rules(pattern)), (std::vector<std::string>{"Folder_Txt"}));
    pattern.paths = {(dir.path() / "rul?s").string()};
    names = user_names(compile_yara_rules(pattern));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Folder_A", "Folder_B"}));

    YaraRuleSources empty;
    empty.paths = {(dir.path() / "empty").string()};
    EXPECT_EQ(compile_yara_rules(empty).sources_text, "Default ruleset compiled.");

    // Missing per-user folders are passed over; strict paths are not.
    YaraRuleSources user;
    user.user_dirs = {dir.path() / "absent", dir.path() / "rules"};
    EXPECT_EQ(user_names(compile_yara_rules(user)).size(), 2u);

    struct Strict {
        std::string path;
        std::string message;
    };
    const std::string missing = (dir.path() / "missing.yar").string();
    const std::string no_match = (dir.path() / "rules" / "*.none").string();
    const std::string star_folder = (dir.path() / "r*" / "a.yar").string();
    const Strict strict[] = {
        {missing, "YARA rule path not found: '" + missing + "'"},
        {no_match, "YARA rule wildcard matched nothing: '" + no_match + "'"},
        {star_folder, "YARA rule path not found: '" + star_folder + "'"},
    };
    for (const Strict& s : strict) {
        YaraRuleSources paths;
        paths.paths = {s.path};
        try {
            compile_yara_rules(paths);
            ADD_FAILURE() << "no error for " << s.path;
        } catch (const orvik::Error& e) {
            EXPECT_EQ(std::string(e.what()), s.message);
        }
        YaraRuleSources env;
        env.env_paths = {s.path};
        EXPECT_THROW(compile_yara_rules(env), orvik::Error);
    }
}

TEST(YaraScan, Previews)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ab\0\0\0cd"s, "ab\\x00\\x00\\x00cd"},
        {"ab\0\0\0\0"s, "ab..."},
        {"\0\0\0\0ab"s, "<binary data>"},
        {"a\t\n\r\r\r\r\rb\"\\"s, "a\\t\\n\\r\\r\\r\\r\\rb\\\"\\\\"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::yara_text_preview(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.text);
    const std::string forty(40, '\xab');
    const std::string hex = detail::yara_hex_preview(reinterpret_cast<const std::uint8_t*>(forty.data()), 40);
    EXPECT_EQ(hex.size(), 32u * 2 + 31);
    EXPECT_EQ(hex.substr(0, 6), "ab ab ");
    EXPECT_EQ(detail::yara_hex_preview(nullptr, 0), "");
}

// A process with a heap of three chunks, an absent page in it, an area
// without the read bit and one over the size limit.
struct YaraProcess {
    tarvelin::test::ProcViewsKernel pk;
    tarvelin::test::ProcViewsKernel::Proc proc;
    std::unique_ptr<orvik::IsfSymbols> isf;
    static constexpr std::uint64_t kHeap = 0x600000;
    static constexpr std::uint64_t kSecret = 0xa00000;
    static constexpr std::uint64_t kHuge = 0x40000000;

    YaraProcess()
    {
        proc = pk.add_process({.pid = 77, .comm = "ya,ra"});
        pk.set_areas(proc, {{kHeap, kHeap + 0x30000, kVmaRead | kVmaWrite, 0, 0},
                            {kSecret, kSecret + 0x1000, 0, 0, 0},
                            {kHuge, kHuge + (1ULL << 28) + 0x1000, kVmaRead, 0, 0}});
        pk.map_user(proc, kHeap, 0x30000);
        pk.write_user(proc, kHeap + 0x100, "needle-one\0"s);
        pk.write_user(proc, kHeap + 0x10000 - 4, "needle-two\0"s); // across the first chunk border
        pk.write_user(proc, kHeap + 0x20010, "needle-three \"q\"\0"s);
        pk.write_user(proc, kHeap + 0x20100, "PRIV-A PRIV-B\0"s);
        pk.write_user(proc, kSecret, "needle-hidden\0"s);
        pk.map_user(proc, kHuge, 0x1000);
        pk.write_user(proc, kHuge, "needle-huge\0"s);
        isf = pk.symbols();
    }
};

TEST(YaraScan, ChunksAddressesConditionsAndReports)
{
    TempDir dir;
    const fs::path file = dir.write(
        "t.yar", "rule Needles { strings: $n = /needle-[a-z]+/ condition: $n }\n"
                 "rule Private_Pair { strings: $a = \"PRIV-A\" private $b = \"PRIV-B\" private condition: $a and $b }\n");
    YaraRuleSources sources;
    sources.paths = {file.string()};
    const CompiledRules rules = compile_yara_rules(sources);
    ASSERT_NE(rules.rules, nullptr);

    YaraProcess t;
    const KernelContext context = t.pk.context();
    const KernelView view = kernel_view_of(t.pk.layer(), *t.isf, context);
    std::vector<YaraHit> hits;
    scan_process(view, t.proc.record, rules.rules, hits);

    std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint32_t>> got;
    for (const YaraHit& h : hits) {
        got.emplace_back(h.rule, h.string, h.hit_va, h.match_length);
        EXPECT_EQ(h.pid, 77u);
        EXPECT_EQ(h.vma_start, YaraProcess::kHeap);
    }
    const decltype(got) expected = {
        {"Needles", "$n", YaraProcess::kHeap + 0x100, 10},
        {"Needles", "$n", YaraProcess::kHeap + 0x20010, 12},
        {"Private_Pair", "(condition)", YaraProcess::kHeap + 0x20000, 0},
    };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(hits.size(), 3u);
    // The zeros after the text end the preview.
    EXPECT_EQ(hits[1].preview, "needle-three \\\"q\\\"...");
    EXPECT_EQ(hits[0].preview_hex.substr(0, 8), "6e 65 65");

    // The renderings.
    const std::string text = render_yara_results(hits, rules.sources_text, "pid 77 (ya,ra)");
    EXPECT_EQ(text.rfind("# YARA scan \xe2\x80\x94 pid 77 (ya,ra)\n# 3 hit(s).\n# Rule sources:\nDefault ruleset compiled.\n  + " +
                             file.string() + "\nUser rules added: 1 OK, 0 skipped.\n#\n",
                         0),
              0u);
    EXPECT_NE(text.find("Needles                           $n                   77  ya,ra             "
                        "0x00000000600000  0x00000000600100     10  needle-one...\n"),
              std::string::npos);
    const std::string csv = render_yara_csv(hits);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n") + 2),
              "rule,string,pid,comm,vma_start,hit_va,match_length,preview,preview_hex\r\n");
    EXPECT_NE(csv.find("Needles,$n,77,\"ya,ra\",0x600000,0x620010,12,\"needle-three \\\"\"q\\\"\"...\","), std::string::npos);
    const std::string json = render_yara_json(hits);
    EXPECT_EQ(json.rfind("[\n  {\"rule\":\"Needles\",\"string\":\"$n\",\"pid\":77,\"comm\":\"ya,ra\",\"vma_start\":"
                         "\"0x600000\",\"hit_va\":\"0x600100\",\"match_length\":10,\"preview\":\"needle-one...\",",
                         0),
              0u);
    EXPECT_NE(json.find("\"preview\":\"needle-three \\\\\\\"q\\\\\\\"...\""), std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 4), "}\n]\n");

    EXPECT_EQ(render_yara_json({}), "[\n]\n");
    EXPECT_EQ(render_yara_results({}, "src", "t"),
              "# YARA scan \xe2\x80\x94 t\n# 0 hit(s).\n# Rule sources:\nsrc\n#\n(no rule matched any scanned chunk)\n");
    const std::string per_rule = render_yara_per_rule(YaraResult{hits, {}}, rules, "Private_Pair");
    EXPECT_EQ(per_rule.rfind("# YARA scan \xe2\x80\x94 rule 'Private_Pair' across every user task's VMAs\n# 1 hit(s).\n", 0), 0u);

    const CompiledRules none;
    EXPECT_EQ(render_yara_per_pid(view, t.proc.record, none), "# /proc/77/yara.txt \xe2\x80\x94 YARA initialization failed.\n# \n");

    // The cap: a list with 4,999 hits takes one more and the scan stops.
    std::vector<YaraHit> capped(kYaraHitCap - 1);
    scan_process(view, t.proc.record, rules.rules, capped);
    EXPECT_EQ(capped.size(), kYaraHitCap);
    EXPECT_EQ(capped.back().hit_va, YaraProcess::kHeap + 0x100);
}

// The shares of one pass: a process keeps at most its share, a rule at
// most its share in each process, the list at most the cap, and a rule's
// first hit is always kept, so a rule that matches only once is never lost
// to rules that match everywhere.
TEST(YaraShares, EveryProcessAndRuleKeepsItsShare)
{
    struct Offer {
        std::uint32_t pid;
        const char* rule;
        int times;
    };
    struct Case {
        const char* name;
        YaraLimits limits;
        std::vector<Offer> offers;
        std::size_t kept;
        std::uint64_t over_process, over_rule, over_cap;
        std::vector<std::pair<std::uint32_t, std::string>> must_keep;
    };
    YaraLimits small;
    small.hit_cap = 10;
    small.process_share = 4;
    small.rule_share = 2;
    const std::vector<Case> cases = {
        {"one rule everywhere in one process", small, {{1, "all", 9}}, 2, 0, 7, 0, {{1, "all"}}},
        {"noisy rules fill a process, a quiet rule elsewhere still counts", small,
         {{1, "a", 3}, {1, "b", 3}, {1, "c", 3}, {2, "a", 1}, {2, "shellcode", 1}},
         7, 3, 1, 0, {{1, "a"}, {1, "b"}, {1, "c"}, {2, "a"}, {2, "shellcode"}}},
        {"a new rule is kept past the cap", small,
         {{1, "a", 2}, {2, "a", 2}, {3, "a", 2}, {4, "a", 2}, {5, "a", 2}, {6, "a", 2}, {6, "rare", 1}},
         11, 0, 0, 2, {{6, "rare"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YaraPass pass(c.limits);
        std::uint32_t current = 0;
        for (const Offer& offer : c.offers) {
            if (offer.pid != current)
                pass.start_process(current = offer.pid);
            for (int i = 0; i < offer.times; ++i)
                pass.offer(YaraHit{offer.rule, "$s", offer.pid, "p", 0, static_cast<std::uint64_t>(i), 1, "", ""});
        }
        const YaraResult result = pass.take();
        EXPECT_EQ(result.hits.size(), c.kept);
        EXPECT_EQ(result.cuts.over_process_share, c.over_process);
        EXPECT_EQ(result.cuts.over_rule_share, c.over_rule);
        EXPECT_EQ(result.cuts.over_cap, c.over_cap);
        for (const auto& [pid, rule] : c.must_keep)
            EXPECT_TRUE(std::any_of(result.hits.begin(), result.hits.end(),
                                    [pid = pid, rule = rule](const YaraHit& h) { return h.pid == pid && h.rule == rule; }))
                << pid << " " << rule;
        // The header says what was not kept.
        const std::string text = render_yara_results(result.hits, "src", "t", result.cuts);
        EXPECT_NE(text.find(fmt::format("# Not kept: {} more hit(s)", c.over_process + c.over_rule + c.over_cap)),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("PARTIAL"), std::string::npos);
    }
}

// A rule whose condition cannot finish: the per-chunk limit ends the
// process's scan, the pass stops after its timeouts, and the report says
// what was not scanned. A pass whose budget is spent scans nothing more.
TEST(YaraScan, SlowRulesAndSpentBudgetsEndThePassAndSaySo)
{
    TempDir dir;
    const fs::path file = dir.write(
        "slow.yar", "rule slow { condition: for all i in (0..filesize) : ( for all j in (0..filesize) : ( i + j >= 0 ) ) }\n");
    YaraRuleSources sources;
    sources.paths = {file.string()};
    const CompiledRules rules = compile_yara_rules(sources);
    ASSERT_NE(rules.rules, nullptr);
    YaraProcess t;
    const KernelContext context = t.pk.context();
    const KernelView view = kernel_view_of(t.pk.layer(), *t.isf, context);

    YaraLimits limits;
    limits.chunk_timeout_seconds = 1;
    limits.max_timeouts = 1;
    const std::chrono::nanoseconds started = orvik::thread_cpu_time();
    const YaraResult slow = scan_one_process(view, t.proc.record, rules.rules, limits);
    EXPECT_LT(orvik::thread_cpu_time() - started, std::chrono::seconds(20));
    EXPECT_EQ(slow.cuts.timed_out_pids, (std::set<std::uint32_t>{77}));
    EXPECT_TRUE(slow.cuts.timeouts_stopped_pass);
    const std::string text = render_yara_results(slow.hits, "src", "pid 77", slow.cuts);
    EXPECT_NE(text.find("# PARTIAL: not all memory was scanned:\n"
                        "#   the rules did not finish a chunk within 1 s in pid(s) 77"),
              std::string::npos)
        << text;

    YaraLimits spent;
    spent.budget = std::chrono::steady_clock::duration::zero();
    const YaraResult none = scan_one_process(view, t.proc.record, rules.rules, spent);
    EXPECT_TRUE(none.hits.empty());
    EXPECT_TRUE(none.cuts.budget_spent);
    EXPECT_EQ(none.cuts.not_scanned_pids, (std::set<std::uint32_t>{77}));
    const std::string empty = render_yara_results(none.hits, "src", "pid 77", none.cuts);
    EXPECT_NE(empty.find("#   the scan's CPU-time budget of 0 s ran out\n#   1 process(es) not scanned: pid(s) 77\n"),
              std::string::npos)
        << empty;
    EXPECT_NE(empty.find("(no rule matched any chunk that was scanned)"), std::string::npos);
}

// A clock moved by hand, or by a fixed step on every reading.
class HandClock {
public:
    explicit HandClock(std::chrono::nanoseconds step = {}) : step_(step) {}
    YaraClock clock() const
    {
        return [now = now_, step = step_] {
            const std::chrono::nanoseconds at = *now;
            *now += step;
            return at;
        };
    }
    void set(std::chrono::nanoseconds at) { *now_ = at; }

private:
    std::shared_ptr<std::chrono::nanoseconds> now_ = std::make_shared<std::chrono::nanoseconds>(0);
    std::chrono::nanoseconds step_;
};

// A chunk that ran into libyara's wall-clock timeout is charged the whole
// timeout, however little CPU time a loaded host gave it: the pass then
// stops where it would on a quiet host, not later.
TEST(YaraBudget, ATimedOutChunkIsChargedItsWholeTimeout)
{
    using std::chrono::seconds;
    for (const seconds cpu_in_chunk : {seconds(30), seconds(10)}) {
        SCOPED_TRACE(cpu_in_chunk.count());
        HandClock hand;
        YaraLimits limits;
        limits.budget = seconds(40);
        limits.chunk_timeout_seconds = 30;
        limits.max_timeouts = 5;
        YaraPass pass(limits, hand.clock());
        pass.start_process(1);
        ASSERT_TRUE(pass.within_budget());
        hand.set(cpu_in_chunk);
        pass.note_timeout(1);
        hand.set(cpu_in_chunk + seconds(5));
        EXPECT_TRUE(pass.within_budget());
        hand.set(cpu_in_chunk + seconds(11));
        EXPECT_FALSE(pass.within_budget());
        EXPECT_TRUE(pass.result().cuts.budget_spent);
    }
}

// Each process may spend its share of the time left, in proportion to its
// weight among the processes not yet scanned; time one leaves unused goes
// on to the rest, and the pass stops when the whole budget is spent.
TEST(YaraBudget, EachProcessSpendsItsShareOfTheTimeLeft)
{
    using std::chrono::seconds;
    struct Step {
        std::uint32_t pid;
        std::optional<YaraShare> start; // start the process at `at` with this share
        seconds at;                     // when within_budget() is asked
        bool within;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::set<std::uint32_t> budget_spent_after; // pids after whose steps the budget is spent
    };
    const std::vector<Case> cases = {
        {"shares by weight",
         {{1, YaraShare{3, 4}, seconds(0), true},
          {1, std::nullopt, seconds(74), true},
          {1, std::nullopt, seconds(75), false},
          {2, YaraShare{1, 1}, seconds(75), true},
          {2, std::nullopt, seconds(99), true},
          {2, std::nullopt, seconds(100), false}},
         {2}},
        {"time left unused goes on",
         {{1, YaraShare{1, 4}, seconds(0), true},
          {1, std::nullopt, seconds(4), true},
          {2, YaraShare{1, 3}, seconds(4), true},
          {2, std::nullopt, seconds(35), true},
          {2, std::nullopt, seconds(37), false},
          {3, YaraShare{2, 2}, seconds(37), true},
          {3, std::nullopt, seconds(99), true}},
         {}},
        {"a zero weight left takes it all",
         {{1, YaraShare{0, 0}, seconds(0), true}, {1, std::nullopt, seconds(99), true}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandClock hand;
        YaraLimits limits;
        limits.budget = seconds(100);
        YaraPass pass(limits, hand.clock());
        for (const Step& step : c.steps) {
            hand.set(step.at);
            if (step.start)
                pass.start_process(step.pid, *step.start);
            hand.set(step.at);
            EXPECT_EQ(pass.within_budget(), step.within) << "pid " << step.pid << " at " << step.at.count() << " s";
        }
        EXPECT_EQ(pass.result().cuts.budget_spent, !c.budget_spent_after.empty());
    }
}

// The budget is the scanning thread's own CPU time: waiting, and work on
// other threads, do not spend it; work on the thread does.
TEST(YaraBudget, TheDefaultClockIsTheScanningThreadsCpuTime)
{
    using namespace std::chrono_literals;
    YaraLimits limits;
    limits.budget = 20ms;
    YaraPass pass(limits);
    pass.start_process(1);
    std::this_thread::sleep_for(60ms);
    std::thread([] {
        const auto from = orvik::thread_cpu_time();
        while (orvik::thread_cpu_time() - from < 60ms) {
        }
    }).join();
    EXPECT_TRUE(pass.within_budget());
    EXPECT_FALSE(pass.result().cuts.budget_spent);

    const auto from = orvik::thread_cpu_time();
    while (orvik::thread_cpu_time() - from < 25ms) {
    }
    EXPECT_FALSE(pass.within_budget());
    EXPECT_TRUE(pass.result().cuts.budget_spent);
}

// Two processes, one with 4 MiB present and one with a 256 MiB area of
// which two pages are present (one chunk). The time is shared by what each
// has present to scan: a budget the dense process could not finish in an
// even half is enough for both; a budget too small cuts it, and the report
// says how much of it was left.
TEST(YaraBudget, TheGlobalPassSharesTimeByPresentMemory)
{
    tarvelin::test::ProcViewsKernel pk;
    const auto dense = pk.add_process({.pid = 41, .comm = "dense"});
    const auto sparse = pk.add_process({.pid = 42, .comm = "sparse"});
    constexpr std::uint64_t kDense = 0x600000;
    constexpr std::uint64_t kSparse = 0x10000000;
    pk.set_areas(dense, {{kDense, kDense + (4ULL << 20), kVmaRead | kVmaWrite, 0, 0}});
    pk.map_user(dense, kDense, 4ULL << 20);
    pk.set_areas(sparse, {{kSparse, kSparse + (1ULL << 28), kVmaRead | kVmaWrite, 0, 0}});
    pk.map_user(sparse, kSparse, 0x2000);
    const auto isf = pk.symbols();
    const KernelContext context = pk.context();
    KernelView view = kernel_view_of(pk.layer(), *isf, context);
    const std::vector<Process> processes = {dense.record, sparse.record};
    view.processes = &processes;
    EXPECT_EQ(yara_present_bytes(view, dense.record), 4ULL << 20);
    EXPECT_EQ(yara_present_bytes(view, sparse.record), 0x2000u);

    const CompiledRules rules = compile_yara_rules({});
    ASSERT_NE(rules.rules, nullptr);
    struct Case {
        std::chrono::milliseconds budget;
        bool partial;
    };
    // Every reading of the clock costs 1 ms; the dense process reads it once
    // per chunk (64 of them), so an even half would need a budget of over
    // 130 ms.
    for (const Case& c : {Case{std::chrono::milliseconds(100), false}, Case{std::chrono::milliseconds(40), true}}) {
        SCOPED_TRACE(c.budget.count());
        HandClock hand(std::chrono::milliseconds(1));
        YaraLimits limits;
        limits.budget = c.budget;
        const YaraResult result = collect_yara_result(view, rules, limits, hand.clock());
        EXPECT_EQ(result.cuts.partial(), c.partial);
        EXPECT_FALSE(result.cuts.budget_spent);
        EXPECT_TRUE(result.cuts.not_scanned_pids.empty());
        if (!c.partial)
            continue;
        ASSERT_EQ(result.cuts.out_of_time.size(), 1u);
        const auto& [pid, unscanned] = *result.cuts.out_of_time.begin();
        EXPECT_EQ(pid, 41u);
        EXPECT_EQ(unscanned.present, 4ULL << 20);
        EXPECT_GT(unscanned.left, 0u);
        EXPECT_EQ(unscanned.left % kYaraChunk, 0u);
        EXPECT_NE(yara_cuts_text(result.cuts)
                      .find(fmt::format("#   pid 41: its share of the CPU-time budget ran out with {} KiB of its "
                                        "4096 KiB present not scanned\n",
                                        unscanned.left / 1024)),
                  std::string::npos)
            << yara_cuts_text(result.cuts);
    }
}

// A pool of which one page per MiB is present costs the rules 16 chunks per
// page (each 4 KiB step of the lead-in to a page is a chunk of its own): its
// share follows those chunks, not its few bytes. The sparse process comes
// first (its share is of the whole budget) and needs some 1,000 chunks to
// the dense one's 64: by bytes it would get a fifth of the budget, by
// chunks rounded to whole ones half, and be cut either way; weighed by the
// chunks the walk makes, both are scanned whole.
TEST(YaraBudget, ASparsePoolIsSharedTimeByTheChunksItCosts)
{
    tarvelin::test::ProcViewsKernel pk;
    const auto sparse = pk.add_process({.pid = 51, .comm = "pool"});
    const auto dense = pk.add_process({.pid = 52, .comm = "dense"});
    constexpr std::uint64_t kPool = 0x10000000;
    constexpr std::uint64_t kDense = 0x600000;
    pk.set_areas(sparse, {{kPool, kPool + (64ULL << 20), kVmaRead | kVmaWrite, 0, 0}});
    for (std::uint64_t mib = 0; mib < 64; ++mib)
        pk.map_user(sparse, kPool + (mib << 20), 0x1000);
    pk.set_areas(dense, {{kDense, kDense + (4ULL << 20), kVmaRead | kVmaWrite, 0, 0}});
    pk.map_user(dense, kDense, 4ULL << 20);
    const auto isf = pk.symbols();
    const KernelContext context = pk.context();
    KernelView view = kernel_view_of(pk.layer(), *isf, context);
    const std::vector<Process> processes = {sparse.record, dense.record};
    view.processes = &processes;
    EXPECT_EQ(yara_present_bytes(view, sparse.record), 64u * 0x1000);
    // The first page is one chunk; each other is 16 chunks of 4 KiB.
    constexpr std::uint64_t kCall = kYaraChunkCallBytes;
    EXPECT_EQ(yara_share_weight(view, sparse.record),
              (0x1000 + kCall) + 63 * 16 * (0x1000 + kCall) + kYaraShareFloorBytes);
    EXPECT_EQ(yara_share_weight(view, dense.record), 64 * (kYaraChunk + kCall) + kYaraShareFloorBytes);

    const CompiledRules rules = compile_yara_rules({});
    ASSERT_NE(rules.rules, nullptr);
    // Every reading of the clock costs 1 ms; each process reads it once per
    // chunk and a few times more.
    HandClock hand(std::chrono::milliseconds(1));
    YaraLimits limits;
    limits.budget = std::chrono::milliseconds(1800);
    const YaraResult result = collect_yara_result(view, rules, limits, hand.clock());
    EXPECT_FALSE(result.cuts.partial()) << yara_cuts_text(result.cuts);
}

} // namespace
