// Whether the ISF describes the dumped kernel is decided by the kernel the
// dump holds at the ISF's own addresses (its banner at linux_banner, its
// name in init_uts_ns, init_task, the page-table root), on patched copies
// of the guests: copies of another build's banner in ordinary memory do not
// make that build's ISF fit, nor does init_task's address alone (which the
// flavours of a release share); a banner that init_uts_ns contradicts does
// not make the guest's own ISF a mismatch but is itself a finding, while a
// rebuild whose every copy names the new build is another build. Under a mismatch
// every file that reads kernel structures through the ISF's layouts carries
// it at its head, on an export of the tree.
#include "base/csv_quote.hpp"
#include "base/log.hpp"
#include "linux/system/boot_log_banner.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/banner_witnesses.hpp"
#include "symbols/kallsyms_isf_check.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/symbol_resolver.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/other_build_isf.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/top_level_tree.hpp"
#include "vfs/tree_export.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::GuestParts;
using tarvelin::test::OtherBuild;
using tarvelin::test::other_build_of;
using tarvelin::test::engine_with;
using tarvelin::test::file_of;

// `fn`'s result, with the log held at errors only (a mismatch box is
// expected).
template <typename Fn>
auto quietly(Fn fn)
{
    const orvik::log::Level saved = orvik::log::level();
    orvik::log::set_level(static_cast<orvik::log::Level>(static_cast<int>(orvik::log::Error) + 1));
    auto result = fn();
    orvik::log::set_level(saved);
    return result;
}

// What `fn` writes to stderr at the default log level (status lines and
// errors).
std::string stderr_at_default_level(const std::function<void()>& fn)
{
    const orvik::log::Level saved = orvik::log::level();
    orvik::log::set_level(orvik::log::Status);
    testing::internal::CaptureStderr();
    fn();
    orvik::log::set_level(saved);
    return testing::internal::GetCapturedStderr();
}

// guest-c's raw dump with bytes replaced, as the parts of an Engine.
std::unique_ptr<orvik::Engine> engine_over(const GuestParts& g, std::vector<tarvelin::test::Patch> patches,
                                           const orvik::IsfSymbols& isf, const KernelContext& kernel)
{
    return engine_with(g, isf, kernel, std::make_unique<tarvelin::test::PatchedLayer>(*g.layer, std::move(patches)));
}

std::uint64_t truth_address(const GuestParts& g, const std::string& key)
{
    const auto kv = tarvelin::test::truth_kv(g.dir / "truth" / "kaslr.txt");
    const auto it = kv.find(key);
    return it == kv.end() ? 0 : std::stoull(it->second, nullptr, 16);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// `text` without the lines that hold `part`.
std::string without_lines_holding(const std::string& text, const std::string& part)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start + 1);
        if (line.find(part) == std::string::npos)
            out += line;
        start = end + 1;
    }
    return out;
}

using EnvFor = tarvelin::test::ScopedEnv;

// Ten copies of `banner` over the first copy of the running kernel's
// banner outside the kernel image, 1 KiB apart: text in ordinary memory
// that outscores the running kernel's banner.
std::vector<tarvelin::test::Patch> banner_copies(const GuestParts& g, const std::string& banner)
{
    const std::uint64_t running = truth_address(g, "linux_banner_physical");
    std::vector<tarvelin::test::Patch> patches;
    for (const BannerCandidate& c : scan_banner_candidates(*g.layer)) {
        if (c.pa == running || c.score < 0)
            continue;
        for (std::uint64_t k = 0; k < 10; ++k)
            patches.push_back({c.pa + k * 1024, banner + std::string(1, '\0')});
        break;
    }
    return patches;
}

// Whether the banner copies were planted and make release detection pick
// `release` over the running kernel's.
testing::AssertionResult copies_win_release_detection(const std::vector<tarvelin::test::Patch>& patches,
                                                      const orvik::PhysicalLayer& layer, const std::string& release)
{
    if (patches.empty())
        return testing::AssertionFailure() << "no copy of the banner outside the kernel image";
    const auto candidates = scan_banner_candidates(layer);
    const BannerCandidate* best = select_best_banner(candidates);
    if (best == nullptr || best->release != release)
        return testing::AssertionFailure() << "the copies do not outscore the running kernel's banner";
    return testing::AssertionSuccess();
}

// The corpus ISF as the document of another flavour of its release: named
// `other_release`, every kernel-image symbol 0x3000 on, but init_task when
// `same_init_task` (the flavours of a release share its address).
nlohmann::json flavour_isf_document(const std::string& release, const std::string& other_release,
                                    bool same_init_task)
{
    const std::vector<std::uint8_t> bytes = orvik::xz_decompress_file(tarvelin::test::corpus_isf().string());
    std::string text(bytes.begin(), bytes.end());
    for (auto at = text.find("vmlinux-" + release); at != std::string::npos;
         at = text.find("vmlinux-" + release, at + 1))
        text.replace(at, ("vmlinux-" + release).size(), "vmlinux-" + other_release);
    nlohmann::json doc = nlohmann::json::parse(text);
    for (auto& [name, symbol] : doc["symbols"].items())
        if (!(same_init_task && name == "init_task") && symbol.contains("address") &&
            symbol["address"].get<std::uint64_t>() >= 0xffffffff80000000ULL)
            symbol["address"] = symbol["address"].get<std::uint64_t>() + 0x3000;
    return doc;
}

// The symbol chain held to one cache folder of a scratch folder: no user
// folders, no mirrors, no parsed-ISF cache.
struct CacheOnly {
    explicit CacheOnly(const fs::path& scratch)
        : cache(scratch / "cache"), home("HOME", (scratch / "home").string()),
          xdg_cache("XDG_CACHE_HOME", (scratch / "xdg-cache").string()),
          xdg_data("XDG_DATA_HOME", (scratch / "xdg-data").string()), symbol_cache("ORVIK_SYMBOL_CACHE", std::nullopt),
          mirrors("ORVIK_ISF_MIRRORS", std::string()), parsed("ORVIK_NO_PARSED_ISF_CACHE", std::string("1"))
    {
        fs::create_directories(cache);
        options.symbol_cache = cache;
        options.http_cache = false;
    }
    fs::path cache;
    EnvFor home, xdg_cache, xdg_data, symbol_cache, mirrors, parsed;
    orvik::SymbolResolveOptions options;
};

} // namespace

// An upgraded host keeps its old kernel's banner in ordinary memory (cached
// logs): copies of another build's banner that outscore the running
// kernel's do not make that build's ISF fit, for its kernel is at none of
// its own addresses; the guest's own ISF still fits the patched dump.
TEST(IsfFitCorpus, CopiesOfAnotherBuildsBannerDoNotMakeItsIsfFit)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const orvik::IsfSymbols other = other_build_of(*g->isf, {"cloud flavour", false, false, ""});
    const std::string other_banner = first_line(other.constant_data.at("linux_banner"));
    ASSERT_NE(truth_address(*g, "linux_banner_physical"), 0u);
    const std::vector<tarvelin::test::Patch> patches = banner_copies(*g, other_banner);
    ASSERT_FALSE(patches.empty()) << "no copy of the banner outside the kernel image";
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);
    const auto candidates = scan_banner_candidates(layer);
    const BannerCandidate* best = select_best_banner(candidates);
    ASSERT_NE(best, nullptr);
    ASSERT_EQ(best->text, other_banner) << "the copies do not outscore the running kernel's banner";

    const KernelContext kernel = quietly([&] { return resolve_kernel(layer, other); });
    EXPECT_NE(kernel.isf_mismatch.find("its kernel is not found at the ISF's own addresses"), std::string::npos)
        << kernel.isf_mismatch;
    EXPECT_EQ(first_line(kernel.banner), first_line(g->kctx.banner));

    const KernelContext own = resolve_kernel(layer, *g->isf);
    EXPECT_EQ(own.isf_mismatch, "");
    EXPECT_EQ(own.banner_altered, "");
    EXPECT_EQ(own.banner, g->kctx.banner);
    EXPECT_EQ(own.init_task_pa, g->kctx.init_task_pa);
}

