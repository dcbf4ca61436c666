// Memory a dump names as captured but cannot give, on copies of guest-c:
// its AVML file with one byte of one frame's stored checksum flipped (the
// frame holds a page of kernel text 12 MiB below the kallsyms tables), and
// its ELF core cut short; and on guest-a's AVML file with one frame failing
// at a table of places (below the kallsyms tables, between their markers and
// token table, inside the names and offsets tables, under sys_call_table,
// which only the integrity checks read). The lost stretch reads as zeros;
// the kallsyms search reads what is there, and names the symbols it loses;
// the loss is named at the default log level, shown as a hole in
// /sys/mem_ranges.txt, and keeps the verdict from the all-clear, whichever
// reader met the frame first.
#include "base/byte_order.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/system/kernel_reports.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_locate.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fetch_test_env.hpp"
#include "tests/support/guest_parts.hpp"

#include <gtest/gtest.h>
#include <snappy.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarvelin::test::GuestParts;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One data frame of an AVML file: where its 4-byte checksum lies in the
// file and the physical stretch it decodes to.
struct AvmlFrame {
    std::uint64_t checksum_offset = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// The frame of `file` (an AVML file's bytes) that decodes to `pa`, found by
// walking its chunks and frames as the format lays them out.
std::optional<AvmlFrame> frame_holding(const std::string& file, std::uint64_t pa)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
    std::uint64_t pos = 0;
    while (pos + 32 <= file.size() && orvik::le32(b + pos) == 0x4C4D5641) {
        const std::uint64_t start = orvik::le64(b + pos + 8);
        const std::uint64_t want = orvik::le64(b + pos + 16) - start;
        std::uint64_t at = pos + 32;
        std::uint64_t decoded = 0;
        while (decoded < want && at + 4 <= file.size()) {
            const std::uint32_t word = orvik::le32(b + at);
            const std::uint32_t type = word & 0xff;
            const std::uint64_t length = word >> 8;
            if (type <= 0x01 && length >= 4 && at + 4 + length <= file.size()) {
                std::uint64_t n = length - 4;
                if (type == 0x00) {
                    std::size_t probed = 0;
                    if (!snappy::GetUncompressedLength(file.data() + at + 8, length - 4, &probed))
                        return std::nullopt;
                    n = probed;
                }
                if (pa >= start + decoded && pa < start + decoded + n)
                    return AvmlFrame{at + 4, start + decoded, n};
                decoded += n;
            }
            at += 4 + length;
        }
        pos = at + 8;
    }
    return std::nullopt;
}

// A dump file's bytes with one byte changed, without a copy.
class FlippedSource final : public orvik::MemorySource {
public:
    FlippedSource(std::unique_ptr<orvik::MemorySource> file, std::uint64_t at) : file_(std::move(file)), at_(at) {}
    std::uint64_t size() const override { return file_->size(); }
    const std::string& name() const override { return file_->name(); }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        const std::uint64_t got = file_->read(offset, buffer, length);
        if (at_ >= offset && at_ - offset < got)
            static_cast<std::uint8_t*>(buffer)[at_ - offset] ^= 0x01;
        return got;
    }

private:
    std::unique_ptr<orvik::MemorySource> file_;
    std::uint64_t at_;
};

// A dump file seen shorter than it is.
class CutSource final : public orvik::MemorySource {
public:
    CutSource(std::unique_ptr<orvik::MemorySource> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return file_->name(); }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        if (offset >= size_)
            return 0;
        return file_->read(offset, buffer, std::min(length, size_ - offset));
    }

private:
    std::unique_ptr<orvik::MemorySource> file_;
    std::uint64_t size_;
};

struct LostFrameCase {
    const GuestParts* guest = nullptr;
    fs::path avml;
    std::string bytes; // the AVML file
    AvmlFrame frame;
};

// guest-c's AVML file and the frame 12 MiB below its kallsyms token table.
std::optional<LostFrameCase> lost_frame_case()
{
    LostFrameCase c;
    c.guest = tarvelin::test::open_guest_parts("guest-c");
    if (c.guest == nullptr || !c.guest->kallsyms.ok)
        return std::nullopt;
    c.avml = c.guest->dir / "guest-c.avml";
    if (!fs::exists(c.avml))
        return std::nullopt;
    c.bytes = read_file(c.avml);
    const std::uint64_t pa = (c.guest->kallsyms.token_table_pa - (12ULL << 20)) & ~0xfffULL;
    const std::optional<AvmlFrame> frame = frame_holding(c.bytes, pa);
    if (!frame)
        return std::nullopt;
    c.frame = *frame;
    return c;
}

