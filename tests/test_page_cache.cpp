// The LRU cache of user pages in front of a page table.

#include "memory/page_cache.hpp"
#include "tests/support/fake_page_tables.hpp"
#include "tests/support/fake_physical.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using orvik::x86_64::PageTable;
using orvik::x86_64::UserPageCache;
using tarvelin::test::FakePageTables;
using tarvelin::test::FakePhysical;

namespace {

constexpr std::uint64_t kRoot = 0x1000;
constexpr std::uint64_t kUserBase = 0x0000000000400000;

// A process-like table: `pages` consecutive 4 KiB pages from kUserBase,
// page i backed by a frame filled with the byte (i & 0xFF).
struct UserSpace {
    explicit UserSpace(std::uint64_t pages) : mem(0x100000 + pages * 0x1000 + 0x400000)
    {
        FakePageTables tables(mem, kRoot, 0x2000);
        for (std::uint64_t i = 0; i < pages; ++i) {
            const std::uint64_t frame = 0x100000 + i * 0x1000;
            tables.map_4k(kUserBase + i * 0x1000, frame);
            mem.fill(frame, static_cast<std::uint8_t>(i), 0x1000);
        }
        table = PageTable{&mem, kRoot};
    }
    FakePhysical mem;
    PageTable table;
};

std::uint64_t page_va(std::uint64_t i) { return kUserBase + i * 0x1000; }

TEST(UserPageCacheKey, CombinesThePageNumberAndTheRoot)
{
    // vpn 1 times the constant, XOR (root >> 12) = 5.
    EXPECT_EQ(UserPageCache::page_key(0x1000, 0x5000), 0x9E3779B97F4A7C15ull ^ 5);
    EXPECT_EQ(UserPageCache::page_key(0x0, 0x0), 0u);
    // The offset in the page and the bits above 47 do not take part.
    EXPECT_EQ(UserPageCache::page_key(0x7f12345678ff, 0x9000),
              UserPageCache::page_key(0xffff7f1234567000, 0x9000));
    // Distinct pages of one root get distinct keys.
    std::set<std::uint64_t> keys;
    for (std::uint64_t vpn : {0ull, 1ull, 2ull, 0x7FFFFFFFFull, 0xFFFFFFFFFull, 0x123456789ull})
        keys.insert(UserPageCache::page_key(vpn << 12, 0xABC000));
    EXPECT_EQ(keys.size(), 6u);
}

TEST(UserPageCache, SamePageTwiceIsOneSharedPageAndOneDumpRead)
{
    UserSpace space(4);
    UserPageCache cache;
    const auto first = cache.fetch(space.table, page_va(2));
    const std::uint64_t reads = space.mem.reads();
    const auto second = cache.fetch(space.table, page_va(2));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(space.mem.reads(), reads);
    EXPECT_TRUE(first->present);
    EXPECT_EQ(first->data[0], 2);
    EXPECT_EQ(first->data[4095], 2);
    EXPECT_EQ(cache.page_count(), 1u);
    EXPECT_EQ(cache.bytes_held(), UserPageCache::kPageCost);

    // An address inside the page finds the same page, never a shifted copy.
    UserPageCache fresh;
    const auto inner = fresh.fetch(space.table, page_va(2) + 0x800);
    EXPECT_EQ(inner->data[4095], 2);
    EXPECT_EQ(fresh.fetch(space.table, page_va(2)).get(), inner.get());
}

TEST(UserPageCache, EvictsTheLeastRecentlyUsedPageAtCapacity)
{
    // The core-stream capacity holds 4,095 pages of 4,097 bytes.
    {
        UserSpace space(4096);
        UserPageCache cache(UserPageCache::kCoreStreamCapacity);
        for (std::uint64_t i = 0; i < 4096; ++i)
            cache.fetch(space.table, page_va(i));
        EXPECT_EQ(cache.page_count(), 4095u);
        EXPECT_LE(cache.bytes_held(), cache.capacity());

        // Page 0 was dropped (fetching it reads the dump again); page 1 is held.
        std::uint64_t reads = space.mem.reads();
        cache.fetch(space.table, page_va(4095));
        EXPECT_EQ(space.mem.reads(), reads) << "most recent page was evicted";
        cache.fetch(space.table, page_va(0));
        EXPECT_GT(space.mem.reads(), reads) << "least recent page was kept";
    }

    // A hit refreshes a page's place in the recency order.
    {
        UserSpace space(4);
        UserPageCache cache(3 * UserPageCache::kPageCost);
        const auto held = cache.fetch(space.table, page_va(0));
        cache.fetch(space.table, page_va(1));
        cache.fetch(space.table, page_va(2));
        cache.fetch(space.table, page_va(0)); // 1 is now the oldest
        cache.fetch(space.table, page_va(3)); // evicts 1
        EXPECT_EQ(cache.page_count(), 3u);

        std::uint64_t reads = space.mem.reads();
        cache.fetch(space.table, page_va(0));
        EXPECT_EQ(space.mem.reads(), reads);
        cache.fetch(space.table, page_va(1));
        EXPECT_GT(space.mem.reads(), reads);

        // An evicted page stays valid for whoever still holds it.
        UserPageCache tiny(0);
        const auto page = tiny.fetch(space.table, page_va(3));
        EXPECT_EQ(tiny.page_count(), 0u);
        EXPECT_EQ(page->data[100], 3);
        EXPECT_EQ(held->data[100], 0);
    }
}

TEST(UserPageCache, ReadCountsMappedBytesEvenWhenTheDumpLacksThem)
{
    // Pages 0, 1 and 3 mapped to frames filled with their number, page 2
    // unmapped, page 4 mapped to a frame beyond the dump.
    FakePhysical mem(0x200000);
    FakePageTables tables(mem, kRoot, 0x2000);
    for (std::uint64_t i : {0ull, 1ull, 3ull}) {
        tables.map_4k(page_va(i), 0x100000 + i * 0x1000);
        mem.fill(0x100000 + i * 0x1000, static_cast<std::uint8_t>(i), 0x1000);
    }
    tables.map_4k(page_va(4), 0x7ffff000000);
    const PageTable table{&mem, kRoot};
    UserPageCache cache;

    std::vector<std::uint8_t> buffer(10000, 0xEE);
    const std::uint64_t start = page_va(1) - 100;
    EXPECT_EQ(cache.read(table, start, buffer.data(), buffer.size()), 10000u - 4096u);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint64_t page = (0x1000 - 100 + i) >> 12;
        ASSERT_EQ(buffer[i], page == 2 ? 0 : page) << "byte " << i;
    }