// One byte of the running kernel's banner changed ("6.1.194-1" made "-2"):
// the guest's ISF still fits (init_task, the page-table root and kallsyms
// lie where it puts them), so every check runs and the planted items stay
// in the summaries; the banner that is not its build's is itself a finding
// in vavuvero.txt, the snapshot, triage and /sys/banner.txt.
TEST(IsfFitCorpus, AnAlteredBannerUnderAFittingLayoutIsAFindingNotAMismatch)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const auto package = tarvelin::test::truth_kv(g->dir / "truth" / "kernel-package.txt");
    const std::string version = package.at("version");
    ASSERT_EQ(version.back(), '1') << version;
    const std::string altered_version = version.substr(0, version.size() - 1) + "2";
    const std::uint64_t banner_pa = truth_address(*g, "linux_banner_physical");
    const std::size_t at = g->kctx.banner.find(version);
    ASSERT_NE(at, std::string::npos) << g->kctx.banner;
    const std::vector<tarvelin::test::Patch> patches = {{banner_pa + at + version.size() - 1, "2"}};
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);

    const KernelContext kernel = quietly([&] { return resolve_kernel(layer, *g->isf); });
    EXPECT_EQ(kernel.isf_mismatch, "");
    EXPECT_TRUE(kernel.dtb_validated);
    EXPECT_NE(kernel.banner.find(altered_version), std::string::npos) << kernel.banner;
    EXPECT_NE(kernel.banner_altered.find(altered_version), std::string::npos) << kernel.banner_altered;
    EXPECT_NE(kernel.banner_altered.find("kernel read-only data was written"), std::string::npos);

    const auto engine = engine_over(*g, patches, *g->isf, kernel);
    const auto own = engine_with(*g, *g->isf, g->kctx);
    const std::string summary = file_of(*engine, "/sys/vavuvero/vavuvero.txt");
    const std::string clean = file_of(*own, "/sys/vavuvero/vavuvero.txt");
    EXPECT_NE(summary.find("# KERNEL BANNER ALTERED: " + kernel.banner_altered + ".\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("VERDICT: SUSPICIOUS"), std::string::npos);
    EXPECT_EQ(summary.find("NOT CHECKED"), std::string::npos) << summary;
    // Beside the banner lines, the summary is the unpatched guest's: every
    // check ran and found what it finds there.
    std::string rest = summary;
    const std::string head = "# KERNEL BANNER ALTERED: " + kernel.banner_altered + ".\n#\n";
    if (const auto at = rest.find(head); at != std::string::npos)
        rest.erase(at, head.size());
    rest = without_lines_holding(rest, "BANNER: the kernel's banner is not its build's");
    rest = without_lines_holding(rest, "         kernel read-only data was written.");
    EXPECT_EQ(rest, clean);

    const std::string snapshot = file_of(*engine, "/forensic/snapshot.txt");
    EXPECT_NE(snapshot.find("  Banner          : ALTERED — " + kernel.banner_altered + "\n"), std::string::npos)
        << snapshot;
    EXPECT_NE(snapshot.find("VERDICT: ★ SUSPICIOUS"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(file_of(*engine, "/forensic/snapshot.json"))["env"]["banner_altered"],
              kernel.banner_altered);
    const std::string triage = file_of(*engine, "/sys/vavuvero/triage.txt");
    EXPECT_NE(triage.find("KERNEL_BANNER_ALTERED"), std::string::npos) << triage.substr(0, 3000);
    EXPECT_EQ(triage.find("ISF MISMATCH"), std::string::npos);
    const std::string banner = file_of(*engine, "/sys/banner.txt");
    EXPECT_NE(banner.find(altered_version), std::string::npos) << banner;
    EXPECT_NE(banner.find("# ALTERED: "), std::string::npos) << banner;

    // The planted items stay where the unpatched guest shows them.
    for (const char* path : {"/sys/vavuvero/check_syscall.txt", "/sys/vavuvero/kprobes.txt",
                             "/sys/vavuvero/keyboard_notifiers.txt", "/sys/vavuvero/ebpf.txt"})
        EXPECT_EQ(file_of(*engine, path), file_of(*own, path)) << path;
    // The unpatched guest: no word of it.
    EXPECT_EQ(g->kctx.banner_altered, "");
    EXPECT_EQ(clean.find("BANNER"), std::string::npos);
}

// A banner rewritten with terminal control bytes is a finding shown
// escaped: the bytes reach no report raw.
TEST(IsfFitCorpus, AnAlteredBannerIsShownEscaped)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const auto package = tarvelin::test::truth_kv(g->dir / "truth" / "kernel-package.txt");
    const std::string version = package.at("version");
    const std::uint64_t banner_pa = truth_address(*g, "linux_banner_physical");
    const std::size_t at = g->kctx.banner.find(version);
    ASSERT_NE(at, std::string::npos) << g->kctx.banner;
    const std::vector<tarvelin::test::Patch> patches = {{banner_pa + at + version.size() - 1, "\x1b"}};
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);

    const KernelContext kernel = quietly([&] { return resolve_kernel(layer, *g->isf); });
    ASSERT_NE(kernel.banner_altered, "");
    EXPECT_EQ(kernel.banner_altered.find('\x1b'), std::string::npos) << kernel.banner_altered;
    const auto engine = engine_over(*g, patches, *g->isf, kernel);
    for (const char* path : {"/sys/vavuvero/vavuvero.txt", "/forensic/snapshot.txt", "/sys/vavuvero/triage.txt"})
        EXPECT_EQ(file_of(*engine, path).find('\x1b'), std::string::npos) << path;
}

