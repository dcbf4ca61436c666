// Writing ISF documents: the document around the type sections, compact
// sorted serialisation, xz compression, and replacing a file only with a
// complete new one.

#include "base/error.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/xz_decompress.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folder_entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class IsfWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               fmt::format("tarvelin-isfwriter-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(IsfWriterTest, DocumentAroundTypeSections)
{
    orvik::IsfTypeSections sections;
    sections.base_types["int"] = {{"size", 4}};
    sections.user_types["task_struct"] = {{"kind", "struct"}, {"size", 9000}};
    sections.enums["pid_type"] = {{"size", 4}};
    const orvik::IsfDocument doc = orvik::build_isf_document(sections, "6.1.0", nullptr);

    // Only what the ISF format allows: no kind (BTF and kallsyms are none of
    // dwarf, symtab and system-map), and no hash where none is known.
    const json source = {{"name", "vmlinux-6.1.0"}};
    EXPECT_EQ(doc.json["metadata"],
              (json{{"format", "6.2.0"},
                    {"linux", {{"symbols", {source}}, {"types", {source}}}},
                    {"producer", {{"name", "orvik-btf-to-isf"}, {"version", "0.3"}}}}));
    EXPECT_EQ(doc.json["base_types"], sections.base_types);
    EXPECT_EQ(doc.json["user_types"], sections.user_types);
    EXPECT_EQ(doc.json["enums"], sections.enums);
    EXPECT_EQ(doc.json["symbols"], json::object());
    EXPECT_EQ(doc.symbols, 0u);
    EXPECT_EQ(doc.json.size(), 5u);

    const std::string text = orvik::serialize_isf_json(doc.json);
    EXPECT_EQ(text.rfind("{\"base_types\":{", 0), 0u);
    const auto at = [&](const char* key) { return text.find(fmt::format("\"{}\":", key)); };
    EXPECT_LT(at("base_types"), at("enums"));
    EXPECT_LT(at("enums"), at("metadata"));
    EXPECT_LT(at("metadata"), at("symbols"));
    EXPECT_LT(at("symbols"), at("user_types"));

    // The types' source hash, when known, goes with the types alone.
    sections.types_sha256 = std::string(64, 'a');
    const json metadata = orvik::build_isf_document(sections, "6.1.0", nullptr).json["metadata"];
    EXPECT_EQ(metadata["linux"]["types"],
              json::array({{{"hash_type", "sha256"},
                            {"hash_value", sections.types_sha256},
                            {"name", "vmlinux-6.1.0"}}}));
    EXPECT_EQ(metadata["linux"]["symbols"], json::array({source}));
}

TEST_F(IsfWriterTest, SymbolsFromKallsyms)
{
    orvik::linux::KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = 0xffffffff81000000ull;
    const std::string longest(256, 's');
    kallsyms.entries = {
        {0xffffffff82000000ull, 'D', "init_task"},
        {0xffffffff82100000ull, 'd', "init_task"}, // second of a name: filtered
        {0xffffffff81000010ull, 't', "has-hyphen"},
        {0xffffffff81000020ull, 't', "has space"},
        {0xffffffff81000030ull, 't', std::string(257, 'x')},
        {0xffffffff81000040ull, 't', ""},
        {0xffffffff81000050ull, 't', "caf\xc3\xa9"},
        {0xffffffff81000060ull, 't', longest},
        {0xffffffff81000070ull, 't', "__func.cold.$1"},
        {0x31c40, 'A', "runqueues"}, // per-CPU offset, written as given
    };
    orvik::IsfDocument doc = orvik::build_isf_document({}, "r", &kallsyms);
    EXPECT_EQ(doc.symbols, 4u);
    EXPECT_EQ(doc.json["symbols"],
              (json{{"init_task", {{"address", 0xffffffff82000000ull}}},
                    {longest, {{"address", 0xffffffff81000060ull}}},
                    {"__func.cold.$1", {{"address", 0xffffffff81000070ull}}},
                    {"runqueues", {{"address", 0x31c40}}}}));

    // Names only (no relative base), a failed table, or none: no symbols.
    kallsyms.relative_base = 0;
    doc = orvik::build_isf_document({}, "r", &kallsyms);
    EXPECT_EQ(doc.json["symbols"], json::object());
    EXPECT_EQ(doc.symbols, 0u);
    kallsyms.relative_base = 1;
    kallsyms.ok = false;
    doc = orvik::build_isf_document({}, "r", &kallsyms);
    EXPECT_EQ(doc.json["symbols"], json::object());
    EXPECT_EQ(doc.symbols, 0u);
}

