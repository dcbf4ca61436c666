// A dump that holds two copies of the same kernel memory, built at test time
// from a guest's own dump without copying it: an ELF core with one more
// PT_LOAD over the page of the hooked system-call slot, an AVML file with one
// more chunk over it and a LiME file with one more segment. The later copy
// is the one read; each reader reports the overlap and the page whose copies
// differ, and the summaries never give the all-clear over such a dump.
#include "base/byte_order.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/json_export.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "memory/physical_layer.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/test_formats_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::le32;
using tarvelin::test::le64;

constexpr std::uint64_t kPage = 4096;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A byte source made of pieces laid end to end: stretches of an opened file
// and bytes held here. A dump "with one more copy" then costs no copy of
// the dump.
class PiecedSource final : public orvik::MemorySource {
public:
    struct Piece {
        const orvik::MemorySource* file = nullptr; // null: `bytes`
        std::uint64_t offset = 0;                  // in `file`
        std::uint64_t length = 0;                  // of the file stretch
        std::string bytes;
        std::uint64_t size() const { return file != nullptr ? length : bytes.size(); }
    };

    PiecedSource(std::shared_ptr<orvik::MemorySource> file, std::vector<Piece> pieces)
        : file_(std::move(file)), pieces_(std::move(pieces)), name_(file_->name() + " (pieced)")
    {
        for (const Piece& p : pieces_) {
            starts_.push_back(size_);
            size_ += p.size();
        }
    }

    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return name_; }

    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::uint64_t done = 0;
        for (std::size_t i = 0; i < pieces_.size() && done < length; ++i) {
            const Piece& p = pieces_[i];
            const std::uint64_t at = offset + done;
            if (at < starts_[i] || at >= starts_[i] + p.size())
                continue;
            const std::uint64_t into = at - starts_[i];
            const std::uint64_t n = std::min(p.size() - into, length - done);
            if (p.file != nullptr) {
                const std::uint64_t got = p.file->read(p.offset + into, out + done, n);
                done += got;
                if (got < n)
                    return done;
            } else {
                std::memcpy(out + done, p.bytes.data() + into, n);
                done += n;
            }
        }
        return done;
    }

    static Piece file_piece(const orvik::MemorySource& file, std::uint64_t offset, std::uint64_t length)
    {
        return Piece{&file, offset, length, {}};
    }
    static Piece bytes_piece(std::string bytes) { return Piece{nullptr, 0, 0, std::move(bytes)}; }

private:
    std::shared_ptr<orvik::MemorySource> file_;
    std::vector<Piece> pieces_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t size_ = 0;
    std::string name_;
};

std::shared_ptr<orvik::MemorySource> open_file(const fs::path& path)
{
    return orvik::open_file_memory_source(path.string());
}

// One ELF64 program header of type PT_LOAD.
std::string pt_load(std::uint64_t offset, std::uint64_t paddr, std::uint64_t size)
{
    return le32(1) + le32(4) + le64(offset) + le64(paddr) + le64(paddr) + le64(size) + le64(size) + le64(kPage);
}

// The 64-byte header of an x86-64 ELF core with `phnum` program headers at
// `phoff`.
std::string elf_header(std::uint64_t phoff, std::uint16_t phnum)
{
    std::string h(64, '\0');
    std::memcpy(h.data(), "\x7f" "ELF", 4);
    h[4] = 2; // ELF64
    h[5] = 1; // little-endian
    h[6] = 1; // version
    h[16] = 4; // ET_CORE
    h[18] = 62; // x86-64
    h.replace(32, 8, le64(phoff));
    h[52] = 64; // e_ehsize
    h[54] = 56; // e_phentsize
    h.replace(56, 2, tarvelin::test::le16(phnum));
    return h;
}

// More bytes given for a physical address, in a format's own container.
struct Copy {
    std::uint64_t pa = 0;
    std::string bytes;
};

