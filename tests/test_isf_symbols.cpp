// Loading ISF documents: the model, type texts, anonymous members, file
// naming rules, xz decoding, and damaged or crafted documents.

#include "base/error.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using orvik::IsfSymbols;

namespace {

std::vector<std::uint8_t> xz_compress(std::string_view text)
{
    std::vector<std::uint8_t> out(lzma_stream_buffer_bound(text.size()));
    std::size_t used = 0;
    const lzma_ret ret = lzma_easy_buffer_encode(
        6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
        text.size(), out.data(), &used, out.size());
    if (ret != LZMA_OK)
        throw std::runtime_error("xz_compress failed");
    out.resize(used);
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A fresh folder for one test's files, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               fs::path(std::string("tarvelin-isf-") + info->test_suite_name() + "-" + info->name() +
                        "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~TempDir() { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        const fs::path file = dir_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file.string();
    }
    std::string write(const std::string& name, std::string_view text) const
    {
        return write(name, bytes_of(text));
    }
    fs::path path() const { return dir_; }

private:
    fs::path dir_;
};

std::string load_error(const std::string& path)
{
    try {
        IsfSymbols::load(path);
    } catch (const orvik::Error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("NOT AN orvik::Error: ") + error.what();
    }
    return "NO ERROR";
}

std::string parse_error(std::string_view json)
{
    try {
        IsfSymbols::parse(json, "doc.json");
    } catch (const orvik::Error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("NOT AN orvik::Error: ") + error.what();
    }
    return "NO ERROR";
}

constexpr const char* kDocument = R"({
  "metadata": {"linux": {"symbols": [{"kind": "dwarf", "name": "vmlinux-6.8.0-31-generic"}]},
               "format": "6.2.0"},
  "base_types": {
    "char": {"size": 1, "signed": true, "kind": "char", "endian": "little"},
    "long unsigned int": {"size": 8, "kind": "int"},
    "list_head": {"size": 99, "kind": "int"}
  },
  "user_types": {
    "list_head": {"kind": "struct", "size": 16, "fields": {
      "next": {"offset": 0, "type": {"kind": "pointer", "subtype": {"kind": "struct", "name": "list_head"}}},
      "prev": {"offset": 8, "type": {"kind": "pointer", "subtype": {"kind": "struct", "name": "list_head"}}}}},
    "task_struct": {"kind": "struct", "size": 9000, "fields": {
      "state": {"offset": 0, "type": {"kind": "base", "name": "long unsigned int"}},
      "b": {"offset": 4, "type": {"kind": "base", "name": "char"}},
      "unnamed_field_0": {"offset": 16, "anonymous": true, "type": {"kind": "union", "name": "unnamed_u1"}},
      "comm": {"offset": 100, "type": {"kind": "array", "count": 16, "subtype": {"kind": "base", "name": "char"}}},
      "tasks": {"offset": 200, "type": {"kind": "struct", "name": "list_head"}},
      "slots": {"offset": 216, "type": {"kind": "array", "count": 4, "subtype": {"kind": "pointer", "subtype": {"kind": "base", "name": "void"}}}},
      "fn": {"offset": 248, "type": {"kind": "pointer", "subtype": {"kind": "function"}}},
      "flags": {"offset": 256, "type": {"kind": "bitfield", "bit_position": 3, "bit_length": 1, "type": {"kind": "base", "name": "unsigned int"}}},
      "mode": {"offset": 260, "type": {"kind": "enum", "name": "pid_type"}},
      "odd": {"offset": 264, "type": {"kind": "pointer"}},
      "noinfo": {"offset": 272},
      "typeless": {"offset": 280, "type": {"name": "x"}}}},
    "unnamed_u1": {"kind": "union", "size": 16, "fields": {
      "a": {"offset": 0, "type": {"kind": "base", "name": "long unsigned int"}},
      "b": {"offset": 8, "type": {"kind": "base", "name": "long unsigned int"}},
      "unnamed_field_0": {"offset": 4, "type": {"kind": "struct", "name": "unnamed_s2"}}}},
    "unnamed_s2": {"kind": "struct", "size": 8, "fields": {
      "deep": {"offset": 2, "type": {"kind": "base", "name": "char"}}}},
    "kindless": {"size": 4}
  },
  "enums": {"pid_type": {"size": 4, "base": "int", "constants": {"PIDTYPE_PID": 0}}},
  "symbols": {
    "init_task": {"type": {"kind": "struct", "name": "task_struct"}, "address": 18446744071606217280},
    "jiffies": {"address": 4096, "type": {"kind": "base", "name": "long unsigned int"}},
    "untyped": {"address": 1},
    "weird": {"address": 2, "type": "not an object"},
    "nowhere": {}
  }
})";

