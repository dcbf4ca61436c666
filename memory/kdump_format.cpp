// Uncompressed ELF64 core dumps such as a kdump vmcore or QEMU's
// dump-guest-memory: PT_LOAD headers map file stretches to
// physical addresses (p_paddr); a PT_NOTE may carry the kernel's VMCOREINFO.
#include "base/byte_order.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "memory/range_map.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>

namespace orvik {
namespace {

constexpr std::uint64_t kEhdrSize = 64;
constexpr std::uint64_t kPhdrSize = 56;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtNote = 4;
// The note area read to look for VMCOREINFO is cut here: real ones are a few
// KiB, and a crafted p_filesz must not make the opener allocate gigabytes.
constexpr std::uint64_t kMaxNoteBytes = 64ull << 20;
// Bytes of overlapping segments compared at opening (a kdump's kernel-text
// segment is some tens of MiB); past this the rest is reported unchecked.
constexpr std::uint64_t kOverlapCompareBytes = 64ull << 20;

std::uint64_t pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t(3); }

// Walks the notes of one PT_NOTE area; returns true and sets `text` when a
// note named exactly "VMCOREINFO" is found.
bool find_vmcoreinfo(const std::vector<std::uint8_t>& area, std::string& text)
{
    std::uint64_t at = 0;
    const std::uint64_t size = area.size();
    while (size - at >= 12) {
        const std::uint64_t namesz = le32(area.data() + at);
        const std::uint64_t descsz = le32(area.data() + at + 4);
        const std::uint64_t name_pad = pad4(namesz);
        const std::uint64_t desc_pad = pad4(descsz);
        // Padded sizes come from 32-bit fields: their sum cannot overflow.
        if (name_pad + desc_pad > size - at - 12)
            return false;
        const std::uint8_t* name = area.data() + at + 12;
        const std::string_view name_text(reinterpret_cast<const char*>(name), namesz == 0 ? 0 : namesz - 1);
        if (name_text == "VMCOREINFO") {
            text.assign(reinterpret_cast<const char*>(name + name_pad), descsz);
            log::info("kdump: VMCOREINFO captured ({} bytes)", descsz);
            return true;
        }
        at += 12 + name_pad + desc_pad;
    }
    return false;
}

// Physical addresses already claimed by kept segments, as disjoint
// stretches start -> end.
class Claimed {
public:
    using Wide = unsigned __int128;

    // How many bytes of [start, start + length) no stretch holds yet; the
    // count stops early at anything above `enough`.
    std::uint64_t unclaimed(std::uint64_t start, std::uint64_t length,
                            std::uint64_t enough = std::numeric_limits<std::uint64_t>::max()) const
    {
        const Wide to = Wide(start) + length;
        Wide cursor = start; // bytes below it are counted
        Wide open = 0;
        auto it = stretches_.upper_bound(start);
        if (it != stretches_.begin())
            --it;
        for (; it != stretches_.end() && Wide(it->first) < to && open <= enough; ++it) {
            if (it->second <= cursor)
                continue;
            if (Wide(it->first) > cursor)
                open += Wide(it->first) - cursor;
            cursor = std::min(it->second, to);
        }
        if (cursor < to)
            open += to - cursor;
        return static_cast<std::uint64_t>(std::min(open, Wide(length)));
    }

