// The aggregate views of the threat-hunting checks, rendered from hand-made
// tallies: vavuvero.txt (counter lines, kernel-compromise verdict, review
// paragraph), the forensic snapshot (text and JSON) and the verdict of
// triage.txt. What the one verdict weighs, and how a check that could not
// run or a dump holding two copies of some memory is shown.

#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/report/forensic_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kSummaryClean = "VERDICT: no kernel-level compromise indicators by these checks\n";
constexpr const char* kSummarySuspicious = "VERDICT: SUSPICIOUS — kernel-level compromise indicator(s) above\n";

} // namespace

TEST(VavuveroSummary, AllChecksRunAndNothingFoundGivesZerosAndTheCleanVerdict)
{
    ThreatHuntTally t;
    t.idt_gates = 256;
    const std::string text = render_vavuvero_summary(t);
    EXPECT_TRUE(text.starts_with("# Vavuvero — aggregated threat-hunt findings\n"));
    EXPECT_TRUE(has(text, "malfind:         0 anon-exec region(s) across 0 process(es); 0 RWX/exec-stack marker(s) "
                          "across 0 process(es)\n"));
    EXPECT_TRUE(has(text, "check_idt:       256 IDT entries, 0 HOOKED, 0 SUSPICIOUS\n"));
    EXPECT_TRUE(has(text, "av_edr:          0 userspace agent(s) running, 0 LKM agent(s) loaded (signature scan)\n"));
    EXPECT_TRUE(has(text, kSummaryClean));
    EXPECT_FALSE(has(text, "REVIEW:"));
    EXPECT_FALSE(has(text, "NOT CHECKED"));
}

TEST(VavuveroSummary, VerdictWeighsHooksHiddenObjectsAndSharedCredsOnly)
{
    struct Case {
        const char* what;
        std::function<void(ThreatHuntTally&)> set;
        bool suspicious;
    };
    const std::vector<Case> cases = {
        {"one hooked tty slot", [](auto& t) { t.tty_hooked = 1; }, true},
        {"a tty slot into the module that provides the driver",
         [](auto& t) { t.tty_hooked = 1, t.tty_module_provided = 1; }, false},
        {"a keyboard notifier in memory no listed module owns", [](auto& t) { t.kbd_hooked = 1; }, true},
        {"a /proc/net table of a module pointing into that module",
         [](auto& t) { t.afinfo_hooked = 4, t.afinfo_module_provided = 4; }, false},
        {"one of two /proc/net hooks provided", [](auto& t) { t.afinfo_hooked = 2, t.afinfo_module_provided = 1; },
         true},
        {"a hooked system call", [](auto& t) { t.syscall_hooked = 1; }, true},
        {"a suspicious system call alone", [](auto& t) { t.syscall_suspicious = 3; }, false},
        // A kernel does not run with a handler slot it always fills empty.
        {"a damaged system call slot", [](auto& t) { t.syscall_suspicious = 1, t.syscall_damaged = 1; }, true},
        {"a damaged gate", [](auto& t) { t.idt_suspicious = 1, t.idt_damaged = 1; }, true},
        {"a damaged /proc/net table", [](auto& t) { t.afinfo_suspicious = 4, t.afinfo_damaged = 4; }, true},
        {"a damaged tracepoint", [](auto& t) { t.tracepoints_suspicious = 1, t.tracepoints_damaged = 1; }, true},
        {"a kprobe without handlers", [](auto& t) { t.kprobes_damaged = 1; }, true},
        {"a damaged tty or keyboard slot", [](auto& t) { t.tty_damaged = 1, t.kbd_damaged = 1; }, true},
        {"a tracepoint handler in memory no listed module owns", [](auto& t) { t.tracepoints_hooked = 1; }, true},
        {"a tracepoint handler in a listed module",
         [](auto& t) { t.tracepoints_hooked = 1, t.tracepoints_module_provided = 1; }, false},
        {"one of two tracepoint handlers in a listed module",
         [](auto& t) { t.tracepoints_hooked = 2, t.tracepoints_module_provided = 1; }, true},
        // A keyboard notifier in a module logs keystrokes, listed module or not.
        {"a keyboard notifier in a listed module", [](auto& t) { t.kbd_hooked = 1, t.kbd_modules = {"kl"}; }, true},
        {"a hooked gate", [](auto& t) { t.idt_hooked = 1; }, true},
        {"a hidden task", [](auto& t) { t.psscan_hidden = 1; }, true},
        {"a hidden module", [](auto& t) { t.hidden_modules = 1; }, true},
        {"shared root credentials", [](auto& t) { t.creds_flagged = 1; }, true},
        {"a module in the tree only", [](auto& t) { t.modules_asymmetric = 1; }, true},
        {"a hooked kprobe", [](auto& t) { t.kprobes_hooked = 1; }, true},
        {"eBPF tracing, entropy, agents and RWX memory",
         [](auto& t) { t.ebpf_tracing = 2, t.entropy_hits = 3, t.lkm_agents = 1, t.malfind_markers = 1; }, false},
    };
    for (const Case& c : cases) {
        SnapshotCounters counters;
        ThreatHuntTally& t = counters.hunt;
        c.set(t);
        const std::string text = render_vavuvero_summary(t);
        EXPECT_EQ(has(text, kSummarySuspicious), c.suspicious) << c.what;
        EXPECT_EQ(has(text, kSummaryClean), !c.suspicious) << c.what;
        // One test: wherever the summary is SUSPICIOUS, so are the snapshot
        // (which also weighs writable-executable memory) and triage.txt.
        const bool marker = t.malfind_markers != 0;
        EXPECT_EQ(has(render_forensic_snapshot_txt(counters), "VERDICT: ★ SUSPICIOUS"), c.suspicious || marker)
            << c.what;
        EXPECT_EQ(nlohmann::json::parse(render_forensic_snapshot_json(counters))["verdict"] == "SUSPICIOUS",
                  c.suspicious || marker)
            << c.what;
        EXPECT_EQ(has(render_triage(IndicatorCollection{}, t), "[verdict]\nSUSPICIOUS — "), c.suspicious) << c.what;
    }
}

