#pragma once
// Files of the page-cache trees (/fs, /files) served from the dumped page
// cache a window at a time: the file's page map (which physical page holds
// each cached page of the file) is made on first read and kept in a small
// cache shared by the tree; the bytes themselves are never held. Sizing a
// file reads at most the pages it takes to learn that one page copies.

#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_recovery.hpp"
#include "vfs/vfs.hpp"

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The page maps of the files read last, bounded by their total count of
// pages and by the number of files. Safe to use from several threads.
class CachedFileMaps {
public:
    // 2^20 pages (16 MiB of map) hold the largest map one walk can make.
    static constexpr std::size_t kDefaultMaxPages = std::size_t{1} << 20;
    static constexpr std::size_t kDefaultMaxFiles = 32;

    explicit CachedFileMaps(std::size_t max_pages = kDefaultMaxPages, std::size_t max_files = kDefaultMaxFiles);

    // The map kept for the inode at `key`, else the one `make` gives (kept for later).
    std::shared_ptr<const linux::CachedFileMap> get(std::uint64_t key,
                                                    const std::function<linux::CachedFileMap()>& make);

    std::size_t kept_files() const;
    std::size_t kept_pages() const;

private:
    using Entry = std::pair<std::uint64_t, std::shared_ptr<const linux::CachedFileMap>>;

    mutable std::mutex mutex_;
    std::list<Entry> recent_; // most recently used first
    std::size_t pages_ = 0;
    std::size_t max_pages_;
    std::size_t max_files_;
};

// One cached regular file. When the inode has a size and not one of its
// pages copies, the file is the text `unavailable` makes instead.
class CachedFileNode : public Node {
public:
    CachedFileNode(std::string name, const Engine& engine, linux::CachedInode inode,
                   std::shared_ptr<CachedFileMaps> maps, std::function<Bytes()> unavailable, FileCost cost = {});

    std::uint64_t size() override;
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    // The cached pages of the file (the rest reads as zeros); the whole
    // text when the file is the unavailable text.
    DataExtents data_extents() override;

    // The inode whose cached pages this file shows.
    const linux::CachedInode& inode() const { return inode_; }

private:
    // Decides between content and the unavailable text, once.
    void settle();

    const Engine& engine_;
    const linux::CachedInode inode_;
    std::shared_ptr<CachedFileMaps> maps_;
    std::function<Bytes()> unavailable_;

    std::mutex mutex_;
    bool settled_ = false;
    bool text_only_ = false;
    Bytes text_;             // the unavailable text, when text_only_
    std::uint64_t size_ = 0; // fixed once settled
};

} // namespace orvik::vfs
