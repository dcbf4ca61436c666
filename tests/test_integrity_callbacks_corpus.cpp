// eBPF programs, security products and the tty, keyboard-notifier and
// /proc/net operation checks on the real guests, against what the guests
// reported of themselves: guest-c's tv-bpf loaded two programs and its
// tvhook module hooked ptm_unix98_ops.ioctl, tcp4_seq_ops.show and the
// keyboard notifier chain (truth/planted.json); guest-a is clean.

#include "linux/integrity/av_edr.hpp"
#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/tty_check.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;

using Guest = tarvelin::test::GuestParts;
using tarvelin::test::hex_value;

const Guest* guest(const std::string& name) { return tarvelin::test::open_guest_parts(name); }

#define REQUIRE_GUEST(g, name)                                                                                  \
    const Guest* g = guest(name);                                                                               \
    if (g == nullptr)                                                                                           \
        GTEST_SKIP() << name << " not available";


// truth/userspace/bpf.txt: "load_time_ns" of each program id.
std::map<std::uint32_t, std::uint64_t> truth_bpf_load_times(const Guest& g)
{
    std::map<std::uint32_t, std::uint64_t> times;
    for (const std::string& line : tarvelin::test::read_lines(g.dir / "truth" / "userspace" / "bpf.txt")) {
        std::istringstream words(line);
        std::string word;
        std::uint32_t id = 0;
        std::uint64_t load = 0;
        while (words >> word) {
            if (word.starts_with("id="))
                id = static_cast<std::uint32_t>(std::stoul(word.substr(3)));
            else if (word.starts_with("load_time_ns="))
                load = std::stoull(word.substr(13));
        }
        if (id != 0 && load != 0)
            times[id] = load;
    }
    return times;
}

TEST(IntegrityCallbacksCorpus, EbpfProgramsOfGuestC)
{
    REQUIRE_GUEST(g, "guest-c");
    const BpfProgramScan scan = scan_bpf_programs(g->view());
    ASSERT_TRUE(scan.checked()) << scan.unavailable;
    const auto planted = g->planted("bpf_prog");
    ASSERT_EQ(planted.size(), 2u);
    const auto load_times = truth_bpf_load_times(*g);
    ASSERT_EQ(scan.programs.size(), planted.size()) << render_ebpf_programs(scan);
    const std::string text = render_ebpf_programs(scan);
    for (const auto& item : planted) {
        SCOPED_TRACE(item["name"].get<std::string>());
        const auto id = item["id"].get<std::uint32_t>();
        const BpfProgInfo* found = nullptr;
        for (const BpfProgInfo& p : scan.programs)
            if (p.id == id)
                found = &p;
        ASSERT_NE(found, nullptr) << text;
        EXPECT_EQ(found->name, item["name"].get<std::string>());
        EXPECT_EQ(found->tag, item["tag"].get<std::string>());
        EXPECT_EQ(found->jited_len, item["jited_len"].get<std::uint32_t>());
        EXPECT_EQ(found->bpf_func, hex_value(item["jited_ksym"]));
        const std::string type = item["prog_type"] == "kprobe" ? "KPROBE" : "SOCKET_FILTER";
        EXPECT_STREQ(bpf_prog_type_name(found->type), type.c_str());
        ASSERT_TRUE(load_times.count(id));
        EXPECT_EQ(found->load_time, load_times.at(id));
        EXPECT_NE(text.find(" " + type + " "), std::string::npos);
    }
    // In index order.
    EXPECT_LT(scan.programs[0].id, scan.programs[1].id);
}

TEST(IntegrityCallbacksCorpus, EbpfTableOfCleanGuestIsRead)
{
    REQUIRE_GUEST(g, "guest-a");
    const BpfProgramScan scan = scan_bpf_programs(g->view());
    ASSERT_TRUE(scan.checked()) << scan.unavailable;
    EXPECT_FALSE(scan.walk_cut);
    EXPECT_EQ(scan.unreadable_nodes, 0u);
    // Nothing in guest-a loads a program.
    EXPECT_TRUE(scan.programs.empty()) << render_ebpf_programs(scan);
}

