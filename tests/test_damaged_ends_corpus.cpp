// Real guests with one more write that hides a hook where a table ends or a
// tree turns: the last system-call slots zeroed (they are slots, not the
// padding before the next symbol), a tracepoint's handler array with a
// priority no probe has, and a module address tree
// with a node made its own child. Each is reported as damage; the undamaged
// guests read clean and guest-c keeps its planted module and hook.
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_array_count.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/mod_tree.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::le64;
using tarvelin::test::ModTree;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string le32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// The kernel's NR_syscalls as the ISF sizes the tracer's per-call arrays.
std::uint64_t nr_syscalls(const KernelView& view)
{
    const std::optional<std::uint64_t> n = member_array_count(view, "trace_array", "enter_syscall_files");
    EXPECT_TRUE(n && *n != 0);
    return n.value_or(0);
}

std::uint64_t syscall_table(const GuestParts& g)
{
    const KallsymsEntry* table = find_symbol(g.kallsyms, "sys_call_table");
    EXPECT_NE(table, nullptr);
    return table ? table->address : 0;
}

std::vector<std::uint32_t> damaged_slots(const std::vector<SyscallEntry>& entries)
{
    std::vector<std::uint32_t> out;
    for (const SyscallEntry& e : entries)
        if (e.damaged)
            out.push_back(e.nr);
    return out;
}

} // namespace

// The last six system calls zeroed: each is a damaged slot. Without the
// kernel's count (an ISF that does not size the tracer's arrays) the table
// runs to the next symbol less its alignment, and the zeroed slots below
// that are still damaged.
TEST(DamagedEndsCorpus, ZeroedLastSyscallSlotsAreDamaged)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t count = nr_syscalls(clean);
    const std::uint64_t table = syscall_table(*g);
    ASSERT_GT(count, 6u);
    std::vector<Patch> patches;
    std::vector<std::uint32_t> zeroed;
    for (std::uint64_t nr = count - 6; nr < count; ++nr) {
        patches.push_back({pa_of(clean, table + 8 * nr), le64(0)});
        zeroed.push_back(static_cast<std::uint32_t>(nr));
    }
    const PatchedLayer patched(*g->layer, patches);
    KernelView view = clean;
    view.layer = &patched;

    std::string why;
    const std::vector<SyscallEntry> entries = check_syscall_table(view, &why);
    ASSERT_EQ(entries.size(), count) << why;
    EXPECT_EQ(damaged_slots(entries), zeroed);
    for (const std::uint32_t nr : zeroed) {
        EXPECT_EQ(entries[nr].status, kSyscallSuspicious);
        EXPECT_EQ(entries[nr].symbol, "<null>");
        EXPECT_TRUE(has(entries[nr].note, "trace_array.enter_syscall_files")) << entries[nr].note;
    }
    EXPECT_EQ(collect_threat_hunt_tally(view).syscall_damaged, 6u);

    // The same ISF without the tracer's arrays sized.
    orvik::IsfSymbols isf = *g->isf;
    isf.types.at("trace_array").fields.erase("enter_syscall_files");
    KernelView unsized = view;
    unsized.symbols = &isf;
    KernelView unsized_clean = clean;
    unsized_clean.symbols = &isf;
    // The next symbol is 32-byte aligned: at most three words of padding.
    const std::vector<SyscallEntry> clean_entries = check_syscall_table(unsized_clean);
    ASSERT_GT(clean_entries.size(), count);
    EXPECT_EQ(damaged_slots(clean_entries), std::vector<std::uint32_t>{});
    const std::vector<SyscallEntry> fallback = check_syscall_table(unsized);
    ASSERT_EQ(fallback.size(), clean_entries.size());
    const std::uint64_t surely = fallback.size() - 3;
    std::vector<std::uint32_t> below;
    for (const std::uint32_t nr : zeroed)
        if (nr < surely)
            below.push_back(nr);
    EXPECT_FALSE(below.empty());
    EXPECT_EQ(damaged_slots(fallback), below);
    for (std::uint64_t nr = surely; nr < fallback.size(); ++nr)
        EXPECT_EQ(fallback[nr].symbol, "<unused>") << nr;
}