TEST(VavuveroSummary, ModuleProvidedPointersAreShownBesideTheirCounts)
{
    ThreatHuntTally t;
    t.tty_drivers = 5, t.tty_ops = 80, t.tty_hooked = 3, t.tty_module_provided = 3;
    const std::string text = render_vavuvero_summary(t);
    EXPECT_TRUE(has(text, "tty_check:       5 driver(s), 80 ops audited, 3 HOOKED, 0 SUSPICIOUS\n"
                          "                 (3 of the HOOKED point into the listed module"));
}

TEST(VavuveroSummary, ReviewParagraphCountsProcessesAndMarkers)
{
    ThreatHuntTally t;
    t.malfind_regions = 3, t.malfind_pids = 1, t.malfind_markers = 1, t.malfind_marker_pids = 1;
    const std::string text = render_vavuvero_summary(t);
    EXPECT_TRUE(has(text, "3 anon-exec region(s) across 1 process(es); 1 RWX/exec-stack marker(s) across 1 "));
    EXPECT_TRUE(has(text, "\nREVIEW:  1 process(es) hold anonymous executable memory (1 RWX/exec-stack marker(s)).\n"));
    EXPECT_TRUE(has(text, kSummaryClean));
}

TEST(VavuveroSummary, ChecksThatCouldNotRunAreNamedNotCountedAsClean)
{
    ThreatHuntTally t;
    t.not_checked.emplace("check_idt", "kallsyms were not extracted");
    t.not_checked.emplace("check_syscall", "kallsyms were not extracted");
    const std::string text = render_vavuvero_summary(t);
    EXPECT_TRUE(has(text, "check_idt:       NOT CHECKED — kallsyms were not extracted\n"));
    EXPECT_FALSE(has(text, "IDT entries"));
    EXPECT_TRUE(has(text, "check_syscall:   NOT CHECKED — kallsyms were not extracted\n"));
    EXPECT_TRUE(has(text, "\nNOT CHECKED: 2 check(s) could not run on this dump"));
    EXPECT_TRUE(has(text, "         check_idt — kallsyms were not extracted\n"));
}