// The guest's own ELF core with one more PT_LOAD appended per copy. The
// program-header table moves to the end of the file, so every original
// segment keeps its offset.
std::unique_ptr<orvik::PhysicalLayer> elf_with_copies(const fs::path& elf_path, const std::vector<Copy>& copies)
{
    auto file = open_file(elf_path);
    std::uint8_t eh[64];
    EXPECT_EQ(file->read(0, eh, sizeof eh), sizeof eh);
    const std::uint64_t phoff = orvik::le64(eh + 32);
    const std::uint16_t phnum = orvik::le16(eh + 56);
    std::string table(std::uint64_t(phnum) * 56, '\0');
    EXPECT_EQ(file->read(phoff, table.data(), table.size()), table.size());
    const std::uint64_t size = file->size();
    std::string added;
    for (const Copy& c : copies) {
        table += pt_load(size + added.size(), c.pa, c.bytes.size());
        added += c.bytes;
    }
    std::vector<PiecedSource::Piece> pieces;
    pieces.push_back(PiecedSource::bytes_piece(
        elf_header(size + added.size(), static_cast<std::uint16_t>(phnum + copies.size()))));
    pieces.push_back(PiecedSource::file_piece(*file, 64, size - 64));
    pieces.push_back(PiecedSource::bytes_piece(added));
    pieces.push_back(PiecedSource::bytes_piece(table));
    return orvik::open_kdump_physical(std::make_unique<PiecedSource>(file, std::move(pieces)));
}

std::unique_ptr<orvik::PhysicalLayer> elf_with_copy(const fs::path& elf_path, std::uint64_t pa, const std::string& page)
{
    return elf_with_copies(elf_path, {{pa, page}});
}

// A raw dump as an ELF core: one PT_LOAD for the whole of it, with `hidden`
// over its bytes at `pa`, then one more PT_LOAD holding `later` at `pa`.
std::unique_ptr<orvik::PhysicalLayer> raw_as_elf_with_copy(const fs::path& raw_path, std::uint64_t pa,
                                                           const std::string& hidden, const std::string& later)
{
    auto file = open_file(raw_path);
    const std::uint64_t size = file->size();
    const std::uint64_t head = 64 + 2 * 56;
    const std::string header = elf_header(64, 2) + pt_load(head, 0, size) + pt_load(head + size, pa, later.size());
    std::vector<PiecedSource::Piece> pieces;
    pieces.push_back(PiecedSource::bytes_piece(header));
    pieces.push_back(PiecedSource::file_piece(*file, 0, pa));
    pieces.push_back(PiecedSource::bytes_piece(hidden));
    pieces.push_back(PiecedSource::file_piece(*file, pa + hidden.size(), size - pa - hidden.size()));
    pieces.push_back(PiecedSource::bytes_piece(later));
    return orvik::open_kdump_physical(std::make_unique<PiecedSource>(file, std::move(pieces)));
}

// The guest's AVML file with one more chunk per copy, one stored frame each.
std::unique_ptr<orvik::PhysicalLayer> avml_with_copies(const fs::path& avml_path, const std::vector<Copy>& copies)
{
    auto file = open_file(avml_path);
    std::vector<PiecedSource::Piece> pieces;
    pieces.push_back(PiecedSource::file_piece(*file, 0, file->size()));
    for (const Copy& c : copies)
        pieces.push_back(PiecedSource::bytes_piece(tarvelin::test::avml_chunk(
            c.pa, c.pa + c.bytes.size(),
            tarvelin::test::stream_identifier() + tarvelin::test::data_frame(c.bytes, false))));
    return orvik::open_avml_physical(std::make_unique<PiecedSource>(file, std::move(pieces)));
}

std::unique_ptr<orvik::PhysicalLayer> avml_with_copy(const fs::path& avml_path, std::uint64_t pa,
                                                     const std::string& page)
{
    return avml_with_copies(avml_path, {{pa, page}});
}

