#include "linux/search/pagecache_recovery.hpp"

#include "base/log.hpp"
#include "linux/search/pagecache_layout.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr int kMaxXarrayDepth = 16;
constexpr std::uint64_t kXarrayBudget = 1'000'000;
constexpr std::uint64_t kPageDescriptorSize = 64;
constexpr std::uint64_t kFolioOnlyBelow = std::uint64_t{1} << 36; // 64 GiB
constexpr std::uint64_t kFolioAlign = std::uint64_t{1} << 30;

struct CachedPage {
    std::uint64_t index = 0;
    std::uint64_t entry = 0;
};

bool is_internal(std::uint64_t entry) { return (entry & 3) == 2; }

void walk_xarray(const KernelView& view, const PageCacheLayout& layout, std::uint64_t entry, std::uint64_t base,
                 std::vector<CachedPage>& out, int depth, std::uint64_t& budget)
{
    if (entry == 0 || depth > kMaxXarrayDepth)
        return;
    if (budget == 0)
        return;
    --budget;
    if ((entry & 1) != 0)
        return;
    if (is_internal(entry)) {
        const std::uint64_t node = entry & ~std::uint64_t{3};
        std::uint8_t shift = 0;
        std::array<std::uint64_t, 64> slots{};
        if (!kva_read(view, node + layout.xa_node_shift, &shift, 1) ||
            !kva_read(view, node + layout.xa_node_slots, slots.data(), sizeof slots))
            return;
        for (std::uint64_t i = 0; i < 64; ++i)
            if (slots[i] != 0)
                walk_xarray(view, layout, slots[i], base | (i << (shift % 64)), out, depth + 1, budget);
        return;
    }
    out.push_back({base, entry});
}

std::vector<CachedPage> collect_cached_pages(const KernelView& view, const PageCacheLayout& layout,
                                             std::uint64_t inode)
{
    std::vector<CachedPage> out;
    const std::uint64_t head =
        kva_read_u64(view, inode + layout.i_data + layout.as_i_pages + layout.xa_head).value_or(0);
    if (head == 0)
        return out;
    if (!is_internal(head)) {
        if ((head & 1) == 0)
            out.push_back({0, head});
        return out;
    }
    std::uint64_t budget = kXarrayBudget;
    walk_xarray(view, layout, head, 0, out, 0, budget);
    return out;
}

// Just past the highest cached page, capped at 4 GiB; 0 without pages.
std::uint64_t cached_end(const std::vector<CachedPage>& pages)
{
    std::uint64_t top = 0;
    bool any = false;
    for (const CachedPage& p : pages) {
        top = std::max(top, p.index);
        any = true;
    }
    if (!any)
        return 0;
    // (index + 1) pages, capped; an index near 2^64 must not wrap.
    if (top >= kMaxRecoveredFileSize / kPage)
        return kMaxRecoveredFileSize;
    return (top + 1) * kPage;
}

// The dump's highest physical address rounded up to a page: no cached file
// can hold more of its content than the dump holds pages.
std::uint64_t dump_bound(const KernelView& view)
{
    const std::uint64_t top = view.layer != nullptr ? view.layer->max_address() : 0;
    return top >= kMaxRecoveredFileSize ? kMaxRecoveredFileSize : (top + kPage - 1) / kPage * kPage;
}

// Whether an i_size needs the cached pages to be bounded.
bool size_needs_pages(const KernelView& view, const CachedInode& inode)
{
    return inode.size == 0 || std::min(inode.size, kMaxRecoveredFileSize) > dump_bound(view);
}

std::uint64_t size_from(const KernelView& view, const CachedInode& inode, const std::vector<CachedPage>& pages)
{
    if (inode.size == 0)
        return cached_end(pages);
    const std::uint64_t size = std::min(inode.size, kMaxRecoveredFileSize);
    if (size <= dump_bound(view))
        return size;
    return std::min(size, std::max(dump_bound(view), cached_end(pages)));
}

void add_recovery_range(std::vector<RecoveredRange>& list, bool& truncated, std::uint64_t& counter,
                        std::uint64_t offset, std::uint64_t length)
{
    if (length == 0)
        return;
    ++counter;
    if (!list.empty() && list.back().offset + list.back().length == offset) {
        list.back().length += length;
        return;
    }
    if (list.size() >= kMaxRecoveryRanges) {
        truncated = true;
        return;
    }
    list.push_back({offset, length});
}

struct CopyAttempt {
    std::uint64_t base = 0;
    std::string_view label = "none";
    std::unordered_set<std::uint64_t> copied;
    std::unordered_set<std::uint64_t> dropped;
    std::uint64_t copied_bytes = 0;
    std::uint64_t nonzero_bytes = 0;
};

struct BaseCandidate {
    std::uint64_t base;
    std::string_view label;
};

