// One memory reads the same in every container. guest-a as a raw file with
// holes (the cached one), the same raw written out densely, its LiME, its
// AVML and QEMU's ELF core give the same /sys/vavuvero files, byte for
// byte: as it is, and with a task bypassed on the task list and a live
// copy's evidence beside it, where when the copy began (the RAM below the
// words it bounds by) decides what the bypassed task reads as. And the RAM
// a copy read is the System RAM the kernel's iomem tree names, the same in
// every container; the captured ranges when the tree is damaged.

#include "linux/system/copy_window.hpp"
#include "linux/system/iomem.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/vfs_read.hpp"
#include "tests/test_formats_support.hpp"
#include "vfs/vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvik::PhysicalLayer;
using orvik::linux::CopiedRam;
using orvik::linux::KernelView;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::avml_chunk;
using tarvelin::test::data_frame;
using tarvelin::test::le64;
using tarvelin::test::lime_header;
using tarvelin::test::stream_identifier;

constexpr std::uint64_t kBlock = 1ULL << 20;

// Every file of /sys/vavuvero of a dump, by name.
std::map<std::string, std::string> vavuvero_files(const fs::path& dump)
{
    const std::unique_ptr<orvik::Engine> engine = tarvelin::test::open_corpus_engine(dump);
    std::map<std::string, std::string> files;
    for (const orvik::vfs::DirEntry& e : orvik::vfs::resolve(engine->root, "/sys/vavuvero")->list())
        files[e.name] = tarvelin::test::read_node(e.node);
    return files;
}

// Bytes of the file that hold data (a sparse file's holes left out).
std::uint64_t allocated_bytes(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// The patches written into the file at `offset_of(pa)` (the file offset of a
// physical address; a test failure when it has none).
template <typename OffsetOf>
void write_patches(const fs::path& file, const std::vector<Patch>& patches, OffsetOf offset_of)
{
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const Patch& p : patches) {
        const std::optional<std::uint64_t> at = offset_of(p.pa, p.bytes.size());
        ASSERT_TRUE(at.has_value()) << std::hex << p.pa;
        out.seekp(static_cast<std::streamoff>(*at));
        out.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
    ASSERT_TRUE(out.good()) << file;
}

// A raw dump copied to `to` with `patches`: every byte written (dense), or
// blocks of zeros left as holes (sparse).
void write_raw(const fs::path& from, const fs::path& to, bool sparse, const std::vector<Patch>& patches)
{
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::vector<char> block(kBlock);
    const std::vector<char> zeros(kBlock);
    std::uint64_t at = 0;
    for (ssize_t got; (got = ::pread(in, block.data(), kBlock, static_cast<off_t>(at))) > 0;
         at += static_cast<std::uint64_t>(got)) {
        if (!sparse || std::memcmp(block.data(), zeros.data(), static_cast<std::size_t>(got)) != 0) {
            ASSERT_EQ(::pwrite(out, block.data(), static_cast<std::size_t>(got), static_cast<off_t>(at)), got);
        }
    }
    ASSERT_EQ(::ftruncate(out, static_cast<off_t>(at)), 0);
    ::close(in);
    ::close(out);
    write_patches(to, patches, [](std::uint64_t pa, std::size_t) { return std::optional<std::uint64_t>(pa); });
}

std::uint64_t le_at(const std::string& bytes, std::size_t at, std::size_t size)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes.at(at + i))) << (8 * i);
    return v;
}

// An ELF core copied to `to` with `patches` written where its PT_LOADs hold
// them.
void write_elf(const fs::path& from, const fs::path& to, const std::vector<Patch>& patches)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::ifstream in(from, std::ios::binary);
    std::string head(1 << 16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::uint64_t phoff = le_at(head, 32, 8), entsize = le_at(head, 54, 2), count = le_at(head, 56, 2);
    write_patches(to, patches, [&](std::uint64_t pa, std::size_t length) -> std::optional<std::uint64_t> {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t ph = phoff + i * entsize;
            const std::uint64_t offset = le_at(head, ph + 8, 8), paddr = le_at(head, ph + 24, 8);
            if (le_at(head, ph, 4) == 1 && pa >= paddr && pa + length <= paddr + le_at(head, ph + 32, 8))
                return offset + (pa - paddr);
        }
        return std::nullopt;
    });
}