TEST(IsfSymbols, ReadsTypesMembersSymbolsAndRelease)
{
    const auto isf = IsfSymbols::parse(kDocument, "doc.json");
    EXPECT_EQ(isf->kernel_release, "6.8.0-31-generic");

    // Types: user types win over base types of the same name.
    EXPECT_EQ(isf->types.size(), 7u); // 5 user types + char + long unsigned int
    EXPECT_EQ(isf->type_size("list_head"), 16u);
    EXPECT_EQ(isf->find_type("list_head")->kind, "struct");
    EXPECT_EQ(isf->find_type("char")->kind, "base");
    EXPECT_EQ(isf->type_size("long unsigned int"), 8u);
    EXPECT_TRUE(isf->find_type("char")->fields.empty());
    EXPECT_EQ(isf->find_type("kindless")->kind, "struct");
    EXPECT_EQ(isf->find_type("kindless")->size, 4u);
    EXPECT_EQ(isf->find_type("pid_type"), nullptr) << "enums are not types";
    EXPECT_EQ(isf->find_type("struct list_head"), nullptr) << "no prefix stripping";
    EXPECT_EQ(isf->find_type("List_head"), nullptr) << "no case folding";

    // Symbols.
    ASSERT_NE(isf->find_symbol("init_task"), nullptr);
    EXPECT_EQ(isf->find_symbol("init_task")->address, 18446744071606217280ull);
    EXPECT_EQ(isf->find_symbol("init_task")->type, "task_struct");
    EXPECT_EQ(isf->find_symbol("jiffies")->type, "long unsigned int");
    EXPECT_EQ(isf->find_symbol("untyped")->type, "");
    EXPECT_EQ(isf->find_symbol("weird")->type, "?");
    EXPECT_EQ(isf->find_symbol("nowhere")->address, 0u);
    EXPECT_EQ(isf->find_symbol("missing"), nullptr);
    EXPECT_EQ(isf->symbols.size(), 5u);
}

TEST(IsfSymbols, MemberTypeTextsAndKinds)
{
    const auto isf = IsfSymbols::parse(kDocument, "doc.json");
    const auto& fields = isf->find_type("task_struct")->fields;
    struct Case {
        const char* member;
        const char* type;
        const char* kind;
    };
    const Case cases[] = {
        {"state", "long unsigned int", "base"},
        {"comm", "char[16]", "array"},
        {"tasks", "list_head", "struct"},
        {"slots", "void*[4]", "array"},
        {"fn", "fn*", "pointer"},
        {"flags", "unsigned int", "bitfield"},
        {"mode", "pid_type", "enum"},
        {"odd", "?*", "pointer"},
        {"noinfo", "", ""},
        {"typeless", "", ""},
        {"unnamed_field_0", "unnamed_u1", "union"},
    };
    for (const auto& c : cases) {
        const auto it = fields.find(c.member);
        ASSERT_NE(it, fields.end()) << c.member;
        EXPECT_EQ(it->second.type, c.type) << c.member;
        EXPECT_EQ(it->second.kind, c.kind) << c.member;
    }
    EXPECT_EQ(isf->find_type("list_head")->fields.at("next").type, "list_head*");
}

TEST(IsfSymbols, AnonymousMembersAreReachableInTheEnclosingType)
{
    const auto isf = IsfSymbols::parse(kDocument, "doc.json");
    EXPECT_EQ(isf->field_offset("task_struct", "a"), 16u);
    EXPECT_EQ(isf->field_offset("task_struct", "deep"), 16u + 4u + 2u) << "two levels down";
    EXPECT_EQ(isf->field_offset("task_struct", "b"), 4u) << "the type's own member stays";
    EXPECT_EQ(isf->field_offset("task_struct", "unnamed_field_0"), 16u);
    EXPECT_EQ(isf->find_type("task_struct")->fields.at("a").type, "long unsigned int");
    EXPECT_EQ(isf->field_offset("unnamed_u1", "deep"), 6u);
}

