// Kallsyms extraction on synthetic tables: the kernel's layouts, address
// decoding, names-only mode, and damaged tables.

#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_plausibility.hpp"

#include "symbols/physical_scan.hpp"
#include "tests/support/scans_kallsyms_fixture.hpp"
#include "tests/support/scans_sparse_layer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

using namespace orvik::linux;
using tarvelin::test::build_kallsyms_fixture;
using tarvelin::test::KallsymsFixture;
using tarvelin::test::KallsymsFixtureOptions;
using tarvelin::test::SparseLayer;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;

struct Placed {
    KallsymsFixture fixture;
    SparseLayer layer;
};

Placed place(const KallsymsFixtureOptions& options, std::uint64_t pa = 0x200008,
             std::uint64_t size = 8 * MiB)
{
    Placed p{build_kallsyms_fixture(options, pa), SparseLayer(size)};
    p.layer.capture(0, size);
    p.layer.put(pa, p.fixture.bytes);
    return p;
}

void expect_matches(const KallsymsResult& r, const KallsymsFixture& f, bool with_addresses = true)
{
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.token_table_pa, f.token_table_pa);
    EXPECT_EQ(r.token_index_pa, f.token_index_pa);
    EXPECT_EQ(r.markers_pa, f.markers_pa);
    EXPECT_EQ(r.names_pa, f.names_pa);
    EXPECT_EQ(r.num_syms_pa, f.num_syms_pa);
    EXPECT_EQ(r.num_syms, f.symbols.size());
    EXPECT_EQ(r.marker_count, f.marker_count);
    EXPECT_EQ(r.names_size, f.names_size);
    EXPECT_EQ(r.token_table_size, f.token_table_size);
    if (with_addresses) {
        EXPECT_EQ(r.offsets_pa, f.offsets_pa);
        EXPECT_EQ(r.relative_base_pa, f.relative_base_pa);
    }
    ASSERT_EQ(r.entries.size(), f.symbols.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < f.symbols.size(); ++i) {
        const auto& e = r.entries[i];
        const auto& s = f.symbols[i];
        const std::uint64_t address = with_addresses ? s.address : 0;
        if (e.name != s.name || e.type != s.type || e.address != address) {
            if (++mismatches <= 5)
                ADD_FAILURE() << "entry " << i << ": got " << e.type << ' ' << e.name << " @ " << std::hex
                              << e.address << ", want " << s.type << ' ' << s.name << " @ " << address;
        }
    }
    EXPECT_EQ(mismatches, 0U);
}

} // namespace

