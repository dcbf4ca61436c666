// vavuvero.txt and the forensic snapshot on the real guests. guest-a is
// clean in the kernel: the summary gives the clean verdict with every check
// run, and the snapshot is SUSPICIOUS only for tv-inject's writable-
// executable memory. guest-c carries tvhook's planted kernel items
// (truth/planted.json): the summary is SUSPICIOUS and counts each kind the
// checks see. Every summary counter equals its own per-check producer, and
// every HIGH kernel indicator (a hidden mount among them) reaches the one
// verdict.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/process/threads.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "linux/report/json_export.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_engines.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;
using nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TriageCorpus : public GuestEnginesTest {};

} // namespace

TEST_F(TriageCorpus, CleanGuestGivesTheCleanVerdictWithEveryCheckRun)
{
    REQUIRE_GUEST(g, "guest-a");
    const std::string summary = g->file("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, "VERDICT: no kernel-level compromise indicators by these checks\n")) << summary;
    EXPECT_FALSE(has(summary, "NOT CHECKED")) << summary;
    EXPECT_TRUE(has(summary, "check_idt:       256 IDT entries, 0 HOOKED, 0 SUSPICIOUS\n")) << summary;

    const json snapshot = json::parse(g->file("/forensic/snapshot.json"));
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
    EXPECT_GE(snapshot["threat_hunt"]["malfind_high"].get<int>(), 1);
    for (const char* counter : {"psscan_hidden", "hidden_modules", "syscall_hooked", "idt_hooked", "afinfo_hooked",
                                "creds_suspicious", "modules_asymmetric", "kprobes_hooked"})
        EXPECT_EQ(snapshot["threat_hunt"][counter], 0) << counter;
    EXPECT_TRUE(snapshot["not_checked"].empty()) << snapshot["not_checked"].dump();
    EXPECT_EQ(snapshot["processes"]["total"].get<std::size_t>(), g->engine->processes.size());

    const std::string text = g->file("/forensic/snapshot.txt");
    EXPECT_TRUE(has(text, "VERDICT: ★ SUSPICIOUS")) << text;
}

TEST_F(TriageCorpus, PlantedGuestIsSuspiciousAndCountsEachPlantedKind)
{
    REQUIRE_GUEST(g, "guest-c");
    const json planted = json::parse(read_file(g->dir / "truth" / "planted.json"));
    std::set<std::string> kinds;
    for (const json& item : planted["items"])
        kinds.insert(item["kind"].get<std::string>());

    const orvik::linux::ThreatHuntTally t = orvik::linux::collect_threat_hunt_tally(g->engine->view());
    EXPECT_TRUE(t.kernel_compromise());
    EXPECT_TRUE(t.not_checked.empty());
    if (kinds.contains("sys_call_table")) {
        EXPECT_GE(t.syscall_hooked, 1u);
    }
    if (kinds.contains("keyboard_notifier")) {
        EXPECT_GE(t.kbd_hooked, 1u);
        EXPECT_EQ(t.kbd_modules, std::vector<std::string>{"tvhook"});
    }
    if (kinds.contains("tty_operations")) {
        EXPECT_GT(t.tty_hooked, t.tty_module_provided);
    }
    if (kinds.contains("seq_operations")) {
        EXPECT_GT(t.afinfo_hooked, t.afinfo_module_provided);
    }
    if (kinds.contains("kprobe")) {
        EXPECT_GE(t.kprobes_hooked, 1u);
    }
    if (kinds.contains("idt_gate")) {
        EXPECT_GE(t.idt_hooked, 1u);
    }
    EXPECT_GE(t.psscan_hidden, 1u);
    EXPECT_GE(t.creds_flagged, 1u);
    EXPECT_GE(t.ebpf_total, 2u);

    const std::string summary = g->file("/sys/vavuvero/vavuvero.txt");
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS — kernel-level compromise indicator(s) above\n")) << summary;
    EXPECT_EQ(json::parse(g->file("/forensic/snapshot.json"))["verdict"], "SUSPICIOUS");
}

TEST_F(TriageCorpus, SummaryCountersEqualTheirPerCheckProducers)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        REQUIRE_GUEST(g, name);
        SCOPED_TRACE(name);
        const orvik::linux::KernelView view = g->engine->view();
        const orvik::linux::ThreatHuntTally t = orvik::linux::collect_threat_hunt_tally(view);

        const auto syscalls = orvik::linux::check_syscall_table(view);
        EXPECT_EQ(t.syscall_total, syscalls.size());
        std::uint64_t hooked = 0;
        for (const auto& e : syscalls)
            hooked += e.status == orvik::linux::kSyscallHooked ? 1 : 0;
        EXPECT_EQ(t.syscall_hooked, hooked);

        const auto tty = orvik::linux::check_tty_drivers(view);
        EXPECT_EQ(t.tty_drivers, tty.drivers.size());
        std::uint64_t ops = 0;
        for (const auto& d : tty.drivers)
            ops += d.slots.size();
        EXPECT_EQ(t.tty_ops, ops);
    }
}

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;