TEST(ForensicSnapshot, EnvironmentProcessesAndVerdictInBothForms)
{
    SnapshotCounters c;
    c.proc_total = 11, c.proc_user = 8, c.proc_kernel = 3;
    // Six uids: the text lists the five most frequent, the JSON all six.
    c.by_uid = {{0, 5}, {33, 1}, {1000, 2}, {7, 1}, {8, 1}, {9, 1}};
    c.hunt.idt_gates = 256;
    const std::string text = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(text, "  Kernel banner   : (unknown)\n"));
    EXPECT_TRUE(has(text, "  direct_map_base : 0x0\n"));
    EXPECT_TRUE(has(text, "  total           : 11 (8 user, 3 kernel)\n"));
    EXPECT_TRUE(has(text, "  by uid (top 5)  : uid=0:5, uid=1000:2, "));
    std::size_t listed = 0;
    for (std::size_t at = text.find("uid="); at != std::string::npos; at = text.find("uid=", at + 1))
        ++listed;
    EXPECT_EQ(listed, 5u);
    EXPECT_TRUE(has(text, "  check_idt       : 256 IDT entries; 0 HOOKED\n"));
    EXPECT_FALSE(has(text, "  products"));
    EXPECT_TRUE(has(text, "VERDICT: no high-severity findings.\n"));

    const nlohmann::json doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
    EXPECT_EQ(doc["env"]["banner"], "");
    EXPECT_EQ(doc["env"]["direct_map_base"], "0x0");
    EXPECT_EQ(doc["processes"]["by_uid"].size(), 6u);
    EXPECT_EQ(doc["processes"]["by_uid"].begin().key(), "0");
    EXPECT_EQ(std::next(doc["processes"]["by_uid"].begin()).key(), "1000");
    EXPECT_EQ(doc["av_edr"]["products"], nlohmann::json::array());
    EXPECT_EQ(doc["threat_hunt"].size(), 24u);
    EXPECT_EQ(doc["threat_hunt"]["mounts_hidden"], 0);
    EXPECT_TRUE(doc["dump_caveats"].empty());
    EXPECT_EQ(doc["threat_hunt"]["damaged_slots"], 0);
    EXPECT_EQ(doc["verdict"], "clean-by-heuristics");
}

TEST(ForensicSnapshot, MarkersAndKernelSignalsMakeItSuspiciousOtherCountersDoNot)
{
    struct Case {
        const char* what;
        std::function<void(ThreatHuntTally&)> set;
        bool suspicious;
    };
    const std::vector<Case> cases = {
        {"an RX anonymous region", [](auto& t) { t.malfind_regions = 1, t.malfind_pids = 1; }, false},
        {"an RWX marker", [](auto& t) { t.malfind_regions = 1, t.malfind_markers = 1; }, true},
        {"eBPF tracing, entropy and agents",
         [](auto& t) { t.ebpf_tracing = 1, t.entropy_hits = 1, t.userspace_agents = 1; }, false},
        {"a kprobe with a HOOKED handler", [](auto& t) { t.kprobes_hooked = 1; }, true},
        {"a /proc/net hook", [](auto& t) { t.afinfo_hooked = 1; }, true},
        {"a module's own /proc/net table", [](auto& t) { t.afinfo_hooked = 1, t.afinfo_module_provided = 1; },
         false},
        {"a damaged handler slot", [](auto& t) { t.syscall_suspicious = 1, t.syscall_damaged = 1; }, true},
        {"a suspicious system call name", [](auto& t) { t.syscall_suspicious = 1; }, false},
    };
    for (const Case& c : cases) {
        SnapshotCounters counters;
        c.set(counters.hunt);
        const std::string text = render_forensic_snapshot_txt(counters);
        EXPECT_EQ(has(text, "VERDICT: ★ SUSPICIOUS"), c.suspicious) << c.what;
        const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(counters));
        EXPECT_EQ(doc["verdict"], c.suspicious ? "SUSPICIOUS" : "clean-by-heuristics") << c.what;
    }
}

