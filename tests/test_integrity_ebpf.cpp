// eBPF program enumeration on a synthetic kernel: the xarray walk of
// prog_idr (nodes, value and marker entries, loops, the depth limit), the
// fields of each program with the ISF's offsets or the built-in ones, and
// the report's rows and its checked / unavailable wording.

#include "linux/integrity/ebpf.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kNodeSize = 576;
constexpr std::uint64_t kSlots = 40;

struct BpfWorld {
    SyntheticKernel k;
    std::uint64_t prog_idr = 0;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext context = k.context();

    // `real_layout`: the offsets of a 6.1 kernel in the ISF (aux name and
    // load time differ from the built-in defaults); else no bpf types at all.
    explicit BpfWorld(bool real_layout = true)
    {
        auto& t = k.isf();
        if (real_layout) {
            t.set_type("idr", 24);
            t.set_field("idr", "idr_rt", 0);
            t.set_type("xarray", 16);
            t.set_field("xarray", "xa_head", 8);
            t.set_type("xa_node", kNodeSize);
            t.set_field("xa_node", "slots", kSlots);
            t.set_type("bpf_prog", 72);
            t.set_field("bpf_prog", "type", 4, SyntheticIsf::kU32);
            t.set_field("bpf_prog", "jited_len", 16, SyntheticIsf::kU32);
            t.set_field("bpf_prog", "tag", 20);
            t.set_field("bpf_prog", "bpf_func", 48);
            t.set_field("bpf_prog", "aux", 56);
            t.set_type("bpf_prog_aux", 1112);
            t.set_field("bpf_prog_aux", "id", 32, SyntheticIsf::kU32);
            t.set_field("bpf_prog_aux", "load_time", 920);
            t.set_field("bpf_prog_aux", "name", 952);
        }
        prog_idr = k.add_image_symbol("prog_idr", 24);
        reload();
    }
    void reload() { isf = k.symbols(); }
    KernelView view() const { return kernel_view_of(k.memory(), *isf, context); }

    std::uint64_t aux_name_off() const { return isf->find_type("bpf_prog_aux") ? 952 : 984; }
    std::uint64_t aux_load_off() const { return isf->find_type("bpf_prog_aux") ? 920 : 952; }

    void set_head(std::uint64_t entry) { k.write_u64(prog_idr + 8, entry); }
    // A node with the given slots (index, entry); returns its entry value.
    std::uint64_t node(const std::vector<std::pair<int, std::uint64_t>>& slots)
    {
        const std::uint64_t va = k.alloc(kNodeSize);
        for (const auto& [index, entry] : slots)
            k.write_u64(va + kSlots + 8 * index, entry);
        return va | 2;
    }
    std::uint64_t prog(std::uint32_t type, std::uint32_t id, const std::string& name, std::uint64_t load_time,
                       bool with_aux = true)
    {
        const std::uint64_t p = k.alloc(72);
        k.write_u32(p + 4, type);
        k.write_u32(p + 16, 0x40 + id);
        const std::uint8_t tag[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(id)};
        k.write(p + 20, tag, sizeof tag);
        k.write_u64(p + 48, 0xffffffffc0300000ULL + id * 0x100);
        if (with_aux) {
            const std::uint64_t aux = k.alloc(1112);
            k.write_u64(p + 56, aux);
            k.write_u32(aux + 32, id);
            k.write_u64(aux + aux_load_off(), load_time);
            k.write(aux + aux_name_off(), name.data(), std::min<std::size_t>(name.size(), 16));
        }
        return p;
    }
};

TEST(IntegrityEbpf, TypeNames)
{
    EXPECT_STREQ(bpf_prog_type_name(0), "UNSPEC");
    EXPECT_STREQ(bpf_prog_type_name(1), "SOCKET_FILTER");
    EXPECT_STREQ(bpf_prog_type_name(2), "KPROBE");
    EXPECT_STREQ(bpf_prog_type_name(24), "RAW_TRACEPOINT_WRITABLE");
    EXPECT_STREQ(bpf_prog_type_name(26), "TRACING");
    EXPECT_STREQ(bpf_prog_type_name(29), "LSM");
    EXPECT_STREQ(bpf_prog_type_name(32), "NETFILTER");
    EXPECT_STREQ(bpf_prog_type_name(33), "?");
    EXPECT_STREQ(bpf_prog_type_name(0xffffffffu), "?");
}

