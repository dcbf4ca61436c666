// Hidden tasks, module cross-views and shared credentials on small synthetic
// kernels: name shapes, the pid and link rules of the task carving, the
// witnesses that keep a carved task whose name, ids or links are no task's,
// the credential grouping and its flag, the module tree walk over hostile trees
// and the orphan-symbol rows.

#include "base/list_walk.hpp"
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/task_candidate.hpp"
#include "linux/process/task_list_gap.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/run_queues.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

std::array<std::uint8_t, 16> field(const char* bytes, std::size_t length)
{
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), bytes, std::min<std::size_t>(length, 16));
    return out;
}

TEST(IntegrityHidden, PlausibleCommNames)
{
    struct Case {
        const char* bytes;
        std::size_t length;
        bool plausible;
    };
    const Case cases[] = {
        {"bash", 4, true},
        {"kworker/0:1H", 12, true},
        {"_x", 2, true},
        {"swapper/0", 9, true},
        {"a+-./:@[]_~", 11, true},         // every punctuation a kernel name holds
        {"012345678901234", 15, true},      // the longest name: one NUL left
        {"", 0, false},                     // nothing before the padding
        {"b", 1, false},                    // one character
        {"bash\0x", 6, false},             // a byte after the padding began
        {"0123456789abcdef", 16, false},    // no NUL at all
        {"\0bash", 5, false},
        {"my prog", 7, false},              // a blank
        {"-dash", 5, false},                // punctuation first
        {"(sd-pam)", 8, false},
        {"ok\x7f", 3, false},
        {"caf\xc3\xa9", 5, false},
        {"\xe2\x80\xaegpj.exe", 10, false},
        {"\x01\x02", 2, false},
    };
    // A name alone neither makes a task nor unmakes one: tasks whose names
    // fail here are still carved when they hold a live task's words
    // (PsScanRulesOnCarvedTasks).
    for (const Case& c : cases)
        EXPECT_EQ(plausible_comm(field(c.bytes, c.length)), c.plausible) << c.bytes;
    EXPECT_TRUE(orvik::is_list_poison_link(0xdead000000000100ULL));
    EXPECT_TRUE(orvik::is_list_poison_link(0xdead000000000122ULL));
    EXPECT_FALSE(orvik::is_list_poison_link(0xffff888000000100ULL));
}

struct World {
    SyntheticKernel k;
    std::unique_ptr<orvik::IsfSymbols> isf = k.symbols();
    KernelContext context = k.context();
    std::vector<Process> processes;

    KernelView view() const
    {
        auto v = kernel_view_of(k.memory(), *isf, context);
        v.processes = &processes;
        return v;
    }
    void list() { processes = list_processes(view()); }
};

// The words a live task holds and nobody writes for show: its reference
// count and kernel stack (the ISF of `w` places them), and a
// signal_struct whose thread list holds it.
void hold_live_words(World& w, std::uint64_t task)
{
    w.k.set_u32(task, "task_struct", "usage", 1);
    w.k.set_u64(task, "task_struct", "stack", w.k.alloc(0x4000, 0x4000));
    w.k.add_thread_group(task, {});
}

