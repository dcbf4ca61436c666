#include "symbols/fetch_script.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/fetch_test_env.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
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

// The script shipped with the program, run from a copy (away from any
// converter built beside the sources) with stand-ins for the package tools
// and converters on PATH: nothing here reaches the network.
constexpr const char* kRelease = "6.1.0-tarvelin-test";

// apt-get: records its arguments, "downloads" (an empty .deb in the working
// folder) only the packages named in $STUB_PACKAGES.
constexpr const char* kStubAptGet = R"(#!/bin/sh
printf 'apt-get %s\n' "$*" >> "$STUB_LOG"
[ "$1" = download ] || exit 100
case " $STUB_PACKAGES " in *" $2 "*) : > "./$2_1.0_amd64.deb"; exit 0 ;; esac
echo "E: Unable to locate package $2" >&2
exit 100
)";
// dpkg-deb: the file-system tar stream of the folder $STUB_DEB_ROOT.
constexpr const char* kStubDpkgDeb = R"(#!/bin/sh
printf 'dpkg-deb %s\n' "$1" >> "$STUB_LOG"
[ "$1" = --fsys-tarfile ] && [ -f "$2" ] || exit 2
exec tar -c -C "$STUB_DEB_ROOT" .
)";
// dwarf2json: the image's bytes behind a marker.
constexpr const char* kStubDwarf2json = R"(#!/bin/sh
[ "$1 $2" = 'linux --elf' ] || exit 9
printf 'dwarf2json:'
cat "$3"
)";
const std::string kElfImage = std::string("\x7f" "ELF") + " test image";

class ShippedFetchScript : public testing::Test {
protected:
    TempDir bin;
    TempDir work;
    TempDir tools_root;
    ScopedEnv tools_env{"ORVIK_TOOLS_DIR", tools_root.path().string()};
    ScopedEnv converter_env{"TARVELIN_VMLINUX_ISF", std::nullopt};
    ScopedEnv tmp_env{"TMPDIR", (work / "tmp").string()};
    ScopedEnv log_env{"STUB_LOG", (work / "stub.log").string()};
    ScopedEnv packages_env{"STUB_PACKAGES", "linux-image-" + std::string(kRelease) + "-dbg"};
    ScopedEnv deb_env{"STUB_DEB_ROOT", (work / "deb").string()};
    fs::path script = tools_root / "tools" / "fetch_symbols.sh";
    fs::path save_dir = work / "cache";
    fs::path vmlinux = work / "vmlinux-test";
    fs::path output = save_dir / (std::string(kRelease) + ".json.xz");
    std::string path_dirs = bin.path().string() + ":/usr/bin:/bin";

    void SetUp() override
    {
        fs::create_directories(script.parent_path());
        write_executable(script, read_bytes(fs::path(TARVELIN_SOURCE_DIR) / "tools" / "fetch_symbols.sh"));
        write_file(vmlinux, "not really an ELF image");
        fs::create_directories(save_dir);
        fs::create_directories(work / "tmp");
        write_executable(bin / "apt-get", kStubAptGet);
        write_executable(bin / "dpkg-deb", kStubDpkgDeb);
        write_file(work / "deb" / "usr" / "lib" / "debug" / "boot" / ("vmlinux-" + std::string(kRelease)), kElfImage);
    }

    // Runs try_fetch with PATH = path_dirs.
    std::string run(const fs::path& kernel_image, fs::path& result)
    {
        ScopedEnv path("PATH", path_dirs);
        return capture_stderr(orvik::log::Status, [&] { result = orvik::try_fetch(kRelease, save_dir, kernel_image); });
    }

    std::vector<std::string> stub_calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_bytes(work / "stub.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string output_text() const
    {
        const std::vector<std::uint8_t> bytes = orvik::xz_decompress_file(output.string());
        return std::string(bytes.begin(), bytes.end());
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
    EXPECT_EQ(output_text(), "{\"converted\":\"" + vmlinux.string() + "\"}");
    EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()})
        << "temporary files left behind";
    EXPECT_TRUE(stub_calls().empty()) << "a given vmlinux needs no package";
}

