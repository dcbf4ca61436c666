// The process views on the real guest dump against the guest's own /proc
// files: maps, status, stat, statm, cmdline, environ, and core files that
// readelf and gdb accept.

#include "linux/process/cmdline_environ.hpp"
#include "linux/process/elf_core_stream.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::read_file;
using tarvelin::test::read_lines;

const std::string& text(const std::string& s) { return s; }

std::vector<std::string> split(const std::string& line, char by = ' ')
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; std::getline(in, word, by);)
        if (!word.empty())
            out.push_back(word);
    return out;
}

// The fields of a stat line: pid, comm (without parentheses), then the rest.
std::vector<std::string> stat_fields(const std::string& line)
{
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    std::vector<std::string> out{line.substr(0, open - 1), line.substr(open + 1, close - open - 1)};
    for (auto& word : split(line.substr(close + 2)))
        out.push_back(word);
    if (!out.empty() && !out.back().empty() && out.back().back() == '\n')
        out.back().pop_back();
    return out;
}

// "start end perms offset" of each maps line; [vsyscall] is no memory area
// of the process.
std::vector<std::string> area_columns(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.empty() || line.find("[vsyscall]") != std::string::npos)
            continue;
        const auto words = split(line);
        const auto range = split(words.at(0), '-');
        out.push_back(std::to_string(std::stoull(range.at(0), nullptr, 16)) + "-" +
                      std::to_string(std::stoull(range.at(1), nullptr, 16)) + " " + words.at(1) + " " +
                      std::to_string(std::stoull(words.at(2), nullptr, 16)));
    }
    return out;
}

std::map<std::string, std::string> status_lines(const std::string& status)
{
    std::map<std::string, std::string> out;
    for (const auto& line : split(status, '\n')) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

// Runs a command; its exit status and its merged output.
std::pair<int, std::string> run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, ""};
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ProcviewsCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tarvelin::test::corpus_dir())
            return;
        const fs::path dir = *tarvelin::test::corpus_dir();
        layer_ = orvik::open_dump((dir / "guest-a.raw").string());
        isf_ = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
        kctx_ = resolve_kernel(*layer_, *isf_);
        processes_ = list_processes(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_));
        truth_ = dir / "truth" / "processes";
        collector_ = static_cast<std::uint32_t>(std::stoul(read_file(dir / "truth" / "collector-pid.txt")));
    }
    static void TearDownTestSuite()
    {
        processes_.clear();
        isf_.reset();
        layer_.reset();
    }

    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        ASSERT_FALSE(processes_.empty());
    }

    // The processes the guest reported, each with its truth folder.
    static std::vector<std::pair<const Process*, fs::path>> with_truth()
    {
        std::vector<std::pair<const Process*, fs::path>> out;
        for (const auto& p : processes_)
            if (fs::exists(truth_ / std::to_string(p.pid) / "stat"))
                out.emplace_back(&p, truth_ / std::to_string(p.pid));
        return out;
    }

    static inline std::unique_ptr<orvik::PhysicalLayer> layer_;
    static inline std::unique_ptr<orvik::IsfSymbols> isf_;
    static inline KernelContext kctx_;
    static inline std::vector<Process> processes_;
    static inline fs::path truth_;
    static inline std::uint32_t collector_ = 0;
};

TEST_F(ProcviewsCorpus, MapsListTheGuestsAreas)
{
    const auto processes = with_truth();
    ASSERT_GT(processes.size(), 60u);
    std::size_t user = 0;
    for (const auto& [p, dir] : processes) {
        if (p->pid == collector_) // its own maps changed while it collected them
            continue;
        const auto view = orvik::linux::kernel_view_of(*layer_, *isf_, kctx_);
        // Every column: range, perms, offset, device, inode and name.
        EXPECT_EQ(split(text(gen_maps(view, *p)), '\n'), read_lines(dir / "maps"))
            << "pid " << p->pid << " (" << p->comm << ")";
        // The bare areas agree on the columns they have.
        EXPECT_EQ(area_columns(split(text(gen_maps(enumerate_vmas(view, *p))), '\n')),
                  area_columns(read_lines(dir / "maps")));
        user += read_lines(dir / "maps").empty() ? 0 : 1;
    }
    EXPECT_GT(user, 25u);
}

