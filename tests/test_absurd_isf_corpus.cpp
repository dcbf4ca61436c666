// The corpus guests read through an ISF that lies: printk record types of
// size 0, or the ISF of another build of the kernel (made here by altering
// the corpus ISF as a different build would differ: its banner and release,
// its symbol addresses, some structure offsets). The kernel log then says
// it was not read and why, and so does everything that reads it; a
// mismatched ISF is named in vavuvero.txt, the snapshot and triage.txt, and
// no check that reads structures through it counts as clean.
#include "linux/logs/crash_journal_sources.hpp"
#include "linux/report/timeline_sources.hpp"
#include "linux/system/dmesg.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/xz_decompress.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fetch_test_env.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/other_build_isf.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "symbols/symbol_resolver.hpp"
#include "vfs/top_level_tree.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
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
constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// An ISF whose descriptor or info records have size 0 would read one slot
// over and over (one line of kernel log): the ring is not read, and the
// kernel log, the crash evidence source and the timeline source say so.
TEST(AbsurdIsfCorpus, ZeroSizedPrintkRecordTypesLeaveTheKernelLogUnread)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    ASSERT_TRUE(collect_dmesg(g->view()).diagnostic.empty());

    struct Case {
        std::vector<const char*> zeroed;
        const char* named; // the type the reason names
    };
    for (const Case& c : {Case{{"prb_desc"}, "prb_desc"}, Case{{"printk_info"}, "printk_info"},
                          Case{{"prb_desc", "printk_info"}, "prb_desc"}}) {
        orvik::IsfSymbols isf = *g->isf;
        for (const char* type : c.zeroed)
            isf.types.at(type).size = 0;
        KernelView view = g->view();
        view.symbols = &isf;
        const std::string reason = std::string("kernel log not read: ISF type ") + c.named + " has size 0";

        const PrintkLog log = collect_dmesg(view);
        EXPECT_TRUE(log.records.empty()) << c.named;
        EXPECT_EQ(log.diagnostic.rfind("; " + reason, 0), 0u) << log.diagnostic;
        EXPECT_EQ(format_dmesg(view), log.diagnostic);

        const SourceText source = get_dmesg_source(view);
        EXPECT_FALSE(source.readable);
        EXPECT_EQ(source.state.rfind("unavailable: " + reason, 0), 0u) << source.state;

        std::vector<TimelineEvent> rows;
        const TimelineSourceState timeline = add_dmesg_rows(view, BootEpoch{}, rows);
        EXPECT_TRUE(rows.empty());
        EXPECT_NE(timeline.state.find("unavailable: " + reason), std::string::npos) << timeline.state;
    }

    // Through the tree: /sys/dmesg and the crash summary.
    orvik::IsfSymbols isf = *g->isf;
    isf.types.at("prb_desc").size = 0;
    isf.types.at("printk_info").size = 0;
    const auto engine = engine_with(*g, isf, g->kctx);
    const std::string dmesg = file_of(*engine, "/sys/dmesg");
    EXPECT_EQ(dmesg.rfind("; kernel log not read: ISF type prb_desc has size 0", 0), 0u) << dmesg;
    const std::string summary = file_of(*engine, "/sys/crash/summary.txt");
    EXPECT_EQ(summary.find("/sys/dmesg: checked"), std::string::npos) << summary;
    EXPECT_NE(summary.find("/sys/dmesg: unavailable: kernel log not read: ISF type prb_desc has size 0"),
              std::string::npos)
        << summary;
}

