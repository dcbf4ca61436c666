// guest-a, clean, with records laid in free memory that the hidden-task
// scan must not call HIDDEN: a record full of kernel pointers whose ids and
// name are zero (as a css_set reads), a garbage record (ids out of range, a
// name of pointer bytes, empty task-list links), a copy of a listed process
// that a fork is still making (TASK_NEW, never run, on no run queue, with
// the forker's pid, thread_pid and task-list links, or past alloc_pid with
// a pid of its own), and the copy a refused fork leaves (TASK_DEAD, no exit
// state, no stack, no credentials). The first two are no tasks; the copies
// are shown in-making and refused, outside every verdict. The same copy
// that has run, or that kept its stack, is HIDDEN. Opened by the Engine,
// the copy with every harmless record reads as clean as the guest itself
// in every summary; and on the guests themselves, guest-c's unlinked task
// is HIDDEN in every format, guest-a hides nothing.

#include "linux/integrity/psscan.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_engines.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::le64;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

constexpr auto& offset = tarvelin::test::isf_offset;

// Each record gets a slot of this many bytes, more than a task_struct.
constexpr std::uint64_t kSlot = 0x4000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void put32(std::string& record, std::uint64_t at, std::uint32_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

void put64(std::string& record, std::uint64_t at, std::uint64_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

std::uint64_t get64(const std::string& record, std::uint64_t at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

// `slots` zero-filled slots of free memory, from the top of the guest's
// memory down: no live object is written over.
std::uint64_t free_area(const GuestParts& g, std::uint64_t slots)
{
    const std::uint64_t bytes = slots * kSlot;
    std::string buffer(bytes, '\0');
    for (std::uint64_t pa = (g.layer->max_address() & ~std::uint64_t{0xffff}) - bytes; pa > (64ULL << 20);
         pa -= 0x10000) {
        if (g.layer->read(pa, buffer.data(), bytes) != bytes)
            continue;
        if (std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }))
            return pa;
    }
    ADD_FAILURE() << "no free area of " << bytes << " bytes";
    return 0;
}

// The records, each built for the slot at physical address `pa`.
struct Records {
    const GuestParts& g;
    KernelView view;
    std::uint64_t size = 0;              // of task_struct
    const Process* forker = nullptr;     // the listed process copied
    std::string forker_bytes;
    std::uint64_t base = 0;              // direct map

    explicit Records(const GuestParts& parts) : g(parts), view(parts.view())
    {
        size = tarvelin::test::isf_type_size(view, "task_struct");
        base = g.kctx.direct_map_base;
        // A user process that leads its group.
        for (const Process& p : g.processes)
            if (p.mm != 0 && p.pid == p.tgid && p.pid > 1 && forker == nullptr)
                forker = &p;
        EXPECT_NE(forker, nullptr);
        forker_bytes.assign(size, '\0');
        if (forker != nullptr) {
            EXPECT_TRUE(orvik::linux::kva_read(view, forker->task_va, forker_bytes.data(), size));
        }
    }

    std::uint64_t task(const char* member) const { return offset(view, "task_struct", member); }

    // A task's own lists as copy_process starts them: empty.
    void self_linked(std::string& record, std::uint64_t pa, const char* member) const
    {
        const std::uint64_t at = base + pa + task(member);
        put64(record, task(member), at);
        put64(record, task(member) + 8, at);
    }

    // Kernel pointers where a task keeps its parents, leader and
    // credentials, an empty children list; the rest zero.
    std::string pointers_only(std::uint64_t pa) const
    {
        std::string record(size, '\0');
        for (const char* member : {"real_parent", "parent", "group_leader"})
            put64(record, task(member), g.kctx.init_task_va);
        for (const char* member : {"real_cred", "cred"})
            put64(record, task(member), get64(forker_bytes, task(member)));
        self_linked(record, pa, "children");
        return record;
    }

    std::string garbage(std::uint64_t pa) const
    {
        std::string record = pointers_only(pa);
        put32(record, task("pid"), 2248256552U);
        put32(record, task("tgid"), 0xffffffffU);
        const std::string name = le64(forker->task_va + 0x28) + le64(forker->task_va + 0x68);
        record.replace(task("comm"), 16, name);
        return record;
    }

    // The forker's task_struct as dup_task_struct copies it, its own lists
    // started empty.
    std::string copy(std::uint64_t pa) const
    {
        std::string record = forker_bytes;
        for (const char* member : {"children", "sibling", "cg_list"})
            self_linked(record, pa, member);
        return record;
    }

    // Caught between dup_task_struct and sched_fork: the forker's words, but
    // a stack and empty lists of its own.
    std::string just_copied(std::uint64_t pa) const
    {
        std::string record = copy(pa);
        put64(record, task("stack"), get64(forker_bytes, task("stack")) + 0x10000);
        return record;
    }

    // The same words but its own start time: a task of its own.
    std::string just_copied_started_apart(std::uint64_t pa) const
    {
        std::string record = just_copied(pa);
        put64(record, task("start_time"), get64(forker_bytes, task("start_time")) + 1);
        return record;
    }

    // Inside copy_process past sched_fork: TASK_NEW, never run.
    std::string in_making(std::uint64_t pa) const
    {
        std::string record = copy(pa);
        put32(record, task("__state"), kTaskStateNew);
        put32(record, task("on_rq"), 0);
        const std::uint64_t se = task("se");
        put64(record, se + offset(view, "sched_entity", "sum_exec_runtime"), 0);
        put64(record, se + offset(view, "sched_entity", "exec_start"), 0);
        return record;
    }

    // Past alloc_pid, waiting in cgroup_can_fork: a pid of its own, still
    // the forker's thread_pid and task-list links.
    std::string in_making_own_pid(std::uint64_t pa) const
    {
        std::string record = in_making(pa);
        std::uint32_t pid = 0;
        for (const Process& p : g.processes)
            pid = std::max(pid, p.pid);
        put32(record, task("pid"), pid + 1000);
        put32(record, task("tgid"), pid + 1000);
        return record;
    }

    std::string ran(std::uint64_t pa) const
    {
        std::string record = in_making(pa);
        const std::uint64_t runtime = task("se") + offset(view, "sched_entity", "sum_exec_runtime");
        put64(record, runtime, get64(forker_bytes, runtime));
        EXPECT_NE(get64(record, runtime), 0u);
        return record;
    }

    // Given up on (pids.max, RLIMIT_NPROC): TASK_DEAD without exit_state,
    // its stack and credentials released.
    std::string refused(std::uint64_t pa) const
    {
        std::string record = refused_with_stack(pa);
        put64(record, task("stack"), 0);
        return record;
    }

    std::string refused_with_stack(std::uint64_t pa) const
    {
        std::string record = copy(pa);
        put32(record, task("__state"), kTaskStateDead);
        put32(record, task("exit_state"), 0);
        put64(record, task("real_cred"), 0);
        put64(record, task("cred"), 0);
        return record;
    }
};

const char* status_of(const PsScanHit& h)
{
    return h.hidden() ? "HIDDEN"
           : h.undecided ? "unknown"
           : h.in_making ? "in-making"
           : h.refused   ? "refused"
           : h.exited    ? "exited"
                         : "visible";
}

struct Case {
    const char* what;
    std::string (Records::*build)(std::uint64_t) const;
    const char* status; // nullptr: not carved at all
};

const std::vector<Case>& harmless()
{
    static const std::vector<Case> cases = {
        {"kernel pointers, ids and name zero", &Records::pointers_only, nullptr},
        {"ids out of range, a name of pointer bytes, empty links", &Records::garbage, nullptr},
        {"a copy in the making with the forker's pid", &Records::in_making, "in-making"},
        {"a copy in the making with a pid of its own", &Records::in_making_own_pid, "in-making"},
        {"a copy a fork refused", &Records::refused, "refused"},
    };
    return cases;
}

const GuestParts* guest_a() { return tarvelin::test::open_guest_parts("guest-a"); }

TEST(PsScanCopiesCorpus, NonTasksAreNotCarvedAndForkCopiesAreNoHiddenTasks)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Records records(*g);
    ASSERT_NE(records.forker, nullptr);
    const std::uint64_t pa = free_area(*g, 1);
    ASSERT_NE(pa, 0u);
    std::vector<Case> cases = harmless();
    // What a task that is no fork copy cannot leave out: it has run, or it
    // still has a stack.
    cases.push_back({"a TASK_NEW copy that has run", &Records::ran, "HIDDEN"});
    cases.push_back({"a TASK_DEAD copy that kept its stack", &Records::refused_with_stack, "HIDDEN"});
    cases.push_back({"a copy caught before sched_fork", &Records::just_copied, "in-making"});
    cases.push_back({"the forker's words but its own start time", &Records::just_copied_started_apart, "HIDDEN"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer patched(*g->layer, {{pa, (records.*c.build)(pa)}});
        KernelView view = g->view();
        view.layer = &patched;
        const PsScan scan = run_psscan(view);
        EXPECT_EQ(scan.unavailable, "");
        EXPECT_EQ(scan.partial, "");
        const auto hit = std::find_if(scan.hits.begin(), scan.hits.end(),
                                      [&](const PsScanHit& h) { return h.task_pa == pa; });
        const std::string text = render_vavuvero_psscan(scan.hits, scan.unavailable, scan.partial, scan.note);
        if (c.status == nullptr) {
            EXPECT_EQ(hit, scan.hits.end()) << text;
        } else {
            ASSERT_NE(hit, scan.hits.end()) << text;
            EXPECT_STREQ(status_of(*hit), c.status);
        }
        const bool hidden = c.status != nullptr && std::string(c.status) == "HIDDEN";
        EXPECT_EQ(std::count_if(scan.hits.begin(), scan.hits.end(), [](const PsScanHit& h) { return h.hidden(); }),
                  hidden ? 1 : 0)
            << text;
        if (c.status != nullptr && !hidden) {
            // The row says what it is and whose copy it is.
            const std::string forker = "pid " + std::to_string(records.forker->pid) + " (" + records.forker->comm + ")";
            const std::string note =
                std::string(c.status) == "in-making" ? "(being forked by " + forker : "(a fork refused to " + forker;
            EXPECT_TRUE(has(text, fmt::format("  {:<10}  {:#018x}  ", c.status, pa))) << text;
            EXPECT_TRUE(has(text, note)) << text;
            EXPECT_TRUE(has(text, ", 0 NOT in the official process list (HIDDEN).\n")) << text;
        }
    }
}

// The lines of `text` that hold `part`.
std::string lines_with(const std::string& text, const std::string& part)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (has(line, part))
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

// Every harmless record at once, in a copy of the dump opened by the
// Engine: psscan.txt shows the copies for what they are, and the summary,
// the triage report, the snapshot and the flat exports read as they read on
// the guest itself.
TEST(PsScanCopiesCorpus, EverySummaryOfTheCopyReadsAsTheCleanGuest)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Records records(*g);
    ASSERT_NE(records.forker, nullptr);
    const std::uint64_t area = free_area(*g, harmless().size());
    ASSERT_NE(area, 0u);
    std::vector<Patch> patches;
    for (std::size_t i = 0; i < harmless().size(); ++i)
        patches.push_back({area + i * kSlot, (records.*harmless()[i].build)(area + i * kSlot)});
    const tarvelin::test::ScratchDir dir("psscan-copies");
    const auto patched = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g->dir / "guest-a.raw", dir.path, "guest-a.raw", patches));
    const auto clean = tarvelin::test::open_corpus_engine(g->dir / "guest-a.raw");
    const auto read = [](const orvik::Engine& engine, const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine.root, path));
    };

    const std::string psscan = read(*patched, "/sys/vavuvero/psscan.txt");
    EXPECT_TRUE(has(psscan, ", 0 NOT in the official process list (HIDDEN).\n")) << psscan;
    EXPECT_TRUE(has(psscan, "# 2 more are tasks a fork is still making")) << psscan;
    EXPECT_TRUE(has(psscan, "# 1 more are copies a fork gave up on")) << psscan;
    for (std::size_t i = 0; i < harmless().size(); ++i)
        EXPECT_EQ(has(psscan, fmt::format("{:#018x}", area + i * kSlot)), harmless()[i].status != nullptr)
            << harmless()[i].what << "\n" << psscan;

    const std::string summary = read(*patched, "/sys/vavuvero/vavuvero.txt");
    EXPECT_EQ(lines_with(summary, "VERDICT"), lines_with(read(*clean, "/sys/vavuvero/vavuvero.txt"), "VERDICT"));
    EXPECT_TRUE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
    for (const char* path : {"/sys/vavuvero/triage.txt", "/csv/vavuvero.csv", "/sys/vavuvero/indicators.txt"})
        EXPECT_EQ(read(*patched, path), read(*clean, path)) << path;
    const nlohmann::json snapshot = nlohmann::json::parse(read(*patched, "/forensic/snapshot.json"));
    const nlohmann::json clean_snapshot = nlohmann::json::parse(read(*clean, "/forensic/snapshot.json"));
    // The guest's own verdict (its injected process's memory is what it
    // weighs), not one raised by the records.
    EXPECT_EQ(snapshot["verdict"], clean_snapshot["verdict"]);
    // Every counter as on the guest, but the count of carved tasks.
    nlohmann::json hunt = snapshot["threat_hunt"], clean_hunt = clean_snapshot["threat_hunt"];
    EXPECT_EQ(hunt["psscan_total"], clean_hunt["psscan_total"].get<int>() + 3);
    hunt.erase("psscan_total");
    clean_hunt.erase("psscan_total");
    EXPECT_EQ(hunt, clean_hunt);
    EXPECT_EQ(hunt["psscan_hidden"], 0);
    EXPECT_EQ(snapshot["partial"], clean_snapshot["partial"]);
    const nlohmann::json flat = nlohmann::json::parse(read(*patched, "/json/vavuvero.json"));
    EXPECT_EQ(flat[0]["psscan_hidden"], 0) << flat.dump();
}