// Without dwarf2json the converter built with tarvelin is used, given the
// image, the release and the file to write.
TEST_F(ShippedFetchScript, ConvertsWithTheBuiltInConverterWhenNoDwarf2json)
{
    const fs::path converter = work / "conv" / "tarvelin-vmlinux-isf";
    write_executable(converter, "#!/bin/sh\nprintf '%s|%s|' \"$1\" \"$2\" > \"$STUB_LOG.conv\"\n"
                                "printf 'btf:%s' \"$2\" | xz -c > \"$3\"\n");
    ScopedEnv named("TARVELIN_VMLINUX_ISF", converter.string());
    fs::path result;
    const std::string log = run(vmlinux, result);
    ASSERT_EQ(result, output) << log;
    EXPECT_EQ(output_text(), std::string("btf:") + kRelease);
    EXPECT_EQ(read_bytes(work / "stub.log.conv"), vmlinux.string() + "|" + kRelease + "|");
    EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()});
}

// Without a vmlinux: the distribution's debug package is fetched with
// apt-get download (Debian's -dbg, then Ubuntu's -dbgsym names), only its
// vmlinux is unpacked, converted, and the work folder goes.
TEST_F(ShippedFetchScript, FetchesTheDebugPackageWithAptAndConvertsItsVmlinux)
{
    write_executable(bin / "dwarf2json", kStubDwarf2json);
    const std::string r = kRelease;
    struct Case {
        std::string available;
        std::string member; // where the package holds the image
        std::vector<std::string> tried;
    };
    const std::vector<Case> cases = {
        {"linux-image-" + r + "-dbg", "usr/lib/debug/boot/vmlinux-" + r, {"linux-image-" + r + "-dbg"}},
        {"linux-image-unsigned-" + r + "-dbgsym", "usr/lib/debug/boot/vmlinux-" + r,
         {"linux-image-" + r + "-dbg", "linux-image-unsigned-" + r + "-dbgsym"}},
        {"linux-image-" + r + "-dbgsym", "usr/lib/debug/lib/modules/" + r + "/vmlinux",
         {"linux-image-" + r + "-dbg", "linux-image-unsigned-" + r + "-dbgsym", "linux-image-" + r + "-dbgsym"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available);
        fs::remove_all(work / "deb");
        fs::remove(work / "stub.log");
        fs::remove(output);
        write_file(work / "deb" / c.member, kElfImage);
        write_file(work / "deb" / "usr" / "share" / "doc" / "readme", "not unpacked");
        ScopedEnv packages("STUB_PACKAGES", c.available);
        fs::path result;
        const std::string log = run({}, result);
        ASSERT_EQ(result, output) << log;
        EXPECT_EQ(output_text(), "dwarf2json:" + kElfImage);
        std::vector<std::string> expected;
        for (const std::string& package : c.tried)
            expected.push_back("apt-get download " + package);
        expected.push_back("dpkg-deb --fsys-tarfile");
        EXPECT_EQ(stub_calls(), expected);
        EXPECT_TRUE(dir_entries(work / "tmp").empty()) << "the work folder stays behind";
        EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()});
    }
}