    void claim(std::uint64_t start, std::uint64_t length)
    {
        Wide from = start;
        Wide to = from + length;
        auto it = stretches_.upper_bound(start);
        if (it != stretches_.begin() && std::prev(it)->second >= from)
            --it;
        while (it != stretches_.end() && Wide(it->first) <= to) {
            from = std::min(from, Wide(it->first));
            to = std::max(to, it->second);
            it = stretches_.erase(it);
        }
        stretches_.emplace(static_cast<std::uint64_t>(from), to);
    }

private:
    std::map<std::uint64_t, Wide> stretches_;
};

// A PT_LOAD maps only the bytes the file holds: the part of a segment past
// the end of the file is a gap, not a captured range, and a segment that
// starts past the end is dropped. Every file byte backs at most one physical
// byte, so the distinct physical bytes the ranges claim never exceed the
// file's size: once the segments (in file order) have used it up, the rest
// are dropped too. A segment over physical memory another one already
// claims (a kdump's kernel-image segment inside its RAM segment) costs only
// what it adds. Whole-dump scans then cost at most one pass over the file,
// whatever the headers claim.
std::vector<detail::MappedRange> clamp_to_file(std::vector<detail::MappedRange> loads, std::uint64_t file_size,
                                               std::vector<PhysicalLayer::LostRange>& lost)
{
    // Cut stretches listed one by one; more are only counted.
    constexpr std::size_t kMaxLostListed = 4096;
    std::vector<detail::MappedRange> kept;
    kept.reserve(loads.size());
    Claimed claimed;
    std::uint64_t budget = file_size;
    std::uint64_t claimed_past_end = 0;
    std::size_t cut = 0;
    for (auto r : loads) {
        std::uint64_t length = r.where >= file_size ? 0 : std::min(r.length, file_size - r.where);
        length = std::min(length, detail::room_above(r.start));
        if (length != 0 && claimed.unclaimed(r.start, length, budget) > budget)
            length = std::min(length, budget);
        if (length < r.length) {
            ++cut;
            claimed_past_end += r.length - length;
            const std::uint64_t missing = std::min(r.length, detail::room_above(r.start)) - length;
            if (missing != 0 && lost.size() < kMaxLostListed && detail::room_above(r.start) > length)
                lost.push_back({PhysicalLayer::Range{r.start + length, missing},
                                fmt::format("PT_LOAD at file offset {:#x} claims {:#x} bytes; the {:#x}-byte file "
                                            "holds {:#x} of them",
                                            r.where, r.length, file_size, length)});
        }
        if (length == 0)
            continue;
        budget -= std::min(budget, claimed.unclaimed(r.start, length));
        claimed.claim(r.start, length);
        kept.push_back({r.start, length, r.where});
    }
    // Named at every level: memory the dump says it holds is missing.
    if (cut != 0)
        log::error("kdump: {} PT_LOAD segment(s) claim {:#x} bytes more than the {:#x}-byte file holds; "
                   "the missing bytes are treated as not captured (see /sys/mem_ranges.txt)",
                   cut, claimed_past_end, file_size);
    std::sort(lost.begin(), lost.end(), [](const PhysicalLayer::LostRange& a, const PhysicalLayer::LostRange& b) {
        return a.range.start < b.range.start;
    });
    return kept;
}

class KdumpPhysical final : public PhysicalLayer {
public:
    KdumpPhysical(std::unique_ptr<MemorySource> source, std::vector<detail::MappedRange> loads,
                  std::string vmcoreinfo, std::vector<LostRange> lost)
        : source_(std::move(source)), loads_(std::move(loads)), vmcoreinfo_(std::move(vmcoreinfo)),
          source_name_(source_->name()), max_address_(loads_.end()), lost_(std::move(lost))
    {
        overlaps_ = detail::compare_overlaps(
            loads_,
            [this](const detail::MappedRange& r, std::uint64_t into, std::uint8_t* out, std::uint64_t n) {
                try {
                    return into <= std::numeric_limits<std::uint64_t>::max() - r.where &&
                           source_->read(r.where + into, out, n) == n;
                } catch (const std::exception&) {
                    return false; // unreadable: the stretch stays unchecked
                }
            },
            kOverlapCompareBytes);
        detail::log_overlaps("kdump", overlaps_);
    }

    std::uint64_t max_address() const override { return max_address_; }
    const std::string& format_name() const override { return format_name_; }
    const std::string& source_name() const override { return source_name_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        return detail::read_file_mapped(loads_, *source_, address, buffer, length);
    }

    std::vector<Range> ranges() const override
    {
        std::vector<Range> out;
        out.reserve(loads_.ranges().size());
        for (const auto& r : loads_.ranges())
            out.push_back(Range{r.start, r.length});
        return out;
    }

