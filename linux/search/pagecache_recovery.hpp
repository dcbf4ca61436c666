#pragma once
// Cached file recovery: the bytes of a file rebuilt from the dumped kernel's
// page cache, and how complete they are. The inode's page-cache xarray gives
// the page descriptors; each descriptor's place in the page-descriptor array
// (vmemmap) gives the page's physical address.
//
// Nothing is cached between calls; none of these throws for missing ISF
// data or unreadable memory (errors of the dump file itself pass through).

#include "linux/search/pagecache_inodes.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvik::linux {

struct RecoveredRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct RecoveredFileStats {
    std::uint64_t logical_size = 0;
    std::uint64_t expected_pages = 0;
    std::uint64_t cached_pages = 0;
    std::uint64_t seen_pages = 0;
    std::uint64_t copied_pages = 0;
    std::uint64_t dropped_pages = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t nonzero_bytes = 0;
    std::uint64_t missing_pages = 0;
    std::uint64_t unreadable_pages = 0;
    std::uint64_t vmemmap_base = 0;
    std::uint64_t vmemmap_symbol = 0;
    std::uint64_t folio_base = 0;
    bool checked = false;
    bool missing_truncated = false;
    bool unreadable_truncated = false;
    std::vector<RecoveredRange> missing_ranges;    // at most kMaxRecoveryRanges
    std::vector<RecoveredRange> unreadable_ranges; // at most kMaxRecoveryRanges
};

struct RecoveredFile {
    std::vector<std::uint8_t> data; // logical_size bytes, zero where nothing was copied
    RecoveredFileStats stats;
};

inline constexpr std::uint64_t kMaxRecoveredFileSize = std::uint64_t{1} << 32;
inline constexpr std::size_t kMaxRecoveryRanges = 256;

// min(i_size, 4 GiB), and no more than the dump could hold of it: a size
// beyond the dump's highest physical address is cut to the larger of that
// address and the end of the highest cached page. For size 0, just past the
// highest cached page (capped).
std::uint64_t recover_file_size(const KernelView& view, const CachedInode& inode);

RecoveredFile recover_file_internal(const KernelView& view, const CachedInode& inode, bool materialise, bool check);
RecoveredFile recover_file_with_stats(const KernelView& view, const CachedInode& inode);
std::vector<std::uint8_t> recover_file(const KernelView& view, const CachedInode& inode);
RecoveredFileStats recover_file_stats(const KernelView& view, const CachedInode& inode, bool check);

// Where each cached page of a file lies in the dump, for reading the file a
// window at a time instead of whole: the recovery's choice of base made
// once, no content held.
struct CachedFileMap {
    std::uint64_t logical_size = 0; // recover_file_size
    // (page index, physical address), ascending by index, one per index
    // below the end of file; pages whose descriptor gives no address under
    // the chosen base are left out (they read as zeros).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;
};

CachedFileMap map_cached_file(const KernelView& view, const CachedInode& inode);

// The bytes [offset, offset + length) of the file as recover_file gives
// them (zeros wherever nothing was copied), clamped to its logical size;
// returns how many were placed (0 at or past the end).
std::uint64_t read_cached_file(const KernelView& view, const CachedFileMap& map, std::uint64_t offset,
                               void* buffer, std::uint64_t length);

// True when at least one cached page below the end of file can be copied
// with some candidate base: the best base then copies one too. Stops at the
// first page that copies, so it reads one page for an intact file.
bool recover_any_page(const KernelView& view, const CachedInode& inode);

// One of the nine fixed texts ("unavailable: ...", "partial: ...",
// "checked: cached file content complete").
std::string describe_recovered_file_state(const RecoveredFileStats& stats);

// The condition under which describe_recovered_file_state says "checked:".
bool recovered_file_complete(const RecoveredFileStats& stats);

} // namespace orvik::linux
