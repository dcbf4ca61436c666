// The parsed-ISF cache: what it stores reads back as the same ISF, a damaged
// or foreign entry is a miss (never a wrong ISF), and the loader writes,
// reuses and outgrows entries as the source file changes.

#include "base/crc32c.hpp"
#include "base/error.hpp"
#include "symbols/isf_parsed_cache.hpp"
#include "symbols/isf_symbols.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using orvik::IsfSymbols;

namespace {

constexpr const char* kDocument = R"({
  "metadata": {"linux": {"symbols": [{"kind": "dwarf", "name": "vmlinux-6.1.0-58-amd64"}]},
               "producer": {"name": "orvik-btf-to-isf", "version": "0.3"}},
  "base_types": {"char": {"size": 1, "kind": "char"}},
  "user_types": {
    "list_head": {"kind": "struct", "size": 16, "fields": {
      "next": {"offset": 0, "type": {"kind": "pointer", "subtype": {"kind": "struct", "name": "list_head"}}},
      "prev": {"offset": 8, "type": {"kind": "pointer", "subtype": {"kind": "struct", "name": "list_head"}}}}},
    "task_struct": {"kind": "struct", "size": 9792, "fields": {
      "comm": {"offset": 2976, "type": {"kind": "array", "count": 16, "subtype": {"kind": "base", "name": "char"}}},
      "tasks": {"offset": 2192, "type": {"kind": "struct", "name": "list_head"}}}},
    "empty": {"kind": "struct", "size": 0, "fields": {}}
  },
  "enums": {},
  "symbols": {
    "init_task": {"address": 18446744071606414912, "type": {"kind": "struct", "name": "task_struct"}},
    "linux_banner": {"address": 18446744071597531968, "constant_data": "TGludXggdmVyc2lvbiA2LjEAAA=="},
    "": {"address": 1}
  }
})";

std::unique_ptr<IsfSymbols> sample_isf() { return IsfSymbols::parse(kDocument, "sample"); }

void expect_same_isf(const IsfSymbols& a, const IsfSymbols& b)
{
    EXPECT_EQ(a.kernel_release, b.kernel_release);
    EXPECT_EQ(a.producer_name, b.producer_name);
    EXPECT_EQ(a.producer_version, b.producer_version);
    ASSERT_EQ(a.types.size(), b.types.size());
    for (const auto& [name, type] : a.types) {
        const orvik::TypeInfo* other = b.find_type(name);
        ASSERT_NE(other, nullptr) << name;
        EXPECT_EQ(type.kind, other->kind) << name;
        EXPECT_EQ(type.size, other->size) << name;
        ASSERT_EQ(type.fields.size(), other->fields.size()) << name;
        for (const auto& [field_name, field] : type.fields) {
            const auto it = other->fields.find(field_name);
            ASSERT_NE(it, other->fields.end()) << name << "." << field_name;
            EXPECT_EQ(field.offset, it->second.offset);
            EXPECT_EQ(field.type, it->second.type);
            EXPECT_EQ(field.kind, it->second.kind);
        }
    }
    ASSERT_EQ(a.symbols.size(), b.symbols.size());
    for (const auto& [name, symbol] : a.symbols) {
        const orvik::SymbolInfo* other = b.find_symbol(name);
        ASSERT_NE(other, nullptr) << name;
        EXPECT_EQ(symbol.address, other->address) << name;
        EXPECT_EQ(symbol.type, other->type) << name;
    }
    EXPECT_EQ(a.constant_data.size(), b.constant_data.size());
    for (const auto& [name, bytes] : a.constant_data) {
        const auto it = b.constant_data.find(name);
        ASSERT_NE(it, b.constant_data.end()) << name;
        EXPECT_EQ(bytes, it->second) << name;
    }
}