// With another build's ISF every file that reads kernel structures through
// its layouts carries the mismatch at its head and shows no figure (as
// checked or otherwise); the flat summaries carry it in their row. Checked
// on an export of the tree, as a user who only browses it sees it.
TEST(IsfFitCorpus, AnotherBuildsIsfMarksEveryFileThatReadsThroughItsLayouts)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const orvik::IsfSymbols other = other_build_of(*g->isf, {"cloud flavour", false, false, ""});
    const KernelContext kernel = quietly([&] { return resolve_kernel(*g->layer, other); });
    ASSERT_FALSE(kernel.isf_mismatch.empty());
    const std::string reason = kernel.isf_mismatch;
    const auto engine = quietly([&] { return engine_with(*g, other, kernel); });

    const tarvelin::test::TempDir scratch;
    const fs::path out = scratch.path();
    for (const char* top : {"sys", "fs", "files", "csv", "json", "search", "forensic"}) {
        const auto report =
            orvik::vfs::export_node(orvik::vfs::resolve(engine->root, std::string("/") + top), out / top, 1ULL << 30);
        EXPECT_TRUE(report.complete()) << top;
    }
    const auto proc = orvik::vfs::resolve(engine->root, "/proc");
    ASSERT_TRUE(proc);
    for (const auto& entry : proc->list()) {
        if (entry.node->kind != orvik::vfs::NodeKind::Directory)
            continue;
        orvik::vfs::export_node(entry.node, out / "proc" / entry.name, 1ULL << 30);
        break;
    }

    const std::string txt_mark = "; ISF MISMATCH: " + reason + ".\n";
    const std::string csv_mark = "# ISF MISMATCH: " + reason + "\r\n";
    // Files that read no structure through the layouts, or name the
    // mismatch themselves.
    const std::set<std::string> unmarked = {
        "sys/banner.txt", "sys/dtb.txt", "sys/mem_ranges.txt", "sys/kallsyms", "sys/btf.txt",
        "sys/vavuvero/vavuvero.txt", "sys/vavuvero/triage.txt", "sys/vavuvero/vavuvero.csv",
        "sys/vavuvero/vavuvero.json", "csv/vavuvero.csv", "json/vavuvero.json", "forensic/snapshot.txt",
        "forensic/snapshot.json"};
    std::size_t marked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file())
            continue;
        const std::string rel = fs::relative(entry.path(), out).string();
        const std::string name = entry.path().filename().string();
        if (unmarked.contains(rel) || name == "README.txt")
            continue;
        const std::string text = tarvelin::test::read_file(entry.path());
        if (name.ends_with(".json")) {
            const nlohmann::json doc = nlohmann::json::parse(text);
            EXPECT_EQ(doc.value("isf_mismatch", ""), reason) << rel;
            EXPECT_EQ(doc.value("status", ""), "not checked") << rel;
        } else if (name.ends_with(".csv")) {
            EXPECT_EQ(text.rfind(csv_mark, 0), 0u) << rel << "\n" << text.substr(0, 300);
        } else {
            EXPECT_EQ(text.rfind(txt_mark, 0), 0u) << rel << "\n" << text.substr(0, 300);
        }
        EXPECT_EQ(text.find("checked:"), std::string::npos) << rel;
        ++marked;
    }
    EXPECT_GT(marked, 50u);
    // The files the fault showed as checked or clean, by name.
    for (const char* rel : {"sys/vavuvero/check_syscall.txt", "sys/vavuvero/kprobes.txt",
                            "sys/vavuvero/keyboard_notifiers.txt", "sys/vavuvero/ebpf.txt", "fs/PARTIAL.txt",
                            "sys/pagecache/path_quality.txt", "sys/pagecache/index.txt", "files/index.txt"}) {
        ASSERT_TRUE(fs::exists(out / rel)) << rel;
        EXPECT_EQ(tarvelin::test::read_file(out / rel).rfind(txt_mark, 0), 0u) << rel;
    }

    // The flat summaries: the mismatch and an incomplete verdict in the row.
    const std::string csv = tarvelin::test::read_file(out / "csv" / "vavuvero.csv");
    EXPECT_NE(csv.find(",incomplete," + orvik::csv_quote(reason) + ","), std::string::npos) << csv;
    const nlohmann::json flat = nlohmann::json::parse(tarvelin::test::read_file(out / "json" / "vavuvero.json"));
    EXPECT_EQ(flat[0]["isf_mismatch"], reason);
    EXPECT_EQ(flat[0]["verdict"], "incomplete");
    EXPECT_TRUE(flat[0]["syscall_hooked"].is_null());

    // The guest's own ISF: the same files carry no mark.
    const auto own = engine_with(*g, *g->isf, g->kctx);
    for (const char* path : {"/sys/vavuvero/check_syscall.txt", "/sys/pagecache/path_quality.txt",
                             "/files/index.txt", "/csv/vavuvero.csv"})
        EXPECT_EQ(file_of(*own, path).find("ISF MISMATCH"), std::string::npos) << path;
    EXPECT_FALSE(orvik::vfs::resolve(own->root, "/fs/PARTIAL.txt"));
    const nlohmann::json sound = nlohmann::json::parse(file_of(*own, "/json/vavuvero.json"));
    EXPECT_TRUE(sound[0]["isf_mismatch"].is_null());
    EXPECT_EQ(sound[0]["verdict"], "SUSPICIOUS");
}

// The same copies make release detection pick the other flavour's release,
// whose cached ISF is not placed in the dump: the cached ISF of the running
// kernel's release, named by its own banner, is taken instead.
TEST(IsfFitCorpus, ACachedIsfOfTheRunningKernelWinsOverTheReleaseOfBannerCopies)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const orvik::IsfSymbols other = other_build_of(*g->isf, {"cloud flavour", false, false, ""});
    const std::vector<tarvelin::test::Patch> patches =
        banner_copies(*g, first_line(other.constant_data.at("linux_banner")));
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);
    const std::string release = g->isf->kernel_release;
    ASSERT_TRUE(copies_win_release_detection(patches, layer, other.kernel_release));

    // The other flavour's ISF: the corpus ISF renamed, its image moved.
    const tarvelin::test::ScratchDir scratch("isf-fit-release");
    const CacheOnly chain(scratch.path);
    const fs::path& cache = chain.cache;
    std::ofstream(cache / (other.kernel_release + ".json"))
        << flavour_isf_document(release, other.kernel_release, false).dump();
    fs::create_symlink(tarvelin::test::corpus_isf(), cache / (release + ".json.xz"));
    const orvik::SymbolResolveOptions& options = chain.options;
    const orvik::SymbolResolveResult result = quietly([&] { return orvik::resolve_symbols(layer, options); });
    EXPECT_EQ(result.isf_path, cache / (release + ".json.xz"));
    EXPECT_EQ(result.kernel_release, release);
}