TEST(ForensicSnapshot, ProductsAndChecksThatCouldNotRun)
{
    SnapshotCounters c;
    c.banner = "Linux version 6.1.0\n";
    c.hunt.userspace_agents = 2;
    c.hunt.products = {"Falcon"};
    c.hunt.not_checked.emplace("kprobes", "the ISF lacks struct kprobe");
    c.network_not_checked.emplace("UDP", "no udp_table symbol");
    c.tcp_total = 3;
    c.network_partial.emplace("TCP", "established hash mask 0x5 is implausible");
    const std::string text = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(text, "  Kernel banner   : Linux version 6.1.0\n  direct_map_base"));
    EXPECT_TRUE(has(text, "  products        : Falcon\n"));
    EXPECT_TRUE(has(text, "  kprobes         : NOT CHECKED — the ISF lacks struct kprobe\n"));
    EXPECT_TRUE(has(text, "  UDP sockets     : NOT CHECKED — no udp_table symbol\n"));
    // A socket table walked in part: its counts stand with the reason, and
    // the JSON names it among what was covered only in part.
    EXPECT_TRUE(has(text, "  TCP sockets     : 3 (0 LISTEN, 0 ESTABLISHED)\n"
                          "                    PARTIAL — established hash mask 0x5 is implausible\n"));
    EXPECT_TRUE(has(text, "NOT CHECKED, so not covered by this verdict: kprobes.\n"));
    const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
    EXPECT_EQ(doc["not_checked"]["kprobes"], "the ISF lacks struct kprobe");
    EXPECT_EQ(doc["not_checked"]["udp_sockets"], "no udp_table symbol");
    EXPECT_EQ(doc["partial"]["tcp_sockets"], "established hash mask 0x5 is implausible");
    EXPECT_EQ(doc["av_edr"]["products"][0], "Falcon");
}

TEST(VavuveroSummary, NoAllClearWhileACheckDidNotRunOrRanOverPartOfTheTasks)
{
    struct Case {
        const char* what;
        std::function<void(ThreatHuntTally&)> set;
        const char* verdict;
        const char* json_verdict;
    };
    const std::vector<Case> cases = {
        {"every check ran", [](auto&) {}, kSummaryClean, "clean-by-heuristics"},
        {"a destroyed table",
         [](auto& t) { t.not_checked.emplace("check_idt", "idt_table does not look like an interrupt table"); },
         "VERDICT: INCOMPLETE — ", "incomplete"},
        {"a task list cut short",
         [](auto& t) { t.partial.emplace("malfind", "only 2 task(s) were reached: the list loops"); },
         "VERDICT: INCOMPLETE — ", "incomplete"},
        {"a hook beside a destroyed table",
         [](auto& t) { t.syscall_hooked = 1, t.not_checked.emplace("check_idt", "zeroed"); }, kSummarySuspicious,
         "SUSPICIOUS"},
    };
    for (const Case& c : cases) {
        SnapshotCounters counters;
        c.set(counters.hunt);
        const std::string text = render_vavuvero_summary(counters.hunt);
        EXPECT_TRUE(has(text, c.verdict)) << c.what << "\n" << text;
        const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(counters));
        EXPECT_EQ(doc["verdict"], c.json_verdict) << c.what;
        const std::string snapshot = render_forensic_snapshot_txt(counters);
        EXPECT_EQ(has(snapshot, "VERDICT: no high-severity findings."), counters.hunt.complete()) << c.what;
    }
}

TEST(VavuveroSummary, APartialCheckShowsItsCountsAndWhatWasReached)
{
    SnapshotCounters c;
    c.hunt.malfind_regions = 1, c.hunt.malfind_pids = 1;
    c.hunt.partial.emplace("malfind", "only 2 task(s) were reached: the list loops");
    const std::string text = render_vavuvero_summary(c.hunt);
    EXPECT_TRUE(has(text, "1 anon-exec region(s) across 1 process(es)"));
    EXPECT_TRUE(has(text, "                 PARTIAL — only 2 task(s) were reached: the list loops\n"));
    EXPECT_TRUE(has(text, "\nPARTIAL: 1 check(s) ran over only part of what they cover:\n"
                          "         malfind — only 2 task(s) were reached: the list loops\n"));
    const std::string snapshot = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(snapshot, "PARTIAL — only 2 task(s) were reached"));
    EXPECT_TRUE(has(snapshot, "PARTIAL, so covered only in part: malfind.\n"));
    const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
    EXPECT_EQ(doc["partial"]["malfind"], "only 2 task(s) were reached: the list loops");
}