// An AVML file's bytes, read once per test process.
const std::string& file_bytes(const fs::path& path)
{
    static std::map<fs::path, std::string> read;
    auto [it, fresh] = read.try_emplace(path);
    if (fresh)
        it->second = read_file(path);
    return it->second;
}

std::string frame_message(const AvmlFrame& f)
{
    return fmt::format("AVML: frame at file offset {:#x} (physical {:#x}-{:#x}) fails its CRC-32C check",
                       f.checksum_offset, f.start, f.start + f.length);
}

} // namespace

// In the layer: the frame reads as not captured, is left out of the ranges
// and listed as lost once read, and the kallsyms tables are found all the
// same, at the whole dump's place.
TEST(LostCaptureCorpus, AFailedAvmlFrameBelowKallsymsIsABoundNotAFailure)
{
    TARVELIN_REQUIRE_CORPUS();
    const std::optional<LostFrameCase> c = lost_frame_case();
    if (!c)
        GTEST_SKIP() << "guest-c (raw and AVML dumps) not materialised";
    const GuestParts& g = *c->guest;
    std::unique_ptr<orvik::PhysicalLayer> layer;
    const std::string log = tarvelin::test::capture_stderr(orvik::log::Status, [&] {
        layer = orvik::open_avml_physical(
            std::make_unique<FlippedSource>(orvik::open_file_memory_source(c->avml.string()), c->frame.checksum_offset));
        std::string page(4096, '\x55');
        EXPECT_EQ(layer->read(c->frame.start, page.data(), page.size()), 0u);
        EXPECT_EQ(page, std::string(4096, '\0'));
    });
    EXPECT_TRUE(has(log, frame_message(c->frame))) << log;

    const orvik::PhysicalLayer::LostReport lost = layer->lost_ranges();
    ASSERT_EQ(lost.lost.size(), 1u);
    EXPECT_EQ(lost.lost[0].range.start, c->frame.start);
    EXPECT_EQ(lost.lost[0].range.length, c->frame.length);
    for (const orvik::PhysicalLayer::Range& r : layer->ranges())
        EXPECT_FALSE(r.start < c->frame.start + c->frame.length && c->frame.start < r.start + r.length)
            << "a listed range covers the lost frame";

    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole-dump scan" : "near the kernel image");
        const orvik::linux::KallsymsResult k =
            whole ? orvik::linux::extract_kallsyms(*layer)
                  : orvik::linux::extract_kallsyms_for_kernel(*layer, *g.isf, g.kctx);
        ASSERT_TRUE(k.ok) << k.error;
        EXPECT_EQ(k.token_index_pa, g.kallsyms.token_index_pa);
        EXPECT_EQ(k.markers_pa, g.kallsyms.markers_pa);
        EXPECT_EQ(k.entries.size(), g.kallsyms.entries.size());
    }

    orvik::linux::KernelView view = g.view();
    view.layer = layer.get();
    const orvik::linux::ThreatHuntTally t = orvik::linux::collect_threat_hunt_tally(view);
    ASSERT_TRUE(t.dump_caveats.contains(orvik::linux::kCaveatLostMemory));
    EXPECT_EQ(t.dump_caveats.find(orvik::linux::kCaveatLostMemory)->second,
              orvik::linux::lost_memory_caveat(1, c->frame.length));
}