// The planted tracepoint's handler array rewritten: longer than 64
// well-formed probes (the hook among the first 64 or past them), which is
// no damage and hides no hook, or with a priority no probe is registered
// with, which marks the tracepoint damaged; the hook read is still HOOKED.
TEST(DamagedEndsCorpus, ATracepointArrayWithGarbagePriorityIsDamagedALongOneIsNot)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const nlohmann::json planted = g->planted_item("tracepoint");
    const std::uint64_t funcs = hex_value(planted["funcs"]);
    const std::uint64_t hook = hex_value(planted["hook"]);
    const std::uint64_t entry_size = g->truth_json("planted.json")["layout"]["tracepoint_func_size"];
    const std::uint64_t func_at = offset_of(clean, "tracepoint_func", "func").value_or(0);
    const std::uint64_t prio_at = offset_of(clean, "tracepoint_func", "prio").value_or(0);
    ASSERT_EQ(entry_size, kTracepointFuncSize);
    // The kernel's own probe of that tracepoint stands in for the others.
    const KallsymsEntry* probe =
        find_symbol(g->kallsyms, "trace_event_raw_event_" + planted["name"].get<std::string>());
    ASSERT_NE(probe, nullptr);

    std::size_t hook_index = kTracepointHandlersMax;
    for (std::size_t k = 0; k < kTracepointHandlersMax; ++k) {
        const std::uint64_t func = kva_read_u64(clean, funcs + entry_size * k + func_at).value_or(0);
        if (func == 0)
            break;
        if (func == hook)
            hook_index = k;
    }
    ASSERT_LT(hook_index, kTracepointHandlersMax);

    // `entries` entries and the terminator, the hook at `hook_at`.
    const auto terminated = [&](std::size_t entries, std::size_t hook_at) {
        std::string bytes((entries + 1) * entry_size, '\0');
        for (std::size_t k = 0; k < entries; ++k) {
            const std::string func = le64(k == hook_at ? hook : probe->address);
            bytes.replace(k * entry_size + func_at, 8, func);
            bytes.replace(k * entry_size + prio_at, 4, le32(10));
        }
        return Patch{pa_of(clean, funcs), bytes};
    };
    const auto prio = [&](std::int32_t value) {
        return Patch{pa_of(clean, funcs + entry_size * hook_index + prio_at), le32(static_cast<std::uint32_t>(value))};
    };
    struct Case {
        const char* what;
        Patch patch;
        bool damaged;
        std::size_t hooked;
        const char* note;
    };
    const Case cases[] = {
        {"70 entries, the hook third", terminated(70, 2), false, 1, ""},
        {"70 entries, the hook past the 64th", terminated(70, 66), false, 1, ""},
        {"64 entries", terminated(64, 5), false, 1, ""},
        {"priority 0x41414141", prio(0x41414141), true, 1, "has the priority 1094795585 (0x41414141)"},
        {"priority -0x10001", prio(-0x10001), true, 1, "which no probe is registered with"},
        {"priority INT_MIN", prio(INT_MIN), false, 1, ""},
        {"priority INT_MAX", prio(INT_MAX), false, 1, ""},
        {"priority -5", prio(-5), false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches{c.patch};
        const PatchedLayer patched(*g->layer, patches);
        KernelView view = clean;
        view.layer = &patched;
        std::string why;
        const std::vector<TracepointInfo> tps = enumerate_active_tracepoints(view, &why);
        EXPECT_EQ(why, "");
        const auto tp = std::find_if(tps.begin(), tps.end(),
                                     [&](const TracepointInfo& t) { return t.name == planted["name"]; });
        ASSERT_NE(tp, tps.end());
        std::size_t damaged = 0, hooked = 0;
        std::string notes;
        for (const TracepointHandler& h : tp->handlers) {
            damaged += h.audit.damaged;
            hooked += h.audit.status == kPtrHooked;
            notes += h.audit.note + "\n";
        }
        EXPECT_EQ(damaged, c.damaged ? 1u : 0u) << notes;
        EXPECT_EQ(hooked, c.hooked);
        EXPECT_TRUE(has(notes, c.note)) << notes;
        EXPECT_LE(tp->handlers.size(), kTracepointHandlersMax + 2);
        EXPECT_FALSE(tp->cut);
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        EXPECT_EQ(t.tracepoints_damaged, c.damaged ? 1u : 0u);
        EXPECT_FALSE(t.partial.contains(kCheckTracepoints));
    }
}

