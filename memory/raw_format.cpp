#include "memory/physical_layer.hpp"

#include <cstring>

namespace orvik {
namespace {

// The dump file is physical memory byte for byte from address 0.
class RawPhysical final : public PhysicalLayer {
public:
    explicit RawPhysical(std::unique_ptr<MemorySource> source)
        : source_(std::move(source)), source_name_(source_->name()) {}

    std::uint64_t max_address() const override { return source_->size(); }
    const std::string& format_name() const override { return format_name_; }
    const std::string& source_name() const override { return source_name_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t size = source_->size();
        if (address >= size) {
            std::memset(out, 0, length);
            return 0;
        }
        const std::uint64_t got = source_->read(address, out, std::min(length, size - address));
        std::memset(out + got, 0, length - got);
        return got;
    }

    std::vector<Range> ranges() const override
    {
        if (source_->size() == 0)
            return {};
        return {Range{0, source_->size()}};
    }

    std::vector<Range> stored_ranges() const override
    {
        std::vector<Range> out;
        for (const auto& [start, end] : source_->data_extents())
            out.push_back(Range{start, end - start});
        return out;
    }

private:
    std::unique_ptr<MemorySource> source_;
    std::string format_name_ = "raw";
    std::string source_name_;
};

} // namespace

std::unique_ptr<PhysicalLayer> open_raw_physical(std::unique_ptr<MemorySource> source)
{
    return std::make_unique<RawPhysical>(std::move(source));
}

} // namespace orvik
