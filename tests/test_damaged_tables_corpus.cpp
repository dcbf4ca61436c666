// guest-c with one kernel table destroyed at a time (zeroed, overwritten
// with garbage, made to loop), laid over the dump in memory: each check
// that reads the table says why it did not check instead of reporting zero
// hooks, and the undamaged guests keep every check running. The PID
// allocator is one of the views the hidden-task scan weighs beside the
// kernel's lists of tasks: destroyed, it leaves the scan partial, named as
// damage, never unchecked. One copy of the dump with all of them destroyed
// at once runs through the Engine: vavuvero.txt and the snapshot name each
// hook check NOT CHECKED and psscan PARTIAL, count guest-c's planted hidden
// task, which its parent's children list still holds, and give no
// all-clear.
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms_plausibility.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;
using tarvelin::test::loop_list;
using tarvelin::test::pa_of;
using tarvelin::test::symbol_pa;

const std::string kGarbage(8, '\x41');

// One damage and the check that must refuse the table, with its reason.
struct Damage {
    const char* what;
    std::function<std::vector<Patch>(const KernelView&)> patches;
    std::function<std::string(const KernelView&)> reason; // empty: checked
};

std::vector<Damage> damages()
{
    return {
        {"sys_call_table zeroed",
         [](const KernelView& v) {
             return std::vector<Patch>{{symbol_pa(v, "sys_call_table"),
                                        std::string(8 * check_syscall_table(v).size(), '\0')}};
         },
         [](const KernelView& v) {
             std::string why;
             check_syscall_table(v, &why);
             return why;
         }},
        {"idt_table zeroed",
         [](const KernelView& v) {
             return std::vector<Patch>{{symbol_pa(v, "idt_table"), std::string(kIdtGates * kIdtGateSize, '\0')}};
         },
         [](const KernelView& v) {
             std::string why;
             audit_idt(v, &why);
             return why;
         }},
        {"kprobe_table overwritten with garbage",
         [](const KernelView& v) {
             std::string bytes;
             for (std::uint32_t i = 0; i < kKprobeBuckets; ++i)
                 bytes += kGarbage;
             return std::vector<Patch>{{symbol_pa(v, "kprobe_table"), bytes}};
         },
         [](const KernelView& v) {
             std::string why;
             enumerate_kprobes(v, &why);
             return why;
         }},
        {"keyboard notifier head pointing nowhere",
         [](const KernelView& v) {
             const std::uint64_t head = offset_of(v, "atomic_notifier_head", "head").value_or(8);
             return std::vector<Patch>{{symbol_pa(v, "keyboard_notifier_list") + head, kGarbage}};
         },
         [](const KernelView& v) { return check_keyboard_notifiers(v).unavailable; }},
        // A list that loops after some drivers keeps them (PARTIAL); one
        // whose head leads nowhere has no driver to audit.
        {"tty_drivers head pointing nowhere",
         [](const KernelView& v) {
             return std::vector<Patch>{{symbol_pa(v, "tty_drivers"), kGarbage}};
         },
         [](const KernelView& v) { return check_tty_drivers(v).unavailable; }},
        {"PID allocator head pointing nowhere",
         [](const KernelView& v) {
             const std::uint64_t at = offset_of(v, "pid_namespace", "idr").value_or(0) +
                                      offset_of(v, "idr", "idr_rt").value_or(0) +
                                      offset_of(v, "xarray", "xa_head").value_or(8);
             return std::vector<Patch>{{symbol_pa(v, "init_pid_ns") + at, le64(0xdead000000000000ULL)}};
         },
         [](const KernelView& v) {
             // No task is called exited on an allocator not read, and
             // none hidden but one a children or thread list holds; the
             // scan is partial, the allocator named as damage.
             const PsScan scan = run_psscan(v);
             const std::string why = scan.unavailable.empty() ? scan.partial : scan.unavailable;
             for (const PsScanHit& hit : scan.hits) {
                 if (!why.empty()) {
                     EXPECT_FALSE(hit.exited) << hit.pid << " " << hit.comm;
                 }
             }
             EXPECT_EQ(scan.unavailable, "");
             return why.find("the PID allocator could not be read") != std::string::npos ? why : std::string();
         }},
    };
}

const GuestParts* guest_or_skip(const char* name)
{
    return tarvelin::test::open_guest_parts(name);
}

} // namespace

TEST(DamagedTablesCorpus, EachDestroyedTableMakesItsCheckNotCheckedWithTheReason)
{
    const GuestParts* g = guest_or_skip("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    for (const Damage& d : damages()) {
        EXPECT_EQ(d.reason(clean), "") << d.what << ": the undamaged table is checked";
        const PatchedLayer patched(*g->layer, d.patches(clean));
        KernelView view = clean;
        view.layer = &patched;
        const std::string why = d.reason(view);
        EXPECT_FALSE(why.empty()) << d.what;
        EXPECT_EQ(why.find('\n'), std::string::npos) << d.what << ": " << why;
    }
}