// Through the program, on a copy of the file: the frame is named at the
// default level, /sys/kallsyms lists the symbols, /sys/mem_ranges.txt shows
// the hole and names the frame, and the summary carries the caveat.
TEST(LostCaptureCorpus, AFailedAvmlFrameIsNamedAndShownInTheExportedFiles)
{
    TARVELIN_REQUIRE_CORPUS();
    std::optional<LostFrameCase> c = lost_frame_case();
    if (!c)
        GTEST_SKIP() << "guest-c (raw and AVML dumps) not materialised";
    const tarvelin::test::TempDir scratch;
    const fs::path copy = scratch / "guest-c.avml";
    c->bytes[c->frame.checksum_offset] ^= 0x01;
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(c->bytes.data(), static_cast<std::streamsize>(c->bytes.size()));
    }
    c->bytes.clear();
    const fs::path out = scratch / "out";
    const tarvelin::test::CliResult run = tarvelin::test::run_tarvelin(
        {"--dump", copy.string(), "--symbols", tarvelin::test::corpus_isf().string(), "--no-http-cache", "export",
         "/sys", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.err, frame_message(c->frame))) << run.err;

    const std::string kallsyms = read_file(out / "kallsyms");
    EXPECT_FALSE(has(kallsyms, "kallsyms extraction failed")) << kallsyms.substr(0, 400);
    EXPECT_GT(std::count(kallsyms.begin(), kallsyms.end(), '\n'), 5000);

    const std::string ranges = read_file(out / "mem_ranges.txt");
    EXPECT_TRUE(has(ranges, fmt::format("lost: 1 stretch(es), {:#x} bytes", c->frame.length))) << ranges;
    EXPECT_TRUE(has(ranges, fmt::format("{:#018x} {:#018x} frame at file offset {:#x} fails its CRC-32C check",
                                        c->frame.start, c->frame.start + c->frame.length,
                                        c->frame.checksum_offset)))
        << ranges;
    // The hole: one listed range ends where the frame begins, another begins
    // where it ends.
    EXPECT_TRUE(has(ranges, fmt::format(" {:#018x} ", c->frame.start))) << ranges;
    EXPECT_TRUE(has(ranges, fmt::format("\n{:#018x} ", c->frame.start + c->frame.length))) << ranges;

    // guest-c is tampered, so the verdict stays SUSPICIOUS; the loss is a
    // caveat beside it, and every check ran (kallsyms was recovered).
    const std::string summary = read_file(out / "vavuvero" / "vavuvero.txt");
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
    EXPECT_TRUE(has(summary, "lost memory — the dump cannot give 1 stretch(es)")) << summary;
    EXPECT_FALSE(has(summary, "NOT CHECKED")) << summary;
}

// A cut ELF core: the stretch its headers claim past the end of the file is
// named at the default level and shown as lost in /sys/mem_ranges.txt.
TEST(LostCaptureCorpus, ACutElfCoreIsNamedAndItsMissingTailListedAsLost)
{
    TARVELIN_REQUIRE_CORPUS();
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr || !fs::exists(g->dir / "guest-c.elf"))
        GTEST_SKIP() << "guest-c (raw and ELF dumps) not materialised";
    const fs::path elf = g->dir / "guest-c.elf";
    const std::uint64_t size = fs::file_size(elf);
    constexpr std::uint64_t kCut = 1ULL << 20;
    std::unique_ptr<orvik::PhysicalLayer> layer;
    const std::string log = tarvelin::test::capture_stderr(orvik::log::Status, [&] {
        layer = orvik::open_kdump_physical(
            std::make_unique<CutSource>(orvik::open_file_memory_source(elf.string()), size - kCut));
    });
    const orvik::PhysicalLayer::LostReport lost = layer->lost_ranges();
    ASSERT_FALSE(lost.lost.empty());
    EXPECT_TRUE(lost.unchecked.empty());
    std::uint64_t lost_bytes = 0;
    for (const auto& l : lost.lost)
        lost_bytes += l.range.length;
    EXPECT_GT(lost_bytes, 0u);
    EXPECT_LE(lost_bytes, kCut);
    EXPECT_TRUE(has(log, "[ERR]") || has(log, "ERR")) << log;
    EXPECT_TRUE(has(log, fmt::format("claim {:#x} bytes more than the {:#x}-byte file holds", lost_bytes,
                                     size - kCut)))
        << log;

    orvik::linux::KernelView view = g->view();
    view.layer = layer.get();
    const std::string ranges = orvik::linux::gen_physical_ranges(view);
    EXPECT_TRUE(has(ranges, fmt::format("lost: {} stretch(es), {:#x} bytes", lost.lost.size(), lost_bytes)))
        << ranges;
    for (const auto& l : lost.lost)
        EXPECT_TRUE(has(ranges, fmt::format("{:#018x} {:#018x} PT_LOAD at file offset", l.range.start,
                                            l.range.start + l.range.length)))
            << ranges;
}

