// Malfind and entropy on the real guests against what the guests planted:
// guest-a's tv-inject holds one writable-executable anonymous area; guest-c's
// tv-regions holds a writable-executable area, a read-execute one made by
// mprotect and a read-execute one of random bytes (truth/planted.json). The
// entropy values are checked against the same bytes of the process's core
// file (proc.dmp).

#include "linux/integrity/entropy.hpp"
#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/process/elf_core_stream.hpp"
#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::read_file;
using tarvelin::test::read_lines;

struct Guest {
    fs::path dir;
    std::unique_ptr<orvik::PhysicalLayer> layer;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext kctx;
    std::vector<Process> processes;

    KernelView view() const
    {
        auto v = kernel_view_of(*layer, *isf, kctx);
        v.processes = &processes;
        return v;
    }
    const Process* find(const std::string& comm) const
    {
        for (const Process& p : processes)
            if (p.comm == comm)
                return &p;
        return nullptr;
    }
    const Process* find(std::uint32_t pid) const
    {
        for (const Process& p : processes)
            if (p.pid == pid)
                return &p;
        return nullptr;
    }
};

// The guest beside guest-a's folder, opened from its raw image; null when
// it is not materialised.
std::unique_ptr<Guest> open_guest(const std::string& name)
{
    const auto a = tarvelin::test::corpus_dir();
    if (!a)
        return nullptr;
    auto g = std::make_unique<Guest>();
    g->dir = a->parent_path() / name;
    if (!fs::exists(g->dir / (name + ".raw")))
        return nullptr;
    g->layer = orvik::open_dump((g->dir / (name + ".raw")).string());
    g->isf = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
    g->kctx = resolve_kernel(*g->layer, *g->isf);
    g->processes = list_processes(kernel_view_of(*g->layer, *g->isf, g->kctx));
    return g;
}

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Entropy in bits per byte, computed here on its own.
double entropy_of(const std::vector<std::uint8_t>& bytes)
{
    std::array<double, 256> counts{};
    for (auto b : bytes)
        counts[b] += 1;
    double h = 0;
    for (double c : counts)
        if (c > 0)
            h -= c / bytes.size() * std::log2(c / bytes.size());
    return h;
}

// `length` bytes of `va` as proc.dmp holds them: the core file of the
// process, found through its program headers' segments.
std::vector<std::uint8_t> core_bytes(const Guest& g, const Process& p, std::uint64_t va, std::uint64_t length)
{
    const orvik::x86_64::PageTable table{g.layer.get(), resolve_user_pgd(g.view(), p)};
    ElfCoreStream core(table, p, enumerate_vmas(g.view(), p));
    for (const auto& segment : core.segments()) {
        if (va >= segment.vaddr && va + length <= segment.vaddr + segment.size) {
            std::vector<std::uint8_t> out(length);
            core.read(segment.file_offset + (va - segment.vaddr), out.data(), length);
            return out;
        }
    }
    ADD_FAILURE() << fmt::format("{:#x} is in no segment of the core file", va);
    return {};
}

// The sections of /sys/vavuvero/malfind.txt as pid -> section text.
std::map<std::uint32_t, std::string> malfind_sections(const std::string& text)
{
    std::map<std::uint32_t, std::string> out;
    std::size_t at = text.find("\n=== pid ");
    while (at != std::string::npos) {
        const std::size_t next = text.find("\n=== pid ", at + 1);
        const std::string section = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        out[static_cast<std::uint32_t>(std::stoul(section.substr(8)))] = section;
        at = next;
    }
    return out;
}

} // namespace

TEST(IntegrityCorpus, GuestAMalfindFindsTheInjectedAreaOnly)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto g = open_guest("guest-a");
    ASSERT_TRUE(g);
    const Process* inject = g->find("tv-inject");
    ASSERT_TRUE(inject);

    // The guest's own maps line of the rwxp anonymous area, and its vDSO.
    std::uint64_t start = 0, end = 0, vdso = 0;
    for (const auto& line : read_lines(g->dir / "truth" / "processes" / std::to_string(inject->pid) / "maps")) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode;
        in >> range >> perms >> offset >> dev >> inode;
        const auto dash = range.find('-');
        if (perms == "rwxp" && inode == "0") {
            start = hex(range.substr(0, dash));
            end = hex(range.substr(dash + 1));
        }
        if (line.find("[vdso]") != std::string::npos)
            vdso = hex(range.substr(0, dash));
    }
    ASSERT_NE(start, 0u);
    ASSERT_NE(vdso, 0u);

    const auto hits = find_malfind(g->view(), *inject);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].start, start);
    EXPECT_EQ(hits[0].end, end);
    EXPECT_TRUE(hits[0].is_marker);
    EXPECT_EQ(hits[0].reason, kMalfindReasonRwx);
    // The content is the bytes the process wrote there (a NOP sled).
    const auto head = core_bytes(*g, *inject, start, 8);
    std::string run;
    for (auto b : head)
        run += fmt::format("{:02x} ", b);
    EXPECT_EQ(hits[0].content, "non-zero [" + run + "...]");
    EXPECT_EQ(run.substr(0, 3), "90 ");

    const std::string own = format_proc_malfind(g->view(), *inject);
    EXPECT_NE(own.find(fmt::format("  ★ {:#016x}  {:#016x}  rwx  {:>7} B  {}\n", start, end, end - start,
                                   hits[0].content)),
              std::string::npos)
        << own;

    const std::string text = format_vavuvero_malfind(g->view());
    const auto sections = malfind_sections(text);
    ASSERT_TRUE(sections.count(inject->pid)) << text;
    EXPECT_NE(sections.at(inject->pid).find(fmt::format("  ★ {:#016x} - {:#016x}  rwx", start, end)),
              std::string::npos);
    for (const auto& [pid, section] : sections) {
        const Process* p = g->find(pid);
        ASSERT_TRUE(p);
        EXPECT_NE(p->mm, 0u) << "kernel thread " << pid << " listed";
        if (pid != inject->pid) {
            EXPECT_EQ(section.find("★"), std::string::npos) << section;
        }
        EXPECT_EQ(section.find(fmt::format("{:#016x} -", vdso)), std::string::npos);
    }
    EXPECT_NE(text.find(fmt::format("# {} processes scanned, 0 skipped due to errors.\n", g->processes.size())),
              std::string::npos);
}

