// guest-c with single handler slots damaged, laid over the dump in memory:
// a slot the kernel always fills that holds NULL, leads into kernel data or
// cannot be read is SUSPICIOUS with the reason (a damaged slot), never an
// unused or OK one, and a table of such slots is not read as clean. The
// undamaged guests have no damaged slot at all. One copy of the dump with
// the hooks "removed" by zeroing, opened by the Engine, gets no clean
// verdict.
#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_array_count.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;


bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A kernel-half address no page backs in the dump: "pointing nowhere".
std::uint64_t nowhere(const KernelView& view)
{
    for (std::uint64_t va = 0xffffffffff000000ULL; va > 0xffffffffc0000000ULL; va -= 0x1000000)
        if (!orvik::linux::kva_read_u64(view, va))
            return va;
    ADD_FAILURE() << "no unmapped kernel address found";
    return 0;
}

// Every damaged verdict over the guest's hook checks: none on an
// undamaged guest.
std::vector<std::string> damaged_slots(const KernelView& view)
{
    std::vector<std::string> out;
    const auto note = [&](const std::string& where, const PtrAudit& a) {
        if (a.damaged)
            out.push_back(where + " " + a.slot + ": " + a.note);
    };
    for (const SyscallEntry& e : check_syscall_table(view))
        if (e.damaged)
            out.push_back("syscall " + std::to_string(e.nr) + ": " + e.note);
    for (const IdtEntry& e : audit_idt(view))
        note("idt", e.audit);
    for (const TtyDriverAudit& d : check_tty_drivers(view).drivers)
        for (const PtrAudit& a : d.slots)
            note("tty " + d.name, a);
    for (const KbdNotifierAudit& n : check_keyboard_notifiers(view).notifiers)
        note("keyboard", n.audit);
    for (const AfinfoAudit& t : check_afinfo(view).tables)
        for (const PtrAudit& a : t.slots)
            note("afinfo " + t.name, a);
    for (const KprobeInfo& k : enumerate_kprobes(view)) {
        note("kprobe", k.pre_audit);
        note("kprobe", k.post_audit);
    }
    for (const TracepointInfo& tp : enumerate_active_tracepoints(view))
        for (const TracepointHandler& h : tp.handlers)
            note("tracepoint " + tp.name, h.audit);
    return out;
}

} // namespace

TEST(DamagedSlotsCorpus, TheUndamagedGuestsHaveNoDamagedSlot)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            GTEST_SKIP() << name << " (raw dump) not materialised";
        const KernelView view = g->view();
        for (const std::string& slot : damaged_slots(view))
            ADD_FAILURE() << slot;
        // Every check ran: none of them found nothing to judge.
        std::string why;
        // The system-call table has the kernel's NR_syscalls slots (the
        // ISF's sys_call_table is declared without a size; the tracer's
        // per-call arrays give it): the word before the next symbol is no slot.
        EXPECT_EQ(symbol_array_count(view, "sys_call_table"), 0u);
        const std::vector<SyscallEntry> syscalls = check_syscall_table(view, &why);
        EXPECT_EQ(syscalls.size(), member_array_count(view, "trace_array", "enter_syscall_files")) << why;
        for (const SyscallEntry& e : syscalls)
            EXPECT_NE(e.symbol, "<unused>") << e.nr;
        EXPECT_EQ(audit_idt(view, &why).size(), kIdtGates) << why;
        EXPECT_TRUE(check_afinfo(view).checked()) << check_afinfo(view).unavailable;
        enumerate_active_tracepoints(view, &why);
        EXPECT_EQ(why, "");
    }
}

