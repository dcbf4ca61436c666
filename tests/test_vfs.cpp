#include "base/error.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vfs = orvik::vfs;
using vfs::Bytes;
using vfs::DirNode;
using vfs::FileCost;
using vfs::LazyFileNode;
using vfs::NodePtr;
using vfs::SizedLazyFileNode;
using vfs::StreamFileNode;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::shared_ptr<LazyFileNode> text_file(std::string name, std::string text, FileCost cost = {})
{
    return std::make_shared<LazyFileNode>(std::move(name),
                                          [text] { return bytes_of(text); }, cost);
}

std::string read_all(vfs::Node& node, std::uint64_t offset, std::uint64_t length)
{
    std::string out(length, '\0');
    out.resize(node.read(offset, out.data(), length));
    return out;
}

std::vector<std::string> listing_names(vfs::Node& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : dir.list())
        names.push_back(entry.name);
    return names;
}

// A directory whose lookups fail, to see exceptions pass through resolve.
class BrokenDir : public DirNode {
public:
    using DirNode::DirNode;
    NodePtr find(std::string_view) override { throw std::runtime_error("lookup broke"); }
};

} // namespace

TEST(VfsResolve, PathsResolveFromTheRootAndNeverLeaveIt)
{
    auto root = std::make_shared<DirNode>("");
    auto proc = std::make_shared<DirNode>("proc");
    auto maps = text_file("maps", "m");
    proc->add(maps);
    root->add(proc);
    auto readme = text_file("README", "r");
    root->add(readme);
    auto odd = std::make_shared<DirNode>("odd");
    auto dotdot = text_file("..", "literal");
    odd->add(dotdot);
    root->add(odd);

    const struct {
        const char* path;
        NodePtr expected;
    } cases[] = {
        {"", root},
        {"/", root},
        {"proc", proc},
        {"/proc", proc},
        {"//proc//", proc},
        {"proc/", proc},
        {"///", root},
        {"/proc/maps", maps},
        {"proc//maps/", maps},
        {"/README", readme},
        {"/proc/..", nullptr},       // ".." is a name, not a step up
        {"/proc/.", nullptr},
        {"/..", nullptr},
        {"/../proc", nullptr},
        {"/proc/../README", nullptr},
        {"/odd/..", dotdot},         // a child literally named ".."
        {"/README/x", nullptr},      // below a file
        {"/proc/maps/", maps},       // trailing slash after a file changes nothing
        {"/missing", nullptr},
        {"/missing/deeper", nullptr},
        {"/Proc", nullptr},          // byte-exact names
    };
    for (const auto& c : cases)
        EXPECT_EQ(vfs::resolve(root, c.path), c.expected) << "path '" << c.path << "'";

    // Resolution works from any directory, not only the root.
    EXPECT_EQ(vfs::resolve(proc, "maps"), maps);
    // An empty start node resolves to nothing below it.
    EXPECT_EQ(vfs::resolve(nullptr, "/proc"), nullptr);
}

TEST(VfsResolve, ExceptionsOfFindPassThrough)
{
    auto root = std::make_shared<DirNode>("");
    root->add(std::make_shared<BrokenDir>("broken"));
    EXPECT_EQ(vfs::resolve(root, "/broken")->name, "broken");
    EXPECT_THROW(vfs::resolve(root, "/broken/x"), std::runtime_error);
}

TEST(VfsDir, AddKeepsInsertionOrderAndTheFirstOfEachName)
{
    DirNode dir("d");
    auto first = text_file("b", "first");
    dir.add(first);
    dir.add(text_file("a", "x"));
    dir.add(nullptr);
    dir.add(text_file("b", "second"));
    dir.add(std::make_shared<DirNode>("c"));

    EXPECT_EQ(listing_names(dir), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(dir.find("b"), first);
    EXPECT_EQ(dir.find("c")->kind, vfs::NodeKind::Directory);
    EXPECT_EQ(dir.find(""), nullptr);
    EXPECT_EQ(dir.find("B"), nullptr);
    const auto entries = dir.list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].node, first);
}