TEST(IntegrityHidden, PsScanRulesOnCarvedTasks)
{
    World w;
    w.k.isf().set_field("task_struct", "usage", 0x20, SyntheticIsf::kU32);
    w.k.isf().set_field("task_struct", "stack", 0x28, SyntheticIsf::kPointer);
    w.isf = w.k.symbols();
    const std::uint64_t mm = w.k.add_mm();
    // Its task-list neighbour's name is no task's (below): a task by its
    // words.
    hold_live_words(w, w.k.add_task({.pid = 100, .comm = "listed", .mm = mm}));
    const std::uint64_t unlinked = w.k.add_task({.pid = 300, .comm = "sneaky", .mm = mm, .link = false});
    // Ids the kernel never hands out, a name no task is given, and links
    // list_del poisoned: each is a task by the words it holds.
    const std::uint64_t bad_tgid = w.k.add_task({.pid = 5, .tgid = 6, .comm = "badtgid", .link = false});
    hold_live_words(w, bad_tgid);
    // An unlinked task whose links list_del poisoned.
    const std::uint64_t poisoned = w.k.add_task({.pid = 400, .comm = "poisoned", .mm = mm, .link = false});
    hold_live_words(w, poisoned);
    const std::uint64_t tasks_off = w.k.off("task_struct", "tasks");
    w.k.write_u64(poisoned + tasks_off, 0xdead000000000100ULL);
    w.k.write_u64(poisoned + tasks_off + 8, 0xdead000000000122ULL);
    // A task linked to itself so that the neighbour test sees a valid name.
    w.k.init_list_head(unlinked + tasks_off);
    w.k.init_list_head(bad_tgid + tasks_off);
    w.k.init_list_head(w.k.add_task({.pid = 101, .tgid = 100, .comm = "worker", .mm = mm, .link = false}) + tasks_off);
    // Names that are not plain ASCII: a listed task stays visible, an
    // unlinked one is found hidden, each shown as the process list shows it.
    const std::uint64_t comm_off = w.k.off("task_struct", "comm");
    const std::uint64_t accented = w.k.add_task({.pid = 102, .comm = "x", .mm = mm});
    w.k.write_str(accented + comm_off, "caf\xc3\xa9", 16);
    hold_live_words(w, accented);
    const std::uint64_t reversed = w.k.add_task({.pid = 301, .comm = "x", .mm = mm, .link = false});
    w.k.write_str(reversed + comm_off, "\xe2\x80\xaegpj.exe", 16);
    hold_live_words(w, reversed);
    // Its child, named as no task is: a task by its words, its parent a
    // task by its own.
    const std::uint64_t grandchild = w.k.add_task({.pid = 303, .comm = "x", .parent = reversed, .link = false});
    w.k.write_str(grandchild + comm_off, "a b", 16);
    w.k.init_list_head(grandchild + tasks_off);
    hold_live_words(w, grandchild);
    // A name no task is given, or ids the kernel never hands out, without a
    // live task's words: no task, not carved.
    const std::uint64_t renamed = w.k.add_task({.pid = 302, .comm = "x", .mm = mm, .link = false});
    w.k.write_str(renamed + comm_off, "my prog", 16);
    w.k.init_list_head(renamed + tasks_off);
    w.k.init_list_head(w.k.add_task({.pid = 7, .tgid = 8, .comm = "badtgid", .link = false}) + tasks_off);
    w.k.init_list_head(reversed + tasks_off);
    // Off the task list but still on its parent's children list.
    const std::uint64_t child = w.k.add_task({.pid = 500, .comm = "child", .mm = mm, .link = false});
    w.k.list_add_tail(w.k.init_task_va() + w.k.off("task_struct", "children"),
                      child + w.k.off("task_struct", "sibling"));
    w.list();

    const std::vector<PsScanHit> hits = scan_for_tasks(w.view());
    std::map<std::uint32_t, PsScanHit> by_pid;
    for (const PsScanHit& h : hits)
        by_pid[h.pid] = h;
    ASSERT_TRUE(by_pid.count(100));
    EXPECT_TRUE(by_pid[100].visible);
    // Its tgid names a listed process, but that leader's thread list does
    // not hold it: not a thread.
    ASSERT_TRUE(by_pid.count(101));
    EXPECT_FALSE(by_pid[101].visible);
    ASSERT_TRUE(by_pid.count(300));
    EXPECT_FALSE(by_pid[300].visible);
    EXPECT_EQ(by_pid[300].task_pa, w.k.pa_of(unlinked));
    // A tgid above the pid (after the PID counter wrapped) is a task all the
    // same when it holds a live task's words; without them it is not.
    EXPECT_EQ(by_pid.count(5), 1u);
    EXPECT_EQ(by_pid.count(7), 0u);
    EXPECT_EQ(by_pid.count(302), 0u);
    ASSERT_TRUE(by_pid.count(303));
    EXPECT_FALSE(by_pid[303].visible);
    ASSERT_TRUE(by_pid.count(102));
    EXPECT_TRUE(by_pid[102].visible);
    EXPECT_EQ(by_pid[102].comm, "caf\xc3\xa9");
    ASSERT_TRUE(by_pid.count(301));
    EXPECT_FALSE(by_pid[301].visible);
    EXPECT_EQ(by_pid[301].comm, "\\u202egpj.exe");
    // list_del's pair, which the kernel never leaves in a task, marks it.
    ASSERT_TRUE(by_pid.count(400)) << "a task with poisoned links is still carved";
    EXPECT_FALSE(by_pid[400].visible);
    EXPECT_TRUE(by_pid[400].hidden());
    EXPECT_EQ(by_pid[400].mark, "tasks 0xdead000000000100 0xdead000000000122, list_del's poison pair, which the "
                                "kernel never leaves in a task");
    // The children list holds it: hidden, whatever the allocator says.
    ASSERT_TRUE(by_pid.count(500));
    EXPECT_TRUE(by_pid[500].hidden());
    for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_LT(hits[i - 1].task_pa, hits[i].task_pa);

    // This kernel has no PID allocator to tell a hidden task from an exited
    // one: the tasks off the list, but the one its parent's children list
    // holds and the one list_del's pair marks, are unknown, and the scan,
    // which judged the others, partial.
    const PsScan scan = run_psscan(w.view());
    const std::vector<PsScanHit>& judged = scan.hits;
    EXPECT_EQ(scan.unavailable, "");
    const auto off_list = std::count_if(judged.begin(), judged.end(), [](const PsScanHit& h) { return h.undecided; });
    EXPECT_EQ(off_list + 2, std::count_if(judged.begin(), judged.end(), [](const PsScanHit& h) { return !h.visible; }));
    const std::string counted = std::to_string(off_list) + " task(s) found off the task list";
    EXPECT_NE(scan.partial.find(counted + " that no other list of the kernel holds could not be told hidden from "
                                          "exited without the PID allocator; they are marked unknown"),
              std::string::npos)
        << scan.partial;
    EXPECT_NE(scan.partial.find("tasks the PID allocator names were not compared with the task list: "),
              std::string::npos)
        << scan.partial;
    const std::string text = render_vavuvero_psscan(judged, scan.unavailable, scan.partial);
    EXPECT_NE(text.find("unknown     0x"), std::string::npos) << text;
    EXPECT_NE(text.find("HIDDEN      0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\n; partial: "), std::string::npos) << text;
}

