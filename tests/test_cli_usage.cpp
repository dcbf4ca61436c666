// The command line of the tarvelin executable: usage, argument errors,
// number values, forensic categories and exit statuses. No dump is needed:
// every run here ends before or while the dump is opened.
#include "tests/support/cli_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarvelin::test::CliOptions;
using tarvelin::test::CliResult;
using tarvelin::test::run_tarvelin;

const std::string kMissingDump = "/nonexistent/tarvelin-test/no-such-dump.raw";

const std::string& usage()
{
    static const std::string text = run_tarvelin({"--help"}).err;
    return text;
}

TEST(CliUsage, HelpPrintsTheWholeUsageTextOnStandardError)
{
    const CliResult r = run_tarvelin({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string& text = r.err;
    EXPECT_EQ(text, usage());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 93);
    EXPECT_EQ(text.rfind("Tarvelin 1.2\nUsage:\n  tarvelin --dump <file> [--symbols <path>] [--auto-fetch] [command]\n\n", 0),
              0u);
    const std::string last = "\n  -q, --quiet         Quiet: print critical errors only.\n";
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    // Printed as it stands: nothing in it is a format placeholder.
    EXPECT_EQ(text.find("LOCALAPPDATA"), std::string::npos);
    EXPECT_NE(text.find("each containing {KEY} (banner sha256) and/or\n"), std::string::npos);
    EXPECT_NE(text.find("{KEY:0:2} (first 2 chars).\n"), std::string::npos);
    EXPECT_NE(text.find("wildcard path (e.g. C:\\Rules\\*.yar) to /search/yara.\n"), std::string::npos);
    EXPECT_NE(text.find("\nOther commands (CLI smoke tests over the same VFS):\n"), std::string::npos);
    EXPECT_NE(text.find("                      (no ISF needed). With [name], print just that symbol.\n"),
              std::string::npos);
}

// The --symbol-cache lines name the folder a run without --symbol-cache and
// $ORVIK_SYMBOL_CACHE would save into: the per-user cache folder, else
// ./symbols/linux.
TEST(CliUsage, HelpNamesTheRealDefaultSymbolCacheFolder)
{
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, "/x/cache/orvik/symbols. Created if absent.\n"},
        {{{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/home/someone"}},
         "/home/someone/.cache/orvik/symbols. Created if absent.\n"},
    };
    for (const Case& c : cases) {
        CliOptions options;
        options.env = c.env;
        const CliResult r = run_tarvelin({"-h"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("                      Overrides $ORVIK_SYMBOL_CACHE and the default\n                      " +
                             c.line),
                  std::string::npos)
            << r.err;
    }
}

TEST(CliUsage, HelpWinsWhateverSurroundsItUnlessAnUnknownArgumentComesFirst)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--dump", kMissingDump, "list", "--help"},
             {"-h", "--bogus"},
             {"cat", "-h"}, // the argument of cat is taken whatever it looks like...
         }) {
        const CliResult r = run_tarvelin(args);
        SCOPED_TRACE(args.front());
        if (args.front() == "cat") {
            // ...so "-h" is the VFS path here, and no dump was given.
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, usage());
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, usage());
    }
    const CliResult r = run_tarvelin({"--bogus", "-h"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Unknown arg: --bogus\n\n" + usage());
}

TEST(CliUsage, WithoutADumpTheUsageEndsWithStatusTwo)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"list"}, {"--symbols", "x.json", "kallsyms"}}) {
        const CliResult r = run_tarvelin(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage());
    }
}

TEST(CliUsage, UnknownArgumentsAndMissingValuesAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"--dump"}, "--dump"},
        {{"--dump", kMissingDump, "cat"}, "cat"},
        {{"--dump", kMissingDump, "mount"}, "mount"},
        {{"--dump", kMissingDump, "export"}, "export"},
        {{"--dump", kMissingDump, "--symbols"}, "--symbols"},
        {{"--dump", kMissingDump, "--offset"}, "--offset"},
        {{"--dump", kMissingDump, "--yara-rules"}, "--yara-rules"},
        {{"--dump", kMissingDump, "list", "extra"}, "extra"},
        {{"--dump", kMissingDump, "--forensic-include=yara"}, "--forensic-include=yara"},
        {{"--dump", kMissingDump, "-V"}, "-V"},
    };
    for (const Case& c : cases) {
        const CliResult r = run_tarvelin(c.args);
        SCOPED_TRACE(c.named);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unknown arg: " + c.named + "\n\n" + usage());
    }
}