// The guest's LiME file with one more segment per copy.
std::unique_ptr<orvik::PhysicalLayer> lime_with_copies(const fs::path& lime_path, const std::vector<Copy>& copies)
{
    auto file = open_file(lime_path);
    std::vector<PiecedSource::Piece> pieces;
    pieces.push_back(PiecedSource::file_piece(*file, 0, file->size()));
    for (const Copy& c : copies)
        pieces.push_back(
            PiecedSource::bytes_piece(tarvelin::test::lime_header(c.pa, c.pa + c.bytes.size() - 1) + c.bytes));
    return orvik::open_lime_physical(std::make_unique<PiecedSource>(file, std::move(pieces)));
}

std::unique_ptr<orvik::PhysicalLayer> lime_with_copy(const fs::path& lime_path, std::uint64_t pa,
                                                     const std::string& page)
{
    return lime_with_copies(lime_path, {{pa, page}});
}

std::string read_page(const orvik::PhysicalLayer& layer, std::uint64_t pa)
{
    std::string page(kPage, '\0');
    EXPECT_EQ(layer.read(pa, page.data(), kPage), kPage);
    return page;
}

// The system-call entry as a view over `layer` reads it.
const SyscallEntry* syscall_entry(const std::vector<SyscallEntry>& table, std::uint32_t slot)
{
    const auto it = std::find_if(table.begin(), table.end(), [&](const SyscallEntry& e) { return e.nr == slot; });
    return it == table.end() ? nullptr : &*it;
}

} // namespace

// guest-c's hooked system-call page, given once more with the hook taken
// out, in each format: the later copy is read, so the slot reads OK, and
// the overlap is reported with the one page whose copies differ.
TEST(MemoryCopiesCorpus, EachFormatReadsTheLaterCopyAndReportsTheDifferingPage)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json hook = g->planted_item("sys_call_table");
    const std::uint64_t entry = hex_value(hook["entry_phys"]);
    const std::uint64_t page_pa = entry & ~(kPage - 1);
    const auto slot = hook["slot"].get<std::uint32_t>();

    struct Format {
        const char* file;
        std::function<std::unique_ptr<orvik::PhysicalLayer>(const fs::path&, std::uint64_t, const std::string&)>
            with_copy;
    };
    const std::vector<Format> formats = {{"guest-c.elf", elf_with_copy},
                                         {"guest-c.avml", avml_with_copy},
                                         {"guest-c.lime", lime_with_copy}};
    for (const Format& f : formats) {
        SCOPED_TRACE(f.file);
        const fs::path path = g->dir / f.file;
        if (!fs::exists(path)) {
            ADD_FAILURE() << path << " missing beside the raw dump";
            continue;
        }
        // The page as this format holds it, with the planted hook restored.
        const std::string hooked = read_page(*orvik::open_dump(path.string()), page_pa);
        ASSERT_EQ(orvik::le64(reinterpret_cast<const std::uint8_t*>(hooked.data()) + (entry - page_pa)),
                  hex_value(hook["hook"]));
        std::string restored = hooked;
        restored.replace(entry - page_pa, 8, le64(hex_value(hook["original"])));

        const std::unique_ptr<orvik::PhysicalLayer> layer = f.with_copy(path, page_pa, restored);
        const orvik::PhysicalLayer::OverlapReport report = layer->overlaps();
        EXPECT_GE(report.total, 1u);
        EXPECT_EQ(report.differing_pages, 1u);
        EXPECT_EQ(report.not_compared(), 0u);
        const auto differing = std::find_if(report.overlaps.begin(), report.overlaps.end(),
                                            [](const orvik::PhysicalLayer::Overlap& o) { return o.differ; });
        ASSERT_NE(differing, report.overlaps.end());
        const auto first = std::mismatch(hooked.begin(), hooked.end(), restored.begin()).first - hooked.begin();
        EXPECT_EQ(differing->first_difference, page_pa + static_cast<std::uint64_t>(first));
        EXPECT_TRUE(read_page(*layer, page_pa) == restored);

        KernelView view = g->view();
        view.layer = layer.get();
        const std::vector<SyscallEntry> table = check_syscall_table(view);
        const SyscallEntry* e = syscall_entry(table, slot);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->status, kSyscallOk) << e->symbol;
    }
}

