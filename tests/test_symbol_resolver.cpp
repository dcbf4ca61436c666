// The symbol-resolution chain on small synthetic dumps: which source wins,
// what is written where, the fallbacks and the final error.

#include "symbols/symbol_resolver.hpp"

#include "base/error.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/symbol_cache_http.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fake_physical.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::resolve_symbols;
using orvik::SymbolResolveByproducts;
using orvik::SymbolResolveOptions;
using orvik::SymbolResolveResult;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;
const std::string kRelease = "6.1.0-58-amd64";

std::string banner_for(const std::string& release, const std::string& flavour = "Debian")
{
    return "Linux version " + release + " (builder@example) (gcc (" + flavour +
           " 12.2.0) 12.2.0, GNU ld 2.40) #1 SMP PREEMPT_DYNAMIC " + flavour;
}

// Resolves with the log captured at Debug level.
struct ChainRun {
    SymbolResolveResult result;
    SymbolResolveByproducts byproducts;
    std::string log;
};

ChainRun run_chain(const orvik::PhysicalLayer& layer, const SymbolResolveOptions& options)
{
    ChainRun run;
    run.log = capture_stderr(orvik::log::Debug, [&] {
        run.result = resolve_symbols(layer, options, run.byproducts);
    });
    return run;
}

std::string chain_error(const orvik::PhysicalLayer& layer, const SymbolResolveOptions& options)
{
    std::string message;
    capture_stderr(orvik::log::Debug, [&] {
        try {
            resolve_symbols(layer, options);
            ADD_FAILURE() << "the chain resolved";
        } catch (const orvik::Error& e) {
            message = e.what();
        }
    });
    return message;
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

SymbolResolveOptions no_network()
{
    SymbolResolveOptions o;
    o.http_cache = false;
    return o;
}

} // namespace