// The value of `column` in the one row of a flat CSV export.
std::string csv_value(const std::string& csv, const std::string& column)
{
    const std::size_t header_end = csv.find("\r\n");
    std::vector<std::string> names, values;
    for (auto* out : {&names, &values}) {
        const std::string line = out == &names ? csv.substr(0, header_end)
                                               : csv.substr(header_end + 2, csv.find("\r\n", header_end + 2) -
                                                                                 header_end - 2);
        std::size_t at = 0;
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            out->push_back(line.substr(at, comma - at));
        out->push_back(line.substr(at));
    }
    const auto it = std::find(names.begin(), names.end(), column);
    return it == names.end() || std::size_t(it - names.begin()) >= values.size() ? "<none>"
                                                                                  : values[it - names.begin()];
}

class PsScanGuestsCorpus : public tarvelin::test::GuestEnginesTest {};

TEST_F(PsScanGuestsCorpus, TheUnlinkedTaskIsHiddenInEveryFormatAndTheCleanGuestHidesNone)
{
    for (const char* name : {"guest-c", "guest-a"}) {
        const tarvelin::test::GuestEngine* g = guest(name);
        if (g == nullptr)
            continue;
        SCOPED_TRACE(name);
        const bool planted = std::string(name) == "guest-c";
        std::string pid = "-";
        if (planted) {
            const GuestParts* parts = tarvelin::test::open_guest_parts(name);
            ASSERT_NE(parts, nullptr);
            pid = std::to_string(parts->planted_item("hidden_task")["pid"].get<std::uint32_t>());
        }
        const std::string psscan = g->file("/sys/vavuvero/psscan.txt");
        EXPECT_TRUE(has(psscan, fmt::format(", {} NOT in the official process list (HIDDEN).\n", planted ? 1 : 0)))
            << psscan;
        EXPECT_EQ(has(lines_with(psscan, "  HIDDEN  "), " " + pid + " "), planted) << psscan;
        // An honest kernel stopped at rest has no fork in flight.
        EXPECT_EQ(lines_with(psscan, "  in-making  ") + lines_with(psscan, "  refused  "), "") << psscan;
        EXPECT_EQ(has(lines_with(g->file("/sys/vavuvero/indicators.txt"), "PROC_HIDDEN"), " " + pid + " "), planted);
        EXPECT_EQ(has(g->file("/sys/vavuvero/triage.txt"), "PROC_HIDDEN conf=medium pid=" + pid + " "), planted);
        EXPECT_EQ(has(g->file("/sys/vavuvero/vavuvero.txt"), "1 NOT in visible list (HIDDEN)"), planted);
        const nlohmann::json snapshot = nlohmann::json::parse(g->file("/forensic/snapshot.json"));
        EXPECT_EQ(snapshot["threat_hunt"]["psscan_hidden"], planted ? 1 : 0);
        EXPECT_EQ(nlohmann::json::parse(g->file("/json/vavuvero.json"))[0]["psscan_hidden"], planted ? 1 : 0);
        EXPECT_EQ(csv_value(g->file("/csv/vavuvero.csv"), "psscan_hidden"), planted ? "1" : "0");
    }
}

} // namespace
