// The converted ISF that the tests on real dumps share: made once per dump
// and build of the tests, found again by later calls, made again for a dump
// that changed (the earlier file then goes), never taken from another ISF
// the machine holds, and an error, with nothing kept, when the dump gives
// no conversion. Synthetic dumps with a small BTF blob and kallsyms table.

#include "symbols/isf_symbols.hpp"
#include "symbols/isf_writer.hpp"
#include "tests/support/shared_converted_isf.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

const std::string kRelease = "6.1.0-58-amd64";

// A raw dump the chain can convert: a banner, a BTF blob and kallsyms.
void write_convertible_dump(const fs::path& path)
{
    write_raw_dump(path, *make_dump(kDebianBanner, {make_btf_blob()}, true));
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

ino_t inode_of(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A convertible dump and a cache folder in a fresh folder.
class SharedConvertedIsfTest : public ::testing::Test {
protected:
    SharedConvertedIsfTest() { write_convertible_dump(dump); }

    const TempDir dir;
    const fs::path dump = dir / "guest.raw";
    const fs::path root = dir / "cache";
};

TEST_F(SharedConvertedIsfTest, ConvertsOnceAndServesTheSameFileAfterwards)
{
    const SharedConvertedIsf first = shared_converted_isf(dump, root);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_TRUE(fs::is_regular_file(first.path));
    EXPECT_EQ(first.path.filename(), kRelease + ".json.xz");
    const auto isf = orvik::IsfSymbols::load(first.path.string());
    EXPECT_EQ(isf->kernel_release, kRelease);
    EXPECT_EQ(isf->producer_name, orvik::kBtfConverterName);
    EXPECT_FALSE(isf->symbols.empty()) << "converted without the dump's kallsyms";

    const SharedConvertedIsf again = shared_converted_isf(dump, root);
    ASSERT_TRUE(again.error.empty()) << again.error;
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(inode_of(again.path), inode_of(first.path)) << "converted a second time";
    // One finished entry and its lock; nothing half made.
    const std::set<std::string> names = names_in(root);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count(first.path.parent_path().filename().string() + ".lock"), 1u);
}

TEST_F(SharedConvertedIsfTest, ARewrittenDumpIsConvertedAgainAndTheEarlierFileGoes)
{
    const SharedConvertedIsf first = shared_converted_isf(dump, root);
    ASSERT_TRUE(first.error.empty()) << first.error;

    write_convertible_dump(dump);
    fs::last_write_time(dump, fs::last_write_time(first.path) + std::chrono::seconds(10));
    const SharedConvertedIsf second = shared_converted_isf(dump, root);
    ASSERT_TRUE(second.error.empty()) << second.error;
    EXPECT_NE(second.path.parent_path(), first.path.parent_path());
    EXPECT_TRUE(fs::is_regular_file(second.path));
    EXPECT_FALSE(fs::exists(first.path.parent_path())) << "the earlier conversion was kept";

    // Another dump beside it keeps its own entry.
    const fs::path other = dir / "other.raw";
    write_convertible_dump(other);
    const SharedConvertedIsf third = shared_converted_isf(other, root);
    ASSERT_TRUE(third.error.empty()) << third.error;
    EXPECT_TRUE(fs::is_regular_file(second.path));
    EXPECT_TRUE(fs::is_regular_file(third.path));
}

// An ISF of the same release in the user's cache, the symbol cache the
// environment names or the working folder is not what the tests share.
TEST_F(SharedConvertedIsfTest, NoOtherIsfOfTheReleaseStandsInForTheConversion)
{
    for (const char* folder : {"xdg-cache/orvik/symbols", "env-cache", "work/symbols/linux"}) {
        fs::create_directories(dir / folder);
        write_isf(dir / folder / (kRelease + ".json.xz"), kRelease, true);
    }
    const ScopedEnv xdg("XDG_CACHE_HOME", (dir / "xdg-cache").string());
    const ScopedEnv env_cache("ORVIK_SYMBOL_CACHE", (dir / "env-cache").string());
    const ScopedCwd cwd(dir / "work");

    const SharedConvertedIsf shared = shared_converted_isf(dump, root);
    ASSERT_TRUE(shared.error.empty()) << shared.error;
    EXPECT_EQ(orvik::IsfSymbols::load(shared.path.string())->producer_name, orvik::kBtfConverterName);
}

TEST_F(SharedConvertedIsfTest, ADumpWithoutBtfIsAnErrorAndLeavesNoFile)
{
    write_raw_dump(dump, *make_dump(kDebianBanner, {}, true));
    const SharedConvertedIsf shared = shared_converted_isf(dump, root);
    EXPECT_TRUE(shared.path.empty()) << shared.path;
    EXPECT_FALSE(shared.error.empty());
    for (const std::string& name : names_in(root))
        EXPECT_TRUE(name.ends_with(".lock")) << name;

    const SharedConvertedIsf missing = shared_converted_isf(dir / "absent.raw", root);
    EXPECT_TRUE(missing.path.empty());
    EXPECT_NE(missing.error.find("absent.raw"), std::string::npos) << missing.error;
}

} // namespace
