// Each cross-view of the kernel's lists reads within one budget over all of
// its lists. On copies of guest-a whose lists are made to run, many times
// over, through long chains laid in a run of free (zero) memory (the
// children lists of ten tasks, the task lists of thousands of css_sets, the
// lists of mounts of ten super blocks) each look stops at its budget (the
// css_sets' lists sooner: at their first entry, a task of another
// css_set), and every file that shows its result says PARTIAL, never
// clean; so does the look for hidden mounts when more are hidden than it
// reads.
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/process/task_links.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first run of at least `bytes` zero bytes in the dump, page-aligned,
// above its first 16 MiB; 0 when there is none.
std::uint64_t zero_run(const orvik::PhysicalLayer& layer, std::uint64_t bytes)
{
    constexpr std::uint64_t kPage = 4096;
    std::vector<std::uint8_t> page(kPage);
    const std::vector<std::uint8_t> zeros(kPage, 0);
    std::uint64_t start = 0;
    for (std::uint64_t pa = 0x1000000; pa + kPage <= layer.max_address(); pa += kPage) {
        if (layer.read(pa, page.data(), kPage) != kPage || page != zeros) {
            start = 0;
            continue;
        }
        if (start == 0)
            start = pa;
        if (pa + kPage - start >= bytes)
            return start;
    }
    return 0;
}

// Words laid from `pa` on, as one patch.
struct Words {
    std::uint64_t pa;
    std::string bytes;
    Words(std::uint64_t at, std::uint64_t size) : pa(at), bytes(size, '\0') {}
    void set(std::uint64_t at, std::uint64_t value) { std::memcpy(bytes.data() + (at - pa), &value, 8); }
    Patch patch() const { return {pa, bytes}; }
};

// `count` list links from `pa` on, `stride` bytes apart, each pointing at
// the next and the last back at the first: a loop each walk that enters it
// reads whole before it comes to its first revisit. `at(k)` is the running
// address of link k.
struct Chain {
    Words words;
    std::uint64_t base;   // direct-map base
    std::uint64_t stride;
    Chain(const KernelView& view, std::uint64_t pa, std::uint64_t count, std::uint64_t step)
        : words(pa, count * step), base(view.kernel->direct_map_base), stride(step)
    {
        for (std::uint64_t k = 0; k < count; ++k)
            words.set(pa + k * stride, at((k + 1) % count));
    }
    std::uint64_t at(std::uint64_t k) const { return base + words.pa + k * stride; }
};

// The first `count` super blocks on the kernel's list of them.
std::vector<std::uint64_t> super_blocks(const KernelView& view, std::size_t count)
{
    const std::uint64_t head = symbol_address(view, "super_blocks").value_or(0);
    const std::uint64_t s_list = isf_offset(view, "super_block", "s_list");
    std::vector<std::uint64_t> out;
    for (std::uint64_t link = kva_read_u64(view, head).value_or(0); link != head && link != 0 && out.size() < count;
         link = kva_read_u64(view, link).value_or(0))
        out.push_back(link - s_list);
    EXPECT_EQ(out.size(), count) << "guest-a has fewer super blocks";
    return out;
}

// The address of init's mount namespace.
std::uint64_t init_mount_namespace(const KernelView& view)
{
    const KRead<KernelObject> nsproxy = KernelObject(view, "task_struct", view.kernel->init_task_va).deref("nsproxy", "nsproxy");
    EXPECT_TRUE(nsproxy.ok());
    return nsproxy ? nsproxy->u64("mnt_ns").value_or(0) : 0;
}

// The children lists of ten listed tasks running into one loop of 65,536
// entries, none of them a child of theirs.
std::vector<Patch> children_into_one_loop(const GuestParts& g, const KernelView& view, std::uint64_t free_pa)
{
    const Chain chain(view, free_pa, kMaxChildrenListed, 16);
    std::vector<Patch> patches{chain.words.patch()};
    for (std::size_t i = 0; i < 10; ++i)
        patches.push_back({pa_of(view, g.processes.at(i).task_va + isf_offset(view, "task_struct", "children")),
                           le64(chain.at(0))});
    return patches;
}

