// Crash and journal evidence on synthetic sources: path rules, candidate
// order and deduplication, the line splitter, the category scan, the report
// texts for each source state, and the journald field scanner.

#include "linux/logs/crash_journal_crash.hpp"
#include "linux/logs/crash_journal_journal.hpp"
#include "linux/logs/crash_journal_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace orvik::linux;

namespace {

SourceText dmesg_of(const std::string& text) { return make_dmesg_source(text); }

SourceText text_log(const std::string& name, const std::string& state, const std::string& text)
{
    return {name, state, text, !text.empty()};
}

LogCandidate candidate(const std::string& path, std::uint64_t size, std::uint64_t seen_pages)
{
    LogCandidate c;
    c.inode.path = path;
    c.inode.ino = 7;
    c.kind = "text-log";
    c.size = size;
    c.cached_bytes = seen_pages * 4096;
    c.state = "checked: cached file content complete";
    return c;
}

} // namespace

TEST(LogSources, PathRules)
{
    EXPECT_EQ(normalise_log_path("/ROOT/var/log/syslog"), "/var/log/syslog");
    EXPECT_EQ(normalise_log_path("/root/run/log/journal/x/a.journal"), "/run/log/journal/x/a.journal");
    EXPECT_EQ(normalise_log_path("/root/var/logs/x"), "/root/var/logs/x");
    EXPECT_EQ(classify_log_path("/ROOT/var/log/syslog"), "text-log");
    EXPECT_EQ(classify_log_path("/root/var/logs/x"), "");
    EXPECT_EQ(classify_log_path("/var/log/Syslog.1"), "text-log");
    EXPECT_EQ(classify_log_path("/var/log/syslog.2.gz"), "text-log");
    EXPECT_EQ(classify_log_path("/var/log/kern.log1"), "");
    EXPECT_EQ(classify_log_path("/var/log/messages"), "text-log");
    EXPECT_EQ(classify_log_path("/var/log/journal/abc/system.journal"), "journald-binary");
    EXPECT_EQ(classify_log_path("/run/log/journal/abc/user-1000.journal"), "journald-binary");
    EXPECT_EQ(classify_log_path("/var/log/journal/abc/system.journal~"), "");
}

TEST(LogSources, CandidatesAreDeduplicatedOnPathAndInodeAndSortedByKindThenPath)
{
    std::vector<CachedInode> inodes(5);
    inodes[0].path = "/var/log/syslog";
    inodes[0].ino = 3;
    inodes[1].path = "/var/log/syslog"; // same pair: dropped
    inodes[1].ino = 3;
    inodes[2].path = "/root/var/log/syslog"; // same inode, other path: kept
    inodes[2].ino = 3;
    inodes[3].path = "/var/log/journal/m/system.journal";
    inodes[3].ino = 9;
    inodes[4].path = ""; // no path: skipped
    int measured = 0;
    const auto out = build_log_candidates(inodes, [&](const CachedInode&) {
        ++measured;
        RecoveredFileStats s;
        s.logical_size = 5000;
        s.seen_pages = 2;
        s.cached_pages = 2;
        return s;
    });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(measured, 3);
    EXPECT_EQ(out[0].kind, "journald-binary");
    EXPECT_EQ(out[1].inode.path, "/root/var/log/syslog");
    EXPECT_EQ(out[2].inode.path, "/var/log/syslog");
    EXPECT_EQ(out[2].cached_bytes, 8192u);
    EXPECT_EQ(out[2].size, 5000u);
    EXPECT_EQ(out[2].state.rfind("partial:", 0), 0u) << out[2].state;
}

TEST(LogSources, SplitLinesLimited)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split_lines_limited(""), V{});
    EXPECT_EQ(split_lines_limited("\n"), V{""});
    EXPECT_EQ(split_lines_limited("a\n\nb\n"), (V{"a", "", "b"}));
    EXPECT_EQ(split_lines_limited("a\r\nb"), (V{"a", "b"}));
    const auto cut = split_lines_limited(std::string(5000, 'x') + "\r\n");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 4096u);
}

