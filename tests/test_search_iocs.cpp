// Indicator recognisers, the IOC reports and the string extraction over a
// synthetic process: the rules of each recogniser, the text/CSV/JSON
// renderings, and the order, joins and limits of the string scan.

#include "linux/search/ioc_reports.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/strings_search.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using namespace std::string_literals;

TEST(Iocs, RecognisersFollowTheirRules)
{
    struct Case {
        const char* text;
        const char* kind;
        const char* expected; // nullptr: no value of that kind
    };
    const Case cases[] = {
        {"see http://a.example/x then https://b.example/y", "url", "https://b.example/y"},
        {"https://a b http://plain.example/z", "url", nullptr},
        {"ftp://a.bc", "url", "ftp://a.bc"},
        {"ftp://a.b", "url", nullptr},
        {"(http://x.example/a).", "url", "http://x.example/a)."},
        {"\"http://x.example/a\" tail", "url", "http://x.example/a"},
        {"0.0.0.0", "ipv4", nullptr},
        {"255.255.255.255", "ipv4", nullptr},
        {"addr 0.0.0.1", "ipv4", "0.0.0.1"},
        {"255.255.255.254", "ipv4", "255.255.255.254"},
        {"1.2.3.999 then 10.1.2.3", "ipv4", "10.1.2.3"},
        {"1234.5.6.7", "ipv4", nullptr},
        {"10.0.0.1234", "ipv4", nullptr},
        {"v10.0.0.12:80", "ipv4", "10.0.0.12"},
        {"a@example.org", "email", nullptr},
        {"ab@example.org", "email", "ab@example.org"},
        {"xy@a.bc", "email", "xy@a.bc"},
        {"xy@a.b", "email", nullptr},
        {"first x@y ab@c.de", "email", nullptr},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig1234", "jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig1234"},
        {"eyJaaaaaaaaaaaaaaaaaaaaaaa.b.c", "jwt", "eyJaaaaaaaaaaaaaaaaaaaaaaa.b.c"},
        {"eyJaaaaaaaaaaaaaaaaaaaaaa.b.c", "jwt", nullptr},
        {"eyJaaaaaaaaaaaaaaaaaaaaaaaaa.b.c.d", "jwt", "eyJaaaaaaaaaaaaaaaaaaaaaaaaa.b.c"},
        {"key AKIAABCDEFGHIJKLMNOP", "aws_key", "AKIAABCDEFGHIJKLMNOP"},
        {"AKIAABCDEFGHIJKLMNOp AKIAABCDEFGHIJKLMNOP", "aws_key", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::string> value;
        for (auto& [kind, found] : find_iocs(c.text))
            if (std::string(kind) == c.kind)
                value = found;
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value()) << *value;
        } else {
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(*value, c.expected);
        }
    }
    const auto all = find_iocs("http://evil.example/p 10.9.8.7 me@corp.example "
                               "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig AKIAABCDEFGHIJKLMNOP");
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_STREQ(all[k].first, kIocKinds[k]);
}

TEST(Iocs, ReportsRenderEveryHitAsSpecified)
{
    EXPECT_EQ(render_iocs_csv({}), "type,value,pid,comm\r\n");
    EXPECT_EQ(render_iocs_json({}), "[\n]\n");
    const std::string empty = render_iocs_text({});
    EXPECT_NE(empty.find("# Counts (unique): 0 URL, 0 IPv4, 0 email, 0 JWT, 0 AWS-key\n"), std::string::npos);
    EXPECT_NE(empty.find("\n[AWS access keys]\n(no hits)\n"), std::string::npos);

    const std::vector<IocHit> hits = {
        {"url", "http://x.example/a,b", 7, "tv,odd\"name"},
        {"url", "http://x.example/a,b", 1234567, "init"},
        {"email", "ab@c.de", 7, "bad\xff"},
    };
    EXPECT_EQ(render_iocs_csv(hits), "type,value,pid,comm\r\n"
                                     "url,\"http://x.example/a,b\",7,\"tv,odd\"\"name\"\r\n"
                                     "url,\"http://x.example/a,b\",1234567,init\r\n"
                                     "email,ab@c.de,7,bad\xff\r\n");
    EXPECT_EQ(render_iocs_json({hits[0]}),
              "[\n  {\"type\":\"url\",\"value\":\"http://x.example/a,b\",\"pid\":7,\"comm\":\"tv,odd\\\"name\"}\n]\n");
    EXPECT_NE(render_iocs_json(hits).find("\"comm\":\"bad\xef\xbf\xbd\"}"), std::string::npos);
    const std::string text = render_iocs_text(hits);
    EXPECT_NE(text.find("# Counts (unique): 1 URL, 0 IPv4, 1 email, 0 JWT, 0 AWS-key\n"), std::string::npos);
    EXPECT_NE(text.find("\n[URLs]\n  PID  COMM              match\n"
                        "    7  tv,odd\"name       http://x.example/a,b\n"
                        "1234567  init              http://x.example/a,b\n"),
              std::string::npos);

    std::vector<IocHit> many;
    for (int i = 0; i < 501; ++i)
        many.push_back({"email", "u" + std::to_string(i) + "@c.de", 1, "x"});
    const std::string truncated = render_iocs_text(many);
    EXPECT_NE(truncated.find("... (1 more truncated)\n"), std::string::npos);
    EXPECT_NE(truncated.find("501 email"), std::string::npos);
}