// The state word carries the kernel's flag bits beside the basic states: a
// sleeping shell is TASK_INTERRUPTIBLE | TASK_FREEZABLE, an idle kernel
// thread TASK_IDLE. Only bits above the task-state range reject.
TEST(IntegrityHidden, PsScanStateWordRule)
{
    struct Case {
        std::uint32_t state;
        bool carved;
    };
    const Case cases[] = {
        {0x0, true},      // running
        {0x1ff, true},
        {0x2001, true},   // interruptible, freezable
        {0x402, true},    // idle kernel thread
        {0x8000, true},
        {0x10000, false},
        {0xffffffff, false},
    };
    World w;
    w.k.isf().set_field("task_struct", "__state", 0x18, SyntheticIsf::kU32);
    w.isf = w.k.symbols();
    const std::uint64_t mm = w.k.add_mm();
    std::uint32_t pid = 200;
    for (const Case& c : cases) {
        const std::uint64_t task = w.k.add_task({.pid = pid++, .comm = "sleeper", .mm = mm});
        w.k.write_u32(task + 0x18, c.state);
    }
    w.list();
    std::set<std::uint32_t> carved;
    for (const PsScanHit& h : scan_for_tasks(w.view()))
        carved.insert(h.pid);
    pid = 200;
    for (const Case& c : cases)
        EXPECT_EQ(carved.count(pid++) != 0, c.carved) << std::hex << c.state;
}

