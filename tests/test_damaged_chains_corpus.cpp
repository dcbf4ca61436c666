// Real guests with one link of a system table's tree or chain cut: the
// I/O memory tree (/sys/iomem), the ARP hash chains (/sys/net/arp), the
// route alias chains (/sys/net/routes) and the UNIX socket chains. Each
// file keeps what can still be read, says PARTIAL, and makes up no row
// from what the cut link names.

#include "linux/system/iomem.hpp"
#include "linux/system/netstat_arp.hpp"
#include "linux/system/netstat_routes.hpp"
#include "linux/system/netstat_unix.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::isf_offset;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where a cut link may lead.
enum class Target {
    UserAddress, // not a kernel address at all
    Unmapped,    // a kernel address no page table maps (the guard hole below the direct map)
    Itself,      // the node that holds the link
    Foreign,     // readable kernel memory that is no node of the table (a kernel symbol)
};

const char* target_name(Target t)
{
    switch (t) {
    case Target::UserAddress: return "a user address";
    case Target::Unmapped: return "an unmapped kernel address";
    case Target::Itself: return "the node itself";
    case Target::Foreign: return "another kernel object";
    }
    return "?";
}

constexpr std::uint64_t kUserAddress = 0x4141414141414141ULL;
constexpr std::uint64_t kUnmapped = 0xffff800000001000ULL;

// The address a link is set to.
std::uint64_t target_address(const KernelView& view, Target t, std::uint64_t self)
{
    switch (t) {
    case Target::UserAddress: return kUserAddress;
    case Target::Unmapped: {
        EXPECT_FALSE(kva_read_u64(view, kUnmapped).has_value()) << "the guard hole reads";
        return kUnmapped;
    }
    case Target::Itself: return self;
    case Target::Foreign: return symbol_address(view, "init_task").value_or(0);
    }
    return 0;
}

// A view of the guest with patches laid over its memory.
struct PatchedView {
    PatchedView(const GuestParts& g, std::vector<Patch> patches) : layer(*g.layer, std::move(patches)), view(g.view())
    {
        view.layer = &layer;
    }
    PatchedLayer layer;
    KernelView view;
};

const GuestParts* guest_a()
{
    return tarvelin::test::open_guest_parts("guest-a");
}

std::string resource_line(const IomemResource& r)
{
    return fmt::format("{}{:x}-{:x} {}", std::string(2 * r.depth, ' '), r.start, r.end, r.name);
}

} // namespace

// A sibling or child link of the resource tree cut: the resources behind
// it are lost, every other stays, and the file says PARTIAL, naming the
// link. A link back to a resource already listed is a cut as well.
TEST(DamagedChainsCorpus, ACutLinkOfTheIomemTreeKeepsTheRestAndSaysPartial)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const IomemTree tree = collect_iomem(clean);
    ASSERT_TRUE(tree.cuts.empty()) << tree.cuts.front();
    ASSERT_GT(tree.resources.size(), 30u);
    EXPECT_EQ(format_iomem(clean).find("PARTIAL"), std::string::npos);
    const std::uint64_t sibling = isf_offset(clean, "resource", "sibling");
    const std::uint64_t child = isf_offset(clean, "resource", "child");

    // The first resource with children ("System RAM" and the kernel's
    // parts in it), and the first one at all.
    std::size_t parent = 0;
    while (parent + 1 < tree.resources.size() && tree.resources[parent + 1].depth <= tree.resources[parent].depth)
        ++parent;
    ASSERT_LT(parent + 1, tree.resources.size());

    struct Case {
        std::size_t resource;
        bool sibling_link;
        Target target;
    };
    const Case cases[] = {
        {0, true, Target::UserAddress}, {0, true, Target::Unmapped}, {parent, false, Target::Unmapped},
        {parent, false, Target::UserAddress}, {parent, true, Target::Itself}, {2, true, Target::Foreign},
    };
    for (const Case& c : cases) {
        const IomemResource& cut = tree.resources[c.resource];
        SCOPED_TRACE(fmt::format("{} link of {} to {}", c.sibling_link ? "sibling" : "child", resource_line(cut),
                                 target_name(c.target)));
        const std::uint64_t link = cut.address + (c.sibling_link ? sibling : child);
        const PatchedView patched(*g, {{pa_of(clean, link), le64(target_address(clean, c.target, cut.address))}});

        // What stays: everything but what lies behind the link: the cut
        // resource's descendants for a child link; for a sibling link the
        // resources after it under the same parent, with theirs.
        std::vector<std::string> expected;
        bool past_own = false, left_parent = false;
        for (std::size_t i = 0; i < tree.resources.size(); ++i) {
            const IomemResource& r = tree.resources[i];
            bool lost = false;
            if (i > c.resource) {
                past_own = past_own || r.depth <= cut.depth;
                left_parent = left_parent || r.depth < cut.depth;
                lost = c.sibling_link ? past_own && !left_parent : !past_own;
            }
            if (!lost)
                expected.push_back(resource_line(r));
        }
        ASSERT_LT(expected.size(), tree.resources.size());

        const IomemTree damaged = collect_iomem(patched.view);
        std::vector<std::string> got;
        for (const IomemResource& r : damaged.resources)
            got.push_back(resource_line(r));
        EXPECT_EQ(got, expected);
        ASSERT_FALSE(damaged.cuts.empty());
        const std::string file = format_iomem(patched.view);
        EXPECT_TRUE(has(file, "# PARTIAL: ")) << file;
        EXPECT_TRUE(has(file, fmt::format("{:08x}-{:08x} : {}", cut.start, cut.end, cut.name))) << file;
        EXPECT_TRUE(has(file, c.sibling_link ? "sibling link" : "child link")) << file;
    }
}