// Kernel identification compares the ISF's own banner with the dump's: the
// guest's ISF fits both guests; another build (another flavour of the
// release, or a rebuild of the same release) does not, and the mismatch is
// kept with the kernel, beside the box on stderr.
TEST(AbsurdIsfCorpus, AnotherBuildsIsfIsAMismatchKeptWithTheKernel)
{
    for (const char* guest : {"guest-a", "guest-c"}) {
        const GuestParts* g = tarvelin::test::open_guest_parts(guest);
        if (g == nullptr)
            GTEST_SKIP() << guest << " (raw dump) not materialised";
        EXPECT_EQ(g->kctx.isf_mismatch, "") << guest;
    }
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    const std::string dump_banner = g->kctx.banner.substr(0, g->kctx.banner.find('\n'));
    const OtherBuild builds[] = {
        {"cloud flavour", false, false, "describes another kernel build"},
        {"rebuild of the same release", true, false, "describes another kernel build"},
        {"cloud flavour, no banner in the ISF", false, true, "the ISF is for kernel 6.1.0-58-cloud-amd64"},
    };
    for (const OtherBuild& build : builds) {
        const orvik::IsfSymbols other = other_build_of(*g->isf, build);
        KernelContext kernel;
        const std::string err = tarvelin::test::capture_stderr(orvik::log::Status, [&] {
            kernel = resolve_kernel(*g->layer, other);
        });
        EXPECT_NE(kernel.isf_mismatch.find(build.reason), std::string::npos) << build.what << ": "
                                                                             << kernel.isf_mismatch;
        EXPECT_NE(kernel.isf_mismatch.find(dump_banner), std::string::npos) << build.what;
        EXPECT_NE(err.find("ISF/dump MISMATCH!"), std::string::npos) << build.what << ": " << err;
    }
}

// With another build's ISF no check reads structures through its layout:
// each is NOT CHECKED with the reason, and vavuvero.txt, the snapshot and
// triage.txt say INCOMPLETE and name the mismatch, where the guest's own ISF
// gives neither.
TEST(AbsurdIsfCorpus, MismatchedIsfMakesEveryCheckNotCheckedAndTheVerdictIncomplete)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const orvik::IsfSymbols other = other_build_of(*g->isf, {"cloud flavour", false, false, ""});
    KernelContext kernel;
    tarvelin::test::capture_stderr(orvik::log::Status, [&] { kernel = resolve_kernel(*g->layer, other); });
    ASSERT_FALSE(kernel.isf_mismatch.empty());
    const auto engine = engine_with(*g, other, kernel);
    const std::string why = "NOT CHECKED — the ISF describes another kernel than the dump's";

    const std::string summary = file_of(*engine, "/sys/vavuvero/vavuvero.txt");
    EXPECT_NE(summary.find("# ISF MISMATCH: " + kernel.isf_mismatch + ".\n"), std::string::npos) << summary;
    for (const char* check : {"keyboard_notify:", "kprobes:", "ebpf:", "check_syscall:", "malfind:", "psscan:"})
        EXPECT_NE(summary.find(fmt::format("{:<17}{}", check, why)), std::string::npos) << check << "\n" << summary;
    EXPECT_NE(summary.find("VERDICT: INCOMPLETE"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("SUSPICIOUS —"), std::string::npos) << summary;

    const std::string snapshot = file_of(*engine, "/forensic/snapshot.txt");
    EXPECT_NE(snapshot.find("  ISF             : MISMATCH — " + kernel.isf_mismatch + "\n"), std::string::npos)
        << snapshot;
    EXPECT_NE(snapshot.find("  kprobes         : " + why), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("  TCP sockets     : " + why), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("VERDICT: INCOMPLETE"), std::string::npos) << snapshot;
    const nlohmann::json json = nlohmann::json::parse(file_of(*engine, "/forensic/snapshot.json"));
    EXPECT_EQ(json["verdict"], "incomplete");
    EXPECT_EQ(json["env"]["isf_mismatch"], kernel.isf_mismatch);
    EXPECT_TRUE(json["threat_hunt"]["kprobes_total"].is_null());
    EXPECT_TRUE(json["threat_hunt"]["ebpf_total"].is_null());

    const std::string triage = file_of(*engine, "/sys/vavuvero/triage.txt");
    EXPECT_NE(triage.find("coverage: INCOMPLETE — ISF MISMATCH: " + kernel.isf_mismatch), std::string::npos)
        << triage.substr(0, 2000);
    EXPECT_NE(triage.find("checked: (none)\n"), std::string::npos) << triage.substr(0, 2000);
    EXPECT_NE(triage.find("total indicators: 0\n"), std::string::npos);

    // The guest's own ISF: no word of a mismatch.
    const auto own = engine_with(*g, *g->isf, g->kctx);
    EXPECT_EQ(file_of(*own, "/sys/vavuvero/vavuvero.txt").find("MISMATCH"), std::string::npos);
    EXPECT_EQ(file_of(*own, "/forensic/snapshot.txt").find("MISMATCH"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(file_of(*own, "/forensic/snapshot.json"))["env"]["isf_mismatch"].is_null());
}

// --symbols naming a folder of broken ISF files (made from the corpus ISF:
// an xz file cut short, a document cut short, garbage, the document of
// another release) is the user's choice gone wrong: status 1 and every file
// named with its reason, never a run on an ISF from elsewhere. With a sound
// file beside them the run goes on, each broken one warned of.
TEST(AbsurdIsfCorpus, SymbolsFolderOfBrokenFilesIsAnErrorAndABrokenSiblingAWarning)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path isf = tarvelin::test::corpus_isf();
    const std::vector<std::uint8_t> json = orvik::xz_decompress_file(isf.string());
    const std::string text(json.begin(), json.end());
    const std::string xz = tarvelin::test::read_file(isf);
    const std::string release = "6.1.0-58-amd64";
    ASSERT_NE(text.find("vmlinux-" + release), std::string::npos);

    tarvelin::test::TempDir scratch;
    const fs::path dir = scratch / "isf";
    struct Broken {
        std::string name;
        std::string bytes;
        const char* why;
    };
    const std::vector<Broken> broken = {
        {release + "-cut.json.xz", xz.substr(0, xz.size() / 2), "lzma"},
        {release + "-garbage.json", "{\"user_types\": {{{ not JSON", "malformed JSON"},
        {release + "-cut.json", text.substr(0, text.size() / 3), "malformed JSON"},
        {release + "-cloud.json", replaced(text, "vmlinux-" + release, "vmlinux-6.1.0-58-cloud-amd64"),
         "describes kernel 6.1.0-58-cloud-amd64, not the dump's 6.1.0-58-amd64"},
    };
    for (const Broken& b : broken)
        tarvelin::test::write_file(dir / b.name, b.bytes);

    tarvelin::test::CliOptions options;
    options.env = {{"HOME", (scratch / "home").string()},
                   {"XDG_CACHE_HOME", (scratch / "cache").string()},
                   {"XDG_DATA_HOME", (scratch / "data").string()},
                   {"ORVIK_SYMBOL_CACHE", std::nullopt},
                   {"ORVIK_ISF_MIRRORS", ""},
                   {"ORVIK_NO_PARSED_ISF_CACHE", "1"}};
    const std::string dump = (*tarvelin::test::corpus_dir() / "guest-a.raw").string();
    const auto failed = tarvelin::test::run_tarvelin({"--dump", dump, "--symbols", dir.string(), "list"}, options);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("Error: --symbols folder " + dir.string() + " holds no usable ISF for the dump's kernel " +
                              release + "; 4 file(s) refused:"),
              std::string::npos)
        << failed.err;
    for (const Broken& b : broken) {
        const std::string line = "\n  " + (dir / b.name).string() + ": ";
        const auto at = failed.err.find(line);
        ASSERT_NE(at, std::string::npos) << b.name << "\n" << failed.err;
        EXPECT_NE(failed.err.substr(at, failed.err.find('\n', at + 1) - at).find(b.why), std::string::npos)
            << b.name << "\n" << failed.err;
    }
    EXPECT_EQ(failed.out, "");

    fs::create_symlink(isf, dir / (release + ".json.xz"));
    const auto ran = tarvelin::test::run_tarvelin({"--dump", dump, "--symbols", dir.string(), "list"}, options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("kthreadd"), std::string::npos) << ran.out.substr(0, 2000);
    for (const Broken& b : broken)
        EXPECT_NE(ran.err.find("--symbols folder: " + (dir / b.name).string() + " not used: "), std::string::npos)
            << b.name << "\n"
            << ran.err;
}


namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

} // namespace

// With another build's ISF, linux_banner lies elsewhere in that build: the
// bytes found at its address are never shown as the banner. The kernel's
// banner is the one the scan recovered, in the context, /sys/banner.txt and
// the snapshot.
TEST(AbsurdIsfCorpus, AnotherBuildsIsfShowsTheScannedBannerNotBytesAtItsAddress)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const std::string genuine = first_line(g->kctx.banner);
    ASSERT_EQ(genuine.rfind("Linux version ", 0), 0u) << genuine;
    for (const OtherBuild& build : {OtherBuild{"cloud flavour", false, false, ""},
                                    OtherBuild{"rebuild of the same release", true, false, ""}}) {
        const orvik::IsfSymbols other = other_build_of(*g->isf, build);
        KernelContext kernel;
        tarvelin::test::capture_stderr(orvik::log::Status, [&] { kernel = resolve_kernel(*g->layer, other); });
        ASSERT_FALSE(kernel.isf_mismatch.empty()) << build.what;
        EXPECT_EQ(first_line(kernel.banner), genuine) << build.what;
        const auto engine = engine_with(*g, other, kernel);
        const std::string banner = file_of(*engine, "/sys/banner.txt");
        EXPECT_EQ(banner.rfind(genuine + "\n", 0), 0u) << build.what << "\n" << banner;
        EXPECT_NE(file_of(*engine, "/forensic/snapshot.txt").find("  Kernel banner   : " + genuine + "\n"),
                  std::string::npos)
            << build.what;
    }
}