TEST(SymbolResolverRules, ReleaseFloor)
{
    struct Case {
        const char* release;
        bool below;
    } cases[] = {
        {"4.17.0-generic", true},       {"4.18.0-80.el8.x86_64", false},
        {"5.4.0-42-generic", false},    {"3.10.0-1160.el7.x86_64", true},
        {"2.6.32-754.el6", true},       {"4", false},
        {"4-rc1", false},               {"v4.10", false},
        {"4.x", false},                 {"99999999999999999999.1", false},
        {"4.9", true},                  {"10.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvik::detail::release_below_floor(c.release), c.below) << c.release;
}

TEST(SymbolResolverRules, IsfFileNames)
{
    TempDir dir;
    struct Case {
        const char* name;
        bool isf;
    } cases[] = {
        {"a.json", true},       {"6.1.0-58-amd64.json.xz", true}, {"a.JSON", false},
        {"a.json.gz", false},   {"a.xz", false},                   {"a.tar.xz", false},
        {"json.xz", false},     {"a.json.xz.bak", false},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        EXPECT_EQ(orvik::detail::looks_like_isf(dir / c.name), c.isf) << c.name;
    }
    fs::create_directories(dir / "folder.json");
    EXPECT_FALSE(orvik::detail::looks_like_isf(dir / "folder.json"));
    EXPECT_FALSE(orvik::detail::looks_like_isf(dir / "missing.json"));
    fs::create_symlink(dir / "a.json", dir / "link.json");
    EXPECT_TRUE(orvik::detail::looks_like_isf(dir / "link.json"));
}

TEST(SymbolResolverRules, SaveFolderAndSearchList)
{
    IsolatedSymbolWorld world;
    SymbolResolveOptions o;
    // Per-user cache folder when nothing else is named.
    EXPECT_EQ(orvik::symbol_save_dir(o), world.user_cache());
    {
        // An empty $ORVIK_SYMBOL_CACHE counts as unset: neither saved into
        // nor searched (it would mean the working folder).
        ScopedEnv empty("ORVIK_SYMBOL_CACHE", std::string());
        EXPECT_EQ(orvik::symbol_save_dir(o), world.user_cache());
        const auto dirs = orvik::symbol_search_dirs(o);
        EXPECT_EQ(dirs, (std::vector<fs::path>{"symbols/linux", "symbols", world.user_data(),
                                               world.user_cache()}));
    }
    ScopedEnv env("ORVIK_SYMBOL_CACHE", (world.root() / "env-cache").string());
    EXPECT_EQ(orvik::symbol_save_dir(o), world.root() / "env-cache");
    o.symbol_cache = world.root() / "option-cache";
    EXPECT_EQ(orvik::symbol_save_dir(o), world.root() / "option-cache");
    EXPECT_EQ(orvik::symbol_search_dirs(o),
              (std::vector<fs::path>{world.root() / "option-cache", "symbols/linux", "symbols",
                                     world.root() / "env-cache", world.user_data(),
                                     world.user_cache()}));
    // Without any per-user folder: <working folder>/symbols/linux.
    ScopedEnv no_env("ORVIK_SYMBOL_CACHE", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(orvik::symbol_save_dir(SymbolResolveOptions{}),
              fs::current_path() / "symbols" / "linux");
}

TEST(SymbolResolver, UserFileIsTakenWithoutLookingAtTheDump)
{
    IsolatedSymbolWorld world;
    write_file(world.work() / "anything.bin", "not even an ISF");
    FakePhysical empty(1 * MiB); // no banner at all
    SymbolResolveOptions o = no_network();
    o.symbols = world.work() / "anything.bin";
    const std::uint64_t reads_before = empty.reads();
    const ChainRun run = run_chain(empty, o);
    EXPECT_EQ(run.result.isf_path, o.symbols);
    EXPECT_EQ(run.result.kernel_release, "");
    EXPECT_EQ(run.result.source, "user-file");
    EXPECT_EQ(empty.reads(), reads_before);
    EXPECT_FALSE(run.byproducts.banners_scanned);
    EXPECT_FALSE(run.byproducts.isf);
}

TEST(SymbolResolver, DumpWithoutBannerOrBelowTheFloor)
{
    IsolatedSymbolWorld world;
    FakePhysical empty(1 * MiB);
    EXPECT_EQ(chain_error(empty, no_network()),
              "Cannot find 'Linux version' banner in dump — corrupt? Unsupported format?");

    auto old = make_dump(banner_for("4.17.0-generic", "Ubuntu"));
    EXPECT_EQ(chain_error(*old, no_network()),
              "Unsupported kernel release '4.17.0-generic' is below Tarvelin's current "
              "compatibility floor (4.18+ best effort). Older kernels use task/VMA/search layouts "
              "that may not be fully handled. Re-run with --symbols <isf> or --vmlinux <path> to "
              "force best-effort analysis, or use kallsyms triage.");

    // A --symbols path lifts the floor even when it holds no ISF; a folder
    // without one is then an error of its own.
    SymbolResolveOptions o = no_network();
    o.symbols = world.root() / "empty-folder";
    fs::create_directories(o.symbols);
    std::string log;
    std::string message;
    log = capture_stderr(orvik::log::Warn, [&] {
        try {
            resolve_symbols(*old, o);
        } catch (const orvik::Error& e) {
            message = e.what();
        }
    });
    EXPECT_NE(log.find("Kernel release '4.17.0-generic' is below the 4.18 best-effort floor; "
                       "continuing because explicit symbols were provided. Output may be "
                       "incomplete."),
              std::string::npos);
    EXPECT_EQ(message, "--symbols folder " + o.symbols.string() +
                           " holds no ISF file (*.json or *.json.xz); the dump runs kernel 4.17.0-generic");
}

// A --symbols path that is not there is the user's mistake: an error naming
// it, before the dump is scanned, never a silent fall-back to the caches or
// the dump's BTF (a dangling link counts as not there).
TEST(SymbolResolver, MissingSymbolsPathIsAnError)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    write_isf(world.user_cache() / (kRelease + ".json.xz"), kRelease, true); // would be found otherwise
    fs::create_symlink(world.root() / "gone.json", world.root() / "dangling.json");
    for (const fs::path& path : {world.root() / "typo.json.xz", world.root() / "dangling.json"}) {
        SymbolResolveOptions o = no_network();
        o.symbols = path;
        EXPECT_EQ(chain_error(*dump, o), "--symbols path does not exist: " + path.string());
    }
}

TEST(SymbolResolver, FinalErrorNamesTheSearchAndTheHint)
{
    IsolatedSymbolWorld world;
    struct Case {
        std::string flavour;
        std::string distro;
        std::string hint;
    } cases[] = {
        {"Ubuntu", "ubuntu",
         "  # Ubuntu kernel debug symbols are on the ddebs repo.\n"
         "  # Pass --auto-fetch to have us run this automatically,\n"
         "  # OR run the bundled script yourself in WSL:\n"
         "  wsl bash -lc \"tools/fetch_symbols.sh '5.15.0-91-generic'\"\n"},
        {"Debian", "debian",
         "  # Refer to your distro's documentation for kernel-debug packages,\n"
         "  # then run dwarf2json against the resulting vmlinux:\n"
         "  dwarf2json linux --elf /path/to/vmlinux-5.15.0-91-generic | xz > out.json.xz\n"},
    };
    for (const auto& c : cases) {
        auto dump = make_dump(banner_for("5.15.0-91-generic", c.flavour));
        EXPECT_EQ(chain_error(*dump, no_network()),
                  "No ISF found for kernel release '5.15.0-91-generic' (distro hint: " + c.distro +
                      ").\nSearched: (no --symbols path), ./symbols/linux/, $ORVIK_SYMBOL_CACHE, "
                      "~/.local/share/tarvelin/symbols/ (or ~/.cache/orvik/symbols/).\n" +
                      c.hint)
            << c.flavour;
    }
}

TEST(SymbolResolver, FolderSearchTrustsOnlyTheFilesOwnRelease)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    const fs::path dir = world.root() / "user-isf";
    // Named after the release but describing another kernel: never picked.
    write_isf(dir / (kRelease + ".json.xz"), "5.10.0-30-amd64", true);
    // Not ISF names, even though they hold the right release.
    write_file(dir / (kRelease + ".JSON"), make_isf_text(kRelease, true));
    write_file(dir / (kRelease + ".json.gz"), make_isf_text(kRelease, true));
    SymbolResolveOptions o = no_network();
    o.symbols = dir;
    const std::string error = chain_error(*dump, o);
    EXPECT_NE(error.find("--symbols folder " + dir.string() + " holds no usable ISF for the dump's kernel " +
                         kRelease + "; 1 file(s) refused:"),
              std::string::npos)
        << error;

    // Any name whose metadata names the release, found on the second pass,
    // also in a subfolder.
    write_isf(dir / "deeper" / "kernel.json", kRelease, false);
    const ChainRun run = run_chain(*dump, o);
    EXPECT_EQ(run.result.isf_path, dir / "deeper" / "kernel.json");
    EXPECT_EQ(run.result.source, "auto-discover-user-dir");
    EXPECT_EQ(run.result.kernel_release, kRelease);
    ASSERT_TRUE(run.byproducts.isf);
    EXPECT_EQ(run.byproducts.isf->kernel_release, kRelease);
    EXPECT_NE(run.log.find("Auto-picked ISF from --symbols dir: " + run.result.isf_path.string()),
              std::string::npos);
}

TEST(SymbolResolver, CacheHitHandsBackItsLoad)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    write_isf(world.user_cache() / (kRelease + ".json.xz"), kRelease, true);
    const ChainRun run = run_chain(*dump, no_network());
    EXPECT_EQ(run.result.source, "auto-discover-cache");
    EXPECT_EQ(run.result.isf_path, world.user_cache() / (kRelease + ".json.xz"));
    ASSERT_TRUE(run.byproducts.isf);
    EXPECT_EQ(run.byproducts.isf->symbols.size(), 2u);
    EXPECT_TRUE(run.byproducts.banners_scanned);
    EXPECT_FALSE(run.byproducts.banners.empty());
    EXPECT_NE(run.log.find("Auto-picked ISF from cache " + world.user_cache().string() + ": " +
                           run.result.isf_path.string() + " (2 symbols)"),
              std::string::npos);

    // The status line shows at the default level.
    std::string status = capture_stderr(orvik::log::Status, [&] { resolve_symbols(*dump, no_network()); });
    EXPECT_NE(status.find("Detected kernel release: 6.1.0-58-amd64 (distro=debian, banner shown "
                          "above)"),
              std::string::npos);
}