// A node of the module address tree made its own child loses what lay
// below the link. The tree is damaged: the cross-view says so (PARTIAL),
// draws no asymmetry from it, and keeps what either copy of the latch tree
// still shows; guest-c's hidden module stays found.
TEST(DamagedEndsCorpus, AModuleTreeNodeThatIsItsOwnChildIsDamageNotAsymmetry)
{
    struct Case {
        const char* guest;
        const char* what;
        // Copies damaged: 1 the first, 3 both.
        int copies;
        // The node made its own child: on the way to the hidden module
        // (guest-c), else the root.
        bool towards_hidden;
    };
    const Case cases[] = {
        {"guest-a", "the root of the first copy its own left child", 1, false},
        {"guest-a", "the roots of both copies their own left children", 3, false},
        {"guest-c", "an ancestor of the hidden module's node in the first copy", 1, true},
        {"guest-c", "the roots of both copies, away from the hidden module", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.guest) + ": " + c.what);
        const GuestParts* g = tarvelin::test::open_guest_parts(c.guest);
        if (g == nullptr)
            GTEST_SKIP() << c.guest << " (raw dump) not materialised";
        const KernelView clean = g->view();
        const bool guest_c = std::string(c.guest) == "guest-c";
        const std::uint64_t hidden = guest_c ? hex_value(g->planted_item("module_hidden")["module_struct"]) : 0;
        const ModTreeWalk whole = walk_mod_tree(clean);
        ASSERT_EQ(whole.revisits, 0u);
        ASSERT_EQ(module_tree_partial(whole), "");

        std::vector<Patch> patches;
        for (int copy = 0; copy < 2; ++copy) {
            if (!(c.copies & (1 << copy)))
                continue;
            const ModTree tree(clean, copy);
            std::uint64_t node = tree.root();
            bool left = true;
            if (guest_c) {
                const std::vector<std::uint64_t> hidden_nodes = tree.nodes_of(hidden);
                ASSERT_FALSE(hidden_nodes.empty());
                const std::vector<std::uint64_t> path = tree.path_to(hidden_nodes.front());
                ASSERT_GE(path.size(), 2u) << "the hidden module's node is the root";
                if (c.towards_hidden) {
                    node = path[path.size() - 2];
                    left = tree.left_of(node) == path.back();
                } else {
                    // The root's child away from the hidden module.
                    left = tree.left_of(node) != path[1];
                }
            }
            ASSERT_NE(left ? tree.left_of(node) : tree.right_of(node), 0u);
            patches.push_back(tree.self_child(node, left));
        }
        const PatchedLayer patched(*g->layer, patches);
        KernelView view = clean;
        view.layer = &patched;

        const ModTreeWalk walk = walk_mod_tree(view);
        EXPECT_EQ(walk.revisits, patches.size());
        EXPECT_EQ(module_crossview_unusable(view), "");
        const std::string partial = module_tree_partial(view);
        EXPECT_TRUE(has(partial, "the module tree was read only in part: node ")) << partial;
        EXPECT_TRUE(has(partial, "is reached twice")) << partial;
        if (c.copies == 1) {
            EXPECT_EQ(walk.modules, whole.modules) << "the second copy holds what the first lost";
        } else {
            EXPECT_LT(walk.modules.size(), whole.modules.size());
        }
        if (guest_c) {
            EXPECT_TRUE(walk.modules.contains(hidden));
        }

        std::size_t tree_only = 0;
        for (const ModuleCrossView& r : audit_modules_cross(view)) {
            EXPECT_FALSE(r.in_list && r.asymmetric()) << r.name;
            tree_only += r.asymmetric() ? 1 : 0;
            if (guest_c && r.module_va == hidden) {
                EXPECT_TRUE(r.in_tree && !r.in_list && r.asymmetric()) << r.name;
            }
        }
        EXPECT_EQ(tree_only, guest_c ? 1u : 0u);
        EXPECT_TRUE(has(format_check_modules(view), "# PARTIAL — the module tree was read only in part"));
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        EXPECT_EQ(t.modules_asymmetric, guest_c ? 1u : 0u);
        EXPECT_TRUE(t.partial.contains(kCheckModules));
    }
}