TEST(Kallsyms, DecodesEveryKernelLayout)
{
    struct Case {
        const char* what;
        KallsymsFixtureOptions options;
    };
    const auto opts = [](std::size_t n, bool seqs, bool percpu, bool u64 = false, bool after = false) {
        KallsymsFixtureOptions o;
        o.symbols = n;
        o.seqs_table = seqs;
        o.absolute_percpu = percpu;
        o.u64_markers = u64;
        o.offsets_after_index = after;
        return o;
    };
    // 5,800 symbols make an odd number of markers; 6,001 an odd number of
    // offsets, so the offsets table ends 4 bytes below the relative base.
    const std::vector<Case> cases = {
        {"plain", opts(6000, false, false)},
        {"plain, odd count", opts(6001, false, false)},
        {"seqs_of_names", opts(6000, true, false)},
        {"seqs_of_names, odd markers", opts(5800, true, false)},
        {"seqs_of_names, odd count", opts(6001, true, false)},
        {"absolute per-CPU", opts(6000, false, true)},
        {"seqs_of_names and absolute per-CPU, odd count", opts(6001, true, true)},
        {"u64 markers", opts(6000, false, false, true)},
        {"offsets after the token index", opts(6000, false, false, false, true)},
        {"offsets after the token index, seqs_of_names", opts(6001, true, true, false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = place(c.options);
        const auto r = extract_kallsyms(p.layer);
        expect_matches(r, p.fixture);
        EXPECT_EQ(r.relative_base, c.options.relative_base);
    }
}

TEST(Kallsyms, AbsolutePerCpuSymbolsKeepTheirSmallValues)
{
    KallsymsFixtureOptions o;
    o.seqs_table = true;
    o.absolute_percpu = true;
    auto p = place(o);
    const auto r = extract_kallsyms(p.layer);
    ASSERT_TRUE(r.ok) << r.error;
    const auto* percpu = find_symbol(r, "percpu_2");
    ASSERT_NE(percpu, nullptr);
    EXPECT_EQ(percpu->type, 'A');
    EXPECT_EQ(percpu->address, 0x1fb80U);
    // Offset -1 (the fourth symbol sits at relative_base + 0x30; the first
    // relative one at relative_base itself would be -1).
    EXPECT_EQ(find_symbol(r, "fn_3")->address, o.relative_base + 0x30);
}

TEST(Kallsyms, NamesLookupAndLongNames)
{
    auto p = place(KallsymsFixtureOptions{});
    const auto r = extract_kallsyms(p.layer);
    ASSERT_TRUE(r.ok) << r.error;
    // Two symbols named "dup": the first one is found.
    const auto* dup = find_symbol(r, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup, &r.entries[201]);
    // A name of more than 127 tokens has a two-byte length.
    EXPECT_EQ(r.entries[100].name, "long_" + std::string(140, 'Z'));
    EXPECT_EQ(find_symbol(r, "no_such_symbol"), nullptr);
    EXPECT_EQ(find_symbol(KallsymsResult{}, "dup"), nullptr);
}

TEST(Kallsyms, TablesAcrossAScanStepBoundary)
{
    // The token index straddles the 4 MiB boundary.
    KallsymsFixtureOptions o;
    o.seqs_table = true;
    auto probe = build_kallsyms_fixture(o, 0);
    const std::uint64_t step = orvik::kPhysicalScanStep;
    const std::uint64_t pa = (step - probe.token_index_pa - 200) / 8 * 8;
    auto p = place(o, pa);
    ASSERT_LT(p.fixture.token_index_pa, step);
    ASSERT_GT(p.fixture.token_index_pa + 512, step);
    expect_matches(extract_kallsyms(p.layer), p.fixture);
}

TEST(Kallsyms, MarkerSearchReadsEachValueBelowTheTokenTableAFewTimesAtMost)
{
    // Below the tables, 2 MiB of ascending u32 values: read downwards, every
    // one of them starts a descending run that closes on a zero, like an
    // offsets table read backwards. A search that walked each run from each
    // starting point did work quadratic in the run's length.
    for (const bool seqs : {false, true}) {
        SCOPED_TRACE(seqs ? "seqs_of_names" : "plain");
        KallsymsFixtureOptions o;
        o.seqs_table = seqs;
        auto p = place(o);
        std::vector<std::uint8_t> ramp(p.fixture.pa - 8);
        for (std::size_t i = 0; i + 4 <= ramp.size(); i += 4) {
            const auto v = static_cast<std::uint32_t>(i / 4 + 1);
            std::memcpy(ramp.data() + i, &v, 4);
        }
        p.layer.put(8, ramp);
        const auto r = extract_kallsyms(p.layer);
        expect_matches(r, p.fixture);
        // The u32 and u64 walks right below the token table, each at most a
        // longest marker table deep (under 8,192 values), then one pass over
        // every u32 below it (the captured memory starts at 0).
        const std::uint64_t direct_walks = 2 * 8192;
        EXPECT_GT(r.marker_slots_read, p.fixture.token_table_pa / 4 - 8);
        EXPECT_LE(r.marker_slots_read, p.fixture.token_table_pa / 4 + direct_walks);
    }
}

TEST(Kallsyms, MissingRelativeBaseGivesNamesOnly)
{
    auto p = place(KallsymsFixtureOptions{});
    // The relative base no longer looks like a kernel address.
    const std::uint64_t bad = 0x1234;
    p.layer.put(p.fixture.relative_base_pa, &bad, 8);
    const auto r = extract_kallsyms(p.layer);
    expect_matches(r, p.fixture, /*with_addresses=*/false);
    EXPECT_EQ(r.relative_base, 0U);
    EXPECT_EQ(r.offsets_pa, 0U);
    EXPECT_EQ(r.relative_base_pa, 0U);
}

TEST(Kallsyms, TooFewSymbolsAreRejected)
{
    for (std::size_t n : {4999U, 5000U}) {
        SCOPED_TRACE(n);
        KallsymsFixtureOptions o;
        o.symbols = n;
        auto p = place(o);
        const auto r = extract_kallsyms(p.layer);
        EXPECT_EQ(r.ok, n >= 5000);
        if (!r.ok) {
            EXPECT_NE(r.error.find("no token_index candidate produced a valid kallsyms layout"),
                      std::string::npos)
                << r.error;
            EXPECT_TRUE(r.entries.empty());
        }
    }
}

TEST(Kallsyms, NoTablesInTheDump)
{
    SparseLayer layer(4 * MiB);
    layer.capture(0, 4 * MiB);
    const auto r = extract_kallsyms(layer);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("no plausible kallsyms_token_index"), std::string::npos) << r.error;

    SparseLayer empty(0);
    EXPECT_FALSE(extract_kallsyms(empty).ok);
}

TEST(Kallsyms, DamagedNamesTableFailsCleanly)
{
    struct Case {
        const char* what;
        std::size_t entry; // which entry's length byte becomes 0
    };
    for (const Case& c : {Case{"early entry", 10}, Case{"last batch", 5990}}) {
        SCOPED_TRACE(c.what);
        auto p = place(KallsymsFixtureOptions{});
        // Find the entry's offset by walking the lengths of the names table.
        const auto& bytes = p.fixture.bytes;
        std::size_t pos = p.fixture.names_pa - p.fixture.pa;
        for (std::size_t k = 0; k < c.entry; ++k) {
            const std::uint8_t b0 = bytes[pos];
            pos += b0 < 0x80 ? 1 + b0 : 2 + ((b0 & 0x7F) | bytes[pos + 1] << 7);
        }
        const std::uint8_t zero = 0;
        p.layer.put(p.fixture.pa + pos, &zero, 1);
        const auto r = extract_kallsyms(p.layer);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.num_syms, 0U);
    }
}