class TempDir {
public:
    TempDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               fs::path(std::string("tarvelin-isfcache-") + info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~TempDir() { fs::remove_all(dir_); }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

void write_text(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<fs::path> entries_in(const fs::path& dir)
{
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            out.push_back(entry.path());
    return out;
}

// Rewrites the CRC of an entry (header bytes 12..15, over the body after
// the 24-byte header) after its body was edited, so that the decoder's own
// bounds, not the checksum, must catch the edit.
void reseal(std::vector<std::uint8_t>& bytes)
{
    const std::uint32_t crc = orvik::crc32c(bytes.data() + 24, bytes.size() - 24);
    std::memcpy(bytes.data() + 12, &crc, 4);
}

} // namespace

TEST(IsfParsedCache, EncodedIsfDecodesToTheSameTypesSymbolsAndConstants)
{
    const auto isf = sample_isf();
    ASSERT_FALSE(isf->constant_data.empty());
    const std::vector<std::uint8_t> bytes = orvik::encode_parsed_isf(*isf, "key-1");
    const auto back = orvik::decode_parsed_isf(bytes.data(), bytes.size(), "key-1");
    ASSERT_NE(back, nullptr);
    expect_same_isf(*isf, *back);
    EXPECT_EQ(back->field_offset("task_struct", "comm"), 2976u);
}

TEST(IsfParsedCache, DamagedForeignOrTruncatedEntriesAreMisses)
{
    const auto isf = sample_isf();
    const std::vector<std::uint8_t> good = orvik::encode_parsed_isf(*isf, "key-1");
    // After the 24-byte header: the key and the release, each a u32 length
    // and its bytes, then the type count.
    const std::size_t type_count_at = 24 + 4 + 5 + 4 + isf->kernel_release.size();

    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"another source", [](auto&) {}, "key-2"},
        {"bad magic", [](auto& b) { b[0] ^= 1; }, "key-1"},
        {"other format version", [](auto& b) { b[8] += 1; }, "key-1"},
        {"body byte flipped", [](auto& b) { b[b.size() / 2] ^= 0x40; }, "key-1"},
        {"one byte short", [](auto& b) { b.pop_back(); }, "key-1"},
        {"trailing byte", [](auto& b) { b.push_back(0); }, "key-1"},
        {"header only", [](auto& b) { b.resize(24); }, "key-1"},
        {"shorter than a header", [](auto& b) { b.resize(10); }, "key-1"},
        {"empty", [](auto& b) { b.clear(); }, "key-1"},
        // Counts and lengths that a valid checksum does not make true.
        {"type count beyond the body",
         [&](auto& b) {
             const std::uint32_t huge = 0x7fffffff;
             std::memcpy(b.data() + type_count_at, &huge, 4);
             reseal(b);
         },
         "key-1"},
        {"string length beyond the body",
         [](auto& b) {
             const std::size_t at = 24 + 4 + 5;
             const std::uint32_t huge = 0xfffffff0;
             std::memcpy(b.data() + at, &huge, 4);
             reseal(b);
         },
         "key-1"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = good;
        c.edit(bytes);
        EXPECT_EQ(orvik::decode_parsed_isf(bytes.data(), bytes.size(), c.key), nullptr) << c.what;
    }
}

TEST(IsfParsedCache, LoaderWritesReusesAndOutgrowsEntries)
{
    TempDir temp;
    const fs::path isf_path = temp.path() / "kernel.json";
    const fs::path cache = temp.path() / "parsed";
    write_text(isf_path, kDocument);

    const auto first = orvik::load_isf_with_parsed_cache(isf_path, cache);
    ASSERT_EQ(entries_in(cache).size(), 1u);
    const auto second = orvik::load_isf_with_parsed_cache(isf_path, cache);
    expect_same_isf(*first, *second);

    // A damaged entry is read past: the document is parsed again and the
    // entry rewritten.
    write_text(entries_in(cache).front(), "not an entry");
    const auto third = orvik::load_isf_with_parsed_cache(isf_path, cache);
    expect_same_isf(*first, *third);
    EXPECT_GT(fs::file_size(entries_in(cache).front()), 100u);

    // Editing the document gives the edited ISF, not the cached one.
    std::string edited = kDocument;
    edited.replace(edited.find("9792"), 4, "1234");
    write_text(isf_path, edited);
    const auto fourth = orvik::load_isf_with_parsed_cache(isf_path, cache);
    EXPECT_EQ(fourth->type_size("task_struct"), 1234u);

    // A document that does not load still fails as before and leaves no entry.
    const fs::path broken = temp.path() / "broken.json";
    write_text(broken, R"({"user_types": [)");
    const std::size_t before = entries_in(cache).size();
    EXPECT_THROW(orvik::load_isf_with_parsed_cache(broken, cache), orvik::Error);
    EXPECT_EQ(entries_in(cache).size(), before);

    // The folder keeps the newest entries only: old ones go when one is written.
    for (int i = 0; i < 20; ++i) {
        const fs::path old = cache / ("old" + std::to_string(i) + ".isfbin");
        write_text(old, "stale");
        fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
    }
    write_text(isf_path, kDocument);
    orvik::load_isf_with_parsed_cache(isf_path, cache);
    EXPECT_EQ(entries_in(cache).size(), 16u);
    EXPECT_FALSE(fs::exists(cache / "old19.isfbin"));

    // Without a cache folder the document is simply loaded.
    const auto direct = orvik::load_isf_with_parsed_cache(isf_path, fs::path());
    EXPECT_EQ(direct->type_size("task_struct"), 9792u);
}