namespace {

// How a case of the table below makes its dump from guest-a's.
enum class DumpEdit {
    none,
    rebuilt,          // every copy of the banner and init_uts_ns name build "#2" (a rebuild of the release)
    renamed,          // the banner at linux_banner and init_uts_ns name build "#2", the boot log "#1"
    uts_renamed,      // init_uts_ns alone names build "#2"
    banner_first_byte, // "L" made "X" at linux_banner, and nowhere else
    line_end_blank,    // the line feed that ends the banner at linux_banner made a blank (equal length)
    line_end_nul,      // the same line feed made a NUL
    banner_copies_forged, // every copy of the banner (the image's, the boot log's, cached logs') names build
                          // "#2", init_uts_ns keeps "#1"
    // A build that signs its banner, as Ubuntu's do: every copy of the
    // banner carries the signature after the version (the compiler's text
    // shorter by as many bytes, so that each copy keeps its length, as the
    // boot log's record must), init_uts_ns none. The others are that build
    // with linux_banner alone written after boot.
    signed_build,
    signed_twice,          // a second signature after the first at linux_banner
    text_after_signature,  // a word after the signature at linux_banner
    other_signature,       // another signature of the same length at linux_banner
    signed_line_end_blank, // the line feed after the signature made a blank at linux_banner
    signed_copies_forged,  // every copy of the signed banner names build "#2", init_uts_ns keeps "#1"
    // A build whose banner ends in one parenthesised group that its version
    // lacks: init_uts_ns's version cut before its date, so that the date
    // after it in every copy of the banner is a signature.
    dated_signature,
    // Ubuntu's own signature, " (Ubuntu 6.1.0-58.58-amd64 6.1.194)", as the
    // signing build carries it.
    ubuntu_signed,
    // Its next upload, rebuilt: every copy of the banner and init_uts_ns
    // name build "#2", every copy of the banner the signature "...-58.59-...".
    ubuntu_rebuilt
};

// How it makes its ISF from the corpus ISF.
enum class IsfEdit {
    none,
    flavour,           // another flavour: init_task at the guest's address, every other symbol elsewhere
    flavour_same_name, // the same, with linux_banner and init_uts_ns at the guest's addresses too
    trailing_blank,    // the guest's ISF, its banner with a blank before the newline
    no_line_end,       // the guest's ISF, its banner stored without its line feed
    without_uts,       // the guest's ISF without init_uts_ns: its banner is held to the build's alone
    code_moved,        // the guest's ISF with every function between _stext and _etext 16 bytes on
    signed_build,      // the guest's ISF carrying the signing build's banner, signature and all
    signed_build_without_uts, // the same without init_uts_ns
    unsigned_build,    // the same build's banner without the signature
    without_banner,    // the guest's ISF carrying no banner (as one converted from BTF may not)
    rebuild,           // the ISF of a rebuild "#2" of the guest's kernel: its banner names build "#2"
    ubuntu_build,      // the guest's ISF carrying ubuntu_signed's banner
    ubuntu_rebuild     // the ISF of the next Ubuntu upload ("#2", signature "...-58.59-...") of ubuntu_signed
};

// What identification says of the pair.
enum class Fit { fits, mismatch, other_build, altered };

struct FitCase {
    const char* what;
    DumpEdit dump;
    IsfEdit isf;
    Fit fit;
    const char* reason;  // a part of the text identification gives (none when it fits)
    const char* unsaid;  // a part it must not give (none when empty)
    const char* verdict; // the start of vavuvero.txt's verdict line
};

constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

// The physical address of a member of init_uts_ns's uts name in the guest.
std::uint64_t uts_field_pa(const GuestParts& g, const char* member)
{
    const orvik::SymbolInfo* uts = g.isf->find_symbol("init_uts_ns");
    if (uts == nullptr)
        return 0;
    return uts->address - kImageBase + static_cast<std::uint64_t>(g.kctx.kaslr_phys) +
           g.isf->field_offset("uts_namespace", "name") + g.isf->field_offset("new_utsname", member);
}

// The signature of the signing build, and the texts the written banners
// of the table put in its place.
std::string signature_of(const GuestParts& g) { return " (Ubuntu " + g.isf->kernel_release + ")"; }

// The signature Ubuntu's build of the guest's release carries: its package
// version ("6.1.0-58.<upload>"), flavour and upstream version
// (" (Ubuntu 6.1.0-58.58-amd64 6.1.194)"); empty when the release is not
// "<abi>-<flavour>".
std::string ubuntu_signature(const GuestParts& g, int upload)
{
    const std::string& release = g.isf->kernel_release;
    const std::size_t flavour = release.rfind('-');
    const std::size_t abi = flavour == std::string::npos ? flavour : release.rfind('-', flavour - 1);
    const auto package = tarvelin::test::truth_kv(g.dir / "truth" / "kernel-package.txt");
    const auto version = package.find("version");
    if (abi == std::string::npos || version == package.end())
        return {};
    const std::string upstream = version->second.substr(0, version->second.find('-'));
    return fmt::format(" (Ubuntu {}.{}{} {})", release.substr(0, flavour), upload, release.substr(flavour),
                       upstream);
}

// The signature the build of a dump edit carries honestly.
std::string honest_signature(const GuestParts& g, DumpEdit edit)
{
    if (edit == DumpEdit::ubuntu_signed || edit == DumpEdit::ubuntu_rebuilt)
        return ubuntu_signature(g, edit == DumpEdit::ubuntu_signed ? 58 : 59);
    return signature_of(g);
}

// `line` with its build " #1 " made " #2 "; empty when it names no "#1".
std::string rebuilt_line(std::string line)
{
    const std::size_t build = line.rfind(" #1 ");
    if (build == std::string::npos)
        return {};
    line[build + 2] = '2';
    return line;
}

// The banner's line as a build that appends `tail` after the version has
// it: the compiler's text (the group before the version) `tail`'s length
// shorter before its ")". Empty when the line does not end with the
// version init_uts_ns holds.
std::string signed_line(const GuestParts& g, const std::string& tail)
{
    const std::string line = first_line(g.kctx.banner);
    const UtsName uts = read_init_uts(*g.layer, *g.isf, g.kctx.kaslr_phys);
    if (!uts.read || uts.version.empty() || !line.ends_with(" " + uts.version))
        return {};
    const std::size_t close = line.size() - uts.version.size() - 2; // the compiler group's ")"
    if (line[close] != ')' || close < tail.size() + kBannerPrefix.size())
        return {};
    return line.substr(0, close - tail.size()) + line.substr(close) + tail;
}

// What the written banner at linux_banner carries after the version, for
// each edit of the signing build.
std::string linux_banner_tail(const GuestParts& g, DumpEdit edit)
{
    const std::string signature = signature_of(g);
    switch (edit) {
    case DumpEdit::signed_twice:
        return signature + " (Ubuntu)";
    case DumpEdit::text_after_signature:
        return signature + " SMP";
    case DumpEdit::other_signature:
        return " (Ubuntu " + std::string(g.isf->kernel_release.size(), '9') + ")";
    default:
        return honest_signature(g, edit);
    }
}

// init_uts_ns's version made to name build "#2"; none when it does not
// start with "#1".
std::optional<tarvelin::test::Patch> uts_build_patch(const GuestParts& g)
{
    const std::uint64_t version = uts_field_pa(g, "version");
    char head[2] = {};
    if (version == 0 || g.layer->read(version, head, 2) != 2 || std::string_view(head, 2) != "#1")
        return std::nullopt;
    return tarvelin::test::Patch{version + 1, "2"};
}

std::vector<tarvelin::test::Patch> dump_patches(const GuestParts& g, DumpEdit edit)
{
    const std::uint64_t banner_pa = truth_address(g, "linux_banner_physical");
    std::vector<tarvelin::test::Patch> patches;
    switch (edit) {
    case DumpEdit::none:
        break;
    case DumpEdit::signed_build:
    case DumpEdit::signed_twice:
    case DumpEdit::text_after_signature:
    case DumpEdit::other_signature:
    case DumpEdit::signed_line_end_blank:
    case DumpEdit::signed_copies_forged:
    case DumpEdit::ubuntu_signed:
    case DumpEdit::ubuntu_rebuilt: {
        const std::string line = first_line(g.kctx.banner);
        const bool renamed = edit == DumpEdit::signed_copies_forged || edit == DumpEdit::ubuntu_rebuilt;
        std::string honest = signed_line(g, honest_signature(g, edit));
        if (renamed)
            honest = rebuilt_line(honest);
        const std::string written = renamed ? honest : signed_line(g, linux_banner_tail(g, edit));
        if (honest.empty() || written.empty())
            break;
        // Both differ from the line only from the compiler's shortened text on.
        std::size_t from = 0;
        while (from < line.size() && line[from] == honest[from] && line[from] == written[from])
            ++from;
        for (const BannerCandidate& c : scan_banner_candidates(*g.layer))
            if (c.text.starts_with(line))
                patches.push_back({c.pa + from, (c.pa == banner_pa ? written : honest).substr(from)});
        if (edit == DumpEdit::signed_line_end_blank && g.kctx.banner.ends_with('\n'))
            patches.push_back({banner_pa + g.kctx.banner.size() - 1, " "});
        if (edit == DumpEdit::ubuntu_rebuilt)
            if (const auto uts = uts_build_patch(g))
                patches.push_back(*uts);
        break;
    }
    case DumpEdit::dated_signature: {
        const std::uint64_t version = uts_field_pa(g, "version");
        const UtsName uts = read_init_uts(*g.layer, *g.isf, g.kctx.kaslr_phys);
        const std::size_t date = uts.version.rfind(" (");
        if (version != 0 && date != std::string::npos && is_banner_signature(uts.version.substr(date)))
            patches.push_back({version + date, std::string(1, '\0')});
        break;
    }
    case DumpEdit::banner_first_byte:
        patches.push_back({banner_pa, "X"});
        break;
    case DumpEdit::line_end_blank:
    case DumpEdit::line_end_nul:
        if (g.kctx.banner.ends_with('\n'))
            patches.push_back({banner_pa + g.kctx.banner.size() - 1,
                               edit == DumpEdit::line_end_blank ? std::string(" ") : std::string(1, '\0')});
        break;
    case DumpEdit::rebuilt:
    case DumpEdit::renamed:
    case DumpEdit::uts_renamed:
    case DumpEdit::banner_copies_forged: {
        // The build number in the banner's every copy (the image's, the
        // boot log's, cached logs') or at linux_banner alone, and in
        // init_uts_ns's version.
        const std::string line = first_line(g.kctx.banner);
        const std::size_t build = line.find(" #1 ");
        if (build == std::string::npos)
            break;
        for (const BannerCandidate& c : scan_banner_candidates(*g.layer))
            if (c.text.starts_with(line) && edit != DumpEdit::uts_renamed &&
                (edit == DumpEdit::rebuilt || edit == DumpEdit::banner_copies_forged || c.pa == banner_pa))
                patches.push_back({c.pa + build + 2, "2"});
        if (edit != DumpEdit::banner_copies_forged)
            if (const auto uts = uts_build_patch(g))
                patches.push_back(*uts);
        break;
    }
    }
    return patches;
}

orvik::IsfSymbols isf_of(const GuestParts& g, IsfEdit edit)
{
    switch (edit) {
    case IsfEdit::none:
        return *g.isf;
    case IsfEdit::flavour:
        return other_build_of(*g.isf, {.what = "cloud flavour", .keep_release = false, .without_banner = false,
                                       .reason = "", .same_init_task = true});
    case IsfEdit::flavour_same_name:
        return other_build_of(*g.isf, {.what = "cloud flavour", .keep_release = false, .without_banner = false,
                                       .reason = "", .same_init_task = true, .same_name_data = true});
    case IsfEdit::code_moved: {
        orvik::IsfSymbols isf = *g.isf;
        const std::uint64_t stext = isf.find_symbol("_stext")->address;
        const std::uint64_t etext = isf.find_symbol("_etext")->address;
        for (auto& [name, symbol] : isf.symbols)
            if (symbol.address > stext && symbol.address < etext)
                symbol.address += 16;
        return isf;
    }
    case IsfEdit::trailing_blank: {
        orvik::IsfSymbols isf = *g.isf;
        std::string& banner = isf.constant_data.at("linux_banner");
        banner.insert(banner.find('\n'), " ");
        return isf;
    }
    case IsfEdit::no_line_end: {
        orvik::IsfSymbols isf = *g.isf;
        std::string& banner = isf.constant_data.at("linux_banner");
        banner.erase(banner.find('\n'), 1);
        return isf;
    }
    case IsfEdit::without_uts: {
        orvik::IsfSymbols isf = *g.isf;
        isf.symbols.erase("init_uts_ns");
        return isf;
    }
    case IsfEdit::signed_build:
    case IsfEdit::signed_build_without_uts:
    case IsfEdit::unsigned_build: {
        orvik::IsfSymbols isf = *g.isf;
        if (edit == IsfEdit::signed_build_without_uts)
            isf.symbols.erase("init_uts_ns");
        const std::string signature = signature_of(g);
        std::string line = signed_line(g, signature);
        if (edit == IsfEdit::unsigned_build && line.ends_with(signature))
            line.resize(line.size() - signature.size());
        isf.constant_data.at("linux_banner") = line + "\n" + std::string(1, '\0');
        return isf;
    }
    case IsfEdit::without_banner: {
        orvik::IsfSymbols isf = *g.isf;
        isf.constant_data.erase("linux_banner");
        return isf;
    }
    case IsfEdit::rebuild:
    case IsfEdit::ubuntu_build:
    case IsfEdit::ubuntu_rebuild: {
        orvik::IsfSymbols isf = *g.isf;
        const std::string line = edit == IsfEdit::rebuild ? rebuilt_line(first_line(g.kctx.banner))
                           : edit == IsfEdit::ubuntu_build ? signed_line(g, ubuntu_signature(g, 58))
                                                           : rebuilt_line(signed_line(g, ubuntu_signature(g, 59)));
        isf.constant_data.at("linux_banner") = line + "\n" + std::string(1, '\0');
        return isf;
    }
    }
    return *g.isf;
}

// The kernel of the patched `layer` as identification reads it with `isf`:
// the boot log's banner weighed, another build held to kallsyms.
KernelContext identified(const GuestParts& g, const orvik::PhysicalLayer& layer, const orvik::IsfSymbols& isf)
{
    return quietly([&] {
        KernelContext k = resolve_kernel(layer, isf);
        weigh_boot_log_banner(k, layer, isf);
        hold_other_build_to_kallsyms(k, g.kallsyms, isf);
        return k;
    });
}

// The Engine over the patched guest, its task list walked again so that
// the checks know where it ended.
std::unique_ptr<orvik::Engine> refreshed_engine_over(const GuestParts& g,
                                                     const std::vector<tarvelin::test::Patch>& patches,
                                                     const orvik::IsfSymbols& isf, const KernelContext& kernel)
{
    return quietly([&] {
        auto e = engine_over(g, patches, isf, kernel);
        e->refresh();
        return e;
    });
}

std::string text_of(const KernelContext& k, Fit fit)
{
    switch (fit) {
    case Fit::fits:
        return "";
    case Fit::mismatch:
        return k.isf_mismatch;
    case Fit::other_build:
        return k.isf_other_build;
    case Fit::altered:
        return k.banner_altered;
    }
    return "";
}

} // namespace

