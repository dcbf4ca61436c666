// A --symbols folder with a sub-folder that cannot be listed, given to the
// program run without the capabilities that let root read any folder: the
// sub-folder is named and skipped, and the sound ISF beside it is used.
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fetch_test_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// The shell-quoted form of `text`.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

TEST(SymbolsFolderCliCorpus, AnUnreadableSubfolderIsNamedAndTheIsfBesideItUsed)
{
    TARVELIN_REQUIRE_CORPUS();
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const tarvelin::test::TempDir scratch;
    const fs::path dir = scratch / "symbols";
    const fs::path locked = dir / "locked";
    fs::create_directories(locked / "inside");
    fs::create_directories(dir / "good");
    fs::create_symlink(tarvelin::test::corpus_isf(), dir / "good" / tarvelin::test::corpus_isf().filename());
    fs::permissions(locked, fs::perms::none);
    struct Unlock {
        fs::path path;
        ~Unlock() { fs::permissions(path, fs::perms::owner_all); }
    } unlock{locked};

    // Without the read-any-folder capabilities, whoever runs the tests.
    const std::string command =
        "setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search " +
        quoted(tarvelin::test::tarvelin_binary().string()) + " --dump " +
        quoted((*tarvelin::test::corpus_dir() / "guest-a.raw").string()) + " --symbols " + quoted(dir.string()) +
        " --no-http-cache list 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("--symbols folder: " + locked.string() + " not searched: Permission denied; skipped"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("cannot increment"), std::string::npos) << out;
    EXPECT_NE(out.find("kthreadd"), std::string::npos) << out; // the task list, read with the ISF beside
}
