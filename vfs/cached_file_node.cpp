#include "vfs/cached_file_node.hpp"

#include "vfs/engine.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::vfs {

CachedFileMaps::CachedFileMaps(std::size_t max_pages, std::size_t max_files)
    : max_pages_(max_pages), max_files_(std::max<std::size_t>(max_files, 1))
{
}

std::shared_ptr<const linux::CachedFileMap> CachedFileMaps::get(std::uint64_t key,
                                                                const std::function<linux::CachedFileMap()>& make)
{
    {
        std::lock_guard lock(mutex_);
        for (auto it = recent_.begin(); it != recent_.end(); ++it) {
            if (it->first == key) {
                recent_.splice(recent_.begin(), recent_, it);
                return recent_.front().second;
            }
        }
    }
    // Made without the lock: other files are read meanwhile.
    auto made = std::make_shared<const linux::CachedFileMap>(make());
    std::lock_guard lock(mutex_);
    for (const Entry& e : recent_)
        if (e.first == key)
            return e.second; // made twice at once: the first one kept stays
    recent_.emplace_front(key, made);
    pages_ += made->pages.size();
    // The newest map always stays, however large.
    while (recent_.size() > 1 && (recent_.size() > max_files_ || pages_ > max_pages_)) {
        pages_ -= recent_.back().second->pages.size();
        recent_.pop_back();
    }
    return made;
}

std::size_t CachedFileMaps::kept_files() const
{
    std::lock_guard lock(mutex_);
    return recent_.size();
}

std::size_t CachedFileMaps::kept_pages() const
{
    std::lock_guard lock(mutex_);
    return pages_;
}

CachedFileNode::CachedFileNode(std::string name, const Engine& engine, linux::CachedInode inode,
                               std::shared_ptr<CachedFileMaps> maps, std::function<Bytes()> unavailable,
                               FileCost cost)
    : Node(std::move(name), NodeKind::File, cost),
      engine_(engine),
      inode_(std::move(inode)),
      maps_(std::move(maps)),
      unavailable_(std::move(unavailable))
{
}

void CachedFileNode::settle()
{
    std::lock_guard lock(mutex_);
    if (settled_)
        return;
    const linux::KernelView view = engine_.view();
    if (inode_.size != 0 && !linux::recover_any_page(view, inode_)) {
        text_ = unavailable_();
        text_only_ = true;
        size_ = text_.size();
    } else {
        size_ = linux::recover_file_size(view, inode_);
    }
    unavailable_ = nullptr;
    settled_ = true;
}

std::uint64_t CachedFileNode::size()
{
    settle();
    return size_;
}

DataExtents CachedFileNode::data_extents()
{
    settle();
    if (text_only_)
        return std::nullopt;
    constexpr std::uint64_t kPage = 4096;
    const std::shared_ptr<const linux::CachedFileMap> map =
        maps_->get(inode_.inode_va, [this] { return linux::map_cached_file(engine_.view(), inode_); });
    std::vector<DataExtent> out;
    for (const auto& page : map->pages) {
        // Ascending by index: the first page at or past the end ends the
        // walk (compared by index first, so index * kPage cannot wrap).
        const std::uint64_t index = page.first;
        if (index > size_ / kPage || index * kPage >= size_)
            break;
        const std::uint64_t offset = index * kPage;
        const std::uint64_t length = std::min(kPage, size_ - offset);
        if (!out.empty() && out.back().offset + out.back().length == offset)
            out.back().length += length;
        else
            out.push_back({offset, length});
    }
    return out;
}

std::uint64_t CachedFileNode::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    settle();
    if (offset >= size_)
        return 0;
    const std::uint64_t n = std::min(length, size_ - offset);
    if (text_only_) {
        std::memcpy(buffer, text_.data() + offset, n);
        return n;
    }
    const std::shared_ptr<const linux::CachedFileMap> map =
        maps_->get(inode_.inode_va, [this] { return linux::map_cached_file(engine_.view(), inode_); });
    // The map's size is the one settle() found unless the dump changed
    // under us; never read past either.
    const std::uint64_t got = linux::read_cached_file(engine_.view(), *map, offset, buffer, n);
    if (got < n)
        std::memset(static_cast<std::uint8_t*>(buffer) + got, 0, n - got);
    return n;
}

} // namespace orvik::vfs