// Whether the ISF describes the dump's kernel, on guest-a made into each
// case: an ISF of another flavour that shares init_task's address (and
// perhaps the banner's and init_uts_ns's) is a mismatch; a kernel rebuilt
// with the same release, whose banner, boot log and init_uts_ns all name
// the new build, read with the earlier build's ISF is another build (a
// caveat, for its layout fits), never ALTERED; a blank at the end of the
// ISF's banner, or its line feed left out, says nothing of the dump; "L"
// made "X" at linux_banner is ALTERED, its bytes shown in banner.txt, and
// so is one byte of white space the build's banner does not hold there
// (the line feed made a blank or a NUL), whether init_uts_ns or the ISF's
// banner alone is the witness. A boot-log record rewritten with the banner
// never outweighs init_uts_ns and the ISF's build: the banner is ALTERED,
// the uts name not blamed. A build that signs its banner after the version
// (as Ubuntu's do; init_uts_ns holds no signature) reads clean when every
// copy of its banner carries the signature and the ISF carries that very
// banner or none; a signature the ISF's banner does not carry, another
// signature, a second one, a word after it or its line feed made a blank,
// at linux_banner, is ALTERED; so is the signed banner renamed with its
// boot log, the ISF's signed build siding with init_uts_ns. The ISF of a
// rebuild "#2" holds no signature of this build: a banner that ends in one
// signature (a date the version lacks, or Ubuntu's) read with it is
// another build, as the unsigned banner is, never ALTERED. Each outcome
// reaches vavuvero.txt, the snapshot and the flat exports, and nothing
// else is said.
TEST(IsfFitCorpus, EachKindOfDifferenceBetweenIsfAndDumpGetsItsOwnVerdict)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    ASSERT_NE(truth_address(*g, "linux_banner_physical"), 0u);
    const std::string clean = "VERDICT: no kernel-level compromise indicators";
    const FitCase cases[] = {
        {"the guest's own ISF", DumpEdit::none, IsfEdit::none, Fit::fits, "", "", clean.c_str()},
        {"a flavour ISF sharing init_task", DumpEdit::none, IsfEdit::flavour, Fit::mismatch,
         "only init_task lies there, as it does in every flavour of a release", "", "VERDICT: INCOMPLETE"},
        {"a flavour ISF sharing init_task, linux_banner and init_uts_ns", DumpEdit::none,
         IsfEdit::flavour_same_name, Fit::mismatch, "the ISF is for kernel 6.1.0-58-cloud-amd64, but the dump runs "
         "6.1.0-58-amd64", "", "VERDICT: INCOMPLETE"},
        {"a rebuilt kernel \"#2\" with the earlier build's ISF", DumpEdit::rebuilt, IsfEdit::none, Fit::other_build,
         "the ISF describes another build", "", "VERDICT: INCOMPLETE"},
        {"the banner and init_uts_ns renamed \"#2\", the boot log keeping \"#1\"", DumpEdit::renamed,
         IsfEdit::none, Fit::altered, "but the kernel's boot log recorded", "", "VERDICT: SUSPICIOUS"},
        {"a rebuilt kernel \"#2\" with an earlier build's ISF whose code lies elsewhere", DumpEdit::rebuilt,
         IsfEdit::code_moved, Fit::mismatch, "the recovered kallsyms table disagrees with the ISF", "",
         "VERDICT: INCOMPLETE"},
        {"init_uts_ns alone renamed \"#2\"", DumpEdit::uts_renamed, IsfEdit::none, Fit::altered,
         "the kernel's uts name was written after boot", "reads the same", "VERDICT: SUSPICIOUS"},
        {"the banner and the boot log renamed \"#2\" alike, init_uts_ns naming the ISF's build",
         DumpEdit::banner_copies_forged, IsfEdit::none, Fit::altered,
         "the boot log's first record reads the same", "uts name was written", "VERDICT: SUSPICIOUS"},
        {"a trailing blank in the ISF's banner", DumpEdit::none, IsfEdit::trailing_blank, Fit::fits, "", "",
         clean.c_str()},
        {"the ISF's banner stored without its line feed", DumpEdit::none, IsfEdit::no_line_end, Fit::fits, "", "",
         clean.c_str()},
        {"an ISF without init_uts_ns", DumpEdit::none, IsfEdit::without_uts, Fit::fits, "", "", clean.c_str()},
        {"\"L\" made \"X\" at linux_banner", DumpEdit::banner_first_byte, IsfEdit::none, Fit::altered,
         "reads 'Xinux version ", "", "VERDICT: SUSPICIOUS"},
        {"the banner's line feed made a blank", DumpEdit::line_end_blank, IsfEdit::none, Fit::altered,
         "is not the text the kernel composes from them (byte ", "", "VERDICT: SUSPICIOUS"},
        {"the banner's line feed made a NUL", DumpEdit::line_end_nul, IsfEdit::none, Fit::altered,
         "is not the text the kernel composes from them (byte ", "", "VERDICT: SUSPICIOUS"},
        {"the banner's line feed made a blank, the ISF's banner with a trailing blank", DumpEdit::line_end_blank,
         IsfEdit::trailing_blank, Fit::altered, "is not the text the kernel composes from them", "",
         "VERDICT: SUSPICIOUS"},
        {"the banner's line feed made a blank, held to the build's banner alone", DumpEdit::line_end_blank,
         IsfEdit::without_uts, Fit::altered, "is its build's but for white space", "", "VERDICT: SUSPICIOUS"},
        {"the banner's line feed made a NUL, held to the build's banner alone", DumpEdit::line_end_nul,
         IsfEdit::without_uts, Fit::altered, "is its build's but for white space", "", "VERDICT: SUSPICIOUS"},
        {"a signing build's banner, boot log and ISF", DumpEdit::signed_build, IsfEdit::signed_build, Fit::fits, "",
         "", clean.c_str()},
        {"a signing build's banner and boot log, an ISF carrying no banner", DumpEdit::signed_build,
         IsfEdit::without_banner, Fit::fits, "", "", clean.c_str()},
        {"a signing build's banner, held to the build's banner alone", DumpEdit::signed_build,
         IsfEdit::signed_build_without_uts, Fit::fits, "", "", clean.c_str()},
        {"a signature the build's banner in the ISF does not carry", DumpEdit::signed_build, IsfEdit::unsigned_build,
         Fit::altered, "as its init_uts_ns does, then the signature '(Ubuntu ", "", "VERDICT: SUSPICIOUS"},
        {"another signature at linux_banner than the build's", DumpEdit::other_signature, IsfEdit::signed_build,
         Fit::altered, "but is not the banner of its build that the ISF carries (byte ", "",
         "VERDICT: SUSPICIOUS"},
        {"a second signature at linux_banner, an ISF carrying no banner", DumpEdit::signed_twice,
         IsfEdit::without_banner, Fit::altered, "but the kernel's boot log recorded", "uts name was written",
         "VERDICT: SUSPICIOUS"},
        {"a word after the signature at linux_banner", DumpEdit::text_after_signature, IsfEdit::signed_build,
         Fit::altered, "but the kernel's boot log recorded", "uts name was written", "VERDICT: SUSPICIOUS"},
        {"the line feed after the signature made a blank", DumpEdit::signed_line_end_blank, IsfEdit::signed_build,
         Fit::altered, "is not the text the kernel composes from them (byte ", "", "VERDICT: SUSPICIOUS"},
        {"the signed banner and its boot log renamed \"#2\" alike, init_uts_ns naming the ISF's build",
         DumpEdit::signed_copies_forged, IsfEdit::signed_build, Fit::altered,
         "the boot log's first record reads the same", "uts name was written", "VERDICT: SUSPICIOUS"},
        // Another build's ISF is another build, signed banner or not: its
        // banner, which names build "#2", holds no signature of this build.
        {"a rebuild \"#2\"'s ISF", DumpEdit::none, IsfEdit::rebuild, Fit::other_build,
         "the ISF describes another build", "", "VERDICT: INCOMPLETE"},
        {"a banner ending in one signature, a rebuild \"#2\"'s ISF", DumpEdit::dated_signature, IsfEdit::rebuild,
         Fit::other_build, "the ISF describes another build", "", "VERDICT: INCOMPLETE"},
        {"a banner ending in one signature, the build's own ISF", DumpEdit::dated_signature, IsfEdit::none,
         Fit::fits, "", "", clean.c_str()},
        {"an Ubuntu-signed build's banner and boot log, the next upload's ISF", DumpEdit::ubuntu_signed,
         IsfEdit::ubuntu_rebuild, Fit::other_build, "the ISF describes another build", "", "VERDICT: INCOMPLETE"},
        {"the next Ubuntu upload \"#2\", the earlier upload's ISF", DumpEdit::ubuntu_rebuilt, IsfEdit::ubuntu_build,
         Fit::other_build, "the ISF describes another build", "", "VERDICT: INCOMPLETE"},
        {"an Ubuntu-signed build's banner, boot log and ISF", DumpEdit::ubuntu_signed, IsfEdit::ubuntu_build,
         Fit::fits, "", "", clean.c_str()},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<tarvelin::test::Patch> patches = dump_patches(*g, c.dump);
        // The signing build's edits: linux_banner and the boot log's copy at
        // least, and the line feed.
        const std::size_t expected_patches[] = {0, 3, 2, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 2, 1, 2, 3};
        if (c.dump == DumpEdit::rebuilt || c.dump == DumpEdit::banner_copies_forged ||
            c.dump >= DumpEdit::signed_build) {
            ASSERT_GE(patches.size(), expected_patches[static_cast<int>(c.dump)])
                << "the banner's copies and init_uts_ns were not all found";
        } else {
            ASSERT_EQ(patches.size(), expected_patches[static_cast<int>(c.dump)]) << "a patched place was not found";
        }
        const tarvelin::test::PatchedLayer layer(*g->layer, patches);
        const orvik::IsfSymbols isf = isf_of(*g, c.isf);
        const KernelContext kernel = identified(*g, layer, isf);

        // Identification: the one outcome, and no other.
        for (const Fit other : {Fit::mismatch, Fit::other_build, Fit::altered}) {
            if (other != c.fit) {
                EXPECT_EQ(text_of(kernel, other), "") << static_cast<int>(other);
            }
        }
        const std::string said = text_of(kernel, c.fit);
        if (c.fit != Fit::fits) {
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        }
        if (*c.unsaid != '\0') {
            EXPECT_EQ(said.find(c.unsaid), std::string::npos) << said;
        }

        const auto engine = refreshed_engine_over(*g, patches, isf, kernel);
        const std::string summary = file_of(*engine, "/sys/vavuvero/vavuvero.txt");
        EXPECT_NE(summary.find(c.verdict), std::string::npos) << summary;
        EXPECT_EQ(summary.find("ALTERED") != std::string::npos, c.fit == Fit::altered) << summary;
        EXPECT_EQ(summary.find("ISF MISMATCH") != std::string::npos, c.fit == Fit::mismatch) << summary;
        if (c.fit != Fit::fits) {
            EXPECT_NE(summary.find(said), std::string::npos) << summary;
        }

        const nlohmann::json snapshot = nlohmann::json::parse(file_of(*engine, "/forensic/snapshot.json"));
        const nlohmann::json flat = nlohmann::json::parse(file_of(*engine, "/json/vavuvero.json"));
        for (const nlohmann::json* env : {&snapshot["env"], &flat[0]}) {
            EXPECT_EQ((*env)["isf_mismatch"].is_null(), c.fit != Fit::mismatch) << *env;
            EXPECT_EQ((*env)["banner_altered"].is_null(), c.fit != Fit::altered) << *env;
        }
        const std::string caveats = flat[0]["dump_caveats"].dump();
        EXPECT_EQ(caveats.find("ISF of another build") != std::string::npos, c.fit == Fit::other_build) << caveats;
        const std::string snapshot_text = file_of(*engine, "/forensic/snapshot.txt");
        EXPECT_EQ(snapshot_text.find("ANOTHER BUILD") != std::string::npos, c.fit == Fit::other_build)
            << snapshot_text;
        const std::string another_build = "but the ISF is of another build of this release";
        EXPECT_EQ(summary.find(another_build) != std::string::npos, c.fit == Fit::other_build) << summary;

        const std::string triage = file_of(*engine, "/sys/vavuvero/triage.txt");
        EXPECT_EQ(triage.find("KERNEL_BANNER_ALTERED") != std::string::npos, c.fit == Fit::altered);
        const std::string banner = file_of(*engine, "/sys/banner.txt");
        EXPECT_EQ(banner.find("# ALTERED: " + said) != std::string::npos, c.fit == Fit::altered) << banner;
        // banner.txt shows what lies at linux_banner, not another copy.
        if (c.dump == DumpEdit::banner_first_byte) {
            EXPECT_TRUE(banner.starts_with("Xinux version ")) << banner;
        }
        // The signing build's every copy carries the signature: the
        // kernel's banner, the boot log's and banner.txt.
        if (c.dump == DumpEdit::signed_build || c.dump == DumpEdit::ubuntu_signed) {
            const std::string signature = honest_signature(*g, c.dump);
            EXPECT_TRUE(kernel.banner.ends_with(signature + "\n")) << kernel.banner;
            const std::optional<std::string> boot = boot_log_banner(layer, isf, kernel);
            EXPECT_TRUE(boot && boot->ends_with(signature)) << boot.value_or("(no boot log copy)");
            EXPECT_NE(banner.find(signature + "\n"), std::string::npos) << banner;
        }
    }
}

