// The guest kernel's own BTF, converted to ISF, against the ISF made from
// the same kernel's DWARF: every struct and union both describe must have
// the same size, and every member both name the same offset.

#include "memory/physical_layer.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/btf_to_isf_declared.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/isf_check.hpp"
#include "tests/support/shared_converted_isf.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using nlohmann::json;

namespace {

constexpr std::uint64_t kKernelImageBase = 0xffffffff80000000ull;

struct GuestBtfRange {
    std::uint64_t pa = 0;
    std::uint64_t size = 0;
};

// Where the kernel linked its BTF: between __start_BTF and __stop_BTF, at
// the physical address of that kernel-image range.
GuestBtfRange guest_btf_range()
{
    const auto dir = corpus_dir();
    const auto kallsyms = truth_kallsyms();
    const auto kaslr = truth_kv(*dir / "truth" / "kaslr.txt");
    const std::uint64_t start = kallsyms.at("__start_BTF");
    const std::uint64_t stop = kallsyms.at("__stop_BTF");
    const std::uint64_t phys_base = std::stoull(kaslr.at("phys_base"), nullptr, 16);
    return {start - kKernelImageBase + phys_base, stop - start};
}

// The blob read straight from the raw image.
std::vector<std::uint8_t> read_guest_btf()
{
    const GuestBtfRange range = guest_btf_range();
    std::vector<std::uint8_t> blob(range.size);
    std::ifstream raw(*corpus_dir() / "guest-a.raw", std::ios::binary);
    raw.seekg(static_cast<std::streamoff>(range.pa));
    raw.read(reinterpret_cast<char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (static_cast<std::size_t>(raw.gcount()) != blob.size())
        blob.clear();
    return blob;
}

// The members of a DWARF ISF type by name, with the members of anonymous
// struct and union members (marked "anonymous") lifted to their absolute
// offsets; a name can occur at several offsets (in different anonymous
// members of one union).
void collect_dwarf_fields(const json& user_types, const json& type, std::uint64_t base, int depth,
                          std::map<std::string, std::set<std::uint64_t>>& out)
{
    if (depth > 8 || !type.contains("fields"))
        return;
    for (const auto& [name, member] : type["fields"].items()) {
        const std::uint64_t offset = base + member.value("offset", 0ull);
        if (member.value("anonymous", false)) {
            const std::string inner = member["type"].value("name", "");
            if (user_types.contains(inner))
                collect_dwarf_fields(user_types, user_types[inner], offset, depth + 1, out);
            continue;
        }
        out[name].insert(offset);
    }
}

std::map<std::string, std::set<std::uint64_t>> flatten_dwarf_fields(const json& user_types,
                                                                    const json& type)
{
    std::map<std::string, std::set<std::uint64_t>> out;
    collect_dwarf_fields(user_types, type, 0, 0, out);
    return out;
}

bool is_renamed_variant(const std::string& candidate, const std::string& name)
{
    if (candidate.size() <= name.size() + 2 || candidate.compare(0, name.size(), name) != 0 ||
        candidate.compare(name.size(), 2, "__") != 0)
        return false;
    return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(name.size() + 2),
                       candidate.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The address of `symbol` in a guest's truth/proc/kallsyms and the next
// higher address there; zeros when it is absent.
std::pair<std::uint64_t, std::uint64_t> truth_symbol_and_next(const fs::path& dir, const std::string& symbol)
{
    std::vector<std::pair<std::uint64_t, std::string>> table;
    for (const std::string& line : read_lines(dir / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string address, type, name;
        if (in >> address >> type >> name)
            table.emplace_back(std::stoull(address, nullptr, 16), name);
    }
    std::uint64_t at = 0, next = ~0ull;
    for (const auto& [address, name] : table)
        if (name == symbol && at == 0)
            at = address;
    for (const auto& [address, name] : table)
        if (at != 0 && address > at && address < next)
            next = address;
    return at == 0 ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : std::pair{at, next};
}

// The element type and count of a short array text ("gate_struct[256]").
std::pair<std::string, std::optional<std::uint64_t>> split_array(const std::string& type)
{
    const std::size_t open = type.rfind('[');
    if (open == std::string::npos || type.back() != ']')
        return {type, std::nullopt};
    return {type.substr(0, open), std::stoull(type.substr(open + 1, type.size() - open - 2))};
}

// Whether a symbol's type here and in the debug ISF agree. The debug ISF
// names a typedef where BTF gives its target (raw_spinlock_t /
// raw_spinlock, gate_desc / gate_struct): the layouts must agree. An array
// the kernel declares without a size is 0 long there, here as long as the
// space the symbol has (the system-call table); gate_vma is a pointer
// there, taken from another unit's declaration, where the kernel defines
// the structure itself (and it fills the symbol's space).
bool same_declared_type(const orvik::IsfSymbols& ours, const std::string& mine, const orvik::IsfSymbols& dwarf,
                        const std::string& theirs)
{
    if (mine == theirs)
        return true;
    const auto [my_element, my_count] = split_array(mine);
    const auto [their_element, their_count] = split_array(theirs);
    if (my_count.has_value() != their_count.has_value())
        return false;
    if (my_count && *my_count != *their_count && *their_count != 0)
        return false;
    if (my_element == their_element)
        return true;
    if (my_element + "*" == their_element && my_element == "vm_area_struct")
        return true; // gate_vma
    const orvik::TypeInfo* a = ours.find_type(my_element);
    const orvik::TypeInfo* b = dwarf.find_type(their_element);
    return a && b && a->size == b->size;
}

json load_isf_json(const fs::path& path)
{
    const std::vector<std::uint8_t> text = orvik::xz_decompress_file(path.string());
    return json::parse(text.begin(), text.end());
}

class BtfToIsfCorpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / fmt::format("tarvelin-btfisf-corpus-{}", ::getpid());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(BtfToIsfCorpus, LayoutsAgreeWithDwarfIsf)
{
    TARVELIN_REQUIRE_CORPUS();
    const std::vector<std::uint8_t> blob = read_guest_btf();
    ASSERT_FALSE(blob.empty()) << "BTF range of the truth kallsyms is not in the raw image";

    const std::string release = "6.1.0-58-amd64";
    const fs::path out = dir_ / (release + ".json.xz");
    const orvik::BtfToIsfResult result = orvik::btf_to_isf(blob, release, out, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.path, out);
    EXPECT_EQ(result.symbols, 0u);
    EXPECT_GT(result.types, 50000u);
    EXPECT_GT(result.string_bytes, 0u);

    const auto ours = orvik::IsfSymbols::load(out.string());
    EXPECT_EQ(ours->kernel_release, release);
    EXPECT_TRUE(ours->symbols.empty());

    const json mine = load_isf_json(out)["user_types"];
    const json dwarf = load_isf_json(corpus_isf())["user_types"];

    std::size_t types_compared = 0, fields_compared = 0;
    std::vector<std::string> mismatches;
    for (const auto& [name, theirs] : dwarf.items()) {
        if (name.rfind("unnamed_", 0) == 0)
            continue;
        // A name the kernel defines more than once (file-local structures)
        // is kept once by the DWARF ISF and as name, name__1, ... here: the
        // DWARF one must be one of ours.
        const std::uint64_t size = theirs.value("size", 0ull);
        const json* same = nullptr;
        const json* first = nullptr;
        for (const auto& [candidate, type] : mine.items()) {
            if (candidate != name && !is_renamed_variant(candidate, name))
                continue;
            if (!first || candidate == name)
                first = &type;
            if (!same && type.value("size", 0ull) == size)
                same = &type;
        }
        if (!first)
            continue;
        ++types_compared;
        if (!same) {
            mismatches.push_back(fmt::format("{}: size {} (BTF) vs {} (DWARF)", name,
                                             first->value("size", 0ull), size));
            continue;
        }
        const json& fields = (*same)["fields"];
        for (const auto& [field, offsets] : flatten_dwarf_fields(dwarf, theirs)) {
            ++fields_compared;
            if (!fields.contains(field)) {
                mismatches.push_back(fmt::format("{}.{}: missing (DWARF offset {})", name, field,
                                                 *offsets.begin()));
                continue;
            }
            const std::uint64_t offset = fields[field]["offset"].get<std::uint64_t>();
            if (!offsets.contains(offset))
                mismatches.push_back(fmt::format("{}.{}: offset {} (BTF) vs {} (DWARF)", name,
                                                 field, offset, *offsets.begin()));
        }
    }

    std::string report;
    for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i)
        report += "\n  " + mismatches[i];
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches in " << types_compared
                                    << " types / " << fields_compared << " fields:" << report;

    // The comparison must have covered the kernel, not a handful of types.
    EXPECT_GT(types_compared, 5000u);
    EXPECT_GT(fields_compared, 50000u);
    for (const char* type : {"task_struct", "mm_struct", "vm_area_struct", "file", "dentry",
                             "inode", "sock", "module", "list_head"})
        EXPECT_NE(ours->find_type(type), nullptr) << type;

    // Members of anonymous unions and structs are reachable directly.
    const auto reference = orvik::IsfSymbols::load(corpus_isf().string());
    EXPECT_EQ(ours->field_offset("task_struct", "comm"),
              reference->field_offset("task_struct", "comm"));
    EXPECT_EQ(ours->field_offset("mm_struct", "pgd"), reference->field_offset("mm_struct", "pgd"));
}

// The BTF blob found by the scan and the kallsyms table recovered from
// memory make an ISF; given no placement of the running kernel image, its
// symbols carry the running kernel's addresses.
TEST_F(BtfToIsfCorpus, SymbolsFromKallsymsMatchTruth)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto layer = orvik::open_dump((*corpus_dir() / "guest-a.raw").string());
    const auto blobs = orvik::linux::probe_btf_all(*layer);
    ASSERT_FALSE(blobs.empty());
    EXPECT_EQ(blobs.front().pa, guest_btf_range().pa);
    const std::vector<std::uint8_t> blob = orvik::linux::read_btf(*layer, blobs.front());

    const orvik::linux::KallsymsResult kallsyms = orvik::linux::extract_kallsyms(*layer);
    ASSERT_TRUE(kallsyms.ok) << kallsyms.error;
    ASSERT_NE(kallsyms.relative_base, 0u);

    const std::string release = "6.1.0-58-amd64";
    const fs::path out = dir_ / "cache" / "symbols" / (release + ".json.xz");
    const orvik::BtfToIsfResult result = orvik::btf_to_isf(blob, release, out, &kallsyms);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_GT(result.symbols, 50000u);

    const auto isf = orvik::IsfSymbols::load(out.string());
    EXPECT_EQ(isf->kernel_release, release);
    EXPECT_EQ(isf->symbols.size(), result.symbols);
    EXPECT_GT(isf->types.size(), 5000u);

    const auto truth = truth_kallsyms();
    std::size_t compared = 0;
    std::vector<std::string> mismatches;
    for (const auto& [name, symbol] : isf->symbols) {
        const auto it = truth.find(name);
        if (it == truth.end()) {
            mismatches.push_back(fmt::format("{}: not in the truth", name));
            continue;
        }
        ++compared;
        if (symbol.address != it->second)
            mismatches.push_back(
                fmt::format("{}: {:#x} vs truth {:#x}", name, symbol.address, it->second));
    }
    std::string report;
    for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i)
        report += "\n  " + mismatches[i];
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << isf->symbols.size()
                                    << " symbols disagree:" << report;
    EXPECT_GT(compared, 50000u);
    // Per-CPU symbols are offsets into the per-CPU area, not kernel addresses.
    for (const char* name : {"init_task", "init_top_pgt", "linux_banner", "_text", "modules",
                             "runqueues", "current_task", "this_cpu_off"}) {
        const orvik::SymbolInfo* symbol = isf->find_symbol(name);
        ASSERT_NE(symbol, nullptr) << name;
        EXPECT_EQ(symbol->address, truth.at(name)) << name;
    }
}

// Each guest's BTF and kallsyms, converted as the program does when no ISF
// fits (the conversion the tests share), give a document that the shared
// ISF checker accepts as whole and that the program reads back; the
// variables BTF describes (the per-CPU ones) have the type the kernel's
// debug ISF gives them.
TEST_F(BtfToIsfCorpus, ConvertedGuestIsfsAreWholeForEveryReader)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto dwarf = orvik::IsfSymbols::load(corpus_isf().string());
    for (const std::string guest : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(guest);
        std::string why;
        const auto dir = guest == "guest-a" ? corpus_dir(&why) : corpus_guest_dir(guest, &why);
        if (!dir) {
            std::cout << "[  SKIPPED ] " << guest << " not available: " << why << "\n";
            continue;
        }
        const SharedConvertedIsf converted = shared_converted_isf(*dir / (guest + ".raw"));
        ASSERT_FALSE(converted.path.empty()) << converted.error;
        const fs::path& out = converted.path;

        const auto ours = orvik::IsfSymbols::load(out.string());
        EXPECT_EQ(ours->type_size("pointer"), 8u);
        std::size_t typed = 0, compared = 0;
        std::vector<std::string> mismatches;
        for (const auto& [name, symbol] : ours->symbols) {
            if (symbol.type.empty())
                continue;
            ++typed;
            const orvik::SymbolInfo* theirs = dwarf->find_symbol(name);
            if (!theirs || theirs->type.empty())
                continue;
            ++compared;
            if (!same_declared_type(*ours, symbol.type, *dwarf, theirs->type))
                mismatches.push_back(fmt::format("{}: {} vs {} (DWARF)", name, symbol.type, theirs->type));
        }
        std::string report;
        for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i)
            report += "\n  " + mismatches[i];
        EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << compared << " typed symbols differ:" << report;
        EXPECT_GT(compared, 100u) << typed << " symbols typed";
        ASSERT_NE(ours->find_symbol("runqueues"), nullptr);
        EXPECT_EQ(ours->find_symbol("runqueues")->type, "rq");
        // BTF describes no ordinary globals: the well-known ones have the
        // type their declaration gives them.
        for (const auto& [name, type] : std::vector<std::pair<const char*, const char*>>{
                 {"init_task", "task_struct"},
                 {"modules", "list_head"},
                 {"prb", "printk_ringbuffer*"},
                 {"log_buf_len", "unsigned int"},
                 {"idt_table", "gate_struct[256]"},
                 {"kprobe_table", "hlist_head[64]"},
                 {"module_kset", "kset*"},
                 {"_text", "char[0]"}}) {
            ASSERT_NE(ours->find_symbol(name), nullptr) << name;
            EXPECT_EQ(ours->find_symbol(name)->type, type) << name;
        }
        // The system-call table holds as many entries as fit before the
        // next symbol, as the syscall check counts them.
        const auto [table, after] = truth_symbol_and_next(*dir, "sys_call_table");
        ASSERT_NE(table, 0u);
        EXPECT_EQ(ours->find_symbol("sys_call_table")->type, fmt::format("fn*[{}]", (after - table) / 8));
        // Every declared object the debug ISF types has a type here too.
        for (const orvik::DeclaredSymbol& entry : orvik::declared_kernel_symbols()) {
            const orvik::SymbolInfo* theirs = dwarf->find_symbol(entry.symbol);
            const orvik::SymbolInfo* mine = ours->find_symbol(entry.symbol);
            if (theirs && !theirs->type.empty() && mine) {
                EXPECT_FALSE(mine->type.empty()) << entry.symbol << " (" << theirs->type << " in the debug ISF)";
            }
        }

        const IsfCheckRun check = run_isf_check(out, "init_task,modules,prb,idt_table");
        if (!check.ran) {
            std::cout << "[  SKIPPED ] isf_check: " << check.skip << "\n";
            continue;
        }
        EXPECT_TRUE(check.ok) << check.output;
    }
}

} // namespace
