#include "vfs/vfs.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::vfs {
namespace {

// Copies the window [offset, offset + length) of `content` that exists.
std::uint64_t copy_window(const Bytes& content, std::uint64_t offset, void* buffer,
                          std::uint64_t length)
{
    if (offset >= content.size())
        return 0;
    const std::uint64_t count = std::min<std::uint64_t>(length, content.size() - offset);
    if (count != 0)
        std::memcpy(buffer, content.data() + offset, count);
    return count;
}

} // namespace

// ---------------------------------------------------------------- Node

Node::Node(std::string name, std::int32_t kind, FileCost cost)
    : name(std::move(name)), kind(kind), cost(cost)
{
}

std::vector<DirEntry> Node::list() { throw_error("Not a directory: {}", name); }

NodePtr Node::find(std::string_view) { throw_error("Not a directory: {}", name); }

std::uint64_t Node::size() { throw_error("Not a file: {}", name); }

std::uint64_t Node::read(std::uint64_t, void*, std::uint64_t)
{
    throw_error("Not a file: {}", name);
}

// ---------------------------------------------------------------- DirNode

DirNode::DirNode(std::string name) : Node(std::move(name), NodeKind::Directory) {}

std::vector<DirEntry> DirNode::list()
{
    std::vector<DirEntry> entries;
    entries.reserve(children_.size());
    for (const NodePtr& child : children_)
        entries.push_back(DirEntry{child->name, child});
    return entries;
}

NodePtr DirNode::find(std::string_view name)
{
    // Names are unique among the children, so the index gives the same child
    // as a scan in insertion order would.
    const auto it = positions_.find(name);
    if (it == positions_.end())
        return nullptr;
    return children_[it->second];
}

void DirNode::add(NodePtr node)
{
    if (!node)
        return;
    const std::string_view key = node->name;
    if (positions_.count(key) != 0)
        return;
    children_.push_back(std::move(node));
    positions_.emplace(key, children_.size() - 1);
}

std::shared_ptr<DirNode> DirNode::ensure_dir_child(const std::string& name)
{
    const auto it = positions_.find(std::string_view(name));
    if (it != positions_.end()) {
        const std::size_t position = it->second;
        if (auto dir = std::dynamic_pointer_cast<DirNode>(children_[position]))
            return dir;
        // A file holds the name: an empty directory takes its place. The key
        // views the old node's name, so it is re-pointed at the new one's
        // before the old node is released.
        auto dir = std::make_shared<DirNode>(name);
        positions_.erase(it);
        positions_.emplace(std::string_view(dir->name), position);
        children_[position] = dir;
        return dir;
    }
    auto dir = std::make_shared<DirNode>(name);
    children_.push_back(dir);
    positions_.emplace(std::string_view(dir->name), children_.size() - 1);
    return dir;
}

// ---------------------------------------------------------------- LazyFileNode

LazyFileNode::LazyFileNode(std::string name, Generator generator, FileCost cost)
    : Node(std::move(name), NodeKind::File, cost), generator_(std::move(generator))
{
}

const Bytes& LazyFileNode::content()
{
    // Once loaded the content never changes, so it is read without the lock.
    if (loaded_.load(std::memory_order_acquire))
        return content_;
    std::lock_guard<std::mutex> lock(mutex_);
    return content_locked();
}

const Bytes& LazyFileNode::content_locked()
{
    if (!loaded_.load(std::memory_order_relaxed)) {
        // An empty generator throws std::bad_function_call; a throwing one
        // leaves the node unloaded and its content untouched.
        Bytes produced = generator_();
        content_ = std::move(produced);
        generator_ = nullptr;  // never runs again; release what it holds
        loaded_.store(true, std::memory_order_release);
    }
    return content_;
}

void LazyFileNode::warm() { content(); }

std::uint64_t LazyFileNode::size() { return content().size(); }

std::uint64_t LazyFileNode::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    return copy_window(content(), offset, buffer, length);
}

std::uint64_t LazyFileNode::size_hint()
{
    if (loaded_.load(std::memory_order_acquire))
        return content_.size();
    // Not generated yet: only a cheap, small file is worth generating for a
    // listing. Answering 0 without the lock keeps a listing from waiting on
    // a generation that is running elsewhere, also of a cheap file that
    // turned out slow.
    if (cost.tier != 0 || cost.memory != 0)
        return 0;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return 0;
    return content_locked().size();
}

// ---------------------------------------------------------------- SizedLazyFileNode

SizedLazyFileNode::SizedLazyFileNode(std::string name, SizeFunction size_fn,
                                     Generator generator, FileCost cost)
    : Node(std::move(name), NodeKind::File, cost),
      size_fn_(std::move(size_fn)),
      generator_(std::move(generator))
{
}

std::uint64_t SizedLazyFileNode::size()
{
    if (size_known_.load(std::memory_order_acquire))
        return cached_size_;
    std::lock_guard<std::mutex> lock(size_mutex_);
    if (!size_known_.load(std::memory_order_relaxed)) {
        cached_size_ = size_fn_();
        size_fn_ = nullptr;
        size_known_.store(true, std::memory_order_release);
    }
    return cached_size_;
}

const Bytes& SizedLazyFileNode::content()
{
    if (loaded_.load(std::memory_order_acquire))
        return content_;
    std::lock_guard<std::mutex> lock(content_mutex_);
    if (!loaded_.load(std::memory_order_relaxed)) {
        Bytes produced = generator_();
        content_ = std::move(produced);
        generator_ = nullptr;
        loaded_.store(true, std::memory_order_release);
    }
    return content_;
}

void SizedLazyFileNode::warm() { content(); }

std::uint64_t SizedLazyFileNode::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    return copy_window(content(), offset, buffer, length);
}

// ---------------------------------------------------------------- StreamFileNode

StreamFileNode::StreamFileNode(std::string name, std::shared_ptr<StreamReader> reader)
    : Node(std::move(name), NodeKind::File), reader_(std::move(reader))
{
}

std::uint64_t StreamFileNode::size() { return reader_->size(); }

std::uint64_t StreamFileNode::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    // Readers that loop until a short count (the cat command) must see 0 at
    // the end, whatever the reader does past it; the window is clamped to
    // the stream's size before the reader is asked.
    const std::uint64_t total = reader_->size();
    if (offset >= total)
        return 0;
    const std::uint64_t count = std::min(length, total - offset);
    return std::min(reader_->read(offset, buffer, count), count);
}

DataExtents StreamFileNode::data_extents()
{
    DataExtents extents = reader_->data_extents();
    if (!extents)
        return extents;
    const std::uint64_t total = reader_->size();
    std::vector<DataExtent> cut;
    cut.reserve(extents->size());
    for (const DataExtent& e : *extents) {
        if (e.length == 0 || e.offset >= total)
            continue;
        cut.push_back({e.offset, std::min(e.length, total - e.offset)});
    }
    return cut;
}

// ---------------------------------------------------------------- resolve

NodePtr resolve(const NodePtr& root, std::string_view path)
{
    if (path.empty() || path == "/")
        return root;
    NodePtr current = root;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        if (!current || current->kind != NodeKind::Directory)
            return nullptr;
        current = current->find(part);
    }
    return current;
}

} // namespace orvik::vfs
