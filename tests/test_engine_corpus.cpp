// Engine start-up on the real guest dumps, compared with the guest's truth:
// every format with the ISF file, the ISF found in a folder and in the
// symbol cache, and an ISF converted from the dump's own BTF and kallsyms.
// Each start-up loads the ISF and scans the dump; the tests keep their
// number small and share one reference Engine.

#include "vfs/engine.hpp"

#include "symbols/kallsyms.hpp"
#include "vfs/top_level_tree.hpp"
#include "vfs/vfs.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::Engine;

namespace {

const std::string kRelease = "6.1.0-58-amd64";

std::uint64_t hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

std::map<std::uint32_t, std::string> pid_comms(const std::vector<orvik::linux::Process>& processes)
{
    std::map<std::uint32_t, std::string> out;
    for (const auto& p : processes)
        out.emplace(p.pid, p.comm);
    return out;
}

// PID -> comm of the truth's process table.
std::map<std::uint32_t, std::string> truth_processes()
{
    std::map<std::uint32_t, std::string> out;
    const auto lines = read_lines(*corpus_dir() / "truth" / "ps.txt");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::uint32_t pid = 0;
        std::string skip, comm;
        in >> pid >> skip >> skip >> skip >> skip >> skip >> skip >> skip >> comm;
        if (pid != 0)
            out.emplace(pid, comm);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

struct Started {
    std::unique_ptr<Engine> engine;
    std::string log; // status lines of the start-up
};

Started start(const Engine::Options& options, orvik::log::Level level = orvik::log::Status)
{
    Started s;
    s.log = capture_stderr(level, [&] { s.engine = Engine::create(options); });
    return s;
}

Engine::Options options_for(const fs::path& dump)
{
    Engine::Options o;
    o.dump = dump;
    o.http_cache = false;
    return o;
}

// What a start-up must have reached, checked against the truth.
void expect_started_like_the_guest(const Engine& engine, const std::string& what)
{
    SCOPED_TRACE(what);
    const auto kaslr = truth_kv(*corpus_dir() / "truth" / "kaslr.txt");
    ASSERT_TRUE(engine.layer && engine.symbols && engine.kernel_page_table);
    EXPECT_EQ(engine.kernel_page_table->layer, engine.layer.get());
    EXPECT_EQ(engine.kernel_page_table->root, engine.kernel.dtb_pa);
    EXPECT_EQ(engine.kernel.init_task_pa, hex(kaslr.at("init_task_physical")));
    EXPECT_EQ(engine.kernel.direct_map_base, hex(kaslr.at("page_offset_base")));
    EXPECT_EQ(trimmed(engine.kernel.banner),
              trimmed(read_file(*corpus_dir() / "truth" / "proc" / "version")));

    ASSERT_TRUE(engine.kallsyms.ok) << engine.kallsyms.error;
    const auto* init_task = orvik::linux::find_symbol(engine.kallsyms, "init_task");
    ASSERT_NE(init_task, nullptr);
    EXPECT_EQ(init_task->address, hex(kaslr.at("init_task")));

    // Every process of the guest's table that still lived when the dump was
    // taken; the truth's own `ps` had ended by then.
    const auto listed = pid_comms(engine.processes);
    std::size_t missing = 0;
    for (const auto& [pid, comm] : truth_processes()) {
        const auto it = listed.find(pid);
        if (it == listed.end()) {
            ++missing;
            continue;
        }
        // The guest shows a kernel worker's current work queue after a '-'.
        const std::string expected =
            comm.rfind("kworker/", 0) == 0 ? comm.substr(0, comm.find('-')) : comm.substr(0, 15);
        EXPECT_EQ(it->second, expected) << "pid " << pid;
    }
    EXPECT_LE(missing, 1u);
    EXPECT_EQ(listed.count(1), 1u);

    ASSERT_TRUE(engine.root);
    std::vector<std::string> names;
    for (const auto& entry : engine.root->list())
        names.push_back(entry.name);
    EXPECT_EQ(names, std::vector<std::string>(orvik::vfs::kTopLevelDirs.begin(),
                                              orvik::vfs::kTopLevelDirs.end()));
}

// The raw dump started with the corpus ISF file, made once for the tests
// that compare with it.
const Started& reference_start()
{
    static const Started started = [] {
        IsolatedSymbolWorld world;
        Engine::Options o = options_for(corpus_dumps().front());
        o.symbols = corpus_isf();
        return start(o);
    }();
    return started;
}

const Engine& reference_engine()
{
    return *reference_start().engine;
}

// The whole content of one file of an Engine's tree.
std::string tree_text(const Engine& engine, const std::string& path)
{
    const auto node = orvik::vfs::resolve(engine.root, path);
    if (!node)
        return "<missing " + path + ">";
    std::string out(node->size(), '\0');
    out.resize(node->read(0, out.data(), out.size()));
    return out;
}

// What a reader of the tree sees of two Engines must agree: the kernel log
// and every process's memory areas.
void expect_same_views(const Engine& got, const Engine& want)
{
    EXPECT_EQ(tree_text(got, "/sys/dmesg"), tree_text(want, "/sys/dmesg"));
    std::size_t compared = 0;
    for (const auto& entry : want.root->find("proc")->list()) {
        EXPECT_EQ(tree_text(got, "/proc/" + entry.name + "/maps"),
                  tree_text(want, "/proc/" + entry.name + "/maps"))
            << entry.name;
        ++compared;
    }
    EXPECT_GT(compared, 50u);
}

void expect_user_file_status(const std::string& log, const fs::path& dump)
{
    EXPECT_EQ(log.find("Opening dump: " + dump.string() + "\n"), 0u) << log;
    EXPECT_NE(log.find("\nLoading symbols: " + corpus_isf().string() + " (user-file)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Detected kernel release"), std::string::npos) << log;
}

} // namespace

TEST(EngineCorpus, EveryFormatStartsWithTheIsfFile)
{
    TARVELIN_REQUIRE_CORPUS();
    IsolatedSymbolWorld world;
    const auto dumps = corpus_dumps();
    const auto& reference = reference_engine();
    expect_user_file_status(reference_start().log, dumps.front());
    expect_started_like_the_guest(reference, dumps.front().filename().string());
    for (std::size_t i = 1; i < dumps.size(); ++i) {
        Engine::Options o = options_for(dumps[i]);
        o.symbols = corpus_isf();
        const Started s = start(o);
        expect_user_file_status(s.log, dumps[i]);
        expect_started_like_the_guest(*s.engine, dumps[i].filename().string());
        EXPECT_EQ(pid_comms(s.engine->processes), pid_comms(reference.processes));
        EXPECT_EQ(s.engine->kernel.dtb_pa, reference.kernel.dtb_pa);
        EXPECT_EQ(s.engine->kallsyms.entries.size(), reference.kallsyms.entries.size());
    }
}

TEST(EngineCorpus, FindsTheIsfInAFolderAndInTheSymbolCache)
{
    TARVELIN_REQUIRE_CORPUS();
    IsolatedSymbolWorld world;
    const fs::path raw = corpus_dumps().front();
    const auto& reference = reference_engine();

    // --symbols naming a folder that holds the ISF among other files.
    const fs::path folder = world.root() / "isf-folder";
    fs::create_directories(folder / "other");
    fs::copy_file(corpus_isf(), folder / "other" / (kRelease + ".json.xz"));
    write_file(folder / "notes.txt", "not an ISF");
    {
        Engine::Options o = options_for(raw);
        o.symbols = folder;
        const Started s = start(o);
        EXPECT_NE(s.log.find("Loading symbols: " + (folder / "other" / (kRelease + ".json.xz")).string() +
                             " (auto-discover-user-dir)\n"),
                  std::string::npos)
            << s.log;
        expect_started_like_the_guest(*s.engine, "folder");
        EXPECT_EQ(pid_comms(s.engine->processes), pid_comms(reference.processes));
    }

    // No option: the ISF lies in $ORVIK_SYMBOL_CACHE under the release's name.
    const fs::path cache = world.root() / "symbol-cache";
    fs::create_directories(cache);
    fs::copy_file(corpus_isf(), cache / (kRelease + ".json.xz"));
    ScopedEnv env("ORVIK_SYMBOL_CACHE", cache.string());
    const Started s = start(options_for(raw));
    const auto opening = s.log.find("Opening dump: " + raw.string() + "\n");
    const auto detected = s.log.find(
        "\nDetected kernel release: 6.1.0-58-amd64 (distro=debian, banner shown above)\n");
    const auto loading = s.log.find("\nLoading symbols: " + (cache / (kRelease + ".json.xz")).string() +
                                    " (auto-discover-cache)\n");
    EXPECT_EQ(opening, 0u) << s.log;
    EXPECT_NE(detected, std::string::npos) << s.log;
    EXPECT_NE(loading, std::string::npos) << s.log;
    EXPECT_LT(detected, loading) << s.log;
    expect_started_like_the_guest(*s.engine, "cache");
    EXPECT_EQ(pid_comms(s.engine->processes), pid_comms(reference.processes));
    EXPECT_EQ(s.engine->symbols->symbols.size(), reference.symbols->symbols.size());
}

TEST(EngineCorpus, ConvertsTheDumpsOwnBtfWhenNoIsfExists)
{
    TARVELIN_REQUIRE_CORPUS();
    IsolatedSymbolWorld world;
    const fs::path raw = corpus_dumps().front();
    const auto& reference = reference_engine();
    const fs::path produced = world.user_cache() / (kRelease + ".json.xz");

    const Started first = start(options_for(raw), orvik::log::Debug);
    EXPECT_NE(first.log.find("Loading symbols: " + produced.string() + " (btf+kallsyms-from-dump)\n"),
              std::string::npos)
        << first.log;
    EXPECT_TRUE(fs::is_regular_file(produced));
    // The kallsyms extracted for the conversion serve the Engine too, and the
    // converted file is loaded once.
    EXPECT_EQ(count_of(first.log, "kallsyms: scanning "), 1u);
    EXPECT_EQ(count_of(first.log, "ISF kernel release: "), 1u);
    EXPECT_EQ(dir_entries(world.user_cache()), std::vector<std::string>{kRelease + ".json.xz"});
    EXPECT_EQ(pid_comms(first.engine->processes), pid_comms(reference.processes));
    EXPECT_EQ(trimmed(first.engine->kernel.banner), trimmed(reference.kernel.banner));
    EXPECT_EQ(first.engine->kallsyms.entries.size(), reference.kallsyms.entries.size());
    expect_same_views(*first.engine, reference);

    // The next run finds the converted file as a cache hit.
    Engine::Options o = options_for(raw);
    o.precompute = true; // with nothing warmable yet, the warm-up starts and ends at once
    const Started second = start(o);
    EXPECT_NE(second.log.find("Loading symbols: " + produced.string() + " (auto-discover-cache)\n"),
              std::string::npos)
        << second.log;
    EXPECT_EQ(pid_comms(second.engine->processes), pid_comms(reference.processes));
    EXPECT_EQ(trimmed(second.engine->kernel.banner), trimmed(reference.kernel.banner));
    EXPECT_TRUE(second.engine->warmer.started());
}

// Every format of the snapshot converts its own BTF into the same usable ISF.
class EngineCorpusConversion : public ::testing::TestWithParam<int> {};

TEST_P(EngineCorpusConversion, OtherFormatsConvertTheirOwnBtf)
{
    TARVELIN_REQUIRE_CORPUS();
    IsolatedSymbolWorld world;
    const fs::path dump = corpus_dumps().at(static_cast<std::size_t>(GetParam()));
    const fs::path produced = world.user_cache() / (kRelease + ".json.xz");
    const Started started = start(options_for(dump));
    EXPECT_NE(started.log.find("Loading symbols: " + produced.string() + " (btf+kallsyms-from-dump)\n"),
              std::string::npos)
        << started.log;
    EXPECT_EQ(pid_comms(started.engine->processes), pid_comms(reference_engine().processes));
    EXPECT_EQ(tree_text(*started.engine, "/sys/dmesg"), tree_text(reference_engine(), "/sys/dmesg"));
}

// 1 = elf, 2 = lime, 3 = avml (the raw dump has its own test above).
INSTANTIATE_TEST_SUITE_P(Formats, EngineCorpusConversion, ::testing::Values(1, 2, 3));