// An address in module memory that no listed module owns: a page past the
// end of the highest module region the dump lists.
std::uint64_t unowned_module_address(const PointerAuditCtx& ctx)
{
    std::uint64_t end = 0;
    for (const ModuleSpan& s : ctx.modules)
        end = std::max(end, s.end);
    return ((end + 0xfff) & ~std::uint64_t{0xfff}) + 0x1000 + 0x40;
}

// An address inside a listed module, from the guest's truth module list
// (the last module /proc/modules named, 0x10 into its memory).
std::uint64_t listed_module_address(const GuestParts& g)
{
    std::ifstream in(g.dir / "truth" / "proc" / "modules");
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    const std::size_t at = last.rfind("0x");
    EXPECT_NE(at, std::string::npos) << last;
    return at == std::string::npos ? 0 : std::stoull(last.substr(at), nullptr, 16) + 0x10;
}

std::uint64_t member_offset(const KernelView& view, const char* type, const char* member)
{
    const KRead<std::uint64_t> at = offset_of(view, type, member);
    EXPECT_TRUE(at.ok()) << type << "." << member;
    return at.value_or(0);
}

// A handler attached to the first tracepoint kallsyms name, which has none
// on the clean guest: its `funcs` pointed at a one-entry array written over
// the kernel's zero page (the zeros after it end the array).
std::vector<Patch> tracepoint_handler_to(const KernelView& view, std::uint64_t target)
{
    const auto first = std::find_if(view.kallsyms->entries.begin(), view.kallsyms->entries.end(),
                                    [](const auto& e) { return e.name.starts_with(kTracepointPrefix); });
    EXPECT_NE(first, view.kallsyms->entries.end());
    if (first == view.kallsyms->entries.end())
        return {};
    const std::uint64_t array = resolve_symbol_address(view, "empty_zero_page");
    EXPECT_NE(array, 0u);
    std::string entry = tarvelin::test::le64(target) + tarvelin::test::le64(0) + tarvelin::test::le64(10);
    entry.resize(kTracepointFuncSize, '\0');
    return {{tarvelin::test::pa_of(view, array + member_offset(view, "tracepoint_func", "func")), entry},
            {tarvelin::test::pa_of(view, first->address + member_offset(view, "tracepoint", "funcs")),
             tarvelin::test::le64(array)}};
}

// The first audited tty operation of the clean guest pointed at `target`,
// and, when the chain holds one, the first keyboard notifier's callback.
std::vector<Patch> tty_and_keyboard_to(const KernelView& view, std::uint64_t target)
{
    std::vector<Patch> out;
    const TtyCheck tty = check_tty_drivers(view);
    for (const TtyDriverAudit& d : tty.drivers) {
        const auto ok = std::find_if(d.slots.begin(), d.slots.end(),
                                     [](const PtrAudit& a) { return a.status == kPtrOk; });
        if (d.ops == 0 || ok == d.slots.end())
            continue;
        const std::uint64_t slot = d.ops + member_offset(view, "tty_operations", ok->slot.c_str());
        out.push_back({tarvelin::test::pa_of(view, slot), tarvelin::test::le64(target)});
        break;
    }
    EXPECT_EQ(out.size(), 1u) << "no tty operation to point elsewhere";
    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    if (!kbd.notifiers.empty())
        out.push_back({tarvelin::test::pa_of(view, kbd.notifiers.front().block +
                                                       member_offset(view, "notifier_block", "notifier_call")),
                       tarvelin::test::le64(target)});
    return out;
}

} // namespace

