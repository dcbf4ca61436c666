// The kernel hook checks on the real guests. guest-a is clean: every
// system-call slot and interrupt gate leads into kernel text at the symbol
// the guest's own /proc/kallsyms names there. guest-c's tvhook module
// (truth/planted.json) hooked slot 140, gate 0x80, a kprobe on
// do_sys_openat2 and the sched_process_fork tracepoint, all into its own
// memory, then left the module list: each is found there, and nothing else
// is flagged.

#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

using Guest = tarvelin::test::GuestParts;

const Guest* guest(const std::string& name) { return tarvelin::test::open_guest_parts(name); }

// The guest's own /proc/kallsyms (core kernel only), read once per guest.
struct TruthSymbols {
    std::multimap<std::uint64_t, std::string> by_address;
    std::map<std::string, std::uint64_t> address;

    bool names(std::uint64_t at, const std::string& name) const
    {
        const auto [from, to] = by_address.equal_range(at);
        for (auto it = from; it != to; ++it)
            if (it->second == name)
                return true;
        return false;
    }
};

const TruthSymbols& truth_symbols(const Guest& g)
{
    static std::map<const Guest*, TruthSymbols> read;
    if (const auto it = read.find(&g); it != read.end())
        return it->second;
    TruthSymbols& t = read[&g];
    std::ifstream in(g.dir / "truth" / "proc" / "kallsyms");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, symbol;
        if (fields >> address >> type >> symbol && line.find('[') == std::string::npos) {
            t.by_address.emplace(hex(address), symbol);
            t.address.emplace(symbol, hex(address));
        }
    }
    return t;
}

nlohmann::json planted_module(const Guest& g) { return g.truth_json("planted.json")["module"]; }

#define OPEN_GUEST(var, name)                                                                                          \
    TARVELIN_REQUIRE_CORPUS();                                                                                         \
    const Guest* var = guest(name);                                                                                    \
    if (!var)                                                                                                          \
        GTEST_SKIP() << name << " is not materialised";                                                                \
    ASSERT_TRUE(var->kallsyms.ok)

// Every slot's target carries the name the guest's kallsyms gives that
// address (running addresses on both sides: KASLR applied once).
void expect_slots_match_truth(const Guest& g, const std::vector<SyscallEntry>& entries, std::uint32_t except)
{
    for (const SyscallEntry& e : entries) {
        if (e.nr == except)
            continue;
        SCOPED_TRACE(e.nr);
        EXPECT_EQ(e.status, kSyscallOk) << e.note;
        if (e.target != 0 && e.offset == 0) {
            EXPECT_TRUE(truth_symbols(g).names(e.target, e.symbol)) << e.symbol;
        }
    }
}

TEST(HookChecksCorpus, GuestAIsClean)
{
    OPEN_GUEST(g, "guest-a");
    const KernelView view = g->view();

    std::string reason;
    const std::vector<SyscallEntry> slots = check_syscall_table(view, &reason);
    EXPECT_EQ(reason, "");
    ASSERT_GT(slots.size(), 300u);
    expect_slots_match_truth(*g, slots, ~0U);
    EXPECT_EQ(slots[0].symbol, "__x64_sys_read");
    EXPECT_EQ(slots[0].target, truth_symbols(*g).address.at("__x64_sys_read"));

    const std::vector<IdtEntry> gates = audit_idt(view, &reason);
    EXPECT_EQ(reason, "");
    ASSERT_EQ(gates.size(), kIdtGates);
    int present = 0;
    for (const IdtEntry& e : gates) {
        EXPECT_TRUE(e.audit.status == kPtrOk || e.audit.status == kPtrNull) << int(e.vector) << " " << e.audit.note;
        present += e.audit.status == kPtrOk;
    }
    EXPECT_GT(present, 200);
    EXPECT_EQ(gates[14].audit.symbol, "asm_exc_page_fault");
    EXPECT_EQ(gates[14].handler, truth_symbols(*g).address.at("asm_exc_page_fault"));

    EXPECT_TRUE(enumerate_kprobes(view, &reason).empty());
    EXPECT_EQ(reason, "");
    for (const TracepointInfo& tp : enumerate_active_tracepoints(view, &reason))
        for (const TracepointHandler& h : tp.handlers)
            EXPECT_EQ(h.audit.status, kPtrOk) << tp.name;
    EXPECT_EQ(reason, "");
}