// A candidate whose name, ids or links are no task's is kept on a
// reference count, stack, signal and credentials together with any one
// witness of its life: its own evidence, a run queue, a neighbour pointing
// back, or a parent that is a task (known, or kept); never on its parent
// alone, nor on a parent that is kept only by its own child. One whose own
// evidence could not be read is counted.
TEST(IntegrityHidden, KeepTasksWantsAWitnessBesideTheLiveWords)
{
    constexpr std::uint64_t kKnown = 0xffff888000001000ULL;
    constexpr std::uint64_t kBase = 0xffff888000000000ULL;
    struct Case {
        const char* what;
        bool named, holds, lives, linked_back, queued;
        std::uint64_t parent; // a candidate's index + 1, or kKnown, or 0: its own address
        std::string unread;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"names itself as a task", true, false, false, false, false, 0, "", true},
        {"lives on its own evidence", false, true, true, false, false, 0, "", true},
        {"on a run queue", false, true, false, false, true, 0, "", true},
        {"a neighbour points back", false, true, false, true, false, 0, "", true},
        {"its parent is a known task", false, true, false, false, false, kKnown, "", true},
        {"its parent is a kept candidate", false, true, false, false, false, 2, "", true},
        {"parent of the next, its child", false, true, false, false, false, 8, "", false},
        {"child of the previous, its parent", false, true, false, false, false, 7, "", false},
        {"its own evidence unread", false, true, false, false, false, 0, "its signal_struct is not in the dump",
         false},
        {"its own evidence without the live words", false, false, true, false, true, kKnown, "", false},
        {"the live words alone", false, true, false, false, false, 0, "", false},
    };
    std::vector<CarvedTask> candidates;
    RunQueues queues;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        CarvedTask t;
        t.pa = 0x10000 * (i + 1);
        t.va = kBase + t.pa;
        t.pid = static_cast<std::uint32_t>(100 + i);
        t.named = c.named;
        t.holds = c.holds;
        t.lives = c.lives;
        t.linked_back = c.linked_back;
        t.lives_unread = c.unread;
        t.real_parent = c.parent == kKnown ? kKnown : c.parent == 0 ? t.va : kBase + 0x10000 * c.parent;
        if (c.queued)
            queues.queued.insert(t.pa);
        candidates.push_back(t);
    }
    for (const bool with_queues : {true, false}) {
        SCOPED_TRACE(with_queues ? "run queues read" : "run queues not read");
        std::vector<CarvedTask> kept = candidates;
        const UnprovenTasks unproven = keep_tasks(kept, {kKnown}, with_queues ? &queues : nullptr);
        std::set<std::uint32_t> pids;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            pids.insert(kept[i].pid);
            if (i > 0) {
                EXPECT_LT(kept[i - 1].pa, kept[i].pa);
            }
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const bool expected = cases[i].kept && (with_queues || std::string(cases[i].what) != "on a run queue");
            EXPECT_EQ(pids.count(static_cast<std::uint32_t>(100 + i)) != 0, expected) << cases[i].what;
        }
        EXPECT_EQ(unproven.count, 1u);
        EXPECT_EQ(unproven.why, "its signal_struct is not in the dump");
    }
}

TEST(IntegrityHidden, PsScanWithoutTaskLayoutIsEmpty)
{
    World w;
    w.k.isf().remove_field("task_struct", "tasks");
    w.isf = w.k.symbols();
    const std::string text = format_vavuvero_psscan(w.view());
    EXPECT_NE(text.find("# 0 candidates total, 0 NOT in the official process list (HIDDEN).\n"), std::string::npos);
}