// On copies of the clean guest: a tracepoint handler, a tty operation or a
// keyboard notifier pointed into module memory no listed module owns makes
// every view SUSPICIOUS through the one test; a tracepoint handler pointed
// into a listed module is shown HOOKED with its owner but decides nothing.
TEST(TriageCorpusVerdict, OneTestDecidesTheSummaryTheSnapshotAndTriage)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const auto ctx = pointer_audit_ctx(clean);
    ASSERT_FALSE(ctx->modules.empty());
    const std::uint64_t unowned = unowned_module_address(*ctx);
    ASSERT_GT(unowned, kModuleAreaLo);
    ASSERT_LT(unowned, kModuleAreaHi);
    ASSERT_EQ(find_module_span(ctx->modules, unowned), nullptr);
    const std::uint64_t listed = listed_module_address(*g);
    const ModuleSpan* owner = find_module_span(ctx->modules, listed);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->listed);

    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool decides;
    };
    const std::vector<Case> cases = {
        {"a tracepoint handler in unowned module memory", tracepoint_handler_to(clean, unowned), true},
        {"a tracepoint handler in a listed module", tracepoint_handler_to(clean, listed), false},
        {"a tty operation and a keyboard notifier in unowned module memory", tty_and_keyboard_to(clean, unowned),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.patches.empty());
        const tarvelin::test::PatchedLayer patched(*g->layer, c.patches);
        KernelView view = g->view();
        view.layer = &patched;
        SnapshotCounters counters;
        counters.hunt = collect_threat_hunt_tally(view);
        ThreatHuntTally& t = counters.hunt;
        EXPECT_TRUE(t.complete());
        EXPECT_GE(t.tracepoints_hooked + t.tty_hooked + t.kbd_hooked, 1u);
        EXPECT_EQ(t.kernel_compromise(), c.decides);
        const std::string summary = render_vavuvero_summary(t);
        EXPECT_EQ(has(summary, "VERDICT: SUSPICIOUS — "), c.decides) << summary;
        EXPECT_EQ(has(summary, "VERDICT: no kernel-level compromise indicators"), !c.decides) << summary;
        EXPECT_EQ(has(render_triage(IndicatorCollection{}, t), "[verdict]\nSUSPICIOUS — "), c.decides);
        // The guest's writable-executable memory alone makes the snapshot
        // SUSPICIOUS; without it, the kernel signal still does.
        t.malfind_markers = 0;
        EXPECT_EQ(has(render_forensic_snapshot_txt(counters), "VERDICT: ★ SUSPICIOUS"), c.decides);
        EXPECT_EQ(nlohmann::json::parse(render_forensic_snapshot_json(counters))["verdict"] == "SUSPICIOUS",
                  c.decides);

        if (!c.decides) {
            // Still shown HOOKED, with the module that holds it.
            EXPECT_EQ(t.tracepoints_hooked, 1u);
            EXPECT_EQ(t.tracepoints_module_provided, 1u);
            const std::string file = render_tracepoints(enumerate_active_tracepoints(view), "");
            EXPECT_TRUE(has(file, "HOOKED")) << file;
            EXPECT_TRUE(has(file, "[module " + owner->name)) << file;
        }
    }
}

namespace {

// guest-a's ext4 mount unlinked from its parent's list of children (its
// sibling before it links past it) but left on its super block's list of
// mounts, as a rootkit hiding a mount leaves it.
std::vector<Patch> mount_hidden_from_the_tree(const KernelView& view)
{
    const std::vector<MountInfo> mounts = enumerate_mounts(view);
    const auto ext4 = std::find_if(mounts.begin(), mounts.end(), [](const MountInfo& m) { return m.path == "/mnt/ext4"; });
    EXPECT_NE(ext4, mounts.end());
    if (ext4 == mounts.end())
        return {};
    const MountInfo* before = nullptr;
    for (auto it = mounts.begin(); it != ext4; ++it)
        if (it->parent == ext4->parent)
            before = &*it;
    EXPECT_NE(before, nullptr);
    if (before == nullptr)
        return {};
    const std::uint64_t child = member_offset(view, "mount", "mnt_child");
    return {{tarvelin::test::pa_of(view, before->mount + child),
             tarvelin::test::le64(tarvelin::test::u64_at(view, ext4->mount + child))}};
}

// Every finding of the kernel indicator sources on a view.
std::vector<Finding> kernel_source_findings(const KernelView& view)
{
    std::vector<Finding> findings;
    for (const KernelIndicatorSource& source : kernel_indicator_sources())
        source.collect(view, findings);
    return findings;
}

} // namespace

