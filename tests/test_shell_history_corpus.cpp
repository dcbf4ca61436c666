// Shell history on the real guests: the interactive bash's heap holds the
// commands it was given (truth/bash-commands.txt) in the shell's order with
// the times of its history file, also where two share a second, and
// /sys/shell_history.txt holds the cached ~/.bash_history as the guest wrote
// it.

#include "linux/logs/shell_history_parse.hpp"
#include "linux/logs/shell_history_scan.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

// The pid of the interactive bash in truth/ps.txt.
std::uint32_t truth_bash_pid(const fs::path& guest)
{
    for (const std::string& line : read_lines(guest / "truth" / "ps.txt")) {
        std::istringstream in(line);
        std::vector<std::string> cols;
        for (std::string col; in >> col;)
            cols.push_back(col);
        if (cols.size() >= 10 && cols[8] == "bash" && std::isdigit(static_cast<unsigned char>(cols[0][0])))
            return static_cast<std::uint32_t>(std::stoul(cols[0]));
    }
    return 0;
}

std::vector<std::string> non_empty(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// One Engine per guest for the whole suite.
orvik::Engine* guest_engine(const fs::path& guest)
{
    static std::map<fs::path, std::unique_ptr<orvik::Engine>> engines;
    auto& slot = engines[guest];
    if (!slot) {
        orvik::Engine::Options options;
        options.dump = guest / (guest.filename().string() + ".raw");
        options.symbols = corpus_isf();
        slot = orvik::Engine::create(options);
    }
    return slot.get();
}

class ShellHistoryCorpus : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        const auto dir = corpus_guest_dir(GetParam());
        if (!dir)
            GTEST_SKIP() << "guest not materialised";
        guest_ = *dir;
        engine_ = guest_engine(guest_);
    }

    fs::path guest_;
    orvik::Engine* engine_ = nullptr;
};

} // namespace

TEST_P(ShellHistoryCorpus, BashHeapHoldsTheTypedCommandsInOrder)
{
    const std::uint32_t pid = truth_bash_pid(guest_);
    ASSERT_NE(pid, 0u);
    const auto typed = non_empty(read_lines(guest_ / "truth" / "bash-commands.txt"));
    // The epoch lines of the history file give the times of its commands.
    std::map<std::string, std::string> file_times;
    std::string pending;
    for (const std::string& line : read_lines(guest_ / "truth" / "files" / "root" / ".bash_history")) {
        if (!line.empty() && line[0] == '#')
            pending = orvik::linux::iso_from_epoch_string(line.substr(1));
        else if (!line.empty())
            file_times[line] = pending;
    }
    const orvik::linux::KernelView view = engine_->view();
    const orvik::linux::Process* bash = nullptr;
    for (const auto& p : *view.processes)
        if (p.pid == pid)
            bash = &p;
    ASSERT_NE(bash, nullptr);
    std::vector<std::string> heap;
    for (const auto& row : orvik::linux::scan_shell_history(view, *bash)) {
        if (row.source != "bash/heap")
            continue;
        heap.push_back(row.command);
        EXPECT_EQ(row.note, "high: bash HIST_ENTRY timestamped") << row.command;
        const auto it = file_times.find(row.command);
        if (it != file_times.end()) {
            EXPECT_EQ(row.timestamp, it->second) << row.command;
        }
    }
    EXPECT_EQ(heap, typed);

    // The system-wide file keeps the shell's order, also within one second.
    std::vector<std::string> listed;
    std::istringstream text(read_node(orvik::vfs::resolve(engine_->root, "/sys/shell_history.txt")));
    for (std::string line; std::getline(text, line);) {
        std::istringstream fields(line);
        std::string source;
        std::uint32_t row_pid = 0;
        if (fields >> source >> row_pid && source == "bash/heap" && row_pid == pid && line.size() > 62)
            listed.push_back(line.substr(62));
    }
    EXPECT_EQ(listed, typed);

    // The shell's own file holds them too, in the same order.
    std::string own;
    for (const auto& entry : orvik::vfs::resolve(engine_->root, "/proc")->list())
        if (entry.name.starts_with(std::to_string(pid) + "-"))
            own = read_node(orvik::vfs::resolve(engine_->root, "/proc/" + entry.name + "/shell_history.txt"));
    ASSERT_FALSE(own.empty()) << "no /proc folder of pid " << pid;
    std::size_t from = 0;
    for (const std::string& command : typed) {
        const std::size_t at = own.find(command, from);
        EXPECT_NE(at, std::string::npos) << command << " missing or out of order in:\n" << own;
        if (at != std::string::npos)
            from = at + command.size();
    }
}

TEST_P(ShellHistoryCorpus, SystemFileHoldsTheCachedHistoryFile)
{
    const auto node = orvik::vfs::resolve(engine_->root, "/sys/shell_history.txt");
    ASSERT_TRUE(node);
    const std::string text = read_node(node);
    const std::string file = read_file(guest_ / "truth" / "files" / "root" / ".bash_history");
    std::vector<std::string> expected;
    for (const auto& row : orvik::linux::parse_history_bytes("/root/.bash_history", file))
        expected.push_back(row.timestamp + "|" + row.command);
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("bash/.bash_history ", 0) != 0)
            continue;
        // source (20), pid (6), uid (6), timestamp (26), command.
        ASSERT_GT(line.size(), 62u);
        std::string ts = line.substr(35, 26);
        ts.erase(ts.find_last_not_of(' ') + 1);
        found.push_back((ts == "-" ? std::string() : ts) + "|" + line.substr(62));
    }
    // The system file sorts by time, then pid, then command.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found, expected);
    EXPECT_NE(text.find("# === History Files Found But Content Unavailable ==="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Guests, ShellHistoryCorpus, ::testing::Values("guest-a", "guest-c"));