TEST(Kallsyms, NamesTableBeyondCapturedMemory)
{
    auto p = place(KallsymsFixtureOptions{});
    // Uncaptured names: rebuild the layer without the names table.
    SparseLayer layer(8 * MiB);
    const std::uint64_t names_end = p.fixture.names_pa + p.fixture.names_size;
    layer.capture(0, p.fixture.names_pa + 100);
    layer.capture(names_end - 64, 8 * MiB - (names_end - 64));
    std::vector<std::uint8_t> head(p.fixture.bytes.begin(),
                                   p.fixture.bytes.begin() + (p.fixture.names_pa + 100 - p.fixture.pa));
    layer.put(p.fixture.pa, head);
    std::vector<std::uint8_t> tail(p.fixture.bytes.begin() + (names_end - 64 - p.fixture.pa),
                                   p.fixture.bytes.end());
    layer.put(names_end - 64, tail);
    const auto r = extract_kallsyms(layer);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
}

TEST(Kallsyms, RandomDamageNeverCrashes)
{
    KallsymsFixtureOptions o;
    o.seqs_table = true;
    o.absolute_percpu = true;
    const auto clean = build_kallsyms_fixture(o, 0x200008);
    std::mt19937_64 rng(1234);
    for (int round = 0; round < 40; ++round) {
        auto bytes = clean.bytes;
        const int hits = 1 + static_cast<int>(rng() % 64);
        for (int i = 0; i < hits; ++i)
            bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        SparseLayer layer(8 * MiB);
        layer.capture(0, 8 * MiB);
        layer.put(clean.pa, bytes);
        const auto r = extract_kallsyms(layer);
        if (r.ok) {
            EXPECT_GE(r.entries.size(), 5000U);
            EXPECT_LE(r.entries.size(), r.num_syms);
        } else {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

// Damage inside one batch of 256 names (a zeroed page, a length byte that
// shifts every later entry, random bytes) must not shift later names onto
// other symbols' addresses: decoding re-synchronises on each marker, the
// damaged batch is dropped and every name kept sits at its own address.
TEST(Kallsyms, DamagedBatchIsDroppedAndLaterNamesKeepTheirAddresses)
{
    struct Case {
        const char* what;
        std::size_t entry; // first damaged entry
        int damage;        // 0: zero 4 KiB from there; 1: length + 1; 2: 300 random bytes
    };
    for (const Case& c : {Case{"zeroed page", 11 * 256 + 40, 0}, Case{"length shifted", 12 * 256 + 7, 1},
                          Case{"random bytes", 20 * 256 + 100, 2}}) {
        SCOPED_TRACE(c.what);
        auto p = place(KallsymsFixtureOptions{});
        const auto& bytes = p.fixture.bytes;
        std::size_t pos = p.fixture.names_pa - p.fixture.pa;
        for (std::size_t k = 0; k < c.entry; ++k) {
            const std::uint8_t b0 = bytes[pos];
            pos += b0 < 0x80 ? 1 + b0 : 2 + ((b0 & 0x7F) | bytes[pos + 1] << 7);
        }
        std::vector<std::uint8_t> patch;
        if (c.damage == 0) {
            patch.assign(4096, 0);
        } else if (c.damage == 1) {
            ASSERT_LT(bytes[pos], 0x7f);
            patch.push_back(static_cast<std::uint8_t>(bytes[pos] + 1));
        } else {
            std::mt19937 rng(7);
            for (int i = 0; i < 300; ++i)
                patch.push_back(static_cast<std::uint8_t>(rng()));
        }
        p.layer.put(p.fixture.pa + pos, patch);
        const std::size_t damaged_batch = c.entry / 256;
        // The damaged stretch lies within the batch or (zeroed page) may
        // reach into the next ones.
        const auto r = extract_kallsyms(p.layer);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.num_syms, p.fixture.symbols.size());
        EXPECT_LT(r.entries.size(), p.fixture.symbols.size());
        EXPECT_GE(r.entries.size(), p.fixture.symbols.size() - 3 * 256);
        // Every entry kept is a fixture symbol with its own address, in order.
        std::size_t k = 0;
        for (const auto& e : r.entries) {
            while (k < p.fixture.symbols.size() && p.fixture.symbols[k].name != e.name)
                ++k;
            ASSERT_LT(k, p.fixture.symbols.size()) << "unexpected name " << e.name;
            EXPECT_EQ(e.address, p.fixture.symbols[k].address) << e.name;
            EXPECT_EQ(e.type, p.fixture.symbols[k].type) << e.name;
            ++k;
        }
        // The batches before the damage and the last batch are intact.
        EXPECT_EQ(r.entries[damaged_batch * 256 - 1].name, p.fixture.symbols[damaged_batch * 256 - 1].name);
        EXPECT_EQ(r.entries.back().name, p.fixture.symbols.back().name);
        const auto* last = find_symbol(r, p.fixture.symbols.back().name);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->address, p.fixture.symbols.back().address);
    }
}

// A table whose offsets were partly overwritten decodes, but its addresses
// fall out of the order the kernel keeps: it is marked, not believed. Sound
// tables of every layout are not.
TEST(Kallsyms, AddressesOutOfOrderOrOutsideTheImageAreMarkedDamaged)
{
    struct Case {
        const char* what;
        bool absolute_percpu;
        std::size_t zeroed; // offsets zeroed from the middle of the table
    };
    for (const Case& c : {Case{"sound table", false, 0}, Case{"sound table, absolute per-CPU", true, 0},
                          Case{"offsets zeroed", false, 500}, Case{"offsets zeroed, absolute per-CPU", true, 500}}) {
        SCOPED_TRACE(c.what);
        KallsymsFixtureOptions o;
        o.absolute_percpu = c.absolute_percpu;
        auto p = place(o);
        if (c.zeroed != 0)
            p.layer.put(p.fixture.offsets_pa + 4 * (p.fixture.symbols.size() / 2),
                        std::vector<std::uint8_t>(4 * c.zeroed, 0));
        const auto r = extract_kallsyms(p.layer);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.address_problem.empty(), c.zeroed == 0) << r.address_problem;
    }

    // Text symbols far outside the image the table names, in order.
    KallsymsResult k;
    k.ok = true;
    k.relative_base = 0xffffffff81000000ULL;
    k.entries = {{0xffffffff81000000ULL, 'T', "_text"}, {0xffffffff81001000ULL, 'T', "fn"},
                 {0xffffffff82000000ULL, 'B', "_end"}, {0xffffffff90000000ULL, 'T', "far_1"},
                 {0xffffffff90001000ULL, 't', "far_2"}};
    for (std::size_t i = 0; i < k.entries.size(); ++i)
        k.by_name.emplace(k.entries[i].name, i);
    EXPECT_NE(judge_kallsyms_addresses(k).find("2 of 4 text symbols lie outside the kernel image"),
              std::string::npos)
        << judge_kallsyms_addresses(k);
    k.entries.resize(3);
    EXPECT_EQ(judge_kallsyms_addresses(k), "");
    k.relative_base = 0; // names only: nothing to judge
    k.entries = {{0, 'T', "b"}, {0, 'T', "a"}};
    EXPECT_EQ(judge_kallsyms_addresses(k), "");
}