namespace {

// guest-a made a build whose banner ends in one signature (dated_signature)
// with that signature then written: the date's last digit changed at
// linux_banner alone, or in every copy of the banner (the boot log's
// record among them) alike.
std::vector<tarvelin::test::Patch> written_signature_patches(const GuestParts& g, bool every_copy)
{
    std::vector<tarvelin::test::Patch> patches = dump_patches(g, DumpEdit::dated_signature);
    const std::string line = first_line(g.kctx.banner);
    if (patches.size() != 1 || !line.ends_with(")"))
        return {};
    const std::size_t digit = line.size() - 2;
    const std::string written(1, line[digit] == '9' ? '0' : static_cast<char>(line[digit] + 1));
    const std::uint64_t banner_pa = truth_address(g, "linux_banner_physical");
    for (const BannerCandidate& c : scan_banner_candidates(*g.layer))
        if (c.text.starts_with(line) && (every_copy || c.pa == banner_pa))
            patches.push_back({c.pa + digit, written});
    return patches;
}

// How many times `part` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The most times `part` occurs in one string of a JSON document.
std::size_t most_in_one_string(const nlohmann::json& doc, std::string_view part)
{
    if (doc.is_string())
        return occurrences(doc.get<std::string>(), part);
    std::size_t most = 0;
    if (doc.is_structured())
        for (const nlohmann::json& item : doc)
            most = std::max(most, most_in_one_string(item, part));
    return most;
}

// The most times `part` occurs in one line of `text`.
std::size_t most_in_one_line(std::string_view text, std::string_view part)
{
    std::size_t most = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        most = std::max(most, occurrences(text.substr(start, end - start), part));
        start = end + 1;
    }
    return most;
}

} // namespace

