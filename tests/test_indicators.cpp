// The ranked indicator list: the severity rank and the sort order, the
// per-process stages over synthetic records (malfind hits, capabilities,
// parents, descriptors), and the four reports over fixed collections
// (empty lists, the triage cut, quoting, invalid UTF-8, sources that did
// not run).

#include "base/base64.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/findings.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/process/cred_user_ns.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/process_dir_name.hpp"
#include "symbols/process_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

Finding finding(std::string severity, std::string confidence, std::uint32_t pid, std::string type,
                std::string summary = {})
{
    Finding f;
    f.severity = std::move(severity);
    f.confidence = std::move(confidence);
    f.pid = pid;
    f.type = std::move(type);
    f.summary = std::move(summary);
    return f;
}

Process process(std::uint32_t pid, std::string comm, std::uint32_t uid = 0, std::uint32_t ppid = 1)
{
    Process p;
    p.pid = pid;
    p.tgid = pid;
    p.ppid = ppid;
    p.uid = uid;
    p.comm = std::move(comm);
    p.mm = 0xffff888000100000ULL;
    return p;
}

TEST(Findings, SeverityRankComparesExactWords)
{
    const std::pair<const char*, int> cases[] = {{"HIGH", 0},  {"MEDIUM", 1}, {"REVIEW", 2}, {"INFO", 3},
                                                 {"high", 3},  {"", 3},       {"HIGH ", 3},  {"CRITICAL", 3}};
    for (const auto& [word, rank] : cases)
        EXPECT_EQ(severity_rank(word), rank) << '"' << word << '"';
}

TEST(Findings, SortBySeverityThenConfidenceBytesThenPidThenTypeStably)
{
    std::vector<Finding> list = {
        finding("INFO", "medium", 5, "PROC_SHELL_ACTIVITY"),
        finding("HIGH", "high", 1, "PROC_PRIVATE_RWX", "first region"),
        finding("MEDIUM", "medium", 812, "PROC_NONROOT_CAPS"),
        finding("HIGH", "high", 0, "KERNEL_SYSCALL_HOOK"),
        finding("MEDIUM", "medium", 812, "PROC_ANON_EXEC"),
        finding("HIGH", "medium", 243, "PROC_HIDDEN"),
        finding("HIGH", "high", 1, "PROC_PRIVATE_RWX", "second region"),
        finding("bogus", "high", 0, "X"),
    };
    sort_findings(list);
    std::vector<std::string> order;
    for (const Finding& f : list)
        order.push_back(f.severity + "/" + f.confidence + "/" + std::to_string(f.pid) + "/" + f.type + "/" +
                        f.summary);
    EXPECT_EQ(order, (std::vector<std::string>{
                         // "medium" > "high" as bytes: medium first within HIGH.
                         "HIGH/medium/243/PROC_HIDDEN/",
                         "HIGH/high/0/KERNEL_SYSCALL_HOOK/",
                         "HIGH/high/1/PROC_PRIVATE_RWX/first region",
                         "HIGH/high/1/PROC_PRIVATE_RWX/second region",
                         "MEDIUM/medium/812/PROC_ANON_EXEC/",
                         "MEDIUM/medium/812/PROC_NONROOT_CAPS/",
                         // Any other word ranks like INFO; then confidence decides.
                         "INFO/medium/5/PROC_SHELL_ACTIVITY/",
                         "bogus/high/0/X/",
                     }));
}

TEST(Findings, FamilyFollowsTheTypePrefix)
{
    const std::pair<const char*, IndicatorFamily> cases[] = {
        {"KERNEL_IDT_HOOK", IndicatorFamily::Kernel},          {"KMOD_HIDDEN", IndicatorFamily::Kernel},
        {"PROC_NETWORK_TOOL_SOCKET", IndicatorFamily::Network}, {"PROC_HIDDEN", IndicatorFamily::Process},
        {"EBPF_TRACING_PROGRAM", IndicatorFamily::None},       {"", IndicatorFamily::None},
    };
    for (const auto& [type, family] : cases)
        EXPECT_EQ(indicator_family(type), family) << type;
}