TEST(CliUsage, NumberValuesThatCannotBeReadAreUsageErrors)
{
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--offset", "abc"},
             {"--length", "K"},
             {"--offset", "0xz"},
             {"--length", ""},
             {"--offset", "99999999999999999999"},
             {"--offset", "0x1ffffffffffffffff"},
             {"--warm-jobs", "16777216T"}, // 2^64: the suffix overflows
             // Only a whole number is one: no sign, nothing after it.
             {"--offset", "-1"},
             {"--offset", "+5"},
             {"--length", "10x"},
             {"--length", "12KB"},
             {"--offset", "0x"},
             {"--offset", "1 2"},
             {"--offset", "42 "},
             {"--warm-jobs", "4294967296"}, // the worker count is 32 bits
         }) {
        const CliResult r = run_tarvelin({"--dump", kMissingDump, option, value, "list"});
        SCOPED_TRACE(option + " " + value);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(option), std::string::npos);
        EXPECT_NE(r.err.find("'" + value + "'"), std::string::npos);
        ASSERT_GE(r.err.size(), usage().size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage().size()), usage());
    }
}

TEST(CliUsage, ReadableNumbersPassAndTheRunFailsOnlyAtTheDump)
{
    for (const std::vector<std::string>& values : std::vector<std::vector<std::string>>{
             {"--offset", "0x80000000", "--length", "64K"},
             {"--length", "1g", "--offset", "0X10"},
             {"--warm-jobs", "3", "--offset", " 42"},
             {"--offset", "16777215T"},
         }) {
        std::vector<std::string> args{"--dump", kMissingDump, "cat", "/mem/phys.raw"};
        args.insert(args.end(), values.begin(), values.end());
        const CliResult r = run_tarvelin(args);
        SCOPED_TRACE(values[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("Unknown arg"), std::string::npos);
        EXPECT_NE(r.err.find("Error: "), std::string::npos);
    }
}

// A --dump, --symbols or --yara-rules path that names no regular file (nor,
// where one is accepted, a directory) is refused by name before anything
// reads it: a FIFO would block the run, /dev/zero never ends, and neither
// may be passed over for another ISF; nor may a --symbols folder that holds
// no ISF.
TEST(CliUsage, InputPathsThatAreNoFilesAreErrorsNamingThem)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tarvelin-cli-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dump = (dir / "small.raw").string();
    std::ofstream(dump) << std::string(4096, '\0');
    // A folder with nothing in it, and one holding files but no ISF (not
    // even below it): the resolver would pass both over for other symbols.
    const std::string empty = (dir / "empty").string();
    std::filesystem::create_directories(empty);
    const std::string no_isf = (dir / "no-isf").string();
    std::filesystem::create_directories(no_isf + "/deeper");
    std::ofstream(no_isf + "/README.txt") << "symbols go here\n";
    std::ofstream(no_isf + "/deeper/linux.json.gz") << "not read";
    std::ofstream(no_isf + "/deeper/json") << "{}";

    struct Case {
        std::vector<std::string> args;
        std::string option;
        std::string path;
    };
    const Case cases[] = {
        {{"--dump", fifo, "list"}, "--dump", fifo},
        {{"--dump", "/dev/zero", "list"}, "--dump", "/dev/zero"},
        {{"--dump", dir.string(), "list"}, "--dump", dir.string()},
        {{"--dump", fifo, "kallsyms"}, "--dump", fifo},
        {{"--dump", dump, "--symbols", "/dev/zero", "list"}, "--symbols", "/dev/zero"},
        {{"--dump", dump, "--symbols", fifo, "list"}, "--symbols", fifo},
        {{"--dump", dump, "--symbols", empty, "list"}, "--symbols", empty},
        {{"--dump", dump, "--symbols", no_isf, "list"}, "--symbols", no_isf},
        {{"--dump", dump, "--symbols", no_isf + "/", "dmesg"}, "--symbols", no_isf + "/"},
        {{"--dump", dump, "--yara-rules", fifo, "list"}, "--yara-rules", fifo},
    };
    tarvelin::test::CliOptions options;
    options.timeout = std::chrono::seconds(30);
    for (const Case& c : cases) {
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = run_tarvelin(args, options);
        SCOPED_TRACE(c.option + " " + c.path);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Error: " + c.option + ": " + c.path, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A folder with an ISF anywhere below it passes this check; the run then
    // fails only at the dump, which holds no kernel.
    std::filesystem::create_directories(no_isf + "/deeper/still");
    std::ofstream(no_isf + "/deeper/still/linux-6.1.json") << "{}";
    const CliResult r = run_tarvelin({"-q", "--dump", dump, "--symbols", no_isf, "list"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("--symbols: "), std::string::npos) << r.err;
    std::filesystem::remove_all(dir);
}

TEST(CliUsage, RuntimeFailuresAreOneErrorLineWithStatusOne)
{
    for (const char* command : {"list", "kallsyms", "dmesg"}) {
        const CliResult r = run_tarvelin({"-q", "--dump", kMissingDump, command});
        SCOPED_TRACE(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(kMissingDump), std::string::npos) << r.err;
    }
}

TEST(CliUsage, ForensicModesAndCategoriesGiveTheWarmUpMask)
{
    struct Case {
        std::vector<std::string> args;
        std::string summary;              // the debug line's tail
        std::vector<std::string> warnings; // expected warning texts
    };
    const std::vector<Case> cases = {
        {{"--forensic"}, "category mask 0xe, precompute off", {}},
        {{"--forensic=quick"}, "category mask 0x6, precompute off", {}},
        {{"--forensic=full"}, "category mask 0x1e, precompute on", {}},
        {{"--forensic=full", "--forensic-exclude", "yara"}, "category mask 0xe, precompute on", {}},
        {{"--forensic-include", "yara"}, "category mask 0x1e, precompute off", {}},
        {{"--forensic-include", "yara", "--forensic-exclude", "vavuvero,yara"},
         "category mask 0xa, precompute off",
         {}},
        {{"--forensic-include", "yara", "--forensic-include", "procs"}, "category mask 0xe, precompute off", {}},
        {{"--forensic=smart", "--forensic-include", "sysinfo"}, "category mask 0xe, precompute off", {}},
        {{"--forensic=quick", "--forensic-include", ",per-process,,bogus,"},
         "category mask 0xe, precompute off",
         {"--forensic: unknown category '' (valid: system-info, threat-hunt, per-process, yara)",
          "--forensic: unknown category 'bogus' (valid: system-info, threat-hunt, per-process, yara)"}},
        {{"--precompute", "--forensic=quick"}, "category mask 0x6, precompute on", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-v", "--dump", kMissingDump};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult r = run_tarvelin(args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
        for (const std::string& w : c.warnings)
            EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
        if (c.warnings.empty()) {
            EXPECT_EQ(r.err.find("--forensic: unknown"), std::string::npos) << r.err;
        }
    }
    // Warnings are level 3: not shown by default; the last level option wins.
    const CliResult quiet = run_tarvelin({"-v", "-q", "--dump", kMissingDump, "--forensic-include", "bogus"});
    EXPECT_EQ(quiet.err.find("unknown category"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("category mask"), std::string::npos) << quiet.err;
    const CliResult plain = run_tarvelin({"--dump", kMissingDump, "--forensic-include", "bogus"});
    EXPECT_EQ(plain.err.find("unknown category"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("Opening dump: " + kMissingDump), std::string::npos) << plain.err;
}

// "--forensic=" takes only the modes the usage names; anything else stops
// the run before the dump is opened, naming the option and the value.
TEST(CliUsage, ForensicModesOtherThanTheDocumentedOnesAreUsageErrors)
{
    for (const std::string value : {"bogus", "", "deep", "Quick", "smart ", " full", "full,yara", "quick=1"}) {
        const CliResult r = run_tarvelin({"-v", "--dump", kMissingDump, "--forensic=" + value, "list"});
        SCOPED_TRACE("'" + value + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Invalid value for --forensic: '" + value + "' (valid: quick, smart, full)\n\n", 0), 0u)
            << r.err;
        ASSERT_GE(r.err.size(), usage().size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage().size()), usage());
        EXPECT_EQ(r.err.find("Opening dump"), std::string::npos) << r.err;
    }
    // The documented modes pass and the run goes on to the dump.
    for (const std::string value : {"quick", "smart", "full"}) {
        const CliResult r = run_tarvelin({"--dump", kMissingDump, "--forensic=" + value, "list"});
        SCOPED_TRACE(value);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("Invalid value"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Opening dump: " + kMissingDump), std::string::npos) << r.err;
    }
}

} // namespace
