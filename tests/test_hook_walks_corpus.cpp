// Copies of guest-a with hook lists written by hand, where a walk used to
// be cut silently or a damaged link used to throw away what was read: a
// keyboard notifier chain, a tty driver list and a kprobe bucket longer
// than their caps with a hooked entry past the cap (or before it), and
// hooked entries that point to themselves or lists that loop back. A cut
// or damaged walk is PARTIAL in its own file and in every summary
// (vavuvero.txt, the snapshot, the flat exports, triage.txt), the verdict
// INCOMPLETE unless a hook read makes it SUSPICIOUS. Addresses come from
// the ISF and kallsyms; the fake entries lie in memory the guest left zero.

#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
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

const GuestParts* guest_a() { return tarvelin::test::open_guest_parts("guest-a"); }

#define OPEN_GUEST_A(var)                                                                                              \
    const GuestParts* var = guest_a();                                                                                 \
    if (var == nullptr)                                                                                                \
    GTEST_SKIP() << "guest-a (raw dump) not materialised"

constexpr std::uint64_t kPage = 0x1000;

// The direct-map address of the highest stretch of `bytes` (whole pages)
// that the dump holds as zeros: memory the guest never used, where fake
// kernel objects disturb nothing the checks read.
std::uint64_t zero_stretch(const KernelView& view, std::uint64_t bytes)
{
    const std::uint64_t pages = (bytes + kPage - 1) / kPage;
    std::vector<char> page(kPage);
    std::uint64_t run = 0;
    for (std::uint64_t pa = (view.layer->max_address() & ~(kPage - 1)); pa >= 0x1000000; pa -= kPage) {
        const bool zero = view.layer->read(pa - kPage, page.data(), kPage) == kPage &&
                          std::all_of(page.begin(), page.end(), [](char c) { return c == 0; });
        run = zero ? run + 1 : 0;
        if (run == pages) {
            const std::uint64_t va = view.kernel->direct_map_base + pa - kPage;
            EXPECT_TRUE(kva_read_u64(view, va).has_value());
            return va;
        }
    }
    ADD_FAILURE() << "no zeroed stretch of " << bytes << " bytes";
    return 0;
}

// A module-area address that no module of the guest owns: a callback or
// handler there is HOOKED.
std::uint64_t foreign_code(const KernelView& view)
{
    const auto ctx = pointer_audit_ctx(view);
    for (std::uint64_t at = kModuleAreaHi - 0x1000000; at > kModuleAreaLo; at -= 0x1000000)
        if (std::none_of(ctx->modules.begin(), ctx->modules.end(),
                         [&](const ModuleSpan& s) { return at + 0x10000 >= s.base && at < s.end + 0x10000; }))
            return at + 0x40;
    ADD_FAILURE() << "the module area is full";
    return 0;
}

std::uint64_t kernel_function(const GuestParts& g, const char* name)
{
    const KallsymsEntry* e = find_symbol(g.kallsyms, name);
    EXPECT_NE(e, nullptr) << name;
    return e ? e->address : 0;
}

// Objects of one type laid one after another from `base`, member values
// written by name; the patches that put them into the dump.
struct FakeObjects {
    const KernelView& view;
    std::string type;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::map<std::uint64_t, std::string> bytes; // object address -> its bytes

    FakeObjects(const KernelView& v, const char* t, std::uint64_t at)
        : view(v), type(t), base(at), size(isf_type_size(v, t))
    {
    }
    std::uint64_t at(std::size_t i) const { return base + i * size; }
    void put(std::size_t i, const char* member, std::uint64_t value)
    {
        std::string& b = bytes[at(i)];
        b.resize(size, '\0');
        b.replace(isf_offset(view, type.c_str(), member), 8, le64(value));
    }
    void add_to(std::vector<Patch>& patches) const
    {
        for (const auto& [va, b] : bytes)
            patches.push_back({pa_of(view, va), b});
    }
};

