#include "symbols/fetch_script.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/fetch_test_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvelin::test::capture_stderr;
using tarvelin::test::dir_entries;
using tarvelin::test::read_bytes;
using tarvelin::test::ScopedCwd;
using tarvelin::test::ScopedEnv;
using tarvelin::test::TempDir;
using tarvelin::test::write_executable;
using tarvelin::test::write_file;

namespace {

// Texts a shell would otherwise split, expand or run.
const std::vector<std::string> kHostileTexts = {
    "plain",
    "",
    "two words",
    "it's",
    "''",
    "a\"b\"c",
    "$(touch pwned-dollar)",
    "`touch pwned-backtick`",
    "line one\nline two",
    "back\\slash\\n",
    "*  ?  [a-z]  ~  -n  ;  |  &  >  <",
    "'; touch pwned-quote; echo '",
};

fs::path program_dir()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return fs::path(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

TEST(ShellQuote, WrapsInSingleQuotesAndEscapesQuotes)
{
    EXPECT_EQ(orvik::shell_quote(""), "''");
    EXPECT_EQ(orvik::shell_quote("abc"), "'abc'");
    EXPECT_EQ(orvik::shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(orvik::shell_quote("$x `y`"), "'$x `y`'");
}

// Whatever the text, the shell hands it back byte for byte as one word.
TEST(ShellQuote, ShellSeesExactlyOneUnchangedWord)
{
    TempDir dir;
    ScopedCwd cwd(dir.path());
    for (const std::string& text : kHostileTexts) {
        const std::string command =
            "set -- " + orvik::shell_quote(text) + "; printf '%s|%s' \"$#\" \"$1\"";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0);
        EXPECT_EQ(out, "1|" + text) << text;
    }
    EXPECT_TRUE(dir_entries(dir.path()).empty()) << "a quoted text was run by the shell";
}

// A stand-in fetch script that records its arguments (NUL-separated, after
// their count) into $FETCH_ARGV_LOG and then does what $FETCH_BEHAVIOUR says.
constexpr const char* kRecordingScript = R"(#!/bin/sh
{ printf '%s\0' "$#"; for a in "$@"; do printf '%s\0' "$a"; done; } > "$FETCH_ARGV_LOG"
case "$FETCH_BEHAVIOUR" in
  write) printf 'isf' > "$2" ;;
  exit3) exit 3 ;;
  nothing) ;;
esac
exit 0
)";

std::vector<std::string> recorded_argv(const fs::path& log)
{
    std::vector<std::string> args;
    const std::string bytes = read_bytes(log);
    std::size_t start = 0;
    for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
        args.push_back(bytes.substr(start, nul - start));
    return args;
}

struct ScriptFixture {
    TempDir tools;
    TempDir work;
    fs::path log = work / "argv.log";
    ScopedEnv tools_env{"ORVIK_TOOLS_DIR", tools.path().string()};
    ScopedEnv log_env{"FETCH_ARGV_LOG", log.string()};

    ScriptFixture() { write_executable(tools / "tools" / "fetch_symbols.sh", kRecordingScript); }
};

TEST(FetchScript, HostileArgumentsReachTheScriptAsOneArgumentEach)
{
    ScriptFixture f;
    ScopedEnv behaviour("FETCH_BEHAVIOUR", "write");
    ScopedCwd cwd(f.work.path());
    const std::string release = "5.15.0 'x' $(touch pwned-r) `touch pwned-b`\nz\"q\"";
    const fs::path save_dir = f.work / "save dir 'q' $(touch pwned-s) `id`\nnl";
    const fs::path vmlinux = f.work / "vm linux'$(touch pwned-v)`touch pwned-w`\n\\";

    const fs::path with_vmlinux = orvik::try_fetch(release, save_dir, vmlinux);
    const fs::path expected_output = save_dir / (release + ".json.xz");
    EXPECT_EQ(with_vmlinux, expected_output);
    EXPECT_EQ(read_bytes(expected_output), "isf");
    const std::vector<std::string> argv3 = recorded_argv(f.log);
    EXPECT_EQ(argv3, (std::vector<std::string>{"3", release, expected_output.string(),
                                               vmlinux.string()}));

    fs::remove(expected_output);
    EXPECT_EQ(orvik::try_fetch(release, save_dir, {}), expected_output);
    EXPECT_EQ(recorded_argv(f.log),
              (std::vector<std::string>{"2", release, expected_output.string()}));

    for (const char* name : {"pwned-r", "pwned-b", "pwned-s", "pwned-v", "pwned-w"})
        EXPECT_FALSE(fs::exists(f.work / name)) << "the shell ran a command making " << name;
}