TEST(IntegrityEbpf, WalksNodesInIndexOrderWithEachLayout)
{
    for (const bool real_layout : {true, false}) {
        SCOPED_TRACE(real_layout ? "ISF offsets" : "built-in offsets");
        BpfWorld w(real_layout);
        const std::uint64_t a = w.prog(2, 1, "tv_kprobe", 15627293730ULL);
        const std::uint64_t b = w.prog(26, 7, "0123456789abcdef", 99); // 16 bytes, no NUL
        const std::uint64_t c = w.prog(1, 9, "", 0, false);             // no aux
        const std::uint64_t child = w.node({{0, b}, {3, 0x406 /* zero entry */}, {9, c}});
        w.set_head(w.node({{0, a}, {1, (5 << 2) | 2 /* sibling marker */}, {2, 0x21 /* value */}, {4, child}}));
        w.reload();

        const BpfProgramScan scan = scan_bpf_programs(w.view());
        ASSERT_TRUE(scan.checked()) << scan.unavailable;
        EXPECT_FALSE(scan.walk_cut);
        EXPECT_EQ(scan.partial(), "");
        ASSERT_EQ(scan.programs.size(), 3u);
        const BpfProgInfo& pa = scan.programs[0];
        EXPECT_EQ(pa.prog_va, a);
        EXPECT_EQ(pa.type, 2u);
        EXPECT_EQ(pa.id, 1u);
        EXPECT_EQ(pa.jited_len, 0x41u);
        EXPECT_EQ(pa.tag, "0102030405060701");
        EXPECT_EQ(pa.name, "tv_kprobe");
        EXPECT_EQ(pa.load_time, 15627293730ULL);
        EXPECT_EQ(pa.bpf_func, 0xffffffffc0300100ULL);
        EXPECT_EQ(scan.programs[1].prog_va, b);
        EXPECT_EQ(scan.programs[1].name, "0123456789abcdef");
        const BpfProgInfo& pc = scan.programs[2];
        EXPECT_EQ(pc.prog_va, c);
        EXPECT_EQ(pc.id, 0u);
        EXPECT_EQ(pc.load_time, 0u);
        EXPECT_EQ(pc.name, "");

        const std::string text = render_ebpf_programs(scan);
        EXPECT_NE(text.find("# 3 program(s) loaded.\n"), std::string::npos);
        EXPECT_NE(text.find("    1   KPROBE                      65   0102030405060701    15627293730   tv_kprobe"
                            "        0xffffffffc0300100\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("    0   SOCKET_FILTER               73   0102030405060709              0   (unnamed)"
                            "        0xffffffffc0300900\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("; no eBPF"), std::string::npos);
    }
}

TEST(IntegrityEbpf, HeadShapes)
{
    struct Case {
        const char* what;
        int head; // 0 empty, 1 plain pointer, 2 value entry
        std::size_t programs;
    };
    const Case cases[] = {
        {"empty table", 0, 0},
        {"one program at index 0", 1, 1},
        {"value entry", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BpfWorld w;
        const std::uint64_t p = w.prog(5, 3, "tp", 1);
        const std::uint64_t heads[] = {0, p, 0x11};
        w.set_head(heads[c.head]);
        const BpfProgramScan scan = scan_bpf_programs(w.view());
        EXPECT_TRUE(scan.checked());
        EXPECT_EQ(scan.programs.size(), c.programs);
        const std::string text = render_ebpf_programs(scan);
        EXPECT_EQ(text.find("; no eBPF programs loaded (or `prog_idr` symbol missing from ISF)\n") != std::string::npos,
                  c.programs == 0)
            << text;
    }
}

TEST(IntegrityEbpf, HostileTreesEnd)
{
    BpfWorld w;
    const std::uint64_t p = w.prog(2, 4, "deep", 1);
    // A chain of 20 nodes, each holding the next in slot 0 and the program
    // in slot 1 of the 16th: entries below level 16 are never read.
    std::vector<std::uint64_t> nodes;
    for (int i = 0; i < 20; ++i)
        nodes.push_back(w.k.alloc(kNodeSize));
    for (int i = 0; i + 1 < 20; ++i)
        w.k.write_u64(nodes[i] + kSlots, nodes[i + 1] | 2);
    w.k.write_u64(nodes[15] + kSlots + 8, p); // level 16: taken
    w.k.write_u64(nodes[16] + kSlots + 8, p + 0x1000); // level 17: ignored
    // The third node also points back at the first, and one slot names a
    // node that cannot be read.
    w.k.write_u64(nodes[2] + kSlots + 16, nodes[0] | 2);
    w.k.write_u64(nodes[3] + kSlots + 16, 0xffffc90000000002ULL);
    w.set_head(nodes[0] | 2);
    const BpfProgramScan scan = scan_bpf_programs(w.view());
    ASSERT_EQ(scan.programs.size(), 1u);
    EXPECT_EQ(scan.programs[0].prog_va, p);
    EXPECT_EQ(scan.unreadable_nodes, 1u);
    EXPECT_NE(render_ebpf_programs(scan).find("; partial: 1 node(s) of `prog_idr` could not be read"),
              std::string::npos);
    // The slot back to the first node is a loop: the tree read is partial.
    EXPECT_EQ(scan.looped_slots, 1u);
    EXPECT_NE(render_ebpf_programs(scan).find("; partial: 1 slot(s) of `prog_idr` name a node already walked"),
              std::string::npos);
    EXPECT_TRUE(scan.partial().starts_with("1 node(s) of `prog_idr` could not be read")) << scan.partial();

    // A node whose every slot names the node itself: nothing listed, and
    // said to be partial, not clean.
    BpfWorld loop;
    const std::uint64_t self = loop.k.alloc(kNodeSize);
    for (int i = 0; i < 64; ++i)
        loop.k.write_u64(self + kSlots + 8 * i, self | 2);
    loop.set_head(self | 2);
    const BpfProgramScan looped = scan_bpf_programs(loop.view());
    EXPECT_TRUE(looped.checked()) << looped.unavailable;
    EXPECT_TRUE(looped.programs.empty());
    EXPECT_EQ(looped.looped_slots, 64u);
    EXPECT_NE(looped.partial(), "");

    // A walk that ran out of its entry budget says so.
    BpfProgramScan cut;
    cut.walk_cut = true;
    EXPECT_EQ(cut.partial(), fmt::format("the walk of `prog_idr` stopped after {} entries; more programs may be loaded",
                                         kBpfXarrayBudget));
}

TEST(IntegrityEbpf, UncheckableTableIsNotReportedClean)
{
    BpfWorld missing;
    missing.k.isf().remove_symbol("prog_idr");
    missing.reload();
    BpfWorld unreadable;
    unreadable.k.isf().set_symbol("prog_idr", 0xffffffffbf000000ULL); // outside the image and every table
    unreadable.reload();
    BpfWorld bad_node;
    bad_node.set_head(0xffffc90000000002ULL); // a top node outside memory
    for (const BpfWorld* w : {&missing, &unreadable, &bad_node}) {
        const BpfProgramScan scan = scan_bpf_programs(w->view());
        EXPECT_FALSE(scan.checked());
        EXPECT_TRUE(enumerate_bpf_programs(w->view()).empty());
        const std::string text = render_ebpf_programs(scan);
        EXPECT_NE(text.find("\n; unavailable: "), std::string::npos) << text;
        EXPECT_EQ(text.find("; no eBPF programs loaded"), std::string::npos) << text;
    }
}

} // namespace