// The memory of a dump read through `patches` and written as LiME (one
// segment per range) or AVML (one chunk per range, in snappy frames).
void write_segments(const fs::path& from, const fs::path& to, bool avml, const std::vector<Patch>& patches)
{
    const std::unique_ptr<PhysicalLayer> base = orvik::open_dump(from.string());
    const tarvelin::test::PatchedLayer layer(*base, patches);
    std::ofstream out(to, std::ios::binary);
    std::string bytes;
    for (const PhysicalLayer::Range& r : layer.ranges()) {
        bytes.assign(r.length, '\0');
        layer.read(r.start, bytes.data(), r.length);
        if (!avml) {
            out << lime_header(r.start, r.start + r.length - 1) << bytes;
            continue;
        }
        std::string frames = stream_identifier();
        for (std::uint64_t at = 0; at < r.length; at += 65536)
            frames += data_frame(bytes.substr(at, 65536), true);
        out << avml_chunk(r.start, r.start + r.length - 1, frames);
    }
    ASSERT_TRUE(out.good()) << to;
}

// guest-a's task list with pid 161 (tv-agent) bypassed, pid 159's next at
// pid 163, and pid 186's prev at pid 120: an exit caught between its
// writes beside a live copy's contradiction.
std::vector<Patch> bypass_with_live_evidence(const GuestParts& g)
{
    const KernelView view = g.view();
    const tarvelin::test::Dresser d(view);
    const std::uint64_t tasks = d.task("tasks");
    const auto task = [&](std::uint32_t pid) {
        const auto p = std::find_if(g.processes.begin(), g.processes.end(),
                                    [&](const orvik::linux::Process& q) { return q.pid == pid; });
        EXPECT_NE(p, g.processes.end()) << pid;
        return p == g.processes.end() ? 0 : p->task_va;
    };
    return {d.u64_to(task(159) + tasks, task(163) + tasks), d.u64_to(task(186) + tasks + 8, task(120) + tasks)};
}

bool has(const std::string& text, const std::string& words) { return text.find(words) != std::string::npos; }

// Each form's files equal the sparse raw's, file by file.
void expect_same_files(const std::map<std::string, std::map<std::string, std::string>>& forms)
{
    const auto& sparse = forms.at("sparse raw");
    ASSERT_GT(sparse.size(), 10u);
    for (const auto& [form, files] : forms) {
        SCOPED_TRACE(form);
        std::vector<std::string> names, expected;
        for (const auto& [name, text] : files)
            names.push_back(name);
        for (const auto& [name, text] : sparse)
            expected.push_back(name);
        EXPECT_EQ(names, expected);
        for (const auto& [name, text] : sparse) {
            if (files.contains(name)) {
                EXPECT_TRUE(files.at(name) == text) << name << " differs from the sparse raw's";
            }
        }
    }
}

// guest-a, when its raw, LiME, AVML and ELF forms are all cached; null
// otherwise.
const GuestParts* guest_a_in_every_form()
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        return nullptr;
    for (const char* form : {"guest-a.raw", "guest-a.lime", "guest-a.avml", "guest-a.elf"})
        if (!fs::exists(g->dir / form))
            return nullptr;
    return g;
}

TEST(CopyFormatsCorpus, OneMemoryReadsTheSameInEveryContainer)
{
    const GuestParts* g = guest_a_in_every_form();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache in every form";
    const fs::path raw = g->dir / "guest-a.raw";
    // The cached raw keeps its zero pages as holes: the very case.
    ASSERT_LT(allocated_bytes(raw), fs::file_size(raw) * 3 / 4);
    const tarvelin::test::ScratchDir dir("copy-formats");
    const fs::path dense = dir.path / "dense.raw";
    write_raw(raw, dense, false, {});
    ASSERT_GE(allocated_bytes(dense), fs::file_size(raw));

    std::map<std::string, std::map<std::string, std::string>> forms;
    for (const auto& [form, path] : std::vector<std::pair<std::string, fs::path>>{{"sparse raw", raw},
                                                                                   {"dense raw", dense},
                                                                                   {"LiME", g->dir / "guest-a.lime"},
                                                                                   {"AVML", g->dir / "guest-a.avml"},
                                                                                   {"ELF", g->dir / "guest-a.elf"}})
        forms[form] = vavuvero_files(path);
    expect_same_files(forms);
}