TEST(SymbolResolver, EmptySymbolCacheVariableIsNotTheWorkingFolder)
{
    IsolatedSymbolWorld world;
    ScopedEnv empty("ORVIK_SYMBOL_CACHE", std::string());
    auto dump = make_dump(kDebianBanner, {make_btf_blob()});
    // The conversion is saved in the per-user cache folder, not in the
    // working folder that an empty path would name.
    const ChainRun run = run_chain(*dump, no_network());
    EXPECT_EQ(run.result.source, "btf-from-dump (types-only)");
    EXPECT_EQ(run.result.isf_path, world.user_cache() / (kRelease + ".json.xz"));
    EXPECT_TRUE(fs::is_regular_file(run.result.isf_path));
    EXPECT_TRUE(dir_entries(world.work()).empty());
}

TEST(SymbolResolver, TypesOnlyCacheHitEndsTheSearchAndSkipsTheBtf)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob()}, true);
    SymbolResolveOptions o = no_network();
    o.symbol_cache = world.root() / "first";
    write_isf(o.symbol_cache / (kRelease + ".json.xz"), kRelease, false);
    write_isf(world.user_cache() / (kRelease + ".json.xz"), kRelease, true);
    const ChainRun run = run_chain(*dump, o);
    EXPECT_EQ(run.result.source, "auto-discover-cache (types-only)");
    EXPECT_EQ(run.result.isf_path, o.symbol_cache / (kRelease + ".json.xz"));
    EXPECT_EQ(run.log.find("Trying BTF"), std::string::npos);
    EXPECT_FALSE(run.byproducts.kallsyms);
    EXPECT_NE(run.log.find("Cached ISF " + run.result.isf_path.string() +
                           " is types-only (0 symbols); will try symbol-rich sources before "
                           "falling back to it"),
              std::string::npos);
    EXPECT_NE(run.log.find("falling back to types-only ISF " + run.result.isf_path.string()),
              std::string::npos);
}

