// Reshaped copies of guest-a's ELF core, built in a scratch folder:
//   - a kdump-shaped one, whose first PT_LOAD is the kernel image over the
//     same file bytes as the RAM segment that holds it (as kexec's vmcore
//     has it): it opens, finds the kernel and lists the guest's processes;
//   - one with a lone extra page far above RAM: the task scan and the
//     export of the physical image cost what the dump holds, not what its
//     highest address is.
#include "base/error.hpp"
#include "linux/integrity/psscan.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/physical_scan.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using tarvelin::test::corpus_dir;
using tarvelin::test::ScratchDir;

constexpr std::uint32_t kPtLoad = 1;

struct Phdr {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t paddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
    std::uint64_t align = 0;
};
static_assert(sizeof(Phdr) == 56);

fs::path guest_elf() { return *corpus_dir() / "guest-a.elf"; }

template <typename T>
T field(const std::string& bytes, std::size_t at)
{
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::vector<Phdr> program_headers(const fs::path& elf)
{
    std::ifstream in(elf, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    const auto phoff = field<std::uint64_t>(head, 32);
    const auto phnum = field<std::uint16_t>(head, 56);
    std::vector<Phdr> out(phnum);
    in.seekg(static_cast<std::streamoff>(phoff));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(phnum * sizeof(Phdr)));
    EXPECT_TRUE(in.good());
    return out;
}

// Copies `elf` to dir/name, appends `extra` (page aligned) and a new
// program-header table that `make(original headers, offset of extra)`
// gives, and points the ELF header at it.
fs::path reshaped_copy(const fs::path& elf, const fs::path& dir, const std::string& name, const std::string& extra,
                       const std::function<std::vector<Phdr>(const std::vector<Phdr>&, std::uint64_t)>& make)
{
    const std::vector<Phdr> original = program_headers(elf);
    const fs::path copy = dir / name;
    fs::copy_file(elf, copy, fs::copy_options::overwrite_existing);
    std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(0, std::ios::end);
    std::uint64_t at = static_cast<std::uint64_t>(out.tellp());
    const std::uint64_t extra_at = (at + 4095) / 4096 * 4096;
    out << std::string(extra_at - at, '\0') << extra;
    at = extra_at + extra.size();
    const std::uint64_t table_at = (at + 7) / 8 * 8;
    const std::vector<Phdr> table = make(original, extra_at);
    out << std::string(table_at - at, '\0');
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(Phdr)));
    const auto phnum = static_cast<std::uint16_t>(table.size());
    out.seekp(32);
    out.write(reinterpret_cast<const char*>(&table_at), 8);
    out.seekp(56);
    out.write(reinterpret_cast<const char*>(&phnum), 2);
    EXPECT_TRUE(out.good());
    return copy;
}

std::string node_text(const orvik::vfs::NodePtr& node)
{
    std::string out;
    std::vector<char> buffer(65536);
    for (std::uint64_t at = 0;;) {
        const std::uint64_t got = node->read(at, buffer.data(), buffer.size());
        out.append(buffer.data(), got);
        at += got;
        if (got < buffer.size())
            return out;
    }
}

std::set<std::uint32_t> truth_pids()
{
    const auto doc = nlohmann::json::parse(tarvelin::test::read_file(*corpus_dir() / "truth" / "processes.json"));
    std::set<std::uint32_t> pids;
    for (const auto& p : doc.at("processes"))
        pids.insert(p.at("pid").get<std::uint32_t>());
    return pids;
}

std::uint64_t truth_hex(const std::string& key)
{
    const auto kv = tarvelin::test::truth_kv(*corpus_dir() / "truth" / "kaslr.txt");
    const auto it = kv.find(key);
    EXPECT_NE(it, kv.end()) << key;
    return it == kv.end() ? 0 : std::stoull(it->second, nullptr, 16);
}

