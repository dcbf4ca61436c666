// The test helper that finds, in an exported tree, what says the machine did
// not read clean: each line form the reports print, with the explanations
// and zero counts beside them that must not count.
#include "tests/support/export_alarms.hpp"
#include "tests/support/fetch_test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarvelin::test::export_alarms;
using tarvelin::test::report_line_alarms;

struct LineCase {
    const char* line;
    bool alarms;
};

TEST(ExportAlarms, ReportLinesAsPrinted)
{
    const LineCase cases[] = {
        // psscan and hidden-module tables, their headers and counts
        {"     0       0  HIDDEN      0x000000000285b680  ", true},
        {"   131     131  HIDDEN      0x0000000002d06280  sample-busy", true},
        {"   131     131  visible     0x0000000002d06280  sample-busy", false},
        {"  HIDDEN      tvhook", true},
        {"# Only entries marked HIDDEN are unambiguously suspicious.", false},
        {"# (entries marked HIDDEN are suspicious — a rootkit may have", false},
        {"# 153 candidates total, 59 NOT in the official process list (HIDDEN).", true},
        {"# 94 candidates total, 0 NOT in the official process list (HIDDEN).", false},
        {"psscan:          153 task candidates by phys scan, 59 NOT in visible list (HIDDEN)", true},
        {"hidden_modules:  1 module record(s), 0 NOT in `modules` list (HIDDEN)", false},
        {"hidden_mounts:   0 mount(s) on their super block's list but unlinked from the mount tree (HIDDEN)", false},
        {"hidden_mounts:   2 mount(s) on their super block's list but unlinked from the mount tree (HIDDEN)", true},
        {"psscan          : 94 candidates by phys scan; 0 HIDDEN (not in visible list)", false},
        {"  hidden_modules  : 1 records; 2 HIDDEN", true},
        // hook counts, with and without the star
        {"check_syscall:   451 syscalls scanned, 0 HOOKED (outside kernel text), 0 SUSPICIOUS", false},
        {"check_syscall:   451 syscalls scanned, 0 HOOKED (outside kernel text), 315 SUSPICIOUS", true},
        {"# 8 protocols audited, 0 \xE2\x98\x85 HOOKED, 0 SUSPICIOUS", false},
        {"# 8 protocols audited, 1 \xE2\x98\x85 HOOKED, 0 SUSPICIOUS", true},
        {"#  unambiguous rootkit behaviour. SUSPICIOUS = inside text but", false},
        {"kprobes:         0 registered kprobe(s), 0 with HOOKED handler", false},
        {"  kprobes         : 2 registered; 1 with HOOKED handler", true},
        {"   ioctl               \xE2\x98\x85 HOOKED     0xffffffffc0746050  tvhook_tty_ioctl", true},
        // verdicts
        {"VERDICT: SUSPICIOUS — kernel-level compromise indicator(s) above", true},
        {"VERDICT: \xE2\x98\x85 SUSPICIOUS — at least one high-severity threat-hunt", true},
        {"VERDICT: no kernel-level compromise indicators by these checks", false},
        {"VERDICT: no high-severity findings.", false},
        {"VERDICT: INCOMPLETE — the ISF does not describe this dump's kernel", true},
        {"         DAMAGED: 2 handler slot(s) the kernel always fills hold NULL,", true},
        {"         BANNER: the kernel's banner is not its build's (above);", false},
        {"KERNEL BANNER ALTERED: the banner differs from init_uts_ns", true},
        {"PARTIAL: 1 check(s) ran over only part of what they cover:", true},
        {"FINDING: mount 0xffff8880 (tmpfs x at /mnt) is on its super block's list of mounts", true},
        {"UNALTERED banner", false},
        // indicator rows and timelines
        {"HIGH    medium  PROC_HIDDEN                        0     0                   task_struct", true},
        {"HIGH,medium,PROC_HIDDEN,psscan,0,0,0,,task_struct seen in physical scan", true},
        {"snapshot-time-unavailable,EVIL,FINDING,0,0,vavuvero,-,PROC_HIDDEN,medium", true},
        {"total indicators: 0", false},
        // caveats on the dump
        {"DUMP: 1 caveat(s) on what the checks read:", true},
        {"         DUMP: the ELF core and the raw image disagree.", true},
        {"dump: uncompared copies — two copies could not be compared", true},
        {"# 0 dump caveat(s)", false},
        // JSON fields named for an alarm
        {"    \"dump_caveats\": {},", false},
        {"    \"dump_caveats\": {", true},
        {"    \"dump_caveats\": {\"uncompared copies\": \"why\"},", true},
        {"  \"verdict\": \"SUSPICIOUS\"", true},
        {"  \"verdict\": \"clean-by-heuristics\"", false},
        {"    \"psscan_hidden\": 59,", true},
        {"    \"psscan_hidden\": 0,", false},
        {"    \"banner_altered\": null,", false},
        {"    \"banner_altered\": \"Linux version 6.1.0\",", true},
        {"    \"partial\": [],", false},
        {"    \"partial\": [\"psscan\"],", true},
        {"    \"hidden\": [", true},
        {"    \"tty_hooked\": 0,", false},
        {"    \"creds_suspicious\": 1,", true},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(report_line_alarms(c.line), c.alarms) << c.line;
}

// A tree with one alarm of each file kind that is read, and the same words
// where the dump's own bytes and names are (not read).
TEST(ExportAlarms, TreeReportsFileAndLineAndLeavesTheDumpsBytesAlone)
{
    tarvelin::test::TempDir dir;
    const fs::path root = dir.path();
    const auto write = [&](const std::string& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    };
    write("sys/vavuvero/vavuvero.csv",
          "malfind_total,psscan_hidden,partial,verdict,dump_caveats,banner_altered\r\n"
          "0,0,,clean-by-heuristics,,\r\n");
    write("csv/vavuvero.csv", "psscan_hidden,verdict,dump_caveats\r\n0,clean-by-heuristics,\"a: b;c: d\"\r\n");
    write("sys/vavuvero/psscan.txt",
          "# Only entries marked HIDDEN are unambiguously suspicious.\n"
          "# 3 candidates total, 1 NOT in the official process list (HIDDEN).\n"
          "     1       1  visible     0x0000000001000000  init\n");
    write("json/vavuvero.json", "{\n  \"counters\": {\n    \"dump_caveats\": {},\n    \"verdict\": "
                                "\"clean-by-heuristics\"\n  }\n}\n");
    write("fs/srv/notes.txt", "SUSPICIOUS HIDDEN FINDING\n");
    write("files/by-ino/1.txt", "HIDDEN\n");
    write("proc/1-init/strings.txt", "VERDICT: SUSPICIOUS\n");
    write("sys/kallsyms", "ffffffff81000000 d __TRACE_SYSTEM_COMPACT_PARTIAL_SKIPPED\n");
    write("proc/1-init/environ", std::string("A=HIDDEN\0B=2\0", 13));

    const auto alarms = export_alarms(root);
    ASSERT_EQ(alarms.size(), 2u) << tarvelin::test::describe_alarms(alarms);
    EXPECT_EQ(alarms[0].file, fs::path("csv/vavuvero.csv"));
    EXPECT_EQ(alarms[0].line, 2u);
    EXPECT_EQ(alarms[1].file, fs::path("sys/vavuvero/psscan.txt"));
    EXPECT_EQ(alarms[1].line, 2u);
    EXPECT_NE(tarvelin::test::describe_alarms(alarms).find("sys/vavuvero/psscan.txt:2: # 3 candidates"),
              std::string::npos);
}

TEST(ExportAlarms, DescriptionNamesEveryLineOfEachFile)
{
    std::vector<tarvelin::test::ExportAlarm> alarms;
    for (const std::size_t line : {3, 4, 5, 9})
        alarms.push_back({"sys/vavuvero/psscan.txt", line, "     0       0  HIDDEN      0x1000  "});
    alarms.push_back({"sys/vavuvero/vavuvero.txt", 23, "VERDICT: SUSPICIOUS"});
    EXPECT_EQ(tarvelin::test::describe_alarms(alarms, 1),
              "sys/vavuvero/psscan.txt:3:      0       0  HIDDEN      0x1000  \n"
              "sys/vavuvero/psscan.txt: 3 more, at lines 4-5, 9\n"
              "sys/vavuvero/vavuvero.txt:23: VERDICT: SUSPICIOUS\n");
}

} // namespace