TEST(LogSources, FilteredBytesAndSourceStates)
{
    const std::uint8_t bytes[] = {'a', 0, 0, 'b', 0x01, '\t', '\r', '\n', 0xff};
    EXPECT_EQ(filter_log_bytes(bytes, sizeof bytes), "ab.\t\r\n.");
    // A text log's lines are shown: zero bytes dropped, the CR of a CR LF
    // end gone, every other control byte and byte that is no UTF-8 escaped.
    const std::string log = std::string("host x: \x1b[2Kup\0\r\nover\rwrite \xff\\\n", 31);
    EXPECT_EQ(shown_log_text(reinterpret_cast<const std::uint8_t*>(log.data()), log.size()),
              "host x: \\x1b[2Kup\nover\\x0dwrite \\xff\\\\\n");

    EXPECT_EQ(dmesg_of("").state, "unavailable: dmesg recovered as empty output");
    const std::string diag = "; dmesg: " + std::string(300, 'z') + "\n";
    const SourceText failed = dmesg_of(diag);
    EXPECT_FALSE(failed.readable);
    EXPECT_EQ(failed.state, "unavailable: " + diag.substr(2, 160));
    EXPECT_TRUE(dmesg_of("[    1.000000] <6>x\n").readable);

    // The size cap: exactly 8 MiB is read, one byte more is only listed.
    EXPECT_TRUE(make_text_log_source(candidate("/var/log/syslog", 8388608, 2048), "x").readable);
    const SourceText big = make_text_log_source(candidate("/var/log/syslog", 8388609, 2049), "");
    EXPECT_FALSE(big.readable);
    EXPECT_EQ(big.state, "partial: text log candidate is 8388609 bytes; v1 reader caps eager recovery at 8388608 bytes");
    EXPECT_EQ(make_text_log_source(candidate("/var/log/syslog", 100, 0), "").state,
              "unavailable: text log inode found, but no cached content pages");
    EXPECT_EQ(make_text_log_source(candidate("/var/log/syslog", 100, 1), "").state,
              "unavailable: text log content recovered as empty");
}

TEST(CrashScan, CategoriesExclusionsAndTimes)
{
    const SourceText dmesg = dmesg_of("[    5.856720] <6>tv-segv[158]: segfault at 7e57 ip 0\n"
                                      "[   10.000001] <0>Kernel panic - not syncing: Fatal exception\n"
                                      "[   11.000000] <4>Oops: 0002 Call Trace:\n"
                                      "[   12.000000] <4>client bug: kernel BUG at x\n"
                                      "[   13.000000] <6>nothing here\n"
                                      "[   14.000000] <4>kernel panic detection skipped: oops:\n"
                                      "[   15.000000] <3>EXT4-fs error (device sda1)\n"
                                      "[   16.000000] <3>INFO: task x blocked for more than 120 seconds\n");
    const auto events = scan_crash_events(dmesg);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].category, "resource-or-io");
    EXPECT_EQ(events[0].severity, "MEDIUM");
    EXPECT_EQ(events[0].time, "[    5.856720]");
    EXPECT_EQ(events[1].category, "kernel-panic");
    EXPECT_EQ(events[1].severity, "CRITICAL");
    EXPECT_EQ(events[2].category, "kernel-oops");
    EXPECT_EQ(events[3].category, "filesystem-or-journal");
    EXPECT_EQ(events[4].category, "lockup-or-hung-task");
    EXPECT_EQ(events[4].source, "/sys/dmesg");

    const auto syslog = scan_crash_events(text_log("/var/log/messages", "checked: x", "Out of memory: Killed process 1234\n"));
    ASSERT_EQ(syslog.size(), 1u);
    EXPECT_EQ(syslog[0].time, "");
    const std::string table = render_crash_events(assemble_crash_evidence(dmesg_of("[ 1.0] <6>ok\n"),
                                                                          {text_log("/var/log/messages", "checked: x", "Out of memory: Killed process 1234\n")}));
    EXPECT_NE(table.find("MEDIUM   /var/log/messages  -                resource-or-io           Out of memory"), std::string::npos)
        << table;
}