// A process with four areas in address order: file-backed read-only,
// anonymous read-write, anonymous read-execute and an unreadable one.
struct StringsProcess {
    tarvelin::test::ProcViewsKernel pk;
    tarvelin::test::ProcViewsKernel::Proc proc;
    std::unique_ptr<orvik::IsfSymbols> isf;
    static constexpr std::uint64_t kLib = 0x400000;
    static constexpr std::uint64_t kHeap = 0x600000;
    static constexpr std::uint64_t kCode = 0x800000;
    static constexpr std::uint64_t kSecret = 0xa00000;

    StringsProcess()
    {
        proc = pk.add_process({.pid = 42, .comm = "strung"});
        pk.set_areas(proc, {{kLib, kLib + 0x1000, kVmaRead, 0, 0x1234},
                            {kHeap, kHeap + 0x30000, kVmaRead | kVmaWrite, 0, 0},
                            {kCode, kCode + 0x1000, kVmaRead | kVmaExec, 0, 0},
                            {kSecret, kSecret + 0x1000, 0, 0, 0}});
        pk.map_user(proc, kHeap, 0x30000);
        pk.write_user(proc, kLib, "library-text\0"s);
        pk.write_user(proc, kCode, "code-marker\0"s);
        pk.write_user(proc, kSecret, "never-seen-text\0"s);
        // Heap: a 600-character run, a TAB inside a string, a DEL that ends
        // one, and a run crossing the first 64 KiB window border.
        pk.write_user(proc, kHeap + 0x10, std::string(600, 'A') + "\0"s);
        pk.write_user(proc, kHeap + 0x400, "tab\there\x7fnext12\0"s);
        pk.write_user(proc, kHeap + 0x10000 - 10, "crossing-the-border!\0"s);
        pk.write_user(proc, kHeap + 0x20000, "short\0exact6\0"s);
        isf = pk.symbols();
    }
};

TEST(Strings, AreasInInterestOrderWithJoinsAndLimits)
{
    StringsProcess t;
    const KernelContext context = t.pk.context();
    const KernelView view = kernel_view_of(t.pk.layer(), *t.isf, context);
    StringExtractStats stats;
    const auto hits = extract_strings(view, t.proc.record, 6, 0, &stats);
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const StringHit& h : hits)
        got.emplace_back(h.hit_va, h.text);
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {
        {StringsProcess::kHeap + 0x10, std::string(512, 'A')},
        {StringsProcess::kHeap + 0x400, "tab\there"},
        {StringsProcess::kHeap + 0x400 + 9, "next12"},
        {StringsProcess::kHeap + 0x10000 - 10, "crossing-the-border!"},
        {StringsProcess::kHeap + 0x20000 + 6, "exact6"},
        {StringsProcess::kCode, "code-marker"},
        {StringsProcess::kLib, "library-text"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(hits[0].vma_start, StringsProcess::kHeap);
    EXPECT_EQ(stats.vmas_scanned, 3u);
    EXPECT_FALSE(stats.truncated);

    const auto capped = extract_strings(view, t.proc.record, 6, 3, &stats);
    EXPECT_EQ(capped.size(), 3u);
    EXPECT_TRUE(stats.truncated);

    const std::string file = format_proc_strings(view, t.proc.record);
    EXPECT_EQ(file.rfind("# /proc/42/strings.txt - printable ASCII strings (>=6 chars) from the\n"
                         "# readable VMAs of pid 42 (strung).\n",
                         0),
              0u);
    EXPECT_NE(file.find("# 7 strings extracted; 3 VMA(s) scanned; 0 oversized VMA(s) skipped\n"), std::string::npos);
    EXPECT_NE(file.find("0x00000000800000  0x00000000800000  code-marker\n"), std::string::npos);

    tarvelin::test::ProcViewsKernel kernel_only;
    auto kthread = kernel_only.add_process({.pid = 2, .comm = "kthreadd", .user = false});
    auto isf = kernel_only.symbols();
    const KernelContext kernel_context = kernel_only.context();
    EXPECT_TRUE(extract_strings(kernel_view_of(kernel_only.layer(), *isf, kernel_context), kthread.record, 6, 0,
                                &stats)
                    .empty());
}

} // namespace
