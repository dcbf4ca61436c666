// guest-a (two CPUs), clean, with a hidden task laid in free memory: a
// copy of a listed process taken off every list, with a pid and name of
// its own. Named as an idle task (pid 0, "swapper/7", its tgid left at its
// old pid) it is HIDDEN, while the real idle tasks (init_task and the idle
// task of CPU 1's run queue) stay visible; when a CPU's run queue cannot
// be read, or its idle word names no idle task of that CPU's, the idle
// tasks it would name are unknown and the scan partial, never visible and
// clean, nor HIDDEN. Laid anywhere around a 4 MiB boundary of the
// carving windows, across it or just before it, it is found once.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/text_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::has;
using tarvelin::test::hit_at;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::text_of;

constexpr auto& offset = tarvelin::test::isf_offset;
constexpr std::uint64_t kWindow = 4ULL << 20;

void put32(std::string& record, std::uint64_t at, std::uint32_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

void put64(std::string& record, std::uint64_t at, std::uint64_t value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

const GuestParts* guest_a() { return tarvelin::test::open_guest_parts("guest-a"); }

// A listed user process copied to `pa`, off every list (its own lists
// empty, its struct pid not naming it), with `pid` (its tgid kept as
// given) and `name`.
std::string hidden_task(const GuestParts& g, std::uint64_t pa, std::uint32_t pid, std::uint32_t tgid,
                        const std::string& name)
{
    const KernelView view = g.view();
    const auto source = std::find_if(g.processes.begin(), g.processes.end(),
                                     [](const Process& p) { return p.mm != 0 && p.pid == p.tgid && p.pid > 1; });
    EXPECT_NE(source, g.processes.end());
    std::string record(tarvelin::test::isf_type_size(view, "task_struct"), '\0');
    EXPECT_TRUE(kva_read(view, source->task_va, record.data(), record.size()));
    for (const char* member : {"children", "sibling", "cg_list"}) {
        const std::uint64_t at = g.kctx.direct_map_base + pa + offset(view, "task_struct", member);
        put64(record, offset(view, "task_struct", member), at);
        put64(record, offset(view, "task_struct", member) + 8, at);
    }
    put32(record, offset(view, "task_struct", "pid"), pid);
    put32(record, offset(view, "task_struct", "tgid"), tgid);
    std::string comm = name;
    comm.resize(16, '\0');
    record.replace(offset(view, "task_struct", "comm"), 16, comm);
    return record;
}

std::uint32_t unused_pid(const GuestParts& g)
{
    std::uint32_t pid = 0;
    for (const Process& p : g.processes)
        pid = std::max(pid, p.pid);
    return pid + 500;
}

// `bytes` of free memory (all zero) starting at `before` bytes below a
// multiple of the carving window; 0 when none.
std::uint64_t free_boundary(const GuestParts& g, std::uint64_t before, std::uint64_t bytes)
{
    std::string buffer(bytes, '\0');
    for (std::uint64_t boundary = g.layer->max_address() / kWindow * kWindow; boundary > (64ULL << 20);
         boundary -= kWindow) {
        if (g.layer->read(boundary - before, buffer.data(), bytes) != bytes)
            continue;
        if (std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }))
            return boundary;
    }
    return 0;
}

std::int64_t count_if(const PsScan& scan, bool (*which)(const PsScanHit&))
{
    return std::count_if(scan.hits.begin(), scan.hits.end(), which);
}

// A hidden task wherever it lies around a window boundary: well inside a
// window, a few bytes to almost a whole task_struct before its end, or at
// the start of the next. Found once, HIDDEN.
TEST(PsScanIdleWindowsCorpus, AHiddenTaskIsFoundWhereverItLiesAroundAWindowBoundary)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t size = tarvelin::test::isf_type_size(clean, "task_struct");
    // The end of its name, on the 64-byte grid tasks are carved on.
    const std::uint64_t comm_end = (offset(clean, "task_struct", "comm") + 16 + 63) & ~std::uint64_t{63};
    // Room for a task_struct that starts as far as 16 KiB below a
    // boundary or 16 KiB above it.
    const std::uint64_t boundary = free_boundary(*g, 0x4000, 0x8000 + size);
    ASSERT_NE(boundary, 0u) << "no free memory around a window boundary";
    const std::uint32_t pid = unused_pid(*g);
    for (const std::uint64_t before : {std::uint64_t{0x4000}, comm_end + 64, comm_end - 64, std::uint64_t{1024},
                                       std::uint64_t{64}}) {
        for (const std::uint64_t pa : {boundary - before, boundary + 0x4000 - before}) {
            SCOPED_TRACE(fmt::format("task at {:#x}, {:#x} bytes before a window boundary", pa, boundary - pa));
            const PatchedLayer patched(*g->layer, {{pa, hidden_task(*g, pa, pid, pid, "tv-lurker")}});
            KernelView view = clean;
            view.layer = &patched;
            const PsScan scan = run_psscan(view);
            EXPECT_EQ(scan.partial, "");
            EXPECT_EQ(std::count_if(scan.hits.begin(), scan.hits.end(),
                                    [&](const PsScanHit& h) { return h.task_pa == pa; }),
                      1);
            const PsScanHit* hit = hit_at(scan, pa);
            ASSERT_NE(hit, nullptr);
            EXPECT_TRUE(hit->hidden());
            EXPECT_EQ(hit->pid, pid);
            EXPECT_EQ(count_if(scan, [](const PsScanHit& h) { return h.hidden(); }), 1);
        }
    }
}