// The bases to try: the kernel variable vmemmap_base, then one derived from
// the lowest cached page descriptor (rounded down to 1 GiB).
std::vector<BaseCandidate> base_candidates(const KernelView& view, const std::vector<CachedPage>& pages,
                                           RecoveredFileStats& stats)
{
    std::uint64_t sym = 0;
    if (const KRead<std::uint64_t> addr = symbol_address(view, "vmemmap_base"))
        sym = kva_read_u64(view, *addr).value_or(0);
    stats.vmemmap_symbol = sym;
    stats.folio_base = 0;
    if (!pages.empty()) {
        std::uint64_t low = pages.front().entry;
        for (const CachedPage& p : pages)
            low = std::min(low, p.entry);
        if (!(sym != 0 && view.layer->max_address() >= kFolioOnlyBelow))
            stats.folio_base = low & ~(kFolioAlign - 1);
    }
    std::vector<BaseCandidate> out;
    if (sym != 0)
        out.push_back({sym, "symbol"});
    if (stats.folio_base != 0 && stats.folio_base != sym)
        out.push_back({stats.folio_base, "folio-derived"});
    return out;
}

// The physical address of the page behind a descriptor, or empty.
std::optional<std::uint64_t> page_address(const KernelView& view, std::uint64_t entry, std::uint64_t base)
{
    if (entry < base)
        return std::nullopt;
    const std::uint64_t pa = ((entry - base) / kPageDescriptorSize) * kPage;
    if (pa >= view.layer->max_address())
        return std::nullopt;
    return pa;
}

std::uint64_t count_nonzero(const std::uint8_t* bytes, std::uint64_t len)
{
    return static_cast<std::uint64_t>(len - std::count(bytes, bytes + len, std::uint8_t{0}));
}

// Copies every cached page below the end of file with `attempt.base`; into
// `data` when given, else into a scratch page.
void copy_pages(const KernelView& view, const std::vector<CachedPage>& pages, std::uint64_t logical_size,
                std::uint64_t expected, CopyAttempt& attempt, std::uint8_t* data)
{
    std::array<std::uint8_t, kPage> scratch{};
    for (const CachedPage& p : pages) {
        if (p.index >= expected)
            continue;
        const std::optional<std::uint64_t> pa = page_address(view, p.entry, attempt.base);
        if (!pa) {
            attempt.dropped.insert(p.index);
            continue;
        }
        const std::uint64_t len = std::min(logical_size - p.index * kPage, kPage);
        std::uint8_t* target = data != nullptr ? data + p.index * kPage : scratch.data();
        if (data == nullptr)
            scratch.fill(0);
        const std::uint64_t got = view.layer->read(*pa, target, len);
        if (got < len) {
            attempt.dropped.insert(p.index);
            continue;
        }
        attempt.copied.insert(p.index);
        attempt.copied_bytes += len;
        attempt.nonzero_bytes += count_nonzero(target, len);
    }
}

bool better(const CopyAttempt& a, const CopyAttempt& b)
{
    if (a.copied.size() != b.copied.size())
        return a.copied.size() > b.copied.size();
    if (a.copied_bytes != b.copied_bytes)
        return a.copied_bytes > b.copied_bytes;
    if (a.nonzero_bytes != b.nonzero_bytes)
        return a.nonzero_bytes > b.nonzero_bytes;
    return a.dropped.size() < b.dropped.size();
}

std::string shown_path(const CachedInode& inode) { return inode.path; }

} // namespace

std::uint64_t recover_file_size(const KernelView& view, const CachedInode& inode)
{
    if (!size_needs_pages(view, inode))
        return std::min(inode.size, kMaxRecoveredFileSize);
    const PageCacheLayout layout = resolve_pagecache_layout(view);
    if (!layout.ok)
        return inode.size != 0 ? std::min(inode.size, dump_bound(view)) : 0;
    return size_from(view, inode, collect_cached_pages(view, layout, inode.inode_va));
}