    // Mapped beyond the dump: present, zero, counted here but not by the table.
    std::vector<std::uint8_t> page(4096, 0xEE);
    EXPECT_EQ(cache.read(table, page_va(4), page.data(), page.size()), 4096u);
    EXPECT_EQ(page, std::vector<std::uint8_t>(4096, 0));
    EXPECT_TRUE(cache.fetch(table, page_va(4))->present);
    EXPECT_EQ(table.read(page_va(4), page.data(), page.size()), 0u);
    EXPECT_FALSE(cache.fetch(table, page_va(2))->present);

    std::uint8_t untouched = 0xEE;
    EXPECT_EQ(cache.read(table, page_va(0), &untouched, 0), 0u);
    EXPECT_EQ(untouched, 0xEE);
}

// Holds every read of one physical frame until `parties` threads are
// inside it, so that concurrent misses of one page really overlap.
class GatedPhysical : public FakePhysical {
public:
    GatedPhysical(std::uint64_t size, std::uint64_t gated_frame, int parties)
        : FakePhysical(size), gated_(gated_frame), parties_(parties) {}

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        if (address == gated_) {
            std::unique_lock lock(mutex_);
            ++arrived_;
            ++frame_reads_;
            cv_.notify_all();
            // Bounded wait: a cache that serialised misses would only make
            // the frame_reads_ check below fail, never hang the test.
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= parties_; });
        }
        return FakePhysical::read(address, buffer, length);
    }

    int frame_reads() const
    {
        std::lock_guard lock(mutex_);
        return frame_reads_;
    }

private:
    std::uint64_t gated_;
    int parties_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable int arrived_ = 0;
    mutable int frame_reads_ = 0;
};

TEST(UserPageCache, ConcurrentMissesOfOnePageAgreeOnTheFirstInsert)
{
    constexpr int kThreads = 4;
    GatedPhysical mem(0x400000, 0x200000, kThreads);
    FakePageTables tables(mem, kRoot, 0x2000);
    tables.map_4k(kUserBase, 0x200000);
    mem.fill(0x200000, 0x77, 0x1000);
    const PageTable table{&mem, kRoot};
    UserPageCache cache;

    std::vector<UserPageCache::PagePtr> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { got[i] = cache.fetch(table, kUserBase); });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(mem.frame_reads(), kThreads) << "misses must read outside the lock";
    for (int i = 1; i < kThreads; ++i)
        EXPECT_EQ(got[i].get(), got[0].get()) << "thread " << i;
    EXPECT_EQ(got[0]->data[123], 0x77);
    EXPECT_EQ(cache.page_count(), 1u);
    EXPECT_EQ(cache.bytes_held(), UserPageCache::kPageCost);
}

TEST(UserPageCache, ManyReadersOverASmallCacheSeeCorrectBytes)
{
    UserSpace space(64);
    UserPageCache cache(8 * UserPageCache::kPageCost);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            std::vector<std::uint8_t> buffer(300);
            for (int i = 0; i < 2000; ++i) {
                const std::uint64_t offset = random() % (64 * 0x1000 - buffer.size());
                if (cache.read(space.table, kUserBase + offset, buffer.data(), buffer.size()) !=
                    buffer.size())
                    ++wrong;
                for (std::size_t k = 0; k < buffer.size(); ++k)
                    if (buffer[k] != static_cast<std::uint8_t>((offset + k) >> 12))
                        ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.bytes_held(), cache.capacity());
    EXPECT_LE(cache.page_count(), 8u);
}

} // namespace