// What the dump says of the idle tasks, for each way of laying it.
struct IdleCase {
    const char* what;
    bool impostor;              // the hidden task named swapper/7 with pid 0 is laid
    std::vector<Patch> damage;  // written over what names CPU 1's idle task
    const char* impostor_status;
    const char* swapper1_status;
};

// Only init_task and the idle task a CPU's run queue names are idle tasks:
// a hidden task named swapper/7 with pid 0 is HIDDEN. When CPU 1's run
// queue cannot be read, or its idle word names no idle task of CPU 1's
// (NULL, a pointer into nothing, another CPU's idle task, a task of
// another name), CPU 1's real idle task and the impostor are unknown and
// the scan partial, never HIDDEN with a verdict, nor visible and clean;
// init_task (swapper/0) is visible throughout.
TEST(PsScanIdleWindowsCorpus, OnlyTheIdleTasksTheKernelNamesAreIdleTasks)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::uint64_t boundary = free_boundary(*g, 0x10000, 0x20000);
    ASSERT_NE(boundary, 0u);
    const std::uint64_t pa = boundary - 0x10000;
    const std::uint32_t old_pid = unused_pid(*g);
    // __per_cpu_offset[1], pointed at the non-canonical hole.
    const std::uint64_t cpu1_offset = symbol_address(clean, "__per_cpu_offset").value_or(0) + 8;
    const Patch cpu1_gone = {pa_of(clean, cpu1_offset), le64(0x0000800000000000ULL)};
    // CPU 1's rq->idle.
    const orvik::SymbolInfo* runqueues = clean.symbols->find_symbol("runqueues");
    ASSERT_NE(runqueues, nullptr);
    const std::uint64_t cpu1_idle = tarvelin::test::u64_at(clean, cpu1_offset) + runqueues->address +
                                    offset(clean, "rq", "idle");
    const auto idle_word = [&](std::uint64_t value) { return Patch{pa_of(clean, cpu1_idle), le64(value)}; };
    ASSERT_NE(tarvelin::test::u64_at(clean, cpu1_idle), 0u);
    const auto kthreadd = std::find_if(g->processes.begin(), g->processes.end(),
                                       [](const Process& p) { return p.pid == 2; });
    ASSERT_NE(kthreadd, g->processes.end());
    const std::vector<IdleCase> cases = {
        {"the clean guest", false, {}, nullptr, "visible"},
        {"a hidden task named swapper/7", true, {}, "HIDDEN", "visible"},
        {"CPU 1's run queue unreadable", false, {cpu1_gone}, nullptr, "unknown"},
        {"a hidden task named swapper/7, CPU 1's run queue unreadable", true, {cpu1_gone}, "unknown", "unknown"},
        {"CPU 1's idle word NULL", false, {idle_word(0)}, nullptr, "unknown"},
        {"CPU 1's idle word into unmapped memory", false, {idle_word(0xffffffffff000000ULL)}, nullptr, "unknown"},
        {"CPU 1's idle word at CPU 0's idle task", false, {idle_word(g->kctx.init_task_va)}, nullptr, "unknown"},
        {"CPU 1's idle word at kthreadd", false, {idle_word(kthreadd->task_va)}, nullptr, "unknown"},
        {"a hidden task named swapper/7, CPU 1's idle word NULL", true, {idle_word(0)}, "unknown", "unknown"},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = c.damage;
        if (c.impostor)
            patches.push_back({pa, hidden_task(*g, pa, 0, old_pid, "swapper/7")});
        const PatchedLayer patched(*g->layer, patches);
        KernelView view = clean;
        view.layer = &patched;
        const PsScan scan = run_psscan(view);
        const std::string text = text_of(scan);
        EXPECT_EQ(scan.unavailable, "");
        const PsScanHit* impostor = hit_at(scan, pa);
        if (c.impostor_status == nullptr) {
            EXPECT_EQ(impostor, nullptr);
        } else {
            ASSERT_NE(impostor, nullptr) << text;
            EXPECT_STREQ(psscan_status(*impostor), c.impostor_status) << text;
        }
        const PsScanHit* swapper0 = hit_at(scan, g->kctx.init_task_pa);
        ASSERT_NE(swapper0, nullptr) << text;
        EXPECT_STREQ(psscan_status(*swapper0), "visible");
        const auto swapper1 = std::find_if(scan.hits.begin(), scan.hits.end(), [&](const PsScanHit& h) {
            return h.pid == 0 && h.comm == "swapper/1" && h.task_pa != pa;
        });
        ASSERT_NE(swapper1, scan.hits.end()) << text;
        EXPECT_STREQ(psscan_status(*swapper1), c.swapper1_status) << text;
        const bool idle_unknown = std::string(c.swapper1_status) == "unknown";
        EXPECT_EQ(scan.partial.find("named as idle tasks") != std::string::npos, idle_unknown) << scan.partial;
        EXPECT_EQ(has(text, "; partial: "), idle_unknown) << text;
        const bool hidden = c.impostor_status != nullptr && std::string(c.impostor_status) == "HIDDEN";
        EXPECT_EQ(count_if(scan, [](const PsScanHit& h) { return h.hidden(); }), hidden ? 1 : 0) << text;
        const ThreatHuntTally tally = collect_threat_hunt_tally(view);
        EXPECT_EQ(tally.kernel_compromise(), hidden);
        EXPECT_EQ(tally.partial.contains(std::string(kCheckPsscan)), idle_unknown);
    }
}

} // namespace