// The unmodified AVML file lists nothing as lost, and says that every frame
// was checked, before any of them was read.
TEST(LostCaptureCorpus, AnUnmodifiedAvmlFileListsNothingLost)
{
    TARVELIN_REQUIRE_CORPUS();
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr || !fs::exists(g->dir / "guest-c.avml"))
        GTEST_SKIP() << "guest-c (raw and AVML dumps) not materialised";
    const auto layer = orvik::open_dump((g->dir / "guest-c.avml").string());
    const orvik::PhysicalLayer::LostReport lost = layer->lost_ranges();
    EXPECT_TRUE(lost.lost.empty());
    EXPECT_TRUE(lost.unchecked.empty()) << lost.unchecked;
    const std::size_t frames = layer->ranges().size();
    EXPECT_TRUE(has(lost.checked, fmt::format("all {} frames", frames))) << lost.checked;
    orvik::linux::KernelView view = g->view();
    view.layer = layer.get();
    const std::string ranges = orvik::linux::gen_physical_ranges(view);
    EXPECT_FALSE(has(ranges, "lost: ")) << ranges;
    EXPECT_FALSE(has(ranges, "lost_check: partial")) << ranges;
    EXPECT_TRUE(has(ranges, fmt::format("lost_check: complete: all {} frames", frames))) << ranges;
}

namespace {

// Where the failing frame of one case lies, found from guest-a's own
// kallsyms tables and symbols.
enum class Place { BelowTables, MarkersToTokenTable, NamesTable, OffsetsTable, Markers, SysCallTable };

// What the kallsyms extraction gives with the frame lost.
enum class Table {
    Whole,     // every symbol
    SomeLost,  // all but the symbols the frame held, which it names
    Failed,    // nothing; its reason names the frame
};

struct PlacedFrameCase {
    const char* what;
    Place place;
    Table table;
};

std::optional<std::uint64_t> place_pa(const GuestParts& g, Place place)
{
    const orvik::linux::KallsymsResult& k = g.kallsyms;
    switch (place) {
    case Place::BelowTables:
        return (k.token_table_pa - (12ULL << 20)) & ~0xfffULL;
    case Place::MarkersToTokenTable:
        // The middle of what lies between the markers' end and the token
        // table (the seqs_of_names table on this kernel).
        return (k.markers_pa + 4ULL * k.marker_count + k.token_table_pa) / 2;
    case Place::NamesTable:
        return k.names_pa + k.names_size / 2;
    case Place::OffsetsTable:
        return k.offsets_pa + 2ULL * k.num_syms;
    case Place::Markers:
        return k.markers_pa;
    case Place::SysCallTable:
        if (const auto* sym = orvik::linux::find_symbol(k, "sys_call_table"))
            return g.kctx.image_pa(sym->address);
        return std::nullopt;
    }
    return std::nullopt;
}

// `kept` is `all` with some entries left out, in the same order.
bool is_ordered_subset(const std::vector<orvik::linux::KallsymsEntry>& kept,
                       const std::vector<orvik::linux::KallsymsEntry>& all)
{
    std::size_t at = 0;
    for (const auto& e : kept) {
        while (at < all.size() &&
               !(all[at].name == e.name && all[at].address == e.address && all[at].type == e.type))
            ++at;
        if (at == all.size())
            return false;
        ++at;
    }
    return true;
}

} // namespace