TEST_F(IsfWriterTest, SerialisationIsCompactSortedAndStrictUtf8)
{
    json doc = json::object();
    doc["zeta"] = {{"b", 1}, {"a", -9223372036854775807LL - 1}};
    doc["alpha"] = {{"text", "two words\ncaf\xc3\xa9"}, {"list", {1, 2}}, {"u", 18446744073709551615ull}};
    EXPECT_EQ(orvik::serialize_isf_json(doc),
              "{\"alpha\":{\"list\":[1,2],\"text\":\"two words\\ncaf\xc3\xa9\",\"u\":"
              "18446744073709551615},\"zeta\":{\"a\":-9223372036854775808,\"b\":1}}");

    for (const char* bad : {"\xff", "ok\xc3", "\xed\xa0\x80"}) {
        json value = {{"name", bad}};
        EXPECT_THROW(orvik::serialize_isf_json(value), json::type_error);
        json key = {{bad, 1}};
        EXPECT_THROW(orvik::serialize_isf_json(key), json::type_error);
    }
}

TEST_F(IsfWriterTest, XzCompressionRoundTrips)
{
    std::mt19937 random(7);
    std::string noise(700 * 1024, '\0'); // incompressible: several output steps
    for (char& c : noise)
        c = static_cast<char>(random());
    for (const std::string& text : {std::string(), std::string("{\"a\":1}"), noise,
                                    std::string(3 * 1024 * 1024, 'x')}) {
        const std::vector<std::uint8_t> packed = orvik::xz_compress(text);
        ASSERT_GE(packed.size(), 12u);
        const std::uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        EXPECT_TRUE(std::equal(magic, magic + 6, packed.begin()));
        EXPECT_EQ(packed[6], 0x00);
        EXPECT_EQ(packed[7], 0x04); // CRC64 check
        const std::vector<std::uint8_t> unpacked = orvik::xz_decompress(packed.data(), packed.size());
        EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);
    }
}

TEST_F(IsfWriterTest, OutputFormatFollowsLastExtension)
{
    const json doc = {{"k", "v"}};
    const std::string text = "{\"k\":\"v\"}";
    struct Case {
        const char* name;
        bool xz;
    };
    for (const Case& c : {Case{"r.json.xz", true}, Case{"r.xz", true}, Case{"r.json", false},
                          Case{"r.XZ", false}, Case{"r.xz.json", false}, Case{"noext", false}}) {
        const fs::path path = dir_ / "new" / "deeper" / c.name;
        orvik::write_isf_file(path, doc);
        const std::string bytes = slurp(path);
        if (c.xz) {
            const auto unpacked = orvik::xz_decompress(bytes.data(), bytes.size());
            EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text) << c.name;
        } else {
            EXPECT_EQ(bytes, text) << c.name;
        }
    }
    EXPECT_EQ(folder_entries(dir_ / "new" / "deeper").size(), 6u);
}

TEST_F(IsfWriterTest, ReplacingKeepsEarlierFileOnFailure)
{
    const fs::path path = dir_ / "6.1.0.json";
    orvik::write_isf_file(path, json{{"generation", 1}});
    orvik::write_isf_file(path, json{{"generation", 2}});
    EXPECT_EQ(slurp(path), "{\"generation\":2}");
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"6.1.0.json"});

    // Invalid UTF-8: nothing is written.
    EXPECT_THROW(orvik::write_isf_file(path, json{{"name", "\xff"}}), json::type_error);
    EXPECT_EQ(slurp(path), "{\"generation\":2}");

    // The file system refuses the bytes half-way (a file size limit, in a
    // child process so that the limit stays there).
    const std::string big(1 << 20, 'x');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            orvik::write_file_replacing(path, big.data(), big.size());
        } catch (const orvik::Error& e) {
            code = std::string(e.what()).rfind("Cannot write " + path.string() + ": ", 0) == 0 ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: wrong message, 3: wrong exception";
    EXPECT_EQ(slurp(path), "{\"generation\":2}");
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"6.1.0.json"});

    // A destination that cannot be replaced (a non-empty folder).
    const fs::path blocked = dir_ / "blocked.json";
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(orvik::write_isf_file(blocked, json{{"a", 1}}), orvik::Error);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"6.1.0.json", "blocked.json"}));

    // A folder that cannot be created: the file-system error comes through.
    EXPECT_THROW(orvik::write_isf_file(path / "below-a-file.json", json{{"a", 1}}),
                 fs::filesystem_error);
}

} // namespace