TEST(SymbolResolver, BtfWithKallsymsIsConvertedIntoTheSaveFolder)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob()}, true);
    const ChainRun run = run_chain(*dump, no_network());
    const fs::path expected = world.user_cache() / (kRelease + ".json.xz");
    EXPECT_EQ(run.result.source, "btf+kallsyms-from-dump");
    EXPECT_EQ(run.result.isf_path, expected);
    EXPECT_EQ(run.result.kernel_release, kRelease);
    ASSERT_TRUE(run.byproducts.kallsyms);
    EXPECT_TRUE(run.byproducts.kallsyms->ok);
    ASSERT_TRUE(run.byproducts.isf);
    EXPECT_GT(run.byproducts.isf->symbols.size(), 5000u);
    EXPECT_NE(run.byproducts.isf->find_type("resolver_struct_7"), nullptr);
    // Only the finished file is left in the folder.
    EXPECT_EQ(dir_entries(world.user_cache()), std::vector<std::string>{kRelease + ".json.xz"});

    // The next run finds it as a cache hit without converting again.
    const ChainRun again = run_chain(*dump, no_network());
    EXPECT_EQ(again.result.source, "auto-discover-cache");
    EXPECT_EQ(again.result.isf_path, expected);
    EXPECT_EQ(again.log.find("Trying BTF"), std::string::npos);
}

// Rewrites the producer named in the metadata of the ISF at `path`.
void set_producer(const fs::path& path, const std::string& name, const std::string& version)
{
    const std::vector<std::uint8_t> text = orvik::xz_decompress_file(path.string());
    nlohmann::json document = nlohmann::json::parse(text.begin(), text.end());
    document["metadata"]["producer"] = {{"name", name}, {"version", version}};
    orvik::write_isf_text(path, orvik::serialize_isf_json(document));
}

