#include "base/log.hpp"
#include "memory/memory_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orvik {
namespace {

// The dump mapped read-only: reads are plain copies, with no lock and no
// stdio buffer in between.
class MmapMemorySource final : public MemorySource {
public:
    MmapMemorySource(const std::uint8_t* base, std::uint64_t size, std::string name)
        : base_(base), size_(size), name_(std::move(name)) {}
    ~MmapMemorySource() override
    {
        if (size_ != 0)
            munmap(const_cast<std::uint8_t*>(base_), size_);
    }

    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return name_; }

    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        if (offset >= size_)
            return 0;
        const std::uint64_t n = std::min(length, size_ - offset);
        std::memcpy(buffer, base_ + offset, n);
        return n;
    }

private:
    const std::uint8_t* base_;
    std::uint64_t size_;
    std::string name_;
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
    ::close(fd);
    if (base == MAP_FAILED)
        return nullptr;
    log::debug("Opened dump source '{}' ({} bytes, mapped)", path, size);
    return std::make_unique<MmapMemorySource>(static_cast<const std::uint8_t*>(base), size, path);
}

} // namespace orvik
