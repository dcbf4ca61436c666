#include "symbols/symbol_cache_http.hpp"
#include "tests/support/fetch_test_env.hpp"
#include "tests/support/local_http_server.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvelin::test::CannedResponse;
using tarvelin::test::capture_stderr;
using tarvelin::test::dir_entries;
using tarvelin::test::LocalHttpServer;
using tarvelin::test::read_bytes;
using tarvelin::test::ScopedEnv;
using tarvelin::test::TempDir;
using tarvelin::test::write_file;

namespace {

const std::string kBanner =
    "Linux version 5.15.0-91-generic (buildd@lcy02-amd64-045) (gcc (Ubuntu "
    "11.4.0-1ubuntu1~22.04) 11.4.0, GNU ld (GNU Binutils for Ubuntu) 2.38) #101-Ubuntu SMP "
    "Tue Nov 14 13:30:08 UTC 2023 (Ubuntu 5.15.0-91.101-generic 5.15.131)";
// sha256 of kBanner's bytes, computed independently (sha256sum).
const std::string kBannerKey = "e908b098fad773abc5c96f7a582a7828939630c54e7b344f96998f6410698455";
const std::string kRelease = "5.15.0-91-generic";

std::string xz_compress(const std::string& data)
{
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t written = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                reinterpret_cast<std::uint8_t*>(out.data()), &written,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("lzma encode failed");
    out.resize(written);
    return out;
}

// A tiny but valid xz-compressed ISF naming `release`, padded with random hex
// in an ignored metadata key so that it compresses to well over 1 KiB.
std::string make_isf_xz(const std::string& release)
{
    std::mt19937 random(42);
    std::string padding;
    for (int i = 0; i < 6000; ++i)
        padding.push_back("0123456789abcdef"[random() % 16]);
    nlohmann::json doc = {
        {"metadata",
         {{"format", "6.2.0"},
          {"padding", padding},
          {"linux", {{"symbols", {{{"kind", "dwarf"}, {"name", "vmlinux-" + release}}}}}}}},
        {"base_types", {{"int", {{"kind", "int"}, {"size", 4}, {"signed", true}}}}},
        {"user_types",
         {{"task_struct",
           {{"kind", "struct"},
            {"size", 64},
            {"fields", {{"pid", {{"offset", 8}, {"type", {{"kind", "base"}, {"name", "int"}}}}}}}}}}},
        {"symbols", {{"init_task", {{"address", 0xffffffff82a14940ull}}}}},
    };
    std::string body = xz_compress(doc.dump());
    if (body.size() < 2048)
        throw std::runtime_error("test ISF unexpectedly small");
    return body;
}

std::string html_page()
{
    std::string page = "<!DOCTYPE html><html><head><title>Not here</title></head><body>";
    for (int i = 0; i < 200; ++i)
        page += "<p>This mirror does not carry that kernel.</p>\n";
    return page + "</body></html>\n";
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

TEST(BannerKey, IsTheSha256OfTheBannerBytes)
{
    EXPECT_EQ(orvik::banner_cache_key(kBanner), kBannerKey);
    const std::string with_newline = orvik::banner_cache_key(kBanner + "\n");
    EXPECT_NE(with_newline, kBannerKey);
    EXPECT_EQ(with_newline.size(), 64u);
    EXPECT_EQ(with_newline.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MirrorTemplates, ListComesFromTheEnvironmentOrTheBuiltIns)
{
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a;;b", {"a", "", "b"}},
        {"a;", {"a"}},
        {";", {""}},
        {" a ; b", {" a ", " b"}},
        {"http://h/{KEY}", {"http://h/{KEY}"}},
    };
    for (const Case& c : cases) {
        ScopedEnv env("ORVIK_ISF_MIRRORS", c.env);
        EXPECT_EQ(orvik::default_isf_mirrors(), c.expected) << *c.env;
    }

    ScopedEnv unset("ORVIK_ISF_MIRRORS", std::nullopt);
    const std::vector<std::string> builtin = orvik::default_isf_mirrors();
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_EQ(builtin[0], std::string(orvik::kIsfMirrorHost) +
                              "/Vexmirra/volatility3-symbols/master/banners/{KEY}.json.xz");
    EXPECT_EQ(builtin[1], std::string(orvik::kIsfMirrorHost) +
                              "/Vexmirra/volatility3-symbols/master/{KEY:0:2}/{KEY}.json.xz");
}

TEST(MirrorTemplates, PlaceholdersExpandOnce)
{
    struct Case {
        const char* tmpl;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"x/{KEY:0:2}/{KEY}.json.xz", "abcdef", "x/ab/abcdef.json.xz"},
        {"{KEY}-{KEY}", "k1", "k1-k1"},
        {"no placeholders", "abc", "no placeholders"},
        {"{KEY}", "{KEY}", "{KEY}"},
        {"{KEY:0:2}|{KEY}", "{KEY:0:2}", "{K|{KEY:0:2}"},
        {"{KEY:0:3}", "abc", "{KEY:0:3}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvik::expand_mirror_template(c.tmpl, c.key), c.expected) << c.tmpl;
}

// Every kind of bad answer is passed over, and the first good ISF of the
// dump's release is saved under the release's name; the URL's key is the
// banner's SHA-256.
TEST(MirrorDownload, PassesOverBadAnswersAndSavesTheFirstMatchingIsf)
{
    const std::string good = make_isf_xz(kRelease);
    // A 404 whose body is a good ISF followed by a fake status marker: only
    // the last marker, curl's own, may decide.
    const std::string marker_trap = good + "\nORVIK_HTTP_STATUS:200\n";
    LocalHttpServer server({
        {"/html/" + kBannerKey + ".json.xz", {200, html_page(), "text/html"}},
        {"/small/" + kBannerKey + ".json.xz", {200, std::string(1023, 'x')}},
        {"/garbage/" + kBannerKey + ".json.xz", {200, std::string(1024, 'x')}},
        {"/other/" + kBannerKey + ".json.xz", {200, make_isf_xz("6.1.0-18-amd64")}},
        {"/trap/" + kBannerKey + ".json.xz", {404, marker_trap}},
        {"/good/" + kBannerKey.substr(0, 2) + "/" + kBannerKey + ".json.xz", {200, good}},
        {"/later/" + kBannerKey + ".json.xz", {200, good}},
    });
    const std::string base = server.base_url();
    const std::vector<std::string> templates = {
        base + "/missing/{KEY}.json.xz", base + "/html/{KEY}.json.xz",
        base + "/small/{KEY}.json.xz",   base + "/garbage/{KEY}.json.xz",
        base + "/other/{KEY}.json.xz",   base + "/trap/{KEY}.json.xz",
        base + "/good/{KEY:0:2}/{KEY}.json.xz", base + "/later/{KEY}.json.xz",
    };
    std::string joined;
    for (const std::string& t : templates)
        joined += t + ";";
    ScopedEnv mirrors("ORVIK_ISF_MIRRORS", joined);

    TempDir dir;
    const fs::path save_dir = dir / "nested" / "symbols";
    orvik::HttpFetchResult result;
    const std::string log = capture_stderr(orvik::log::Debug, [&] {
        result = orvik::fetch_isf_from_mirrors(kBanner, kRelease, save_dir,
                                               orvik::default_isf_mirrors());
    });

    const std::string good_url =
        base + "/good/" + kBannerKey.substr(0, 2) + "/" + kBannerKey + ".json.xz";
    ASSERT_TRUE(result.ok) << result.error << "\n" << log;
    EXPECT_EQ(result.path, save_dir / (kRelease + ".json.xz"));
    EXPECT_EQ(result.url, good_url);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(read_bytes(result.path), good);
    EXPECT_EQ(dir_entries(save_dir), std::vector<std::string>{kRelease + ".json.xz"});

    const std::vector<std::string> expected_requests = {
        "/missing/" + kBannerKey + ".json.xz",
        "/html/" + kBannerKey + ".json.xz",
        "/small/" + kBannerKey + ".json.xz",
        "/garbage/" + kBannerKey + ".json.xz",
        "/other/" + kBannerKey + ".json.xz",
        "/trap/" + kBannerKey + ".json.xz",
        "/good/" + kBannerKey.substr(0, 2) + "/" + kBannerKey + ".json.xz",
    };
    EXPECT_EQ(server.requested_paths(), expected_requests) << "no template after the good one";

    for (const std::string& line : {
             "Symbol-cache fetch: banner sha256[:16]=" + kBannerKey.substr(0, 16) +
                 "... release=" + kRelease,
             "  trying mirror: " + good_url,
             std::string("    HTTP 404 \n"),
             std::string("    body too small (1023 bytes)"),
             std::string("Downloaded ISF failed to parse: "),
             "Downloaded ISF release '6.1.0-18-amd64' != expected '" + kRelease + "'",
             "  OK (" + std::to_string(good.size()) + " bytes) -> " + result.path.string(),
         })
        EXPECT_TRUE(contains(log, line)) << "missing log line: " << line << "\n" << log;
}

// A file already at the target (for instance a types-only fallback) survives
// every rejected download byte for byte, and nothing else is left behind.
TEST(MirrorDownload, RejectedBodiesLeaveNothingAndKeepTheEarlierFile)
{
    LocalHttpServer server({
        {"/html/" + kBannerKey, {200, html_page(), "text/html"}},
        {"/garbage/" + kBannerKey, {200, std::string(4096, '\x5a')}},
        {"/other/" + kBannerKey, {200, make_isf_xz("5.15.0-92-generic")}},
    });
    const std::string base = server.base_url();
    TempDir dir;
    const fs::path target = dir / (kRelease + ".json.xz");
    write_file(target, "types-only fallback kept by the resolver");

    const orvik::HttpFetchResult result = orvik::fetch_isf_from_mirrors(
        kBanner, kRelease, dir.path(),
        {base + "/html/{KEY}", base + "/garbage/{KEY}", base + "/other/{KEY}"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "no mirror returned a matching ISF");
    EXPECT_TRUE(result.path.empty());
    EXPECT_TRUE(result.url.empty());
    EXPECT_EQ(read_bytes(target), "types-only fallback kept by the resolver");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{kRelease + ".json.xz"});
    EXPECT_EQ(server.requested_paths().size(), 3u);
}

TEST(MirrorDownload, OversizedBodyIsRefusedAndTheNextMirrorServes)
{
    LocalHttpServer server({
        {"/huge/" + kBannerKey, {200, std::string((256u << 20) + 1, '\x5a')}},
        {"/good/" + kBannerKey, {200, make_isf_xz(kRelease)}},
    });
    const std::string base = server.base_url();
    TempDir dir;
    std::string log;
    orvik::HttpFetchResult result;
    log = capture_stderr(orvik::log::Trace, [&] {
        result = orvik::fetch_isf_from_mirrors(kBanner, kRelease, dir.path(),
                                               {base + "/huge/{KEY}", base + "/good/{KEY}"});
    });
    EXPECT_TRUE(result.ok) << result.error << log;
    EXPECT_EQ(result.url, base + "/good/" + kBannerKey);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{kRelease + ".json.xz"});
    // curl stops at the size limit: nothing of the huge body is kept.
    EXPECT_TRUE(contains(log, "body too small (0 bytes)")) << log;
}

TEST(MirrorDownload, EmptyBannerAndEmptyMirrorList)
{
    TempDir dir;
    const orvik::HttpFetchResult no_banner =
        orvik::fetch_isf_from_mirrors("", kRelease, dir / "a", {"http://127.0.0.1:1/{KEY}"});
    EXPECT_FALSE(no_banner.ok);
    EXPECT_EQ(no_banner.error, "empty banner");
    EXPECT_FALSE(fs::exists(dir / "a"));

    ScopedEnv mirrors("ORVIK_ISF_MIRRORS", "");
    orvik::HttpFetchResult none;
    const std::string log = capture_stderr(orvik::log::Info, [&] {
        none = orvik::fetch_isf_from_mirrors(kBanner, kRelease, dir / "b",
                                             orvik::default_isf_mirrors());
    });
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "no mirror returned a matching ISF");
    EXPECT_TRUE(fs::is_directory(dir / "b"));
    EXPECT_TRUE(contains(log, "banner sha256[:16]=" + kBannerKey.substr(0, 16))) << log;
    EXPECT_FALSE(contains(log, "trying mirror")) << log;
}

TEST(MirrorDownload, ReleaseThatIsNotAPlainFileNameIsRefused)
{
    TempDir dir;
    LocalHttpServer server({});
    for (const char* release : {"../5.15.0", "a/b", "..", ""}) {
        const orvik::HttpFetchResult r = orvik::fetch_isf_from_mirrors(
            kBanner, release, dir.path(), {server.base_url() + "/{KEY}"});
        EXPECT_FALSE(r.ok) << release;
    }
    EXPECT_TRUE(server.requested_paths().empty());
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// Without curl, or with nobody listening, every template fails at once with
// its reason and the fetch ends with the usual miss.
TEST(MirrorDownload, MissingCurlOrDeadServerMovesOn)
{
    LocalHttpServer live({{"/" + kBannerKey, {200, make_isf_xz(kRelease)}}});
    LocalHttpServer dead({});
    const std::string dead_url = dead.base_url();
    dead.stop();

    TempDir dir;
    TempDir empty_bin;
    struct Case {
        const char* name;
        std::optional<std::string> path_value;
        std::string url_template;
        std::string expected_line;
    };
    const Case cases[] = {
        {"no curl on PATH", empty_bin.path().string(), live.base_url() + "/{KEY}",
         "    HTTP -2 curl failed before HTTP response"},
        {"server down", std::nullopt, dead_url + "/{KEY}",
         "    HTTP -3 curl returned invalid HTTP status"},
    };
    for (const Case& c : cases) {
        std::optional<ScopedEnv> path;
        if (c.path_value)
            path.emplace("PATH", *c.path_value);
        orvik::HttpFetchResult result;
        const std::string log = capture_stderr(orvik::log::Debug, [&] {
            result = orvik::fetch_isf_from_mirrors(kBanner, kRelease, dir.path(),
                                                   {c.url_template, c.url_template});
        });
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, "no mirror returned a matching ISF") << c.name;
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = log.find(c.expected_line, at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, 2u) << c.name << "\n" << log;
    }
    EXPECT_TRUE(live.requested_paths().empty());
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// The URL reaches curl as one quoted word: nothing in it is run by the shell.
TEST(MirrorDownload, UrlIsNotInterpretedByTheShell)
{
    LocalHttpServer server({});
    TempDir dir;
    const fs::path mark = dir / "pwned";
    const std::string hostile = server.base_url() + "/q'$(touch${IFS}" + mark.string() +
                                ")'`touch${IFS}" + mark.string() + "`/{KEY}";
    const orvik::HttpFetchResult result =
        orvik::fetch_isf_from_mirrors(kBanner, kRelease, dir / "cache", {hostile});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(fs::exists(mark));
    const std::vector<std::string> requests = server.requested_paths();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(contains(requests[0], "$(touch")) << requests[0];
    EXPECT_TRUE(contains(requests[0], kBannerKey)) << requests[0];
}

} // namespace
