// vavuvero.txt and the forensic snapshot on the real guests. guest-a is
// clean in the kernel: the summary gives the clean verdict with every check
// run, and the snapshot is SUSPICIOUS only for tv-inject's writable-
// executable memory. guest-c carries tvhook's planted kernel items
// (truth/planted.json): the summary is SUSPICIOUS and counts each kind the
// checks see. Every summary counter equals its own per-check producer.

#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/tty_check.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_engines.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>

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
        EXPECT_GT(t.kbd_hooked, t.kbd_module_provided);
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