TEST(CopyFormatsCorpus, ALiveCopysBypassedTaskReadsTheSameInEveryContainer)
{
    const GuestParts* g = guest_a_in_every_form();
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache in every form";
    const fs::path raw = g->dir / "guest-a.raw";
    const std::vector<Patch> patches = bypass_with_live_evidence(*g);
    const tarvelin::test::ScratchDir dir("copy-formats-live");
    const std::vector<std::pair<std::string, fs::path>> paths = {
        {"sparse raw", dir.path / "sparse.raw"}, {"dense raw", dir.path / "dense.raw"},
        {"LiME", dir.path / "guest-a.lime"},     {"AVML", dir.path / "guest-a.avml"},
        {"ELF", dir.path / "guest-a.elf"}};
    write_raw(raw, paths[0].second, true, patches);
    write_raw(raw, paths[1].second, false, patches);
    ASSERT_LT(allocated_bytes(paths[0].second), fs::file_size(raw) * 3 / 4);
    write_segments(g->dir / "guest-a.lime", paths[2].second, false, patches);
    write_segments(g->dir / "guest-a.avml", paths[3].second, true, patches);
    write_elf(g->dir / "guest-a.elf", paths[4].second, patches);

    std::map<std::string, std::map<std::string, std::string>> forms;
    for (const auto& [form, path] : paths)
        forms[form] = vavuvero_files(path);
    // The copy is live, and the bypassed task reads HIDDEN in it: the one
    // word of evidence skips the tasks between its two ends, tv-agent's
    // place among them, and so involves it.
    const std::string& psscan = forms.at("sparse raw").at("psscan.txt");
    EXPECT_TRUE(has(psscan, "the dump was copied while the machine ran")) << psscan;
    EXPECT_TRUE(has(psscan, " 161  HIDDEN ")) << psscan;
    EXPECT_TRUE(has(forms.at("sparse raw").at("vavuvero.txt"), "VERDICT: SUSPICIOUS"));
    expect_same_files(forms);
}

// The RAM a copy read: the System RAM of the kernel's iomem tree in every
// container (a raw file's whole span and an ELF core's video memory and
// firmware left out); the dump's captured ranges when a link of the tree
// is cut.
TEST(CopyFormatsCorpus, TheRamACopyReadIsTheKernelsSystemRamOrElseWhatTheDumpCaptured)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a is not in the corpus cache";
    const KernelView view = g->view();
    const CopiedRam ram = orvik::linux::ram_the_copy_read(view);
    ASSERT_EQ(ram.ranges.size(), 2u);
    // /proc/iomem's System RAM: 0x1000-0x9fbff and 0x100000-0xffd8fff.
    EXPECT_EQ(ram.ranges[0].start, 0x1000u);
    EXPECT_EQ(ram.ranges[0].length, 0x9fc00u - 0x1000u);
    EXPECT_EQ(ram.ranges[1].start, 0x100000u);
    EXPECT_EQ(ram.ranges[1].length, 0xffd9000u - 0x100000u);
    EXPECT_TRUE(has(ram.named, "System RAM")) << ram.named;
    for (const char* form : {"guest-a.lime", "guest-a.elf"}) {
        SCOPED_TRACE(form);
        if (!fs::exists(g->dir / form))
            continue;
        const std::unique_ptr<PhysicalLayer> layer = orvik::open_dump((g->dir / form).string());
        KernelView other = view;
        other.layer = layer.get();
        other.shared = nullptr;
        const CopiedRam same = orvik::linux::ram_the_copy_read(other);
        ASSERT_EQ(same.ranges.size(), ram.ranges.size());
        for (std::size_t i = 0; i < ram.ranges.size(); ++i) {
            EXPECT_EQ(same.ranges[i].start, ram.ranges[i].start);
            EXPECT_EQ(same.ranges[i].length, ram.ranges[i].length);
        }
    }

    // The first resource's sibling link at a user address: the walk is cut,
    // the tree read no more, and the raw file's whole span counts.
    const orvik::linux::IomemTree tree = orvik::linux::collect_iomem(view);
    ASSERT_FALSE(tree.resources.empty());
    const std::uint64_t sibling = tarvelin::test::isf_offset(view, "resource", "sibling");
    const tarvelin::test::PatchedGuest cut(
        *g, {{tarvelin::test::pa_of(view, tree.resources[0].address + sibling), le64(0x1000)}});
    const CopiedRam captured = orvik::linux::ram_the_copy_read(cut.view);
    ASSERT_EQ(captured.ranges.size(), 1u);
    EXPECT_EQ(captured.ranges[0].start, 0u);
    EXPECT_EQ(captured.ranges[0].length, g->layer->max_address());
    EXPECT_TRUE(has(captured.named, "the dump captured")) << captured.named;
}

} // namespace
