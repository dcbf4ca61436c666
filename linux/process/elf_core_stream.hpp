#pragma once
// A process's readable user memory shown as an ELF64 core file (proc.dmp),
// planned from the area list alone and read on demand through the process's
// page table and a private cache of user pages.
//
// Layout: the ELF header, one PT_LOAD program header per readable area (in
// area order), zero fill up to the next 4 KiB boundary (H), then the areas'
// bytes one after another. No notes. An area's bytes in the file (p_filesz)
// end with its last page the page table maps into the dump; the rest of the
// area (p_memsz) is not in the file, so an area list stretched by damage
// cannot make the file larger than the memory its page table maps. With 65,535 or more segments the
// header's e_phnum holds PN_XNUM (0xffff) and the true count sits in sh_info
// of a single section header placed right after the program headers (ELF
// extended numbering); H then also covers that header.

#include "base/stream_reader.hpp"
#include "linux/process/vma.hpp"
#include "memory/page_cache.hpp"
#include "symbols/process_list.hpp"

#include <cstdint>
#include <vector>

namespace orvik::x86_64 {
struct PageTable;
}

namespace orvik::linux {

class ElfCoreStream : public StreamReader {
public:
    struct PlannedSegment {
        std::uint64_t file_offset = 0; // where the segment's bytes start in the file
        std::uint64_t size = 0;
        std::uint64_t vaddr = 0;       // user address of its first byte
        std::uint64_t memory_size = 0; // the whole area (p_memsz); size is its part in the file
    };

    // e_phnum value that announces extended numbering.
    static constexpr std::uint16_t kPnXnum = 0xffff;

    // The page table is not owned and must outlive the stream.
    ElfCoreStream(const x86_64::PageTable& page_table, Process process, std::vector<Vma> areas);

    std::uint64_t size() const override { return total_; }
    // Delivers min(length, size() - offset) bytes (0 at or past the end);
    // the buffer always holds `length` bytes afterwards, zero where nothing
    // was delivered or memory is not mapped or not captured. Safe to call
    // from several threads at once.
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    // Size of the header region (ELF header, program headers, zero fill).
    std::uint64_t header_size() const { return header_.size(); }
    const std::vector<PlannedSegment>& segments() const { return segments_; }
    const Process& process() const { return process_; }
    // Whether a page-table walk stopped early (damage); the file may then
    // end before the last mapped page of an area.
    bool walk_cut() const { return walk_cut_; }

private:
    void plan();

    const x86_64::PageTable& page_table_;
    Process process_;
    std::vector<Vma> areas_;
    std::vector<std::uint8_t> header_;
    std::vector<PlannedSegment> segments_;
    std::uint64_t total_ = 0;
    bool walk_cut_ = false;
    x86_64::UserPageCache cache_{x86_64::UserPageCache::kCoreStreamCapacity};
};

} // namespace orvik::linux