RecoveredFile recover_file_internal(const KernelView& view, const CachedInode& inode, bool materialise, bool check)
{
    RecoveredFile out;
    RecoveredFileStats& st = out.stats;
    const PageCacheLayout layout = resolve_pagecache_layout(view);
    if (!layout.ok) {
        log::warn("pagecache: ISF lacks required field — {}", layout.missing);
        return out;
    }
    const std::vector<CachedPage> pages = collect_cached_pages(view, layout, inode.inode_va);
    st.logical_size = size_from(view, inode, pages);
    st.checked = check;
    if (st.logical_size == 0)
        return out;
    st.expected_pages = (st.logical_size + kPage - 1) / kPage;
    if (materialise)
        out.data.assign(st.logical_size, 0);
    st.cached_pages = pages.size();
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(pages.size());
    for (const CachedPage& p : pages)
        if (p.index < st.expected_pages)
            seen.insert(p.index);
    st.seen_pages = seen.size();

    const std::vector<BaseCandidate> candidates = base_candidates(view, pages, st);
    auto page_len = [&](std::uint64_t i) { return std::min(st.logical_size - i * kPage, kPage); };
    auto missing_ranges_only = [&] {
        for (std::uint64_t i = 0; i < st.expected_pages; ++i)
            if (seen.count(i) == 0)
                add_recovery_range(st.missing_ranges, st.missing_truncated, st.missing_pages, i * kPage,
                                   page_len(i));
    };

    CopyAttempt best;
    if (!check) {
        st.vmemmap_base = 0;
        missing_ranges_only();
    } else if (candidates.empty()) {
        st.vmemmap_base = 0;
        log::debug("recover_file: no vmemmap_base and no folios — '{}' is zeros", shown_path(inode));
        for (std::uint64_t i = 0; i < st.expected_pages; ++i) {
            if (seen.count(i) == 0) {
                add_recovery_range(st.missing_ranges, st.missing_truncated, st.missing_pages, i * kPage,
                                   page_len(i));
            } else {
                ++st.dropped_pages;
                add_recovery_range(st.unreadable_ranges, st.unreadable_truncated, st.unreadable_pages, i * kPage,
                                   page_len(i));
            }
        }
        return out;
    } else {
        bool first = true;
        for (const BaseCandidate& c : candidates) {
            CopyAttempt attempt;
            attempt.base = c.base;
            attempt.label = c.label;
            copy_pages(view, pages, st.logical_size, st.expected_pages, attempt, nullptr);
            if (first || better(attempt, best))
                best = std::move(attempt);
            first = false;
        }
        st.vmemmap_base = best.base;
        if (st.vmemmap_symbol != 0 && best.base != st.vmemmap_symbol)
            log::debug("recover_file: vmemmap_base symbol={:#x} lost to {} {:#x} for '{}' (copied={} dropped={} "
                       "nonzero={})",
                       st.vmemmap_symbol, best.label, best.base, shown_path(inode), best.copied.size(),
                       best.dropped.size(), best.nonzero_bytes);
        // The final copy, counted afresh.
        CopyAttempt final_copy;
        final_copy.base = best.base;
        final_copy.label = best.label;
        copy_pages(view, pages, st.logical_size, st.expected_pages, final_copy,
                   materialise ? out.data.data() : nullptr);
        st.copied_bytes = final_copy.copied_bytes;
        st.nonzero_bytes = final_copy.nonzero_bytes;
        best = std::move(final_copy);
        for (std::uint64_t i = 0; i < st.expected_pages; ++i) {
            if (seen.count(i) == 0) {
                add_recovery_range(st.missing_ranges, st.missing_truncated, st.missing_pages, i * kPage,
                                   page_len(i));
            } else if (best.copied.count(i) == 0) {
                best.dropped.insert(i);
                add_recovery_range(st.unreadable_ranges, st.unreadable_truncated, st.unreadable_pages, i * kPage,
                                   page_len(i));
            }
        }
    }
    st.copied_pages = best.copied.size();
    st.dropped_pages = best.dropped.size();
    log::debug("recover_file: ino={} pages copied={} dropped={} size={}", inode.ino, st.copied_pages,
               st.dropped_pages, st.logical_size);
    return out;
}

RecoveredFile recover_file_with_stats(const KernelView& view, const CachedInode& inode)
{
    return recover_file_internal(view, inode, true, true);
}

std::vector<std::uint8_t> recover_file(const KernelView& view, const CachedInode& inode)
{
    return recover_file_with_stats(view, inode).data;
}

RecoveredFileStats recover_file_stats(const KernelView& view, const CachedInode& inode, bool check)
{
    return recover_file_internal(view, inode, false, check).stats;
}

bool recover_any_page(const KernelView& view, const CachedInode& inode)
{
    const PageCacheLayout layout = resolve_pagecache_layout(view);
    if (!layout.ok)
        return false;
    const std::vector<CachedPage> pages = collect_cached_pages(view, layout, inode.inode_va);
    const std::uint64_t logical = size_from(view, inode, pages);
    if (logical == 0)
        return false;
    const std::uint64_t expected = (logical + kPage - 1) / kPage;
    RecoveredFileStats scratch_stats;
    std::array<std::uint8_t, kPage> scratch{};
    for (const BaseCandidate& c : base_candidates(view, pages, scratch_stats)) {
        for (const CachedPage& p : pages) {
            if (p.index >= expected)
                continue;
            const std::optional<std::uint64_t> pa = page_address(view, p.entry, c.base);
            if (!pa)
                continue;
            const std::uint64_t len = std::min(logical - p.index * kPage, kPage);
            if (view.layer->read(*pa, scratch.data(), len) >= len)
                return true;
        }
    }
    return false;
}

