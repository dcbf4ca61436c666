// The guest kernel's ISF: loaded plain and xz-compressed, compared with
// the JSON itself and with the guest's own truth.

#include "base/error.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using orvik::IsfSymbols;

namespace {

class IsfCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fs::exists(tarvelin::test::corpus_isf()))
            return;
        const auto bytes = orvik::xz_decompress_file(tarvelin::test::corpus_isf().string());
        document_ = new json(json::parse(bytes.begin(), bytes.end()));
        isf_ = IsfSymbols::load(tarvelin::test::corpus_isf().string()).release();

        plain_path_ = new fs::path(fs::temp_directory_path() /
                                   ("tarvelin-isf-corpus-" + std::to_string(::getpid()) + ".json"));
        std::ofstream out(*plain_path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static void TearDownTestSuite()
    {
        if (plain_path_)
            fs::remove(*plain_path_);
        delete plain_path_;
        delete isf_;
        delete document_;
        plain_path_ = nullptr;
        isf_ = nullptr;
        document_ = nullptr;
    }

    void SetUp() override
    {
        if (!isf_)
            GTEST_SKIP() << "no ISF at " << tarvelin::test::corpus_isf();
    }

    static const json& user_types() { return document_->at("user_types"); }

    static inline json* document_ = nullptr;
    static inline IsfSymbols* isf_ = nullptr;
    static inline fs::path* plain_path_ = nullptr;
};

TEST_F(IsfCorpus, PlainAndCompressedFilesLoadTheSameDescription)
{
    const auto plain = IsfSymbols::load(plain_path_->string());
    EXPECT_EQ(plain->kernel_release, isf_->kernel_release);
    EXPECT_EQ(plain->types.size(), isf_->types.size());
    EXPECT_EQ(plain->symbols.size(), isf_->symbols.size());
    for (const auto& [name, type] : isf_->types) {
        const auto* other = plain->find_type(name);
        ASSERT_NE(other, nullptr) << name;
        ASSERT_EQ(other->size, type.size) << name;
        ASSERT_EQ(other->fields.size(), type.fields.size()) << name;
    }
    for (const auto& [name, symbol] : isf_->symbols)
        ASSERT_EQ(plain->find_symbol(name)->address, symbol.address) << name;
}

TEST_F(IsfCorpus, EveryTypeMemberAndSymbolMatchesTheJson)
{
    // Release as the metadata names it.
    std::string release = document_->at("metadata").at("linux").at("symbols").at(0).at("name");
    ASSERT_EQ(release.rfind("vmlinux-", 0), 0u);
    EXPECT_EQ(isf_->kernel_release, release.substr(8));

    std::size_t distinct_types = user_types().size();
    for (const auto& [name, base] : document_->at("base_types").items()) {
        if (!user_types().contains(name))
            ++distinct_types;
        const auto* type = isf_->find_type(name);
        ASSERT_NE(type, nullptr) << name;
        if (!user_types().contains(name)) {
            EXPECT_EQ(type->kind, "base") << name;
            EXPECT_EQ(type->size, base.at("size").get<std::uint64_t>()) << name;
        }
    }
    EXPECT_EQ(isf_->types.size(), distinct_types);

    for (const auto& [name, value] : user_types().items()) {
        const auto* type = isf_->find_type(name);
        ASSERT_NE(type, nullptr) << name;
        ASSERT_EQ(type->size, value.at("size").get<std::uint64_t>()) << name;
        ASSERT_EQ(type->kind, value.at("kind").get<std::string>()) << name;
        for (const auto& [member, field] : value.at("fields").items()) {
            const auto it = type->fields.find(member);
            ASSERT_NE(it, type->fields.end()) << name << "." << member;
            ASSERT_EQ(it->second.offset, field.at("offset").get<std::uint64_t>()) << name << "." << member;
            ASSERT_EQ(it->second.kind, field.at("type").at("kind").get<std::string>()) << name << "." << member;
        }
    }

    const json& symbols = document_->at("symbols");
    EXPECT_EQ(isf_->symbols.size(), symbols.size());
    for (const auto& [name, value] : symbols.items()) {
        const auto* symbol = isf_->find_symbol(name);
        ASSERT_NE(symbol, nullptr) << name;
        ASSERT_EQ(symbol->address, value.at("address").get<std::uint64_t>()) << name;
    }
    EXPECT_EQ(isf_->find_symbol("init_task")->type, "task_struct");
    EXPECT_EQ(isf_->find_type("task_struct")->fields.at("comm").type, "char[16]");
    EXPECT_EQ(isf_->find_type("task_struct")->fields.at("mm").type, "mm_struct*");
}

// Members reachable through anonymous members of `type`, found in the JSON
// by a walk of its own: name -> offsets seen (several when branches clash).
void collect_anonymous(const json& types, const std::string& type, std::uint64_t base, int depth,
                       std::map<std::string, std::vector<std::uint64_t>>& out)
{
    if (depth > 6 || !types.contains(type))
        return;
    for (const auto& [member, field] : types.at(type).at("fields").items()) {
        const json& description = field.at("type");
        const std::string kind = description.value("kind", "");
        const std::string inner = description.value("name", "");
        const std::uint64_t offset = base + field.at("offset").get<std::uint64_t>();
        if ((kind == "struct" || kind == "union") && inner.rfind("unnamed_", 0) == 0)
            collect_anonymous(types, inner, offset, depth + 1, out);
        else if (depth > 1)
            out[member].push_back(offset);
    }
}

