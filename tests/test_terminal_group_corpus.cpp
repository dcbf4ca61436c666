// The terminal fields of stat (tty_nr, field 7, and the terminal's
// foreground process group, field 8) of every process of guest-a and
// guest-c against the truth, with the corpus ISF and with the ISF the
// program converts from the dump's own BTF when it has no other. The kernel
// keeps the group in a member whose struct has no name of its own, which
// the two ISFs name differently; both must reach it.

#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/proc_module.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The fields of a stat line after the comm: [0] is field 3 (the state).
std::vector<std::string> fields_after_comm(const std::string& stat)
{
    std::vector<std::string> out;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return out;
    std::istringstream in(stat.substr(close + 1));
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tty_nr and tpgid of every process the truth has a stat file for (the
// truth collector, read while it worked, aside) against the Engine's stat.
void expect_terminal_fields_of_the_truth(const orvik::Engine& engine, const fs::path& guest)
{
    std::string collector = read_file(guest / "truth" / "collector-pid.txt");
    while (!collector.empty() && (collector.back() == '\n' || collector.back() == ' '))
        collector.pop_back();
    std::size_t compared = 0, with_terminal = 0;
    for (const orvik::linux::Process& p : engine.processes) {
        const fs::path truth_file = guest / "truth" / "processes" / std::to_string(p.pid) / "stat";
        if (!fs::exists(truth_file) || std::to_string(p.pid) == collector)
            continue;
        SCOPED_TRACE(p.pid);
        const std::vector<std::string> truth = fields_after_comm(read_file(truth_file));
        const std::vector<std::string> ours = fields_after_comm(tarvelin::test::read_node(
            orvik::vfs::resolve(engine.root, "/proc/" + orvik::vfs::proc_dir_name(p) + "/stat")));
        ASSERT_GE(truth.size(), 6u);
        ASSERT_GE(ours.size(), 6u);
        EXPECT_EQ(ours[4], truth[4]) << "tty_nr";
        EXPECT_EQ(ours[5], truth[5]) << "tpgid";
        ++compared;
        with_terminal += truth[4] != "0" ? 1 : 0;
    }
    EXPECT_GT(compared, 20u);
    EXPECT_GT(with_terminal, 0u);
}

} // namespace

TEST(TerminalGroupCorpus, StatTerminalFieldsMatchTheTruthThroughEitherIsf)
{
    for (const std::string guest : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(guest);
        std::string why;
        const auto dir = guest == "guest-a" ? tarvelin::test::corpus_dir(&why)
                                            : tarvelin::test::corpus_guest_dir(guest, &why);
        if (!dir) {
            std::cout << "[  SKIPPED ] " << guest << " not available: " << why << "\n";
            continue;
        }
        const fs::path raw = *dir / (guest + ".raw");
        {
            SCOPED_TRACE("corpus ISF");
            orvik::Engine::Options options;
            options.dump = raw;
            options.symbols = tarvelin::test::corpus_isf();
            const auto engine = orvik::Engine::create(options);
            expect_terminal_fields_of_the_truth(*engine, *dir);
        }
        {
            SCOPED_TRACE("ISF converted from the dump's BTF");
            const tarvelin::test::IsolatedSymbolWorld world;
            orvik::Engine::Options options;
            options.dump = raw;
            const auto engine = orvik::Engine::create(options);
            ASSERT_TRUE(fs::exists(world.user_cache() / "6.1.0-58-amd64.json.xz"));
            expect_terminal_fields_of_the_truth(*engine, *dir);
        }
    }
}