// One frame of guest-a's AVML file fails its checksum, at each place of the
// table. Before anything else reads it, mem_ranges.txt and the summary's
// caveat name it (the first report of lost memory checks every frame); the
// kallsyms tables are found whole when the frame holds nothing the decoder
// needs, with the symbols it held named as lost when it holds some, and
// when it holds the markers the reason names it, in the hook checks' NOT
// CHECKED lines as well.
TEST(LostCaptureCorpus, AFailedAvmlFrameOfGuestAIsNamedWhereverItLies)
{
    TARVELIN_REQUIRE_CORPUS();
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || !g->kallsyms.ok || !fs::exists(g->dir / "guest-a.avml"))
        GTEST_SKIP() << "guest-a (raw and AVML dumps) not materialised";
    const fs::path avml = g->dir / "guest-a.avml";
    const std::string& bytes = file_bytes(avml);
    const PlacedFrameCase cases[] = {
        {"12 MiB below the kallsyms tables", Place::BelowTables, Table::Whole},
        {"between the markers and the token table", Place::MarkersToTokenTable, Table::Whole},
        {"inside the names table", Place::NamesTable, Table::SomeLost},
        {"inside the offsets table", Place::OffsetsTable, Table::SomeLost},
        {"holding the markers", Place::Markers, Table::Failed},
        {"under sys_call_table, read first by the integrity checks", Place::SysCallTable, Table::Whole},
    };
    for (const PlacedFrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::uint64_t> pa = place_pa(*g, c.place);
        ASSERT_TRUE(pa);
        const std::optional<AvmlFrame> frame = frame_holding(bytes, *pa);
        ASSERT_TRUE(frame);
        if (c.place == Place::MarkersToTokenTable) {
            // The frame holds nothing but bytes between the two tables.
            ASSERT_GE(frame->start, g->kallsyms.markers_pa + 4ULL * g->kallsyms.marker_count);
            ASSERT_LE(frame->start + frame->length, g->kallsyms.token_table_pa);
        }
        std::unique_ptr<orvik::PhysicalLayer> layer;
        std::string log = tarvelin::test::capture_stderr(orvik::log::Status, [&] {
            layer = orvik::open_avml_physical(
                std::make_unique<FlippedSource>(orvik::open_file_memory_source(avml.string()), frame->checksum_offset));
        });
        orvik::linux::KernelView view = g->view();
        view.layer = layer.get();

        // The reports first: nothing has read the frame yet.
        std::string ranges;
        log += tarvelin::test::capture_stderr(orvik::log::Status,
                                              [&] { ranges = orvik::linux::gen_physical_ranges(view); });
        EXPECT_TRUE(has(log, frame_message(*frame))) << log;
        EXPECT_TRUE(has(ranges, fmt::format("lost: 1 stretch(es), {:#x} bytes", frame->length))) << ranges;
        EXPECT_TRUE(has(ranges, fmt::format("{:#018x} {:#018x} frame at file offset {:#x} fails its CRC-32C check",
                                            frame->start, frame->start + frame->length, frame->checksum_offset)))
            << ranges;
        EXPECT_TRUE(has(ranges, "lost_check: complete: all ")) << ranges;
        EXPECT_FALSE(has(ranges, "lost_check: partial")) << ranges;

        // The kallsyms tables, over the whole dump and near the kernel (the
        // latter kept for the checks).
        const std::string frame_range = fmt::format("{:#x}-{:#x}", frame->start, frame->start + frame->length);
        orvik::linux::KallsymsResult k;
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(whole ? "whole-dump scan" : "near the kernel image");
            tarvelin::test::capture_stderr(orvik::log::Status, [&] {
                k = whole ? orvik::linux::extract_kallsyms(*layer)
                          : orvik::linux::extract_kallsyms_for_kernel(*layer, *g->isf, g->kctx);
            });
            if (c.table == Table::Failed) {
                EXPECT_FALSE(k.ok);
                EXPECT_TRUE(has(k.error, frame_range)) << k.error;
                continue;
            }
            ASSERT_TRUE(k.ok) << k.error;
            EXPECT_EQ(k.token_index_pa, g->kallsyms.token_index_pa);
            EXPECT_EQ(k.markers_pa, g->kallsyms.markers_pa);
            EXPECT_EQ(k.relative_base, g->kallsyms.relative_base);
            if (c.table == Table::Whole) {
                EXPECT_EQ(k.entries.size(), g->kallsyms.entries.size());
                EXPECT_EQ(k.lost_symbols, 0u);
                EXPECT_TRUE(k.lost.empty()) << k.lost;
                continue;
            }
            // Some symbols lost, none invented or moved, and the loss named.
            EXPECT_GT(k.lost_symbols, 0u);
            // A name takes 2 bytes at least, an offset 4; whole batches of
            // 256 names are dropped.
            EXPECT_LE(k.lost_symbols, frame->length / 2 + 512);
            EXPECT_EQ(k.entries.size() + k.lost_symbols, g->kallsyms.entries.size());
            EXPECT_TRUE(is_ordered_subset(k.entries, g->kallsyms.entries));
            EXPECT_TRUE(has(k.lost, fmt::format("{} of {} symbols", k.lost_symbols, g->kallsyms.num_syms))) << k.lost;
            EXPECT_TRUE(has(k.lost, frame_range)) << k.lost;
            orvik::linux::KernelView listing_view = g->view();
            listing_view.layer = layer.get();
            listing_view.kallsyms = &k;
            const std::string listing = orvik::linux::gen_kallsyms_listing(listing_view);
            EXPECT_TRUE(has(listing, "; partial: " + k.lost)) << listing.substr(0, 400);
        }

        // The summary's caveat; every hook check runs unless the table was
        // lost, and then says where.
        view.kallsyms = &k;
        orvik::linux::ThreatHuntTally t;
        tarvelin::test::capture_stderr(orvik::log::Status,
                                       [&] { t = orvik::linux::collect_threat_hunt_tally(view); });
        ASSERT_TRUE(t.dump_caveats.contains(orvik::linux::kCaveatLostMemory));
        EXPECT_EQ(t.dump_caveats.find(orvik::linux::kCaveatLostMemory)->second,
                  orvik::linux::lost_memory_caveat(1, frame->length));
        EXPECT_NE(t.kernel_verdict(), orvik::linux::ThreatHuntTally::Verdict::Clean);
        if (c.table == Table::Whole) {
            // The syscall table itself reads as zeros when its frame is lost.
            std::map<std::string, std::string, std::less<>> not_checked = t.not_checked;
            if (c.place == Place::SysCallTable)
                not_checked.erase(std::string(orvik::linux::kCheckSyscall));
            EXPECT_TRUE(not_checked.empty()) << not_checked.begin()->first << ": " << not_checked.begin()->second;
        }
        if (c.table == Table::Failed) {
            ASSERT_TRUE(t.not_checked.contains(orvik::linux::kCheckSyscall));
            EXPECT_TRUE(has(t.not_checked.find(orvik::linux::kCheckSyscall)->second, frame_range))
                << t.not_checked.find(orvik::linux::kCheckSyscall)->second;
        }
    }
}