// A signature written after boot, read with a rebuild's ISF (its banner
// names build "#2" and so holds no signature of this build): the boot
// log's first record is the witness of this build that holds the
// signature, so one written at linux_banner alone is ALTERED (the ISF
// still said to be another build's); written in that record alike,
// nothing read holds this build's signature and the dump reads as another
// build's, INCOMPLETE, never clean. With the build's own ISF the written
// signature is ALTERED either way, held to its banner.
TEST(IsfFitCorpus, ASignatureWrittenUnderAnotherBuildsIsfIsHeldToTheBootLog)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    ASSERT_NE(truth_address(*g, "linux_banner_physical"), 0u);
    struct Case {
        const char* what;
        bool every_copy;
        IsfEdit isf;
        const char* altered; // a part of the finding; none when the banner is not found written
        bool other_build;
        const char* verdict;
    };
    const Case cases[] = {
        {"at linux_banner alone, a rebuild's ISF", false, IsfEdit::rebuild, "but the kernel's boot log recorded",
         true, "VERDICT: SUSPICIOUS"},
        {"in the boot log alike, a rebuild's ISF", true, IsfEdit::rebuild, "", true, "VERDICT: INCOMPLETE"},
        {"at linux_banner alone, the build's own ISF", false, IsfEdit::none, "but the kernel's boot log recorded",
         false, "VERDICT: SUSPICIOUS"},
        {"in the boot log alike, the build's own ISF", true, IsfEdit::none,
         "but is not the banner of its build that the ISF carries", false, "VERDICT: SUSPICIOUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<tarvelin::test::Patch> patches = written_signature_patches(*g, c.every_copy);
        ASSERT_GE(patches.size(), c.every_copy ? 3u : 2u) << "init_uts_ns or the banner's copies were not found";
        const tarvelin::test::PatchedLayer layer(*g->layer, patches);
        const orvik::IsfSymbols isf = isf_of(*g, c.isf);
        const KernelContext kernel = identified(*g, layer, isf);
        EXPECT_EQ(kernel.isf_mismatch, "");
        EXPECT_EQ(kernel.isf_other_build.empty(), !c.other_build) << kernel.isf_other_build;
        if (*c.altered == '\0') {
            EXPECT_EQ(kernel.banner_altered, "");
        } else {
            EXPECT_NE(kernel.banner_altered.find(c.altered), std::string::npos) << kernel.banner_altered;
        }
        const auto engine = refreshed_engine_over(*g, patches, isf, kernel);
        const std::string summary = file_of(*engine, "/sys/vavuvero/vavuvero.txt");
        EXPECT_NE(summary.find(c.verdict), std::string::npos) << summary;
        EXPECT_EQ(summary.find("ALTERED") != std::string::npos, *c.altered != '\0') << summary;
    }
}

