#include "base/log.hpp"
#include "memory/memory_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cstring>

namespace orvik {
namespace {

// Reads of at least this many bytes go straight to the file (see read()).
constexpr std::uint64_t kDirectReadMin = 64 * 1024;
// The block cache of small reads: blocks of 4 KiB in 8,192 slots (32 MiB
// at most), each slot one place for the blocks whose number hashes to it.
constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kSlots = 8192;
constexpr std::size_t kLocks = 256;

// The dump file read with pread. Small reads (kernel structures, page
// tables, scattered all over the dump) go through a small cache of 4 KiB
// blocks; large reads (whole-dump scans, bulk copies) go straight to the
// caller's buffer, so the kernel's read-ahead serves sequential scans. A
// read that lies wholly in a hole of a sparse file is answered with zeros
// without asking the file.
//
// The dump is not mapped: a mapped dump keeps every page a read touches,
// and the pages around it (fault-around, whole large folios of the page
// cache), resident in the process, so that resident memory would follow
// the dump's size rather than what is read. The cache bounds it instead.
class BlockCachedSource final : public MemorySource {
public:
    BlockCachedSource(int fd, std::uint64_t size, std::string name)
        : fd_(fd),
          size_(size),
          name_(std::move(name)),
          extents_(collect_data_extents(fd, size)),
          tags_(new std::uint64_t[kSlots]()),
          blocks_(new std::uint8_t[kSlots * kBlock]),
          locks_(new std::mutex[kLocks])
    {
    }
    ~BlockCachedSource() override { ::close(fd_); }

    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return name_; }

    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        if (offset >= size_)
            return 0;
        const std::uint64_t n = std::min(length, size_ - offset);
        if (in_hole(offset, n)) {
            std::memset(buffer, 0, n);
            return n;
        }
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (n >= kDirectReadMin)
            return read_direct(offset, out, n);
        std::uint64_t done = 0;
        while (done < n) {
            const std::uint64_t at = offset + done;
            const std::uint64_t within = at % kBlock;
            const std::uint64_t take = std::min(n - done, kBlock - within);
            const std::uint64_t got = copy_from_block(at / kBlock, within, out + done, take);
            done += got;
            if (got < take)
                break;
        }
        return done;
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const override { return extents_; }

private:
    // Copies `take` bytes from offset `within` of block `number`, reading
    // the block into its slot first when another holds it; the count copied
    // (fewer at the end of the file or when the file system fails).
    std::uint64_t copy_from_block(std::uint64_t number, std::uint64_t within, std::uint8_t* out,
                                  std::uint64_t take) const
    {
        const std::size_t slot = static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> 51) % kSlots;
        std::lock_guard lock(locks_[slot % kLocks]);
        std::uint8_t* block = blocks_.get() + slot * kBlock;
        // A tag is the block number + 1 (0: empty slot).
        if (tags_[slot] != number + 1) {
            tags_[slot] = 0;
            const std::uint64_t start = number * kBlock;
            const std::uint64_t want = std::min(kBlock, size_ - start);
            if (read_direct(start, block, want) != want)
                return 0;
            tags_[slot] = number + 1;
        }
        const std::uint64_t have = std::min(kBlock, size_ - number * kBlock);
        const std::uint64_t n = within < have ? std::min(take, have - within) : 0;
        std::memcpy(out, block + within, n);
        return n;
    }

    // pread until `n` bytes arrived; fewer when the file system fails.
    std::uint64_t read_direct(std::uint64_t offset, std::uint8_t* out, std::uint64_t n) const
    {
        std::uint64_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::uint64_t>(got);
        }
        return done;
    }

    // Whether [offset, offset + n) touches no data extent.
    bool in_hole(std::uint64_t offset, std::uint64_t n) const
    {
        if (extents_.size() == 1 && extents_.front().first == 0 && extents_.front().second == size_)
            return false;
        // The first extent ending after `offset`.
        const auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                                         [](std::uint64_t at, const auto& e) { return at < e.second; });
        return it == extents_.end() || it->first >= offset + n;
    }

    int fd_;
    std::uint64_t size_;
    std::string name_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents_; // fixed when opened
    // The block cache; a slot's tag and bytes are guarded by its lock.
    std::unique_ptr<std::uint64_t[]> tags_;
    std::unique_ptr<std::uint8_t[]> blocks_; // untouched (not resident) until used
    std::unique_ptr<std::mutex[]> locks_;
};

} // namespace

std::unique_ptr<MemorySource> try_open_block_cached_source(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    log::debug("Opened dump source '{}' ({} bytes, block-cached reads)", path, size);
    return std::make_unique<BlockCachedSource>(fd, size, path);
}

} // namespace orvik