TEST_F(ProcviewsCorpus, StatusStatAndStatmAgreeWithTheGuest)
{
    for (const auto& [p, dir] : with_truth()) {
        SCOPED_TRACE("pid " + std::to_string(p->pid) + " (" + p->comm + ")");
        const bool collector = p->pid == collector_;

        auto ours = status_lines(text(gen_status(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p)));
        auto guest = status_lines(read_file(dir / "status"));
        // Kernel threads show their full name where the task keeps 15 bytes of it.
        EXPECT_EQ(guest["Name"].rfind(ours["Name"], 0), 0u) << guest["Name"] << " vs " << ours["Name"];
        for (const char* key : {"Umask", "Tgid", "Pid", "PPid", "Uid", "Gid"})
            EXPECT_EQ(ours[key], guest[key]) << key;
        if (!collector) {
            EXPECT_EQ(ours["State"], guest["State"]);
        }

        const auto mine = stat_fields(text(gen_stat(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p)));
        const auto theirs = stat_fields(read_file(dir / "stat"));
        ASSERT_EQ(mine.size(), 52u);
        ASSERT_EQ(theirs.size(), 52u);
        EXPECT_EQ(mine[0], theirs[0]);
        EXPECT_EQ(theirs[1].rfind(mine[1], 0), 0u) << theirs[1] << " vs " << mine[1];
        std::vector<int> equal = {4, 20, 22};
        if (!collector)
            for (const int position : {3, 23, 24, 26, 27, 28, 45, 46, 47, 48, 49, 50, 51})
                equal.push_back(position);
        for (const int position : equal)
            EXPECT_EQ(mine[position - 1], theirs[position - 1]) << "stat field " << position;
        // CPU times went on a little between the guest's report and the dump
        // (the collector itself kept polling for the dump to finish).
        for (const int position : {14, 15}) {
            const auto before = std::stoull(theirs[position - 1]);
            const auto after = std::stoull(mine[position - 1]);
            EXPECT_GE(after, before) << "stat field " << position;
            if (!collector) {
                EXPECT_LE(after, before + 300) << "stat field " << position;
            }
        }

        if (!collector) {
            EXPECT_EQ(text(gen_statm(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p)), read_file(dir / "statm"));
        }
    }
}

TEST_F(ProcviewsCorpus, CmdlineAndEnvironAreTheGuestsBytes)
{
    std::size_t compared = 0;
    for (const auto& [p, dir] : with_truth()) {
        SCOPED_TRACE("pid " + std::to_string(p->pid) + " (" + p->comm + ")");
        EXPECT_EQ(text(gen_cmdline(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p)), read_file(dir / "cmdline"));
        const std::string environ = text(gen_environ(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p));
        if (p->mm == 0) {
            EXPECT_EQ(environ.rfind("; pid ", 0), 0u) << environ;
            continue;
        }
        EXPECT_EQ(environ, read_file(dir / "environ"));
        ++compared;
    }
    EXPECT_GT(compared, 25u);
}