TEST(DamagedSlotsCorpus, EachDamagedSlotIsSuspiciousWithItsReason)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json syscall = g->planted_item("sys_call_table");
    const nlohmann::json gate = g->planted_item("idt_gate");
    const nlohmann::json seq = g->planted_item("seq_operations");
    const nlohmann::json tracepoint = g->planted_item("tracepoint");
    const nlohmann::json layout = g->truth_json("planted.json")["layout"];
    const KallsymsEntry* init_task = find_symbol(g->kallsyms, "init_task");
    ASSERT_NE(init_task, nullptr);
    const std::uint32_t nr = syscall["slot"].get<std::uint32_t>();
    const std::uint32_t vector = gate["vector"].get<std::uint32_t>();

    struct Case {
        const char* what;
        std::vector<Patch> patches;
        std::function<void(const KernelView&)> expect;
    };
    const std::vector<Case> cases = {
        {"the hooked system call slot set to 0",
         {{hex_value(syscall["entry_phys"]), le64(0)}},
         [&](const KernelView& v) {
             std::string why;
             const std::vector<SyscallEntry> entries = check_syscall_table(v, &why);
             ASSERT_GT(entries.size(), nr) << why;
             EXPECT_EQ(entries[nr].status, kSyscallSuspicious);
             EXPECT_TRUE(entries[nr].damaged);
             EXPECT_TRUE(has(entries[nr].note, "NULL — the kernel fills every slot")) << entries[nr].note;
             EXPECT_TRUE(has(render_check_syscall(entries, why), "<null>\n        └── NULL"));
             // The table has the kernel's NR_syscalls slots: the NULL word
             // after 6.1's last system call, before the next symbol, is no
             // slot.
             EXPECT_EQ(entries.size(), member_array_count(v, "trace_array", "enter_syscall_files"));
             EXPECT_NE(entries.back().symbol, "<unused>");
             EXPECT_FALSE(entries.back().damaged);
         }},
        {"a system call slot pointing at init_task",
         {{hex_value(syscall["entry_phys"]), le64(init_task->address)}},
         [&](const KernelView& v) {
             const std::vector<SyscallEntry> entries = check_syscall_table(v);
             ASSERT_GT(entries.size(), nr);
             EXPECT_NE(entries[nr].status, kSyscallOk);
             EXPECT_TRUE(entries[nr].damaged);
             EXPECT_EQ(entries[nr].symbol, "init_task");
             EXPECT_TRUE(has(entries[nr].note, "kernel data")) << entries[nr].note;
         }},
        {"the hooked interrupt gate zeroed",
         {{hex_value(gate["entry_phys"]), std::string(kIdtGateSize, '\0')}},
         [&](const KernelView& v) {
             std::string why;
             const std::vector<IdtEntry> gates = audit_idt(v, &why);
             ASSERT_EQ(gates.size(), kIdtGates) << why;
             EXPECT_EQ(gates[vector].audit.status, kPtrSuspicious);
             EXPECT_TRUE(gates[vector].audit.damaged);
             EXPECT_TRUE(has(render_check_idt(gates, why), "└── NULL in a slot the kernel always fills"));
         }},
        {"tcp4_seq_ops zeroed",
         {{hex_value(seq["ops_phys"]), std::string(32, '\0')}},
         [&](const KernelView& v) {
             const AfinfoCheck check = check_afinfo(v);
             ASSERT_TRUE(check.checked()) << check.unavailable;
             bool found = false;
             for (const AfinfoAudit& t : check.tables) {
                 if (t.name != "tcp4")
                     continue;
                 found = true;
                 for (const PtrAudit& a : t.slots) {
                     EXPECT_EQ(a.status, kPtrSuspicious) << a.slot;
                     EXPECT_TRUE(a.damaged) << a.slot;
                 }
             }
             EXPECT_TRUE(found);
             EXPECT_TRUE(has(render_check_afinfo(check), "# 8 protocols audited, 0 ★ HOOKED, 4 SUSPICIOUS\n"))
                 << render_check_afinfo(check);
         }},
        {"the tracepoint's funcs pointing nowhere",
         {{hex_value(tracepoint["tracepoint_phys"]) + layout["tracepoint_funcs"].get<std::uint64_t>(), le64(nowhere(clean))}},
         [&](const KernelView& v) {
             std::string why;
             const std::vector<TracepointInfo> tps = enumerate_active_tracepoints(v, &why);
             EXPECT_EQ(why, "");
             ASSERT_EQ(tps.size(), 1u);
             EXPECT_EQ(tps[0].name, tracepoint["name"]);
             ASSERT_EQ(tps[0].handlers.size(), 1u);
             EXPECT_TRUE(tps[0].handlers[0].audit.damaged);
             const std::string text = render_tracepoints(tps, why);
             EXPECT_FALSE(has(text, "clean kernel")) << text;
             EXPECT_TRUE(has(text, "could not be read")) << text;
         }},
        {"the tracepoint's funcs pointing out of the kernel",
         {{hex_value(tracepoint["tracepoint_phys"]) + layout["tracepoint_funcs"].get<std::uint64_t>(),
           le64(0xdead000000000122ULL)}},
         [&](const KernelView& v) {
             const std::vector<TracepointInfo> tps = enumerate_active_tracepoints(v);
             ASSERT_EQ(tps.size(), 1u);
             ASSERT_EQ(tps[0].handlers.size(), 1u);
             EXPECT_TRUE(tps[0].handlers[0].audit.damaged);
             EXPECT_TRUE(has(tps[0].handlers[0].audit.note, "is no kernel address"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer patched(*g->layer, c.patches);
        KernelView view = clean;
        view.layer = &patched;
        c.expect(view);
        // Nothing else is damaged by that patch.
        EXPECT_EQ(damaged_slots(view).size(),
                  std::string_view(c.what) == "tcp4_seq_ops zeroed" ? 4u : 1u);
    }
}

// The hooks taken out by zeroing their slots instead of restoring them, in
// a copy the Engine opens: vavuvero.txt names the damaged slots and gives
// no clean verdict; the snapshot counts them and says SUSPICIOUS.
TEST(DamagedSlotsCorpus, ACopyWithZeroedHooksGetsNoCleanVerdict)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json layout = g->truth_json("planted.json")["layout"];
    const nlohmann::json tracepoint = g->planted_item("tracepoint");
    const std::vector<Patch> patches = {
        {hex_value(g->planted_item("sys_call_table")["entry_phys"]), le64(0)},
        {hex_value(g->planted_item("idt_gate")["entry_phys"]), std::string(kIdtGateSize, '\0')},
        {hex_value(g->planted_item("seq_operations")["ops_phys"]), std::string(32, '\0')},
        {hex_value(tracepoint["tracepoint_phys"]) + layout["tracepoint_funcs"].get<std::uint64_t>(),
         le64(nowhere(g->view()))},
    };
    const tarvelin::test::ScratchDir dir("damaged-slots");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", patches));
    const std::string summary =
        tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/vavuvero.txt"));
    EXPECT_TRUE(has(summary, fmt::format("check_syscall:   {} syscalls scanned, 0 HOOKED (outside kernel text), 1 "
                                         "SUSPICIOUS\n",
                                         member_array_count(g->view(), "trace_array", "enter_syscall_files").value_or(0))))
        << summary;
    EXPECT_TRUE(has(summary, "check_idt:       256 IDT entries, 0 HOOKED, 1 SUSPICIOUS\n")) << summary;
    EXPECT_TRUE(has(summary, "check_afinfo:    8 /proc/net protocols, 32 ops scanned, 0 HOOKED, 4 SUSPICIOUS\n"))
        << summary;
    EXPECT_TRUE(has(summary, "tracepoints:     1 tracepoint(s) with handlers, 0 HOOKED, 1 SUSPICIOUS\n")) << summary;
    EXPECT_TRUE(has(summary, "DAMAGED: 7 handler slot(s) the kernel always fills hold NULL,\n"
                             "         unreadable or non-code pointers (check_syscall 1, check_idt 1, "
                             "check_afinfo 4, tracepoints 1)"))
        << summary;
    EXPECT_FALSE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;

    const nlohmann::json snapshot = nlohmann::json::parse(
        tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/forensic/snapshot.json")));
    EXPECT_EQ(snapshot["threat_hunt"]["damaged_slots"], 7);
    EXPECT_EQ(snapshot["verdict"], "SUSPICIOUS");
}
