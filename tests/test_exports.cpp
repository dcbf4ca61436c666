// What the flat exports share: the one JSON writer's exact text and its
// rule for names that are no UTF-8, socket address text, family names, the
// command-line mapping that the CSV and JSON process lists share, and the
// coverage siblings of the JSON lists.

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/shown_name.hpp"
#include "base/utf8.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/report/json_export.hpp"
#include "linux/search/ioc_reports.hpp"
#include "linux/search/yara_reports.hpp"
#include "tests/support/json_bytes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using nlohmann::json;
using orvik::dump_json;

TEST(JsonWriter, WritesSortedIndentedTextWithOneFinalNewline)
{
    const json counters = {{"malfind_total", 0u}, {"malfind_high", 0u}, {"psscan_hidden", 0u},
                           {"syscall_hooked", 0u}, {"idt_hooked", 0u},   {"modules_asymmetric", 0u}};
    EXPECT_EQ(dump_json(json::array({counters})), "[\n"
                                                  "  {\n"
                                                  "    \"idt_hooked\": 0,\n"
                                                  "    \"malfind_high\": 0,\n"
                                                  "    \"malfind_total\": 0,\n"
                                                  "    \"modules_asymmetric\": 0,\n"
                                                  "    \"psscan_hidden\": 0,\n"
                                                  "    \"syscall_hooked\": 0\n"
                                                  "  }\n"
                                                  "]\n");
    EXPECT_EQ(dump_json(json::array()), "[]\n");
    EXPECT_EQ(dump_json(json::array({json::object(), json::array()})), "[\n  {},\n  []\n]\n");
    EXPECT_EQ(dump_json(json{{"perms", {{"x", true}, {"r", false}}}}),
              "{\n  \"perms\": {\n    \"r\": false,\n    \"x\": true\n  }\n}\n");
}

TEST(JsonWriter, EscapesControlBytesAndReplacesInvalidUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"tv,odd\"name", R"("tv,odd\"name")"},
        {"a\\b/c", R"("a\\b/c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        // DEL, as every character a terminal would obey, in JSON's own escape.
        {"\x1b\x7f", R"("\u001b\u007f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"x\xff", "\"x\xef\xbf\xbd\""},
        // A broken sequence is one U+FFFD, and its breaking byte starts the next.
        {"\xc3(", "\"\xef\xbf\xbd(\""},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(dump_json(json(text)), quoted + "\n");
}

using tarvelin::test::json_bytes_of;

// Names as the dump holds them, each read back by a JSON reader as the same
// bytes: the text where it is UTF-8 (in JSON's own escapes, not the text
// reports'), the exact bytes beside it where it is not.
const std::string kRawNames[] = {
    "tv\\odd\tx",           // a backslash and a TAB
    "\\x0a",                 // the text of an escape, not the byte
    "caf\xc3\xa9",           // UTF-8 text
    "x\xff\xfey",            // no UTF-8
    "\xc3(",                  // a cut sequence
    "\x1b[2J\x7f\r\n",       // terminal controls
    "\xe2\x80\xae" "exe.txt", // a right-to-left override
    std::string("a\0b", 3),   // a NUL
};

TEST(JsonWriter, ANameReadsBackAsTheBytesTheDumpHeld)
{
    for (const std::string& raw : kRawNames) {
        SCOPED_TRACE(orvik::shown_name(raw));
        const std::string text = dump_json(json::array({json{{"comm", raw}, {"names", {raw, "plain"}}}}));
        // Safe to show as it stands: no control byte but LF, and UTF-8 only.
        EXPECT_TRUE(orvik::is_utf8(text));
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
        })) << text;
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
        const json row = json::parse(text)[0];
        EXPECT_EQ(json_bytes_of(row, "comm"), raw);
        const bool utf8 = orvik::is_utf8(raw);
        EXPECT_EQ(row.contains("comm_base64"), !utf8);
        EXPECT_EQ(row.contains("names_base64"), !utf8);
        if (!utf8) {
            EXPECT_EQ(row["names_base64"], json::array({orvik::encode_base64(raw), nullptr}));
        }
        EXPECT_EQ(row["names"][1], "plain");

        // A member written on its own line says the same.
        const json member = json::parse("{" + orvik::json_member("comm", raw) + "}");
        EXPECT_EQ(json_bytes_of(member, "comm"), raw);
    }
    // Nothing is added to valid text.
    EXPECT_EQ(dump_json(json{{"comm", "bash"}}), "{\n  \"comm\": \"bash\"\n}\n");
    EXPECT_EQ(orvik::json_member("comm", "bash"), R"("comm":"bash")");
}

// Every JSON list of names takes the shown names of its records back to
// the dump's bytes: the YARA and IOC lists, the indicators and the process
// list's command line of a kernel thread.
TEST(JsonWriter, ListsOfRecordsCarryTheNamesRawNotShown)
{
    for (const std::string& raw : kRawNames) {
        SCOPED_TRACE(orvik::shown_name(raw));
        const std::string shown = orvik::shown_name(raw);
        orvik::linux::YaraHit yara;
        yara.rule = "r";
        yara.comm = shown;
        orvik::linux::IocHit ioc{"url", "http://x.example/", 7, shown};
        Finding finding;
        finding.comm = shown;
        for (const std::string& text : {orvik::linux::render_yara_json({yara}), orvik::linux::render_iocs_json({ioc}),
                                        render_indicators_json(std::vector<Finding>{finding})}) {
            EXPECT_TRUE(orvik::is_utf8(text));
            EXPECT_EQ(json_bytes_of(json::parse(text).at(0), "comm"), raw) << text;
        }
    }
}