// `count` notifier blocks chained before the guest's own, each calling a
// kernel function but the one at `hooked` (none when past the count);
// `last_next` overrides the last block's link (the old first block when 0).
std::vector<Patch> keyboard_chain(const GuestParts& g, std::size_t count, std::size_t hooked,
                                  std::uint64_t* first_block = nullptr)
{
    const KernelView view = g.view();
    const std::uint64_t head =
        resolve_symbol_address(view, "keyboard_notifier_list") + isf_offset(view, "atomic_notifier_head", "head");
    FakeObjects blocks(view, "notifier_block", zero_stretch(view, count * isf_type_size(view, "notifier_block")));
    const std::uint64_t ok = kernel_function(g, "schedule");
    const std::uint64_t bad = foreign_code(view);
    const std::uint64_t old_first = tarvelin::test::u64_at(view, head);
    for (std::size_t i = 0; i < count; ++i) {
        blocks.put(i, "notifier_call", i == hooked ? bad : ok);
        blocks.put(i, "next", i + 1 < count ? blocks.at(i + 1) : old_first);
    }
    std::vector<Patch> patches{{pa_of(view, head), le64(blocks.at(0))}};
    blocks.add_to(patches);
    if (first_block != nullptr)
        *first_block = blocks.at(0);
    return patches;
}

// `count` tty drivers linked in before the guest's own, each with the
// first real driver's operations but the one at `hooked`, whose table is a
// copy with `ioctl` in foreign code.
std::vector<Patch> tty_list(const GuestParts& g, std::size_t count, std::size_t hooked)
{
    const KernelView view = g.view();
    const std::uint64_t head = resolve_symbol_address(view, "tty_drivers");
    const std::uint64_t link = isf_offset(view, "tty_driver", "tty_drivers");
    const std::uint64_t ops_size = isf_type_size(view, "tty_operations");
    const std::uint64_t driver_size = isf_type_size(view, "tty_driver");
    const std::uint64_t area = zero_stretch(view, count * driver_size + ops_size);
    FakeObjects drivers(view, "tty_driver", area + ops_size);
    const std::uint64_t old_first = tarvelin::test::u64_at(view, head);
    const std::uint64_t real_ops = tarvelin::test::u64_at(view, old_first - link + isf_offset(view, "tty_driver", "ops"));
    std::string ops(ops_size, '\0');
    EXPECT_TRUE(kva_read(view, real_ops, ops.data(), ops_size));
    ops.replace(isf_offset(view, "tty_operations", "ioctl"), 8, le64(foreign_code(view)));
    for (std::size_t i = 0; i < count; ++i) {
        drivers.put(i, "ops", i == hooked ? area : real_ops);
        drivers.put(i, "tty_drivers", i + 1 < count ? drivers.at(i + 1) + link : old_first);
    }
    std::vector<Patch> patches{{pa_of(view, head), le64(drivers.at(0) + link)}, {pa_of(view, area), ops}};
    drivers.add_to(patches);
    return patches;
}

// `count` kprobes chained in an empty bucket of kprobe_table (the first,
// or the one after `skip` others), each probing and handled by kernel
// functions but the one at `hooked`, whose pre-handler is foreign code; laid
// at `at` (0: in a zeroed stretch of their own).
std::vector<Patch> kprobe_bucket(const GuestParts& g, std::size_t count, std::size_t hooked, std::uint32_t skip = 0,
                                 std::uint64_t at = 0)
{
    const KernelView view = g.view();
    const std::uint64_t table = resolve_symbol_address(view, "kprobe_table");
    std::uint32_t bucket = 0;
    for (std::uint32_t empty = 0; bucket < kKprobeBuckets; ++bucket)
        if (tarvelin::test::u64_at(view, table + 8 * bucket) == 0 && empty++ == skip)
            break;
    EXPECT_LT(bucket, kKprobeBuckets);
    const std::uint64_t bytes = count * isf_type_size(view, "kprobe");
    FakeObjects probes(view, "kprobe", at != 0 ? at : zero_stretch(view, bytes));
    const std::uint64_t hlist = isf_offset(view, "kprobe", "hlist");
    const std::uint64_t ok = kernel_function(g, "schedule");
    for (std::size_t i = 0; i < count; ++i) {
        probes.put(i, "hlist", i + 1 < count ? probes.at(i + 1) + hlist : 0);
        probes.put(i, "addr", kernel_function(g, "do_sys_openat2"));
        probes.put(i, "pre_handler", i == hooked ? foreign_code(view) : ok);
    }
    std::vector<Patch> patches{{pa_of(view, table + 8 * bucket), le64(probes.at(0) + hlist)}};
    probes.add_to(patches);
    return patches;
}

struct SummaryFiles {
    std::string own, vavuvero, snapshot_txt, csv, triage;
    nlohmann::json snapshot, json;
};

