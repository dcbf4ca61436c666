#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/memory_source.hpp"

#include <cstdio>
#include <mutex>

namespace orvik {
namespace {

class FileMemorySource final : public MemorySource {
public:
    FileMemorySource(std::FILE* file, std::uint64_t size, std::string name)
        : file_(file), size_(size), name_(std::move(name)) {}
    ~FileMemorySource() override { std::fclose(file_); }

    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return name_; }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents() const override
    {
        return collect_data_extents(fileno(file_), size_);
    }

    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override
    {
        if (offset >= size_)
            return 0;
        std::lock_guard lock(mutex_);
        if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
            throw_error("seek({}) failed in {}", offset, name_);
        const std::uint64_t want = std::min(length, size_ - offset);
        const std::size_t got = std::fread(buffer, 1, want, file_);
        if (got < want && std::ferror(file_)) {
            std::clearerr(file_);
            throw_error("read({},{}) failed in {}", offset, want, name_);
        }
        return got;
    }

private:
    std::FILE* file_;
    std::uint64_t size_;
    std::string name_;
    mutable std::mutex mutex_;
};

} // namespace

std::unique_ptr<MemorySource> open_file_memory_source(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw_error("Cannot open dump file: {}", path);
    std::uint64_t size = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    fseeko(file, 0, SEEK_SET);
    log::debug("Opened dump source '{}' ({} bytes)", path, size);
    return std::make_unique<FileMemorySource>(file, size, path);
}

} // namespace orvik
