#pragma once
// Printable ASCII strings of one process's user memory, in an order chosen
// for forensic interest: anonymous writable memory (heap, stack, data) and
// anonymous executable memory first, file mappings last.
//
// A string is a run of bytes 0x20-0x7e or TAB; every other byte ends it.
// Areas larger than 256 MiB are skipped and counted; unreadable windows are
// passed over in 4 KiB steps. Each call reads the dump again.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

// One string of a process's memory.
struct StringHit {
    std::uint64_t vma_start = 0; // start of the area in which the string begins
    std::uint64_t hit_va = 0;    // address of its first character
    std::string text;            // at most its first 512 characters
};

struct StringExtractStats {
    std::uint64_t vmas_scanned = 0;
    std::uint64_t oversized_vmas = 0;
    std::uint64_t oversized_bytes = 0;
    std::uint64_t unreadable_skips = 0;
    bool truncated = false; // the hit cap was reached
    VmaWalk areas;          // how the walk of the process's areas went
    bool no_page_table = false; // the areas were listed but the user page table was not found
};

inline constexpr std::uint64_t kStringMaxChars = 512;
inline constexpr std::uint64_t kStringMaxAreaSize = 1ULL << 28;

// The strings of at least `min_len` characters, at most `max_hits` of them
// (0: no cap). `stats`, when given, is zeroed and filled. A process without
// memory, whose areas cannot be listed or whose page table cannot be found
// gives no strings.
std::vector<StringHit> extract_strings(const KernelView& view, const Process& process, std::int32_t min_len,
                                       std::uint64_t max_hits, StringExtractStats* stats);

// strings.txt: every string of at least 6 characters under a header that
// states the counters.
std::string format_proc_strings(const KernelView& view, const Process& process);

} // namespace orvik::linux
