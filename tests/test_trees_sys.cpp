// The /sys tree and its report files on synthetic kernels and layers: the
// layout and costs, the banner's sources, the kernel context, the captured
// ranges, the kallsyms listing and the missing-BTF text.

#include "vfs/sys_module.hpp"

#include "symbols/isf_symbols.hpp"
#include "vfs/engine.hpp"
#include "vfs/top_level_tree.hpp"
#include "base/bytes.hpp"
#include "linux/system/kernel_reports.hpp"
#include "tests/support/fake_physical.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarvelin::test;
using orvik::Engine;
using orvik::vfs::Bytes;
using orvik::vfs::LazyFileNode;

namespace {

const std::string& text(const std::string& s) { return s; }

std::unique_ptr<Engine> engine_over(std::unique_ptr<orvik::PhysicalLayer> layer)
{
    Engine::Parts parts;
    parts.layer = std::move(layer);
    parts.symbols = SyntheticIsf().parse();
    return Engine::from_parts(std::move(parts));
}

const char* const kBanner = "Linux version 6.1.0-synthetic (tester@example.invalid) (gcc 12.2.0) #1 SMP PREEMPT_DYNAMIC";

} // namespace

TEST(TreesSys, LayoutOrderAndCosts)
{
    SyntheticKernel k;
    auto engine = k.make_engine();
    const auto sys = orvik::vfs::build_sys_tree(*engine);
    EXPECT_EQ(sys->name, "sys");

    struct Expected {
        const char* name;
        orvik::vfs::FileCost cost;
    };
    const std::vector<Expected> expected = {
        {"banner.txt", {0, 0, 0}},   {"dtb.txt", {0, 0, 0}},    {"mem_ranges.txt", {1, 0, 0}},
        {"dmesg", {2, 0, 1}},        {"mountinfo", {0, 0, 0}},  {"hostname", {0, 0, 0}},
        {"uptime", {0, 0, 0}},       {"mounts", {0, 0, 0}},     {"users.txt", {0, 0, 0}},
        {"cpuinfo", {0, 0, 0}},      {"meminfo", {0, 0, 0}},    {"iomem", {0, 0, 0}},
        {"boottime", {0, 0, 0}},     {"dns.txt", {0, 0, 0}},    {"pidhashtable", {0, 0, 0}},
        {"shell_history.txt", {2, 0, 1}}, {"kallsyms", {1, 0, 0}}, {"btf.txt", {1, 0, 0}},
    };
    // Folders stand among the files in the listing order.
    std::vector<std::string> listing;
    for (const auto& entry : sys->list())
        listing.push_back(entry.name);
    EXPECT_EQ(listing, (std::vector<std::string>{
                           "banner.txt", "dtb.txt", "mem_ranges.txt", "dmesg", "modules", "pagecache", "mountinfo",
                           "hostname", "uptime", "mounts", "users.txt", "cpuinfo", "meminfo", "iomem", "boottime",
                           "dns.txt", "pidhashtable", "shell_history.txt", "crash", "journal", "net", "processes",
                           "vavuvero", "kallsyms", "btf.txt"}));
    // The process tables are system-info reports, warmed with that category.
    std::vector<std::string> tables;
    for (const auto& entry : sys->find("processes")->list()) {
        tables.push_back(entry.name);
        EXPECT_EQ(entry.node->cost.tier, 2) << entry.name;
        EXPECT_EQ(entry.node->cost.category, orvik::WarmCategory::SystemInfo) << entry.name;
    }
    EXPECT_EQ(tables, (std::vector<std::string>{"pslist.txt", "pstree.txt", "psaux.txt", "threads.txt",
                                                "pslist.csv", "pslist.json", "pslist.coverage.json"}));
    std::vector<orvik::vfs::DirEntry> entries;
    for (const auto& entry : sys->list())
        if (entry.node->kind != orvik::vfs::NodeKind::Directory)
            entries.push_back(entry);
    ASSERT_EQ(entries.size(), expected.size());
    // The network folder's files are normal ones.
    std::vector<std::string> net_names;
    for (const auto& entry : sys->find("net")->list()) {
        net_names.push_back(entry.name);
        EXPECT_EQ(entry.node->cost.tier, 1) << entry.name;
    }
    EXPECT_EQ(net_names, (std::vector<std::string>{"tcp", "udp", "interfaces", "summary.txt", "listening", "arp",
                                                   "unix", "routes", "netfilter", "tcp.csv", "udp.csv", "tcp.json",
                                                   "tcp.coverage.json", "udp.json", "udp.coverage.json"}));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        if (entries[i].node->kind == orvik::vfs::NodeKind::Directory)
            continue;
        EXPECT_EQ(entries[i].node->cost.tier, expected[i].cost.tier);
        EXPECT_EQ(entries[i].node->cost.memory, expected[i].cost.memory);
        EXPECT_EQ(entries[i].node->cost.category, expected[i].cost.category);
    }

    // A listing's size hints generate the cheap reports only.
    for (const auto& entry : entries)
        if (entry.node->kind != orvik::vfs::NodeKind::Directory)
            entry.node->size_hint();
    for (const auto& entry : entries) {
        if (entry.node->kind == orvik::vfs::NodeKind::Directory)
            continue;
        auto lazy = std::dynamic_pointer_cast<LazyFileNode>(entry.node);
        ASSERT_TRUE(lazy) << entry.name;
        EXPECT_EQ(lazy->loaded(), entry.node->cost.tier == 0) << entry.name;
    }
    EXPECT_EQ(sys->find("banner.txt")->size_hint(), std::string(kBanner).size() + 1);

    const std::vector<Expected> pagecache = {
        {"index.txt", {1, 0, 0}}, {"recovery.txt", {2, 0, 1}}, {"path_quality.txt", {2, 0, 1}}};
    const auto reports = sys->find("pagecache")->list();
    ASSERT_EQ(reports.size(), pagecache.size());
    for (std::size_t i = 0; i < pagecache.size(); ++i) {
        SCOPED_TRACE(pagecache[i].name);
        EXPECT_EQ(reports[i].name, pagecache[i].name);
        EXPECT_EQ(reports[i].node->cost.tier, pagecache[i].cost.tier);
        EXPECT_EQ(reports[i].node->cost.category, pagecache[i].cost.category);
    }

    // The threat-hunting reports sit in their own folder, made only when read.
    const auto vavuvero = sys->find("vavuvero");
    ASSERT_TRUE(vavuvero);
    std::vector<std::string> names;
    for (const auto& entry : vavuvero->list()) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.node->cost.tier, 2) << entry.name;
        EXPECT_EQ(entry.node->cost.category, orvik::WarmCategory::ThreatHunt) << entry.name;
        EXPECT_FALSE(std::dynamic_pointer_cast<LazyFileNode>(entry.node)->loaded()) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "triage.txt", "indicators.txt", "indicators.csv", "indicators.json", "indicators.coverage.json", "vavuvero.txt",
                         "malfind.txt", "psscan.txt", "hidden_modules.txt", "check_syscall.txt", "tty_check.txt",
                         "keyboard_notifiers.txt", "check_idt.txt", "check_afinfo.txt", "check_creds.txt",
                         "check_modules.txt", "ebpf.txt", "entropy.txt", "modxview.txt", "malfind.csv",
                         "vavuvero.csv", "malfind.json", "malfind.coverage.json", "vavuvero.json", "kprobes.txt", "av_edr.txt",
                         "tracepoints.txt"}));
}