// A cached ISF an earlier version converted from BTF may name types otherwise
// than the readers now ask for them: the dump's BTF is converted again over
// it. It still serves when nothing else does; a file of another producer is
// taken as it is.
TEST(SymbolResolver, AnIsfConvertedByAnEarlierVersionIsMadeAgain)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob()}, true);
    const fs::path cached = world.user_cache() / (kRelease + ".json.xz");
    ASSERT_EQ(run_chain(*dump, no_network()).result.isf_path, cached);

    set_producer(cached, "orvik-btf-to-isf", "0.2");
    ASSERT_EQ(orvik::IsfSymbols::load(cached.string())->producer_version, "0.2");
    const ChainRun again = run_chain(*dump, no_network());
    EXPECT_EQ(again.result.source, "btf+kallsyms-from-dump");
    EXPECT_NE(again.log.find("Cached ISF " + cached.string() +
                             " was converted from BTF by an earlier version of tarvelin (orvik-btf-to-isf 0.2)"),
              std::string::npos)
        << again.log;
    const auto remade = orvik::IsfSymbols::load(cached.string());
    EXPECT_EQ(remade->producer_name, orvik::kBtfConverterName);
    EXPECT_EQ(remade->producer_version, orvik::kBtfConverterVersion);

    // Without BTF in the dump the earlier conversion is all there is.
    set_producer(cached, "orvik-btf-to-isf", "0.2");
    auto no_btf = make_dump(kDebianBanner, {}, true);
    const ChainRun alone = run_chain(*no_btf, no_network());
    EXPECT_EQ(alone.result.source, "auto-discover-cache (earlier conversion)");
    EXPECT_EQ(alone.result.isf_path, cached);

    // Another producer's file is not this program's to remake.
    set_producer(cached, "dwarf2json", "0.8.0");
    const ChainRun dwarf = run_chain(*dump, no_network());
    EXPECT_EQ(dwarf.result.source, "auto-discover-cache");
    EXPECT_EQ(dwarf.log.find("Trying BTF"), std::string::npos);
}

TEST(SymbolResolver, BtfWithoutKallsymsIsAFallbackAndOnlyOneBlobIsConverted)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob(6, 130), make_btf_blob(6, 120)});
    const ChainRun run = run_chain(*dump, no_network());
    EXPECT_EQ(run.result.source, "btf-from-dump (types-only)");
    EXPECT_EQ(run.result.isf_path, world.user_cache() / (kRelease + ".json.xz"));
    EXPECT_EQ(count_of(run.log, "Trying BTF→ISF from blob #"), 1u);
    EXPECT_NE(run.log.find("kallsyms extraction failed: "), std::string::npos);
    ASSERT_TRUE(run.byproducts.isf);
    EXPECT_TRUE(run.byproducts.isf->symbols.empty());
}

TEST(SymbolResolver, AtMostThreeBlobsAreTried)
{
    IsolatedSymbolWorld world;
    std::vector<std::vector<std::uint8_t>> blobs;
    for (std::uint32_t i = 0; i < 4; ++i)
        blobs.push_back(make_btf_blob(2, 3, 2000 + 100 * i)); // degenerate
    auto dump = make_dump(kDebianBanner, blobs);
    ASSERT_EQ(orvik::linux::probe_btf_all(*dump).size(), 4u);
    std::string log;
    const std::string message = [&] {
        std::string m;
        log = capture_stderr(orvik::log::Debug, [&] {
            try {
                resolve_symbols(*dump, no_network());
            } catch (const orvik::Error& e) {
                m = e.what();
            }
        });
        return m;
    }();
    EXPECT_EQ(count_of(log, "Trying BTF→ISF from blob #"), 3u);
    EXPECT_EQ(count_of(log, "  BTF→ISF failed: "), 3u);
    EXPECT_NE(log.find("blob #3"), std::string::npos);
    EXPECT_EQ(log.find("blob #4"), std::string::npos);
    EXPECT_EQ(message.rfind("No ISF found for kernel release", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(world.user_cache() / (kRelease + ".json.xz")));
}

TEST(SymbolResolverRules, BlobsAtTheSameAddressAreTriedOnce)
{
    using orvik::linux::BtfInfo;
    const std::vector<BtfInfo> found = {
        {0x1000, 9000, 0x10000}, {0x1000, 9000, 0x10000}, {0x8000, 8000, 0x10000},
        {0x8000, 8000, 0x10000}, {0x9000, 7000, 0x10000}, {0xa000, 6000, 0x10000}};
    const auto tried = orvik::detail::btf_blobs_to_try(found);
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[0].pa, 0x1000u);
    EXPECT_EQ(tried[1].pa, 0x8000u);
    EXPECT_EQ(tried[2].pa, 0x9000u);
}

