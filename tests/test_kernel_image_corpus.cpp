// guest-a and guest-c run the same kernel, booted twice with different KASLR
// shifts. An ISF converted from either dump holds the kernel's link-time
// addresses and its banner, so one symbol cache serves both dumps and each
// reports its own shifts; the converted addresses and banner are those of
// the ISF made from the kernel's debug information.

#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_image.hpp"
#include "memory/physical_layer.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

const std::string kRelease = "6.1.0-58-amd64";
constexpr std::uint64_t kKernelImageBase = 0xffffffff80000000ull;

std::uint64_t hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

// The folder of one materialised guest (beside guest-a's), or empty.
std::optional<fs::path> guest_dir(const std::string& guest)
{
    const auto a = corpus_dir();
    if (!a)
        return std::nullopt;
    const fs::path dir = a->parent_path() / guest;
    if (!fs::exists(dir / (guest + ".raw")) || !fs::exists(dir / "truth" / "kaslr.txt"))
        return std::nullopt;
    return dir;
}

#define REQUIRE_GUEST(guest)                                                                     \
    TARVELIN_REQUIRE_CORPUS();                                                                   \
    if (!guest_dir(guest))                                                                       \
        GTEST_SKIP() << (guest) << " is not materialised (../shared/corpus/fetch.sh " << (guest) \
                     << ")"

std::map<std::string, std::string> kaslr_truth(const std::string& guest)
{
    return truth_kv(*guest_dir(guest) / "truth" / "kaslr.txt");
}

fs::path raw_of(const std::string& guest)
{
    return *guest_dir(guest) / (guest + ".raw");
}

// linux_banner's bytes where the guest's truth puts them, NUL included.
std::string truth_banner_bytes(const std::string& guest)
{
    std::ifstream raw(raw_of(guest), std::ios::binary);
    raw.seekg(static_cast<std::streamoff>(hex(kaslr_truth(guest).at("linux_banner_physical"))));
    std::string bytes(512, '\0');
    raw.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(bytes.find('\0') + 1);
    return bytes;
}

std::map<std::string, std::string> fields_of(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream value(line.substr(colon + 1));
        std::string word;
        value >> word;
        out[line.substr(0, colon)] = word;
    }
    return out;
}

std::map<std::string, std::string> dtb_report(const orvik::Engine& engine)
{
    const auto node = orvik::vfs::resolve(engine.root, "/sys/dtb.txt");
    if (!node)
        return {};
    std::string text(node->size(), '\0');
    text.resize(node->read(0, text.data(), text.size()));
    return fields_of(text);
}

// /sys/dtb.txt of a start-up against the guest's own truth.
void expect_guest_shifts(const orvik::Engine& engine, const std::string& guest)
{
    SCOPED_TRACE(guest);
    const auto truth = kaslr_truth(guest);
    const auto dtb = dtb_report(engine);
    ASSERT_FALSE(dtb.empty());
    EXPECT_EQ(dtb.at("validated"), "true");
    EXPECT_EQ(hex(dtb.at("kaslr_virt")), hex(truth.at("kaslr_virtual_shift")));
    EXPECT_EQ(hex(dtb.at("init_task_va")), hex(truth.at("init_task")));
    EXPECT_EQ(hex(dtb.at("dtb_pa")), hex(truth.at("init_top_pgt_physical")));
    // The physical shift minus the virtual one is the kernel's phys_base.
    EXPECT_EQ(hex(dtb.at("kaslr_phys")) - hex(dtb.at("kaslr_virt")), hex(truth.at("phys_base")));
}

struct Started {
    std::unique_ptr<orvik::Engine> engine;
    std::string log;
};

Started start(const std::string& guest, const fs::path& cache, const fs::path& symbols = {})
{
    orvik::Engine::Options options;
    options.dump = raw_of(guest);
    options.symbols = symbols;
    options.symbol_cache = cache;
    options.http_cache = false;
    Started s;
    s.log = capture_stderr(orvik::log::Info, [&] { s.engine = orvik::Engine::create(options); });
    return s;
}

TEST(KernelImageCorpus, EachGuestsImageAndBannerAreFound)
{
    for (const std::string guest : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(guest);
        if (!guest_dir(guest)) {
            TARVELIN_REQUIRE_CORPUS();
            GTEST_SKIP() << guest << " is not materialised";
        }
        const auto truth = kaslr_truth(guest);
        const auto layer = orvik::open_dump(raw_of(guest).string());
        const orvik::linux::KallsymsResult kallsyms = orvik::linux::extract_kallsyms(*layer);
        ASSERT_TRUE(kallsyms.ok) << kallsyms.error;
        const auto banners = orvik::linux::scan_banner_candidates(*layer);
        const orvik::linux::RunningKernelImage image =
            orvik::linux::recover_running_kernel_image(*layer, kallsyms, banners);

        const std::uint64_t shift = hex(truth.at("kaslr_virtual_shift"));
        EXPECT_EQ(image.running_text, hex(truth.at("_text")));
        EXPECT_EQ(image.text_pa, hex(truth.at("kernel_text_physical")));
        EXPECT_EQ(image.link_text, hex(truth.at("_text")) - shift);
        ASSERT_TRUE(image.virt_shift.has_value());
        EXPECT_EQ(static_cast<std::uint64_t>(*image.virt_shift), shift);
        EXPECT_EQ(image.banner, truth_banner_bytes(guest));
    }
}

