// Task-list links no list operation of a running kernel writes, on real
// dumps:
//   - on stopped guest-a, a link at no task or at its own task is damage,
//     named where the verdict is read (vavuvero.txt and its CSV and JSON
//     exports, triage.txt, the snapshot), not only in psscan.txt's note;
//     the clean guest names none;
//   - on the busy machine copied while it ran, a thread the walk came into
//     by a link read before its fork took that memory holds its creator's
//     task-list words: motion that involves it, not damage; a settled group
//     leader given such a link stays damage;
//   - on guest-a's hostile patch sets, /sys/pidhashtable reads each target
//     task as psscan.txt does.

#include "linux/integrity/psscan.hpp"
#include "linux/system/live_copy.hpp"
#include "linux/system/pid_table.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/pid_table_rows.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const Process* listed_pid(const GuestParts& g, std::uint32_t pid)
{
    const auto it = std::find_if(g.processes.begin(), g.processes.end(), [&](const Process& p) { return p.pid == pid; });
    return it == g.processes.end() ? nullptr : &*it;
}

// One word of the task list written as no list operation writes it, on a
// copy of guest-a the Engine opens: each file that shows the verdict names
// the damage as a caveat of the dump; the clean guest's files name none.
TEST(TaskListDamageCorpus, DamageIsNamedWhereTheVerdictIsRead)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const std::uint64_t head = g->kctx.init_task_va + tasks;
    const Process* bash = listed_pid(*g, 186);
    ASSERT_NE(bash, nullptr);
    const std::uint64_t bash_link = bash->task_va + tasks;
    const struct {
        const char* what;
        std::vector<Patch> patches;
        const char* damage; // the first damage as named; empty: none
    } cases[] = {
        {"init_task's prev at 0", {d.u64_to(head + 8, 0)}, "init_task's task-list prev (0x0) names no task"},
        {"init_task's prev at its own link", {d.u64_to(head + 8, head)}, "init_task's task-list prev names its own link"},
        {"bash 186's prev at its own link", {d.u64_to(bash_link + 8, bash_link)},
         "pid 186 (bash)'s task-list prev names its own link"},
        {"the clean guest", {}, ""},
    };
    constexpr const char* kCaveat = "task-list damage";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tarvelin::test::ScratchDir dir("task-list-damage");
        const auto engine = tarvelin::test::open_corpus_engine(
            tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", c.patches));
        const auto read = [&](const char* path) {
            return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
        };
        const std::string summary = read("/sys/vavuvero/vavuvero.txt");
        const std::string triage = read("/sys/vavuvero/triage.txt");
        const std::string csv = read("/csv/vavuvero.csv");
        const nlohmann::json flat = nlohmann::json::parse(read("/json/vavuvero.json"));
        const nlohmann::json snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
        const std::string psscan = read("/sys/vavuvero/psscan.txt");
        const std::string damage = c.damage;
        if (damage.empty()) {
            for (const std::string* text : {&summary, &triage, &csv, &psscan})
                EXPECT_FALSE(has(*text, kCaveat) || has(*text, "no list operation")) << *text;
            EXPECT_FALSE(flat[0]["dump_caveats"].contains(kCaveat)) << flat.dump();
            EXPECT_FALSE(snapshot["dump_caveats"].contains(kCaveat)) << snapshot["dump_caveats"].dump();
            continue;
        }
        const std::string named = fmt::format("1 task-list link(s) that no list operation of a running kernel "
                                              "writes (the first: {})",
                                              damage);
        EXPECT_TRUE(has(psscan, named)) << psscan;
        EXPECT_TRUE(has(summary, fmt::format("DUMP: 1 caveat(s)"))) << summary;
        EXPECT_TRUE(has(summary, fmt::format("{} — {}", kCaveat, named))) << summary;
        EXPECT_FALSE(has(summary, "VERDICT: no kernel-level compromise")) << summary;
        EXPECT_TRUE(has(triage, fmt::format("dump: {} — {}", kCaveat, named))) << triage;
        EXPECT_TRUE(has(csv, fmt::format("{}: {}", kCaveat, named))) << csv;
        ASSERT_TRUE(flat[0]["dump_caveats"].contains(kCaveat)) << flat.dump();
        EXPECT_TRUE(has(flat[0]["dump_caveats"][kCaveat].get<std::string>(), named));
        ASSERT_TRUE(snapshot["dump_caveats"].contains(kCaveat)) << snapshot["dump_caveats"].dump();
        EXPECT_TRUE(has(snapshot["dump_caveats"][kCaveat].get<std::string>(), named));
    }
}