// Builds a chain T -> unnamed_1 -> ... -> unnamed_n, each level an
// anonymous member at offset 1 holding member "level<k>" at offset 0.
std::string nested_anonymous_document(int levels)
{
    std::string doc = R"({"user_types": {"T": {"size": 64, "fields": {"unnamed_field_0": )"
                      R"({"offset": 1, "type": {"kind": "struct", "name": "unnamed_1"}}}})";
    for (int k = 1; k <= levels; ++k) {
        doc += fmt::format(R"(, "unnamed_{}": {{"size": 64, "fields": {{"level{}": {{"offset": 0}})", k, k);
        if (k < levels)
            doc += fmt::format(R"(, "unnamed_field_0": {{"offset": 1, "type": {{"kind": "union", "name": "unnamed_{}"}}}})",
                               k + 1);
        doc += "}}";
    }
    return doc + "}}";
}

TEST(IsfSymbols, AnonymousLiftingStopsAtSixLevelsAndSurvivesCycles)
{
    const auto isf = IsfSymbols::parse(nested_anonymous_document(7), "doc.json");
    for (int k = 1; k <= 6; ++k)
        EXPECT_EQ(isf->field_offset_opt("T", fmt::format("level{}", k)), std::uint64_t(k))
            << "level " << k;
    EXPECT_EQ(isf->field_offset_opt("T", "level7"), std::nullopt);

    // An anonymous type that holds itself ends at the depth limit.
    const auto cycle = IsfSymbols::parse(
        R"({"user_types": {"unnamed_c": {"size": 8, "fields": {
             "x": {"offset": 4},
             "unnamed_field_0": {"offset": 0, "type": {"kind": "struct", "name": "unnamed_c"}}}},
           "T": {"size": 8, "fields": {
             "unnamed_field_0": {"offset": 8, "type": {"kind": "struct", "name": "unnamed_c"}}}}}})",
        "cycle.json");
    EXPECT_EQ(cycle->field_offset("T", "x"), 12u);
    EXPECT_EQ(cycle->field_offset("unnamed_c", "x"), 4u);

    // An anonymous member naming a type the document lacks lifts nothing.
    const auto dangling = IsfSymbols::parse(
        R"({"user_types": {"T": {"fields": {"unnamed_field_0": {"offset": 0, "type": {"kind": "union", "name": "unnamed_gone"}}}}}})",
        "dangling.json");
    EXPECT_EQ(dangling->find_type("T")->fields.size(), 1u);
}

TEST(IsfSymbols, AnonymousFanOutIsBoundedWithAClearError)
{
    // 40 anonymous members of the type itself, six levels: 40^6 offers.
    std::string fields = R"("x": {"offset": 0})";
    for (int i = 0; i < 40; ++i)
        fields += fmt::format(R"(, "unnamed_field_{}": {{"offset": {}, "type": {{"kind": "struct", "name": "unnamed_bomb"}}}})",
                              i, i);
    const std::string doc = R"({"user_types": {"unnamed_bomb": {"size": 64, "fields": {)" + fields + "}}}}";
    const std::string error = parse_error(doc);
    EXPECT_NE(error.find("ISF: doc.json: user type 'unnamed_bomb'"), std::string::npos) << error;
    EXPECT_NE(error.find("nest too widely"), std::string::npos) << error;
}

TEST(IsfSymbols, KernelReleaseFromMetadata)
{
    struct Case {
        const char* metadata;
        const char* release;
    };
    const Case cases[] = {
        {R"({"linux": {"symbols": [{"name": "vmlinux-6.8.0-31-generic"}]}})", "6.8.0-31-generic"},
        {R"({"linux": {"symbols": [{"name": "6.1.0-vmlinux-x"}]}})", "6.1.0-vmlinux-x"},
        {R"({"linux": {"symbols": [{"name": "vmlinux-vmlinux-1"}]}})", "vmlinux-1"},
        {R"({"linux": {"symbols": [{"kind": "btf"}]}})", ""},
        {R"({"linux": {"symbols": []}})", ""},
        {R"({"linux": {"symbols": {}}})", ""},
        {R"({"linux": []})", ""},
        {R"({})", ""},
        {R"([])", ""},
    };
    for (const auto& c : cases) {
        const auto isf =
            IsfSymbols::parse(std::string(R"({"metadata": )") + c.metadata + "}", "doc.json");
        EXPECT_EQ(isf->kernel_release, c.release) << c.metadata;
    }
}