TEST(Indicators, CommandLineTextAndAdminNames)
{
    const std::pair<std::string, std::string> lines[] = {
        {std::string("ls\0-l\0", 6), "ls -l"},
        {std::string("a\tb\nc\rd  ", 9), "a b c d"},
        {std::string(4, '\0'), "-"},
        {"", "-"},
        {std::string(299, 'x') + "y", std::string(220, 'x')},
        {std::string(219, 'x') + " y", std::string(219, 'x') + " "}, // cut after trimming, not trimmed again
        // What a terminal would act on is shown, never passed on.
        {"top\x1b[2A\x1b[2K\x7f \xc2\x9b\xff a\\b", "top\\x1b[2A\\x1b[2K\\x7f \\u009b\\xff a\\\\b"},
        // Cut to 220 bytes first, then escaped: no escape is cut in two.
        {std::string(219, 'x') + "\x1b[K", std::string(219, 'x') + "\\x1b"},
    };
    for (const auto& [raw, text] : lines)
        EXPECT_EQ(indicator_cmdline_text(raw), text);

    for (const char* name : {"sudo", "SU", "insmod", "apt-get", "limesink", "tv-LiMEsink", "pacman"})
        EXPECT_TRUE(admin_or_dump_comm(name)) << name;
    for (const char* name : {"sudoedit", "bash", "apt-cache", ""})
        EXPECT_FALSE(admin_or_dump_comm(name)) << name;
}

TEST(Indicators, MalfindStageRanksMarkersAndJitNames)
{
    MalfindHit marker;
    marker.start = 0x7f0000000000;
    marker.end = 0x7f0000004000;
    marker.vm_flags = 7;
    marker.is_marker = true;
    marker.content = "non-zero [90 90]";
    MalfindHit rx;
    rx.start = 0x7f0000010000;
    rx.end = 0x7f0000018000;
    rx.vm_flags = 5;

    const Process inject = process(178, "tv/inject");
    const auto findings = findings_from_malfind(inject, process_dir_name(inject), {marker, rx}, 2, "tv-inject -x");
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].severity, "HIGH");
    EXPECT_EQ(findings[0].confidence, "high");
    EXPECT_EQ(findings[0].type, "PROC_PRIVATE_RWX");
    EXPECT_EQ(findings[0].summary, "RWX/exec-stack anonymous executable memory in tv/inject");
    EXPECT_EQ(findings[0].evidence, "range=0x7f0000000000-0x7f0000004000 perms=rwx content=non-zero [90 90] "
                                    "entropy_hits=2 cmdline=tv-inject -x");
    // The path names the directory as the tree does: the '/' made safe.
    EXPECT_EQ(findings[0].next_step, "/proc/178-tv_inject/malfind.txt");
    EXPECT_EQ(findings[1].severity, "MEDIUM");
    EXPECT_EQ(findings[1].type, "PROC_ANON_EXEC");
    EXPECT_NE(findings[1].evidence.find("perms=r-x content=- "), std::string::npos);

    const Process jit = process(900, "Python3");
    const auto review = findings_from_malfind(jit, process_dir_name(jit), {rx}, 0, "-");
    ASSERT_EQ(review.size(), 1u);
    EXPECT_EQ(review[0].severity, "REVIEW");
    EXPECT_EQ(review[0].pid, 900u);
    EXPECT_EQ(review[0].tgid, 900u);
}