// Through the program: a frame only the integrity checks read. The summary
// written after them and the exported mem_ranges.txt name it.
TEST(LostCaptureCorpus, AFailedAvmlFrameFirstReadByTheChecksIsInTheSummary)
{
    TARVELIN_REQUIRE_CORPUS();
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr || !g->kallsyms.ok || !fs::exists(g->dir / "guest-a.avml"))
        GTEST_SKIP() << "guest-a (raw and AVML dumps) not materialised";
    const std::optional<std::uint64_t> pa = place_pa(*g, Place::SysCallTable);
    ASSERT_TRUE(pa);
    std::string bytes = file_bytes(g->dir / "guest-a.avml");
    const std::optional<AvmlFrame> frame = frame_holding(bytes, *pa);
    ASSERT_TRUE(frame);
    const tarvelin::test::TempDir scratch;
    const fs::path copy = scratch / "guest-a.avml";
    bytes[frame->checksum_offset] ^= 0x01;
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bytes.clear();
    const fs::path out = scratch / "out";
    const tarvelin::test::CliResult run = tarvelin::test::run_tarvelin(
        {"--dump", copy.string(), "--symbols", tarvelin::test::corpus_isf().string(), "--no-http-cache", "export",
         "/sys", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.err, frame_message(*frame))) << run.err;
    const std::string summary = read_file(out / "vavuvero" / "vavuvero.txt");
    EXPECT_FALSE(has(summary, "VERDICT: CLEAN")) << summary;
    EXPECT_TRUE(has(summary, "lost memory — the dump cannot give 1 stretch(es)")) << summary;
    const std::string ranges = read_file(out / "mem_ranges.txt");
    EXPECT_TRUE(has(ranges, fmt::format("{:#018x} {:#018x} frame at file offset {:#x} fails its CRC-32C check",
                                        frame->start, frame->start + frame->length, frame->checksum_offset)))
        << ranges;
    EXPECT_FALSE(has(ranges, "lost_check: partial")) << ranges;
}
