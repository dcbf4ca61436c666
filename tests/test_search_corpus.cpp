// Strings and indicators on the real guest dumps: every process's
// environment markers are among its strings, at addresses whose bytes are
// those strings; bash's typed commands are in bash's strings; the IOC
// exports parse and name the processes that hold the indicators.

#include "linux/process/vma.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/strings_search.hpp"
#include "memory/paging.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/proc_module.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

struct StringLine {
    std::uint64_t address = 0;
    std::string text;
};

std::vector<StringLine> parse_strings(const std::string& file)
{
    std::vector<StringLine> out;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // "{:#016x}  {:#016x}  text"
        const std::size_t second = line.find("  ");
        const std::size_t text = line.find("  ", second + 2);
        if (second == std::string::npos || text == std::string::npos)
            continue;
        out.push_back({std::stoull(line.substr(second + 2, text - second - 2), nullptr, 16), line.substr(text + 2)});
    }
    return out;
}

class SearchCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!corpus_dir())
            return;
        orvik::Engine::Options options;
        options.dump = corpus_dumps().front();
        options.symbols = corpus_isf();
        engine_ = orvik::Engine::create(options);
    }
    static void TearDownTestSuite() { engine_.reset(); }
    static inline std::unique_ptr<orvik::Engine> engine_;
};

TEST_F(SearchCorpus, EnvironmentMarkersAndBashCommandsAreAmongTheStrings)
{
    TARVELIN_REQUIRE_CORPUS();
    const orvik::linux::KernelView view = engine_->view();
    std::size_t checked = 0;
    for (const orvik::linux::Process& p : engine_->processes) {
        const fs::path environ = *corpus_dir() / "truth" / "processes" / std::to_string(p.pid) / "environ";
        if (p.mm == 0 || !fs::exists(environ))
            continue;
        std::vector<std::string> markers;
        std::istringstream env(read_file(environ));
        for (std::string entry; std::getline(env, entry, '\0');)
            if (entry.rfind("TARVELIN_MARKER=", 0) == 0)
                markers.push_back(entry);
        if (markers.empty())
            continue;
        SCOPED_TRACE(p.comm);
        const std::string file = read_node(orvik::vfs::resolve(
            engine_->root, "/proc/" + orvik::vfs::proc_dir_name(p) + "/strings.txt"));
        const auto lines = parse_strings(file);
        const orvik::x86_64::PageTable table{engine_->layer.get(), orvik::linux::resolve_user_pgd(view, p)};
        for (const std::string& marker : markers) {
            bool found = false;
            for (const StringLine& line : lines) {
                if (line.text.find(marker) == std::string::npos)
                    continue;
                std::string bytes(line.text.size(), '\0');
                table.read(line.address, bytes.data(), bytes.size());
                EXPECT_EQ(bytes, line.text) << std::hex << line.address;
                found = true;
                break;
            }
            EXPECT_TRUE(found) << marker;
        }
        ++checked;
    }
    EXPECT_GT(checked, 5u);

    // The commands typed into the interactive bash are in its memory.
    std::set<std::string> commands;
    for (const auto& c : read_lines(*corpus_dir() / "truth" / "bash-commands.txt"))
        if (c.size() >= 6)
            commands.insert(c);
    bool saw_bash = false;
    for (const orvik::linux::Process& p : engine_->processes) {
        if (p.comm != "bash")
            continue;
        std::set<std::string> texts;
        for (const auto& hit : orvik::linux::extract_strings(view, p, 6, 0, nullptr))
            texts.insert(hit.text);
        std::size_t present = 0;
        for (const auto& c : commands)
            present += texts.count(c);
        if (present == 0)
            continue;
        saw_bash = true;
        EXPECT_TRUE(texts.count("echo \"TARVELIN-BASH-LAST-COMMAND after history -a\"")) << p.pid;
    }
    EXPECT_TRUE(saw_bash);
}

TEST_F(SearchCorpus, IndicatorsNameTheirProcessesAndTheExportsAgree)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto& hits = orvik::linux::global_iocs(engine_->view());
    ASSERT_FALSE(hits.empty());
    std::map<std::uint32_t, std::string> comm_of;
    for (const orvik::linux::Process& p : engine_->processes)
        comm_of[p.pid] = p.comm;
    std::set<std::pair<std::uint32_t, std::string>> found;
    for (const auto& hit : hits) {
        EXPECT_EQ(comm_of.at(hit.pid), hit.comm);
        found.insert({hit.pid, hit.value});
    }
    // Every process whose command line names an IPv4 address (a server's
    // bind address, a client's peer) has that address among its hits.
    std::size_t expected = 0;
    for (const auto& [pid, comm] : comm_of) {
        const fs::path cmdline = *corpus_dir() / "truth" / "processes" / std::to_string(pid) / "cmdline";
        if (!fs::exists(cmdline))
            continue;
        std::istringstream args(read_file(cmdline));
        for (std::string arg; std::getline(args, arg, '\0');) {
            const auto ip = orvik::linux::find_ipv4(arg);
            if (!ip || *ip != arg)
                continue;
            ++expected;
            EXPECT_TRUE(found.count({pid, arg})) << comm << " " << arg;
        }
    }
    EXPECT_GT(expected, 0u);

    const std::string csv = read_node(orvik::vfs::resolve(engine_->root, "/search/iocs.csv"));
    EXPECT_EQ(csv.rfind("type,value,pid,comm\r\n", 0), 0u);
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2)
        ++rows;
    EXPECT_EQ(rows, hits.size() + 1);
    EXPECT_EQ(read_node(orvik::vfs::resolve(engine_->root, "/csv/iocs.csv")), csv);
    const std::string json = read_node(orvik::vfs::resolve(engine_->root, "/json/iocs.json"));
    EXPECT_EQ(json, read_node(orvik::vfs::resolve(engine_->root, "/search/iocs.json")));
    EXPECT_EQ(json.substr(json.size() - 3), "\n]\n");
}

} // namespace
