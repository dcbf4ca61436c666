#pragma once
// The chunks the YARA scan reads from one memory area of a process, through
// the process's page table.
//
// A chunk is read at the area's start and then right after the previous
// one: up to 64 KiB are read, and the chunk is the first len bytes of them,
// len being the number of bytes the dump supplied (pages that are absent
// read as zeros). A read that supplies nothing moves on by one 4 KiB step.
// So chunk borders lie every 64 KiB from the area's start, shifted where a
// chunk had absent pages.
//
// Where no page of the next read is mapped, the walk goes straight to the
// first read that reaches a mapped page, passing over absent page tables a
// whole table's span at a time: the chunks and their bytes are those of the
// step-by-step walk, but the cost follows the pages that are present, not
// the size of the area.

#include "memory/paging.hpp"

#include <cstdint>
#include <optional>

namespace orvik::linux {

inline constexpr std::uint64_t kYaraChunk = 0x10000;
inline constexpr std::uint64_t kYaraSkipStep = 4096;

// One chunk: its offset from the area's start and its length.
struct YaraChunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The chunks of [start, end), in order.
//
//   YaraAreaChunks chunks(table, area.start, area.end);
//   while (auto chunk = chunks.next(buffer.data())) ...
class YaraAreaChunks {
public:
    YaraAreaChunks(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end);
    // The next chunk, its bytes in buffer[0, length) (the buffer holds
    // kYaraChunk bytes); empty after the last one.
    std::optional<YaraChunk> next(std::uint8_t* buffer);
    // Offset from the area's start of the next read.
    std::uint64_t offset() const { return offset_; }

private:
    const x86_64::PageTable& table_;
    std::uint64_t start_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    // The first mapped page at or after the page of the last look-up (the
    // area's end when none), valid while the reads stay at or before it.
    std::optional<std::uint64_t> mapped_;
};

} // namespace orvik::linux
