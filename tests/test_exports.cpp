// What the flat exports share: the one JSON writer's exact text,
// socket address text, family names and the command-line mapping that the
// CSV and JSON process lists share.

#include "base/json_text.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/report/json_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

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
        {"\x1b\x7f", "\"\\u001b\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"x\xff", "\"x\xef\xbf\xbd\""},
        // A broken sequence is one U+FFFD, and its breaking byte starts the next.
        {"\xc3(", "\"\xef\xbf\xbd(\""},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(dump_json(json(text)), quoted + "\n");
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
                                         "isf_mismatch,dump_caveats,banner_altered\r\n,,,,,,0,," +
                                             not_checked + ",incomplete,,,\r\n");
    const nlohmann::json summary = nlohmann::json::parse(format_vavuvero_json(bare));
    for (const char* counter :
         {"idt_hooked", "malfind_high", "malfind_total", "modules_asymmetric", "psscan_hidden", "syscall_hooked"})
        EXPECT_TRUE(summary[0][counter].is_null()) << counter;
    EXPECT_EQ(summary[0]["damaged_slots"], 0);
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
}

} // namespace