// Whatever kernel indicator fires HIGH, the one kernel-compromise test
// says so, and nothing else makes it: on clean guest-a, on copies with a
// mount hidden from the mount tree, a tty operation and a keyboard notifier
// in module memory no listed module owns, a tracepoint handler in a listed
// module (INFO), and on guest-c with its planted items.
TEST(TriageCorpusVerdict, EveryHighKernelIndicatorReachesTheOneTest)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const auto ctx = pointer_audit_ctx(clean);
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool high;
        std::string_view type; // the HIGH indicator it gives, if any
    };
    const std::vector<Case> cases = {
        {"the clean guest", {}, false, ""},
        {"a mount hidden from the mount tree", mount_hidden_from_the_tree(clean), true, "KERNEL_MOUNT_HIDDEN"},
        {"a tty operation and a keyboard notifier in unowned module memory",
         tty_and_keyboard_to(clean, unowned_module_address(*ctx)), true, "KERNEL_TTY_HOOK"},
        {"a tracepoint handler in a listed module", tracepoint_handler_to(clean, listed_module_address(*g)), false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tarvelin::test::PatchedLayer patched(*g->layer, c.patches);
        KernelView view = g->view();
        view.layer = &patched;
        const std::vector<Finding> findings = kernel_source_findings(view);
        const bool high = std::any_of(findings.begin(), findings.end(),
                                      [](const Finding& f) { return f.severity == "HIGH"; });
        EXPECT_EQ(high, c.high);
        if (!c.type.empty()) {
            EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                                    [&](const Finding& f) { return f.type == c.type && f.severity == "HIGH"; }));
        }
        SnapshotCounters counters;
        counters.hunt = collect_threat_hunt_tally(view);
        ThreatHuntTally& t = counters.hunt;
        EXPECT_TRUE(t.complete()) << (t.partial.empty() ? "" : t.partial.begin()->second);
        EXPECT_EQ(t.kernel_compromise(), high);
        EXPECT_EQ(has(render_vavuvero_summary(t), "VERDICT: SUSPICIOUS — "), high);
        EXPECT_EQ(has(render_triage(IndicatorCollection{}, t), "[verdict]\nSUSPICIOUS — "), high);
        t.malfind_markers = 0; // the guest's own writable-executable memory
        EXPECT_EQ(has(render_forensic_snapshot_txt(counters), "VERDICT: ★ SUSPICIOUS"), high);
        EXPECT_EQ(nlohmann::json::parse(render_forensic_snapshot_json(counters))["verdict"] == "SUSPICIOUS", high);
        EXPECT_TRUE(has(format_vavuvero_csv(view), high ? ",SUSPICIOUS," : ",clean-by-heuristics,"))
            << format_vavuvero_csv(view);
    }

    const GuestParts* planted = tarvelin::test::open_guest_parts("guest-c");
    if (planted == nullptr)
        return;
    SCOPED_TRACE("guest-c");
    const KernelView view = planted->view();
    const std::vector<Finding> findings = kernel_source_findings(view);
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == "HIGH"; }));
    EXPECT_TRUE(collect_threat_hunt_tally(view).kernel_compromise());
}

// The hidden mount is counted where each summary counts the checks, and
// its lines stay in the snapshot's environment.
TEST(TriageCorpusVerdict, AHiddenMountIsCountedInEverySummary)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const tarvelin::test::PatchedLayer patched(*g->layer, mount_hidden_from_the_tree(g->view()));
    KernelView view = g->view();
    view.layer = &patched;
    const ThreatHuntTally t = collect_threat_hunt_tally(view);
    EXPECT_EQ(t.mounts_hidden, 1u);
    const std::string summary = render_vavuvero_summary(t);
    EXPECT_TRUE(has(summary, "hidden_mounts:   1 mount(s) on their super block's list but unlinked from the mount "
                             "tree (HIDDEN)\n"))
        << summary;
    const std::string text = format_forensic_snapshot_txt(view);
    EXPECT_TRUE(has(text, "  mounts          : FINDING: mount ")) << text;
    EXPECT_TRUE(has(text, "  hidden_mounts   : 1 HIDDEN from the mount tree")) << text;
    EXPECT_FALSE(has(text, "no high-severity findings")) << text;
    const nlohmann::json snapshot = nlohmann::json::parse(format_forensic_snapshot_json(view));
    EXPECT_EQ(snapshot["threat_hunt"]["mounts_hidden"], 1);
    EXPECT_EQ(snapshot["mounts"]["hidden"].size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(format_vavuvero_json(view))[0]["verdict"], "SUSPICIOUS");
}

