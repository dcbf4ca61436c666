#include "memory/page_cache.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::x86_64 {

UserPageCache::UserPageCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

std::uint64_t UserPageCache::page_key(std::uint64_t va, std::uint64_t root)
{
    // Virtual page number (bits 12..47) spread by an odd multiplier, which
    // is a bijection modulo 2^64, then mixed with the root's frame number.
    const std::uint64_t vpn = (va << 16) >> 28;
    return (vpn * 0x9E3779B97F4A7C15ull) ^ (root >> 12);
}

std::uint64_t UserPageCache::bytes_held() const
{
    std::lock_guard lock(mutex_);
    return bytes_held_;
}

std::size_t UserPageCache::page_count() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

UserPageCache::PagePtr UserPageCache::fetch(const PageTable& table, std::uint64_t va)
{
    // The key ignores the offset in the page; so must the data.
    va &= ~(kPageSize - 1);
    const std::uint64_t key = page_key(va, table.root);
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            recency_.splice(recency_.begin(), recency_, it->second.position);
            return it->second.page;
        }
    }

    // Miss: walk and read without the lock.
    auto page = std::make_shared<Page>();
    if (table.translate(va)) {
        page->present = true;
        table.read(va, page->data.data(), page->data.size());
    }

    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        // Another thread inserted it meanwhile: its page wins.
        recency_.splice(recency_.begin(), recency_, it->second.position);
        return it->second.page;
    }
    recency_.push_front(key);
    entries_.emplace(key, Entry{recency_.begin(), page});
    bytes_held_ += kPageCost;
    evict_locked();
    return page;
}

void UserPageCache::evict_locked()
{
    while (bytes_held_ > capacity_ && !recency_.empty()) {
        const std::uint64_t key = recency_.back();
        recency_.pop_back();
        if (entries_.erase(key) != 0)
            bytes_held_ -= kPageCost;
    }
}

std::uint64_t UserPageCache::read(const PageTable& table, std::uint64_t va, void* buffer,
                                  std::uint64_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (length == 0)
        return 0;
    std::memset(out, 0, length);

    std::uint64_t total = 0;
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t addr = va + done;
        const std::uint64_t in_page = addr & (kPageSize - 1);
        const std::uint64_t piece = std::min(kPageSize - in_page, length - done);
        const PagePtr page = fetch(table, addr & ~(kPageSize - 1));
        if (page->present) {
            std::memcpy(out + done, page->data.data() + in_page, piece);
            total += piece;
        }
        done += piece;
    }
    return total;
}

} // namespace orvik::x86_64
