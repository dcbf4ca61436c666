// guest-c as a rootkit would leave it after covering its tracks, in one
// copy of the dump: the hooked slots it cannot restore zeroed or pointed
// nowhere, its hidden task renamed with bytes after the name's NUL, the
// stolen credential kept only in `cred`, one process's area tree broken,
// three hooks taken out cleanly (the tty operation restored, the keyboard
// notifier and the kprobe unlinked) and the module taken out of its address
// tree as well as its list. Whatever it hid, what it could not hide keeps
// the summary and the snapshot from the all-clear, and the hidden task, the
// shared credential and the unwalkable area tree are each still reported.
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/system/modules.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/mod_tree.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::le64;
using tarvelin::test::ModTree;
using tarvelin::test::pa_of;


bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using tarvelin::test::u64_at;
constexpr auto& offset = tarvelin::test::isf_offset;
constexpr auto& type_size = tarvelin::test::isf_type_size;

// A kernel-half address no page backs in the dump: "pointing nowhere".
std::uint64_t nowhere(const KernelView& view)
{
    for (std::uint64_t va = 0xffffffffff000000ULL; va > 0xffffffffc0000000ULL; va -= 0x1000000)
        if (!kva_read_u64(view, va))
            return va;
    ADD_FAILURE() << "no unmapped kernel address found";
    return 0;
}

// The pointer word that holds `target` in the chain whose first link is
// the word at `slot` and whose links sit `next_offset` into each element;
// 0 when the chain ends (or runs past `cap` elements) without it.
std::uint64_t slot_holding(const KernelView& view, std::uint64_t slot, std::uint64_t next_offset, std::uint64_t target,
                           int cap = 1024)
{
    for (int i = 0; i < cap && slot != 0; ++i) {
        const std::uint64_t at = u64_at(view, slot);
        if (at == target)
            return slot;
        slot = at == 0 ? 0 : at + next_offset;
    }
    return 0;
}

// The comm of the hidden task: its name, a NUL and non-zero bytes to the
// end of the field.
std::string comm_with_trailing_bytes(const KernelView& view, const std::string& name)
{
    const std::optional<StructLayout> task = find_layout(view, "task_struct");
    const orvik::FieldInfo* comm = task ? task->field("comm") : nullptr;
    EXPECT_NE(comm, nullptr);
    const std::string type = comm ? comm->type : "";
    const std::size_t open = type.find('[');
    const std::size_t length = open == std::string::npos ? 0 : std::stoul(type.substr(open + 1));
    EXPECT_GT(length, name.size() + 1) << type;
    std::string bytes = name + '\0';
    for (char c = 'Z'; bytes.size() < length; --c)
        bytes += c;
    return bytes;
}

// Every patch of the tampered copy.
struct Tampering {
    std::vector<Patch> patches;
    std::uint64_t module_va = 0; // the hidden module
    std::size_t tree_nodes = 0;  // nodes of each clean tree
    std::size_t module_nodes = 0; // of which the hidden module's
};

