#include "base/log.hpp"
#include "memory/memory_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvik {
namespace {

// Reads of at least this many bytes bypass the mapping (see read()).
constexpr std::uint64_t kCopyThroughMapMax = 64 * 1024;

// The dump mapped read-only: small reads are plain copies, with no lock
// and no stdio buffer in between. Large reads (whole-dump scans, bulk
// copies) go through pread instead: every page a copy from the mapping
// touches stays mapped into the process, so a scan over the whole dump
// would leave the process as large as the dump. For the same reason a read
// that lies wholly in a hole of a sparse file is answered with zeros
// without touching the mapping (a fault there maps, and reads around,
// pages of zeros).
class MmapMemorySource final : public MemorySource {
public:
    MmapMemorySource(int fd, const std::uint8_t* base, std::uint64_t size, std::string name)
        : fd_(fd), base_(base), size_(size), name_(std::move(name)), extents_(collect_data_extents(fd, size)) {}
    ~MmapMemorySource() override
    {
        if (size_ != 0)
            munmap(const_cast<std::uint8_t*>(base_), size_);
        ::close(fd_);
    }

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
        if (n >= kCopyThroughMapMax) {
            if (const auto got = read_direct(offset, static_cast<std::uint8_t*>(buffer), n); got == n)
                return n;
        }
        std::memcpy(buffer, base_ + offset, n);
        return n;
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const override { return extents_; }

private:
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
    const std::uint8_t* base_;
    std::uint64_t size_;
    std::string name_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents_; // fixed when opened
};

} // namespace

std::unique_ptr<MemorySource> try_open_mmap_memory_source(const std::string& path)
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
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    log::debug("Opened dump source '{}' ({} bytes, mapped)", path, size);
    return std::make_unique<MmapMemorySource>(fd, static_cast<const std::uint8_t*>(base), size, path);
}

} // namespace orvik
