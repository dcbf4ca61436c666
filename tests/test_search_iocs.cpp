// Indicator recognisers, the IOC reports and the string extraction over a
// synthetic process: the rules of each recogniser, the text/CSV/JSON
// renderings, and the order, joins and limits of the string scan.

#include "linux/search/ioc_reports.hpp"
#include "linux/search/iocs.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/strings_search.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
    // The bytes that are no UTF-8 kept beside the replaced text.
    EXPECT_NE(render_iocs_json(hits).find("\"comm\":\"bad\xef\xbf\xbd\",\"comm_base64\":\"YmFk/w==\"}"),
              std::string::npos);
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

// The window rules a byte at a time, as plainly as they can be written: the
// block-wise run finder must give the same strings.
std::vector<StringHit> strings_byte_by_byte(const orvik::x86_64::PageTable& table, const Vma& area,
                                            std::uint64_t min_len)
{
    const auto in_class = [](std::uint8_t c) { return (c >= 0x20 && c <= 0x7e) || c == 0x09; };
    std::vector<StringHit> hits;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::string carry;
    std::uint64_t carry_at = 0;
    std::uint64_t cursor = area.start;
    std::uint64_t remaining = area.end - area.start;
    while (remaining > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(remaining, buffer.size());
        const std::uint64_t count = table.read(cursor, buffer.data(), n);
        if (count == 0) {
            carry.clear();
            const std::uint64_t step = std::min<std::uint64_t>(remaining, 4096);
            cursor += step;
            remaining -= step;
            continue;
        }
        std::uint64_t p = 0;
        if (!carry.empty()) {
            for (; p < count && in_class(buffer[p]); ++p)
                if (carry.size() < kStringMaxChars)
                    carry.push_back(static_cast<char>(buffer[p]));
            if (carry.size() >= min_len)
                hits.push_back({area.start, carry_at, carry});
            carry.clear();
        }
        while (p < count) {
            if (!in_class(buffer[p])) {
                ++p;
                continue;
            }
            const std::uint64_t s = p;
            while (p < count && in_class(buffer[p]))
                ++p;
            std::string text(reinterpret_cast<const char*>(&buffer[s]), std::min(p - s, kStringMaxChars));
            if (p == count && count == n) {
                carry = text;
                carry_at = cursor + s;
            } else if (p - s >= min_len) {
                hits.push_back({area.start, cursor + s, text});
            }
        }
        cursor += count;
        remaining -= count;
    }
    if (carry.size() >= min_len)
        hits.push_back({area.start, carry_at, carry});
    return hits;
}

} // namespace

// Runs of every length around the 64-byte blocks and the 64 KiB windows,
// pages missing in the middle of an area (short and empty windows), and the
// shortest lengths on both sides of the block width: the same strings as the
// byte-at-a-time rules.
TEST(Strings, BlockwiseRunsMatchTheByteRules)
{
    constexpr std::uint64_t kArea = 0x600000;
    constexpr std::uint64_t kSize = 0x48000;
    tarvelin::test::ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 43, .comm = "mixed"});
    pk.set_areas(proc, {{kArea, kArea + kSize, kVmaRead | kVmaWrite, 0, 0}});
    // Mapped: everything but one page inside the second window and four
    // pages (a whole skip run) inside the fourth.
    for (std::uint64_t page = 0; page < kSize; page += 0x1000)
        if (page != 0x13000 && (page < 0x31000 || page >= 0x35000))
            pk.map_user(proc, kArea + page, 0x1000);
    std::mt19937 random(7);
    std::string bytes;
    while (bytes.size() < kSize) {
        // Runs from 0 to 80 class bytes, then 1 to 3 others.
        const std::size_t run = random() % 81;
        for (std::size_t i = 0; i < run; ++i)
            bytes.push_back(static_cast<char>(random() % 9 == 0 ? '\t' : 0x20 + random() % 0x5f));
        for (std::size_t i = 1 + random() % 3; i > 0; --i) {
            const std::uint8_t others[] = {0x00, 0x0a, 0x7f, 0x80, 0xc3, 0xff, 0x1f};
            bytes.push_back(static_cast<char>(others[random() % sizeof others]));
        }
    }
    // A run filling the whole first window and one byte of the next, and a
    // short run at a window's end joined to a short one at the next start.
    bytes.replace(0, 0x10002, std::string(0x10001, 'w') + "\x01");
    bytes.replace(0x20000 - 3, 3, "abc");
    bytes.replace(0x20000, 5, "defg\x01");
    bytes.resize(kSize);
    for (std::uint64_t page = 0; page < kSize; page += 0x1000)
        if (page != 0x13000 && (page < 0x31000 || page >= 0x35000))
            pk.write_user(proc, kArea + page, bytes.substr(page, 0x1000));
    auto isf = pk.symbols();
    const KernelContext context = pk.context();
    const KernelView view = kernel_view_of(pk.layer(), *isf, context);
    const auto memory = open_user_memory(view, proc.record);
    ASSERT_TRUE(memory);
    ASSERT_EQ(memory->areas.size(), 1u);
    for (const std::int32_t min_len : {1, 4, 6, 8, 63, 64, 65, 100}) {
        const auto expected = strings_byte_by_byte(memory->table, memory->areas[0], min_len);
        const auto hits = extract_strings(view, proc.record, min_len, 0, nullptr);
        ASSERT_EQ(hits.size(), expected.size()) << "min_len " << min_len;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            ASSERT_EQ(hits[i].hit_va, expected[i].hit_va) << "min_len " << min_len << " hit " << i;
            ASSERT_EQ(hits[i].text, expected[i].text) << "min_len " << min_len << " hit " << i;
        }
        EXPECT_FALSE(expected.empty());
    }
}