TEST(Indicators, CapabilityStageJudgesSetsByTheirUserNamespace)
{
    CredUserNs initial;
    initial.kind = CredNamespace::Initial;
    initial.address = 0xffffffff82a4e2c0ULL;
    CredUserNs container;
    container.kind = CredNamespace::Other;
    container.address = 0xffff888004a1c000ULL;
    container.level = 1;
    CredUserNs unverified;
    unverified.address = 0xffff888004a1c000ULL;
    unverified.why = "the user namespace at 0xffff888004a1c000 is unreadable";
    CredUserNs unread;
    unread.why = "the ISF lacks cred.user_ns";
    struct Case {
        const char* what;
        std::uint32_t uid;
        std::uint64_t caps;
        const CredUserNs* ns;
        const char* evidence; // null: no finding
        const char* note_tail; // the end of the false-positive note
    };
    const Case cases[] = {
        {"root", 0, ~0ULL, &initial, nullptr, nullptr},
        {"no sets", 1000, 0, &initial, nullptr, nullptr},
        {"host namespace", 1000, 0x400, &initial, "cap_effective=0x400 cmdline=svc -p", "deserve review."},
        // uid 200000 on the host is root of its own namespace: its sets act there only.
        {"own namespace", 200000, 0x1ffffffffffULL, &container, nullptr, nullptr},
        // Not told apart: kept, and the row says why.
        {"unverified namespace", 200000, 0x400, &unverified,
         "cap_effective=0x400 user_ns=0xffff888004a1c000(unverified) cmdline=svc -p",
         "(the user namespace at 0xffff888004a1c000 is unreadable); held in a container's or sandbox's own "
         "namespace they give no power over the host."},
        {"namespace not read", 1000, 0x400, &unread, "cap_effective=0x400 user_ns=unread cmdline=svc -p",
         "(the ISF lacks cred.user_ns); held in a container's or sandbox's own namespace they give no power over "
         "the host."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto caps =
            findings_from_capabilities(process(149, "tv-capsvc", c.uid), "149-tv-capsvc", c.caps, *c.ns, "svc -p");
        if (c.evidence == nullptr) {
            EXPECT_TRUE(caps.empty());
            continue;
        }
        ASSERT_EQ(caps.size(), 1u);
        EXPECT_EQ(caps[0].severity, "MEDIUM");
        EXPECT_EQ(caps[0].type, "PROC_NONROOT_CAPS");
        EXPECT_EQ(caps[0].summary, "non-root process has effective Linux capabilities");
        EXPECT_EQ(caps[0].uid, c.uid);
        EXPECT_EQ(caps[0].evidence, c.evidence);
        EXPECT_TRUE(caps[0].false_positive_note.starts_with("Services may legitimately carry narrow capabilities"));
        EXPECT_TRUE(caps[0].false_positive_note.ends_with(c.note_tail)) << caps[0].false_positive_note;
        EXPECT_EQ(caps[0].next_step, "/proc/149-tv-capsvc/capabilities");
    }
}

TEST(Indicators, ContextStage)
{
    const auto shell = findings_from_process_context(process(186, "bash", 0, 999), "186-bash", "", "/bin/bash -i");
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].severity, "INFO");
    EXPECT_EQ(shell[0].type, "PROC_SHELL_ACTIVITY");
    EXPECT_EQ(shell[0].summary, "bash running with parent (unknown)");
    EXPECT_EQ(shell[0].evidence, "ppid=999 parent=- cmdline=/bin/bash -i");
    const auto admin = findings_from_process_context(process(7, "insmod"), "7-insmod", "sh", "-");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].type, "PROC_ADMIN_OR_ACQUISITION_TOOL");
    EXPECT_EQ(admin[0].summary, "insmod running with parent sh");
    EXPECT_TRUE(findings_from_process_context(process(8, "bashful"), "8-bashful", "sh", "-").empty());
}