TEST_F(IsfCorpus, MembersOfAnonymousStructsAndUnionsAreLifted)
{
    // mm_struct keeps nearly everything in one anonymous struct.
    ASSERT_FALSE(user_types().at("mm_struct").at("fields").contains("pgd"));

    std::size_t checked = 0;
    for (const char* type : {"mm_struct", "task_struct", "vm_area_struct", "page", "sock", "inode",
                             "file", "dentry", "module"}) {
        ASSERT_TRUE(user_types().contains(type)) << type;
        std::map<std::string, std::vector<std::uint64_t>> lifted;
        collect_anonymous(user_types(), type, 0, 1, lifted);
        const json& direct = user_types().at(type).at("fields");
        for (const auto& [member, offsets] : lifted) {
            if (direct.contains(member))
                continue; // the type's own member wins
            const auto got = isf_->field_offset_opt(type, member);
            ASSERT_TRUE(got.has_value()) << type << "." << member;
            EXPECT_NE(std::find(offsets.begin(), offsets.end(), *got), offsets.end())
                << type << "." << member;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
    std::map<std::string, std::vector<std::uint64_t>> mm;
    collect_anonymous(user_types(), "mm_struct", 0, 1, mm);
    ASSERT_EQ(mm["pgd"].size(), 1u);
    EXPECT_EQ(isf_->field_offset("mm_struct", "pgd"), mm["pgd"][0]);
}

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

TEST_F(IsfCorpus, AgreesWithTheGuestsTruth)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path dir = *tarvelin::test::corpus_dir();
    const auto kaslr = tarvelin::test::truth_kv(dir / "truth" / "kaslr.txt");
    const std::uint64_t shift = hex(kaslr.at("kaslr_virtual_shift"));

    std::string osrelease = tarvelin::test::read_file(dir / "truth" / "proc" / "sys" / "kernel" / "osrelease");
    while (!osrelease.empty() && (osrelease.back() == '\n' || osrelease.back() == '\r'))
        osrelease.pop_back();
    EXPECT_EQ(isf_->kernel_release, osrelease);

    // Symbol addresses are link-time: the guest's are shifted by KASLR.
    for (const char* name : {"_text", "init_task", "init_mm", "linux_banner", "init_top_pgt"}) {
        ASSERT_NE(isf_->find_symbol(name), nullptr) << name;
        EXPECT_EQ(isf_->find_symbol(name)->address + shift, hex(kaslr.at(name))) << name;
    }
    // Every kernel-image symbol that kallsyms names exactly once sits at its
    // ISF address plus the shift (per-CPU offsets are not shifted).
    std::map<std::string, std::pair<std::uint64_t, int>> kallsyms; // name -> (address, count)
    for (const auto& line : tarvelin::test::read_lines(dir / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string address, letter, name, module;
        if (!(in >> address >> letter >> name) || (in >> module))
            continue; // module symbols carry a "[module]" column
        auto& entry = kallsyms.try_emplace(name, hex(address), 0).first->second;
        ++entry.second;
    }
    std::size_t compared = 0;
    for (const auto& [name, entry] : kallsyms) {
        const auto* symbol = isf_->find_symbol(name);
        if (entry.second != 1 || !symbol || symbol->address < 0xffffffff80000000ull)
            continue;
        ++compared;
        EXPECT_EQ(symbol->address + shift, entry.first) << name;
    }
    EXPECT_GT(compared, 50000u);

    // Offsets read real structures: init_mm.pgd holds init_top_pgt, and
    // init_task.comm is the idle task's name.
    std::ifstream raw(dir / "guest-a.raw", std::ios::binary);
    ASSERT_TRUE(raw);
    auto read_at = [&](std::uint64_t offset, void* out, std::size_t length) {
        raw.seekg(static_cast<std::streamoff>(offset));
        raw.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
        return static_cast<bool>(raw);
    };
    std::uint64_t pgd = 0;
    ASSERT_TRUE(read_at(hex(kaslr.at("init_mm_physical")) + isf_->field_offset("mm_struct", "pgd"), &pgd, 8));
    EXPECT_EQ(pgd, hex(kaslr.at("init_top_pgt")));

    char comm[16] = {};
    ASSERT_TRUE(read_at(hex(kaslr.at("init_task_physical")) + isf_->field_offset("task_struct", "comm"),
                        comm, sizeof comm));
    EXPECT_STREQ(std::string(comm, strnlen(comm, sizeof comm)).c_str(), "swapper/0");
    std::int32_t pid = -1;
    ASSERT_TRUE(read_at(hex(kaslr.at("init_task_physical")) + isf_->field_offset("task_struct", "pid"), &pid, 4));
    EXPECT_EQ(pid, 0);
}

} // namespace
