// The whole-dump scans on the real guest dumps, in every format, checked
// against what the guest itself reported.

#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_locate.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/neighbourhood_layer.hpp"

#include "memory/physical_layer.hpp"
#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace orvik::linux;
namespace tt = tarvelin::test;

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

struct TruthSymbol {
    std::uint64_t address = 0;
    char type = '?';
    std::string name;
};

// The core kernel's lines of /proc/kallsyms (no "[module]" column), in order.
std::vector<TruthSymbol> truth_core_symbols()
{
    std::vector<TruthSymbol> out;
    for (const auto& line : tt::read_lines(*tt::corpus_dir() / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string addr, type, name, module;
        if (!(in >> addr >> type >> name) || (in >> module))
            continue;
        out.push_back({std::stoull(addr, nullptr, 16), type.empty() ? '?' : type[0], name});
    }
    return out;
}

std::uint64_t truth_hex(const std::map<std::string, std::string>& kv, const std::string& key)
{
    const auto it = kv.find(key);
    if (it == kv.end())
        throw std::runtime_error("truth lacks " + key);
    return std::stoull(it->second, nullptr, 16);
}

} // namespace

TEST(ScansCorpus, BannerIsTheGuestsProcVersion)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto dir = *tt::corpus_dir();
    const std::string version = trimmed(tt::read_file(dir / "truth" / "proc" / "version"));
    const std::string release = trimmed(tt::read_file(dir / "truth" / "proc" / "sys" / "kernel" / "osrelease"));
    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        const auto candidates = scan_banner_candidates(*layer);
        const auto* best = select_best_banner(candidates);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->text, version);
        EXPECT_EQ(best->release, release);
        EXPECT_EQ(parse_distro(best->text), "debian");
        EXPECT_EQ(find_banner_in_dump(*layer), version);
        // Found in ascending order, each place once.
        for (std::size_t i = 1; i < candidates.size(); ++i)
            EXPECT_LT(candidates[i - 1].pa, candidates[i].pa);
    }
}

TEST(ScansCorpus, KallsymsMatchesTheCoreKernelsProcKallsyms)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto truth = truth_core_symbols();
    ASSERT_GT(truth.size(), 5000U);
    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        const auto r = extract_kallsyms(*layer);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.num_syms, truth.size());
        ASSERT_EQ(r.entries.size(), truth.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < truth.size(); ++i) {
            const auto& e = r.entries[i];
            const auto& t = truth[i];
            if (e.address != t.address || e.type != t.type || e.name != t.name) {
                if (++mismatches <= 5)
                    ADD_FAILURE() << "symbol " << i << ": got " << std::hex << e.address << ' ' << e.type
                                  << ' ' << e.name << ", truth " << t.address << ' ' << t.type << ' '
                                  << t.name;
            }
        }
        EXPECT_EQ(mismatches, 0U);
        // A per-CPU symbol is an offset into the per-CPU area, not a text address.
        const auto* current = find_symbol(r, "current_task");
        ASSERT_NE(current, nullptr);
        EXPECT_LT(current->address, 0x100000U);
        EXPECT_EQ(find_symbol(r, "_text")->address,
                  truth_hex(tt::truth_kv(*tt::corpus_dir() / "truth" / "kaslr.txt"), "_text"));
    }
}

TEST(ScansCorpus, BtfDiscoveryFindsTheKernelsBlob)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto syms = tt::truth_kallsyms();
    const auto kaslr = tt::truth_kv(*tt::corpus_dir() / "truth" / "kaslr.txt");
    const std::uint64_t image_base = 0xffffffff80000000ULL;
    const std::uint64_t phys_base = truth_hex(kaslr, "phys_base");
    // The truth's own physical addresses follow the same rule.
    ASSERT_EQ(truth_hex(kaslr, "_text") - image_base + phys_base, truth_hex(kaslr, "kernel_text_physical"));
    ASSERT_TRUE(syms.count("__start_BTF") && syms.count("__stop_BTF"));
    const std::uint64_t start = syms.at("__start_BTF");
    const std::uint64_t expected_pa = start - image_base + phys_base;
    const std::uint64_t expected_size = syms.at("__stop_BTF") - start;

    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        const auto all = probe_btf_all(*layer);
        const auto it = std::find_if(all.begin(), all.end(), [&](const BtfInfo& b) {
            return b.pa == expected_pa && b.size == expected_size;
        });
        ASSERT_NE(it, all.end());
        for (std::size_t i = 1; i < all.size(); ++i)
            EXPECT_GE(all[i - 1].size, all[i].size);
        // The kernel's blob is the first choice even though a stale copy of
        // its header lies elsewhere in memory.
        const auto best = probe_btf(*layer);
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->pa, expected_pa);
        EXPECT_EQ(best->version & 0xFFFF0000U, 0x10000U);
        const auto bytes = read_btf(*layer, *best);
        ASSERT_EQ(bytes.size(), expected_size);
        EXPECT_EQ(bytes[0], 0x9F);
        EXPECT_EQ(bytes[1], 0xEB);
    }
}

namespace {

// Copies of the dump's chosen banner: the kernel image lies around one.
std::vector<std::uint64_t> banner_anchors(const orvik::PhysicalLayer& layer)
{
    const auto candidates = scan_banner_candidates(layer);
    const BannerCandidate* best = select_best_banner(candidates);
    std::vector<std::uint64_t> out;
    for (const auto& c : candidates)
        if (best != nullptr && c.score >= 0 && c.text == best->text)
            out.push_back(c.pa);
    return out;
}

} // namespace

