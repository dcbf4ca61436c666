// The Engine's assembly: the once-built cache, the top-level tree, Engines
// made from parts, and start-up failures on small synthetic dumps.

#include "vfs/engine.hpp"

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "linux/report/timeline.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/yara_scan.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "base/once_cache.hpp"
#include "vfs/top_level_tree.hpp"
#include "tests/support/fake_physical.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::Engine;
using orvik::OnceCache;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr int kThreads = 8;

// Runs `body(i)` on kThreads threads released together.
template <typename Body>
void run_together(Body body)
{
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    for (auto& t : threads)
        t.join();
}

std::unique_ptr<Engine> engine_from_small_parts()
{
    Engine::Parts parts;
    parts.layer = std::make_unique<FakePhysical>(1 * MiB);
    parts.symbols = orvik::IsfSymbols::parse(make_isf_text("6.1.0-58-amd64", true), "test");
    parts.kernel.dtb_pa = 0x5000;
    parts.processes.push_back({.pid = 1, .tgid = 1, .comm = "init"});
    return Engine::from_parts(std::move(parts));
}

// A raw dump file made from a synthetic dump, written under `dir`.
fs::path write_dump_file(const fs::path& dir, const FakePhysical& dump)
{
    const fs::path path = dir / "synthetic.raw";
    write_raw_dump(path, dump);
    return path;
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(OnceCache, ConcurrentFirstCallersBuildOnce)
{
    OnceCache<std::vector<int>> cache;
    std::atomic<int> builds{0};
    std::vector<const std::vector<int>*> seen(kThreads, nullptr);
    run_together([&](int i) {
        seen[i] = &cache.get([&] {
            ++builds;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // widen the race
            return std::vector<int>{1, 2, 3};
        });
    });
    EXPECT_EQ(builds.load(), 1);
    EXPECT_TRUE(cache.built());
    for (const auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], (std::vector<int>{1, 2, 3}));
    // Later calls return the same value without building.
    EXPECT_EQ(&cache.get([&]() -> std::vector<int> { throw std::logic_error("rebuilt"); }), seen[0]);
}

TEST(OnceCache, AThrowingBuildLeavesItUnbuilt)
{
    OnceCache<std::string> cache;
    EXPECT_THROW(cache.get([]() -> std::string { throw orvik::Error("walk failed"); }), orvik::Error);
    EXPECT_FALSE(cache.built());
    int builds = 0;
    EXPECT_EQ(cache.get([&] { ++builds; return std::string("second"); }), "second");
    EXPECT_EQ(cache.get([&] { ++builds; return std::string("third"); }), "second");
    EXPECT_EQ(builds, 1);
}

TEST(OnceCache, WaitersBuildAgainAfterTheFirstBuildThrows)
{
    OnceCache<int> cache;
    std::atomic<int> builds{0};
    std::atomic<int> failures{0};
    std::vector<int> values(kThreads, 0);
    run_together([&](int i) {
        try {
            values[i] = cache.get([&] {
                const int n = ++builds;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (n == 1)
                    throw std::runtime_error("first build fails");
                return 42;
            });
        } catch (const std::runtime_error&) {
            ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(builds.load(), 2);
    int got = 0;
    for (int v : values)
        got += v == 42 ? 1 : 0;
    EXPECT_EQ(got, kThreads - 1);
}

TEST(EngineAssembly, TopLevelDirectoriesInTheirFixedOrder)
{
    auto engine = engine_from_small_parts();
    const auto root = orvik::vfs::build_top_level_tree(*engine);
    EXPECT_EQ(root->name, "");
    std::vector<std::string> names;
    for (const auto& entry : root->list()) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.node->kind, orvik::vfs::NodeKind::Directory) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"proc", "mem", "misc", "sys", "files", "fs",
                                               "forensic", "csv", "json", "search"}));
    EXPECT_EQ(orvik::vfs::resolve(root, "/forensic"), root->find("forensic"));
}