SocketInfo socket_of(std::uint16_t family)
{
    SocketInfo s;
    s.family = family;
    return s;
}

TEST(ExportFields, SocketAddressTextAndFamily)
{
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    EXPECT_EQ(fmt_addr(socket_of(10), loopback6), "0000:0000:0000:0000:0000:0000:0000:0001");
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192;
    mapped[15] = 10;
    EXPECT_EQ(fmt_addr(socket_of(10), mapped), "0000:0000:0000:0000:0000:ffff:c000:000a");
    EXPECT_EQ(fmt_addr(socket_of(2), {}), "0.0.0.0");
    EXPECT_EQ(fmt_addr(socket_of(2), {127, 0, 0, 1}), "127.0.0.1");
    EXPECT_EQ(fmt_addr(socket_of(1), {10, 1, 2, 3, 9, 9}), "10.1.2.3");

    EXPECT_STREQ(export_family_name(2), "INET");
    EXPECT_STREQ(export_family_name(10), "INET6");
    EXPECT_STREQ(export_family_name(1), "?");
    EXPECT_STREQ(tcp_state_name(12), "NEW_SYN_RECV");
    EXPECT_STREQ(tcp_state_name(13), "?");
}

TEST(ExportFields, CommandLineMapping)
{
    const std::pair<std::string, std::string> cases[] = {
        {std::string("ls\0-l", 5), "ls -l"},
        {std::string("a\tb\x7f\x01", 5), "a b\\x7f\\x01"},
        {"\x1b[2J\rx", "\\x1b[2J x"},
        {"trailing   ", "trailing"},
        {std::string("x\0\0", 3), "x"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
        {"", ""},
    };
    for (const auto& [raw, text] : cases)
        EXPECT_EQ(export_cmdline_text(raw), text);
}

} // namespace

namespace {

using namespace orvik::linux;

TEST(Exports, ViewWithoutKernelPartsSaysNotCheckedNotClean)
{
    const orvik::linux::KernelView bare;
    EXPECT_EQ(format_pslist_csv(bare), "pid,ppid,tgid,uid,comm,cmdline\r\n");
    EXPECT_EQ(format_pslist_json(bare), "[]\n");
    EXPECT_EQ(format_malfind_csv(bare), "pid,comm,vm_start,vm_end,size,perms,severity,reason\r\n");
    EXPECT_EQ(format_malfind_json(bare), "[]\n");
    // Every counter is empty (null), and every check is named as not checked.
    const std::string not_checked = "av_edr;check_afinfo;check_creds;check_idt;check_modules;check_syscall;ebpf;"
                                    "entropy;hidden_modules;hidden_mounts;keyboard_notify;kprobes;malfind;psscan;"
                                    "tracepoints;tty_check";
    EXPECT_EQ(format_vavuvero_csv(bare), "malfind_total,malfind_high,psscan_hidden,syscall_hooked,idt_hooked,"
                                         "modules_asymmetric,damaged_slots,partial,not_checked,verdict,"
                                         "isf_mismatch,dump_caveats,banner_altered,kernel_not_started\r\n,,,,,,,,"
                                             + not_checked + ",incomplete,,,,\r\n");
    const nlohmann::json summary = nlohmann::json::parse(format_vavuvero_json(bare));
    for (const char* counter : {"damaged_slots", "idt_hooked", "malfind_high", "malfind_total", "modules_asymmetric",
                                "psscan_hidden", "syscall_hooked"})
        EXPECT_TRUE(summary[0][counter].is_null()) << counter;
    EXPECT_EQ(summary[0]["partial"], nlohmann::json::array());
    EXPECT_EQ(summary[0]["not_checked"].size(), 16u);
    // No table was walked: the CSV says so, the JSON is an empty list.
    for (const std::string& csv : {format_tcp_csv(bare), format_udp_csv(bare)})
        EXPECT_EQ(csv, "proto,state,family,local_ip,local_port,remote_ip,remote_port,sock_va\r\n"
                       "# (no sockets enumerated — likely missing tcp_hashinfo / udp_table symbol in the dump's "
                       "ISF)\r\n");
    EXPECT_EQ(format_tcp_json(bare), "[]\n");

    const IndicatorCollection collection = collect_indicators(bare);
    EXPECT_TRUE(collection.findings.empty());
    ASSERT_FALSE(collection.sources.empty());
    for (const IndicatorSourceStatus& source : collection.sources)
        EXPECT_EQ(source.outcome.state, SourceState::NotChecked) << source.name;
    const std::string txt = format_vavuvero_indicators_txt(bare);
    EXPECT_EQ(txt.find("checked: no normalized indicators"), std::string::npos);
    EXPECT_NE(txt.find("# unavailable: psscan — not checked: no dump layer or no symbols\n"), std::string::npos);
    EXPECT_EQ(format_vavuvero_indicators_json(bare), "[]\n");

    // The empty arrays are no all-clear: their coverage siblings say why.
    for (const std::string& text : {format_pslist_coverage_json(bare), format_tcp_coverage_json(bare),
                                     format_udp_coverage_json(bare), format_malfind_coverage_json(bare),
                                     format_vavuvero_indicators_coverage_json(bare)}) {
        const nlohmann::json coverage = nlohmann::json::parse(text);
        EXPECT_EQ(coverage["status"], "not checked") << text;
        EXPECT_FALSE(coverage["why"].empty()) << text;
    }
}

} // namespace