SummaryFiles read_summaries(const GuestParts& g, const std::string& tag, const std::vector<Patch>& patches,
                            const std::string& own_file)
{
    const tarvelin::test::ScratchDir dir(tag);
    const auto engine = tarvelin::test::open_corpus_engine(
        tarvelin::test::write_patched_copy(g.dir / "guest-a.raw", dir.path, "guest-a.raw", patches));
    SummaryFiles out;
    if (!engine) {
        ADD_FAILURE() << "no engine over the patched copy";
        return out;
    }
    const auto read = [&](const char* path) {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine->root, path));
    };
    out.own = read(own_file.c_str());
    out.vavuvero = read("/sys/vavuvero/vavuvero.txt");
    out.snapshot_txt = read("/forensic/snapshot.txt");
    out.snapshot = nlohmann::json::parse(read("/forensic/snapshot.json"));
    out.csv = read("/sys/vavuvero/vavuvero.csv");
    out.json = nlohmann::json::parse(read("/sys/vavuvero/vavuvero.json"));
    out.triage = read("/sys/vavuvero/triage.txt");
    return out;
}

} // namespace

// A hook list longer than its cap, with one hooked entry: past the cap the
// entry is not read, and every summary says the check is PARTIAL and gives
// no all-clear; before the cap the hook decides, and the cut is still said.
TEST(HookWalksCorpus, AWalkCutAtItsCapIsPartialInEverySummary)
{
    OPEN_GUEST_A(g);
    const ThreatHuntTally clean = collect_threat_hunt_tally(g->view());
    ASSERT_TRUE(clean.complete());
    // The snapshot also weighs writable-executable memory, which the guest
    // may hold whatever its kernel lists.
    const bool snapshot_marker = clean.snapshot_suspicious();
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* own_file;
        const char* check;  // as the tally and the summaries name it
        const char* source; // as triage.txt names it
        const char* cut;    // the file's own partial line
        bool hooked;        // the hooked entry lies before the cap
    };
    const std::vector<Case> cases = {
        {"keyboard notifiers, hooked block past the cap", keyboard_chain(*g, kKbdNotifierCap + 6, kKbdNotifierCap + 2),
         "/sys/vavuvero/keyboard_notifiers.txt", "keyboard_notify", "keyboard_notifiers",
         "; partial: the chain was cut after 64 entries\n", false},
        {"keyboard notifiers, hooked block before the cap", keyboard_chain(*g, kKbdNotifierCap + 6, 2),
         "/sys/vavuvero/keyboard_notifiers.txt", "keyboard_notify", "keyboard_notifiers",
         "; partial: the chain was cut after 64 entries\n", true},
        {"tty drivers, hooked driver past the cap", tty_list(*g, kTtyDriverCap + 4, kTtyDriverCap + 1),
         "/sys/vavuvero/tty_check.txt", "tty_check", "tty_check", "; partial: the driver list was cut after 256 drivers\n",
         false},
        {"kprobes, hooked probe past the cap", kprobe_bucket(*g, kKprobesPerBucket + 3, kKprobesPerBucket + 1),
         "/sys/vavuvero/kprobes.txt", "kprobes", "kprobes", "was cut after 1024 kprobes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SummaryFiles f = read_summaries(*g, "hookcut", c.patches, c.own_file);
        EXPECT_TRUE(has(f.own, c.cut)) << f.own;
        EXPECT_EQ(has(f.own, "1 ★ HOOKED") || has(f.own, "1 pre_handler ★ HOOKED"), c.hooked) << f.own;

        const std::string verdict = c.hooked ? "SUSPICIOUS" : "INCOMPLETE";
        EXPECT_TRUE(has(f.vavuvero, "VERDICT: " + verdict + " — ")) << f.vavuvero;
        EXPECT_TRUE(has(f.vavuvero, fmt::format("\n                 PARTIAL — "))) << f.vavuvero;
        EXPECT_TRUE(has(f.vavuvero, fmt::format("\n         {} — ", c.check))) << f.vavuvero;
        EXPECT_FALSE(has(f.vavuvero, "no kernel-level compromise indicators by these checks")) << f.vavuvero;

        const bool snapshot_suspicious = c.hooked || snapshot_marker;
        EXPECT_TRUE(has(f.snapshot_txt, snapshot_suspicious ? "VERDICT: ★ SUSPICIOUS" : "VERDICT: INCOMPLETE"))
            << f.snapshot_txt;
        EXPECT_TRUE(has(f.snapshot_txt, fmt::format("PARTIAL, so covered only in part: {}.", c.check)))
            << f.snapshot_txt;
        EXPECT_TRUE(has(f.snapshot_txt, "\n                    PARTIAL — ")) << f.snapshot_txt;
        EXPECT_TRUE(f.snapshot["partial"].contains(c.check)) << f.snapshot["partial"].dump();
        EXPECT_EQ(f.snapshot["verdict"], snapshot_suspicious ? "SUSPICIOUS" : "incomplete");

        EXPECT_TRUE(has(f.csv, c.check)) << f.csv;
        EXPECT_TRUE(has(f.csv, c.hooked ? ",SUSPICIOUS," : ",incomplete,")) << f.csv;
        ASSERT_EQ(f.json.size(), 1u);
        const auto& partial = f.json[0]["partial"];
        EXPECT_NE(std::find(partial.begin(), partial.end(), c.check), partial.end()) << partial.dump();
        EXPECT_EQ(f.json[0]["verdict"], c.hooked ? "SUSPICIOUS" : "incomplete");

        EXPECT_TRUE(has(f.triage, fmt::format("partial: {} — ", c.source))) << f.triage;
    }
}