TEST(VavuveroSummary, DamagedSlotsAreNamedUnderTheVerdict)
{
    SnapshotCounters c;
    c.hunt.idt_gates = 256;
    c.hunt.idt_suspicious = 1, c.hunt.idt_damaged = 1;
    c.hunt.afinfo_protocols = 8, c.hunt.afinfo_ops = 32, c.hunt.afinfo_suspicious = 4, c.hunt.afinfo_damaged = 4;
    const std::string text = render_vavuvero_summary(c.hunt);
    EXPECT_TRUE(has(text, kSummarySuspicious));
    EXPECT_TRUE(has(text, "         DAMAGED: 5 handler slot(s) the kernel always fills hold NULL,\n"
                          "         unreadable or non-code pointers (check_idt 1, check_afinfo 4); counted as "
                          "SUSPICIOUS.\n"))
        << text;
    EXPECT_TRUE(has(text, "tracepoints:     0 tracepoint(s) with handlers, 0 HOOKED, 0 SUSPICIOUS\n"));
    const std::string snapshot = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(snapshot, "  damaged slots   : 5 handler slot(s) hold NULL, unreadable or non-code pointers "
                              "(check_idt 1, check_afinfo 4)\n"))
        << snapshot;
    const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
    EXPECT_EQ(doc["threat_hunt"]["damaged_slots"], 5);
    EXPECT_EQ(doc["verdict"], "SUSPICIOUS");

    // The tracepoint check that could not run is named, not counted.
    c.hunt.not_checked.emplace("tracepoints", "kallsyms name no `__tracepoint_*` symbol");
    EXPECT_TRUE(has(render_vavuvero_summary(c.hunt),
                    "tracepoints:     NOT CHECKED — kallsyms name no `__tracepoint_*` symbol\n"));
}

// A dump that holds two different copies of some memory: the checks read
// one, so finding nothing is no all-clear in any view, and the caveat with
// its count stands beside a SUSPICIOUS verdict too.
TEST(VavuveroSummary, TwoDifferingCopiesOfMemoryKeepEveryViewFromTheAllClear)
{
    for (const bool hooked : {false, true}) {
        SnapshotCounters c;
        c.hunt.idt_gates = 256;
        c.hunt.syscall_hooked = hooked ? 1 : 0;
        c.hunt.dump_caveats.emplace(std::string(kCaveatMemoryCopies), memory_copies_caveat(12));
        const std::string caveat = "the dump holds 12 page(s) in two different copies; the checks read the later one";
        EXPECT_FALSE(c.hunt.complete());

        const std::string summary = render_vavuvero_summary(c.hunt);
        EXPECT_FALSE(has(summary, kSummaryClean)) << summary;
        EXPECT_TRUE(has(summary, hooked ? kSummarySuspicious
                                        : "VERDICT: INCOMPLETE — no kernel-level compromise indicator from the "
                                          "checks\n         that ran, but the dump itself may not hold what the "
                                          "kernel held\n         (DUMP below): no all-clear is given.\n"))
            << summary;
        EXPECT_TRUE(has(summary, "\nDUMP: 1 caveat(s) on what the checks read:\n         memory copies — " + caveat +
                                     "\n"))
            << summary;

        const std::string snapshot = render_forensic_snapshot_txt(c);
        EXPECT_FALSE(has(snapshot, "The box looks clean")) << snapshot;
        EXPECT_TRUE(has(snapshot, hooked ? "VERDICT: ★ SUSPICIOUS" : "VERDICT: INCOMPLETE")) << snapshot;
        EXPECT_TRUE(has(snapshot, "         DUMP: " + caveat + ".\n")) << snapshot;
        const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
        EXPECT_EQ(doc["verdict"], hooked ? "SUSPICIOUS" : "incomplete");
        EXPECT_EQ(doc["dump_caveats"]["memory copies"], caveat);

        const std::string triage = render_triage(IndicatorCollection{}, c.hunt);
        EXPECT_TRUE(has(triage, hooked ? "[verdict]\nSUSPICIOUS — " : "[verdict]\nINCOMPLETE — ")) << triage;
        EXPECT_TRUE(has(triage, "dump: memory copies — " + caveat + "\n")) << triage;
    }
}