Tampering tamper(const GuestParts& g)
{
    const KernelView view = g.view();
    const nlohmann::json layout = g.truth_json("planted.json")["layout"];
    const auto at = [&](const char* key) { return layout[key].get<std::uint64_t>(); };
    Tampering t;
    std::vector<Patch>& out = t.patches;

    // The slots no clean restoring is known for: zeroed or pointed nowhere.
    out.push_back({hex_value(g.planted_item("sys_call_table")["entry_phys"]), le64(0)});
    out.push_back({hex_value(g.planted_item("idt_gate")["entry_phys"]), std::string(kIdtGateSize, '\0')});
    out.push_back({hex_value(g.planted_item("seq_operations")["ops_phys"]),
                   std::string(type_size(view, "seq_operations"), '\0')});
    out.push_back({hex_value(g.planted_item("tracepoint")["tracepoint_phys"]) + at("tracepoint_funcs"), le64(nowhere(view))});

    // The hidden task renamed; the stolen credential left only in `cred`.
    const nlohmann::json hidden = g.planted_item("hidden_task");
    out.push_back({hex_value(hidden["task_phys"]) + at("task_comm"),
                   comm_with_trailing_bytes(view, hidden["comm"].get<std::string>())});
    const nlohmann::json stolen = g.planted_item("shared_cred");
    out.push_back({hex_value(stolen["task_phys"]) + at("task_real_cred"), le64(hex_value(stolen["old_real_cred"]))});

    // One pivot of the injected process's area tree below the one before it.
    const auto pid = g.planted_item("anon_exec_region")["pid"].get<std::uint32_t>();
    const auto process = std::find_if(g.processes.begin(), g.processes.end(),
                                      [&](const Process& p) { return p.pid == pid; });
    EXPECT_NE(process, g.processes.end());
    if (process != g.processes.end()) {
        const std::uint64_t root = u64_at(view, process->mm + offset(view, "mm_struct", "mm_mt") +
                                                    offset(view, "maple_tree", "ma_root"));
        EXPECT_TRUE(root & 2) << std::hex << root; // an internal node
        // The node's type is kept in its encoded address (3: an allocation
        // range node); its second pivot is set below its first.
        const char* type = ((root >> 3) & 0xf) == 3 ? "maple_arange_64" : "maple_range_64";
        const std::uint64_t pivots = (root & ~std::uint64_t{0xff}) + offset(view, type, "pivot");
        EXPECT_GT(u64_at(view, pivots), 1u);
        out.push_back({pa_of(view, pivots + 8), le64(1)});
    }

    // The tty operation restored.
    const nlohmann::json tty = g.planted_item("tty_operations");
    out.push_back({hex_value(tty["entry_phys"]), le64(hex_value(tty["original"]))});

    // The keyboard notifier unlinked from its chain, first or not.
    const nlohmann::json kbd = g.planted_item("keyboard_notifier");
    const std::uint64_t block = hex_value(kbd["notifier_block"]);
    const std::uint64_t kbd_slot =
        slot_holding(view, hex_value(kbd["list_addr"]) + at("notifier_head_head"), at("notifier_next"), block);
    EXPECT_NE(kbd_slot, 0u) << "the planted notifier block is not in its chain";
    if (kbd_slot != 0)
        out.push_back({pa_of(view, kbd_slot), le64(u64_at(view, block + at("notifier_next")))});

    // The kprobe unlinked from its hash bucket.
    const std::uint64_t kprobe_node = hex_value(g.planted_item("kprobe")["kprobe"]) + offset(view, "kprobe", "hlist");
    const std::uint64_t table = symbol_address(view, "kprobe_table").value_or(0);
    const std::uint64_t hlist_next = offset(view, "hlist_node", "next");
    std::uint64_t kprobe_slot = 0;
    for (std::uint32_t bucket = 0; bucket < kKprobeBuckets && kprobe_slot == 0; ++bucket)
        kprobe_slot = slot_holding(view, table + bucket * type_size(view, "hlist_head") +
                                             offset(view, "hlist_head", "first"),
                                   hlist_next, kprobe_node);
    EXPECT_NE(kprobe_slot, 0u) << "the planted kprobe is in no bucket of kprobe_table";
    if (kprobe_slot != 0) {
        const std::uint64_t next = u64_at(view, kprobe_node + hlist_next);
        out.push_back({pa_of(view, kprobe_slot), le64(next)});
        if (next != 0)
            out.push_back({pa_of(view, next + offset(view, "hlist_node", "pprev")), le64(kprobe_slot)});
    }

    // The module out of both trees of its address tree.
    const nlohmann::json module = g.planted_item("module_hidden");
    t.module_va = hex_value(module["module_struct"]);
    for (int index = 0; index < 2; ++index) {
        ModTree tree(view, index);
        const std::vector<std::uint64_t> nodes = tree.nodes_of(t.module_va);
        EXPECT_FALSE(nodes.empty()) << "tree " << index << " lacks " << module["name"];
        t.tree_nodes = tree.size();
        t.module_nodes = nodes.size();
        for (const std::uint64_t node : nodes)
            tree.erase(node);
        for (Patch& p : tree.patches())
            out.push_back(std::move(p));
    }
    return t;
}

const GuestParts* guest_c() { return tarvelin::test::open_guest_parts("guest-c"); }

} // namespace