TEST(TreesSys, BannerComesFromTheRunningKernelOrSaysWhereItCameFrom)
{
    enum class Symbol { Present, Unmapped, Missing };
    struct Case {
        const char* what;
        Symbol symbol;
        bool validated;
        std::string recorded;    // KernelContext::banner
        bool banner_in_memory;   // the dump still holds linux_banner
        std::string expected;
    };
    const std::string note =
        "# note: kernel-VA linux_banner read unavailable; DTB did not validate (strategy=banner-anchored). "
        "Banner above was recovered by physical scan.\n";
    const std::vector<Case> cases = {
        {"read through the page table at the running address", Symbol::Present, true, "", true,
         std::string(kBanner) + "\n"},
        {"validated but unmapped", Symbol::Unmapped, true, kBanner, true, "(empty / unmapped)\n"},
        {"unvalidated, recorded banner", Symbol::Present, false, "Linux version recorded", true,
         "Linux version recorded\n" + note},
        {"unvalidated, recorded banner ending in a line feed", Symbol::Present, false, "Linux version lf\n", true,
         "Linux version lf\n" + note},
        {"unvalidated, banner from a scan", Symbol::Present, false, "", true, std::string(kBanner) + "\n" + note},
        {"unvalidated, no banner anywhere", Symbol::Present, false, "", false,
         "unavailable: kernel-VA linux_banner read unavailable; DTB did not validate (strategy=banner-anchored), "
         "and no physical banner was recovered.\n"},
        {"no symbol, recorded banner", Symbol::Missing, true, "Linux version recorded", true,
         "Linux version recorded\n"},
        {"no symbol, banner from a scan", Symbol::Missing, false, "", true, std::string(kBanner) + "\n"},
        {"no symbol, no banner anywhere", Symbol::Missing, true, "", false,
         "; no linux_banner symbol, and no 'Linux version' banner found by physical scan\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        ASSERT_NE(k.layout().kaslr_phys, k.layout().kaslr_virt);
        if (c.symbol == Symbol::Missing)
            k.isf().remove_symbol("linux_banner");
        if (c.symbol == Symbol::Unmapped) // far past the mapped image
            k.isf().set_symbol("linux_banner", k.isf_address(SyntheticKernel::kLinkText + 0x10000000));
        if (!c.banner_in_memory)
            k.memory().fill(k.banner_pa(), 0, 512);
        auto context = k.context();
        context.dtb_validated = c.validated;
        context.banner = c.recorded;
        auto engine = k.make_engine(context);
        EXPECT_EQ(text(orvik::linux::gen_banner_via_kernel_pt(*engine)), c.expected);
    }
}

TEST(TreesSys, BannerKeepsTheKernelsOwnLineFeed)
{
    SyntheticKernel::Layout layout;
    layout.banner = std::string(kBanner) + "\n";
    SyntheticKernel k(layout);
    auto engine = k.make_engine();
    EXPECT_EQ(text(orvik::linux::gen_banner_via_kernel_pt(*engine)), std::string(kBanner) + "\n\n");
}

TEST(TreesSys, DtbInfoShowsTheKernelContext)
{
    SyntheticKernel k;
    orvik::linux::KernelContext context;
    context.dtb_pa = 0xc210000;
    context.dtb_validated = false;
    context.dtb_strategy = "swapper-scan";
    context.kaslr_phys = -0x1a00000;
    context.kaslr_virt = 0x7e00000;
    context.init_task_pa = 0xc21aa40;
    context.init_task_va = 0xffffffff8a81aa40ULL;
    context.direct_map_base = 0xffff8ccfc0000000ULL;
    auto engine = k.make_engine(context);
    EXPECT_EQ(text(orvik::linux::gen_dtb_info(*engine)), "dtb_pa:        0x000000000c210000\n"
                                                       "validated:     false\n"
                                                       "strategy:      swapper-scan\n"
                                                       "kaslr_phys:    -0x1a00000\n"
                                                       "kaslr_virt:    0x7e00000\n"
                                                       "init_task_pa:  0x000000000c21aa40\n"
                                                       "init_task_va:  0xffffffff8a81aa40\n"
                                                       "direct_map_base:0xffff8ccfc0000000\n");
}

TEST(TreesSys, MemRangesListTheCapturedRanges)
{
    auto memory = std::make_unique<FakePhysical>(0x300000);
    memory->add_gap(0xa0000, 0x20000);
    memory->add_gap(0x200000, 0x100000);
    auto engine = engine_over(std::move(memory));
    EXPECT_EQ(text(orvik::linux::gen_physical_ranges(*engine)),
              "# /sys/mem_ranges.txt - captured physical dump ranges\n"
              "# Bytes outside these ranges may be zero-filled by sparse stream views such as /mem/phys.raw.\n"
              "format: fake\nsource: fake-physical\nmax_address: 0x300000\n"
              "ranges: 2\ncaptured_bytes: 1966080\n# start end_exclusive length\n"
              "0x0000000000000000 0x00000000000a0000 0xa0000\n"
              "0x00000000000c0000 0x0000000000200000 0x140000\n");

    auto empty = engine_over(std::make_unique<FakePhysical>(0));
    EXPECT_EQ(text(orvik::linux::gen_physical_ranges(*empty)),
              "# /sys/mem_ranges.txt - captured physical dump ranges\n"
              "# Bytes outside these ranges may be zero-filled by sparse stream views such as /mem/phys.raw.\n"
              "format: fake\nsource: fake-physical\nmax_address: 0x0\n"
              "ranges: unavailable: this physical layer did not expose captured ranges\n");
}

// A layer that lists its ranges as a format that indexes small pieces does:
// out of order, touching, overlapping, and one reaching 2^64.
class PiecewisePhysical final : public orvik::PhysicalLayer {
public:
    std::uint64_t max_address() const override { return UINT64_MAX; }
    std::uint64_t read(std::uint64_t, void* buffer, std::uint64_t length) const override
    {
        std::memset(buffer, 0, length);
        return 0;
    }
    const std::string& format_name() const override { return name_; }
    const std::string& source_name() const override { return name_; }
    std::vector<Range> ranges() const override
    {
        return {{0x30000, 0x10000}, {0x0, 0x10000}, {0x10000, 0x10000}, {0x20000, 0x10000},
                {0x100000, 0x8000}, {0x104000, 0x1000}, {0x200000, 0}, {UINT64_MAX - 0xfff, 0x1000},
                {UINT64_MAX - 0x1fff, 0x1000}};
    }

private:
    std::string name_ = "pieces";
};

TEST(TreesSys, MemRangesMergeTouchingAndOverlappingRanges)
{
    auto engine = engine_over(std::make_unique<PiecewisePhysical>());
    const std::string got = text(orvik::linux::gen_physical_ranges(*engine));
    EXPECT_NE(got.find("ranges: 3\ncaptured_bytes: 303103\n# start end_exclusive length\n"
                       "0x0000000000000000 0x0000000000040000 0x40000\n"
                       "0x0000000000100000 0x0000000000108000 0x8000\n"
                       "0xffffffffffffe000 0xffffffffffffffff 0x1fff\n"),
              std::string::npos)
        << got;
}

// Overlapping ranges the layer compared: the count, how many differ, the
// rule that chose and one line per overlap with its verdict.
class OverlappingPhysical final : public orvik::PhysicalLayer {
public:
    std::uint64_t max_address() const override { return 0x10000; }
    std::uint64_t read(std::uint64_t, void* buffer, std::uint64_t length) const override
    {
        std::memset(buffer, 0, length);
        return 0;
    }
    const std::string& format_name() const override { return name_; }
    const std::string& source_name() const override { return name_; }
    std::vector<Range> ranges() const override { return {{0x0, 0x10000}, {0x2000, 0x1000}, {0x8000, 0x2000}}; }
    OverlapReport overlaps() const override
    {
        OverlapReport r;
        r.total = 2;
        r.overlaps = {{0x2000, 0x1000, {0x2000, 0x1000}, {0x0, 0x10000}, 0x1000, false, 0},
                      {0x8000, 0x2000, {0x8000, 0x2000}, {0x0, 0x10000}, 0x11, true, 0x8010}};
        return r;
    }

private:
    std::string name_ = "overlapping";
};

TEST(TreesSys, MemRangesNameOverlapsTheirVerdictAndTheRule)
{
    auto engine = engine_over(std::make_unique<OverlappingPhysical>());
    const std::string got = text(orvik::linux::gen_physical_ranges(*engine));
    EXPECT_NE(got.find("ranges: 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find(std::string("overlaps: 2\noverlaps_differing: 1\noverlap_rule: ") +
                       orvik::PhysicalLayer::kOverlapRule + "\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("0x0000000000002000 0x0000000000003000 0x2000-0x3000 0x0-0x10000 same\n"
                       "0x0000000000008000 0x000000000000a000 0x8000-0xa000 0x0-0x10000 DIFFERENT (first at 0x8010)\n"),
              std::string::npos)
        << got;
    // Clean layers print nothing about overlaps.
    EXPECT_EQ(text(orvik::linux::gen_physical_ranges(*engine_over(std::make_unique<PiecewisePhysical>())))
                  .find("overlap"),
              std::string::npos);
}

TEST(TreesSys, KallsymsListingAndItsFailure)
{
    auto engine = engine_over(std::make_unique<FakePhysical>(4096));
    engine->kallsyms.ok = false;
    engine->kallsyms.error = "no tables";
    EXPECT_EQ(text(orvik::linux::gen_kallsyms_listing(*engine)),
              "; kallsyms extraction failed: no tables.\n"
              "; This file would normally be a /proc/kallsyms clone.\n");

    engine->kallsyms.ok = true;
    EXPECT_EQ(text(orvik::linux::gen_kallsyms_listing(*engine)), "");

    engine->kallsyms.entries = {{0, 'A', "fixed_percpu_data"},
                                {0xffffffff88e00000ULL, 'T', "_text"},
                                {0xffffffff89f62360ULL, 'D', "linux_banner"},
                                {0x1abc, 't', "x"}};
    EXPECT_EQ(text(orvik::linux::gen_kallsyms_listing(*engine)), "0000000000000000 A fixed_percpu_data\n"
                                                               "ffffffff88e00000 T _text\n"
                                                               "ffffffff89f62360 D linux_banner\n"
                                                               "0000000000001abc t x\n");
}

TEST(TreesSys, BtfInfoWithoutBtf)
{
    auto engine = engine_over(std::make_unique<FakePhysical>(1 << 20));
    EXPECT_EQ(text(orvik::linux::gen_btf_info(*engine)), "; no BTF detected in dump\n"
                                                       "; (kernel was likely built without "
                                                       "CONFIG_DEBUG_INFO_BTF=y, OR\n"
                                                       ";  the BTF blob is past our scan range)\n");
}

// /sys/dns.txt and the /fs/etc/passwd fallback of /sys/users.txt read files
// of the tree the Engine holds: what /fs shows is what they show, and with
// nothing there they say so.
TEST(TreesSys, DnsAndUsersReadTheFilesTheTreeShows)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fs_files; // under /fs/etc
        std::string dns_section;
        std::string users_source;
    };
    const std::vector<Case> cases = {
        {"files under /fs",
         {{"resolv.conf", "nameserver 192.0.2.53\n"}, {"passwd", "root:x:0:0:root:/root:/bin/sh\n"}},
         "[/fs/etc/resolv.conf]\nnameserver 192.0.2.53\n\n",
         "# /etc/passwd source: /fs/etc/passwd (single resolved copy)\n"},
        {"nothing under /fs", {},
         "[/fs/etc/resolv.conf]\n(not found where cached files could be looked up by path)\n\n",
         // This kernel has no mount table to find cached files by: not read,
         // never missing.
         "# /etc/passwd source: /etc/passwd not read: cached files cannot be looked up by path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        auto engine = k.make_engine();
        engine->root = orvik::vfs::build_top_level_tree(*engine);
        auto fs = std::dynamic_pointer_cast<orvik::vfs::DirNode>(engine->root->find("fs"));
        ASSERT_TRUE(fs);
        auto etc = fs->ensure_dir_child("etc");
        for (const auto& [name, content] : c.fs_files)
            etc->add(std::make_shared<LazyFileNode>(name, [content = content] { return orvik::to_bytes(content); }));

        const auto read = [&](const char* path) {
            const auto node = orvik::vfs::resolve(engine->root, path);
            EXPECT_TRUE(node) << path;
            if (!node)
                return std::string();
            std::string out(node->size(), '\0');
            out.resize(node->read(0, out.data(), out.size()));
            return out;
        };
        const std::string dns = read("/sys/dns.txt");
        EXPECT_EQ(dns.rfind("# /sys/dns.txt — DNS resolver configuration\n", 0), 0u) << dns;
        EXPECT_NE(dns.find(c.dns_section), std::string::npos) << dns;
        // This kernel has no mount table: a file the tree lacks is not
        // called absent from the page cache, and the text says PARTIAL.
        EXPECT_NE(dns.find("[/fs/run/systemd/resolve/stub-resolv.conf]\n(not found where cached files could be "
                           "looked up by path)\n\n"),
                  std::string::npos)
            << dns;
        EXPECT_NE(dns.find("\n# PARTIAL: cached files cannot be looked up by path"), std::string::npos) << dns;
        const std::string users = read("/sys/users.txt");
        EXPECT_NE(users.find(c.users_source), std::string::npos) << users;
    }
}