TEST(IntegrityCorpus, GuestCPlantedRegionsAppearWithTheirEntropy)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto g = open_guest("guest-c");
    if (!g)
        GTEST_SKIP() << "guest-c is not materialised (../shared/corpus/fetch.sh guest-c)";
    const auto planted = nlohmann::json::parse(read_file(g->dir / "truth" / "planted.json"));
    std::map<std::string, nlohmann::json> regions;
    for (const auto& item : planted.at("items"))
        if (item.at("kind") == "anon_exec_region")
            regions[item.at("name").get<std::string>()] = item;
    ASSERT_EQ(regions.size(), 3u);
    const Process* p = g->find(regions.at("rwx_mprotect").at("pid").get<std::uint32_t>());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->comm, regions.at("rwx_mprotect").at("comm").get<std::string>());

    const auto hits = find_malfind(g->view(), *p);
    auto hit_at = [&](const nlohmann::json& region) -> const MalfindHit* {
        for (const auto& hit : hits)
            if (hit.start == hex(region.at("start")) && hit.end == hex(region.at("end")))
                return &hit;
        return nullptr;
    };
    const MalfindHit* rwx = hit_at(regions.at("rwx_mprotect"));
    const MalfindHit* rx = hit_at(regions.at("rx_mprotect"));
    ASSERT_TRUE(rwx);
    ASSERT_TRUE(rx);
    EXPECT_TRUE(rwx->is_marker);
    EXPECT_EQ(rwx->reason, kMalfindReasonRwx);
    EXPECT_FALSE(rx->is_marker);
    EXPECT_EQ(rx->reason, kMalfindReasonRxAnon);
    // The planted first bytes: the content shows the first eight of them.
    for (const auto* region : {&regions.at("rwx_mprotect"), &regions.at("rx_mprotect")}) {
        const std::string head = region->at("head");
        std::string run;
        for (std::size_t i = 0; i < 16; i += 2)
            run += head.substr(i, 2) + " ";
        EXPECT_EQ(hit_at(*region)->content, "non-zero [" + run + "...]");
    }
    // The random area is read-execute anonymous memory too.
    const MalfindHit* random = hit_at(regions.at("rx_random"));
    ASSERT_TRUE(random);
    EXPECT_FALSE(random->is_marker);

    const std::string own = format_proc_malfind(g->view(), *p);
    EXPECT_NE(own.find(fmt::format("  ★ {:#016x}  {:#016x}  rwx", rwx->start, rwx->end)), std::string::npos) << own;
    EXPECT_NE(own.find(fmt::format("    {:#016x}  {:#016x}  r-x", rx->start, rx->end)), std::string::npos) << own;

    // Entropy: every sampled area equals a computation over proc.dmp's bytes.
    const auto sampled = scan_entropy(g->view(), *p);
    ASSERT_FALSE(sampled.empty());
    const EntropyHit* high = nullptr;
    for (const EntropyHit& e : sampled) {
        SCOPED_TRACE(fmt::format("{:#x}", e.vm_start));
        const auto bytes = core_bytes(*g, *p, e.vm_start, e.bytes);
        // The mapped bytes of the sample (a vDSO page may be absent).
        EXPECT_GT(e.bytes, 0u);
        EXPECT_LE(e.bytes, std::min<std::uint64_t>(e.vm_end - e.vm_start, kEntropySampleBytes));
        EXPECT_NEAR(e.entropy, entropy_of(bytes), 1e-9);
        if (e.vm_start == hex(regions.at("rx_random").at("start")))
            high = &e;
    }
    ASSERT_TRUE(high);
    EXPECT_EQ(high->vm_end, hex(regions.at("rx_random").at("end")));
    EXPECT_EQ(high->bytes, regions.at("rx_random").at("size").get<std::uint64_t>());
    EXPECT_GE(high->entropy, 7.0);
    EXPECT_TRUE(high->anon);

    const std::string row = fmt::format("{:#016x}  {:#016x}  r-x    Y     {:>6}    {:.3f} ★ HIGH\n", high->vm_start,
                                        high->vm_end, high->bytes, high->entropy);
    EXPECT_NE(format_proc_entropy(g->view(), *p).find(row), std::string::npos);
    const std::string all = format_vavuvero_entropy(g->view());
    EXPECT_NE(all.find(fmt::format("=== pid {} ({}) — ", p->pid, p->comm)), std::string::npos) << all;
    EXPECT_NE(all.find(fmt::format("  {:#016x} - {:#016x}  r-x  anon   entropy={:.3f}\n", high->vm_start,
                                   high->vm_end, high->entropy)),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("# 0 processes skipped due to errors.\n"), std::string::npos);
}