TEST(Indicators, DescriptorStageReadsSocketDescriptions)
{
    auto fd = [](std::string target, std::string socket = {}, bool deleted = false) {
        OpenFd f;
        f.target = std::move(target);
        f.socket = std::move(socket);
        f.deleted = deleted;
        return f;
    };
    // A netlink socket alone: a network tool still counts it, with no network socket.
    const auto curl =
        findings_from_fds(process(300, "curl"), "300-curl", {fd("socket:[77]", "socket:NETLINK proto=0")}, "curl x");
    ASSERT_EQ(curl.size(), 1u);
    EXPECT_EQ(curl[0].type, "PROC_NETWORK_TOOL_SOCKET");
    EXPECT_EQ(curl[0].evidence, "socket_fds=1 network_socket_fds=0 deleted_or_orphan_fds=0 sample=- cmdline=curl x");

    // The protocol is in the socket description, not in "socket:[ino]".
    const auto nc = findings_from_fds(process(301, "nc"), "301-nc",
                                      {fd("/dev/null"), fd("socket:[78]", "socket:TCP 1.2.3.4:5 -> 6.7.8.9:10 ESTABLISHED")},
                                      "-");
    ASSERT_EQ(nc.size(), 1u);
    EXPECT_EQ(nc[0].evidence, "socket_fds=1 network_socket_fds=1 deleted_or_orphan_fds=0 "
                              "sample=socket:TCP 1.2.3.4:5 -> 6.7.8.9:10 ESTABLISHED cmdline=-");

    const auto holder = findings_from_fds(process(180, "bash"), "180-bash",
                                          {fd("/tmp/x (deleted)", {}, true), fd("socket:[1]", "socket:UNIX")}, "-");
    ASSERT_EQ(holder.size(), 1u);
    EXPECT_EQ(holder[0].type, "PROC_DELETED_OR_ORPHAN_FD");
    EXPECT_EQ(holder[0].evidence,
              "socket_fds=1 network_socket_fds=1 deleted_or_orphan_fds=1 sample=/tmp/x (deleted) cmdline=-");
    EXPECT_EQ(holder[0].next_step, "/proc/180-bash/fd_table.txt");

    EXPECT_TRUE(findings_from_fds(process(302, "httpd"), "302-httpd", {fd("socket:[9]", "socket:TCP x")}, "-").empty());

    // A descriptor is deleted by the mark its reader read from the dentry
    // (Paths.OnlyTheKernelsMarkMakesAnOpenFileDeleted), never by the words
    // of its target.
    struct Case {
        const char* target;
        bool marked;
    };
    const Case cases[] = {
        {"/var/log/mail/deleted-items.log", false},
        {"/var/log/mail/deleted-items.log (deleted)", true},
        {"/deleted", false},
        {"/tmp/x (deleted)", false}, // a file named so, never unlinked
        {"/tmp/x (deleted)", true},
        {"/tmp/anon/no-name", false},
        {"/memfd:payload (deleted)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto found = findings_from_fds(process(303, "mailsvc"), "303-mailsvc", {fd(c.target, {}, c.marked)}, "-");
        ASSERT_EQ(found.size(), c.marked ? 1u : 0u);
        if (c.marked) {
            EXPECT_EQ(found[0].type, "PROC_DELETED_OR_ORPHAN_FD");
            EXPECT_EQ(found[0].severity, "MEDIUM");
        }
    }
}

IndicatorCollection collection_of(std::vector<Finding> findings, bool all_sources_ran = true)
{
    IndicatorCollection c;
    c.findings = std::move(findings);
    c.sources.push_back({"psscan", {}});
    if (!all_sources_ran)
        c.sources.push_back({"check_idt", {SourceState::NotChecked, "kallsyms were not extracted"}});
    return c;
}

TEST(IndicatorReports, EmptyListInEveryReport)
{
    const IndicatorCollection empty = collection_of({});
    const std::string txt = render_indicators_txt(empty);
    EXPECT_NE(txt.find("\ntotal indicators: 0\n\n"), std::string::npos);
    EXPECT_TRUE(txt.ends_with("------- ------- ---------------------------- ------- ----- ----------------- -------\n"
                              "checked: no normalized indicators were produced by available checks.\n"));
    EXPECT_EQ(render_indicators_csv(empty.findings),
              "severity,confidence,type,source,pid,tgid,uid,comm,summary,evidence,false_positive_note,next_step\r\n");
    EXPECT_EQ(render_indicators_json(empty.findings), "[]\n");
    const std::string triage = render_triage(empty, ThreatHuntTally{});
    EXPECT_NE(triage.find("[summary]\ntotal indicators: 0\nseverity: HIGH=0 MEDIUM=0 REVIEW=0 INFO=0\n"
                          "families: kernel=0 process=0 network=0\n\n"),
              std::string::npos);
    EXPECT_NE(triage.find("[highest priority]\nchecked: no normalized indicators"), std::string::npos);
    EXPECT_TRUE(triage.ends_with("- Open /forensic/timeline/vavuvero.txt to place high-signal findings in time "
                                 "context.\n"));
}

TEST(IndicatorReports, SourceThatDidNotRunIsNeverReportedClean)
{
    const IndicatorCollection partial = collection_of({}, false);
    for (const std::string& text : {render_indicators_txt(partial), render_triage(partial, ThreatHuntTally{})}) {
        EXPECT_EQ(text.find("checked: no normalized indicators"), std::string::npos);
        EXPECT_NE(text.find("unavailable: check_idt — not checked: kallsyms were not extracted"),
                  std::string::npos);
        EXPECT_NE(text.find("partial: no normalized indicators were produced by the checks that ran"),
                  std::string::npos);
    }
}

TEST(IndicatorReports, TriageShowsFortyRowsThenCountsTheRest)
{
    for (const std::size_t total : {std::size_t{40}, std::size_t{41}}) {
        std::vector<Finding> list;
        for (std::size_t i = 0; i < total; ++i)
            list.push_back(finding("REVIEW", "medium", static_cast<std::uint32_t>(i), "EBPF_TRACING_PROGRAM"));
        const std::string triage = render_triage(collection_of(list), ThreatHuntTally{});
        std::size_t rows = 0;
        for (std::size_t at = triage.find("REVIEW EBPF"); at != std::string::npos; at = triage.find("REVIEW EBPF", at + 1))
            ++rows;
        EXPECT_EQ(rows, 40u);
        EXPECT_EQ(triage.find("... 1 more indicator row(s); see /sys/vavuvero/indicators.txt\n") != std::string::npos,
                  total == 41);
        // No family holds eBPF findings.
        EXPECT_NE(triage.find(fmt::format("REVIEW={} INFO=0\nfamilies: kernel=0 process=0 network=0", total)),
                  std::string::npos);
    }
}

TEST(IndicatorReports, RowsQuotingAndEmptyFields)
{
    Finding f = finding("HIGH", "high", 157, "PROC_PRIVATE_RWX", "in tv,odd\"name");
    f.comm = "tv,odd\"name\xff";
    f.source = "malfind";
    f.tgid = 157;
    f.uid = 1000;
    const IndicatorCollection c = collection_of({f});

    const std::string txt = render_indicators_txt(c);
    EXPECT_NE(txt.find("HIGH    high    PROC_PRIVATE_RWX                 157  1000 tv,odd\"name\xff      in tv,odd\"name\n"
                       "        source=malfind evidence=-\n"),
              std::string::npos);
    EXPECT_EQ(txt.find("false-positive/context:"), std::string::npos);
    EXPECT_EQ(txt.find("next-step:"), std::string::npos);

    const std::string triage = render_triage(c, ThreatHuntTally{});
    EXPECT_NE(triage.find("    evidence=-\n    context=-\n    next=-\n"), std::string::npos);

    const std::string csv = render_indicators_csv(c.findings);
    EXPECT_TRUE(csv.ends_with("\r\nHIGH,high,PROC_PRIVATE_RWX,malfind,157,157,1000,\"tv,odd\"\"name\xff\","
                              "\"in tv,odd\"\"name\",,,\r\n"));

    const nlohmann::json json = nlohmann::json::parse(render_indicators_json(c.findings));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["comm"], "tv,odd\"name\xef\xbf\xbd");
    // The bytes that are no UTF-8, beside the replaced text.
    EXPECT_EQ(orvik::decode_base64(json[0]["comm_base64"].get<std::string>()), "tv,odd\"name\xff");
    std::vector<std::string> keys;
    for (const auto& item : json[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"comm", "comm_base64", "confidence", "evidence", "false_positive_note", "next_step",
                                              "pid", "severity", "source", "summary", "tgid", "type", "uid"}));
}

} // namespace