TEST(DamagedTablesCorpus, TheCleanGuestKeepsEveryCheckRunning)
{
    const GuestParts* g = guest_or_skip("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    EXPECT_EQ(judge_kallsyms_addresses(g->kallsyms), "");
    for (const Damage& d : damages())
        EXPECT_EQ(d.reason(g->view()), "") << d.what;
}

TEST(DamagedTablesCorpus, PartlyZeroedKallsymsOffsetsAreNotGroundForAHookVerdict)
{
    const GuestParts* g = guest_or_skip("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    ASSERT_TRUE(g->kallsyms.ok);
    EXPECT_EQ(g->kallsyms.address_problem, "");
    ASSERT_NE(g->kallsyms.offsets_pa, 0u);
    // A stretch in the middle of the offsets, as a torn page would leave it.
    const std::uint64_t at = g->kallsyms.offsets_pa + 4ULL * (g->kallsyms.num_syms / 2);
    const PatchedLayer patched(*g->layer, {{at, std::string(4 * 2000, '\0')}});
    const KallsymsResult damaged = extract_kallsyms_at(patched, {g->kallsyms.token_index_pa}, true);
    ASSERT_TRUE(damaged.ok) << damaged.error;
    EXPECT_NE(damaged.address_problem, "");

    KernelView view = g->view();
    view.layer = &patched;
    view.kallsyms = &damaged;
    std::string why;
    EXPECT_TRUE(check_syscall_table(view, &why).empty());
    EXPECT_EQ(why, damaged.address_problem);
}

TEST(DamagedTablesCorpus, ALoopingTaskListMakesPerProcessChecksPartial)
{
    const GuestParts* g = guest_or_skip("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t tasks = offset_of(clean, "task_struct", "tasks").value_or(0);
    const PatchedLayer patched(*g->layer, loop_list(clean, g->kctx.init_task_va + tasks));
    KernelView view = clean;
    view.layer = &patched;
    TaskListStatus status;
    const std::vector<Process> reached = list_processes(view, &status);
    ASSERT_FALSE(status.closed);
    ASSERT_FALSE(reached.empty());
    // The walk back from init_task reaches the tasks behind the loop: every
    // task is listed, and the checks are still partial, as the list is cut.
    EXPECT_TRUE(status.met) << status.problem;
    EXPECT_EQ(reached.size(), g->processes.size());
    view.processes = &reached;
    view.task_list = &status;
    const std::string partial = "; partial: every task was reached (" + std::to_string(reached.size()) + " listed)";
    EXPECT_NE(format_vavuvero_malfind(view).find(partial), std::string::npos) << format_vavuvero_malfind(view);
    EXPECT_NE(format_check_creds(view).find(partial), std::string::npos) << format_check_creds(view);

    // The whole list, as the clean guest has it: no such line.
    TaskListStatus whole;
    whole.closed = true;
    KernelView sound = clean;
    sound.task_list = &whole;
    EXPECT_EQ(format_check_creds(sound).find("; partial"), std::string::npos);
}

// All of the tables at once, in a copy of the dump opened by the Engine.
TEST(DamagedTablesCorpus, TheSummaryAndSnapshotOfADestroyedCopyNameEveryCheckAndGiveNoAllClear)
{
    const GuestParts* g = guest_or_skip("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    std::vector<Patch> all;
    for (const Damage& d : damages())
        for (Patch& p : d.patches(g->view()))
            all.push_back(std::move(p));
    const tarvelin::test::ScratchDir dir("damaged");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", all));
    const std::string summary =
        tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/vavuvero.txt"));
    const std::string snapshot =
        tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/forensic/snapshot.json"));

    const nlohmann::json doc = nlohmann::json::parse(snapshot);
    for (const char* check : {"check_syscall", "check_idt", "kprobes", "keyboard_notify", "tty_check"}) {
        EXPECT_NE(summary.find(fmt::format("{:<17}NOT CHECKED — ", std::string(check) + ":")), std::string::npos)
            << check << "\n"
            << summary;
        EXPECT_TRUE(doc["not_checked"].contains(check)) << check << " " << doc["not_checked"].dump();
    }
    // Their counters are null, not 0.
    for (const char* counter : {"syscall_hooked", "idt_hooked", "kprobes_hooked"})
        EXPECT_TRUE(doc["threat_hunt"][counter].is_null()) << counter << " " << doc["threat_hunt"].dump();
    // The hidden-task scan ran in part beside the destroyed PID allocator,
    // and counts the planted hidden task its parent's children list holds.
    EXPECT_NE(summary.find("PARTIAL — the PID allocator could not be read"), std::string::npos) << summary;
    EXPECT_TRUE(doc["partial"].contains("psscan")) << doc["partial"].dump();
    EXPECT_FALSE(doc["not_checked"].contains("psscan")) << doc["not_checked"].dump();
    EXPECT_GE(doc["threat_hunt"]["psscan_hidden"].get<int>(), 1) << doc["threat_hunt"].dump();
    EXPECT_EQ(doc["verdict"], "SUSPICIOUS");
    EXPECT_EQ(summary.find("VERDICT: no kernel-level compromise indicators"), std::string::npos) << summary;
    EXPECT_NE(doc["verdict"], "clean-by-heuristics");
}