TEST(IntegrityHidden, SharedRootCredFlaggedOnlyForUserProcesses)
{
    World w;
    const std::uint64_t mm = w.k.add_mm();
    const std::uint64_t a = w.k.add_task({.pid = 10, .comm = "alpha", .mm = mm});
    const std::uint64_t b = w.k.add_task({.pid = 11, .comm = "beta", .mm = mm});
    const std::uint64_t kt = w.k.add_task({.pid = 12, .comm = "kthr"});
    w.k.add_task({.pid = 13, .comm = "user", .uid = 1000, .mm = mm});
    // alpha, beta and the kernel thread share one root cred.
    const std::uint64_t root = w.k.add_cred(0, 0);
    for (const std::uint64_t t : {a, b, kt}) {
        w.k.set_u64(t, "task_struct", "real_cred", root);
        w.k.set_u64(t, "task_struct", "cred", root);
    }
    w.list();
    const std::vector<CredShare> records = audit_creds(w.view());
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].flagged);
    EXPECT_EQ(records[0].cred_va, root);
    EXPECT_EQ(records[0].pids, (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_NE(records[0].note.find("2 user processes share"), std::string::npos);
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_FALSE(records[i].flagged);
    const std::string text = render_check_creds(records);
    EXPECT_NE(text.find("★ SUSP      10,11,12\n" + std::string(50, ' ') + "└── 2 user processes"), std::string::npos)
        << text;
}

TEST(IntegrityHidden, CredRecordsSortAndTruncate)
{
    std::vector<Process> processes;
    const auto share = [&](CredShare& record, std::uint32_t pid, std::uint64_t mm) {
        Process p;
        p.pid = pid;
        p.mm = mm;
        p.task_va = 0xffff888000100000ULL + 0x1000 * processes.size();
        processes.push_back(p);
        record.pids.push_back(pid);
        record.tasks.push_back(p.task_va);
    };
    CredShare many;
    many.cred_va = 0x1000;
    for (std::uint32_t pid = 1; pid <= 15; ++pid)
        share(many, pid, pid <= 1 ? 1 : 0); // one user process only
    CredShare user;
    user.cred_va = 0x2000;
    user.uid = 1000;
    share(user, 20, 1);
    share(user, 21, 1);
    std::vector<CredShare> records{user, many};
    flag_and_sort_creds(records, processes);
    EXPECT_FALSE(records[0].flagged);
    EXPECT_EQ(records[0].uid, 0u);
    EXPECT_FALSE(records[1].flagged) << "a non-root cred is never flagged";
    const std::string text = render_check_creds(records);
    EXPECT_NE(text.find("1,2,3,4,5,6,7,8,9,10,11,12,… (+3)\n"), std::string::npos) << text;

    // A second task under pid 1, with user memory, sharing the cred: the
    // sharers are told apart by task, so two user processes share it.
    share(records[0], 1, 1);
    flag_and_sort_creds(records, processes);
    EXPECT_TRUE(records[0].flagged);
    EXPECT_NE(records[0].note.find("2 user processes"), std::string::npos) << records[0].note;
    // And pid 1 is held by two listed tasks.
    const std::vector<SharedPid> shared = find_shared_pids(processes);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].pid, 1u);
    EXPECT_EQ(shared[0].tasks.size(), 2u);
    EXPECT_NE(render_check_creds(records, shared).find("★ SUSP    pid 1 is held by 2 listed tasks"), std::string::npos);
}

TEST(IntegrityHidden, ModuleTreeWalkIsBoundedAndCycleSafe)
{
    World w;
    // A chain of 80 nodes (depth beyond the cap) whose last links back to
    // the root; each node's mod pointer (at node - 8) names a fake module.
    constexpr int kNodes = 80;
    std::vector<std::uint64_t> nodes;
    for (int i = 0; i < kNodes; ++i)
        nodes.push_back(w.k.alloc(64) + 8);
    for (int i = 0; i < kNodes; ++i) {
        w.k.write_u64(nodes[i] - 8, SyntheticKernel::kModuleAreaStart + 0x1000 * (i + 1));
        w.k.write_u64(nodes[i] + 16, i + 1 < kNodes ? nodes[i + 1] : nodes[0]); // left
        w.k.write_u64(nodes[i] + 8, nodes[0]);                                   // right: back to the root
    }
    std::set<std::uint64_t> visited, found;
    walk_rb_tree_for_modules(w.view(), nodes[0], visited, found, 8, 0, 0);
    EXPECT_EQ(found.size(), 65u) << "depths 0 to 64";
    EXPECT_EQ(visited.size(), 65u);

    // Through the producer: a mod_tree whose root is that chain, no module
    // list. No node lies inside the module it names, so the tree walk (with
    // the same bounds) refuses every node instead of inventing 65 modules.
    const std::uint64_t tree = w.k.add_image_symbol("mod_tree", 64);
    w.isf = w.k.symbols();
    w.k.write_u64(tree + 8, nodes[0]);
    const ModTreeWalk walk = walk_mod_tree(w.view());
    EXPECT_EQ(walk.nodes, 65u);
    EXPECT_EQ(walk.refused, 65u);
    EXPECT_TRUE(walk.modules.empty());
    EXPECT_TRUE(audit_modules_cross(w.view()).empty());
    EXPECT_NE(module_crossview_unusable(w.view()).find("the module tree cannot be read: none of its 65 nodes"),
              std::string::npos)
        << module_crossview_unusable(w.view());
}

