#include "linux/process/elf_core_stream.hpp"

#include "base/log.hpp"
#include "memory/paging.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kEhdrSize = 64;
constexpr std::uint64_t kPhdrSize = 56;
constexpr std::uint64_t kShdrSize = 64;
constexpr std::uint64_t kAlign = 4096;
// Mapped runs looked at per area; only the last one's end is kept, so the
// bound only limits the walk of a damaged table.
constexpr std::size_t kMaxRunsPerArea = 1 << 16;

void put16(std::vector<std::uint8_t>& out, std::uint64_t at, std::uint16_t value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}
void put32(std::vector<std::uint8_t>& out, std::uint64_t at, std::uint32_t value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t at, std::uint64_t value)
{
    std::memcpy(out.data() + at, &value, sizeof value);
}

} // namespace

ElfCoreStream::ElfCoreStream(const x86_64::PageTable& page_table, Process process, std::vector<Vma> areas)
    : page_table_(page_table), process_(std::move(process)), areas_(std::move(areas))
{
    plan();
}

void ElfCoreStream::plan()
{
    std::vector<const Vma*> selected;
    for (const Vma& area : areas_)
        if ((area.flags & kVmaRead) != 0 && area.end > area.start)
            selected.push_back(&area);
    const std::uint64_t n = selected.size();
    const bool extended = n >= kPnXnum;

    const std::uint64_t phdrs_end = kEhdrSize + kPhdrSize * n;
    const std::uint64_t used = phdrs_end + (extended ? kShdrSize : 0);
    const std::uint64_t header_size = (used + kAlign - 1) / kAlign * kAlign;
    header_.assign(header_size, 0);

    // ELF header.
    header_[0] = 0x7f;
    header_[1] = 'E';
    header_[2] = 'L';
    header_[3] = 'F';
    header_[4] = 2; // 64-bit
    header_[5] = 1; // little-endian
    header_[6] = 1; // version
    put16(header_, 16, 4);                                   // ET_CORE
    put16(header_, 18, 62);                                  // EM_X86_64
    put32(header_, 20, 1);                                   // EV_CURRENT
    put64(header_, 32, kEhdrSize);                           // e_phoff
    put16(header_, 52, static_cast<std::uint16_t>(kEhdrSize)); // e_ehsize
    put16(header_, 54, static_cast<std::uint16_t>(kPhdrSize)); // e_phentsize
    put16(header_, 56, extended ? kPnXnum : static_cast<std::uint16_t>(n));
    if (extended) {
        // One SHT_NULL section header whose sh_info holds the segment count;
        // sh_size holds e_shnum (1) and sh_link e_shstrndx (0).
        put64(header_, 40, phdrs_end);                            // e_shoff
        put16(header_, 58, static_cast<std::uint16_t>(kShdrSize)); // e_shentsize
        put16(header_, 60, 1);                                    // e_shnum
        put64(header_, phdrs_end + 32, 1);                        // sh_size
        put32(header_, phdrs_end + 44, static_cast<std::uint32_t>(n)); // sh_info
    }

    segments_.reserve(n);
    std::uint64_t running = header_size;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Vma& area = *selected[i];
        const std::uint64_t memory_size = area.end - area.start;
        bool cut = false;
        const std::vector<x86_64::PageTable::Run> runs =
            page_table_.mapped_runs(area.start, area.end, kMaxRunsPerArea, &cut);
        walk_cut_ = walk_cut_ || cut;
        // Pages past the last mapped one are in no memory the dump holds.
        const std::uint64_t size = runs.empty() ? 0 : runs.back().start + runs.back().size - area.start;
        const std::uint64_t at = kEhdrSize + kPhdrSize * i;
        std::uint32_t flags = 0;
        if (area.flags & kVmaRead)
            flags |= 4;
        if (area.flags & kVmaWrite)
            flags |= 2;
        if (area.flags & kVmaExec)
            flags |= 1;
        put32(header_, at + 0, 1); // PT_LOAD
        put32(header_, at + 4, flags);
        put64(header_, at + 8, running);
        put64(header_, at + 16, area.start);
        put64(header_, at + 32, size);
        put64(header_, at + 40, memory_size);
        put64(header_, at + 48, kAlign);
        segments_.push_back({running, size, area.start, memory_size});
        running += size;
    }
    total_ = running;
    if (walk_cut_)
        log::warn("proc.dmp of pid {}: a damaged page table cut the walk of its areas; the file may end early",
                  process_.pid);

    log::debug("ElfCoreStream pid={} segs={} hdr={}B total={}B (no upfront read)", process_.pid, n, header_size,
               total_);
}

std::uint64_t ElfCoreStream::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, length);
    if (offset >= total_)
        return 0;
    const std::uint64_t count = std::min(length, total_ - offset);
    std::uint64_t start = offset;
    const std::uint64_t end = offset + count;

    const std::uint64_t header_size = header_.size();
    if (start < header_size) {
        const std::uint64_t piece = std::min(header_size - start, count);
        std::memcpy(out, header_.data() + start, piece);
        start += piece;
        if (start >= end)
            return count;
    }

    // First segment that ends after the window's start.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), start,
                               [](std::uint64_t at, const PlannedSegment& segment) {
                                   return at < segment.file_offset + segment.size;
                               });
    for (; it != segments_.end() && it->file_offset < end; ++it) {
        const std::uint64_t s = std::max(start, it->file_offset);
        const std::uint64_t e = std::min(end, it->file_offset + it->size);
        if (s >= e)
            continue;
        cache_.read(page_table_, it->vaddr + (s - it->file_offset), out + (s - offset), e - s);
    }
    return count;
}

} // namespace orvik::linux