TEST(IsfSymbols, MissingSectionsGiveEmptyResults)
{
    for (const char* doc : {"{}", R"({"metadata": 5, "enums": []})", R"({"user_types": {"t": {"size": 8}}})"}) {
        const auto isf = IsfSymbols::parse(doc, "doc.json");
        EXPECT_TRUE(isf->symbols.empty()) << doc;
        EXPECT_EQ(isf->kernel_release, "") << doc;
    }
}

// A document that is not an object, or whose type and symbol sections are
// not objects, is no ISF: it is refused at load, naming what is wrong,
// rather than loading empty and failing later as an unknown type.
TEST(IsfSymbols, NonObjectRootsAndSectionsAreRefused)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2, {\"user_types\": {}}]", "the document is an array, expected an object"},
        {"[]", "the document is an array, expected an object"},
        {"42", "the document is a number, expected an object"},
        {"\"text\"", "the document is a string, expected an object"},
        {"null", "the document is null, expected an object"},
        {R"({"user_types": []})", "'user_types' is array, expected an object"},
        {R"({"base_types": 3})", "'base_types' is number, expected an object"},
        {R"({"symbols": null})", "'symbols' is null, expected an object"},
        {R"({"user_types": {"t": {"fields": "pid"}}})", "user type 't': 'fields' is string, expected an object"},
        {R"({"user_types": {"t": {"fields": [1]}}})", "user type 't': 'fields' is array, expected an object"},
    };
    for (const auto& [doc, expect] : cases) {
        const std::string error = parse_error(doc);
        EXPECT_EQ(error, std::string("ISF: doc.json: ") + expect) << doc;
    }
}

TEST(IsfSymbols, LookupMissesNameWhatIsMissing)
{
    const auto isf = IsfSymbols::parse(kDocument, "doc.json");
    EXPECT_THROW(
        {
            try {
                isf->type_size("nope");
            } catch (const orvik::Error& error) {
                EXPECT_STREQ(error.what(), "ISF: unknown type 'nope'");
                throw;
            }
        },
        orvik::Error);
    try {
        isf->field_offset("task_struct", "pidz");
        ADD_FAILURE() << "no throw";
    } catch (const orvik::Error& error) {
        EXPECT_STREQ(error.what(), "ISF: type 'task_struct' has no field 'pidz'");
    }
    try {
        isf->field_offset("nope", "pid");
        ADD_FAILURE() << "no throw";
    } catch (const orvik::Error& error) {
        EXPECT_STREQ(error.what(), "ISF: unknown type 'nope'");
    }
    EXPECT_EQ(isf->field_offset_opt("task_struct", "pidz"), std::nullopt);
    EXPECT_EQ(isf->field_offset_opt("nope", "pid"), std::nullopt);
    EXPECT_EQ(isf->field_offset_opt("task_struct", "comm"), 100u);
}