TEST_F(ProcviewsCorpus, CoreFilesAreValidAndHoldTheEnvironment)
{
    const fs::path scratch = fs::temp_directory_path() / ("procviews-cores-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    std::size_t cores = 0;
    for (const auto& [p, dir] : with_truth()) {
        SCOPED_TRACE("pid " + std::to_string(p->pid) + " (" + p->comm + ")");
        const std::uint64_t root = resolve_user_pgd(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p);
        auto areas = enumerate_vmas(orvik::linux::kernel_view_of(*layer_, *isf_, kctx_), *p);
        if (p->mm == 0) {
            // Kernel threads get the one-line text instead of a core.
            EXPECT_EQ(root, 0u);
            EXPECT_TRUE(areas.empty());
            continue;
        }
        ASSERT_NE(root, 0u);
        ASSERT_FALSE(areas.empty());
        const orvik::x86_64::PageTable table{layer_.get(), root};
        ElfCoreStream core(table, *p, std::move(areas));

        const fs::path file = scratch / (std::to_string(p->pid) + ".core");
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<std::uint8_t> buffer(1 << 20);
            for (std::uint64_t at = 0; at < core.size();) {
                const std::uint64_t got = core.read(at, buffer.data(), buffer.size());
                ASSERT_GT(got, 0u);
                out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
                at += got;
            }
        }
        ASSERT_EQ(fs::file_size(file), core.size());

        const auto [readelf_status, listing] = run("readelf -h -l -W " + file.string());
        EXPECT_EQ(readelf_status, 0) << listing;
        EXPECT_EQ(listing.find("Warning"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("Error"), std::string::npos) << listing;
        std::size_t loads = 0;
        for (auto at = listing.find("\n  LOAD "); at != std::string::npos; at = listing.find("\n  LOAD ", at + 1))
            ++loads;
        EXPECT_EQ(loads, core.segments().size());

        const auto [gdb_status, gdb_out] = run("gdb -nx -batch -c " + file.string());
        EXPECT_EQ(gdb_status, 0) << gdb_out;
        EXPECT_EQ(gdb_out.find("not a core dump"), std::string::npos) << gdb_out;
        EXPECT_EQ(gdb_out.find("format not recognized"), std::string::npos) << gdb_out;

        // The environment block, found through the program headers at the
        // address the guest reported (stat fields 50 and 51).
        const auto fields = stat_fields(read_file(dir / "stat"));
        const std::uint64_t env_start = std::stoull(fields.at(49));
        const std::uint64_t env_end = std::stoull(fields.at(50));
        const std::string environ = read_file(dir / "environ");
        ASSERT_EQ(env_end - env_start, environ.size());
        bool found = false;
        for (const auto& segment : core.segments()) {
            if (env_start < segment.vaddr || env_end > segment.vaddr + segment.size)
                continue;
            std::string bytes(environ.size(), '\0');
            core.read(segment.file_offset + (env_start - segment.vaddr), bytes.data(), bytes.size());
            EXPECT_EQ(bytes, environ);
            found = true;
        }
        EXPECT_TRUE(found);
        fs::remove(file);
        ++cores;
    }
    fs::remove_all(scratch);
    EXPECT_GT(cores, 25u);
}

// The same snapshot in the other container formats gives the same areas and
// the same user memory.
TEST_F(ProcviewsCorpus, EveryDumpFormatGivesTheSameViews)
{
    for (const auto& path : tarvelin::test::corpus_dumps()) {
        if (path.extension() == ".raw")
            continue;
        SCOPED_TRACE(path.filename().string());
        const auto layer = orvik::open_dump(path.string());
        const KernelContext kctx = resolve_kernel(*layer, *isf_);
        const auto processes = list_processes(orvik::linux::kernel_view_of(*layer, *isf_, kctx));
        std::size_t compared = 0;
        for (const auto& p : processes) {
            const fs::path dir = truth_ / std::to_string(p.pid);
            if (p.mm == 0 || p.pid == collector_ || !fs::exists(dir / "maps"))
                continue;
            SCOPED_TRACE("pid " + std::to_string(p.pid));
            EXPECT_EQ(split(text(gen_maps(orvik::linux::kernel_view_of(*layer, *isf_, kctx), p)), '\n'),
                      read_lines(dir / "maps"));
            EXPECT_EQ(text(gen_environ(orvik::linux::kernel_view_of(*layer, *isf_, kctx), p)), read_file(dir / "environ"));
            EXPECT_EQ(text(gen_cmdline(orvik::linux::kernel_view_of(*layer, *isf_, kctx), p)), read_file(dir / "cmdline"));
            ++compared;
        }
        EXPECT_GT(compared, 25u);
    }
}

} // namespace