// What the converted file must hold: for every name the dump's kallsyms
// has once (duplicated local names may resolve to either copy), the address
// of the debug-information ISF; and the banner as its constant_data.
void expect_like_the_debug_isf(const fs::path& converted, const orvik::linux::KallsymsResult& kallsyms,
                               const std::string& guest)
{
    SCOPED_TRACE(converted.string());
    const auto ours = orvik::IsfSymbols::load(converted.string());
    const auto debug = orvik::IsfSymbols::load(corpus_isf().string());
    std::map<std::string, int> seen;
    for (const auto& entry : kallsyms.entries)
        ++seen[entry.name];

    std::size_t compared = 0, image_symbols = 0;
    std::vector<std::string> mismatches;
    for (const auto& [name, symbol] : ours->symbols) {
        const orvik::SymbolInfo* reference = debug->find_symbol(name);
        if (reference == nullptr || seen[name] != 1)
            continue;
        ++compared;
        image_symbols += symbol.address >= kKernelImageBase;
        if (symbol.address != reference->address)
            mismatches.push_back(fmt::format("{}: {:#x} vs {:#x}", name, symbol.address, reference->address));
    }
    std::string report;
    for (std::size_t i = 0; i < mismatches.size() && i < 30; ++i)
        report += "\n  " + mismatches[i];
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << compared << " differ:" << report;
    EXPECT_GT(image_symbols, 50000u);

    const auto banner = ours->constant_data.find("linux_banner");
    ASSERT_NE(banner, ours->constant_data.end());
    EXPECT_EQ(banner->second, truth_banner_bytes(guest));
    EXPECT_EQ(banner->second, debug->constant_data.find("linux_banner")->second);
    EXPECT_EQ(ours->find_symbol("linux_banner")->type,
              fmt::format("char[{}]", banner->second.size()));
}

struct CrossCase {
    const char* from;
    const char* to;
};

void PrintTo(const CrossCase& c, std::ostream* out)
{
    *out << c.from << " -> " << c.to;
}

class KernelImageCrossCache : public ::testing::TestWithParam<CrossCase> {};

TEST_P(KernelImageCrossCache, ConvertedOnOneGuestServesTheOther)
{
    const std::string from = GetParam().from;
    const std::string to = GetParam().to;
    REQUIRE_GUEST(from);
    REQUIRE_GUEST(to);
    IsolatedSymbolWorld world;
    const fs::path cache = world.root() / "cache";
    const fs::path converted = cache / (kRelease + ".json.xz");
    {
        const Started first = start(from, cache);
        EXPECT_NE(first.log.find("Loading symbols: " + converted.string() + " (btf+kallsyms-from-dump)\n"),
                  std::string::npos)
            << first.log;
        const auto truth = kaslr_truth(from);
        EXPECT_NE(first.log.find(fmt::format("BTF→ISF: kernel image shifted by {:#x}",
                                             hex(truth.at("kaslr_virtual_shift")))),
                  std::string::npos)
            << first.log;
        expect_guest_shifts(*first.engine, from);
        expect_like_the_debug_isf(converted, first.engine->kallsyms, from);
    }
    const Started second = start(to, cache);
    EXPECT_NE(second.log.find("Loading symbols: " + converted.string() + " (auto-discover-cache)\n"),
              std::string::npos)
        << second.log;
    expect_guest_shifts(*second.engine, to);
    EXPECT_GT(second.engine->processes.size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Guests, KernelImageCrossCache,
                         ::testing::Values(CrossCase{"guest-a", "guest-c"}, CrossCase{"guest-c", "guest-a"}),
                         [](const auto& info) {
                             return std::string(info.param.from[6] == 'a' ? "FromA" : "FromC");
                         });

TEST(KernelImageCorpus, DebugIsfGivesGuestCItsOwnShifts)
{
    REQUIRE_GUEST("guest-c");
    IsolatedSymbolWorld world;
    const Started s = start("guest-c", world.root() / "cache", corpus_isf());
    expect_guest_shifts(*s.engine, "guest-c");
}

// A file converted by an earlier version holds one boot's running
// addresses; in the cache it still serves that dump with the same processes.
TEST(KernelImageCorpus, CachedFileWithRunningAddressesStillServes)
{
    REQUIRE_GUEST("guest-a");
    IsolatedSymbolWorld world;
    const fs::path cache = world.root() / "cache";
    const auto layer = orvik::open_dump(raw_of("guest-a").string());
    const orvik::linux::KallsymsResult kallsyms = orvik::linux::extract_kallsyms(*layer);
    ASSERT_TRUE(kallsyms.ok) << kallsyms.error;
    const auto blobs = orvik::linux::probe_btf_all(*layer);
    ASSERT_FALSE(blobs.empty());
    const orvik::BtfToIsfResult old_file = orvik::btf_to_isf(orvik::linux::read_btf(*layer, blobs.front()), kRelease,
                                                             cache / (kRelease + ".json.xz"), &kallsyms);
    ASSERT_TRUE(old_file.ok) << old_file.error;

    const Started with_old = start("guest-a", cache);
    EXPECT_NE(with_old.log.find("(auto-discover-cache)\n"), std::string::npos) << with_old.log;
    const auto dtb = dtb_report(*with_old.engine);
    EXPECT_EQ(dtb.at("validated"), "true");
    EXPECT_EQ(hex(dtb.at("kaslr_virt")), 0u) << "running addresses need no shift";
    EXPECT_EQ(hex(dtb.at("init_task_va")), hex(kaslr_truth("guest-a").at("init_task")));

    const Started with_debug = start("guest-a", world.root() / "other-cache", corpus_isf());
    std::map<std::uint32_t, std::string> old_list, debug_list;
    for (const auto& p : with_old.engine->processes)
        old_list.emplace(p.pid, p.comm);
    for (const auto& p : with_debug.engine->processes)
        debug_list.emplace(p.pid, p.comm);
    EXPECT_GT(old_list.size(), 20u);
    EXPECT_EQ(old_list, debug_list);
}

} // namespace