TEST(IsfSymbols, MalformedDocumentsGiveClearErrors)
{
    struct Case {
        const char* what;
        std::string doc;
        const char* expect; // substring of the message after "ISF: doc.json: "
    };
    const std::string deep = std::string(R"({"symbols": {"s": {"type": )") + std::string(100, '[') +
                             std::string(100, ']') + "}}}";
    const Case cases[] = {
        {"empty", "", "malformed JSON"},
        {"truncated", std::string(kDocument).substr(0, 700), "malformed JSON"},
        {"trailing bytes", "{} {}", "malformed JSON"},
        {"comment", "{} // no", "malformed JSON"},
        {"invalid UTF-8", "{\"symbols\": {\"\xff\": {}}}", "malformed JSON"},
        {"negative size", R"({"user_types": {"t": {"size": -1}}})", "user type 't': 'size' is negative (-1)"},
        {"huge size", R"({"user_types": {"t": {"size": 4294967304}}})", "user type 't': 'size' is 4294967304"},
        {"size just past 31 bits", R"({"base_types": {"b": {"size": 2147483648}}})", "base type 'b': 'size' is 2147483648"},
        {"string size", R"({"user_types": {"t": {"size": "8"}}})", "'size' is string, expected a number"},
        {"null size", R"({"base_types": {"b": {"size": null}}})", "base type 'b': 'size' is null"},
        {"fractional offset", R"({"user_types": {"t": {"fields": {"m": {"offset": 1.5}}}}})",
         "user type 't' member 'm': 'offset' is not an integer"},
        {"negative offset", R"({"user_types": {"t": {"fields": {"m": {"offset": -8}}}}})",
         "user type 't' member 'm': 'offset' is negative (-8)"},
        {"negative array count",
         R"({"user_types": {"t": {"fields": {"m": {"type": {"kind": "array", "count": -1}}}}}})",
         "'count' is negative"},
        {"user type not an object", R"({"user_types": {"t": 5}})", "user type 't': is number, expected an object"},
        {"member not an object", R"({"user_types": {"t": {"fields": {"m": []}}}})", "member 'm': is array"},
        {"member type not an object", R"({"user_types": {"t": {"fields": {"m": {"type": "int"}}}}})",
         "member 'm': 'type' is string, expected an object"},
        {"kind not a string", R"({"user_types": {"t": {"kind": 1}}})", "'kind' is number, expected a string"},
        {"member kind not a string", R"({"user_types": {"t": {"fields": {"m": {"type": {"kind": {}}}}}}})",
         "'kind' is object"},
        {"name not a string", R"({"symbols": {"s": {"type": {"kind": "struct", "name": 7}}}})",
         "symbol 's': 'name' is number"},
        {"base type not an object", R"({"base_types": {"int": "4"}})", "base type 'int': is string"},
        {"symbol not an object", R"({"symbols": {"s": 1}})", "symbol 's': is number"},
        {"negative address", R"({"symbols": {"s": {"address": -4096}}})", "symbol 's': 'address' is negative"},
        {"string address", R"({"symbols": {"s": {"address": "0xffff"}}})", "'address' is string"},
        {"metadata entry not an object", R"({"metadata": {"linux": {"symbols": ["vmlinux-1"]}}})",
         "metadata.linux.symbols[0] is string"},
        {"metadata name not a string", R"({"metadata": {"linux": {"symbols": [{"name": 1}]}}})",
         "metadata.linux.symbols[0].name is number"},
        {"nesting too deep", deep, "nested more than 64 levels deep"},
    };
    for (const auto& c : cases) {
        const std::string error = parse_error(c.doc);
        EXPECT_EQ(error.rfind("ISF: doc.json: ", 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
    }
}

TEST(IsfSymbols, EveryTruncationOfADocumentFailsCleanly)
{
    const std::string doc = kDocument;
    for (std::size_t length = 0; length < doc.size(); ++length) {
        const std::string error = parse_error(std::string_view(doc).substr(0, length));
        ASSERT_EQ(error.rfind("ISF: doc.json: malformed JSON", 0), 0u) << length << ": " << error;
    }
}

TEST(IsfSymbols, FileNameChoosesTheDecoder)
{
    TempDir dir;
    const std::string doc = R"({"metadata": {"linux": {"symbols": [{"name": "vmlinux-1.2.3"}]}}, "symbols": {"s": {"address": 5}}})";
    const auto xz = xz_compress(doc);
    struct Case {
        const char* name;
        bool compressed;
        const char* error; // nullptr: loads
    };
    const Case cases[] = {
        {"a.json.xz", true, nullptr},
        {"a.xz", true, nullptr},
        {"b.json.xz", false, "lzma: decode error 7"},
        {"b.xz", false, "lzma: decode error 7"},
        {"c.json", false, nullptr},
        {"d.json", true, "malformed JSON"},
        {"e.isf", false, nullptr},
        {"f.isf", true, nullptr},
        {"noext", false, nullptr},
        {"noext-xz", true, nullptr},
        {".json", false, nullptr}, // a leading dot is no extension
        {".json2", true, nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = c.compressed ? dir.write(c.name, xz) : dir.write(c.name, doc);
        if (c.error == nullptr) {
            try {
                const auto isf = IsfSymbols::load(path);
                EXPECT_EQ(isf->kernel_release, "1.2.3") << c.name;
                EXPECT_EQ(isf->find_symbol("s")->address, 5u) << c.name;
            } catch (const std::exception& error) {
                ADD_FAILURE() << c.name << ": " << error.what();
            }
        } else {
            const std::string error = load_error(path);
            EXPECT_EQ(error.rfind("ISF: " + path + ": ", 0), 0u) << c.name << ": " << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }

    // A missing file or a folder names itself, whatever the name.
    for (const char* name : {"missing.json.xz", "missing.json", "missing"}) {
        const std::string path = (dir.path() / name).string();
        EXPECT_EQ(load_error(path), "Cannot open " + path) << name;
        fs::create_directory(path);
        EXPECT_EQ(load_error(path), "Cannot open " + path + ": not a regular file") << name;
    }
}

TEST(IsfSymbols, DamagedXzFilesGiveClearErrors)
{
    TempDir dir;
    std::string doc = R"({"symbols": {)";
    for (int i = 0; i < 2000; ++i)
        doc += fmt::format(R"({}"sym{}": {{"address": {}}})", i ? ", " : "", i, i * 4096);
    doc += "}}";
    const auto xz = xz_compress(doc);

    auto corrupt = xz;
    corrupt[corrupt.size() / 2] ^= 0x55;
    auto truncated = xz;
    truncated.resize(xz.size() / 2);
    auto trailing = xz;
    trailing.push_back(0x01); // not a stream, not padding

    for (const auto& [name, bytes, expect] :
         {std::tuple{"corrupt.json.xz", corrupt, "lzma: decode error"},
          std::tuple{"truncated.json.xz", truncated, "lzma: decode error 10"},
          std::tuple{"trailing.json.xz", trailing, "lzma: decode error"},
          std::tuple{"corrupt.isf", corrupt, "lzma: decode error"},
          std::tuple{"magic-only.isf", bytes_of("\xFD" "7zXZ"), "malformed JSON"}}) {
        const std::string path = dir.write(name, bytes);
        const std::string error = load_error(path);
        EXPECT_EQ(error.rfind("ISF: " + path + ": ", 0), 0u) << name << ": " << error;
        EXPECT_NE(error.find(expect), std::string::npos) << name << ": " << error;
    }
}

// Entries are read as they stream: keys not kept are passed over however
// deep, and a key repeated within an entry counts with its last value, as
// in a parsed document.
TEST(IsfSymbols, StreamedEntriesSkipUnknownKeysAndKeepTheLastOfRepeatedOnes)
{
    const auto isf = IsfSymbols::parse(R"({
      "user_types": {
        "t": {"size": 4, "extra": {"a": [[1, {"b": [2]}], {}], "c": null}, "size": 8,
              "fields": {"m": {"offset": 1, "note": [true], "offset": 2,
                               "type": {"kind": "pointer", "subtype": {"kind": "base", "name": "int"}}},
                         "m": {"offset": 3}}},
        "u": {"kind": "union", "fields": {}}
      },
      "base_types": {"int": {"size": 4, "fields": {"x": 1}, "signed": true}},
      "symbols": {"s": {"type": 5, "address": 16, "constant_data": "AAAA"}, "s": {"address": 32}}
    })", "doc.json");
    const auto* t = isf->find_type("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, "struct");
    EXPECT_EQ(t->size, 8u);
    ASSERT_EQ(t->fields.size(), 1u);
    EXPECT_EQ(t->fields.at("m").offset, 3u);
    EXPECT_EQ(t->fields.at("m").type, "");
    EXPECT_EQ(isf->find_type("u")->kind, "union");
    EXPECT_EQ(isf->find_type("int")->kind, "base");
    EXPECT_TRUE(isf->find_type("int")->fields.empty());
    // Two entries of one name in a section: the first stays.
    EXPECT_EQ(isf->find_symbol("s")->address, 16u);
    EXPECT_EQ(isf->find_symbol("s")->type, "?");
}

// Inputs that once misbehaved: each ends quickly in a clear error.
TEST(IsfSymbols, HostileFilesAreRefusedAtLoad)
{
    const fs::path hostile = tarvelin::test::hostile_dir();
    if (!fs::exists(hostile / "isf-xz-bomb-2600m.json.xz"))
        GTEST_SKIP() << "no hostile inputs at " << hostile;
    const std::string empty = (hostile / "isf-empty-array.json").string();
    EXPECT_EQ(load_error(empty), "ISF: " + empty + ": the document is an array, expected an object");
    // 2.6 GB of zeros: refused at the size cap, decoded chunk by chunk.
    const std::string bomb = (hostile / "isf-xz-bomb-2600m.json.xz").string();
    EXPECT_EQ(load_error(bomb), "ISF: " + bomb + ": lzma: output exceeds " +
                                    std::to_string(orvik::kXzDefaultOutputLimit) +
                                    " bytes (refusing to decompress further)");
}

// A document decoded while it is parsed reads the same as one decoded first.
TEST(IsfSymbols, StreamedXzDocumentSpanningManyChunks)
{
    TempDir dir;
    std::string doc = R"({"metadata": {"linux": {"symbols": [{"name": "vmlinux-9.9"}]}}, "symbols": {)";
    for (int i = 0; i < 30000; ++i)
        doc += fmt::format(R"({}"sym{}": {{"address": {}, "type": {{"kind": "base", "name": "int"}}}})", i ? ", " : "", i, i * 16);
    doc += "}}";
    ASSERT_GT(doc.size(), 2u << 20); // several chunks of the pipe
    const std::string path = dir.write("big.json.xz", xz_compress(doc));
    const auto isf = IsfSymbols::load(path);
    EXPECT_EQ(isf->kernel_release, "9.9");
    ASSERT_EQ(isf->symbols.size(), 30000u);
    EXPECT_EQ(isf->find_symbol("sym29999")->address, 29999u * 16);
    EXPECT_EQ(isf->find_symbol("sym12345")->type, "int");
}

TEST(XzDecompress, ConcatenatedStreamsAndPadding)
{
    auto both = xz_compress("first half, ");
    const auto second = xz_compress("second half");
    both.insert(both.end(), second.begin(), second.end());
    const auto out = orvik::xz_decompress(both.data(), both.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), "first half, second half");

    // Stream padding (multiples of four zero bytes) between streams is allowed.
    auto padded = xz_compress("a");
    padded.insert(padded.end(), 4, 0);
    const auto b = xz_compress("b");
    padded.insert(padded.end(), b.begin(), b.end());
    const auto out2 = orvik::xz_decompress(padded.data(), padded.size());
    EXPECT_EQ(std::string(out2.begin(), out2.end()), "ab");

    const auto empty = xz_compress("");
    EXPECT_TRUE(orvik::xz_decompress(empty.data(), empty.size()).empty());
}

TEST(XzDecompress, OutputIsBoundedAgainstBombs)
{
    // 8 MiB of zeros compress to a few KiB.
    const std::string zeros(8u << 20, '\0');
    const auto bomb = xz_compress(zeros);
    ASSERT_LT(bomb.size(), 64u * 1024);

    EXPECT_EQ(orvik::xz_decompress(bomb.data(), bomb.size(), zeros.size()).size(), zeros.size())
        << "output of exactly the limit is accepted";
    try {
        orvik::xz_decompress(bomb.data(), bomb.size(), zeros.size() - 1);
        ADD_FAILURE() << "no throw";
    } catch (const orvik::Error& error) {
        EXPECT_NE(std::string(error.what()).find("lzma: output exceeds 8388607 bytes"), std::string::npos)
            << error.what();
    }
    try {
        orvik::xz_decompress(bomb.data(), bomb.size(), 1000);
        ADD_FAILURE() << "no throw";
    } catch (const orvik::Error& error) {
        EXPECT_NE(std::string(error.what()).find("exceeds 1000 bytes"), std::string::npos) << error.what();
    }

    // Not xz at all.
    const std::string text = "plain text, long enough for a stream header";
    try {
        orvik::xz_decompress(text.data(), text.size());
        ADD_FAILURE() << "no throw";
    } catch (const orvik::Error& error) {
        EXPECT_EQ(std::string(error.what()), "lzma: decode error 7 (not xz data)");
    }
}

} // namespace