TEST(IntegrityHidden, ModuleCrossViewOrderAndColumns)
{
    const auto record = [](std::uint64_t va, std::string name, bool in_list, bool msyms_valid, std::uint32_t msyms) {
        ModuleCrossView r;
        r.module_va = va;
        r.name = std::move(name);
        r.in_list = in_list;
        r.in_tree = true;
        r.msyms_valid = msyms_valid;
        r.msyms = msyms;
        return r;
    };
    std::vector<ModuleCrossView> records = {
        record(0xffffffffc0001000, "ext4", true, false, 0),
        record(0xffffffffc0002000, "(unknown)", false, true, 0),
        record(0xffffffffc0003000, "ext", true, true, 7),
    };
    sort_module_cross_views(records);
    EXPECT_EQ(records[0].name, "(unknown)");
    EXPECT_EQ(records[1].name, "ext");
    EXPECT_EQ(records[2].name, "ext4");
    const std::string text = render_modxview(records);
    EXPECT_NE(text.find("# 3 modules total: 2 symmetric (list + tree both yes), 1 ★ ASYMMETRIC (in only one).\n"
                        "# Module-kallsyms: 1 with non-zero msyms, 1 with msyms=0.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("★    no   yes       0         0  0xffffffffc0002000  (unknown)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    yes   yes       0         -  0xffffffffc0001000  ext4\n"), std::string::npos) << text;
}

TEST(IntegrityHidden, OrphanModuleSymbolsMakeOneHiddenRow)
{
    LoadedModule a;
    a.name = "alpha";
    a.module_va = 0xffffffffc0100000;
    a.mem[0] = {0xffffffffc0000000, 0x1000};
    a.mem[1] = {0, 0x1000};                  // base 0 covers nothing
    a.mem[2] = {0xffffffffc0200000, 0};      // size 0 covers nothing
    const std::vector<LoadedModule> modules{a};
    const std::vector<KallsymsEntry> symbols = {
        {0xffffffffbfffffff, 't', "below_area"},
        {0xffffffffc0000000, 't', "alpha_start"},
        {0xffffffffc0001000, 't', "just_past"},  // base + size: not covered
        {0xffffffffc0200000, 't', "empty_region"},
    };
    std::vector<HiddenModuleHit> rows = build_hidden_module_rows(modules, &symbols);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].visible);
    EXPECT_NE(rows[0].name.find("— 2 orphan kallsyms entries"), std::string::npos) << rows[0].name;
    EXPECT_NE(rows[0].name.find("total in-range syms = 3)"), std::string::npos);
    EXPECT_TRUE(rows[1].visible);
    const std::string text = render_vavuvero_hidden_modules(rows);
    EXPECT_NE(text.find("# 2 module-name records, 1 of them NOT in the visible list.\n"), std::string::npos);
    EXPECT_NE(text.find("  HIDDEN      (suspected hidden module"), std::string::npos);
    EXPECT_NE(text.find("  visible     alpha\n"), std::string::npos);

    rows = build_hidden_module_rows(modules, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].visible);
}

} // namespace