// The busy machine copied in 32 pieces while it ran: the walk came into a
// thread's memory by a link read before the thread's fork took it, and the
// thread's task-list words, its creator's as its fork copied them, step
// back to a task listed before it. That is motion that involves the thread,
// not damage. The same backward step written into a settled group leader's
// next stays damage.
TEST(TaskListDamageCorpus, AThreadsCopiedLinkIsMotionAndASettledLeadersIsDamage)
{
    const auto dump = tarvelin::test::moment_dump("live-32-pieces.raw");
    if (!dump)
        GTEST_SKIP() << "live-32-pieces.raw is not in the corpus cache";
    GuestParts g;
    g.dir = dump->parent_path();
    g.layer = orvik::open_dump(dump->string());
    g.isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
    g.kctx = resolve_kernel(*g.layer, *g.isf);
    g.processes = list_processes(kernel_view_of(*g.layer, *g.isf, g.kctx));
    g.kallsyms = orvik::linux::extract_kallsyms(*g.layer);
    const KernelView view = g.view();

    const LiveCopy honest = read_live_copy(view);
    EXPECT_EQ(honest.damage, std::vector<std::string>{});
    const auto copied = std::find_if(honest.evidence.begin(), honest.evidence.end(), [](const MotionEvidence& e) {
        return has(e.text, "whose task-list words are its creator's");
    });
    ASSERT_NE(copied, honest.evidence.end()) << honest.text();
    ASSERT_FALSE(copied->tasks.empty());
    const KernelObject thread(view, "task_struct", copied->tasks.front());
    EXPECT_NE(thread.u32("pid").value_or(0), thread.u32("tgid").value_or(0)) << copied->text;
    EXPECT_TRUE(has(copied->text, "a thread, never on the task list")) << copied->text;

    // A settled leader well into the list (asleep, its pid its group's,
    // started long before the copy), its next written back to the task
    // listed before it.
    const Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const Process* leader = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 4; i + 4 < g.processes.size() && leader == nullptr; ++i) {
        const Process& p = g.processes[i];
        const KernelObject task(view, "task_struct", p.task_va);
        if (p.pid == p.tgid && p.pid > 1 && task.u32("__state").value_or(0) == 1 &&
            task.u64("start_time").value_or(~0ull) < honest.settled_before()) {
            leader = &p;
            at = i;
        }
    }
    ASSERT_NE(leader, nullptr);
    const PatchedGuest damaged(g, {d.u64_to(leader->task_va + tasks, g.processes[at - 1].task_va + tasks)}, true);
    const LiveCopy copy = read_live_copy(damaged.view);
    const std::string named = fmt::format("pid {} ({})'s task-list next names", leader->pid, leader->comm);
    EXPECT_TRUE(std::any_of(copy.damage.begin(), copy.damage.end(), [&](const std::string& x) { return has(x, named); }))
        << fmt::format("{}", fmt::join(copy.damage, "\n"));
    EXPECT_TRUE(std::none_of(copy.evidence.begin(), copy.evidence.end(),
                             [&](const MotionEvidence& e) { return has(e.text, named); }))
        << copy.text();
}

// guest-a's hostile patch sets (hostile/free-words-cases.json): the target
// task's status in /sys/pidhashtable is psscan.txt's, whatever that is.
TEST(TaskListDamageCorpus, ThePidTableReadsEachTargetAsPsscanDoes)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const std::string file = tarvelin::test::read_file(tarvelin::test::hostile_dir() / "free-words-cases.json");
    if (file.empty())
        GTEST_SKIP() << "free-words-cases.json is not in the hostile inputs";
    const nlohmann::json cases = nlohmann::json::parse(file);
    std::size_t compared = 0;
    for (const nlohmann::json& c : cases) {
        if (c.value("guest", "") != "guest-a" || !c["target"].contains("pid"))
            continue;
        const std::string id = c["id"].get<std::string>();
        SCOPED_TRACE(id);
        std::vector<Patch> patches;
        for (const nlohmann::json& p : c["patches"]) {
            std::string bytes;
            const std::string hex = p[1].get<std::string>();
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            patches.push_back({p[0].get<std::uint64_t>(), bytes});
        }
        const PatchedGuest patched(*g, patches, true);
        const PsScan scan = run_psscan(patched.view);
        const std::string table = format_pidhashtable(patched.view);
        const std::uint32_t pid = c["target"]["pid"].get<std::uint32_t>();
        const auto row = std::find_if(scan.hits.begin(), scan.hits.end(), [&](const PsScanHit& h) {
            return h.pid == pid && h.tgid == pid && !h.visible;
        });
        EXPECT_EQ(tarvelin::test::pid_table_disagreements(scan, table), std::vector<std::string>{}) << table;
        if (row == scan.hits.end())
            continue;
        const std::map<std::uint64_t, std::string> verdicts = tarvelin::test::pid_table_verdicts(table);
        const auto listed = verdicts.find(row->task_va);
        if (listed == verdicts.end())
            continue;
        ++compared;
        EXPECT_EQ(listed->second == "suspect" ? "HIDDEN" : "unknown", std::string(psscan_status(*row)))
            << tarvelin::test::text_of(scan) << table;
    }
    EXPECT_GT(compared, 0u);
}

} // namespace