TEST(FormatsKdumpCorpus, AKernelImageSegmentInsideRamOpensAndListsTheGuestsProcesses)
{
    TARVELIN_REQUIRE_CORPUS();
    ScratchDir scratch("kdump-shaped");
    // The kernel's code as /proc/iomem names it ("Kernel code"), which is
    // what kexec's segment covers: the kernel's data (init_task) lies past
    // its end, in the RAM segment only.
    const auto kv = tarvelin::test::truth_kv(*corpus_dir() / "truth" / "kaslr.txt");
    ASSERT_EQ(kv.count("iomem_kernel_code"), 1u);
    const std::string code = kv.at("iomem_kernel_code");
    const std::uint64_t image = std::stoull(code.substr(0, code.find('-')), nullptr, 16);
    const std::uint64_t image_end = (std::stoull(code.substr(code.find('-') + 1), nullptr, 16) + 4096) & ~4095ULL;
    ASSERT_EQ(image, truth_hex("kernel_text_physical"));
    ASSERT_LT(image_end, truth_hex("init_task_physical"));
    const fs::path copy =
        reshaped_copy(guest_elf(), scratch.path, "kdump.elf", {}, [&](const std::vector<Phdr>& original, std::uint64_t) {
            std::vector<Phdr> table;
            for (const Phdr& p : original)
                if (p.type != kPtLoad)
                    table.push_back(p);
            for (const Phdr& p : original)
                if (p.type == kPtLoad && p.paddr <= image && image_end <= p.paddr + p.filesz) {
                    Phdr text = p;
                    text.paddr = image;
                    text.vaddr = truth_hex("_text");
                    text.offset = p.offset + (image - p.paddr);
                    text.filesz = text.memsz = image_end - image;
                    table.push_back(text);
                }
            EXPECT_EQ(table.size(), 2u) << "the RAM segment holding the kernel";
            for (const Phdr& p : original)
                if (p.type == kPtLoad)
                    table.push_back(p);
            return table;
        });

    const auto engine = tarvelin::test::open_corpus_engine(copy);
    std::set<std::uint32_t> listed;
    for (const auto& p : engine->processes)
        listed.insert(p.pid);
    EXPECT_EQ(listed, truth_pids());

    // Past the image's end the RAM segment is read, not a gap.
    const auto raw = orvik::open_dump((*corpus_dir() / "guest-a.raw").string());
    for (const std::uint64_t pa : {image_end, image_end + 0x123456, image + 0x1000}) {
        std::string a(4096, '\0');
        std::string b(4096, '\0');
        EXPECT_EQ(engine->layer->read(pa, a.data(), a.size()), a.size()) << std::hex << pa;
        raw->read(pa, b.data(), b.size());
        EXPECT_TRUE(a == b) << std::hex << pa;
    }

    const orvik::PhysicalLayer::OverlapReport report = engine->layer->overlaps();
    EXPECT_EQ(report.total, 1u);
    ASSERT_EQ(report.overlaps.size(), 1u);
    EXPECT_EQ(report.overlaps[0].start, image);
    EXPECT_EQ(report.overlaps[0].length, image_end - image);
    EXPECT_FALSE(report.overlaps[0].differ);
    EXPECT_EQ(report.overlaps[0].compared, image_end - image);
    const std::string ranges = node_text(orvik::vfs::resolve(engine->root, "/sys/mem_ranges.txt"));
    EXPECT_NE(ranges.find("overlaps: 1\noverlaps_differing: 0\n"), std::string::npos) << ranges;
    EXPECT_NE(ranges.find(fmt::format("{:#018x} {:#018x} {:#x}-{:#x}", image, image_end, image, image_end)),
              std::string::npos)
        << ranges;
    EXPECT_NE(ranges.find(" same\n"), std::string::npos) << ranges;
}

TEST(FormatsKdumpCorpus, ALonePageFarAboveRamCostsNothing)
{
    TARVELIN_REQUIRE_CORPUS();
    ScratchDir scratch("far-page");
    constexpr std::uint64_t kFar = 1ULL << 40; // 1 TiB
    const std::string page(4096, 'F');
    const fs::path copy = reshaped_copy(guest_elf(), scratch.path, "far.elf", page,
                                        [&](const std::vector<Phdr>& original, std::uint64_t extra_at) {
                                            std::vector<Phdr> table = original;
                                            Phdr far;
                                            far.type = kPtLoad;
                                            far.offset = extra_at;
                                            far.paddr = kFar;
                                            far.filesz = far.memsz = page.size();
                                            table.push_back(far);
                                            return table;
                                        });
    const auto engine = tarvelin::test::open_corpus_engine(copy);
    ASSERT_EQ(engine->layer->max_address(), kFar + page.size());
    const std::uint64_t held = orvik::scanned_bytes(*engine->layer);
    EXPECT_LT(held, 1ULL << 30);

    // The task scan walks the captured ranges only (it would read 1 TiB of
    // zeros otherwise) and still carves every listed process.
    const std::vector<orvik::linux::PsScanHit> hits = orvik::linux::scan_for_tasks(engine->view());
    std::set<std::uint32_t> carved;
    for (const auto& h : hits)
        carved.insert(h.pid);
    for (const auto& p : engine->processes)
        EXPECT_EQ(carved.count(p.pid), 1u) << p.pid << " " << p.comm;

    // The physical image exports at its full size as a sparse file: what the
    // disk holds is bounded by the data the dump holds.
    const orvik::vfs::ExportReport report = orvik::vfs::export_node(
        orvik::vfs::resolve(engine->root, "/mem/phys.raw"), scratch.path / "out", held, 4 * held);
    ASSERT_EQ(report.failed, 0u) << (report.failures.empty() ? "" : report.failures[0].second);
    EXPECT_EQ(report.bytes, kFar + page.size());
    EXPECT_LE(report.data_bytes, held);
    const fs::path image = scratch.path / "out" / "phys.raw";
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kFar + page.size());
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, held + (16ULL << 20));
    std::ifstream in(image, std::ios::binary);
    std::string tail(page.size(), '\0');
    in.seekg(static_cast<std::streamoff>(kFar));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, page);
    const std::uint64_t banner = truth_hex("linux_banner_physical");
    std::string got(64, '\0');
    in.seekg(static_cast<std::streamoff>(banner));
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got.rfind("Linux version ", 0), 0u) << got;
}

} // namespace