// Every way of failing exits non-zero with one line saying what is missing,
// leaves an earlier file and no work folder behind.
TEST_F(ShippedFetchScript, SaysWhatIsMissingAndKeepsTheEarlierFile)
{
    // A folder of the system tools the script needs, without apt-get.
    const fs::path sysbin = work / "sysbin";
    fs::create_directories(sysbin);
    for (const char* tool : {"bash", "sh", "env", "dirname", "basename", "mkdir", "mktemp", "rm", "mv", "chmod",
                             "head", "od", "tr", "xz", "tar", "cat"})
        for (const char* dir : {"/usr/bin", "/bin"})
            if (fs::exists(fs::path(dir) / tool)) {
                fs::create_symlink(fs::path(dir) / tool, sysbin / tool);
                break;
            }
    struct Case {
        const char* what;
        std::function<void()> set_up;
        std::string line;
        bool vmlinux_given = false;
    };
    const std::vector<Case> cases = {
        {"no converter", [&] { fs::remove(bin / "dwarf2json"); }, "no vmlinux-to-ISF converter found: install dwarf2json"},
        {"converter fails", [&] { write_executable(bin / "dwarf2json", "#!/bin/sh\necho half-written\nexit 1\n"); },
         "dwarf2json failed on '" + vmlinux.string() + "'", true},
        {"no apt-get",
         [&] {
             fs::remove(bin / "apt-get");
             path_dirs = bin.path().string() + ":" + sysbin.string();
         },
         "apt-get not found"},
        {"no package", [&] { ::setenv("STUB_PACKAGES", "", 1); },
         std::string("no debug package for ") + kRelease + " could be fetched with apt-get"},
        {"no vmlinux in the package", [&] { fs::remove_all(work / "deb" / "usr"); },
         "holds no vmlinux for " + std::string(kRelease)},
        {"not an ELF image",
         [&] {
             write_file(work / "deb" / "usr" / "lib" / "debug" / "boot" / ("vmlinux-" + std::string(kRelease)),
                        "#!/bin/sh\n");
         },
         "is not an ELF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a working set-up and breaks one thing.
        ScopedEnv packages("STUB_PACKAGES", "linux-image-" + std::string(kRelease) + "-dbg");
        path_dirs = bin.path().string() + ":/usr/bin:/bin";
        write_executable(bin / "apt-get", kStubAptGet);
        write_executable(bin / "dwarf2json", kStubDwarf2json);
        fs::remove_all(work / "deb");
        write_file(work / "deb" / "usr" / "lib" / "debug" / "boot" / ("vmlinux-" + std::string(kRelease)), kElfImage);
        write_file(output, "earlier file");
        c.set_up();

        fs::path result;
        const std::string log = run(c.vmlinux_given ? vmlinux : fs::path(), result);
        EXPECT_TRUE(result.empty()) << log;
        ASSERT_NE(log.find(c.line), std::string::npos) << log;
        // The reason is one line of the script's own.
        const std::size_t start = log.rfind('\n', log.find(c.line)) + 1;
        EXPECT_EQ(log.compare(start, 18, "fetch_symbols.sh: "), 0) << log;
        EXPECT_NE(log.find("auto-fetch: script exited with code"), std::string::npos) << log;
        EXPECT_EQ(read_bytes(output), "earlier file");
        EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{output.filename().string()});
        EXPECT_TRUE(dir_entries(work / "tmp").empty());
    }
}

// The release comes from the dump: anything but a plain release is refused
// before any tool runs or any path is formed from it.
TEST_F(ShippedFetchScript, RefusesReleasesThatAreNotPlainReleaseStrings)
{
    write_executable(bin / "dwarf2json", kStubDwarf2json);
    const std::vector<std::string> releases = {"",       "-rf",     ".hidden",   "x6.1.0",
                                               "6.1.0 x", "6.1.0;touch pwned", "6.1.0$(touch pwned)",
                                               "6.1/../..", "6.1..0", "6.1.0\nx", std::string(129, '6')};
    for (const std::string& release : releases) {
        SCOPED_TRACE(release);
        fs::remove(work / "stub.log");
        const std::string command = "cd " + orvik::shell_quote(work.path().string()) + " && PATH=" +
                                    orvik::shell_quote(path_dirs) + " " + orvik::shell_quote(script.string()) +
                                    " " + orvik::shell_quote(release) + " " +
                                    orvik::shell_quote((save_dir / "out.json.xz").string()) + " 2>" +
                                    orvik::shell_quote((work / "err.txt").string());
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(read_bytes(work / "err.txt").find("refusing kernel release"), std::string::npos)
            << read_bytes(work / "err.txt");
        EXPECT_FALSE(fs::exists(work / "stub.log")) << "a tool ran";
        EXPECT_FALSE(fs::exists(work / "pwned"));
        EXPECT_TRUE(dir_entries(save_dir).empty());
    }
}

} // namespace