// guest-a, clean in the kernel, as an ELF core whose first copy of the
// system-call page carries a hook and whose later copy does not: every check
// reads the clean copy, and yet neither the summary, the snapshot nor the
// triage file gives the all-clear; each names the differing page.
TEST(MemoryCopiesCorpus, ACleanLaterCopyOverAHookedOneIsNoAllClear)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView raw_view = g->view();
    const std::uint64_t table = tarvelin::test::symbol_pa(raw_view, "sys_call_table");
    const std::uint64_t entry = table + 140 * 8;
    const std::uint64_t page_pa = entry & ~(kPage - 1);
    const std::string clean = read_page(*g->layer, page_pa);
    std::string hooked = clean;
    // Into module memory past the last listed module: no module owns it.
    const auto ctx = pointer_audit_ctx(raw_view);
    ASSERT_FALSE(ctx->modules.empty());
    std::uint64_t unowned = 0;
    for (const ModuleSpan& s : ctx->modules)
        unowned = std::max(unowned, (s.end + kPage) & ~(kPage - 1));
    hooked.replace(entry - page_pa, 8, le64(unowned + 0x10));

    const std::unique_ptr<orvik::PhysicalLayer> layer =
        raw_as_elf_with_copy(g->dir / "guest-a.raw", page_pa, hooked, clean);
    EXPECT_EQ(layer->overlaps().differing_pages, 1u);
    KernelView view = g->view();
    view.layer = layer.get();

    SnapshotCounters counters;
    counters.hunt = collect_threat_hunt_tally(view);
    const ThreatHuntTally& t = counters.hunt;
    EXPECT_FALSE(t.kernel_compromise());
    EXPECT_EQ(t.syscall_hooked, 0u);
    const std::string caveat = "the dump holds 1 page(s) in two different copies; the checks read the later one";
    ASSERT_TRUE(t.dump_caveats.contains(kCaveatMemoryCopies));
    EXPECT_EQ(t.dump_caveats.find(kCaveatMemoryCopies)->second, caveat);

    const std::string summary = render_vavuvero_summary(t);
    EXPECT_TRUE(has(summary, "VERDICT: INCOMPLETE — ")) << summary;
    EXPECT_TRUE(has(summary, "memory copies — " + caveat)) << summary;
    const std::string snapshot = render_forensic_snapshot_txt(counters);
    EXPECT_FALSE(has(snapshot, "The box looks clean")) << snapshot;
    EXPECT_TRUE(has(snapshot, "DUMP: " + caveat)) << snapshot;
    EXPECT_EQ(nlohmann::json::parse(render_forensic_snapshot_json(counters))["dump_caveats"]["memory copies"], caveat);
    const std::string triage = render_triage(IndicatorCollection{}, t);
    EXPECT_TRUE(has(triage, "[verdict]\nINCOMPLETE — ")) << triage;

    // The flat exports carry the verdict and the caveat, never a clean row.
    const std::string csv = format_vavuvero_csv(view);
    const std::string header = csv.substr(0, csv.find("\r\n"));
    EXPECT_TRUE(has(header, ",verdict,isf_mismatch,dump_caveats,")) << csv;
    EXPECT_TRUE(has(csv, ",incomplete,,memory copies: " + caveat + ",,\r\n")) << csv;
    const nlohmann::json flat = nlohmann::json::parse(format_vavuvero_json(view));
    ASSERT_TRUE(flat.is_array() && flat.size() == 1) << flat.dump();
    EXPECT_EQ(flat[0]["verdict"], "incomplete");
    EXPECT_EQ(flat[0]["dump_caveats"]["memory copies"], caveat);
    EXPECT_TRUE(flat[0]["isf_mismatch"].is_null());
}

