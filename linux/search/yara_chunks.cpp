#include "linux/search/yara_chunks.hpp"

#include <algorithm>

namespace orvik::linux {

YaraAreaChunks::YaraAreaChunks(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end)
    : table_(table), start_(start), size_(end > start ? end - start : 0)
{
}

std::optional<YaraChunk> YaraAreaChunks::next(std::uint8_t* buffer)
{
    const std::uint64_t end = start_ + size_;
    while (offset_ < size_) {
        const std::uint64_t va = start_ + offset_;
        const std::uint64_t remaining = size_ - offset_;
        const std::uint64_t want = std::min(remaining, kYaraChunk);
        // No page between the last look-up and the mapped page it found is
        // mapped, so the answer holds until the reads pass that page.
        if (!mapped_ || *mapped_ < (va & ~(x86_64::kPageSize - 1)))
            mapped_ = table_.next_mapped(va, end);
        if (*mapped_ >= va + want) {
            // The read here, and at each 4 KiB step after it, finds nothing
            // until its 64 KiB reach the mapped page (or the area ends).
            if (*mapped_ >= end) {
                offset_ = size_;
                break;
            }
            // Here want is a whole chunk (a shorter one would reach the end),
            // so this is the least number of steps whose read reaches it.
            offset_ += ((*mapped_ - va - kYaraChunk) / kYaraSkipStep + 1) * kYaraSkipStep;
            continue;
        }
        // The pages before the mapped one are not mapped: they read as zeros
        // without being looked up again.
        const std::uint64_t unmapped = *mapped_ > va ? *mapped_ - va : 0;
        std::fill(buffer, buffer + unmapped, std::uint8_t{0});
        const std::uint64_t len = std::min(table_.read(va + unmapped, buffer + unmapped, want - unmapped), want);
        if (len == 0) {
            // Mapped, but to nothing the dump holds.
            offset_ += std::min(remaining, kYaraSkipStep);
            continue;
        }
        const YaraChunk chunk{offset_, len};
        offset_ += len;
        return chunk;
    }
    return std::nullopt;
}

} // namespace orvik::linux