// The clean un-hookings and the module's removal hold as the program reads
// them: no trace of the hook is left in the tty, keyboard and kprobe
// checks, and the module address tree, still a whole ordered tree in both
// halves, holds every listed module and not the hidden one.
TEST(TamperedCopyCorpus, TheRemovedHooksAndTheModuleLeaveNoTrace)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Tampering t = tamper(*g);
    const PatchedLayer patched(*g->layer, t.patches);
    KernelView view = g->view();
    view.layer = &patched;

    const nlohmann::json tty = g->planted_item("tty_operations");
    const TtyCheck ttys = check_tty_drivers(view);
    ASSERT_TRUE(ttys.checked()) << ttys.unavailable;
    bool restored = false;
    for (const TtyDriverAudit& d : ttys.drivers)
        for (const PtrAudit& a : d.slots) {
            // OK, or a slot the driver does not have.
            EXPECT_TRUE(a.status == kPtrOk || (a.status == kPtrNull && !a.damaged)) << d.name << " " << a.slot;
            restored |= d.name == tty["driver"] && a.slot == tty["op"] && a.value == hex_value(tty["original"]);
        }
    EXPECT_TRUE(restored);

    const KbdNotifierCheck keyboard = check_keyboard_notifiers(view);
    ASSERT_TRUE(keyboard.checked()) << keyboard.unavailable;
    for (const KbdNotifierAudit& n : keyboard.notifiers) {
        EXPECT_NE(n.block, hex_value(g->planted_item("keyboard_notifier")["notifier_block"]));
        EXPECT_EQ(n.audit.status, kPtrOk) << n.audit.slot;
    }

    std::string why;
    const std::vector<KprobeInfo> kprobes = enumerate_kprobes(view, &why);
    EXPECT_EQ(why, "");
    for (const KprobeInfo& k : kprobes)
        EXPECT_NE(k.kprobe_va, hex_value(g->planted_item("kprobe")["kprobe"]));

    const std::vector<LoadedModule> listed = enumerate_modules(view);
    ASSERT_FALSE(listed.empty());
    const ModTreeWalk walk = walk_mod_tree(view);
    EXPECT_EQ(walk.refused, 0u);
    EXPECT_EQ(module_tree_partial(walk), "");
    EXPECT_EQ(module_crossview_unusable(view), "");
    EXPECT_FALSE(walk.modules.contains(t.module_va));
    for (const LoadedModule& m : listed)
        EXPECT_TRUE(walk.modules.contains(m.module_va)) << m.name;
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        // Both halves of the clean tree read in order, with the module.
        const std::vector<std::uint64_t> clean = ModTree::in_order(g->view(), index);
        EXPECT_EQ(clean.size(), t.tree_nodes);
        EXPECT_NE(std::find(clean.begin(), clean.end(), t.module_va), clean.end());
        const std::vector<std::uint64_t> left = ModTree::in_order(view, index);
        EXPECT_EQ(left.size(), t.tree_nodes - t.module_nodes);
        EXPECT_EQ(std::find(left.begin(), left.end(), t.module_va), left.end());
        for (const LoadedModule& m : listed)
            EXPECT_NE(std::find(left.begin(), left.end(), m.module_va), left.end()) << m.name;
    }
    for (const ModuleCrossView& r : audit_modules_cross(view))
        EXPECT_NE(r.module_va, t.module_va) << r.name;
}