TEST(FetchScript, FailuresGiveAnEmptyPathWithTheirReason)
{
    struct Case {
        const char* behaviour;
        std::string expected_line;
    };
    ScriptFixture f;
    const fs::path save_dir = f.work / "cache";
    const fs::path output = save_dir / "6.1.0-18-amd64.json.xz";
    const Case cases[] = {
        {"exit3", "auto-fetch: script exited with code 3"},
        {"nothing", "auto-fetch: script succeeded but no output at " + output.string()},
    };
    for (const Case& c : cases) {
        ScopedEnv behaviour("FETCH_BEHAVIOUR", c.behaviour);
        fs::path result = fs::path("unset");
        const std::string log = capture_stderr(orvik::log::Status, [&] {
            result = orvik::try_fetch("6.1.0-18-amd64", save_dir, {});
        });
        EXPECT_TRUE(result.empty()) << c.behaviour;
        EXPECT_NE(log.find(c.expected_line), std::string::npos) << log;
        EXPECT_TRUE(fs::is_directory(save_dir)) << "the save directory is created for the script";
    }
}

TEST(FetchScript, LogsWhichScriptRunsAtTheDefaultLevel)
{
    ScriptFixture f;
    ScopedEnv behaviour("FETCH_BEHAVIOUR", "write");
    const fs::path script = f.tools / "tools" / "fetch_symbols.sh";
    const std::string log = capture_stderr(orvik::log::Status, [&] {
        EXPECT_FALSE(orvik::try_fetch("6.1.0-18-amd64", f.work / "cache", {}).empty());
    });
    EXPECT_NE(log.find("auto-fetch: using script " + script.string()), std::string::npos) << log;
}

TEST(FetchScript, ReleaseThatIsNotAPlainFileNameIsRefused)
{
    ScriptFixture f;
    ScopedEnv behaviour("FETCH_BEHAVIOUR", "write");
    for (const char* release : {"../escape", "a/b", "..", ""}) {
        EXPECT_TRUE(orvik::try_fetch(release, f.work / "cache", {}).empty()) << release;
        EXPECT_FALSE(fs::exists(f.log)) << "the script ran for " << release;
    }
}

TEST(FetchScriptLookup, RootsAreToolsDirThenProgramDirAndAncestorsThenWorkingDir)
{
    TempDir tools;
    TempDir work;
    ScopedCwd cwd(work.path());
    const fs::path exe_dir = program_dir();

    std::vector<fs::path> expected;
    fs::path dir = exe_dir;
    for (int i = 0; i < 6; ++i, dir = dir.parent_path())
        expected.push_back(dir);
    expected.push_back(fs::current_path());

    {
        ScopedEnv env("ORVIK_TOOLS_DIR", tools.path().string());
        std::vector<fs::path> with_tools = expected;
        with_tools.insert(with_tools.begin(), tools.path());
        EXPECT_EQ(orvik::fetch_script_roots(), with_tools);
    }
    for (const std::optional<std::string>& value : {std::optional<std::string>{},
                                                    std::optional<std::string>{""}}) {
        ScopedEnv env("ORVIK_TOOLS_DIR", value);
        EXPECT_EQ(orvik::fetch_script_roots(), expected) << (value ? "empty" : "unset");
    }
}

