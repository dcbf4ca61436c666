// guest-a and guest-c read through the ISF made from the kernel's DWARF
// (the corpus ISF) and through the ISF the program converts from the
// dump's own BTF when it has no other (what most users get): the stat
// fields that the kernel keeps in structs without a name of their own
// (the terminal's group in tty_struct's `ctrl`, the signal sets in
// `sigset_t`) against the truth, and every file of the tree, which must be
// the same through either ISF. Each guest is opened once per ISF for the
// whole suite; the converted ISF is the one shared by the tests that read a
// dump through its conversion.

#include "base/sha256.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/shared_converted_isf.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/proc_module.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One guest opened through each ISF.
struct GuestPair {
    fs::path dir;
    std::unique_ptr<orvik::Engine> dwarf;     // the corpus ISF
    std::unique_ptr<orvik::Engine> converted; // converted from the dump's BTF
    std::string problem;                      // why `converted` is missing
};

class ConvertedIsfCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const std::string guest : {"guest-a", "guest-c"}) {
            std::string why;
            const auto dir = guest == "guest-a" ? tarvelin::test::corpus_dir(&why)
                                                : tarvelin::test::corpus_guest_dir(guest, &why);
            if (!dir) {
                std::cout << "[  SKIPPED ] " << guest << " not available: " << why << "\n";
                continue;
            }
            GuestPair& pair = guests()[guest];
            pair.dir = *dir;
            const fs::path raw = *dir / (guest + ".raw");
            orvik::Engine::Options options;
            options.dump = raw;
            options.symbols = tarvelin::test::corpus_isf();
            pair.dwarf = orvik::Engine::create(options);
            // What the chain converts from the BTF when it finds no ISF.
            const tarvelin::test::SharedConvertedIsf converted = tarvelin::test::shared_converted_isf(raw);
            if (converted.path.empty()) {
                pair.problem = "no ISF was converted from the dump's BTF: " + converted.error;
                continue;
            }
            options.symbols = converted.path;
            pair.converted = orvik::Engine::create(options);
        }
    }
    static void TearDownTestSuite() { guests().clear(); }

    static std::map<std::string, GuestPair>& guests()
    {
        static std::map<std::string, GuestPair> pairs;
        return pairs;
    }
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

// Stat fields (numbered as proc(5) numbers them) of every process the truth
// has a stat file for (the truth collector, read while it worked, aside)
// against the Engine's stat; how many processes were compared and how many
// of them hold a value other than 0 in the first field named.
struct StatComparison {
    std::size_t compared = 0;
    std::size_t non_zero = 0;
};
StatComparison compare_stat_fields(const orvik::Engine& engine, const fs::path& guest,
                                   const std::vector<std::pair<std::size_t, const char*>>& fields)
{
    std::string collector = read_file(guest / "truth" / "collector-pid.txt");
    while (!collector.empty() && (collector.back() == '\n' || collector.back() == ' '))
        collector.pop_back();
    StatComparison result;
    for (const orvik::linux::Process& p : engine.processes) {
        const fs::path truth_file = guest / "truth" / "processes" / std::to_string(p.pid) / "stat";
        if (!fs::exists(truth_file) || std::to_string(p.pid) == collector)
            continue;
        SCOPED_TRACE(p.pid);
        const std::vector<std::string> truth = fields_after_comm(read_file(truth_file));
        const std::vector<std::string> ours = fields_after_comm(tarvelin::test::read_node(
            orvik::vfs::resolve(engine.root, "/proc/" + orvik::vfs::proc_dir_name(p) + "/stat")));
        for (const auto& [number, name] : fields) {
            const std::size_t at = number - 3;
            EXPECT_LT(at, truth.size());
            EXPECT_LT(at, ours.size());
            if (at < truth.size() && at < ours.size()) {
                EXPECT_EQ(ours[at], truth[at]) << name << " (field " << number << ")";
            }
        }
        ++result.compared;
        const std::size_t first = fields.front().first - 3;
        result.non_zero += first < truth.size() && truth[first] != "0" ? 1 : 0;
    }
    return result;
}

// What one file of the tree holds: its size and SHA-256, and its bytes
// when it is small enough to show where two differ.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
    std::string text;
    bool operator==(const FileDigest& other) const { return size == other.size && sha256 == other.sha256; }
};

constexpr std::uint64_t kKeptText = 256 * 1024;
constexpr std::uint64_t kReadPiece = 1 << 20;

FileDigest digest_file(orvik::vfs::Node& node)
{
    FileDigest out;
    orvik::Sha256 hash;
    try {
        out.size = node.size();
        std::string piece;
        for (std::uint64_t offset = 0; offset < out.size;) {
            piece.resize(std::min(kReadPiece, out.size - offset));
            const std::uint64_t got = node.read(offset, piece.data(), piece.size());
            if (got == 0)
                break;
            hash.update(piece.data(), got);
            if (out.size <= kKeptText)
                out.text.append(piece, 0, got);
            offset += got;
        }
    } catch (const std::exception& e) {
        out.text = std::string("<error: ") + e.what() + ">";
        hash.update(out.text);
    }
    out.sha256 = orvik::to_hex(hash.digest());
    return out;
}