// Found without a whole-dump scan (at the ISF's token index symbol, or in
// the banner's neighbourhood), the tables are the whole-dump scan's.
TEST(ScansCorpus, KallsymsFoundNearTheKernelMatchTheWholeDumpScan)
{
    TARVELIN_REQUIRE_CORPUS();
    auto isf = orvik::IsfSymbols::load(tt::corpus_isf().string());
    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        const auto whole = extract_kallsyms(*layer);
        ASSERT_TRUE(whole.ok) << whole.error;
        const KernelContext kernel = resolve_kernel(*layer, *isf);
        const auto at_symbol = extract_kallsyms_for_kernel(*layer, *isf, kernel);
        const auto near = extract_kallsyms_near(*layer, banner_anchors(*layer));
        for (const KallsymsResult* r : {&at_symbol, &near}) {
            ASSERT_TRUE(r->ok) << r->error;
            EXPECT_EQ(r->token_index_pa, whole.token_index_pa);
            EXPECT_EQ(r->names_pa, whole.names_pa);
            EXPECT_EQ(r->offsets_pa, whole.offsets_pa);
            EXPECT_EQ(r->relative_base, whole.relative_base);
            ASSERT_EQ(r->entries.size(), whole.entries.size());
            EXPECT_EQ(r->entries.back().name, whole.entries.back().name);
            EXPECT_EQ(r->entries.back().address, whole.entries.back().address);
        }
        // No anchor at all: the whole dump.
        EXPECT_EQ(extract_kallsyms_near(*layer, {}).token_index_pa, whole.token_index_pa);
        // A token index symbol that points at nothing: the whole dump too.
        orvik::SymbolInfo& token_index = isf->symbols.at("kallsyms_token_index");
        token_index.address += 4096;
        const auto misplaced = extract_kallsyms_for_kernel(*layer, *isf, kernel);
        token_index.address -= 4096;
        EXPECT_TRUE(misplaced.ok);
        EXPECT_EQ(misplaced.token_index_pa, whole.token_index_pa);
    }
}

namespace {

// A layer that passes reads through and keeps the lowest and highest
// address any read touched.
class WatchedLayer final : public orvik::PhysicalLayer {
public:
    explicit WatchedLayer(const orvik::PhysicalLayer& base) : base_(base) {}
    std::uint64_t max_address() const override { return base_.max_address(); }
    const std::string& format_name() const override { return base_.format_name(); }
    const std::string& source_name() const override { return base_.source_name(); }
    std::vector<Range> ranges() const override { return base_.ranges(); }
    std::vector<Range> stored_ranges() const override { return base_.stored_ranges(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        if (length != 0) {
            lowest = std::min(lowest, address);
            highest = std::max(highest, address + length);
        }
        return base_.read(address, buffer, length);
    }
    mutable std::uint64_t lowest = UINT64_MAX;
    mutable std::uint64_t highest = 0;

private:
    const orvik::PhysicalLayer& base_;
};

} // namespace

// An ISF without kallsyms_token_index (as the one converted from the dump's
// BTF): the tables are found near the kernel image, the whole dump's, and no
// read goes further from the image than the neighbourhood searched.
TEST(ScansCorpus, KallsymsWithoutTheTokenIndexSymbolAreFoundNearTheKernelImage)
{
    TARVELIN_REQUIRE_CORPUS();
    auto isf = orvik::IsfSymbols::load(tt::corpus_isf().string());
    ASSERT_EQ(isf->symbols.erase("kallsyms_token_index"), 1u);
    const orvik::SymbolInfo* text = isf->find_symbol("_text");
    ASSERT_NE(text, nullptr);
    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        const auto whole = extract_kallsyms(*layer);
        ASSERT_TRUE(whole.ok) << whole.error;
        const KernelContext kernel = resolve_kernel(*layer, *isf);
        ASSERT_NE(kernel.init_task_pa, 0u);
        WatchedLayer watched(*layer);
        const auto near = extract_kallsyms_for_kernel(watched, *isf, kernel);
        ASSERT_TRUE(near.ok) << near.error;
        EXPECT_EQ(near.token_index_pa, whole.token_index_pa);
        EXPECT_EQ(near.names_pa, whole.names_pa);
        EXPECT_EQ(near.entries.size(), whole.entries.size());
        // Every anchor lies between _text and init_task; the neighbourhood
        // reaches kKernelNeighbourhood (2 MiB-aligned) beyond them.
        const std::uint64_t image = kernel.image_pa(kernel.running_address(text->address));
        const std::uint64_t low = std::min(image, kernel.init_task_pa);
        const std::uint64_t high = std::max(image, kernel.init_task_pa);
        const std::uint64_t reach = kKernelNeighbourhood + (4ULL << 20);
        EXPECT_GE(watched.lowest + reach, low) << "a read below the kernel's neighbourhood";
        EXPECT_LE(watched.highest, high + reach) << "a read above the kernel's neighbourhood";
    }
}

// The BTF blobs of the banner's neighbourhood lead with the whole dump's choice.
TEST(ScansCorpus, BtfNearTheBannerIsTheWholeDumpsChoice)
{
    TARVELIN_REQUIRE_CORPUS();
    for (const auto& dump : tt::corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        const auto layer = orvik::open_dump(dump.string());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
        for (const std::uint64_t pa : banner_anchors(*layer))
            intervals.push_back(orvik::neighbourhood_of(pa, kKernelNeighbourhood));
        ASSERT_FALSE(intervals.empty());
        const auto view = orvik::make_neighbourhood_layer(*layer, intervals);
        const auto near = probe_btf_all(*view);
        const auto whole = probe_btf(*layer);
        ASSERT_FALSE(near.empty());
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(near.front().pa, whole->pa);
        EXPECT_EQ(near.front().size, whole->size);
    }
}