// An ISF of another build of the release whose addresses all fit: no
// all-clear, said as what it is (not as memory the dump may lack), in the
// summary, the snapshot's verdict and its environment.
TEST(VavuveroSummary, AnIsfOfAnotherBuildIsACaveatNamedForWhatItIs)
{
    SnapshotCounters c;
    c.hunt.idt_gates = 256;
    const std::string why = "the ISF describes another build ('#1') of the release than the dump runs ('#2')";
    c.hunt.dump_caveats.emplace(std::string(kCaveatIsfOtherBuild), why);
    const std::string summary = render_vavuvero_summary(c.hunt);
    EXPECT_TRUE(has(summary, "VERDICT: INCOMPLETE — no kernel-level compromise indicator from the checks\n"
                             "         that ran, but the ISF is of another build of this release (DUMP\n"
                             "         below): its layouts are not proven, so no all-clear is given.\n"))
        << summary;
    EXPECT_FALSE(has(summary, "the dump itself may not hold")) << summary;
    EXPECT_TRUE(has(summary, "         ISF of another build — " + why + "\n")) << summary;

    const std::string snapshot = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(snapshot, "  ISF             : ANOTHER BUILD — " + why + "\n")) << snapshot;
    EXPECT_TRUE(has(snapshot, "VERDICT: INCOMPLETE — no high-severity finding from the checks that\n"
                              "         ran, but the ISF is of another build of this release (see\n"))
        << snapshot;
    EXPECT_EQ(nlohmann::json::parse(render_forensic_snapshot_json(c))["dump_caveats"]["ISF of another build"], why);
}

// The snapshot counts tty operations, keyboard notifiers and tracepoint
// handlers as the summary does, naming those that do not decide.
TEST(ForensicSnapshot, TtyKeyboardAndTracepointCountsStandWithWhatIsNotWeighed)
{
    SnapshotCounters c;
    c.hunt.tty_ops = 80, c.hunt.tty_hooked = 2, c.hunt.tty_module_provided = 2;
    c.hunt.kbd_notifiers = 1, c.hunt.kbd_hooked = 1;
    c.hunt.tracepoints_total = 3, c.hunt.tracepoints_hooked = 1, c.hunt.tracepoints_module_provided = 1;
    const std::string text = render_forensic_snapshot_txt(c);
    EXPECT_TRUE(has(text, "  tty_check       : 80 tty operations; 2 HOOKED (2 provided by the module holding the "
                          "table, not weighed)\n"))
        << text;
    EXPECT_TRUE(has(text, "  keyboard_notify : 1 notifier(s); 1 HOOKED\n")) << text;
    EXPECT_TRUE(has(text, "  tracepoints     : 3 with handlers; 1 HOOKED (1 in listed modules, not weighed)\n"))
        << text;
    EXPECT_TRUE(has(text, "VERDICT: ★ SUSPICIOUS")) << text; // the keyboard notifier
    const auto doc = nlohmann::json::parse(render_forensic_snapshot_json(c));
    EXPECT_EQ(doc["threat_hunt"]["tty_hooked"], 2);
    EXPECT_EQ(doc["threat_hunt"]["keyboard_hooked"], 1);

    const std::string summary = render_vavuvero_summary(c.hunt);
    EXPECT_TRUE(has(summary, "tracepoints:     3 tracepoint(s) with handlers, 1 HOOKED, 0 SUSPICIOUS\n"
                             "                 (1 of the HOOKED lie in a listed module:\n"
                             "                  a probe it registers — shown, not weighed in the verdict)\n"))
        << summary;
}