// A hooked entry whose link points to itself, and lists that loop back to
// an earlier entry: every record read is kept, the list is partial, and a
// hook read decides the verdict.
TEST(HookWalksCorpus, ADamagedLinkKeepsEveryRecordRead)
{
    OPEN_GUEST_A(g);
    const KernelView clean = g->view();
    ASSERT_TRUE(collect_threat_hunt_tally(clean).complete());
    const std::uint64_t next = isf_offset(clean, "notifier_block", "next");
    const std::uint64_t hlist = isf_offset(clean, "kprobe", "hlist");

    // A hooked block alone, its link to itself.
    std::uint64_t block = 0;
    std::vector<Patch> self_block = keyboard_chain(*g, 1, 0, &block);
    self_block.push_back({pa_of(clean, block + next), le64(block)});
    // Three good blocks, the last linking back to the first.
    std::uint64_t ring = 0;
    std::vector<Patch> loop_blocks = keyboard_chain(*g, 3, 3, &ring);
    loop_blocks.push_back({pa_of(clean, ring + 2 * isf_type_size(clean, "notifier_block") + next), le64(ring)});
    // A hooked probe linking to itself in one bucket, two good probes in
    // the next empty one.
    const std::uint64_t probes = zero_stretch(clean, 2 * kPage);
    std::vector<Patch> self_probe = kprobe_bucket(*g, 1, 0, 0, probes);
    self_probe.push_back({pa_of(clean, probes + hlist), le64(probes + hlist)});
    for (Patch& p : kprobe_bucket(*g, 2, 2, 1, probes + kPage))
        self_probe.push_back(std::move(p));
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        const char* check;
        std::size_t records;
        const char* why;
        bool hooked;
    };
    const std::vector<Case> cases = {
        {"a hooked notifier block pointing to itself", self_block, "keyboard_notify", 1, "points to itself", true},
        {"a notifier chain looping back to its first block", loop_blocks, "keyboard_notify", 3, "loops back to",
         false},
        {"the tty driver list looping back", tarvelin::test::loop_list(clean, resolve_symbol_address(clean, "tty_drivers")),
         "tty_check", 3, "loops back to", false},
        {"a hooked kprobe pointing to itself", self_probe, "kprobes", 3, "points to itself", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer patched(*g->layer, c.patches);
        KernelView view = clean;
        view.layer = &patched;
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        ASSERT_TRUE(t.checked(c.check)) << t.not_checked.at(c.check);
        ASSERT_TRUE(t.partial.contains(c.check));
        EXPECT_TRUE(has(t.partial.at(c.check), c.why)) << t.partial.at(c.check);
        const std::string check = c.check;
        const std::uint64_t records = check == "keyboard_notify" ? t.kbd_notifiers
                                      : check == "tty_check"     ? t.tty_drivers
                                                                 : t.kprobes_total;
        EXPECT_GE(records, c.records);
        EXPECT_EQ(t.kernel_compromise(), c.hooked);
        EXPECT_EQ(t.kernel_verdict(),
                  c.hooked ? ThreatHuntTally::Verdict::Suspicious : ThreatHuntTally::Verdict::Incomplete);
        const std::string summary = render_vavuvero_summary(t);
        EXPECT_TRUE(has(summary, c.hooked ? "VERDICT: SUSPICIOUS — " : "VERDICT: INCOMPLETE — ")) << summary;
    }
}