TEST(FetchScriptLookup, ToolsDirWinsAndOnlyItsToolsSubfolderCounts)
{
    TempDir tools;
    TempDir work;
    ScopedCwd cwd(work.path());
    ScopedEnv env("ORVIK_TOOLS_DIR", tools.path().string());
    write_executable(work / "tools" / "fetch_symbols.sh", "#!/bin/sh\nexit 0\n");
    write_executable(tools / "fetch_symbols.sh", "#!/bin/sh\nexit 0\n");

    // Directly inside the tools dir does not count.
    const fs::path found_without = orvik::find_fetch_script();
    EXPECT_NE(found_without, tools / "fetch_symbols.sh");

    write_executable(tools / "tools" / "fetch_symbols.sh", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(orvik::find_fetch_script(), tools / "tools" / "fetch_symbols.sh");
}

// A script planted in the working directory must not run when the tools
// directory has one, and is the last resort after the program's own folders.
TEST(FetchScriptLookup, WorkingDirectoryScriptIsNotPreferred)
{
    TempDir tools;
    TempDir work;
    ScopedCwd cwd(work.path());
    const fs::path planted_marker = work / "planted-script-ran";
    write_executable(work / "tools" / "fetch_symbols.sh",
                     "#!/bin/sh\ntouch '" + planted_marker.string() + "'\nprintf x > \"$2\"\n");
    write_executable(tools / "tools" / "fetch_symbols.sh", "#!/bin/sh\nprintf good > \"$2\"\n");

    {
        ScopedEnv env("ORVIK_TOOLS_DIR", tools.path().string());
        const fs::path out = orvik::try_fetch("6.1.0-18-amd64", work / "cache", {});
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(read_bytes(out), "good");
        EXPECT_FALSE(fs::exists(planted_marker));
    }
    {
        // Without a tools dir the program's own folders come first.
        ScopedEnv env("ORVIK_TOOLS_DIR", std::nullopt);
        fs::path expected = work / "tools" / "fetch_symbols.sh";
        fs::path dir = program_dir();
        for (int i = 0; i < 6; ++i, dir = dir.parent_path()) {
            if (fs::exists(dir / "tools" / "fetch_symbols.sh")) {
                expected = dir / "tools" / "fetch_symbols.sh";
                break;
            }
        }
        EXPECT_EQ(orvik::find_fetch_script(), expected);
    }
}

// The script shipped with the program: converts a given vmlinux with
// dwarf2json when present, refuses clearly otherwise, never downloads.
class ShippedFetchScript : public testing::Test {
protected:
    TempDir bin;
    TempDir work;
    ScopedEnv tools_env{"ORVIK_TOOLS_DIR", std::string(TARVELIN_SOURCE_DIR)};
    fs::path save_dir = work / "cache";
    fs::path vmlinux = work / "vmlinux-test";
    fs::path output = save_dir / "6.1.0-tarvelin-test.json.xz";

    void SetUp() override
    {
        write_file(vmlinux, "not really an ELF image");
        fs::create_directories(save_dir);
    }

    // Runs try_fetch with PATH = the fake bin folder + the system folders.
    std::string run(const fs::path& kernel_image, fs::path& result)
    {
        ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
        return capture_stderr(orvik::log::Status, [&] {
            result = orvik::try_fetch("6.1.0-tarvelin-test", save_dir, kernel_image);
        });
    }
};

TEST_F(ShippedFetchScript, ConvertsAGivenVmlinuxWithDwarf2json)
{
    write_executable(bin / "dwarf2json",
                     "#!/bin/sh\n[ \"$1 $2\" = 'linux --elf' ] || exit 9\n"
                     "printf '{\"converted\":\"%s\"}' \"$3\"\n");
    fs::path result;
    const std::string log = run(vmlinux, result);
    ASSERT_EQ(result, output) << log;
    const std::vector<std::uint8_t> json = orvik::xz_decompress_file(output.string());
    EXPECT_EQ(std::string(json.begin(), json.end()),
              "{\"converted\":\"" + vmlinux.string() + "\"}");
    EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()})
        << "temporary files left behind";
}

TEST_F(ShippedFetchScript, RefusesClearlyWhenItCannotConvertAndKeepsEarlierFile)
{
    if (fs::exists("/usr/bin/dwarf2json") || fs::exists("/bin/dwarf2json"))
        GTEST_SKIP() << "a real dwarf2json is installed";
    write_file(output, "earlier file");

    fs::path result;
    std::string log = run(vmlinux, result);
    EXPECT_TRUE(result.empty());
    EXPECT_NE(log.find("no DWARF-to-ISF converter (dwarf2json) found"), std::string::npos) << log;

    log = run({}, result);
    EXPECT_TRUE(result.empty());
    EXPECT_NE(log.find("does not download anything"), std::string::npos) << log;

    write_executable(bin / "dwarf2json", "#!/bin/sh\necho half-written\nexit 1\n");
    log = run(vmlinux, result);
    EXPECT_TRUE(result.empty());
    EXPECT_NE(log.find("dwarf2json failed"), std::string::npos) << log;

    EXPECT_EQ(read_bytes(output), "earlier file");
    EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()});
}

} // namespace
