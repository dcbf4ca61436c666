// The timeline files and summary rendered from hand-made timelines: the
// fixed header, the clock and not-checked lines, domain filtering, the CSV
// dialect, the high-signal rules and limits, and the files' places in the
// tree (all rendering the one timeline the Engine builds once).

#include "linux/report/timeline.hpp"
#include "linux/report/timeline_files.hpp"
#include "linux/report/timeline_summary.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/top_level_tree.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

TimelineEvent row(std::string type, std::string source, std::string summary, std::string key = "1|x")
{
    TimelineEvent r;
    r.key = std::move(key);
    r.time = "2026-12-14 13:58:55 UTC";
    r.type = std::move(type);
    r.source = std::move(source);
    r.action = "EVENT";
    r.actor = "kernel";
    r.summary = std::move(summary);
    return r;
}

Timeline checked_timeline(std::vector<TimelineEvent> rows)
{
    Timeline t;
    t.events = std::move(rows);
    for (const char* name : {"proc", "dmesg", "crash", "shell", "fs", "ebpf", "netstat", "vavuvero"})
        t.sources.push_back({name, "checked: test", 0});
    t.boot_epoch.known = true;
    t.boot_epoch.seconds = 1'797'256'726;
    t.boot_epoch.nanoseconds = 300'000'000;
    return t;
}

const char* const kFixedHead =
    "# Dated rows are sorted into ONE absolute-UTC stream. Boot-relative\n"
    "# events (process starts, dmesg, eBPF) are anchored via the kernel\n"
    "# timekeeper and tagged '(boot+N.Ms)'; if the boot epoch can't be\n"
    "# derived they instead lead as a 'boot+N.Ms' block before the UTC rows.\n"
    "# 'snapshot-time-unavailable' rows (current sockets / VavuVero) have no\n"
    "# recoverable timestamp and trail at the very end — current state, not\n"
    "# history.\n";
const char* const kTableHead =
    "# time                                        type   action    pid     uid   source      actor                  "
    "object            conf     summary\n"
    "# ------------------------------------------+------+---------+-------+-----+-----------+----------------------+"
    "-----------------+--------+--------\n";

} // namespace

TEST(TimelineFiles, EmptyTimelineTextAndCsv)
{
    const Timeline t = checked_timeline({});
    EXPECT_EQ(render_timeline_txt(t, {}, "/forensic/timeline/process.txt", "", "process"),
              std::string("# /forensic/timeline/process.txt - normalized forensic timeline\n") + kFixedHead +
                  "# boot epoch: 2026-12-14 13:58:46 UTC (+300000000 ns), from the kernel timekeeper\n"
                  "# 0 events total.\n#\n" +
                  kTableHead);
    EXPECT_EQ(render_timeline_csv({}), "time,type,action,pid,uid,source,actor,object,confidence,summary\r\n");
}

TEST(TimelineFiles, RowsColumnsQuotingAndNotCheckedSources)
{
    TimelineEvent quoted = row("KERN", "dmesg", "a, \"b\"\r\nforged row");
    quoted.pid = 12;
    quoted.uid = 1000;
    quoted.object.clear();
    quoted.confidence = "high";
    Timeline t = checked_timeline({quoted});
    t.sources[5].state = "unavailable: eBPF program table not readable";
    t.sources[2].state = "partial: 0 crash rows; /var/log/messages: unavailable: no cached pages";
    t.boot_epoch = {};
    t.boot_epoch_problem = "tk_core symbol not found";

    const std::string text = render_timeline_txt(t, t.events, "/forensic/timeline/kernel.txt", "", "kernel");
    EXPECT_NE(text.find("# boot epoch: unknown (tk_core symbol not found); kernel times are shown boot-relative\n"
                        "# partly checked: crash: partial: 0 crash rows; /var/log/messages: unavailable: no cached "
                        "pages\n"
                        "# not checked: ebpf: unavailable: eBPF program table not readable\n# 1 events total.\n"),
              std::string::npos)
        << text;
    // Control bytes cannot break the one-row-per-line table; an empty
    // object shows "-".
    EXPECT_NE(text.find("\n  2026-12-14 13:58:55 UTC                     KERN   EVENT         12  1000  dmesg       "
                        "kernel                  -                 high     a, \"b\"\\x0d\\x0aforged row\n"),
              std::string::npos)
        << text;
    // A source of another domain is not named in a domain's file.
    EXPECT_EQ(render_timeline_txt(t, {}, "/forensic/timeline/shell.txt", "", "shell").find("not checked"),
              std::string::npos);

    EXPECT_EQ(render_timeline_csv(t.events), "time,type,action,pid,uid,source,actor,object,confidence,summary\r\n"
                                             "2026-12-14 13:58:55 UTC,KERN,EVENT,12,1000,dmesg,kernel,,high,"
                                             "\"a, \"\"b\"\"\r\nforged row\"\r\n");
}