// A differing later copy of a page of guest-c (its hooked system-call page
// restored, or, where an AVML frame begins at that page, the next page),
// given after many one-byte ranges just below it (each holding the dump's
// own byte): the later copy is still compared with the one it hides, in
// every format, so the differing page is counted and the summary carries the
// caveat, whether 15, 16 or a thousand small ranges lie between them.
TEST(MemoryCopiesCorpus, ManySmallRangesBelowALaterCopyDoNotHideTheDifference)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const nlohmann::json hook = g->planted_item("sys_call_table");
    const std::uint64_t entry = hex_value(hook["entry_phys"]);
    const std::uint64_t page_pa = entry & ~(kPage - 1);
    const auto slot = hook["slot"].get<std::uint32_t>();

    struct Format {
        const char* file;
        std::function<std::unique_ptr<orvik::PhysicalLayer>(const fs::path&, const std::vector<Copy>&)> with_copies;
    };
    const std::vector<Format> formats = {{"guest-c.elf", elf_with_copies},
                                         {"guest-c.avml", avml_with_copies},
                                         {"guest-c.lime", lime_with_copies}};
    for (const Format& f : formats) {
        const fs::path path = g->dir / f.file;
        if (!fs::exists(path)) {
            ADD_FAILURE() << path << " missing beside the raw dump";
            continue;
        }
        const std::unique_ptr<orvik::PhysicalLayer> plain = orvik::open_dump(path.string());
        // The later copy must hide a range that begins below the small
        // ones: the hooked page, restored, where no captured range begins
        // there (the ELF and LiME files); else (an AVML frame begins at the
        // hooked page) the next page with one byte changed.
        const auto listed = plain->ranges();
        auto begins_range = [&](std::uint64_t pa) {
            return std::any_of(listed.begin(), listed.end(),
                               [&](const orvik::PhysicalLayer::Range& r) { return r.start == pa; });
        };
        const bool hooked_page = !begins_range(page_pa);
        const std::uint64_t copy_pa = hooked_page ? page_pa : page_pa + kPage;
        ASSERT_FALSE(begins_range(copy_pa)) << "a captured range begins at the copy; pick another page";
        std::string copy = read_page(*plain, copy_pa);
        if (hooked_page)
            copy.replace(entry - page_pa, 8, le64(hex_value(hook["original"])));
        else
            copy[100] = static_cast<char>(copy[100] ^ 0x5a);
        for (const std::uint64_t count : {15u, 16u, 1000u}) {
            SCOPED_TRACE(std::string(f.file) + ", " + std::to_string(count) + " one-byte ranges");
            std::vector<Copy> copies;
            for (std::uint64_t i = count; i > 0; --i) {
                char byte = 0;
                plain->read(copy_pa - i, &byte, 1);
                copies.push_back({copy_pa - i, std::string(1, byte)});
            }
            copies.push_back({copy_pa, copy});
            const std::unique_ptr<orvik::PhysicalLayer> layer = f.with_copies(path, copies);
            const orvik::PhysicalLayer::OverlapReport report = layer->overlaps();
            EXPECT_GE(report.total, count + 1);
            EXPECT_EQ(report.differing_pages, 1u);
            EXPECT_EQ(report.not_compared(), 0u);
            EXPECT_TRUE(read_page(*layer, copy_pa) == copy);

            KernelView view = g->view();
            view.layer = layer.get();
            if (hooked_page) {
                const std::vector<SyscallEntry> table = check_syscall_table(view);
                const SyscallEntry* e = syscall_entry(table, slot);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->status, kSyscallOk) << e->symbol;
            }
            const ThreatHuntTally t = collect_threat_hunt_tally(view);
            ASSERT_TRUE(t.dump_caveats.contains(kCaveatMemoryCopies));
            EXPECT_EQ(t.dump_caveats.find(kCaveatMemoryCopies)->second, memory_copies_caveat(1));
            EXPECT_TRUE(has(render_vavuvero_summary(t), "memory copies — " + memory_copies_caveat(1)));
        }
    }
}
