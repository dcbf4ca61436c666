// A freed task_struct caught while the allocation that takes it next zeroes
// it from its start (init_on_alloc): its reference count, stack, state and
// flags (PF_EXITING among them) already zero, the rest a released thread.
// No running task holds no reference count and no stack, so it reads as
// the remnant of an exited task: on the busy sample stopped at that moment
// (no HIDDEN row, not SUSPICIOUS), and on guest-a's sleeping process
// dressed as released and so zeroed. The other way, the same task with
// either word of a live task left (a reference count, a stack), as a live
// task dressed as released keeps them, stays HIDDEN.

#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/task_words.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::hidden_count;
using tarvelin::test::hit_at;
using tarvelin::test::le32;
using tarvelin::test::le64;
using tarvelin::test::lone_sleepers;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;
using tarvelin::test::rows_of;
using tarvelin::test::text_of;
using tarvelin::test::u64_at;

using namespace tarvelin::test::task_words;

// How far the sample's memset had come: the bytes zeroed from the object's
// start, past its reference count, stack, state and flags.
constexpr std::size_t kZeroed = 217;

// The moment dump with the corpus ISF; null (and `why`) when absent.
std::unique_ptr<GuestParts> open_moment(const char* name, std::string& why)
{
    const auto dump = tarvelin::test::moment_dump(name, &why);
    if (!dump)
        return nullptr;
    auto g = std::make_unique<GuestParts>();
    g->dir = dump->parent_path();
    g->layer = orvik::open_dump(dump->string());
    g->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
    g->kctx = resolve_kernel(*g->layer, *g->isf);
    g->processes = list_processes(kernel_view_of(*g->layer, *g->isf, g->kctx));
    g->kallsyms = extract_kallsyms(*g->layer);
    return g;
}

// A carved task's 32-bit word.
std::uint32_t u32_of(const KernelView& view, std::uint64_t task, const char* member)
{
    return kva_read_u32(view, task + tarvelin::test::task_field(view, member)).value_or(~0U);
}

TEST(PsScanAllocZeroingCorpus, AFreedTaskBeingZeroedIsAnExitedRemnantAndOneWithALiveWordHidden)
{
    std::string why;
    const std::unique_ptr<GuestParts> g = open_moment("alloc-zeroing.elf", why);
    if (g == nullptr)
        GTEST_SKIP() << why;
    const KernelView view = g->view();
    const PsScan scan = run_psscan(view);
    const std::string text = text_of(scan);
    EXPECT_EQ(hidden_count(scan), 0) << text;
    const ThreatHuntTally tally = collect_threat_hunt_tally(view);
    EXPECT_EQ(tally.psscan_hidden, 0u);
    EXPECT_FALSE(tally.kernel_compromise());
    EXPECT_FALSE(tally.snapshot_suspicious());

    // The object being zeroed: released (EXIT_DEAD), and with no reference
    // count, no stack and no PF_EXITING.
    const PsScanHit* zeroed = nullptr;
    for (const PsScanHit& h : scan.hits) {
        if (h.visible || h.task_va == 0 || (u32_of(view, h.task_va, "exit_state") & kExitDead) == 0)
            continue;
        if (u32_of(view, h.task_va, "usage") == 0 && u64_at(view, h.task_va + Dresser(view).task("stack")) == 0 &&
            (u32_of(view, h.task_va, "flags") & kPfExiting) == 0) {
            EXPECT_EQ(zeroed, nullptr) << "two objects being zeroed";
            zeroed = &h;
        }
    }
    ASSERT_NE(zeroed, nullptr) << text;
    EXPECT_STREQ(psscan_status(*zeroed), "exited") << text;

    // The same object with one of a live task's words written back: a
    // reference count, or a kernel stack (init's, THREAD_SIZE aligned).
    const Dresser dresser(view);
    const std::uint64_t t = zeroed->task_va;
    const Process* init = tarvelin::test::listed(*g, 1);
    ASSERT_NE(init, nullptr);
    const std::uint64_t stack = u64_at(view, init->task_va + dresser.task("stack"));
    ASSERT_NE(stack, 0u);
    for (const auto& [what, word] : std::vector<std::pair<const char*, Patch>>{
             {"a reference count", dresser.u32_at(t + dresser.task("usage"), 1)},
             {"a kernel stack", dresser.u64_to(t + dresser.task("stack"), stack)}}) {
        SCOPED_TRACE(what);
        const PatchedGuest p(*g, {word});
        const PsScan live = run_psscan(p.view);
        const PsScanHit* hit = hit_at(live, zeroed->task_pa);
        ASSERT_NE(hit, nullptr) << text_of(live);
        EXPECT_STREQ(psscan_status(*hit), "HIDDEN") << text_of(live);
        std::map<std::uint64_t, std::string> expected = rows_of(scan);
        expected[zeroed->task_pa] = "HIDDEN";
        EXPECT_EQ(rows_of(live), expected);
        EXPECT_TRUE(collect_threat_hunt_tally(p.view).kernel_compromise());
    }
}

// guest-a's sleeping process taken off every list and given what
// release_task and do_exit leave but PF_EXITING: HIDDEN with its first bytes
// as a live task holds them, or with its reference count or its stack
// among them; exited once they are zeroed as a freed object's next
// allocation zeroes them.
TEST(PsScanAllocZeroingCorpus, AReleasedTaskReadsExitedOnlyWithNoReferenceCountAndNoStack)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const Dresser dresser(*g);
    const std::map<std::uint64_t, std::string> clean_rows = rows_of(run_psscan(dresser.view));
    const std::vector<const orvik::linux::Process*> subjects = lone_sleepers(*g);
    ASSERT_EQ(subjects.size(), 2u);
    const std::uint64_t t = subjects.back()->task_va;
    const std::uint64_t t_pa = pa_of(dresser.view, t);
    std::vector<Patch> released = dresser.off_every_list(t, true);
    released += dresser.release_words(t);
    released += dresser.do_exit_marks(t, "flags");
    const std::string zeros(kZeroed, '\0');
    const std::uint32_t usage = u32_of(dresser.view, t, "usage");
    const std::uint64_t stack = u64_at(dresser.view, t + dresser.task("stack"));
    ASSERT_NE(usage, 0u);
    ASSERT_NE(stack, 0u);
    struct Case {
        const char* what;
        std::vector<Patch> more;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"its first bytes left alone", {}, "HIDDEN"},
        {"zeroed from its start", {{t_pa, zeros}}, "exited"},
        {"zeroed from its start but its reference count", {{t_pa, zeros}, dresser.u32_at(t + dresser.task("usage"), usage)},
         "HIDDEN"},
        {"zeroed from its start but its stack", {{t_pa, zeros}, dresser.u64_to(t + dresser.task("stack"), stack)},
         "HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = released;
        patches += c.more;
        const PatchedGuest p(*g, patches, true);
        const PsScan scan = run_psscan(p.view);
        const std::string text = text_of(scan);
        const PsScanHit* hit = hit_at(scan, t_pa);
        ASSERT_NE(hit, nullptr) << text;
        EXPECT_STREQ(psscan_status(*hit), c.status) << text;
        std::map<std::uint64_t, std::string> expected = clean_rows;
        expected[t_pa] = c.status;
        EXPECT_EQ(rows_of(scan), expected) << text;
        EXPECT_EQ(collect_threat_hunt_tally(p.view).kernel_compromise(), std::string(c.status) == "HIDDEN");
    }
}

} // namespace