TEST(TimelineFiles, DomainsSelectByTypeAndTheTreeServesOneTimeline)
{
    SyntheticKernel k;
    auto engine = k.make_engine();
    // The Engine's timeline, made by hand before any file asks for it.
    engine->shared_lists.get<Timeline>([] {
        Timeline t = checked_timeline({row("PROC", "proc", "process started: a", "1|a"),
                                       row("FILE", "fs", "modified /etc/passwd", "1|b"),
                                       row("NET", "netstat", "tcp", "2|net-00000000"),
                                       row("EVIL", "vavuvero", "HIGH: x", "2|vavuvero-00000000")});
        return t;
    });
    engine->root = orvik::vfs::build_top_level_tree(*engine);
    auto read = [&](const std::string& path) {
        const auto node = orvik::vfs::resolve(engine->root, path);
        if (!node)
            return std::string("<missing>");
        std::string out(node->size(), '\0');
        out.resize(node->read(0, out.data(), out.size()));
        return out;
    };
    auto csv_rows = [&](const std::string& path) {
        const std::string csv = read(path);
        return std::count(csv.begin(), csv.end(), '\n') - 1;
    };
    struct Case {
        const char* domain;
        long rows;
        const char* note;
    };
    const std::vector<Case> cases = {
        {"all", 4, "# All normalized domains merged together.\n"},
        {"process", 1, nullptr},
        {"network", 1, "# Network rows are current socket-state snapshots; creation times are unavailable.\n"},
        {"shell", 0, nullptr},
        {"kernel", 0, nullptr},
        {"vavuvero", 1, "# VavuVero rows are snapshot indicators promoted from /sys/vavuvero/indicators.txt.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string base = std::string("/forensic/timeline/") + c.domain;
        EXPECT_EQ(csv_rows(base + ".csv"), c.rows);
        const std::string text = read(base + ".txt");
        EXPECT_NE(text.find(fmt::format("# {} events total.", c.rows)), std::string::npos);
        const std::string after_head = c.note ? c.note : "# boot epoch: ";
        EXPECT_NE(text.find(kFixedHead + after_head), std::string::npos) << text;
        if (std::string(c.domain) != "all") {
            EXPECT_EQ(read(std::string("/csv/timeline_") + c.domain + ".csv"), read(base + ".csv"));
        }
    }
    EXPECT_EQ(read("/csv/timeline_all.csv"), "<missing>");
    EXPECT_EQ(csv_rows("/forensic/timeline.csv"), 4);
    EXPECT_EQ(read("/csv/timeline.csv"), read("/forensic/timeline.csv"));
    EXPECT_NE(read("/forensic/timeline.txt")
                  .find("# Legacy merged view; split domains live under /forensic/timeline/.\n"),
              std::string::npos);
    EXPECT_NE(read("/forensic/timeline_summary.txt").find("events total: 4\n"), std::string::npos);

    // Unknown or differently spelt domains match nothing.
    for (const char* domain : {"PROC", "file", ""})
        EXPECT_FALSE(timeline_domain_match(row("PROC", "proc", ""), domain)) << domain;
}

TEST(TimelineSummary, EmptyTimeline)
{
    Timeline t = checked_timeline({});
    const std::string text = render_timeline_summary(t);
    EXPECT_EQ(text.rfind("# /forensic/timeline_summary.txt - high-signal timeline overview\n", 0), 0u);
    EXPECT_NE(text.find("\n\nevents total: 0\nsource counts:\n  proc     0\n  dmesg    0\n  crash    0\n"
                        "  journal  0\n  shell    0\n  ebpf     0\n  netstat  0\n  vavuvero 0\n"
                        "domain counts:\n  PROC     0\n  NET      0\n  SHELL    0\n  KERN     0\n  EVIL     0\n"
                        "source states:\n  proc     checked: test\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("first event:"), std::string::npos);
    EXPECT_NE(text.find("[high-signal recovered events]\n"
                        "checked recovered timeline rows: no high-signal keyword rows matched.\n"),
              std::string::npos);
    EXPECT_NE(text.find("[shell commands with timestamps]\nunavailable/unchecked: no timestamped shell-history "
                        "rows were recovered into the timeline.\n"),
              std::string::npos);
    EXPECT_NE(text.find("[vavuvero indicators]\nchecked recovered indicators: no HIGH/MEDIUM VavuVero indicators "
                        "were promoted into the timeline.\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n[notes]\n- Boot-relative events"), std::string::npos);

    // An indicator source that did not run is not reported as clean.
    t.sources.back().state = "unavailable: not collected";
    const std::string unchecked = render_timeline_summary(t);
    EXPECT_NE(unchecked.find("[vavuvero indicators]\nnot checked: the indicator collection did not run "
                             "(unavailable: not collected).\n"),
              std::string::npos)
        << unchecked;
    EXPECT_EQ(unchecked.find("checked recovered indicators"), std::string::npos);
}

TEST(TimelineSummary, HighSignalRulesAndLimits)
{
    struct Case {
        const char* summary;
        const char* actor;
        const char* type;
        bool high;
    };
    const std::vector<Case> cases = {
        {"Failed password for root", "kernel", "KERN", true},
        {"ls", "pid=10 uid=0 bash", "SHELL", false},
        {"su root", "kernel", "SHELL", true},
        {"whoami; su", "kernel", "SHELL", false},
        {"x", "pid=1 uid=0 /usr/sbin/SSHd", "PROC", true},
        {"nothing to see", "-", "EVIL", true},
    };
    for (const Case& c : cases) {
        TimelineEvent r = row(c.type, "shell", c.summary);
        r.actor = c.actor;
        EXPECT_EQ(timeline_high_signal(r), c.high) << c.summary << " / " << c.actor;
    }

    for (const std::size_t n : {100u, 150u}) {
        std::vector<TimelineEvent> rows;
        for (std::size_t i = 0; i < n; ++i)
            rows.push_back(row("KERN", "dmesg", fmt::format("error {}", i)));
        const std::string text = render_timeline_summary(checked_timeline(rows));
        EXPECT_NE(text.find("error 99\n... output limited to first 100 high-signal rows; see timeline.txt for all "
                            "events.\n"),
                  std::string::npos)
            << n;
        EXPECT_EQ(text.find("error 100\n"), std::string::npos);
    }

    std::vector<TimelineEvent> rows;
    TimelineEvent file = row("FILE", "fs", "modified /etc/hosts");
    rows.push_back(file);
    TimelineEvent indicator = row("EVIL", "vavuvero", "HIGH: hidden task");
    indicator.pid = 5;
    indicator.object = "hidden_task";
    indicator.confidence = "high";
    rows.push_back(indicator);
    const std::string text = render_timeline_summary(checked_timeline(rows));
    EXPECT_NE(text.find("events total: 2\n"), std::string::npos);
    EXPECT_NE(text.find("first event: 2026-12-14 13:58:55 UTC [fs] kernel modified /etc/hosts\n"
                        "last event:  2026-12-14 13:58:55 UTC [vavuvero] kernel HIGH: hidden task\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[vavuvero indicators]\n2026-12-14 13:58:55 UTC  high     pid=5 uid=0  hidden_task  HIGH: "
                        "hidden task\n"),
              std::string::npos)
        << text;
}