// "L" made "X" at linux_banner: init_uts_ns and the boot log each say the
// banner was written; the boot log's finding quotes identification's, and
// the conclusion is drawn once, in the finding and in every file that
// shows it (the summary, triage, the indicators, banner.txt, the snapshot,
// the flat exports).
TEST(IsfFitCorpus, AWrittenBannerIsSaidToBeWrittenOnce)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const std::vector<tarvelin::test::Patch> patches = dump_patches(*g, DumpEdit::banner_first_byte);
    ASSERT_EQ(patches.size(), 1u);
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);
    const KernelContext kernel = quietly([&] {
        KernelContext k = resolve_kernel(layer, *g->isf);
        weigh_boot_log_banner(k, layer, *g->isf);
        return k;
    });
    const std::string_view said = "kernel read-only data was written";
    EXPECT_NE(kernel.banner_altered.find("but the kernel's boot log recorded"), std::string::npos)
        << kernel.banner_altered;
    EXPECT_NE(kernel.banner_altered.find("but the kernel's init_uts_ns names release"), std::string::npos)
        << kernel.banner_altered;
    EXPECT_EQ(occurrences(kernel.banner_altered, said), 1u) << kernel.banner_altered;
    EXPECT_TRUE(kernel.banner_altered.ends_with(said)) << kernel.banner_altered;

    const auto engine = quietly([&] { return engine_over(*g, patches, *g->isf, kernel); });
    const tarvelin::test::TempDir scratch;
    const fs::path out = scratch.path();
    for (const char* top : {"sys", "csv", "json", "forensic"})
        orvik::vfs::export_node(orvik::vfs::resolve(engine->root, std::string("/") + top), out / top, 1ULL << 30);
    std::set<std::string> shown;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file())
            continue;
        const std::string rel = fs::relative(entry.path(), out).string();
        const std::string text = tarvelin::test::read_file(entry.path());
        if (text.find(said) == std::string::npos)
            continue;
        shown.insert(rel);
        EXPECT_EQ(occurrences(text, std::string(said) + ": " + std::string(said)), 0u) << rel;
        if (rel.ends_with(".json")) {
            EXPECT_EQ(most_in_one_string(nlohmann::json::parse(text), said), 1u) << rel;
        } else {
            EXPECT_EQ(most_in_one_line(text, said), 1u) << rel;
        }
    }
    for (const char* rel : {"sys/vavuvero/vavuvero.txt", "sys/vavuvero/triage.txt", "sys/vavuvero/indicators.txt",
                            "sys/vavuvero/indicators.json", "sys/banner.txt", "forensic/snapshot.txt",
                            "forensic/snapshot.json", "json/vavuvero.json", "csv/vavuvero.csv"})
        EXPECT_TRUE(shown.contains(rel)) << rel;
    EXPECT_NE(file_of(*engine, "/sys/vavuvero/vavuvero.txt")
                  .find("# KERNEL BANNER ALTERED: " + kernel.banner_altered + ".\n"),
              std::string::npos);
}

// Each guest with its own ISF: the banner at linux_banner is its build's
// byte for byte and what its init_uts_ns composes, and the boot log agrees;
// nothing is said of it.
TEST(IsfFitCorpus, EachGuestsOwnBannerIsItsBuilds)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        KernelContext kernel = resolve_kernel(*g->layer, *g->isf);
        weigh_boot_log_banner(kernel, *g->layer, *g->isf);
        ASSERT_TRUE(boot_log_banner(*g->layer, *g->isf, kernel).has_value()) << "the boot log's copy was not read";
        EXPECT_EQ(kernel.banner_altered, "");
        EXPECT_EQ(kernel.isf_mismatch, "");
        EXPECT_EQ(kernel.isf_other_build, "");
        EXPECT_TRUE(kernel.banner.ends_with("\n")) << kernel.banner;
    }
}

// Copies of another flavour's banner planted in ordinary memory make
// release detection pick that flavour, and only its ISF is cached; the
// flavour shares init_task's address with the running kernel. That ISF is
// taken (nothing else fits), but it is said at the default level, and the
// kernel it describes is not found: ISF MISMATCH in every summary, never a
// clean run over another kernel's addresses.
TEST(IsfFitCorpus, AnOnlyCachedIsfOfPlantedBannersIsAMismatchAtTheDefaultLevel)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const orvik::IsfSymbols other = other_build_of(*g->isf, {.what = "cloud flavour", .keep_release = false,
                                                             .without_banner = false, .reason = "",
                                                             .same_init_task = true});
    const std::vector<tarvelin::test::Patch> patches =
        banner_copies(*g, first_line(other.constant_data.at("linux_banner")));
    const tarvelin::test::PatchedLayer layer(*g->layer, patches);
    const std::string release = g->isf->kernel_release;
    ASSERT_TRUE(copies_win_release_detection(patches, layer, other.kernel_release));

    // The flavour's ISF: the corpus ISF renamed, every image symbol but
    // init_task moved.
    const tarvelin::test::ScratchDir scratch("isf-fit-only-other");
    const CacheOnly chain(scratch.path);
    const fs::path file = chain.cache / (other.kernel_release + ".json");
    std::ofstream(file) << flavour_isf_document(release, other.kernel_release, true).dump();
    const orvik::SymbolResolveOptions& options = chain.options;
    orvik::SymbolResolveResult result;
    const std::string chain_log = stderr_at_default_level([&] { result = orvik::resolve_symbols(layer, options); });
    ASSERT_EQ(result.isf_path, file);
    EXPECT_NE(chain_log.find("Cached ISF " + file.string() + " names the release " + other.kernel_release +
                             ", but its kernel's banner and init_task are not both where it puts them"),
              std::string::npos)
        << chain_log;

    const std::unique_ptr<orvik::IsfSymbols> owned = orvik::IsfSymbols::load(file.string());
    ASSERT_TRUE(owned);
    const orvik::IsfSymbols& loaded = *owned;
    KernelContext kernel;
    const std::string kernel_log =
        stderr_at_default_level([&] { kernel = resolve_kernel(layer, loaded); });
    EXPECT_NE(kernel_log.find("ISF/dump MISMATCH!"), std::string::npos) << kernel_log;
    EXPECT_NE(kernel.isf_mismatch.find("only init_task lies there"), std::string::npos) << kernel.isf_mismatch;

    const auto engine = quietly([&] { return engine_over(*g, patches, loaded, kernel); });
    EXPECT_NE(file_of(*engine, "/sys/vavuvero/vavuvero.txt").find("# ISF MISMATCH: " + kernel.isf_mismatch),
              std::string::npos);
    EXPECT_NE(file_of(*engine, "/forensic/snapshot.txt").find("ISF             : MISMATCH"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(file_of(*engine, "/forensic/snapshot.json"))["env"]["isf_mismatch"],
              kernel.isf_mismatch);
    EXPECT_EQ(nlohmann::json::parse(file_of(*engine, "/json/vavuvero.json"))[0]["isf_mismatch"], kernel.isf_mismatch);
    EXPECT_NE(file_of(*engine, "/csv/vavuvero.csv").find(",incomplete,"), std::string::npos);
    EXPECT_NE(file_of(*engine, "/sys/vavuvero/triage.txt").find("ISF MISMATCH"), std::string::npos);
}