// Of several cached ISFs that name the dump's release, the one whose kernel
// the dump holds where it puts it wins, wherever the others lie in the
// search order; alone, the other one is still taken (and then found a
// mismatch by kernel identification).
TEST(AbsurdIsfCorpus, TheCachedIsfWhoseKernelIsFoundWinsAmongThoseOfTheRelease)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const fs::path isf = tarvelin::test::corpus_isf();
    const std::vector<std::uint8_t> bytes = orvik::xz_decompress_file(isf.string());
    nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (auto& [name, symbol] : doc["symbols"].items())
        if (symbol.contains("address") && symbol["address"].get<std::uint64_t>() >= kImageBase)
            symbol["address"] = symbol["address"].get<std::uint64_t>() + 0x3000;
    const std::string release = g->isf->kernel_release;

    tarvelin::test::TempDir scratch;
    const fs::path first = scratch / "first", later = scratch / "later";
    tarvelin::test::write_file(first / (release + ".json"), doc.dump());
    fs::create_directories(later);
    fs::create_symlink(isf, later / (release + ".json.xz"));

    tarvelin::test::ScopedEnv home("HOME", (scratch / "home").string());
    tarvelin::test::ScopedEnv cache("XDG_CACHE_HOME", (scratch / "cache").string());
    tarvelin::test::ScopedEnv data("XDG_DATA_HOME", (scratch / "data").string());
    tarvelin::test::ScopedEnv mirrors("ORVIK_ISF_MIRRORS", std::string());
    tarvelin::test::ScopedEnv parsed("ORVIK_NO_PARSED_ISF_CACHE", std::string("1"));
    orvik::SymbolResolveOptions options;
    options.symbol_cache = first;
    options.http_cache = false;
    {
        tarvelin::test::ScopedEnv env("ORVIK_SYMBOL_CACHE", later.string());
        const orvik::SymbolResolveResult result = orvik::resolve_symbols(*g->layer, options);
        EXPECT_EQ(result.isf_path, later / (release + ".json.xz"));
        EXPECT_EQ(result.source, "auto-discover-cache");
    }
    {
        tarvelin::test::ScopedEnv env("ORVIK_SYMBOL_CACHE", std::nullopt);
        const orvik::SymbolResolveResult result = orvik::resolve_symbols(*g->layer, options);
        EXPECT_EQ(result.isf_path, first / (release + ".json"));
        const auto alone = orvik::IsfSymbols::load(result.isf_path.string());
        KernelContext kernel;
        tarvelin::test::capture_stderr(orvik::log::Status, [&] { kernel = resolve_kernel(*g->layer, *alone); });
        EXPECT_NE(kernel.isf_mismatch.find("its kernel is not found at the ISF's own addresses"), std::string::npos)
            << kernel.isf_mismatch;
    }
}

// A mismatch whose two banners differ only in white space shows where.
TEST(AbsurdIsfCorpus, AMismatchOfBannersThatDifferInWhiteSpaceShowsWhere)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    orvik::IsfSymbols other = other_build_of(*g->isf, {"rebuild of the same release", true, false, ""});
    const std::string genuine = first_line(g->kctx.banner);
    const std::size_t blank = genuine.find(' ', std::string("Linux version ").size());
    ASSERT_NE(blank, std::string::npos);
    other.constant_data["linux_banner"] = genuine.substr(0, blank) + " " + genuine.substr(blank) + "\n";
    KernelContext kernel;
    tarvelin::test::capture_stderr(orvik::log::Status, [&] { kernel = resolve_kernel(*g->layer, other); });
    EXPECT_NE(kernel.isf_mismatch.find(fmt::format("differ only in white space, first at byte {} (ISF 0x20, dump ",
                                                   blank + 1)),
              std::string::npos)
        << kernel.isf_mismatch;
}