CachedFileMap map_cached_file(const KernelView& view, const CachedInode& inode)
{
    CachedFileMap map;
    const PageCacheLayout layout = resolve_pagecache_layout(view);
    if (!layout.ok)
        return map;
    const std::vector<CachedPage> pages = collect_cached_pages(view, layout, inode.inode_va);
    map.logical_size = size_from(view, inode, pages);
    if (map.logical_size == 0)
        return map;
    const std::uint64_t expected = (map.logical_size + kPage - 1) / kPage;
    RecoveredFileStats scratch_stats;
    const std::vector<BaseCandidate> candidates = base_candidates(view, pages, scratch_stats);
    if (candidates.empty())
        return map;
    // The recovery's choice of base; with one candidate there is nothing to
    // compare, and no page is read.
    std::uint64_t base = candidates.front().base;
    if (candidates.size() > 1) {
        CopyAttempt best;
        bool first = true;
        for (const BaseCandidate& c : candidates) {
            CopyAttempt attempt;
            attempt.base = c.base;
            attempt.label = c.label;
            copy_pages(view, pages, map.logical_size, expected, attempt, nullptr);
            if (first || better(attempt, best))
                best = std::move(attempt);
            first = false;
        }
        base = best.base;
    }
    map.pages.reserve(pages.size());
    for (const CachedPage& p : pages) {
        if (p.index >= expected)
            continue;
        if (const std::optional<std::uint64_t> pa = page_address(view, p.entry, base))
            map.pages.emplace_back(p.index, *pa);
    }
    // Ascending by index; of repeated indexes (a damaged tree) the last one
    // met wins, as it does when the recovery copies in walk order.
    std::stable_sort(map.pages.begin(), map.pages.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unique;
    unique.reserve(map.pages.size());
    for (const auto& page : map.pages) {
        if (!unique.empty() && unique.back().first == page.first)
            unique.back() = page;
        else
            unique.push_back(page);
    }
    map.pages = std::move(unique);
    map.pages.shrink_to_fit();
    return map;
}

std::uint64_t read_cached_file(const KernelView& view, const CachedFileMap& map, std::uint64_t offset,
                               void* buffer, std::uint64_t length)
{
    if (offset >= map.logical_size || length == 0)
        return 0;
    const std::uint64_t n = std::min(length, map.logical_size - offset);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t end = offset + n;
    auto it = std::lower_bound(map.pages.begin(), map.pages.end(), offset / kPage,
                               [](const auto& page, std::uint64_t index) { return page.first < index; });
    std::uint64_t at = offset;
    for (; at < end && it != map.pages.end(); ++it) {
        const std::uint64_t page_start = it->first * kPage;
        if (page_start >= end)
            break;
        if (page_start > at) {
            std::memset(out + (at - offset), 0, page_start - at);
            at = page_start;
        }
        const std::uint64_t stop = std::min(end, page_start + kPage);
        // The layer zero-fills what the dump does not back.
        view.layer->read(it->second + (at - page_start), out + (at - offset), stop - at);
        at = stop;
    }
    if (at < end)
        std::memset(out + (at - offset), 0, end - at);
    return n;
}

bool recovered_file_complete(const RecoveredFileStats& s)
{
    return s.logical_size != 0 && s.expected_pages != 0 && s.checked && s.missing_pages == 0 &&
           s.unreadable_pages == 0 && s.dropped_pages == 0 && s.copied_pages == s.expected_pages &&
           s.copied_bytes == s.logical_size;
}

std::string describe_recovered_file_state(const RecoveredFileStats& s)
{
    if (s.logical_size == 0)
        return "unavailable: zero-length recovered file";
    if (s.cached_pages == 0)
        return "unavailable: inode metadata recovered, but no cached content pages";
    if (!s.checked) {
        if (s.missing_pages == 0)
            return "partial: cached-page coverage present; physical page readability not checked";
        if (s.unreadable_pages != 0)
            return "partial: missing cached pages and unreadable physical pages";
        return "partial: missing cached pages; sparse zero-filled gaps are synthetic";
    }
    if (s.copied_pages == 0)
        return "unavailable: cached folios were found, but all physical bytes were unreadable";
    if (s.missing_pages != 0 && s.unreadable_pages != 0)
        return "partial: missing cached pages and unreadable physical pages";
    if (s.missing_pages != 0)
        return "partial: missing cached pages; sparse zero-filled gaps are synthetic";
    if (s.unreadable_pages != 0 || s.dropped_pages != 0)
        return "partial: cached pages existed but physical bytes were unreadable";
    if (s.expected_pages != 0 && s.copied_pages == s.expected_pages && s.copied_bytes == s.logical_size)
        return "checked: cached file content complete";
    return "partial: recovered-file coverage could not be proven complete";
}

} // namespace orvik::linux