TEST(HookChecksCorpus, GuestCHooksPointIntoTheHiddenModule)
{
    OPEN_GUEST(g, "guest-c");
    const KernelView view = g->view();
    const nlohmann::json module = planted_module(*g);
    const std::uint64_t core = hex(module["core_base"]);
    const std::uint64_t core_end = core + hex(module["core_size"]);
    const std::string hidden_name = module["name"];
    const auto in_hidden_module = [&](const PtrAudit& a) {
        return a.value >= core && a.value < core_end && a.in_module_area && a.module.empty() &&
               a.tree_module == hidden_name;
    };

    // System-call slot.
    const nlohmann::json syscall = g->planted_item("sys_call_table");
    const std::uint32_t nr = syscall["slot"];
    const std::vector<SyscallEntry> slots = check_syscall_table(view);
    ASSERT_GT(slots.size(), nr);
    EXPECT_EQ(find_symbol(g->kallsyms, "sys_call_table")->address, hex(syscall["table"]));
    const SyscallEntry& hooked = slots[nr];
    EXPECT_EQ(hooked.status, kSyscallHooked);
    EXPECT_EQ(hooked.target, hex(syscall["hook"]));
    EXPECT_TRUE(hooked.target >= core && hooked.target < core_end);
    EXPECT_TRUE(hooked.in_module_area);
    EXPECT_EQ(hooked.module, "");
    EXPECT_EQ(hooked.tree_module, hidden_name);
    EXPECT_EQ(hooked.module_symbol, syscall["hook_sym"]);
    expect_slots_match_truth(*g, slots, nr);
    const std::string report = format_check_syscall(view);
    EXPECT_NE(report.find(" 1 ★ HOOKED\n"), std::string::npos);
    EXPECT_NE(report.find(fmt::format("  {:>3}  {:#018x}  ★ HOOKED  ", nr, hooked.target)), std::string::npos);

    // Interrupt gate.
    const nlohmann::json idt = g->planted_item("idt_gate");
    const std::vector<IdtEntry> gates = audit_idt(view);
    ASSERT_EQ(gates.size(), kIdtGates);
    const int vector = idt["vector"];
    for (const IdtEntry& e : gates) {
        SCOPED_TRACE(int(e.vector));
        if (e.vector == vector) {
            EXPECT_EQ(e.handler, hex(idt["hook"]));
            EXPECT_EQ(e.audit.status, kPtrHooked);
            EXPECT_TRUE(in_hidden_module(e.audit));
            EXPECT_EQ(e.audit.module_symbol, idt["hook_sym"]);
        } else {
            EXPECT_TRUE(e.audit.status == kPtrOk || e.audit.status == kPtrNull) << e.audit.note;
        }
    }

    // kprobes: the planted one and the kernel's own for the eBPF program,
    // at the addresses the guest listed.
    const nlohmann::json planted_kprobe = g->planted_item("kprobe");
    std::set<std::uint64_t> listed;
    {
        std::ifstream in(g->dir / "truth" / "cmd" / "kprobes.txt");
        std::string address;
        std::string rest;
        while (in >> address && std::getline(in, rest))
            listed.insert(hex(address));
    }
    std::string reason;
    const std::vector<KprobeInfo> kprobes = enumerate_kprobes(view, &reason);
    EXPECT_EQ(reason, "");
    std::set<std::uint64_t> found;
    int planted_seen = 0;
    for (const KprobeInfo& k : kprobes) {
        found.insert(k.addr);
        if (k.kprobe_va == hex(planted_kprobe["kprobe"])) {
            ++planted_seen;
            EXPECT_EQ(k.addr, hex(planted_kprobe["addr"]));
            EXPECT_EQ(k.probed_symbol, planted_kprobe["symbol"]);
            EXPECT_EQ(k.probed_offset, 0u);
            EXPECT_EQ(k.pre_handler, hex(planted_kprobe["pre_handler"]));
            EXPECT_EQ(k.pre_audit.status, kPtrHooked);
            EXPECT_TRUE(in_hidden_module(k.pre_audit));
            EXPECT_EQ(k.pre_audit.module_symbol, planted_kprobe["hook_sym"]);
        } else {
            EXPECT_TRUE(k.pre_audit.status == kPtrOk || k.pre_audit.status == kPtrNull) << k.pre_audit.note;
            EXPECT_TRUE(k.post_audit.status == kPtrOk || k.post_audit.status == kPtrNull) << k.post_audit.note;
        }
    }
    EXPECT_EQ(planted_seen, 1);
    EXPECT_EQ(found, listed);

    // Tracepoints: the planted handler is the only foreign one.
    const nlohmann::json tracepoint = g->planted_item("tracepoint");
    int hooked_handlers = 0;
    for (const TracepointInfo& tp : enumerate_active_tracepoints(view)) {
        for (const TracepointHandler& h : tp.handlers) {
            if (h.audit.status == kPtrHooked) {
                ++hooked_handlers;
                EXPECT_EQ(tp.name, tracepoint["name"]);
                EXPECT_EQ(tp.tp_va, hex(tracepoint["tracepoint"]));
                EXPECT_EQ(h.func_va, hex(tracepoint["hook"]));
                EXPECT_TRUE(in_hidden_module(h.audit));
                EXPECT_EQ(h.audit.module_symbol, tracepoint["hook_sym"]);
            } else {
                EXPECT_EQ(h.audit.status, kPtrOk) << tp.name;
            }
        }
    }
    EXPECT_EQ(hooked_handlers, 1);
}

} // namespace
