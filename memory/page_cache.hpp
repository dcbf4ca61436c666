#pragma once
// A bounded, thread-safe LRU cache of whole 4 KiB pages of one user page
// table, for readers that ask for many small windows over the same pages.

#include "memory/paging.hpp"

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orvik::x86_64 {

class UserPageCache {
public:
    struct Page {
        bool present = false;                       // the page is mapped
        std::array<std::uint8_t, kPageSize> data{}; // zero where unmapped or not backed
    };
    using PagePtr = std::shared_ptr<const Page>;

    struct Entry {
        std::list<std::uint64_t>::iterator position; // in the recency list
        PagePtr page;
    };

    // Bytes one cached page counts against the capacity (data + flag).
    static constexpr std::uint64_t kPageCost = kPageSize + 1;
    // Capacity used by the per-process core stream (at most 4,095 pages).
    static constexpr std::uint64_t kCoreStreamCapacity = 16ull * 1024 * 1024;

    explicit UserPageCache(std::uint64_t capacity_bytes = kCoreStreamCapacity);

    UserPageCache(const UserPageCache&) = delete;
    UserPageCache& operator=(const UserPageCache&) = delete;

    // The page holding `va` in `table` (an unaligned address is rounded
    // down to its page), from the cache or freshly read. When two threads miss the
    // same page together, the first insert wins and both get that page.
    PagePtr fetch(const PageTable& table, std::uint64_t va);

    // Like PageTable::read through the cache; returns the count of bytes
    // that came from present (mapped) pages, including mapped bytes the
    // dump does not back (they read as zero).
    std::uint64_t read(const PageTable& table, std::uint64_t va, void* buffer,
                       std::uint64_t length);

    // Cache key of the page holding `va` in the table rooted at `root`.
    // Distinct pages of one root never share a key; one cache serves one
    // page table.
    static std::uint64_t page_key(std::uint64_t va, std::uint64_t root);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t bytes_held() const;
    std::size_t page_count() const;

private:
    // Drops least recently used pages until the cache fits its capacity.
    // The caller holds mutex_.
    void evict_locked();

    std::uint64_t capacity_;
    std::uint64_t bytes_held_ = 0;
    mutable std::mutex mutex_;
    std::list<std::uint64_t> recency_; // front = most recently used
    std::unordered_map<std::uint64_t, Entry> entries_;
};

} // namespace orvik::x86_64