    OverlapReport overlaps() const override { return overlaps_; }
    LostReport lost_ranges() const override { return {lost_, {}, {}}; }

private:
    std::unique_ptr<MemorySource> source_;
    detail::RangeMap loads_; // the LoadRange table, sorted by physical address
    std::string vmcoreinfo_;
    std::string format_name_ = "kdump (ELF64 core)";
    std::string source_name_;
    std::uint64_t max_address_;
    OverlapReport overlaps_;
    std::vector<LostRange> lost_; // claimed by a PT_LOAD, not in the file
};

} // namespace

std::unique_ptr<PhysicalLayer> open_kdump_physical(std::unique_ptr<MemorySource> source)
{
    std::uint8_t eh[kEhdrSize];
    if (source->read(0, eh, kEhdrSize) < kEhdrSize)
        throw_error("kdump: file too small for ELF header");
    if (eh[0] != 0x7F || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F')
        throw_error("kdump: not an ELF file");
    if (eh[4] != 2)
        throw_error("kdump: not ELF64");
    if (eh[5] != 1)
        throw_error("kdump: not little-endian");
    const std::uint16_t e_type = le16(eh + 16);
    if (e_type != 4)
        throw_error("kdump: ELF type is not ET_CORE (got {})", e_type);
    const std::uint16_t e_machine = le16(eh + 18);
    if (e_machine != 62)
        log::warn("kdump: e_machine = {} (expected x86_64 = 62) — proceeding anyway", e_machine);
    const std::uint64_t e_phoff = le64(eh + 32);
    const std::uint16_t e_phentsize = le16(eh + 54);
    const std::uint16_t e_phnum = le16(eh + 56);
    if (e_phoff == 0 || e_phnum == 0)
        throw_error("kdump: ELF has no program headers");
    if (e_phentsize != kPhdrSize)
        throw_error("kdump: unexpected phentsize {} (expected {})", e_phentsize, kPhdrSize);

    // At most 65,535 × 56 bytes (3.5 MiB), whatever the header says.
    const std::uint64_t table_size = std::uint64_t(e_phnum) * kPhdrSize;
    std::vector<std::uint8_t> table(table_size);
    if (source->read(e_phoff, table.data(), table_size) < table_size)
        throw_error("kdump: short read on program headers");

    const std::uint64_t file_size = source->size();
    std::vector<detail::MappedRange> loads;
    std::string vmcoreinfo;
    bool have_vmcoreinfo = false;
    for (std::uint64_t i = 0; i < e_phnum; ++i) {
        const std::uint8_t* ph = table.data() + i * kPhdrSize;
        const std::uint32_t p_type = le32(ph);
        const std::uint64_t p_offset = le64(ph + 8);
        const std::uint64_t p_paddr = le64(ph + 24);
        const std::uint64_t p_filesz = le64(ph + 32);
        if (p_type == kPtLoad) {
            if (p_filesz != 0)
                loads.push_back({p_paddr, p_filesz, p_offset});
        } else if (p_type == kPtNote && !have_vmcoreinfo) {
            if (p_offset >= file_size)
                continue;
            const std::uint64_t want = std::min({p_filesz, file_size - p_offset, kMaxNoteBytes});
            std::vector<std::uint8_t> area(want);
            area.resize(source->read(p_offset, area.data(), want));
            have_vmcoreinfo = find_vmcoreinfo(area, vmcoreinfo);
        }
    }
    if (loads.empty())
        throw_error("kdump: no PT_LOAD segments found");
    std::vector<PhysicalLayer::LostRange> lost;
    loads = clamp_to_file(std::move(loads), file_size, lost);
    if (loads.empty())
        throw_error("kdump: no PT_LOAD segment lies inside the {:#x}-byte file (cut short?)", file_size);
    log::status("Format: kdump (ELF64 core) — {} PT_LOAD ranges, {} PT_NOTE", loads.size(),
                have_vmcoreinfo ? "VMCOREINFO present" : "no VMCOREINFO");
    const std::size_t count = loads.size();
    auto layer = std::make_unique<KdumpPhysical>(std::move(source), std::move(loads), std::move(vmcoreinfo),
                                                 std::move(lost));
    log::info("kdump: {} PT_LOAD ranges, max PA = {:#x}{}", count, layer->max_address(),
              have_vmcoreinfo ? ", VMCOREINFO captured" : "");
    return layer;
}

} // namespace orvik