// Every listed task's css_set link made one loop of them all, and 2,600
// css_sets put ahead of the real ones in css_set_table's first bucket, each
// of whose three task lists enters that loop. The tasks of the loop name
// their own css_set, not those: each of those lists is cut at its first
// entry, and the walk reads a few entries per list instead of the loop
// over and over.
std::vector<Patch> css_sets_into_one_loop(const GuestParts& g, const KernelView& view, std::uint64_t free_pa)
{
    const std::uint64_t cg_list = isf_offset(view, "task_struct", "cg_list");
    std::vector<Patch> patches;
    for (std::size_t i = 0; i < g.processes.size(); ++i)
        patches.push_back({pa_of(view, g.processes[i].task_va + cg_list),
                           le64(g.processes[(i + 1) % g.processes.size()].task_va + cg_list)});
    const std::uint64_t table = symbol_address(view, "css_set_table").value_or(0);
    const std::uint64_t hlist = isf_offset(view, "css_set", "hlist");
    constexpr std::uint64_t kSets = 2600, kStride = 128;
    Words sets(free_pa, kSets * kStride + isf_type_size(view, "css_set"));
    const std::uint64_t base = view.kernel->direct_map_base;
    const std::uint64_t loop = g.processes.front().task_va + cg_list;
    for (std::uint64_t i = 0; i < kSets; ++i) {
        const std::uint64_t set = free_pa + i * kStride;
        sets.set(set + hlist, i + 1 < kSets ? base + set + kStride + hlist : kva_read_u64(view, table).value_or(0));
        for (const char* list : {"tasks", "mg_tasks", "dying_tasks"})
            sets.set(set + isf_offset(view, "css_set", list), loop);
    }
    patches.push_back(sets.patch());
    patches.push_back({pa_of(view, table), le64(base + free_pa + hlist)});
    return patches;
}

// The lists of mounts of ten super blocks running into one loop of 65,536
// entries, none of them a mount of init's namespace.
std::vector<Patch> mounts_into_one_loop(const GuestParts&, const KernelView& view, std::uint64_t free_pa)
{
    const Chain chain(view, free_pa, kMaxMounts, 16);
    std::vector<Patch> patches{chain.words.patch()};
    for (const std::uint64_t sb : super_blocks(view, 10))
        patches.push_back({pa_of(view, sb + isf_offset(view, "super_block", "s_mounts")), le64(chain.at(0))});
    return patches;
}

// One super block's list of mounts holding more mounts of init's namespace,
// off the mount tree, than the look reads.
std::vector<Patch> more_hidden_mounts_than_read(const GuestParts&, const KernelView& view, std::uint64_t free_pa)
{
    constexpr std::uint64_t kStride = 128;
    Chain chain(view, free_pa, kMaxHiddenMountsRead + 100, kStride);
    const std::uint64_t to_ns = isf_offset(view, "mount", "mnt_ns") - isf_offset(view, "mount", "mnt_instance");
    EXPECT_LT(to_ns + 8, kStride);
    const std::uint64_t ns = init_mount_namespace(view);
    for (std::uint64_t k = 0; k < kMaxHiddenMountsRead + 100; ++k)
        chain.words.set(free_pa + k * kStride + to_ns, ns);
    return {chain.words.patch(),
            {pa_of(view, super_blocks(view, 1).at(0) + isf_offset(view, "super_block", "s_mounts")),
             le64(chain.at(0))}};
}

// A copy of the guest, its task list read again, its lists shared between
// the files as an Engine shares them.
struct Patched {
    PatchedLayer layer;
    std::vector<Process> processes;
    SharedLists shared;
    KernelView view;
    Patched(const GuestParts& g, std::vector<Patch> patches) : layer(*g.layer, std::move(patches)), view(g.view())
    {
        view.layer = &layer;
        processes = list_processes(view);
        view.processes = &processes;
        view.shared = &shared;
    }
};

} // namespace