// An ARP chain whose link leads to no neighbour of arp_tbl ends there: the
// file lists what was read, says PARTIAL and counts no made-up row.
TEST(DamagedChainsCorpus, ACutArpChainEndsThereAndCountsNoMadeUpRow)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();
    const ArpTable table = enumerate_arp(clean);
    ASSERT_TRUE(table.walked) << table.problem;
    ASSERT_TRUE(table.cut_chains.empty());
    ASSERT_FALSE(table.entries.empty());
    EXPECT_EQ(render_arp(table).find("PARTIAL"), std::string::npos);
    const std::uint64_t next = isf_offset(clean, "neighbour", "next");

    for (const Target target : {Target::UserAddress, Target::Unmapped, Target::Foreign, Target::Itself}) {
        SCOPED_TRACE(target_name(target));
        const ArpEntry& cut = table.entries.front();
        const PatchedView patched(
            *g, {{pa_of(clean, cut.neighbour_va + next), le64(target_address(clean, target, cut.neighbour_va))}});
        const ArpTable damaged = enumerate_arp(patched.view);
        std::set<std::uint64_t> neighbours;
        for (const ArpEntry& e : table.entries)
            neighbours.insert(e.neighbour_va);
        for (const ArpEntry& e : damaged.entries)
            EXPECT_TRUE(neighbours.contains(e.neighbour_va)) << std::hex << e.neighbour_va;
        // The cut neighbour stays; what followed it in its chain (nothing on
        // this guest) is lost.
        EXPECT_EQ(damaged.entries.size(), table.entries.size());
        ASSERT_EQ(damaged.cut_chains.size(), 1u);
        const std::string file = render_arp(damaged);
        EXPECT_TRUE(has(file, "# PARTIAL: the chain of bucket ")) << file;
        EXPECT_TRUE(has(file, fmt::format("\n{} neighbour entry(s)\n", table.entries.size()))) << file;
    }
}

// A route chain of one destination whose last link is set to lead
// somewhere: no route is made up from it, the table says PARTIAL; a UNIX
// socket chain likewise lists only the sockets it reached.
TEST(DamagedChainsCorpus, CutRouteAndUnixChainsListNoMadeUpEntry)
{
    const GuestParts* g = guest_a();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView clean = g->view();

    const RouteTable routes = enumerate_routes(clean);
    ASSERT_TRUE(routes.walked && routes.problem.empty()) << routes.problem;
    ASSERT_FALSE(routes.routes.empty());
    const std::uint64_t fa_list = isf_offset(clean, "fib_alias", "fa_list");
    // An alias that ends its chain.
    const RouteEntry* last = nullptr;
    for (const RouteEntry& r : routes.routes)
        if (kva_read_u64(clean, r.alias_va + fa_list).value_or(1) == 0)
            last = &r;
    ASSERT_NE(last, nullptr);

    const std::uint64_t skc_node = isf_offset(clean, "sock_common", "skc_node");
    const UnixSocketList sockets = enumerate_unix_sockets(clean);
    ASSERT_TRUE(sockets.walked && sockets.problem.empty()) << sockets.problem;
    ASSERT_FALSE(sockets.sockets.empty());
    std::set<std::uint64_t> known_sockets;
    for (const UnixSocket& s : sockets.sockets)
        known_sockets.insert(s.sock_va);

    for (const Target target : {Target::UserAddress, Target::Unmapped, Target::Foreign}) {
        SCOPED_TRACE(target_name(target));
        {
            const PatchedView patched(
                *g, {{pa_of(clean, last->alias_va + fa_list), le64(target_address(clean, target, 0))}});
            const RouteTable damaged = enumerate_routes(patched.view);
            ASSERT_EQ(damaged.routes.size(), routes.routes.size()) << render_routes(damaged);
            for (std::size_t i = 0; i < damaged.routes.size(); ++i)
                EXPECT_EQ(damaged.routes[i].alias_va, routes.routes[i].alias_va);
            EXPECT_TRUE(has(render_routes(damaged), "# PARTIAL: 1 route chain(s)")) << render_routes(damaged);
        }
        {
            const UnixSocket& cut = sockets.sockets.front();
            const PatchedView patched(
                *g, {{pa_of(clean, cut.sock_va + skc_node), le64(target_address(clean, target, 0))}});
            const UnixSocketList damaged = enumerate_unix_sockets(patched.view);
            EXPECT_LE(damaged.sockets.size(), sockets.sockets.size());
            for (const UnixSocket& s : damaged.sockets)
                EXPECT_TRUE(known_sockets.contains(s.sock_va)) << std::hex << s.sock_va;
            EXPECT_TRUE(has(damaged.problem, "1 bucket chain(s) cut")) << damaged.problem;
        }
    }
}