// The flat export folders list their files in a fixed order, README last.
TEST(EngineAssembly, ExportFoldersListInTheirFixedOrderWithTheirReadmes)
{
    auto engine = engine_from_small_parts();
    const auto root = orvik::vfs::build_top_level_tree(*engine);
    struct Case {
        const char* folder;
        std::vector<std::string> names;
        const char* readme_head; // empty: no README
    };
    const std::vector<Case> cases = {
        {"/forensic",
         {"timeline.txt", "timeline_summary.txt", "timeline.csv", "timeline", "snapshot.txt", "snapshot.json"},
         ""},
        {"/forensic/timeline",
         {"all.txt", "all.csv", "process.txt", "process.csv", "network.txt", "network.csv", "shell.txt",
          "shell.csv", "kernel.txt", "kernel.csv", "vavuvero.txt", "vavuvero.csv"},
         ""},
        {"/csv",
         {"pslist.csv", "net_tcp.csv", "net_udp.csv", "vavuvero.csv", "vavuvero_indicators.csv", "malfind.csv",
          "timeline.csv", "yara.csv", "iocs.csv", "timeline_process.csv", "timeline_network.csv",
          "timeline_shell.csv", "timeline_kernel.csv", "timeline_vavuvero.csv", "README.txt"},
         "/csv/ — all machine-readable CSV exports in one flat folder\n\n"},
        {"/json",
         {"pslist.json", "pslist.coverage.json", "net_tcp.json", "net_tcp.coverage.json", "net_udp.json",
          "net_udp.coverage.json", "vavuvero.json", "vavuvero_indicators.json",
          "vavuvero_indicators.coverage.json", "malfind.json", "malfind.coverage.json", "yara.json",
          "yara.coverage.json", "iocs.json", "iocs.coverage.json", "README.txt"},
         "/json/ — all machine-readable JSON exports in one flat folder\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto dir = orvik::vfs::resolve(root, c.folder);
        ASSERT_TRUE(dir);
        std::vector<std::string> names;
        for (const auto& entry : dir->list())
            names.push_back(entry.name);
        EXPECT_EQ(names, c.names);
        if (*c.readme_head == '\0')
            continue;
        const auto readme = dir->find("README.txt");
        std::string text(readme->size(), '\0');
        readme->read(0, text.data(), text.size());
        EXPECT_EQ(text.rfind(c.readme_head, 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(readme->cost.tier, 1);
    }
    // /search: the scanners, the rule folder when rules have names, README last.
    const auto search = root->find("search");
    std::vector<std::string> names;
    for (const auto& entry : search->list())
        names.push_back(entry.name);
    std::vector<std::string> expected = {"iocs.txt",  "iocs.csv", "iocs.json",         "iocs.coverage.json",
                                         "yara.txt", "yara.csv", "yara.json", "yara.coverage.json"};
    if (search->find("yara"))
        expected.push_back("yara");
    expected.push_back("README.txt");
    EXPECT_EQ(names, expected);
    const auto readme = search->find("README.txt");
    std::string text(readme->size(), '\0');
    readme->read(0, text.data(), text.size());
    EXPECT_EQ(text.rfind("/search/ — corpus-wide scanners\n", 0), 0u) << text;
    EXPECT_NE(text.find("             " + orvik::paths::user_dir_hint("yara") + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n                    /proc/<pid>/yara.txt.\n")) << text;
}

// The shared lists are built once and the Engine hands out that one copy.
TEST(EngineAssembly, SharedListAccessorsReturnTheOneBuiltList)
{
    auto engine = engine_from_small_parts();
    EXPECT_EQ(&engine->timeline(), &engine->timeline());
    EXPECT_EQ(&engine->timeline(), orvik::linux::timeline(engine->view()).get());
    EXPECT_EQ(&engine->socket_index(), &engine->socket_index());
    EXPECT_EQ(&engine->socket_index(), orvik::linux::socket_index(engine->view()).get());
    EXPECT_EQ(&engine->global_iocs(), &orvik::linux::global_iocs(engine->view()));
    EXPECT_EQ(&engine->global_yara(), &orvik::linux::global_yara(engine->view()));
    // A small dump with no user memory: nothing to find.
    EXPECT_TRUE(engine->global_iocs().empty());
    EXPECT_TRUE(engine->global_yara().hits.empty());
}

TEST(EngineAssembly, FromPartsMakesTheKernelPageTable)
{
    auto engine = engine_from_small_parts();
    ASSERT_TRUE(engine->kernel_page_table);
    EXPECT_EQ(engine->kernel_page_table->layer, engine->layer.get());
    EXPECT_EQ(engine->kernel_page_table->root, 0x5000u);
    EXPECT_EQ(engine->processes.size(), 1u);
    EXPECT_FALSE(engine->root);
    EXPECT_FALSE(engine->warmer.started());

    EXPECT_THROW(Engine::from_parts({}), orvik::Error);
    Engine::Parts no_isf;
    no_isf.layer = std::make_unique<FakePhysical>(MiB);
    EXPECT_THROW(Engine::from_parts(std::move(no_isf)), orvik::Error);
    Engine empty;
    EXPECT_THROW(empty.refresh(), orvik::Error);
}

TEST(EngineStartup, NoIsfAnywhereEndsWithTheChainsError)
{
    IsolatedSymbolWorld world;
    const fs::path dump = write_dump_file(world.root(), *make_dump());
    Engine::Options options;
    options.dump = dump;
    options.http_cache = false;
    std::string message;
    const std::string log = capture_stderr(orvik::log::Status, [&] {
        try {
            Engine::create(options);
        } catch (const orvik::Error& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(log.find("Opening dump: " + dump.string() + "\n"), 0u) << log;
    EXPECT_EQ(log.find("Loading symbols:"), std::string::npos);
    EXPECT_EQ(message,
              "No ISF found for kernel release '6.1.0-58-amd64' (distro hint: debian).\n"
              "Searched: (no --symbols path), ./symbols/linux/, $ORVIK_SYMBOL_CACHE, "
              "~/.local/share/tarvelin/symbols/ (or ~/.cache/orvik/symbols/).\n"
              "  # Refer to your distro's documentation for kernel-debug packages,\n"
              "  # then run dwarf2json against the resulting vmlinux:\n"
              "  dwarf2json linux --elf /path/to/vmlinux-6.1.0-58-amd64 | xz > out.json.xz\n");
    // Nothing was saved.
    EXPECT_FALSE(fs::exists(world.user_cache()));
}

TEST(EngineStartup, StatusLinesAndAFailingStepAfterTheSymbols)
{
    IsolatedSymbolWorld world;
    const fs::path dump = write_dump_file(world.root(), *make_dump(""));
    const fs::path isf = world.root() / "small.json";
    write_file(isf, make_isf_text("6.1.0-58-amd64", true)); // task_struct lacks comm
    Engine::Options options;
    options.dump = dump;
    options.symbols = isf;
    options.http_cache = false;
    bool threw = false;
    const std::string log = capture_stderr(orvik::log::Status, [&] {
        try {
            Engine::create(options);
        } catch (const std::exception&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(log.find("Opening dump: " + dump.string() + "\n"), 0u) << log;
    EXPECT_NE(log.find("\nLoading symbols: " + isf.string() + " (user-file)\n"), std::string::npos)
        << log;

    // Quiet below the status level.
    const std::string quiet = capture_stderr(orvik::log::Error, [&] {
        try {
            Engine::create(options);
        } catch (const std::exception&) {
        }
    });
    EXPECT_EQ(quiet.find("Opening dump:"), std::string::npos);
    EXPECT_EQ(quiet.find("Loading symbols:"), std::string::npos);

    options.dump = world.root() / "missing.raw";
    EXPECT_THROW(Engine::create(options), orvik::Error);
}

TEST(EngineStartup, TheIsfTheChainLoadedIsNotLoadedAgain)
{
    IsolatedSymbolWorld world;
    Engine::Options options;
    options.http_cache = false;
    // Found in the cache, and converted from the dump's BTF: each time the
    // chain loads the file to check it, and the Engine keeps that load. (The
    // synthetic kernel cannot be identified, so start-up ends there.)
    struct Case {
        const char* what;
        bool cached;
    } cases[] = {{"cache hit", true}, {"converted", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(world.user_cache());
        if (c.cached)
            write_isf(world.user_cache() / "6.1.0-58-amd64.json.xz", "6.1.0-58-amd64", true);
        options.dump = write_dump_file(world.root(), *make_dump(kDebianBanner, {make_btf_blob()}, true));
        const std::string log = capture_stderr(orvik::log::Info, [&] {
            try {
                Engine::create(options);
            } catch (const std::exception&) {
            }
        });
        EXPECT_NE(log.find(c.cached ? "(auto-discover-cache)\n" : "(btf+kallsyms-from-dump)\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(count_of(log, "ISF kernel release: 6.1.0-58-amd64"), 1u) << log;
    }
}