TEST(VfsDir, EnsureDirChildReusesReplacesOrAppends)
{
    DirNode dir("d");
    dir.add(text_file("a", "x"));
    dir.add(text_file("etc", "a file in the way"));
    dir.add(text_file("z", "x"));
    auto existing = std::make_shared<BrokenDir>("sub");  // a derived directory type
    dir.add(existing);

    // A file of that name gives way to an empty directory at its position.
    auto etc = dir.ensure_dir_child("etc");
    ASSERT_TRUE(etc);
    EXPECT_EQ(etc->kind, vfs::NodeKind::Directory);
    EXPECT_TRUE(etc->list().empty());
    EXPECT_EQ(listing_names(dir), (std::vector<std::string>{"a", "etc", "z", "sub"}));
    EXPECT_EQ(dir.find("etc"), etc);
    EXPECT_EQ(dir.ensure_dir_child("etc"), etc);
    // The name stays taken: add still refuses a second "etc".
    dir.add(text_file("etc", "late"));
    EXPECT_EQ(dir.find("etc"), etc);
    EXPECT_EQ(dir.list().size(), 4u);

    // Any directory node is reused, whatever its dynamic type.
    EXPECT_EQ(dir.ensure_dir_child("sub"), existing);

    // A new name is appended, found and protected against duplicates.
    auto fresh = dir.ensure_dir_child("new");
    EXPECT_EQ(listing_names(dir), (std::vector<std::string>{"a", "etc", "z", "sub", "new"}));
    EXPECT_EQ(dir.find("new"), fresh);
    dir.add(text_file("new", "dup"));
    EXPECT_EQ(dir.find("new"), fresh);
    EXPECT_EQ(dir.list().size(), 5u);
}

TEST(VfsNode, WrongKindOperationsThrowWithTheNodesName)
{
    auto dir = std::make_shared<DirNode>("somedir");
    auto file = text_file("somefile", "abc");
    char buffer[4];

    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const orvik::Error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { file->list(); }), "Not a directory: somefile");
    EXPECT_EQ(message([&] { file->find("x"); }), "Not a directory: somefile");
    EXPECT_EQ(message([&] { dir->size(); }), "Not a file: somedir");
    EXPECT_EQ(message([&] { dir->read(0, buffer, 4); }), "Not a file: somedir");
    EXPECT_EQ(message([&] { dir->size_hint(); }), "Not a file: somedir");
    EXPECT_FALSE(dir->warmable());
    EXPECT_NO_THROW(dir->warm());
}

TEST(VfsNode, DefaultsOfEachNodeType)
{
    EXPECT_EQ(DirNode("d").kind, vfs::NodeKind::Directory);
    auto lazy = std::make_shared<LazyFileNode>("f", [] { return Bytes{}; });
    EXPECT_EQ(lazy->kind, vfs::NodeKind::File);
    EXPECT_EQ(lazy->cost.tier, 1);
    EXPECT_EQ(lazy->cost.memory, 0);
    EXPECT_EQ(lazy->cost.category, 0);
    EXPECT_TRUE(lazy->warmable());
    auto sized = std::make_shared<SizedLazyFileNode>(
        "s", [] { return std::uint64_t{0}; }, [] { return Bytes{}; }, FileCost{2, 1, 3});
    EXPECT_EQ(sized->cost.tier, 2);
    EXPECT_EQ(sized->cost.category, 3);
    EXPECT_FALSE(sized->warmable());
    // Nodes hand out shared references to themselves.
    EXPECT_EQ(lazy->shared_from_this(), lazy);
}

