// Crash and journal reports on the real guests: guest-c's segfault and sysrq
// call trace are found in the kernel log, its cached /var/log/messages is
// found and scanned; guest-a's reports state each source and say
// "unavailable" for journal files it does not hold.

#include "linux/logs/crash_journal_crash.hpp"
#include "linux/logs/crash_journal_journal.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tarvelin::test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<orvik::Engine> open_engine(const std::string& guest)
{
    if (!corpus_dir())
        return nullptr;
    const auto dir = corpus_guest_dir(guest);
    if (!dir || !fs::exists(*dir / (guest + ".raw")))
        return nullptr;
    orvik::Engine::Options options;
    options.dump = *dir / (guest + ".raw");
    options.symbols = corpus_isf();
    return orvik::Engine::create(options);
}

} // namespace

TEST(LogsCorpus, GuestCSegfaultSysrqTraceAndCachedMessages)
{
    const auto engine = open_engine("guest-c");
    if (!engine)
        GTEST_SKIP() << "guest-c is not materialised";
    const fs::path truth = *corpus_guest_dir("guest-c") / "truth";
    std::string segv_kmsg;
    for (const std::string& line : read_lines(truth / "kmsg.txt"))
        if (line.find("segfault at") != std::string::npos && line.find(';') != std::string::npos)
            segv_kmsg = line.substr(line.find(';') + 1);
    ASSERT_FALSE(segv_kmsg.empty());

    const std::string summary = read_node(orvik::vfs::resolve(engine->root, "/sys/crash/summary.txt"));
    EXPECT_NE(summary.find("/sys/dmesg: checked: dmesg recovered and scanned\n"), std::string::npos) << summary;

    const std::string events = read_node(orvik::vfs::resolve(engine->root, "/sys/crash/events.txt"));
    bool segv_in_dmesg = false;
    for (std::size_t at = events.find(segv_kmsg); at != std::string::npos; at = events.find(segv_kmsg, at + 1)) {
        const std::string row = events.substr(events.rfind('\n', at) + 1, at - events.rfind('\n', at) - 1);
        if (row.rfind("MEDIUM   /sys/dmesg", 0) == 0 && row.find("resource-or-io") != std::string::npos)
            segv_in_dmesg = true;
    }
    EXPECT_TRUE(segv_in_dmesg) << events;

    const std::string traces = read_node(orvik::vfs::resolve(engine->root, "/sys/crash/call_traces.txt"));
    EXPECT_NE(traces.find("## block 1\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find("Call Trace:"), std::string::npos);
    EXPECT_NE(traces.find("write_sysrq_trigger"), std::string::npos);

    // The cached syslog file is a candidate and is listed with its lines.
    const std::string index = read_node(orvik::vfs::resolve(engine->root, "/sys/journal/index.txt"));
    EXPECT_NE(index.find("/var/log/messages\n"), std::string::npos) << index;
    EXPECT_NE(summary.find("/var/log/messages: "), std::string::npos) << summary;
    const std::string text_logs = read_node(orvik::vfs::resolve(engine->root, "/sys/journal/text_logs.txt"));
    EXPECT_NE(text_logs.find("## /var/log/messages\n"), std::string::npos) << text_logs.substr(0, 2000);
    EXPECT_NE(text_logs.find("syslogd started"), std::string::npos) << text_logs.substr(0, 2000);
}

TEST(LogsCorpus, GuestAStatesSourcesAndJournaldUnavailable)
{
    const auto engine = open_engine("guest-a");
    if (!engine)
        GTEST_SKIP() << "guest-a is not materialised";
    const std::string summary = read_node(orvik::vfs::resolve(engine->root, "/sys/crash/summary.txt"));
    EXPECT_EQ(summary.rfind("# /sys/crash/summary.txt - crash and failure evidence triage\n", 0), 0u);
    EXPECT_NE(summary.find("\n\n/sys/dmesg: checked: dmesg recovered and scanned\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nresult: "), std::string::npos);
    EXPECT_NE(summary.find("# filesystem consistency evidence\nstate: unverified\n"), std::string::npos);
    EXPECT_NE(summary.find("journal_replay: unavailable:"), std::string::npos);

    const std::string journald = read_node(orvik::vfs::resolve(engine->root, "/sys/journal/journald.txt"));
    EXPECT_NE(journald.find("unavailable: journald file not present in recovered page cache\n"), std::string::npos)
        << journald;
    EXPECT_EQ(journald.find("no events"), std::string::npos);
}