// check_creds.txt's head counts the rows it flags, by kind, and every
// summary counts the same: guest-a (none), guest-a with one listed task
// given another's pid (a shared pid alone), guest-c (the shared root
// credentials its truth plants, no shared pid).
TEST(TriageCorpusVerdict, TheCredHeadAndEverySummaryCountItsRowsByKind)
{
    struct Case {
        const char* what;
        const GuestParts* guest;
        bool steal_a_pid; // a listed user task takes another's pid
        std::uint64_t shared_root;
        std::uint64_t shared_pid;
    };
    const GuestParts* a = tarvelin::test::open_guest_parts("guest-a");
    const GuestParts* c = tarvelin::test::open_guest_parts("guest-c");
    if (a == nullptr || c == nullptr)
        GTEST_SKIP() << "guest-a or guest-c (raw dump) not materialised";
    std::set<std::string> stolen;
    for (const json& item : c->planted("shared_cred"))
        stolen.insert(item["cred"].get<std::string>());
    const std::vector<Case> cases = {
        {"guest-a", a, false, 0, 0},
        {"guest-a with a stolen pid", a, true, 0, 1},
        {"guest-c", c, false, stolen.size(), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const KernelView clean = k.guest->view();
        std::vector<Patch> patches;
        if (k.steal_a_pid) {
            // Two user processes, the thief one without threads (its
            // threads would name its ids damaged).
            const Process* owner = nullptr;
            const Process* thief = nullptr;
            for (const Process& p : k.guest->processes) {
                if (p.mm == 0 || p.pid != p.tgid)
                    continue;
                if (owner == nullptr)
                    owner = &p;
                else if (thief == nullptr && enumerate_threads(clean, p).size() <= 1)
                    thief = &p;
            }
            ASSERT_NE(thief, nullptr);
            patches.push_back({pa_of(clean, thief->task_va + isf_offset(clean, "task_struct", "pid")), le32(owner->pid)});
        }
        const PatchedLayer patched(*k.guest->layer, patches);
        KernelView view = clean;
        view.layer = &patched;
        std::vector<Process> processes = list_processes(view);
        view.processes = &processes;

        const std::string creds = format_check_creds(view);
        // The rows, by kind.
        std::uint64_t root_rows = 0, pid_rows = 0;
        std::istringstream lines(creds);
        for (std::string line; std::getline(lines, line);)
            if (has(line, "★ SUSP"))
                ++(has(line, "★ SUSP    pid ") ? pid_rows : root_rows);
        EXPECT_EQ(root_rows, k.shared_root) << creds;
        EXPECT_EQ(pid_rows, k.shared_pid) << creds;
        const std::uint64_t total = k.shared_root + k.shared_pid;
        EXPECT_TRUE(has(creds, fmt::format(", {} flagged.\n# flagged by kind: {} root cred(s) shared by user "
                                           "processes, {} pid(s) held by two or more tasks.\n",
                                           total, k.shared_root, k.shared_pid)))
            << creds;
        if (k.guest == c) {
            for (const std::string& cred : stolen)
                EXPECT_TRUE(has(creds, cred)) << cred;
        }

        const SnapshotCounters counters = compute_snapshot_counters(view);
        EXPECT_EQ(counters.hunt.creds_flagged, total);
        const std::string summary = render_vavuvero_summary(counters.hunt);
        EXPECT_TRUE(has(summary, fmt::format(" {} flagged ({} root-cred sharing, {} shared pid)\n", total,
                                             k.shared_root, k.shared_pid)))
            << summary;
        const std::string text = render_forensic_snapshot_txt(counters);
        EXPECT_TRUE(has(text, fmt::format("  check_creds     : {} suspicious cred-sharing entries ({} root-cred "
                                          "sharing, {} shared pid)\n",
                                          total, k.shared_root, k.shared_pid)))
            << text;
        const json hunt = json::parse(render_forensic_snapshot_json(counters))["threat_hunt"];
        EXPECT_EQ(hunt["creds_suspicious"], total);
        EXPECT_EQ(hunt["creds_shared_root"], k.shared_root);
        EXPECT_EQ(hunt["creds_shared_pid"], k.shared_pid);
    }
}