// Every file below `node` by path. /mem is left out: its files are views
// of the dump's memory (phys.raw is the dump itself, kern_va.raw a
// 128 TiB window), read through page tables, never through the ISF.
void digest_tree(const orvik::vfs::NodePtr& node, const std::string& path, std::map<std::string, FileDigest>& out)
{
    if (node->kind != orvik::vfs::NodeKind::Directory) {
        out[path] = digest_file(*node);
        return;
    }
    for (const orvik::vfs::DirEntry& entry : node->list()) {
        const std::string child = path + "/" + entry.name;
        if (child == "/mem")
            continue;
        digest_tree(entry.node, child, out);
    }
}

// The first line where two texts differ, both sides shown.
std::string first_difference(const std::string& a, const std::string& b)
{
    std::istringstream left(a), right(b);
    std::string l, r;
    for (int line = 1;; ++line) {
        const bool more_l = static_cast<bool>(std::getline(left, l));
        const bool more_r = static_cast<bool>(std::getline(right, r));
        if (!more_l && !more_r)
            return "(same lines; line ends differ)";
        if (!more_l || !more_r || l != r)
            return "line " + std::to_string(line) + ":\n      DWARF: " + (more_l ? l : "<end>") +
                   "\n      BTF:   " + (more_r ? r : "<end>");
    }
}

// Files that may differ between the two ISFs, and why. None today: what
// each reads from the kernel is the same through either, and no file names
// the ISF it was read with.
struct ExpectedDifference {
    std::regex path;
    const char* why;
};
const std::vector<ExpectedDifference>& expected_differences()
{
    static const std::vector<ExpectedDifference> none;
    return none;
}

bool expected_to_differ(const std::string& path)
{
    for (const ExpectedDifference& e : expected_differences())
        if (std::regex_match(path, e.path))
            return true;
    return false;
}

} // namespace

// tty_nr (field 7) and the terminal's foreground group (field 8): the kernel
// keeps the group in tty_struct's `ctrl`, a member whose struct has no
// name of its own, which the two ISFs name differently; both must reach it.
TEST_F(ConvertedIsfCorpus, StatTerminalFieldsMatchTheTruthThroughEitherIsf)
{
    for (const auto& [guest, pair] : guests()) {
        SCOPED_TRACE(guest);
        ASSERT_TRUE(pair.problem.empty()) << pair.problem;
        for (const auto* engine : {pair.dwarf.get(), pair.converted.get()}) {
            SCOPED_TRACE(engine == pair.dwarf.get() ? "corpus ISF" : "ISF converted from the dump's BTF");
            const StatComparison c = compare_stat_fields(*engine, pair.dir, {{7, "tty_nr"}, {8, "tpgid"}});
            EXPECT_GT(c.compared, 20u);
            EXPECT_GT(c.non_zero, 0u);
        }
    }
}

// The pending, blocked, ignored and caught signals (fields 31 to 34): the
// pending and blocked sets are `sigset_t`, a typedef of a struct without a
// name of its own (guest-a's tv-supervisor blocks SIGCHLD while it waits).
TEST_F(ConvertedIsfCorpus, StatSignalFieldsMatchTheTruthThroughEitherIsf)
{
    std::size_t blocking = 0;
    for (const auto& [guest, pair] : guests()) {
        SCOPED_TRACE(guest);
        ASSERT_TRUE(pair.problem.empty()) << pair.problem;
        for (const auto* engine : {pair.dwarf.get(), pair.converted.get()}) {
            SCOPED_TRACE(engine == pair.dwarf.get() ? "corpus ISF" : "ISF converted from the dump's BTF");
            const StatComparison c = compare_stat_fields(
                *engine, pair.dir, {{32, "blocked"}, {31, "signal"}, {33, "sigignore"}, {34, "sigcatch"}});
            EXPECT_GT(c.compared, 20u);
            blocking += c.non_zero;
        }
    }
    if (guests().contains("guest-a")) {
        EXPECT_GT(blocking, 0u) << "no process of the truth blocks a signal: the comparison shows nothing";
    }
}

// Every file of the tree (but the memory views) through both ISFs: the same
// paths, and the same bytes but for the expected differences.
TEST_F(ConvertedIsfCorpus, EveryFileIsTheSameThroughEitherIsf)
{
    for (const auto& [guest, pair] : guests()) {
        SCOPED_TRACE(guest);
        ASSERT_TRUE(pair.problem.empty()) << pair.problem;
        std::map<std::string, FileDigest> dwarf, converted;
        digest_tree(pair.dwarf->root, "", dwarf);
        digest_tree(pair.converted->root, "", converted);
        EXPECT_GT(dwarf.size(), 1000u);

        std::vector<std::string> report;
        std::size_t compared = 0;
        for (const auto& [path, digest] : dwarf) {
            const auto other = converted.find(path);
            if (other == converted.end()) {
                if (!expected_to_differ(path))
                    report.push_back(path + ": only through the DWARF ISF");
                continue;
            }
            ++compared;
            if (digest == other->second || expected_to_differ(path))
                continue;
            report.push_back(path + ": differs, " +
                             (digest.text.empty() && other->second.text.empty()
                                  ? "sizes " + std::to_string(digest.size) + " / " + std::to_string(other->second.size)
                                  : first_difference(digest.text, other->second.text)));
        }
        for (const auto& [path, digest] : converted)
            if (!dwarf.contains(path) && !expected_to_differ(path))
                report.push_back(path + ": only through the converted ISF");
        std::string text;
        for (std::size_t i = 0; i < report.size() && i < 40; ++i)
            text += "\n  " + report[i];
        EXPECT_TRUE(report.empty()) << report.size() << " difference(s) in " << compared << " files:" << text;
    }
}
