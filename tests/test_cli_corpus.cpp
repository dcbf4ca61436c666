// The tarvelin executable on the corpus guest: every command against what
// the guest itself reported, styling on a terminal, and the tree served
// through a real FUSE mount to ordinary tools. Each run pays the start-up,
// so related checks share a run.
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/color.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

constexpr std::uint64_t kKernelHalf = 0xffff800000000000ULL;

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

std::map<std::string, std::string> kaslr() { return truth_kv(*corpus_dir() / "truth" / "kaslr.txt"); }

fs::path raw_dump() { return *corpus_dir() / "guest-a.raw"; }

std::string dump_bytes(std::uint64_t offset, std::uint64_t length)
{
    std::ifstream in(raw_dump(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool same_file_bytes(const fs::path& a, const fs::path& b)
{
    if (fs::file_size(a) != fs::file_size(b))
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return true;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tarvelin-cli-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct TruthProcess {
    std::uint32_t ppid = 0, uid = 0, gid = 0;
    std::string comm;
};

// truth/ps.txt by PID, comm from the raw /proc/<pid>/comm when present.
std::map<std::uint32_t, TruthProcess> truth_processes()
{
    std::map<std::uint32_t, TruthProcess> out;
    const std::vector<std::string> lines = read_lines(*corpus_dir() / "truth" / "ps.txt");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::uint32_t pid = 0;
        TruthProcess p;
        std::string euid, egid, state, threads;
        if (!(in >> pid >> p.ppid >> p.uid >> p.gid >> euid >> egid >> state >> threads >> p.comm))
            continue;
        const fs::path comm_file = *corpus_dir() / "truth" / "processes" / std::to_string(pid) / "comm";
        if (fs::exists(comm_file)) {
            std::string comm = read_file(comm_file);
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            p.comm = comm;
        }
        out[pid] = p;
    }
    return out;
}

// The kernel keeps 15 bytes of a task's name; /proc adds a worker's
// description after a dash.
bool same_comm(const std::string& listed, const std::string& truth)
{
    if (listed == truth)
        return true;
    if (truth.rfind(listed, 0) != 0)
        return false;
    return listed.size() == 15 || truth[listed.size()] == '-';
}

TEST(CliCorpus, ListAndOverviewShowTheGuestsProcesses)
{
    TARVELIN_REQUIRE_CORPUS();
    const CliResult list = run_tarvelin(corpus_args({"list"}));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << "no styling on a pipe";
    const std::vector<std::string> lines = lines_of(list.out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "   PID    TGID    PPID     UID     GID  COMM");
    EXPECT_EQ(lines[2], std::string(60, '-'));

    const auto truth = truth_processes();
    ASSERT_FALSE(truth.empty());
    std::set<std::uint32_t> listed;
    std::size_t rows = 0;
    for (std::size_t i = 3; i < lines.size() && !lines[i].empty(); ++i, ++rows) {
        const std::string& row = lines[i];
        ASSERT_GE(row.size(), 41u) << row;
        std::istringstream in(row.substr(0, 40));
        std::uint32_t pid = 0, tgid = 0, ppid = 0, uid = 0, gid = 0;
        ASSERT_TRUE(in >> pid >> tgid >> ppid >> uid >> gid) << row;
        const std::string comm = row.substr(40);
        EXPECT_EQ(row, fmt::format("{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}", pid, tgid, ppid, uid, gid, comm));
        EXPECT_EQ(pid, tgid) << row;
        listed.insert(pid);
        const auto it = truth.find(pid);
        if (it == truth.end()) {
            ADD_FAILURE() << "not a process of the guest: " << row;
            continue;
        }
        EXPECT_EQ(ppid, it->second.ppid) << row;
        EXPECT_EQ(uid, it->second.uid) << row;
        EXPECT_EQ(gid, it->second.gid) << row;
        EXPECT_TRUE(same_comm(comm, it->second.comm)) << row << " vs " << it->second.comm;
    }
    for (const auto& [pid, p] : truth)
        EXPECT_TRUE(listed.count(pid)) << "missing " << pid << " " << p.comm;
    EXPECT_EQ(lines.back(), fmt::format("Total: {} processes", rows));

    const CliResult overview = run_tarvelin(corpus_args({}));
    ASSERT_EQ(overview.status, 0) << overview.err;
    EXPECT_EQ(overview.out,
              fmt::format("\nTarvelin 1.2  —  {} processes, filesystem reconstructed.\n\n"
                          "  mount /mnt/dump                   browse the whole image as a drive\n"
                          "  cat /sys/vavuvero/vavuvero.txt    one-shot kernel-compromise triage\n"
                          "  list                              full process table\n"
                          "  tree                              the entire VFS tree\n"
                          "  -h                                all commands and options\n\n",
                          rows));
    EXPECT_EQ(overview.err, "") << "-q leaves only errors";
}

TEST(CliCorpus, TreePrintsEveryNodeDepthFirst)
{
    TARVELIN_REQUIRE_CORPUS();
    const CliResult r = run_tarvelin(corpus_args({"tree"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[DIR] ");
    std::vector<std::string> top;
    for (const std::string& line : lines)
        if (line.rfind("  [DIR] ", 0) == 0)
            top.push_back(line.substr(8));
    EXPECT_EQ(top, (std::vector<std::string>{"proc", "mem", "misc", "sys", "files", "fs", "forensic", "csv", "json",
                                             "search"}));
    const std::string expected_mem_misc = "  [DIR] mem\n"
                                          "          phys.raw\n"
                                          "          kern_va.raw\n"
                                          "          README.txt\n"
                                          "  [DIR] misc\n"
                                          "    [DIR] virt2phys\n"
                                          "            README.txt\n"
                                          "    [DIR] phys2virt\n"
                                          "            README.txt\n"
                                          "          README.txt\n"
                                          "  [DIR] sys\n";
    EXPECT_NE(r.out.find(expected_mem_misc), std::string::npos) << r.out.substr(0, 4000);
}

TEST(CliCorpus, CatReadsWindowsOfPhysicalAndKernelMemory)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto k = kaslr();
    const std::uint64_t banner_pa = hex(k.at("linux_banner_physical"));
    const std::uint64_t banner_va = hex(k.at("linux_banner"));

    const CliResult phys = run_tarvelin(
        corpus_args({"cat", "/mem/phys.raw", "--offset", fmt::format("{:#x}", banner_pa), "--length", "200"}));
    ASSERT_EQ(phys.status, 0) << phys.err;
    EXPECT_EQ(phys.out, dump_bytes(banner_pa, 200));
    EXPECT_EQ(phys.out.rfind("Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org)", 0), 0u);

    const CliResult window = run_tarvelin(corpus_args({"cat", "/mem/phys.raw", "--length", "64K", "--offset", "0x1000"}));
    ASSERT_EQ(window.status, 0) << window.err;
    EXPECT_EQ(window.out.size(), 65536u);
    EXPECT_EQ(window.out, dump_bytes(0x1000, 65536));

    // The kernel half at the running address of linux_banner (KASLR applied).
    const CliResult kva = run_tarvelin(corpus_args(
        {"cat", "/mem/kern_va.raw", "--offset", std::to_string(banner_va - kKernelHalf), "--length", "200"}));
    ASSERT_EQ(kva.status, 0) << kva.err;
    EXPECT_EQ(kva.out, dump_bytes(banner_pa, 200));

    const CliResult tail = run_tarvelin(corpus_args({"cat", "/mem/phys.raw", "--offset", "256M"}));
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_EQ(tail.out, "") << "the raw dump is 256 MiB: nothing lies beyond";

    // Output that cannot be written is a failure, not a success.
    const CliResult full = run_shell(fmt::format("'{}' -q --dump '{}' --symbols '{}' cat /misc/README.txt > /dev/full",
                                                 tarvelin_binary().string(), raw_dump().string(), corpus_isf().string()));
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err.rfind("Error: cannot write to standard output: ", 0), 0u) << full.err;

    for (const std::string& path : {std::string("/mem"), std::string("/mem/nope"), std::string("mem//")}) {
        const CliResult bad = run_tarvelin(corpus_args({"cat", path}));
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, "cat: not a file: " + path + "\n");
    }
}

TEST(CliCorpus, KallsymsNeedsOnlyTheDump)
{
    TARVELIN_REQUIRE_CORPUS();
    // name -> (address, type) from the guest's own /proc/kallsyms.
    std::map<std::string, std::pair<std::uint64_t, char>> truth;
    for (const std::string& line : read_lines(*corpus_dir() / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string addr, type, name, module;
        if ((in >> addr >> type >> name) && !(in >> module))
            truth.emplace(name, std::make_pair(hex(addr), type[0]));
    }
    ASSERT_TRUE(truth.count("init_task"));

    const CliResult all = run_tarvelin({"--dump", raw_dump().string(), "kallsyms", "-v"});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> lines = lines_of(all.out);
    ASSERT_EQ(lines.size(), 24u) << all.out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1].rfind("kallsyms: ", 0), 0u);
    EXPECT_NE(lines[1].find(fmt::format("  (relative_base = {:#x})", truth.at("_text").first)), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("Tables (PA): names=0x", 0), 0u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "           Address  T  Name");
    EXPECT_EQ(lines[5], std::string(18, '-') + "--+-" + std::string(32, '-'));
    const char* well_known[] = {"linux_banner", "init_task", "init_top_pgt", "swapper_pg_dir", "modules", "log_buf",
                                "log_buf_len", "kallsyms_addresses", "kallsyms_offsets", "kallsyms_relative_base",
                                "kallsyms_num_syms", "kallsyms_names", "kallsyms_markers", "kallsyms_token_table",
                                "kallsyms_token_index", "_text", "_etext", "_stext"};
    std::size_t found = 0;
    for (std::size_t i = 0; i < 18; ++i) {
        const std::string& line = lines[6 + i];
        const auto t = truth.find(well_known[i]);
        if (t != truth.end()) {
            EXPECT_EQ(line, fmt::format("{:#018x}  {}  {}", t->second.first, t->second.second, well_known[i]));
            ++found;
        } else {
            EXPECT_EQ(line, fmt::format("{:>18}  ?  {} (NOT FOUND)", "-", well_known[i]));
        }
    }
    EXPECT_GE(found, 8u);

    for (const fs::path& dump : corpus_dumps()) {
        const CliResult one = run_tarvelin({"-q", "--dump", dump.string(), "kallsyms", "init_task"});
        EXPECT_EQ(one.status, 0) << dump << one.err;
        EXPECT_EQ(one.out, fmt::format("{:#018x} {} init_task\n", truth.at("init_task").first,
                                       truth.at("init_task").second))
            << dump;
    }
    const CliResult missing = run_tarvelin({"-q", "--dump", raw_dump().string(), "kallsyms", "no_such_symbol_here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Symbol not found: no_such_symbol_here\n");
}

// /dev/kmsg's "\xNN" escapes undone.
std::string unescape_kmsg(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(text[i + 2]) &&
            std::isxdigit(text[i + 3])) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(CliCorpus, DmesgIsTheGuestsKernelLog)
{
    TARVELIN_REQUIRE_CORPUS();
    std::vector<std::string> expected;
    for (const std::string& line : read_lines(*corpus_dir() / "truth" / "kmsg.txt")) {
        if (line.empty() || line[0] == ' ')
            continue; // device properties of the record above
        const auto semi = line.find(';');
        ASSERT_NE(semi, std::string::npos) << line;
        std::istringstream head(line.substr(0, semi));
        std::string prio, seq, usec;
        std::getline(head, prio, ',');
        std::getline(head, seq, ',');
        std::getline(head, usec, ',');
        std::string text;
        for (const char ch : unescape_kmsg(line.substr(semi + 1))) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\r')
                continue;
            // A record's line feeds are escaped like any other control byte:
            // the record keeps its whole text on its one line. A backslash
            // (ACPI's "\_SB_") is doubled, so that it starts no escape.
            if (c == '\\')
                text += "\\\\";
            else
                text += (c == '\t' || (c >= 0x20 && c <= 0x7e)) ? std::string(1, ch) : fmt::format("\\x{:02x}", c);
        }
        const std::uint64_t us = std::stoull(usec);
        expected.push_back(fmt::format("[{:>5}.{:06}] <{}>{}", us / 1000000, us % 1000000, std::stoul(prio) & 7, text));
    }
    ASSERT_GT(expected.size(), 100u);

    const CliResult r = run_tarvelin(corpus_args({"dmesg"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const std::vector<std::string> lines = lines_of(r.out);
    // Every record the guest read just before the dump, in order; records
    // written in the seconds before the dump may follow.
    ASSERT_GE(lines.size(), expected.size()) << r.out.substr(0, 2000);
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(lines[i], expected[i]) << "record " << i;
}

TEST(CliCorpus, ExportWritesSubtreesButNeverTheKernelWindow)
{
    TARVELIN_REQUIRE_CORPUS();
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());

    const fs::path misc = tmp.path() / "misc-out";
    const CliResult sub = run_tarvelin(corpus_args({"export", "/misc", misc.string()}));
    ASSERT_EQ(sub.status, 0) << sub.err;
    EXPECT_EQ(sub.out.rfind("Exported /misc to: " + misc.string() + "\n  ", 0), 0u) << sub.out;
    EXPECT_NE(sub.out.find(" bytes of data written, the rest left as holes\n"), std::string::npos) << sub.out;
    EXPECT_EQ(fs::file_size(misc / "README.txt"), 217u);
    EXPECT_EQ(fs::file_size(misc / "virt2phys" / "README.txt"), 521u);
    EXPECT_EQ(fs::file_size(misc / "phys2virt" / "README.txt"), 521u);

    const fs::path one = tmp.path() / "one" / "file";
    const CliResult file = run_tarvelin(corpus_args({"export", "/mem/README.txt", one.string()}));
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out.rfind("Exported /mem/README.txt to: " + one.string() + "\n  1 file(s), ", 0), 0u)
        << file.out;

    // A symbolic link planted in the destination is not followed, and the
    // export says it is incomplete, names it and fails.
    const fs::path planted = tmp.path() / "planted";
    fs::create_directories(planted);
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", planted / "virt2phys");
    const CliResult linked = run_tarvelin(corpus_args({"export", "/misc", planted.string()}));
    EXPECT_EQ(linked.status, 1) << linked.out;
    EXPECT_EQ(linked.out.rfind("Export of /misc to " + planted.string() + " is INCOMPLETE\n", 0), 0u) << linked.out;
    EXPECT_NE(linked.out.find("  1 file(s) or folder(s) SKIPPED or FAILED and are not in the export:\n    " +
                              (planted / "virt2phys").string() +
                              ": skipped: a symbolic link is already there and is not followed\n"),
              std::string::npos)
        << linked.out;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    EXPECT_TRUE(fs::exists(planted / "README.txt"));
    EXPECT_NE(read_file(one / "README.txt").find("Source: " + raw_dump().string() + "\n"), std::string::npos);

    const fs::path refused = tmp.path() / "refused";
    const CliResult kva = run_tarvelin(corpus_args({"export", "/mem/kern_va.raw", refused.string()}));
    EXPECT_EQ(kva.status, 1);
    EXPECT_EQ(kva.out, "");
    EXPECT_EQ(kva.err.rfind("Error: export: 'kern_va.raw' is a 140737488355328-byte stream", 0), 0u) << kva.err;
    EXPECT_FALSE(fs::exists(refused));

    const CliResult nothing = run_tarvelin(corpus_args({"export", "/no/such", (tmp.path() / "x").string()}));
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "export: no such VFS path: /no/such\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));

    // The whole tree; a "-v" after the folder is an option, not a folder.
    // The kernel window is left out on purpose and named apart: the export
    // still succeeds.
    const fs::path whole = tmp.path() / "whole";
    CliOptions slow;
    slow.timeout = std::chrono::seconds(600);
    const CliResult all = run_tarvelin({"--dump", raw_dump().string(), "--symbols", corpus_isf().string(), "export",
                                        whole.string(), "-v"},
                                       slow);
    ASSERT_EQ(all.status, 0) << all.out << all.err.substr(0, 4000);
    EXPECT_EQ(all.out.rfind("Exported the whole VFS to: " + whole.string() + "\n", 0), 0u) << all.out;
    EXPECT_EQ(all.out.find("SKIPPED or FAILED"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("  1 view(s) left out, larger than the data the dump holds:\n    " +
                           (whole / "mem" / "kern_va.raw").string() + ": a view of 140737488355328 bytes"),
              std::string::npos)
        << all.out;
    EXPECT_TRUE(fs::is_directory(whole / "proc"));
    EXPECT_TRUE(fs::is_directory(whole / "search"));
    EXPECT_TRUE(same_file_bytes(whole / "mem" / "phys.raw", raw_dump()));
    EXPECT_FALSE(fs::exists(whole / "mem" / "kern_va.raw"));
    EXPECT_TRUE(fs::exists(whole / "mem" / "README.txt"));
    EXPECT_NE(all.err.find("export: left out '" + (whole / "mem" / "kern_va.raw").string() + "'"), std::string::npos)
        << all.err.substr(0, 4000);
    EXPECT_NE(all.err.find("[DBG] "), std::string::npos) << "-v applies";
}

TEST(CliCorpus, StylingOnlyOnATerminalWithoutNoColor)
{
    TARVELIN_REQUIRE_CORPUS();
    CliOptions tty;
    tty.stdout_tty = true;
    tty.env["NO_COLOR"] = std::nullopt;

    const CliResult list = run_tarvelin(corpus_args({"list"}), tty);
    ASSERT_EQ(list.status, 0) << list.err;
    const auto grey = fmt::fg(fmt::rgb(128, 128, 128));
    const std::string header = fmt::format(fmt::fg(fmt::rgb(0, 255, 255)) | fmt::emphasis::bold, "{}",
                                           fmt::format("\n{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}\n", "PID", "TGID",
                                                       "PPID", "UID", "GID", "COMM"));
    // The task list starts with init (plain) and kthreadd (grey, pid 2).
    const std::string row = "{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}\n";
    const std::string start = header + fmt::format(grey, "{}", std::string(60, '-') + "\n") +
                              fmt::format(fmt::runtime(row), 1, 1, 0, 0, 0, "init") +
                              fmt::format(grey, "{}", fmt::format(fmt::runtime(row), 2, 2, 0, 0, 0, "kthreadd"));
    EXPECT_EQ(list.out.substr(0, start.size()), start);
    const std::string total = fmt::format(grey, "\nTotal: {} processes\n", truth_processes().size());
    ASSERT_GE(list.out.size(), total.size());
    EXPECT_EQ(list.out.substr(list.out.size() - total.size()), total) << "the total line ends the output, grey";

    const CliResult overview = run_tarvelin(corpus_args({}), tty);
    ASSERT_EQ(overview.status, 0) << overview.err;
    EXPECT_EQ(overview.out.rfind("\n" + fmt::format(fmt::fg(fmt::rgb(0, 255, 255)) | fmt::emphasis::bold, "Tarvelin 1.2") +
                                     "  —  ",
                                 0),
              0u)
        << overview.out;
    EXPECT_NE(overview.out.find("  " + fmt::format(fmt::fg(fmt::rgb(0, 255, 127)) | fmt::emphasis::bold, "{:<34}", "list") +
                                fmt::format(grey, "full process table\n")),
              std::string::npos)
        << overview.out;

    tty.env["NO_COLOR"] = "";
    const CliResult plain = run_tarvelin(corpus_args({"list"}), tty);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.out.rfind("\n   PID    TGID", 0), 0u);
}

TEST(CliCorpus, MountServesTheTreeToOrdinaryTools)
{
    TARVELIN_REQUIRE_CORPUS();
    std::string why;
    if (!fuse_available(&why))
        GTEST_SKIP() << "FUSE mounts are not possible here: " << why;
    const auto k = kaslr();
    MountGuard mount = MountGuard::start_binary({"--dump", raw_dump().string(), "--symbols", corpus_isf().string()});
    ASSERT_TRUE(mount.wait_ready(&why)) << why;
    const std::string mnt = mount.point().string();

    const CliResult ls = run_shell("ls -U '" + mnt + "'");
    EXPECT_EQ(ls.out, "proc\nmem\nmisc\nsys\nfiles\nfs\nforensic\ncsv\njson\nsearch\n") << ls.err;

    const CliResult find = run_shell("cd '" + mnt + "' && find mem misc | sort");
    EXPECT_EQ(find.out, "mem\nmem/README.txt\nmem/kern_va.raw\nmem/phys.raw\nmisc\nmisc/README.txt\n"
                        "misc/phys2virt\nmisc/phys2virt/README.txt\nmisc/virt2phys\nmisc/virt2phys/README.txt\n")
        << find.err;

    const CliResult stat = run_shell("cd '" + mnt + "' && stat -c '%f %a %u %g %s %n' . mem mem/phys.raw misc/README.txt");
    EXPECT_EQ(stat.out, fmt::format("416d 555 {0} {1} 0 .\n416d 555 {0} {1} 0 mem\n"
                                    "8124 444 {0} {1} {2} mem/phys.raw\n8124 444 {0} {1} 217 misc/README.txt\n",
                                    ::getuid(), ::getgid(), fs::file_size(raw_dump())))
        << stat.err;

    const CliResult readme = run_shell("cat '" + mnt + "/mem/README.txt'");
    EXPECT_NE(readme.out.find("Size:   268435456 bytes (0.25 GiB)\n"), std::string::npos) << readme.out;

    // A window of physical memory, and the banner through the kernel window.
    const std::uint64_t banner_pa = hex(k.at("linux_banner_physical"));
    const CliResult dd = run_shell(fmt::format("dd if='{}/mem/phys.raw' bs=4096 skip={} count=3 status=none", mnt,
                                               banner_pa / 4096));
    EXPECT_EQ(dd.out, dump_bytes(banner_pa / 4096 * 4096, 3 * 4096));
    const CliResult banner = run_shell(fmt::format(
        "dd if='{}/mem/kern_va.raw' iflag=skip_bytes,count_bytes skip={} count=28 status=none", mnt,
        hex(k.at("linux_banner")) - kKernelHalf));
    EXPECT_EQ(banner.out, "Linux version 6.1.0-58-amd64");

    // The translators answer the guest's own addresses.
    const std::string init_task = k.at("init_task");
    const std::uint64_t init_pa = hex(k.at("init_task_physical"));
    const CliResult v2p = run_shell("cat '" + mnt + "/misc/virt2phys/" + init_task + "'");
    EXPECT_EQ(v2p.out, fmt::format("VA       : {:#x}\nPA       : {:#x}\nStrategy : kernel-image\n"
                                   "Notes    : linear: PA = VA - 0xffffffff80000000 + kaslr_phys_shift\n",
                                   hex(init_task), init_pa))
        << v2p.err;
    const CliResult p2v = run_shell(fmt::format("cat '{}/misc/phys2virt/{:x}.txt'", mnt, init_pa));
    EXPECT_NE(p2v.out.find(fmt::format("direct-map  : {:#x}  (present in dump)\nkernel-image: {:#x}\n",
                                       hex(k.at("page_offset_base")) + init_pa, hex(init_task))),
              std::string::npos)
        << p2v.out << p2v.err;
    const CliResult dm = run_shell(
        fmt::format("cat '{}/misc/virt2phys/{:X}.TXT'", mnt, hex(k.at("page_offset_base")) + init_pa));
    EXPECT_NE(dm.out.find(fmt::format("PA       : {:#x}\nStrategy : direct-map\n", init_pa)), std::string::npos)
        << dm.out << dm.err;

    // Read-only.
    const int fd = ::open((mount.point() / "mem" / "README.txt").c_str(), O_WRONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    const CliResult write = run_shell("echo x >> '" + mnt + "/misc/README.txt'");
    EXPECT_NE(write.status, 0);
    const CliResult touch = run_shell("touch '" + mnt + "/mem/new.txt'");
    EXPECT_NE(touch.status, 0);

    EXPECT_EQ(mount.stop(), 0) << mount.child_stderr();
    EXPECT_NE(mount.child_stderr().find("Mounted at " + mnt + "; press Ctrl+C to unmount.\n"), std::string::npos)
        << mount.child_stderr();
}

} // namespace