TEST(CrossViewBudgetsCorpus, AWalkPastItsBudgetIsPartialInEveryFileThatShowsIt)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    ASSERT_GE(g->processes.size(), 10u);
    ASSERT_EQ(shared_task_links(clean)->partial(), "");
    ASSERT_EQ(collect_mounts(clean).unlinked_unchecked, "");
    // A page of zeros left before the lists: what they point back at reads
    // as zeros too.
    const std::uint64_t zeros = zero_run(*g->layer, 16 * kMaxMounts + 2 * 4096);
    ASSERT_NE(zeros, 0u) << "no free memory to lay the lists in";
    const std::uint64_t free_pa = zeros + 4096;

    enum class Shows { TaskLinks, HiddenMounts };
    struct Case {
        const char* what;
        std::function<std::vector<Patch>(const GuestParts&, const KernelView&, std::uint64_t)> patches;
        Shows shows;
        std::string words; // of the reason given
    };
    const std::vector<Case> cases = {
        {"children lists", children_into_one_loop, Shows::TaskLinks,
         "children-list entries were read over all the lists, and the walk stopped there"},
        {"css_sets' task lists", css_sets_into_one_loop, Shows::TaskLinks, "whose css_set is "},
        {"super blocks' lists of mounts", mounts_into_one_loop, Shows::HiddenMounts,
         "the super blocks' lists of mounts were read in part: more than"},
        {"more hidden mounts than are read", more_hidden_mounts_than_read, Shows::HiddenMounts,
         "100 more mount(s) of the namespace on their super blocks' lists but not in the mount tree were not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Patched p(*g, c.patches(*g, clean, free_pa));
        ASSERT_EQ(p.processes.size(), g->processes.size());
        if (c.shows == Shows::TaskLinks) {
            const std::string partial = shared_task_links(p.view)->partial();
            EXPECT_TRUE(has(partial, c.words)) << partial;
            const std::string psscan = format_vavuvero_psscan(p.view);
            EXPECT_TRUE(has(psscan, "; partial: ")) << psscan;
            EXPECT_TRUE(has(psscan, c.words)) << psscan;
            const std::string creds = format_check_creds(p.view);
            EXPECT_TRUE(has(creds, "; partial: ")) << creds;
            EXPECT_TRUE(has(creds, c.words)) << creds;
            const ThreatHuntTally& tally = *shared_threat_hunt_tally(p.view);
            for (const std::string_view check : {kCheckPsscan, kCheckCreds}) {
                ASSERT_TRUE(tally.partial.contains(std::string(check))) << check;
                EXPECT_TRUE(has(tally.partial.at(std::string(check)), c.words)) << check;
            }
            const std::string summary = format_vavuvero_summary(p.view);
            EXPECT_TRUE(has(summary, "PARTIAL — ")) << summary;
            EXPECT_TRUE(has(summary, c.words)) << summary;
        } else {
            const MountList list = collect_mounts(p.view);
            EXPECT_EQ(list.problem, "");
            EXPECT_TRUE(list.unlinked_unchecked.starts_with("partial: ")) << list.unlinked_unchecked;
            EXPECT_TRUE(has(list.unlinked_unchecked, c.words)) << list.unlinked_unchecked;
            EXPECT_LE(list.unlinked.size(), kMaxHiddenMountsRead);
            const std::string mountinfo = format_mountinfo(p.view);
            EXPECT_TRUE(has(mountinfo, list.unlinked_unchecked + " (mounts hidden from the mount table)\n"))
                << mountinfo;
            const std::string indicators = format_vavuvero_indicators_txt(p.view);
            EXPECT_TRUE(has(indicators, "partial: hidden_mounts — " + list.unlinked_unchecked.substr(9)))
                << indicators;
            const auto snapshot = nlohmann::json::parse(format_forensic_snapshot_json(p.view));
            EXPECT_EQ(snapshot.at("partial").at("hidden_mounts").get<std::string>(), unlinked_mounts_partial(list));
        }
    }
}