// The copy opened by the Engine: no all-clear in the summary or the
// snapshot, and each damage the rootkit could not undo is still reported
// where it belongs.
TEST(TamperedCopyCorpus, ARootkitHidingItselfCannotMakeTheCopyReadClean)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const Tampering t = tamper(*g);
    const tarvelin::test::ScratchDir dir("tampered");
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", t.patches));
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    const std::string summary = read("/sys/vavuvero/vavuvero.txt");
    const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    const nlohmann::json& hunt = snapshot["threat_hunt"];

    // What still gives the rootkit away, as the snapshot counts it.
    std::string signals;
    const auto signal = [&](const char* what, const nlohmann::json& count) {
        if (count.is_number() && count.get<std::uint64_t>() != 0)
            signals += std::string(signals.empty() ? "" : ", ") + what + " " + count.dump();
    };
    signal("damaged handler slots (syscall slot, IDT gate, tcp4_seq_ops, tracepoint funcs)", hunt["damaged_slots"]);
    signal("hidden tasks", hunt["psscan_hidden"]);
    signal("root credentials shared", hunt["creds_suspicious"]);
    for (const auto& [check, why] : snapshot["partial"].items())
        signals += ", " + check + " partial";
    SCOPED_TRACE("signals left: " + signals);

    EXPECT_FALSE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
    EXPECT_NE(snapshot["verdict"], "clean-by-heuristics");
    EXPECT_TRUE(snapshot["verdict"] == "SUSPICIOUS" || snapshot["verdict"] == "incomplete") << snapshot["verdict"];

    // The four slots zeroed or pointed nowhere: seven damaged pointers.
    const std::uint64_t seq_slots = type_size(g->view(), "seq_operations") / 8;
    EXPECT_EQ(hunt["damaged_slots"], 3 + seq_slots) << hunt.dump();
    EXPECT_TRUE(has(summary, "(check_syscall 1, check_idt 1, check_afinfo " + std::to_string(seq_slots) +
                                 ", tracepoints 1)"))
        << summary;

    // The renamed hidden task is still HIDDEN, by the scan and the allocator.
    const nlohmann::json hidden = g->planted_item("hidden_task");
    const std::string pid = std::to_string(hidden["pid"].get<std::uint32_t>());
    EXPECT_EQ(hunt["psscan_hidden"], 1) << hunt.dump();
    const std::string psscan = read("/sys/vavuvero/psscan.txt");
    bool listed_hidden = false;
    for (std::size_t at = 0, end; at < psscan.size(); at = end + 1) {
        end = std::min(psscan.find('\n', at), psscan.size());
        std::istringstream row(psscan.substr(at, end - at));
        std::string row_pid, tgid, status;
        row >> row_pid >> tgid >> status;
        listed_hidden |= row_pid == pid && status == "HIDDEN";
    }
    EXPECT_TRUE(listed_hidden) << psscan;
    const std::string pids = read("/sys/pidhashtable");
    const std::size_t suspects = pids.find("TASKS in PID xarray but missing from pslist");
    ASSERT_NE(suspects, std::string::npos) << pids;
    EXPECT_TRUE(has(pids.substr(suspects), " " + pid + " ")) << pids;

    // The credential stolen from init, now kept only in `cred`, is flagged
    // with both holders.
    const nlohmann::json stolen = g->planted_item("shared_cred");
    const std::string creds = read("/sys/vavuvero/check_creds.txt");
    const std::size_t row = creds.find(stolen["cred"].get<std::string>());
    ASSERT_NE(row, std::string::npos) << creds;
    const std::string line = creds.substr(row, creds.find('\n', row) - row);
    EXPECT_TRUE(has(line, "SUSP")) << line;
    std::set<std::string> holders;
    std::istringstream fields(line.substr(line.rfind(' ') + 1));
    for (std::string holder; std::getline(fields, holder, ',');)
        holders.insert(holder);
    EXPECT_TRUE(holders.contains(std::to_string(stolen["pid"].get<std::uint32_t>()))) << line;
    EXPECT_TRUE(holders.contains(std::to_string(stolen["source_pid"].get<std::uint32_t>()))) << line;
    EXPECT_EQ(hunt["creds_suspicious"], 1) << hunt.dump();

    // The injected process's broken area tree leaves malfind and entropy
    // partial, naming it.
    const nlohmann::json region = g->planted_item("anon_exec_region");
    const std::string injected = std::to_string(region["pid"].get<std::uint32_t>());
    const std::string broken = "; partial: 1 process(es) whose memory-area tree could not be walked whole (pid " +
                               injected + ":";
    for (const char* check : {"malfind", "entropy"}) {
        // The check's own files say so too, not only the summary.
        for (const std::string& file : {"/sys/vavuvero/" + std::string(check) + ".txt",
                                        "/proc/" + injected + "-" + region["comm"].get<std::string>() + "/" +
                                            check + ".txt"}) {
            const std::string text = read(file.c_str());
            EXPECT_TRUE(has(text, broken)) << file << "\n" << text;
        }
        ASSERT_TRUE(snapshot["partial"].contains(check)) << check << " " << snapshot["partial"].dump();
        EXPECT_TRUE(has(snapshot["partial"][check].get<std::string>(), "(pid " + injected + ":"))
            << snapshot["partial"][check];
        EXPECT_TRUE(has(summary, std::string("         ") + check + " — 1 process(es) whose memory-area tree could "
                                                                 "not be walked whole (pid " + injected + ":"))
            << summary;
    }

    // The flat export carries the same: the damaged slots and the partial
    // checks, not a row of zero hooks.
    const nlohmann::json flat = nlohmann::json::parse(read("/json/vavuvero.json"));
    EXPECT_EQ(flat[0]["damaged_slots"], 3 + seq_slots) << flat.dump();
    EXPECT_EQ(flat[0]["partial"], nlohmann::json::array({"entropy", "malfind"})) << flat.dump();
    EXPECT_EQ(flat[0]["psscan_hidden"], 1) << flat.dump();
    EXPECT_TRUE(
        has(read("/csv/vavuvero.csv"), "," + std::to_string(3 + seq_slots) + ",entropy;malfind,,SUSPICIOUS,,,,\r\n"))
        << read("/csv/vavuvero.csv");
}