namespace {

// `inner` with one stretch [start, end) not captured: it reads as zeros and
// is not counted, as a lost dump frame does.
class HoledLayer final : public orvik::PhysicalLayer {
public:
    HoledLayer(const orvik::PhysicalLayer& inner, std::uint64_t start, std::uint64_t end)
        : inner_(inner), start_(start), end_(end)
    {
    }
    std::uint64_t max_address() const override { return inner_.max_address(); }
    const std::string& format_name() const override { return name_; }
    const std::string& source_name() const override { return name_; }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        std::uint64_t got = inner_.read(address, buffer, length);
        const std::uint64_t from = std::max(address, start_);
        const std::uint64_t to = std::min(address + length, end_);
        if (from < to) {
            std::memset(static_cast<std::uint8_t*>(buffer) + (from - address), 0, to - from);
            got -= std::min(got, to - from);
        }
        return got;
    }

private:
    const orvik::PhysicalLayer& inner_;
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    std::string name_ = "holed";
};

} // namespace

// A stretch of the tables the dump cannot give costs what lies in it and no
// more: nothing in the seqs_of_names table the decoder does not read, the
// symbols whose names or offsets it held (counted and named), and the whole
// table only when the markers are lost, with the stretch in the reason.
TEST(Kallsyms, AStretchTheDumpCannotGiveCostsOnlyWhatItHeld)
{
    enum class Expect { Whole, SomeLost, Failed };
    struct Case {
        const char* what;
        std::uint64_t (*at)(const KallsymsFixture&); // a byte in the lost page
        Expect expect;
    };
    const Case cases[] = {
        {"seqs_of_names", [](const KallsymsFixture& f) { return f.seqs_pa + 3 * 3000; }, Expect::Whole},
        {"names table", [](const KallsymsFixture& f) { return f.names_pa + f.names_size / 2; }, Expect::SomeLost},
        {"offsets table", [](const KallsymsFixture& f) { return f.offsets_pa + 4 * 3000; }, Expect::SomeLost},
        {"markers", [](const KallsymsFixture& f) { return f.markers_pa + 8; }, Expect::Failed},
    };
    KallsymsFixtureOptions options;
    options.symbols = 12000;
    options.seqs_table = true;
    const Placed p = place(options, 0x200008);
    const KallsymsFixture& f = p.fixture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t start = c.at(f) / 4096 * 4096;
        const std::uint64_t end = start + 4096;
        const HoledLayer layer(p.layer, start, end);
        const std::string stretch = fmt::format("{:#x}-{:#x}", start, end);
        const KallsymsResult r = extract_kallsyms(layer);
        if (c.expect == Expect::Failed) {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find(stretch), std::string::npos) << r.error;
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.markers_pa, f.markers_pa);
        EXPECT_EQ(r.relative_base_pa, f.relative_base_pa);
        if (c.expect == Expect::Whole) {
            expect_matches(r, f);
            EXPECT_EQ(r.lost_symbols, 0U);
            EXPECT_TRUE(r.lost.empty()) << r.lost;
            continue;
        }
        EXPECT_GT(r.lost_symbols, 0U);
        EXPECT_LE(r.lost_symbols, 4096U / 2 + 512U);
        EXPECT_EQ(r.entries.size() + r.lost_symbols, f.symbols.size());
        EXPECT_NE(r.lost.find(stretch), std::string::npos) << r.lost;
        EXPECT_NE(r.lost.find(fmt::format("{} of {} symbols", r.lost_symbols, f.symbols.size())), std::string::npos)
            << r.lost;
        // The symbols kept are the table's, in order, at their addresses.
        std::size_t at = 0;
        for (const KallsymsEntry& e : r.entries) {
            while (at < f.symbols.size() && f.symbols[at].name != e.name)
                ++at;
            ASSERT_LT(at, f.symbols.size()) << e.name;
            EXPECT_EQ(e.address, f.symbols[at].address) << e.name;
            ++at;
        }
    }
}