TEST(VfsLazyFile, ReadsCopyTheExistingPartOfTheWindow)
{
    auto file = text_file("f", "0123456789");
    const struct {
        std::uint64_t offset, length;
        const char* expected;
    } cases[] = {
        {0, 10, "0123456789"}, {0, 100, "0123456789"}, {3, 4, "3456"}, {7, 100, "789"},
        {9, 1, "9"},           {10, 5, ""},            {11, 5, ""},    {~0ull, 5, ""},
        {4, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_all(*file, c.offset, c.length), c.expected)
            << "offset " << c.offset << " length " << c.length;
    EXPECT_EQ(file->size(), 10u);
}

TEST(VfsLazyFile, GeneratesOnceOnFirstUseAndKeepsTheBytes)
{
    int calls = 0;
    auto file = std::make_shared<LazyFileNode>("f", [&] {
        ++calls;
        return bytes_of("hello");
    });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(file->loaded());
    EXPECT_EQ(file->size_hint(), 0u);  // tier 1: not generated for a listing
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(file->size(), 5u);
    EXPECT_EQ(read_all(*file, 0, 16), "hello");
    file->warm();
    EXPECT_EQ(file->size_hint(), 5u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(file->loaded());
}

TEST(VfsLazyFile, SizeHintGeneratesOnlyCheapSmallFiles)
{
    const struct {
        FileCost cost;
        bool generated_by_listing;
    } cases[] = {
        {{0, 0, 0}, true}, {{0, 0, 3}, true}, {{1, 0, 0}, false},
        {{2, 0, 0}, false}, {{0, 1, 0}, false},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto file = std::make_shared<LazyFileNode>(
            "f", [&] { ++calls; return bytes_of("abc"); }, c.cost);
        const std::uint64_t hint = file->size_hint();
        EXPECT_EQ(hint, c.generated_by_listing ? 3u : 0u) << "tier " << c.cost.tier;
        EXPECT_EQ(calls, c.generated_by_listing ? 1 : 0);
        file->size();
        EXPECT_EQ(file->size_hint(), 3u);
        EXPECT_EQ(calls, 1);
    }
}

TEST(VfsLazyFile, FailedGenerationLeavesTheFileUnloadedAndIsRetried)
{
    int calls = 0;
    auto file = std::make_shared<LazyFileNode>("f", [&]() -> Bytes {
        if (++calls == 1)
            throw std::out_of_range("first try fails");
        return bytes_of("second");
    });
    char buffer[16];
    EXPECT_THROW(file->read(0, buffer, sizeof buffer), std::out_of_range);
    EXPECT_FALSE(file->loaded());
    EXPECT_EQ(file->size_hint(), 0u);
    EXPECT_EQ(read_all(*file, 0, 16), "second");
    EXPECT_EQ(file->size(), 6u);
    EXPECT_EQ(calls, 2);
}

TEST(VfsLazyFile, EmptyGeneratorFailsOnUseNotOnConstruction)
{
    auto file = std::make_shared<LazyFileNode>("f", vfs::Generator{});
    EXPECT_THROW(file->size(), std::bad_function_call);
    EXPECT_FALSE(file->loaded());
}

TEST(VfsLazyFile, ConcurrentFirstReadsRunTheGeneratorOnce)
{
    constexpr int threads = 8;
    std::atomic<int> calls{0};
    auto file = std::make_shared<LazyFileNode>("f", [&] {
        ++calls;
        // Stay inside the generator a while so the other readers pile up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Bytes(4096, 0x5a);
    });
    std::latch go(threads);
    std::vector<std::thread> pool;
    std::vector<std::uint64_t> sizes(threads);
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            go.arrive_and_wait();
            std::vector<std::uint8_t> buffer(8192);
            sizes[i] = i % 2 ? file->size() : file->read(0, buffer.data(), buffer.size());
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(calls.load(), 1);
    for (auto size : sizes)
        EXPECT_EQ(size, 4096u);
}

TEST(VfsLazyFile, ConcurrentReadersRetryAfterAFailureAndStillGenerateOnce)
{
    constexpr int threads = 8;
    std::atomic<int> calls{0};
    auto file = std::make_shared<LazyFileNode>("f", [&]() -> Bytes {
        if (++calls == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            throw orvik::Error("transient");
        }
        return bytes_of("ok");
    });
    std::latch go(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            go.arrive_and_wait();
            for (;;) {
                try {
                    EXPECT_EQ(file->size(), 2u);
                    return;
                } catch (const orvik::Error&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(calls.load(), 2);  // one failure, one success, never more
    EXPECT_EQ(failures.load(), 1);
}

// Also a cheap file, which a listing would generate itself: one that turns
// out slow is listed with size 0 while another thread generates it.
TEST(VfsLazyFile, ListingDoesNotWaitForAGenerationInProgress)
{
    for (const FileCost cost : {FileCost{}, FileCost{0, 0, 0}}) {
        SCOPED_TRACE(cost.tier);
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        int calls = 0;
        auto file = std::make_shared<LazyFileNode>(
            "slow",
            [&] {
                ++calls;
                entered.set_value();
                released.wait();
                return bytes_of("done");
            },
            cost);
        std::thread reader([&] { file->size(); });
        entered.get_future().wait();
        auto hint = std::async(std::launch::async, [&] { return file->size_hint(); });
        const bool answered = hint.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        release.set_value();
        reader.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(hint.get(), 0u);
        EXPECT_EQ(file->size_hint(), 4u);
        EXPECT_EQ(calls, 1);
    }
}

TEST(VfsSizedLazyFile, SizeAndContentAreIndependent)
{
    int size_calls = 0;
    int gen_calls = 0;
    auto file = std::make_shared<SizedLazyFileNode>(
        "s", [&] { ++size_calls; return std::uint64_t{100}; },
        [&] { ++gen_calls; return bytes_of("short"); });

    EXPECT_EQ(file->size(), 100u);
    EXPECT_EQ(file->size_hint(), 100u);
    EXPECT_EQ(file->size(), 100u);
    EXPECT_EQ(size_calls, 1);
    EXPECT_EQ(gen_calls, 0);  // sizing never generates

    // The content alone bounds a read, whatever the size function said.
    EXPECT_EQ(read_all(*file, 0, 100), "short");
    EXPECT_EQ(read_all(*file, 2, 2), "or");
    EXPECT_EQ(read_all(*file, 5, 10), "");
    EXPECT_EQ(read_all(*file, 50, 10), "");
    EXPECT_EQ(file->size(), 100u);
    file->warm();
    EXPECT_EQ(gen_calls, 1);
    EXPECT_EQ(size_calls, 1);
}

TEST(VfsSizedLazyFile, FailuresOfEitherFunctionAreRetried)
{
    int size_calls = 0;
    int gen_calls = 0;
    auto file = std::make_shared<SizedLazyFileNode>(
        "s",
        [&]() -> std::uint64_t {
            if (++size_calls == 1)
                throw orvik::Error("size failed");
            return 7;
        },
        [&]() -> Bytes {
            if (++gen_calls == 1)
                throw orvik::Error("content failed");
            return bytes_of("content");
        });
    EXPECT_THROW(file->size(), orvik::Error);
    EXPECT_FALSE(file->size_known());
    EXPECT_EQ(file->size(), 7u);
    EXPECT_THROW(file->warm(), orvik::Error);
    EXPECT_FALSE(file->loaded());
    EXPECT_EQ(read_all(*file, 0, 7), "content");
    EXPECT_EQ(size_calls, 2);
    EXPECT_EQ(gen_calls, 2);
}

TEST(VfsSizedLazyFile, SizingDoesNotWaitForAGenerationAndConcurrentReadsGenerateOnce)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> gen_calls{0};
    auto file = std::make_shared<SizedLazyFileNode>(
        "s", [] { return std::uint64_t{3}; },
        [&] {
            if (++gen_calls == 1)
                entered.set_value();
            released.wait();
            return bytes_of("abc");
        });
    constexpr int threads = 4;
    std::vector<std::thread> readers;
    std::vector<std::string> results(threads);
    readers.emplace_back([&] { results[0] = read_all(*file, 0, 3); });
    entered.get_future().wait();
    for (int i = 1; i < threads; ++i)
        readers.emplace_back([&, i] { results[i] = read_all(*file, 0, 3); });
    auto size = std::async(std::launch::async, [&] { return file->size(); });
    const bool answered = size.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(size.get(), 3u);
    EXPECT_EQ(gen_calls.load(), 1);
    for (const auto& r : results)
        EXPECT_EQ(r, "abc");
}

namespace {

// A stream that fills every request in full, even past its end, and counts
// how often it is asked.
class CountingStream : public orvik::StreamReader {
public:
    explicit CountingStream(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
    {
        ++reads;
        last_offset = offset;
        last_length = length;
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint64_t i = 0; i < length; ++i)
            out[i] = static_cast<std::uint8_t>('a' + (offset + i) % 26);
        return length;
    }
    int reads = 0;
    std::uint64_t last_offset = 0;
    std::uint64_t last_length = 0;

private:
    std::uint64_t size_;
};

} // namespace

TEST(VfsStreamFile, ReadsGoToTheReaderEveryTimeAndStopAtTheEnd)
{
    auto stream = std::make_shared<CountingStream>(10);
    auto file = std::make_shared<StreamFileNode>("phys.raw", stream);
    EXPECT_EQ(file->kind, vfs::NodeKind::File);
    EXPECT_FALSE(file->warmable());
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(file->size_hint(), 10u);

    EXPECT_EQ(read_all(*file, 2, 3), "cde");
    EXPECT_EQ(read_all(*file, 2, 3), "cde");
    EXPECT_EQ(stream->reads, 2);  // nothing cached
    EXPECT_EQ(stream->last_offset, 2u);
    EXPECT_EQ(stream->last_length, 3u);

    // The window is cut at the end, and at or past it the answer is 0, so a
    // loop that reads until a short count ends.
    EXPECT_EQ(read_all(*file, 8, 100), "ij");
    EXPECT_EQ(stream->last_length, 2u);
    const int before = stream->reads;
    EXPECT_EQ(read_all(*file, 10, 4), "");
    EXPECT_EQ(read_all(*file, 1000, 4), "");
    EXPECT_EQ(stream->reads, before);

    std::string whole;
    char chunk[4];
    for (std::uint64_t offset = 0;;) {
        const auto got = file->read(offset, chunk, sizeof chunk);
        whole.append(chunk, got);
        offset += got;
        if (got < sizeof chunk)
            break;
    }
    EXPECT_EQ(whole, "abcdefghij");
}