// The agents a guest's truth shows, matched with the signature rule.
std::multiset<std::string> truth_agents(const Guest& g)
{
    std::multiset<std::string> agents;
    const nlohmann::json truth = g.truth_json("processes.json");
    for (const auto& p : truth["processes"]) {
        const std::string comm = p["comm"].get<std::string>();
        std::string argv0;
        if (!p["argv"].empty())
            argv0 = av_edr_argv0(p["argv"][0].get<std::string>());
        if (const AvEdrSig* sig = match_av_edr_process(comm, argv0))
            agents.insert(comm + "=" + sig->product);
    }
    return agents;
}

TEST(IntegrityCallbacksCorpus, SecurityProductsMatchTheTruth)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const Guest* g = guest(name);
        if (g == nullptr)
            continue;
        const AvEdrScan scan = scan_av_edr(g->view());
        EXPECT_TRUE(scan.checked()) << scan.processes_unavailable << scan.modules_unavailable;
        EXPECT_EQ(scan.processes_checked, g->processes.size());
        EXPECT_GT(scan.modules_checked, 0u);
        std::multiset<std::string> found;
        for (const AvEdrHit& h : scan.hits) {
            EXPECT_EQ(h.kind, 0u) << h.evidence; // no agent module is loaded
            found.insert(h.name + "=" + h.product);
        }
        // kauditd, the kernel's audit thread, is the one agent-like name.
        EXPECT_EQ(found, truth_agents(*g)) << render_av_edr(scan);
        EXPECT_TRUE(found.count("kauditd=audit subsystem")) << render_av_edr(scan);
    }
}

// Character device names of truth/proc/devices (the tty drivers register
// theirs there).
std::set<std::string> truth_char_devices(const Guest& g)
{
    std::set<std::string> names;
    for (const std::string& line : tarvelin::test::read_lines(g.dir / "truth" / "proc" / "devices")) {
        if (line.starts_with("Block"))
            break;
        std::istringstream words(line);
        std::string major, name;
        if (words >> major >> name && std::isdigit(static_cast<unsigned char>(major[0])))
            names.insert(name);
    }
    return names;
}

// The flagged slots of the three checks, as "check:place:slot" texts.
std::vector<std::string> flagged(const TtyCheck& tty, const KbdNotifierCheck& kbd, const AfinfoCheck& afinfo)
{
    std::vector<std::string> out;
    for (const TtyDriverAudit& d : tty.drivers)
        for (const PtrAudit& a : d.slots)
            if (a.status == kPtrHooked || a.status == kPtrSuspicious)
                out.push_back("tty:" + d.name + ":" + a.slot);
    for (const KbdNotifierAudit& n : kbd.notifiers)
        if (n.audit.status == kPtrHooked || n.audit.status == kPtrSuspicious)
            out.push_back("kbd:" + n.audit.slot);
    for (const AfinfoAudit& t : afinfo.tables)
        for (const PtrAudit& a : t.slots)
            if (a.status == kPtrHooked || a.status == kPtrSuspicious)
                out.push_back("afinfo:" + t.name + ":" + a.slot);
    return out;
}

TEST(IntegrityCallbacksCorpus, CleanGuestHasNoHookedCallbacks)
{
    REQUIRE_GUEST(g, "guest-a");
    const KernelView view = g->view();
    const TtyCheck tty = check_tty_drivers(view);
    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    const AfinfoCheck afinfo = check_afinfo(view);
    ASSERT_TRUE(tty.checked()) << tty.unavailable;
    ASSERT_TRUE(kbd.checked()) << kbd.unavailable;
    ASSERT_TRUE(afinfo.checked()) << afinfo.unavailable;
    EXPECT_TRUE(flagged(tty, kbd, afinfo).empty()) << render_tty_check(tty) << render_keyboard_notifiers(kbd)
                                                   << render_check_afinfo(afinfo);

    // Every driver walked is one the guest registered a device for.
    const std::set<std::string> devices = truth_char_devices(*g);
    ASSERT_FALSE(tty.drivers.empty());
    for (const TtyDriverAudit& d : tty.drivers) {
        EXPECT_TRUE(devices.count(d.name)) << d.name;
        EXPECT_NE(d.ops, 0u) << d.name;
        EXPECT_FALSE(d.slots.empty()) << d.name;
    }
    EXPECT_FALSE(tty.walk_cut);

    // The /proc/net tables at the guest's own addresses, every routine OK.
    const auto kallsyms = tarvelin::test::truth_kallsyms();
    std::map<std::string, std::uint64_t> tables;
    for (const AfinfoAudit& t : afinfo.tables) {
        tables[t.name] = t.table;
        ASSERT_EQ(t.slots.size(), 4u);
        for (const PtrAudit& a : t.slots)
            EXPECT_EQ(a.status, kPtrOk) << t.name << "." << a.slot;
    }
    for (const std::string name : {"tcp4", "tcp6", "udp", "udp6", "arp", "raw", "unix"}) {
        ASSERT_TRUE(tables.count(name)) << name;
        EXPECT_EQ(tables[name], kallsyms.at(name + "_seq_ops")) << name;
    }
}