TEST(CrashReports, ResultLineFollowsSourceStates)
{
    const SourceText clean = dmesg_of("[    1.000000] <6>fine\n");
    const SourceText broken = dmesg_of("; dmesg: no prb symbol\n");
    struct Case {
        SourceText dmesg;
        std::vector<SourceText> logs;
        std::string result;
    };
    const Case cases[] = {
        {clean, {}, "result: checked: no matching crash pattern found in recovered sources\n"},
        {broken, {}, "result: unavailable: no recoverable crash/log source could be checked\n"},
        {clean,
         {text_log("/var/log/syslog", "partial: missing cached pages; sparse zero-filled gaps are synthetic", "a\n")},
         "result: partial: no matching crash pattern found in recovered portions; missing gaps were not checked\n"},
        {clean,
         {text_log("/var/log/syslog", "partial: missing cached pages; sparse zero-filled gaps are synthetic",
                   "segfault\n")},
         "result: partial: 1 crash/failure event(s) matched in recovered portions\n"
         "severity_counts: critical=0 high=0 medium=1\n"},
        {dmesg_of("[ 1.0] <0>Kernel panic - not syncing: x\n[ 2.0] <4>Call Trace:\n"), {},
         "result: checked: 2 crash/failure event(s) matched\nseverity_counts: critical=1 high=1 medium=0\n"},
    };
    for (const Case& c : cases) {
        const CrashEvidence evidence = assemble_crash_evidence(c.dmesg, c.logs);
        const std::string summary = render_crash_summary(evidence, "CONSISTENCY\n");
        EXPECT_NE(summary.find("\n\n" + c.result + "\nCONSISTENCY\n"), std::string::npos) << summary;
        if (c.logs.empty()) {
            EXPECT_NE(summary.find("/sys/journal/text_logs.txt: unavailable: no cached syslog-style text log "
                                   "candidates found\n"),
                      std::string::npos);
        }
    }
    const std::string events = render_crash_events(assemble_crash_evidence(broken, {}));
    const std::string tail = "\n\nunavailable: no recoverable crash/log source could be checked\n";
    ASSERT_GE(events.size(), tail.size());
    EXPECT_EQ(events.substr(events.size() - tail.size()), tail);
}