TEST(SymbolResolver, VmlinuxAndAutoFetchSteps)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    SymbolResolveOptions o = no_network();
    o.vmlinux = world.root() / "missing-vmlinux";
    EXPECT_EQ(chain_error(*dump, o), "--vmlinux file does not exist: " + o.vmlinux.string());

    // A stand-in script that copies a prepared ISF to its output argument
    // when given a vmlinux, and fails without one.
    write_isf(world.root() / "prepared.json.xz", kRelease, true);
    world.install_fetch_script("[ $# -eq 3 ] || exit 3\ncp \"" +
                               (world.root() / "prepared.json.xz").string() + "\" \"$2\"\n");
    write_file(world.root() / "vmlinux", "ELF");
    o.vmlinux = world.root() / "vmlinux";
    ChainRun run = run_chain(*dump, o);
    EXPECT_EQ(run.result.source, "from-vmlinux");
    EXPECT_EQ(run.result.isf_path, world.user_cache() / (kRelease + ".json.xz"));
    EXPECT_NE(run.log.find("Generated + cached ISF at: "), std::string::npos);
    fs::remove(run.result.isf_path);

    o.vmlinux.clear();
    o.auto_fetch = true;
    const std::string message = chain_error(*dump, o);
    EXPECT_EQ(message.rfind("No ISF found", 0), 0u) << message;
    std::string log = capture_stderr(orvik::log::Status, [&] {
        try {
            resolve_symbols(*dump, o);
        } catch (const orvik::Error&) {
        }
    });
    EXPECT_NE(log.find("Auto-fetch did not produce an ISF."), std::string::npos);
    EXPECT_NE(log.find("auto-fetch: script exited with code 3"), std::string::npos);
}

TEST(SymbolResolver, MirrorDownloadAfterATypesOnlyFallback)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob()});
    const std::string key = orvik::banner_cache_key(kDebianBanner);
    const auto good = orvik::xz_compress(make_isf_text(kRelease, true, 200));
    const auto other = orvik::xz_compress(make_isf_text("5.10.0-30-amd64", true, 200));
    ASSERT_GT(good.size(), 1024u);
    ASSERT_GT(other.size(), 1024u);
    LocalHttpServer server({{"/good/" + key + ".json.xz", {200, std::string(good.begin(), good.end())}},
                            {"/other/" + key + ".json.xz", {200, std::string(other.begin(), other.end())}}});
    SymbolResolveOptions o;
    o.http_cache = true;

    // A mirror serving another kernel's ISF is rejected; the types-only file
    // converted from the dump survives unchanged and is returned.
    {
        ScopedEnv mirrors("ORVIK_ISF_MIRRORS", server.base_url() + "/other/{KEY}.json.xz");
        const ChainRun run = run_chain(*dump, o);
        EXPECT_EQ(run.result.source, "btf-from-dump (types-only)");
        ASSERT_TRUE(run.byproducts.isf);
        const auto reloaded = orvik::IsfSymbols::load(run.result.isf_path.string());
        EXPECT_EQ(reloaded->kernel_release, kRelease);
        EXPECT_TRUE(reloaded->symbols.empty());
        EXPECT_NE(run.log.find("HTTP cache miss: no mirror returned a matching ISF"),
                  std::string::npos);
        fs::remove(run.result.isf_path);
    }
    // A matching download wins over the types-only conversion.
    {
        ScopedEnv mirrors("ORVIK_ISF_MIRRORS", server.base_url() + "/missing/{KEY};" +
                                                   server.base_url() + "/good/{KEY}.json.xz");
        const ChainRun run = run_chain(*dump, o);
        EXPECT_EQ(run.result.source, "community-cache");
        EXPECT_EQ(run.result.isf_path, world.user_cache() / (kRelease + ".json.xz"));
        EXPECT_FALSE(run.byproducts.isf); // not the stale types-only load
        EXPECT_NE(run.log.find("Downloaded ISF from " + server.base_url() + "/good/" + key +
                               ".json.xz"),
                  std::string::npos);
        EXPECT_EQ(orvik::IsfSymbols::load(run.result.isf_path.string())->symbols.size(), 2u);
    }
}