TEST(IntegrityCallbacksCorpus, PlantedCallbackHooksAreFoundAndNothingElse)
{
    REQUIRE_GUEST(g, "guest-c");
    const KernelView view = g->view();
    const TtyCheck tty = check_tty_drivers(view);
    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    const AfinfoCheck afinfo = check_afinfo(view);
    ASSERT_TRUE(tty.checked()) << tty.unavailable;
    ASSERT_TRUE(kbd.checked()) << kbd.unavailable;
    ASSERT_TRUE(afinfo.checked()) << afinfo.unavailable;

    const auto tty_items = g->planted("tty_operations");
    const auto kbd_items = g->planted("keyboard_notifier");
    const auto seq_items = g->planted("seq_operations");
    ASSERT_EQ(tty_items.size(), 1u);
    ASSERT_EQ(kbd_items.size(), 1u);
    ASSERT_EQ(seq_items.size(), 1u);
    std::vector<std::string> expected;

    const auto& t = tty_items[0];
    bool tty_found = false;
    for (const TtyDriverAudit& d : tty.drivers) {
        if (d.driver != hex_value(t["tty_driver"]))
            continue;
        EXPECT_EQ(d.name, t["driver"].get<std::string>());
        EXPECT_EQ(d.driver_name, t["driver_name"].get<std::string>());
        EXPECT_EQ(d.ops, hex_value(t["ops"]));
        for (const PtrAudit& a : d.slots)
            if (a.slot == t["op"].get<std::string>()) {
                tty_found = true;
                EXPECT_EQ(a.value, hex_value(t["hook"]));
                EXPECT_EQ(a.status, kPtrHooked);
                // The module hid itself from the list: no listed module owns
                // it, the kernel's module tree still names it.
                EXPECT_TRUE(a.in_module_area);
                EXPECT_EQ(a.module, "");
                EXPECT_EQ(a.tree_module, t["module"].get<std::string>());
            }
    }
    EXPECT_TRUE(tty_found) << render_tty_check(tty);
    expected.push_back("tty:" + t["driver"].get<std::string>() + ":" + t["op"].get<std::string>());

    const auto& k = kbd_items[0];
    ASSERT_EQ(kbd.notifiers.size(), 1u) << render_keyboard_notifiers(kbd);
    EXPECT_EQ(kbd.notifiers[0].block, hex_value(k["notifier_block"]));
    EXPECT_EQ(kbd.notifiers[0].audit.value, hex_value(k["hook"]));
    EXPECT_EQ(kbd.notifiers[0].audit.status, kPtrHooked);
    EXPECT_EQ(kbd.notifiers[0].audit.tree_module, k["module"].get<std::string>());
    expected.push_back("kbd:notifier #0");

    const auto& s = seq_items[0];
    std::string seq_name = s["ops_sym"].get<std::string>();
    seq_name.resize(seq_name.size() - std::string("_seq_ops").size());
    bool seq_found = false;
    for (const AfinfoAudit& table : afinfo.tables)
        if (table.name == seq_name) {
            EXPECT_EQ(table.table, hex_value(s["ops"]));
            for (const PtrAudit& a : table.slots)
                if (a.slot == s["op"].get<std::string>()) {
                    seq_found = true;
                    EXPECT_EQ(a.value, hex_value(s["hook"]));
                    EXPECT_EQ(a.status, kPtrHooked);
                }
        }
    EXPECT_TRUE(seq_found) << render_check_afinfo(afinfo);
    expected.push_back("afinfo:" + seq_name + ":" + s["op"].get<std::string>());

    std::vector<std::string> found = flagged(tty, kbd, afinfo);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_NE(render_check_afinfo(afinfo).find("in module memory that no listed module owns"), std::string::npos);
}

} // namespace
