#include "base/heap_tuning.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace orvik {

namespace {

// Address space only: pages are backed when first written, and glibc hands
// the untouched rest back when the heap's top is trimmed.
constexpr std::size_t kHeapReserve = std::size_t{256} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// glibc's own top pad.
constexpr int kDefaultTopPad = 128 * 1024;

} // namespace

void prefer_huge_pages_for_main_heap()
{
    if (const char* off = std::getenv("ORVIK_NO_HUGE_HEAP"); off != nullptr && *off != '\0')
        return;
    // The next growth of the heap takes the whole reserve at once, so that
    // one mapping holds what start-up allocates; advice given to it now
    // covers those later allocations too.
    if (mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve)) == 0)
        return;
    // Blocks below the mmap threshold come from the heap; a few of them
    // exhaust whatever top the heap had and make it grow by the reserve.
    constexpr std::size_t kBlock = 96 * 1024;
    constexpr int kMaxBlocks = 8;
    void* blocks[kMaxBlocks] = {};
    const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
    std::uintptr_t begin = 0;
    int used = 0;
    for (; used < kMaxBlocks; ++used) {
        blocks[used] = std::malloc(kBlock);
        if (blocks[used] == nullptr)
            break;
        if (reinterpret_cast<std::uintptr_t>(sbrk(0)) - before >= kHeapReserve) {
            begin = reinterpret_cast<std::uintptr_t>(blocks[used]);
            ++used;
            break;
        }
    }
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    for (int i = 0; i < used; ++i)
        std::free(blocks[i]);
    if (begin == 0 || end == static_cast<std::uintptr_t>(-1) || end <= begin)
        return;
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    if (first < end)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void settle_main_heap_after_startup()
{
    if (const char* off = std::getenv("ORVIK_NO_HUGE_HEAP"); off != nullptr && *off != '\0')
        return;
    mallopt(M_TOP_PAD, kDefaultTopPad);
}

} // namespace orvik

namespace orvik {

void reuse_request_buffers(std::size_t largest)
{
    // Setting either value turns glibc's own adaptive threshold off (the
    // start-up tuning already did); both are set so that a freed buffer is
    // neither unmapped nor trimmed off the heap's top at once.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest + 64 * 1024));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * largest + 128 * 1024));
}

} // namespace orvik