namespace {

// The ways an ISF file in a --symbols folder can be unusable, each made
// from a sound document.
struct BrokenIsf {
    const char* name; // file name in the folder
    std::string bytes;
    const char* why;  // a part of the reason the chain gives
};

std::vector<BrokenIsf> broken_isfs(const fs::path& scratch)
{
    const std::string text = make_isf_text(kRelease, true, 200);
    orvik::write_isf_text(scratch / "whole.json.xz", text);
    const std::string xz = read_file(scratch / "whole.json.xz");
    return {
        {"6.1.0-58-amd64-cut.json.xz", xz.substr(0, xz.size() / 2), "lzma"},
        {"6.1.0-58-amd64-garbage.json", "{\"metadata\": [this is not JSON", "malformed JSON"},
        {"6.1.0-58-amd64-cut.json", text.substr(0, text.size() / 2), "malformed JSON"},
        {"6.1.0-58-amd64-other.json", make_isf_text("6.1.0-58-cloud-amd64", true),
         "describes kernel 6.1.0-58-cloud-amd64, not the dump's 6.1.0-58-amd64"},
    };
}

} // namespace

// A --symbols folder is the user's choice: when nothing in it loads and names
// the dump's release, that is an error naming each file and why, never a
// quiet turn to the caches or the dump's BTF. A sound file among broken ones
// is taken, with a warning for each broken one.
TEST(SymbolResolver, SymbolsFolderWithNothingUsableIsAnError)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump(kDebianBanner, {make_btf_blob()}, true); // the dump's BTF would convert
    write_isf(world.user_cache() / (kRelease + ".json.xz"), kRelease, true); // a cache would hit
    const std::vector<BrokenIsf> broken = broken_isfs(world.root());
    SymbolResolveOptions o = no_network();

    // Each broken file alone, then all of them together.
    for (const BrokenIsf& b : broken) {
        const fs::path dir = world.root() / (std::string("alone-") + b.name);
        write_file(dir / b.name, b.bytes);
        o.symbols = dir;
        const std::string error = chain_error(*dump, o);
        EXPECT_NE(error.find("--symbols folder " + dir.string() + " holds no usable ISF for the dump's kernel " +
                             kRelease + "; 1 file(s) refused:\n  " + (dir / b.name).string() + ": "),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(b.why), std::string::npos) << b.name << ": " << error;
    }
    const fs::path all = world.root() / "all-broken";
    for (const BrokenIsf& b : broken)
        write_file(all / b.name, b.bytes);
    o.symbols = all;
    const std::string error = chain_error(*dump, o);
    EXPECT_NE(error.find("4 file(s) refused"), std::string::npos) << error;
    for (const BrokenIsf& b : broken)
        EXPECT_NE(error.find((all / b.name).string() + ": "), std::string::npos) << b.name;

    // A folder without any ISF file is no better.
    const fs::path empty = world.root() / "no-isf";
    write_file(empty / "README.txt", "nothing here\n");
    o.symbols = empty;
    EXPECT_EQ(chain_error(*dump, o), "--symbols folder " + empty.string() +
                                         " holds no ISF file (*.json or *.json.xz); the dump runs kernel " + kRelease);

    // One sound file among the broken ones: taken, each broken one warned of.
    write_isf(all / (kRelease + ".json.xz"), kRelease, true);
    o.symbols = all;
    const ChainRun run = run_chain(*dump, o);
    EXPECT_EQ(run.result.source, "auto-discover-user-dir");
    EXPECT_EQ(run.result.isf_path, all / (kRelease + ".json.xz"));
    for (const BrokenIsf& b : broken)
        EXPECT_EQ(count_of(run.log, "--symbols folder: " + (all / b.name).string() + " not used: "), 1u)
            << b.name << "\n"
            << run.log;
}

