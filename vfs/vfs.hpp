#pragma once
// The in-memory file tree: directories that keep their children in insertion
// order, files generated once on first use and kept, and files read straight
// from a random-access stream on every call.
//
// The tree is filled by the builders at start-up and only read afterwards, by
// the mount, the commands and the background warmer, possibly from several
// threads at once. Each lazily generated file guards its generation with its
// own lock, so a generator runs at most once at a time and, once it has
// succeeded, never again. A generator that throws leaves the file ungenerated;
// the exception reaches the caller and the next access tries again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/file_cost.hpp"
#include "base/stream_reader.hpp"

namespace orvik {

namespace vfs {

using orvik::Bytes;
using Generator = std::function<Bytes()>;
using SizeFunction = std::function<std::uint64_t()>;

// Values of Node::kind.
struct NodeKind {
    static constexpr std::int32_t Directory = 0;
    static constexpr std::int32_t File = 1;
};

using orvik::DataExtent;
using orvik::DataExtents;
using orvik::FileCost;
using orvik::WarmCategory;

class Node;
using NodePtr = std::shared_ptr<Node>;

// One listing entry.
struct DirEntry {
    std::string name;
    NodePtr node;
};

// Base of every node. Nodes are always owned through shared references
// (make them with std::make_shared); a node never points to its parent.
// The base operations throw orvik::Error "Not a directory: {}" (list, find)
// and "Not a file: {}" (size, read) with the node's name.
class Node : public std::enable_shared_from_this<Node> {
public:
    // The entry name within the parent directory; empty for the root.
    // Fixed for the node's life (directories index their children by it).
    const std::string name;
    // NodeKind::Directory or NodeKind::File.
    const std::int32_t kind;
    FileCost cost;

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;

    // Generates the content ahead of use where the node supports it.
    virtual void warm() {}
    // Whether warm() does anything useful (the warmer's precompute mode).
    virtual bool warmable() const { return false; }
    // The children in listing order.
    virtual std::vector<DirEntry> list();
    // The child of exactly this name, or empty.
    virtual NodePtr find(std::string_view name);
    // Total length of the file in bytes.
    virtual std::uint64_t size();
    // Copies up to `length` bytes starting at `offset` into `buffer`;
    // returns the count copied (0 at or past the end).
    virtual std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length);
    // The stretches of a file that may hold bytes other than zeros,
    // ascending and disjoint, within [0, size()); every byte outside them
    // reads as zero (an export leaves them as holes). Empty optional when
    // the node cannot tell: then all of it may hold data.
    virtual DataExtents data_extents() { return std::nullopt; }
    // The size a directory listing shows: size() unless a file says
    // otherwise (see LazyFileNode).
    virtual std::uint64_t size_hint() { return size(); }

protected:
    Node(std::string name, std::int32_t kind, FileCost cost = {});
};

// A directory: children in insertion order, names unique.
class DirNode : public Node {
public:
    explicit DirNode(std::string name);

    std::vector<DirEntry> list() override;
    NodePtr find(std::string_view name) override;

    // Appends `node` unless it is null or a child of its name already exists
    // (then the first one stays and `node` is dropped silently).
    void add(NodePtr node);
    // The child directory of that name: an existing directory child is
    // returned; a file child of that name is replaced in place by a new empty
    // directory; otherwise a new empty directory is appended.
    std::shared_ptr<DirNode> ensure_dir_child(const std::string& name);

    // The children in insertion order (the listing order).
    const std::vector<NodePtr>& children() const { return children_; }

private:
    std::vector<NodePtr> children_;
    // Child name -> position in children_; the keys view the children's own
    // names, which never change.
    std::unordered_map<std::string_view, std::size_t> positions_;
};

// A file whose content is produced once by its generator and kept.
class LazyFileNode : public Node {
public:
    LazyFileNode(std::string name, Generator generator, FileCost cost = {});

    void warm() override;
    bool warmable() const override { return true; }
    std::uint64_t size() override;
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    // The content length once generated; before that, generates only a cheap
    // small file (tier 0 and memory 0) and reports 0 for every other, and
    // for one that another thread is generating at the moment.
    std::uint64_t size_hint() override;

    bool loaded() const { return loaded_.load(std::memory_order_acquire); }

private:
    // Returns the content, generating it first if needed.
    const Bytes& content();
    // The same with mutex_ held by the caller.
    const Bytes& content_locked();

    std::mutex mutex_;
    Generator generator_;  // released once it has succeeded
    Bytes content_;        // immutable once loaded_ is set
    std::atomic<bool> loaded_{false};
};

// A file whose size is known without producing its content: size() asks the
// size function once, read() generates the content once. The two never wait
// for each other. Not warmable; the listing size is the size function's.
class SizedLazyFileNode : public Node {
public:
    SizedLazyFileNode(std::string name, SizeFunction size_fn, Generator generator,
                      FileCost cost = {});

    void warm() override;
    std::uint64_t size() override;
    // Bounded by the generated content, not by size().
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    bool size_known() const { return size_known_.load(std::memory_order_acquire); }
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }

private:
    const Bytes& content();

    std::mutex size_mutex_;
    std::mutex content_mutex_;
    SizeFunction size_fn_;
    Generator generator_;
    Bytes content_;
    std::uint64_t cached_size_ = 0;
    std::atomic<bool> size_known_{false};
    std::atomic<bool> loaded_{false};
};

// A file read straight from a stream reader on every call. Cost {1, 0, 0}.
// Reads are clamped to the reader's size(): at or past the end the node
// returns 0 without asking the reader.
class StreamFileNode : public Node {
public:
    StreamFileNode(std::string name, std::shared_ptr<StreamReader> reader);

    std::uint64_t size() override;
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    // The reader's, cut to its size.
    DataExtents data_extents() override;

    const std::shared_ptr<StreamReader>& reader() const { return reader_; }

private:
    std::shared_ptr<StreamReader> reader_;
};

// Looks `path` up below `root`. Empty or "/" gives `root`; otherwise the
// path is cut at every '/', empty parts are skipped and each part is passed
// to find() of the current directory ("." and ".." are ordinary names, so a
// lookup can never leave `root`). Empty when a part is missing or a part
// follows a file. Exceptions of find() pass through.
NodePtr resolve(const NodePtr& root, std::string_view path);

} // namespace vfs
} // namespace orvik