TEST(CrashReports, CallTraceBlocks)
{
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += i == 0 ? "Call Trace:\n" : i == 3 ? "BUG: x\n" : "l" + std::to_string(i) + "\n";
    const std::string out = render_crash_call_traces(dmesg_of("[ 0.1] <4>" + text));
    // Block 1: lines 0..17; block 2: lines 0..20.
    const auto b1 = out.find("## block 1\n");
    const auto b2 = out.find("## block 2\n");
    ASSERT_NE(b1, std::string::npos);
    ASSERT_NE(b2, std::string::npos);
    const std::string first = out.substr(b1, b2 - b1);
    EXPECT_NE(first.find("l17\n\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("l18"), std::string::npos);
    EXPECT_NE(out.find("l20\n\n", b2), std::string::npos);
    EXPECT_EQ(out.find("## block 3"), std::string::npos);

    EXPECT_NE(render_crash_call_traces(dmesg_of("; nope\n"))
                  .find("unavailable: dmesg could not be recovered, so call traces could not be checked\n"),
              std::string::npos);
    EXPECT_NE(render_crash_call_traces(dmesg_of("[ 0.1] <6>fine\n"))
                  .find("checked: no panic/oops/call-trace block found in recovered dmesg\n"),
              std::string::npos);
}

TEST(CrashReports, ConsistencyBlock)
{
    const std::string with = render_consistency({"xfs", "ext4"}, true, false);
    EXPECT_NE(with.find("filesystems: ext4 xfs\n"), std::string::npos);
    EXPECT_NE(with.find("journal_worker_tasks: jbd2=observed btrfs=not-observed\n"), std::string::npos);
    EXPECT_NE(render_consistency({}, false, false).find("filesystems: unavailable: no ext4/xfs/btrfs"),
              std::string::npos);
}

TEST(JournalReports, TextLogListingCapAndEmptyLines)
{
    std::string exact, over;
    for (int i = 0; i < 2000; ++i)
        exact += "line\n\n";
    over = exact + "extra\n";
    const std::string full = render_journal_text_logs({text_log("/var/log/syslog", "checked: x", exact)});
    EXPECT_EQ(full.find("; truncated"), std::string::npos);
    const std::string cut = render_journal_text_logs({text_log("/var/log/syslog", "checked: x", over)});
    EXPECT_NE(cut.find("line\n; truncated: first 2000 non-empty lines shown from this recovered log\n\n"),
              std::string::npos);
    EXPECT_EQ(cut.find("extra"), std::string::npos);
    EXPECT_NE(render_journal_text_logs({text_log("/var/log/syslog", "checked: x", "\n\n\n")})
                  .find("## /var/log/syslog\nchecked: x\n\n"),
              std::string::npos);
    EXPECT_NE(render_journal_text_logs({}).find("unavailable: no cached syslog-style text log candidates found\n"),
              std::string::npos);
}

TEST(JournalReports, IndexRowsAndSignatureLine)
{
    LogCandidate c = candidate("/root/var/log/syslog", 10, 1);
    c.stats.logical_size = 10;
    const std::string index = render_journal_index({c}, "");
    EXPECT_NE(index.find(" ?        "), std::string::npos) << index;
    EXPECT_NE(index.find(" /var/log/syslog\n"), std::string::npos);
    EXPECT_NE(render_journal_index({}, "").find("unavailable: no cached syslog/journald/filesystem-journal"),
              std::string::npos);

    RecoveredFile f;
    f.data.assign(4096, 0);
    std::memcpy(f.data.data(), "LPKSHHRH", 8);
    f.stats.logical_size = 4096;
    f.stats.expected_pages = f.stats.cached_pages = f.stats.seen_pages = f.stats.copied_pages = 1;
    f.stats.copied_bytes = 4096;
    f.stats.checked = true;
    EXPECT_EQ(journal_signature_line(f), "format: checked: systemd journal header signature found\n");
    f.stats.unreadable_ranges.push_back({0, 4096});
    EXPECT_EQ(journal_signature_line(f).rfind("format: unavailable:", 0), 0u);
    f.stats.unreadable_ranges.clear();
    f.data[0] = 'X'; // a corrupt header
    EXPECT_EQ(journal_signature_line(f).rfind("format: partial: recovered header bytes", 0), 0u);
    f.data[0] = 'L';
    f.stats.missing_pages = 1;
    f.stats.missing_ranges.push_back({4096, 4096});
    EXPECT_EQ(journal_signature_line(f),
              "format: partial: systemd journal header signature found, but the recovered file has gaps\n");
}

TEST(JournalReports, PrintableFields)
{
    std::string run(600, 'a');
    run.replace(550, 8, "MESSAGE=");
    EXPECT_EQ(printable_journal_fields(run), "MESSAGE=" + std::string(42, 'a') + "\n");
    EXPECT_EQ(printable_journal_fields("xyzMESSAGE=hi _PID=1\nshort\n"), "MESSAGE=hi _PID=1\n");
    const std::string long_run = "_COMM=" + std::string(300, 'c');
    EXPECT_EQ(printable_journal_fields(long_run), long_run.substr(0, 180) + "...\n");

    std::string many;
    for (int i = 0; i < 50; ++i)
        many += "MESSAGE=n" + std::to_string(i) + "\nMESSAGE=n0\n";
    const std::string out = printable_journal_fields(many);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
    EXPECT_EQ(out.find("MESSAGE=n40\n"), std::string::npos);
}