namespace {

// Bytes this process has read through system calls so far (/proc/self/io,
// "rchar"); 0 when the kernel does not say.
std::uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// Runs `fn` in a child process without the capabilities that let root read
// any folder, so that a folder without read permission cannot be listed
// whoever runs the tests. The child's stdout goes back to the caller; the
// bool is whether the child ran to its end.
std::pair<bool, std::string> in_child_without_read_override(const std::function<std::string()>& fn)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {false, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) == 0) {
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                data[cap / 32].effective &= ~(1u << (cap % 32));
            ::syscall(SYS_capset, &header, data);
        }
        std::string out;
        try {
            out = fn();
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

} // namespace

// A huge sparse file named after the release is refused by its size without
// a byte of it being read, and the sound ISF beside it is taken.
TEST(SymbolResolver, SymbolsFolderRefusesAHugeFileBeforeReadingIt)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    const fs::path dir = world.root() / "huge";
    write_isf(dir / "good" / "kernel.json.xz", kRelease, true);
    const fs::path huge = dir / (kRelease + ".json.xz");
    constexpr std::uint64_t kHuge = 64ULL << 30;
    {
        std::ofstream make(huge, std::ios::binary);
    }
    fs::resize_file(huge, kHuge); // sparse: no disk, every byte reads as zero
    SymbolResolveOptions o = no_network();
    o.symbols = dir;
    const std::uint64_t before = bytes_read_so_far();
    const ChainRun run = run_chain(*dump, o);
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_EQ(run.result.isf_path, dir / "good" / "kernel.json.xz");
    EXPECT_LT(read, 1ULL << 30) << "the huge file was read";
    EXPECT_NE(run.log.find("--symbols folder: " + huge.string() + " not used: "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(std::to_string(kHuge) + " bytes, more than"), std::string::npos) << run.log;
}

// A sub-folder that cannot be listed is named and skipped; the search goes
// on and takes the sound ISF beside it. With nothing else there, the error
// says that a folder could not be searched.
TEST(SymbolResolver, SymbolsFolderNamesAndSkipsAnUnreadableSubfolder)
{
    IsolatedSymbolWorld world;
    auto dump = make_dump();
    const fs::path dir = world.root() / "locked";
    const fs::path locked = dir / "a-locked";
    write_isf(locked / "other.json.xz", kRelease, true);
    fs::permissions(locked, fs::perms::none);
    struct Unlock {
        fs::path path;
        ~Unlock() { fs::permissions(path, fs::perms::owner_all); }
    } unlock{locked};
    SymbolResolveOptions o = no_network();
    o.symbols = dir;

    const fs::path good = dir / "b-good" / (kRelease + ".json.xz");
    write_isf(good, kRelease, true);
    auto [finished, out] = in_child_without_read_override([&] {
        const ChainRun run = run_chain(*dump, o);
        return run.result.isf_path.string() + "\n" + run.log;
    });
    ASSERT_TRUE(finished) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), good.string()) << out;
    EXPECT_NE(out.find("--symbols folder: " + locked.string() + " not searched: Permission denied; skipped"),
              std::string::npos)
        << out;

    fs::remove_all(dir / "b-good");
    std::tie(finished, out) = in_child_without_read_override([&] { return chain_error(*dump, o); });
    ASSERT_TRUE(finished) << out;
    EXPECT_EQ(out, "--symbols folder " + dir.string() +
                       " holds no ISF file (*.json or *.json.xz) (1 folder(s) below it could not be searched); "
                       "the dump runs kernel " +
                       kRelease);
}
