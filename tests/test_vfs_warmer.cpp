#include "base/error.hpp"
#include "base/log.hpp"
#include "vfs/forensic_warmer.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vfs = orvik::vfs;
using vfs::DirNode;
using vfs::FileCost;
using vfs::ForensicWarmer;
using vfs::NodePtr;

namespace {

struct LevelGuard {
    orvik::log::Level saved = orvik::log::level();
    explicit LevelGuard(orvik::log::Level level) { orvik::log::set_level(level); }
    ~LevelGuard() { orvik::log::set_level(saved); }
};

// What the workers did, shared by every fake file of one test.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> warmed;
    std::set<std::thread::id> threads;

    void record(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        warmed.push_back(name);
        threads.insert(std::this_thread::get_id());
    }
};

// A file node whose warm-up is only recorded (or fails on request).
class FakeFile : public vfs::Node {
public:
    FakeFile(std::string name, FileCost cost, Journal& journal, std::uint64_t size = 10,
             bool warmable = true)
        : Node(std::move(name), vfs::NodeKind::File, cost),
          journal_(journal),
          size_(size),
          warmable_(warmable)
    {
    }

    void warm() override
    {
        journal_.record(name);
        if (pause_ms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (failure)
            failure();
    }
    bool warmable() const override { return warmable_; }
    std::uint64_t size() override { return size_; }

    std::function<void()> failure;
    int pause_ms = 0;

private:
    Journal& journal_;
    std::uint64_t size_;
    bool warmable_;
};

std::shared_ptr<FakeFile> fake(DirNode& dir, std::string name, FileCost cost, Journal& journal,
                               std::uint64_t size = 10, bool warmable = true)
{
    auto node = std::make_shared<FakeFile>(std::move(name), cost, journal, size, warmable);
    dir.add(node);
    return node;
}

std::vector<std::string> names_of(const std::vector<NodePtr>& nodes)
{
    std::vector<std::string> names;
    for (const auto& node : nodes)
        names.push_back(node->name);
    return names;
}

constexpr std::uint32_t bit(int category) { return 1u << category; }

// root/
//   sys/ a{1,0,1} b{2,0,1} c{2,0,2} big{2,1,1} nowarm{0,0,0, not warmable}
//        pagecache/ pc{1,0,1}
//   proc/ 1-init/ maps{1,0,3} heavyx{2,0,3} other{1,0,0}
//   top{0,0,0} yara{2,0,4} cheap2{0,0,2}
NodePtr sample_tree(Journal& journal)
{
    auto root = std::make_shared<DirNode>("");
    auto sys = root->ensure_dir_child("sys");
    fake(*sys, "a", {1, 0, 1}, journal);
    fake(*sys, "b", {2, 0, 1}, journal);
    fake(*sys, "c", {2, 0, 2}, journal);
    fake(*sys, "big", {2, 1, 1}, journal);
    fake(*sys, "nowarm", {0, 0, 0}, journal, 10, false);
    fake(*sys->ensure_dir_child("pagecache"), "pc", {1, 0, 1}, journal);
    auto task = root->ensure_dir_child("proc")->ensure_dir_child("1-init");
    fake(*task, "maps", {1, 0, 3}, journal);
    fake(*task, "heavyx", {2, 0, 3}, journal);
    fake(*task, "other", {1, 0, 0}, journal);
    fake(*root, "top", {0, 0, 0}, journal);
    fake(*root, "yara", {2, 0, 4}, journal);
    fake(*root, "cheap2", {0, 0, 2}, journal);
    return root;
}

std::string capture(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(VfsWarmer, SelectionAndOrderOfBothModes)
{
    LevelGuard quiet(orvik::log::Error);
    const struct {
        bool precompute;
        std::uint32_t mask;
        std::vector<std::string> expected;
    } cases[] = {
        // Forensic: tier 2, small, category bit set; tier order is all equal.
        {false, bit(1) | bit(3), {"b", "heavyx"}},
        {false, bit(2) | bit(4), {"c", "yara"}},
        {false, bit(0), {}},
        // Precompute, mask 0: warmable small files of category 0/1 outside
        // heavy directories, cheap ones first, ties in tree order.
        {true, 0, {"a", "top", "b"}},
        // Masked categories are taken wherever they lie, heavy or not.
        {true, bit(3), {"a", "maps", "top", "b", "heavyx"}},
        {true, bit(2) | bit(4), {"a", "top", "cheap2", "b", "c", "yara"}},
        // The mask does not reach categories 0 and 1 in precompute mode.
        {true, bit(1), {"a", "top", "b"}},
    };
    for (const auto& c : cases) {
        Journal journal;
        auto root = sample_tree(journal);
        ForensicWarmer warmer;
        if (c.precompute)
            warmer.start_precompute(root, c.mask, 1, "precompute");
        else
            warmer.start(root, c.mask, 1);
        EXPECT_EQ(names_of(warmer.items()), c.expected)
            << (c.precompute ? "precompute" : "forensic") << " mask " << c.mask;
        warmer.join();
        // One worker takes the items in list order.
        EXPECT_EQ(journal.warmed, c.expected);
    }
}

TEST(VfsWarmer, HeavyDirectoriesShadowTheirWholeSubtree)
{
    for (const char* name : {"fs", "proc", "files", "search", "forensic", "pagecache"})
        EXPECT_TRUE(vfs::detail::is_heavy_dir_name(name)) << name;
    for (const char* name : {"", "sys", "Fs", "proc2", "csv"})
        EXPECT_FALSE(vfs::detail::is_heavy_dir_name(name)) << name;

    LevelGuard quiet(orvik::log::Error);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    auto deep = root->ensure_dir_child("sys")->ensure_dir_child("pagecache")->ensure_dir_child("x");
    fake(*deep, "under", {1, 0, 1}, journal);
    fake(*root->ensure_dir_child("sys"), "beside", {1, 0, 1}, journal);
    ForensicWarmer warmer;
    warmer.start_precompute(root, 0, 1, "precompute");
    EXPECT_EQ(names_of(warmer.items()), (std::vector<std::string>{"beside"}));
}

TEST(VfsWarmer, WorkerCount)
{
    using vfs::detail::automatic_warm_jobs;
    using vfs::detail::warm_worker_count;
    EXPECT_EQ(automatic_warm_jobs(16), 4u);
    EXPECT_EQ(automatic_warm_jobs(3), 3u);
    EXPECT_EQ(automatic_warm_jobs(1), 1u);
    EXPECT_EQ(automatic_warm_jobs(0), 2u);
    EXPECT_EQ(warm_worker_count(8, 16, 3), 3u);
    EXPECT_EQ(warm_worker_count(0, 16, 100), 4u);
    EXPECT_EQ(warm_worker_count(0, 0, 100), 2u);
    EXPECT_EQ(warm_worker_count(7, 2, 100), 7u);  // an explicit count is not capped

    // Launched threads: one per item at most, all of them really used.
    LevelGuard level(orvik::log::Info);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    for (const char* name : {"x", "y", "z"})
        fake(*root, name, {2, 0, 1}, journal)->pause_ms = 30;
    ForensicWarmer warmer;
    const std::string log = capture([&] {
        warmer.start(root, bit(1), 8);
        warmer.join();
    });
    EXPECT_EQ(warmer.worker_count(), 3u);
    EXPECT_LE(journal.threads.size(), 3u);
    EXPECT_NE(log.find("forensic: pre-warming 3 file(s) on 3 background thread(s); mount stays "
                       "responsive"),
              std::string::npos)
        << log;
}

TEST(VfsWarmer, SummaryLineIsWrittenOnceWithSizesAndBudgetNote)
{
    LevelGuard level(orvik::log::Warn);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    fake(*root, "small", {2, 0, 1}, journal, 3 * 1048576);
    fake(*root, "huge", {2, 0, 1}, journal, 20 * 1048576);
    fake(*root, "edge", {2, 0, 1}, journal, ForensicWarmer::small_memory_budget);
    const std::string log = capture([&] {
        ForensicWarmer warmer;
        warmer.start(root, bit(1), 2);
        warmer.join();
        warmer.join();
    });
    EXPECT_NE(log.find("forensic: 'huge' tagged small but produced 20971520 bytes — consider "
                       "retagging Large"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("'edge' tagged"), std::string::npos);  // at the budget is within it
    const std::regex summary(
        "forensic: warming complete in [0-9]+\\.[0-9]s — 3 files cached \\(~39 MB resident\\) "
        "\\(1 exceeded the small-memory budget\\)\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, summary)) << log;
    EXPECT_EQ(log.find("warming complete", match.position(0) + match.length(0)), std::string::npos)
        << "summary written twice:\n"
        << log;
}

TEST(VfsWarmer, PrecomputeHasNoBudgetNoteAndUsesItsLabel)
{
    LevelGuard level(orvik::log::Warn);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    fake(*root, "huge", {1, 0, 0}, journal, 20 * 1048576);
    const std::string log = capture([&] {
        ForensicWarmer warmer;
        warmer.start_precompute(root, 0, 0, "forensic=full");
    });
    EXPECT_EQ(log.find("tagged small"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^forensic=full: warming complete in [0-9.]+s — 1 files cached "
                        "\\(~20 MB resident\\)\n$")))
        << log;
}

TEST(VfsWarmer, FailingGenerationsAreLoggedCountedAndDoNotStopTheRun)
{
    LevelGuard level(orvik::log::Debug);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    fake(*root, "std", {2, 0, 1}, journal)->failure = [] { throw orvik::Error("boom"); };
    fake(*root, "odd", {2, 0, 1}, journal)->failure = [] { throw 42; };
    int calls = 0;
    auto lazy = std::make_shared<vfs::LazyFileNode>(
        "lazy",
        [&]() -> vfs::Bytes {
            ++calls;
            throw std::runtime_error("generator failed");
        },
        FileCost{2, 0, 1});
    root->add(lazy);
    std::uint64_t done = 0;
    const std::string log = capture([&] {
        ForensicWarmer warmer;
        warmer.start(root, bit(1), 3);
        warmer.join();
        done = warmer.done_count();
    });
    EXPECT_EQ(done, 3u);
    EXPECT_NE(log.find("warm 'std' failed: boom"), std::string::npos) << log;
    EXPECT_NE(log.find("warm 'odd' failed:"), std::string::npos) << log;
    EXPECT_NE(log.find("warm 'lazy' failed: generator failed"), std::string::npos) << log;
    EXPECT_NE(log.find("warming complete in "), std::string::npos) << log;
    EXPECT_NE(log.find(" — 3 files cached (~0 MB resident)\n"), std::string::npos) << log;
    // The lazy file stays unloaded and generates again on the next access.
    EXPECT_FALSE(lazy->loaded());
    EXPECT_THROW(lazy->size(), std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(VfsWarmer, WarmsRealLazyFilesOnce)
{
    LevelGuard quiet(orvik::log::Error);
    auto root = std::make_shared<DirNode>("");
    std::atomic<int> calls{0};
    std::vector<std::shared_ptr<vfs::LazyFileNode>> files;
    for (int i = 0; i < 20; ++i) {
        auto file = std::make_shared<vfs::LazyFileNode>(
            "f" + std::to_string(i), [&calls, i] {
                ++calls;
                return vfs::Bytes(static_cast<std::size_t>(i), 1);
            });
        files.push_back(file);
        root->add(file);
    }
    {
        ForensicWarmer warmer;
        warmer.start_precompute(root, 0, 4, "precompute");
        // Readers race the workers; each file is still generated once.
        for (auto& file : files)
            file->size();
    }
    EXPECT_EQ(calls.load(), 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(files[i]->loaded());
        EXPECT_EQ(files[i]->size(), static_cast<std::uint64_t>(i));
    }
}

TEST(VfsWarmer, DestructionWaitsForEveryItem)
{
    LevelGuard quiet(orvik::log::Error);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    for (int i = 0; i < 12; ++i)
        fake(*root, "f" + std::to_string(i), {2, 0, 3}, journal)->pause_ms = 5;
    {
        ForensicWarmer warmer;
        warmer.start(root, bit(3), 2);
        // No join: leaving the scope must wait for the workers.
    }
    EXPECT_EQ(journal.warmed.size(), 12u);
}

TEST(VfsWarmer, StartsOnlyOnceAndAMaskOfZeroDoesNothing)
{
    LevelGuard level(orvik::log::Trace);
    Journal journal;
    auto root = sample_tree(journal);
    ForensicWarmer warmer;
    const std::string log = capture([&] {
        warmer.start(root, 0, 2);
        warmer.start_precompute(root, 0, 2, "precompute");  // ignored
        warmer.start(root, bit(1), 2);                      // ignored
        warmer.join();
    });
    EXPECT_TRUE(warmer.started());
    EXPECT_TRUE(warmer.items().empty());
    EXPECT_EQ(warmer.worker_count(), 0u);
    EXPECT_TRUE(journal.warmed.empty());
    EXPECT_EQ(log, "");

    // An idle warmer neither logs nor waits on anything.
    const std::string idle = capture([] { ForensicWarmer unused; });
    EXPECT_EQ(idle, "");
}

TEST(VfsWarmer, NothingToWarmIsSaidOnceAndNoSummaryFollows)
{
    LevelGuard level(orvik::log::Info);
    Journal journal;
    auto root = std::make_shared<DirNode>("");
    fake(*root->ensure_dir_child("fs"), "passwd", {0, 0, 0}, journal);
    const std::string log = capture([&] {
        ForensicWarmer warmer;
        warmer.start_precompute(root, 0, 0, "precompute");
        EXPECT_EQ(warmer.worker_count(), 0u);
    });
    EXPECT_NE(log.find("precompute: nothing to warm — browsing is already cheap\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("warming complete"), std::string::npos) << log;
}

TEST(VfsWarmer, DurationFormat)
{
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0.0, "0.0s"},     {12.34, "12.3s"},     {59.94, "59.9s"},
        {59.96, "60.0s"},  {60.0, "1m 00s"},     {61.0, "1m 01s"},
        {119.99, "1m 59s"}, {3600.5, "60m 00s"}, {3725.0, "62m 05s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vfs::detail::format_warm_duration(c.seconds), c.expected) << c.seconds;
}