namespace {

using namespace orvik::linux;

TEST(IndicatorSources, HookChecksBecomeFindingsByVerdict)
{
    std::vector<SyscallEntry> syscalls(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        syscalls[i].nr = 139 + i;
        syscalls[i].status = i; // OK, SUSPICIOUS, HOOKED
        syscalls[i].target = 0xffffffffc0746010 + i;
        syscalls[i].symbol = "sym" + std::to_string(i);
        syscalls[i].note = "n";
    }
    const auto sys = findings_from_syscall_table(syscalls);
    ASSERT_EQ(sys.size(), 2u);
    EXPECT_EQ(sys[0].severity + sys[0].type, "MEDIUMKERNEL_SYSCALL_SUSPICIOUS");
    // A damaged slot weighs like a hook.
    syscalls[1].damaged = true;
    EXPECT_EQ(findings_from_syscall_table(syscalls)[0].severity, "HIGH");
    EXPECT_EQ(findings_from_syscall_table(syscalls)[0].type, "KERNEL_SYSCALL_SUSPICIOUS");
    EXPECT_EQ(sys[1].severity + sys[1].confidence + sys[1].type, "HIGHhighKERNEL_SYSCALL_HOOK");
    EXPECT_EQ(sys[1].summary, "syscall table entry 141 points to sym2");
    EXPECT_EQ(sys[1].evidence, "nr=141 target=0xffffffffc0746012 note=n");

    std::vector<IdtEntry> gates(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        gates[i].vector = static_cast<std::uint8_t>(126 + i);
        gates[i].audit.status = i; // OK, NULL, SUSPICIOUS, HOOKED
        gates[i].audit.value = 0x1000 + i;
        gates[i].audit.note = "outside";
    }
    const auto idt = findings_from_idt(gates);
    ASSERT_EQ(idt.size(), 2u);
    EXPECT_EQ(idt[0].type, "KERNEL_IDT_SUSPICIOUS");
    EXPECT_EQ(idt[1].type, "KERNEL_IDT_HOOK");
    EXPECT_EQ(idt[1].summary, "IDT vector 129 handler audit note outside");
    EXPECT_EQ(idt[1].evidence, "handler=0x1003 symbol=");

    std::vector<KprobeInfo> kprobes(3);
    kprobes[0].pre_audit.status = kPtrSuspicious;
    kprobes[1].post_audit.status = kPtrHooked;
    kprobes[1].symbol_name = "do_sys_openat2";
    kprobes[1].addr = 0x10;
    kprobes[1].post_handler = 0x30;
    kprobes[2].pre_audit.status = kPtrHooked;
    kprobes[2].post_audit.status = kPtrHooked;
    const auto probes = findings_from_kprobes(kprobes);
    // One per kprobe, however many handlers are hooked; a SUSPICIOUS
    // handler (damaged, or no kernel function) is a MEDIUM finding.
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].severity + probes[0].type, "MEDIUMKERNEL_KPROBE_SUSPICIOUS");
    EXPECT_EQ(probes[1].severity + probes[1].type, "HIGHKERNEL_KPROBE_HOOK");
    EXPECT_EQ(probes[1].summary, "kprobe handler points outside expected kernel text: do_sys_openat2");
    EXPECT_EQ(probes[1].evidence, "addr=0x10 pre=0x0 post=0x30");
    EXPECT_EQ(probes[2].type, "KERNEL_KPROBE_HOOK");

    std::vector<BpfProgInfo> programs;
    for (const std::uint32_t type : {1u, 2u, 5u, 17u, 26u, 29u, 30u}) {
        BpfProgInfo p;
        p.type = type;
        p.id = type;
        programs.push_back(p);
    }
    const auto bpf = findings_from_bpf_programs(programs);
    ASSERT_EQ(bpf.size(), 5u);
    EXPECT_EQ(bpf[0].summary, "loaded tracing-capable eBPF program: (unnamed)");
    EXPECT_EQ(bpf[0].severity, "REVIEW");
    EXPECT_EQ(indicator_family(bpf[0].type), IndicatorFamily::None);
}

} // namespace
