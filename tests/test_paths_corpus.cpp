// Paths, mounts and the per-process path views on the real guest dumps
// (guest-a and, when materialised, guest-c) against what each guest
// reported of itself: readlinks of cwd/root/exe, every column of every maps
// file, fd links, the mount list and /proc/iomem.

#include "linux/process/fdtable.hpp"
#include "linux/process/libs.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/ptrace.hpp"
#include "linux/process/task_paths.hpp"
#include "linux/system/iomem.hpp"
#include "linux/system/mounts.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::read_file;
using tarvelin::test::read_lines;

struct Guest {
    std::string name;
    fs::path truth;
    std::unique_ptr<orvik::PhysicalLayer> layer;
    KernelContext kernel;
    std::unique_ptr<orvik::x86_64::PageTable> table;
    std::atomic<std::uint64_t> init_mm_pgd{~0ULL};
    std::vector<Process> processes;
    KernelView view;
    nlohmann::json truth_processes; // pid -> record
    std::uint32_t collector = 0;

    const nlohmann::json* truth_of(std::uint32_t pid) const
    {
        const auto it = truth_processes.find(std::to_string(pid));
        return it == truth_processes.end() ? nullptr : &*it;
    }
};

std::string chomp(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class PathsCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tarvelin::test::corpus_dir())
            return;
        isf_ = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
        const fs::path root = tarvelin::test::corpus_dir()->parent_path();
        for (const char* name : {"guest-a", "guest-c"}) {
            const fs::path dir = root / name;
            if (!fs::exists(dir / (std::string(name) + ".raw")) || !fs::exists(dir / "truth" / "processes.json"))
                continue;
            auto guest = std::make_unique<Guest>();
            guest->name = name;
            guest->truth = dir / "truth";
            guest->layer = orvik::open_dump((dir / (std::string(name) + ".raw")).string());
            guest->kernel = resolve_kernel(*guest->layer, *isf_);
            guest->table = std::make_unique<orvik::x86_64::PageTable>(
                orvik::x86_64::PageTable{guest->layer.get(), guest->kernel.dtb_pa});
            guest->view = kernel_view_of(*guest->layer, *isf_, guest->kernel,
                                         guest->kernel.dtb_pa != 0 ? guest->table.get() : nullptr);
            guest->view.init_mm_pgd_cache = &guest->init_mm_pgd;
            guest->processes = list_processes(guest->view);
            guest->view.processes = &guest->processes;
            const auto truth = nlohmann::json::parse(read_file(guest->truth / "processes.json"));
            for (const auto& p : truth.at("processes"))
                guest->truth_processes[std::to_string(p.at("pid").get<int>())] = p;
            guest->collector = static_cast<std::uint32_t>(std::stoul(read_file(guest->truth / "collector-pid.txt")));
            guests_.push_back(std::move(guest));
        }
    }
    static void TearDownTestSuite()
    {
        guests_.clear();
        isf_.reset();
    }
    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        ASSERT_FALSE(guests_.empty());
    }

    static inline std::unique_ptr<orvik::IsfSymbols> isf_;
    static inline std::vector<std::unique_ptr<Guest>> guests_;
};

TEST_F(PathsCorpus, CwdRootAndExeAreTheGuestsReadlinks)
{
    for (const auto& guest : guests_) {
        std::size_t compared = 0;
        for (const Process& p : guest->processes) {
            const nlohmann::json* truth = guest->truth_of(p.pid);
            if (truth == nullptr)
                continue;
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p.pid) + " (" + p.comm + ")");
            EXPECT_EQ(chomp(gen_cwd(guest->view, p)), truth->at("cwd").get<std::string>());
            EXPECT_EQ(chomp(gen_root(guest->view, p)), truth->at("root").get<std::string>());
            const std::string exe = truth->at("exe").get<std::string>();
            EXPECT_EQ(chomp(gen_exe(guest->view, p)), exe == "?" ? "" : exe);
            ++compared;
        }
        EXPECT_GT(compared, 60u) << guest->name;
    }
}

TEST_F(PathsCorpus, MapsEqualTheGuestsOnEveryColumn)
{
    for (const auto& guest : guests_) {
        std::size_t user = 0;
        for (const Process& p : guest->processes) {
            const fs::path maps = guest->truth / "processes" / std::to_string(p.pid) / "maps";
            if (p.pid == guest->collector || !fs::exists(maps)) // the collector's maps changed as it ran
                continue;
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p.pid) + " (" + p.comm + ")");
            EXPECT_EQ(lines_of(gen_maps(guest->view, p)), read_lines(maps));
            user += p.mm != 0 ? 1 : 0;
        }
        EXPECT_GT(user, 10u) << guest->name;
    }
}

TEST_F(PathsCorpus, OpenFilesAreTheGuestsFdLinks)
{
    for (const auto& guest : guests_) {
        std::size_t sockets = 0, deleted = 0, compared = 0;
        for (const Process& p : guest->processes) {
            const fs::path fd_txt = guest->truth / "processes" / std::to_string(p.pid) / "fd.txt";
            if (p.pid == guest->collector || !fs::exists(fd_txt))
                continue;
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p.pid) + " (" + p.comm + ")");
            std::map<int, std::string> theirs;
            for (const auto& line : read_lines(fd_txt)) {
                const auto tab = line.find('\t');
                if (tab != std::string::npos)
                    theirs[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
            }
            std::map<int, std::string> ours;
            for (const OpenFd& fd : enumerate_fds(guest->view, p)) {
                ours[fd.fd] = fd.target;
                if (fd.target.rfind("socket:[", 0) == 0) {
                    ++sockets;
                    EXPECT_FALSE(fd.socket.empty());
                }
                // The mark read from the dentry is the one the guest's
                // kernel wrote (no name of the guests holds the words).
                const auto truth = theirs.find(fd.fd);
                if (truth != theirs.end()) {
                    EXPECT_EQ(fd.deleted, truth->second.ends_with(" (deleted)")) << truth->second;
                }
                deleted += fd.deleted ? 1 : 0;
            }
            EXPECT_EQ(ours, theirs);
            const std::string table = format_fd_table(guest->view, p);
            EXPECT_EQ(table.rfind(theirs.empty() ? "; pid " : "# /proc/", 0), 0u) << table;
            ++compared;
        }
        EXPECT_GT(compared, 60u) << guest->name;
        EXPECT_GT(sockets, 0u) << guest->name;
        if (guest->name == "guest-a") {
            EXPECT_EQ(deleted, 1u);
        }
    }
}

TEST_F(PathsCorpus, MountsAreTheGuestsMounts)
{
    for (const auto& guest : guests_) {
        SCOPED_TRACE(guest->name);
        std::multiset<std::tuple<std::string, std::string, std::string>> theirs;
        for (const auto& line : read_lines(guest->truth / "proc" / "mounts")) {
            std::istringstream in(line);
            std::string device, path, type;
            in >> device >> path >> type;
            theirs.emplace(device, path, type);
        }
        std::multiset<std::tuple<std::string, std::string, std::string>> ours;
        const std::string mounts = format_mounts(guest->view);
        for (const auto& line : lines_of(mounts)) {
            std::istringstream in(line);
            std::string device, path, type, options;
            in >> device >> path >> type >> options;
            ours.emplace(device, path, type);
        }
        EXPECT_EQ(ours, theirs);
        // Each line's "rw,..." options are a prefix of the guest's.
        std::map<std::string, std::string> their_options;
        for (const auto& line : read_lines(guest->truth / "proc" / "mounts")) {
            std::istringstream in(line);
            std::string device, path, type, options;
            in >> device >> path >> type >> options;
            their_options[path] = options;
        }
        for (const auto& line : lines_of(mounts)) {
            std::istringstream in(line);
            std::string device, path, type, options;
            in >> device >> path >> type >> options;
            EXPECT_EQ(their_options[path].rfind(options, 0), 0u) << path << ": " << options;
        }

        const std::string mountinfo = format_mountinfo(guest->view);
        EXPECT_EQ(mountinfo.rfind(fmt::format("# {} mounts in init mount namespace\n", theirs.size()), 0), 0u)
            << mountinfo;
        // Mount ids as the guest's mountinfo gives them.
        const auto mounts_list = enumerate_mounts(guest->view);
        std::map<std::string, std::uint32_t> ids;
        for (const auto& m : mounts_list)
            ids[m.path] = m.mnt_id;
        for (const auto& line : read_lines(guest->truth / "processes" / "1" / "mountinfo")) {
            std::istringstream in(line);
            std::string id, parent, dev, root, point;
            in >> id >> parent >> dev >> root >> point;
            EXPECT_EQ(ids[point], std::stoul(id)) << point;
        }
    }
}

TEST_F(PathsCorpus, IomemIsTheGuestsProcIomem)
{
    for (const auto& guest : guests_) {
        SCOPED_TRACE(guest->name);
        std::vector<std::string> ours;
        for (const auto& line : lines_of(format_iomem(guest->view)))
            if (line.rfind("#", 0) != 0)
                ours.push_back(line);
        EXPECT_EQ(ours, read_lines(guest->truth / "proc" / "iomem"));
    }
}

TEST_F(PathsCorpus, LibsListTheDistinctMappedFiles)
{
    for (const auto& guest : guests_) {
        std::size_t compared = 0;
        for (const Process& p : guest->processes) {
            const fs::path maps = guest->truth / "processes" / std::to_string(p.pid) / "maps";
            if (p.mm == 0 || p.pid == guest->collector || !fs::exists(maps))
                continue;
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p.pid) + " (" + p.comm + ")");
            std::set<std::string> theirs;
            for (const auto& line : read_lines(maps)) {
                const auto slash = line.find(" /");
                if (slash != std::string::npos)
                    theirs.insert(line.substr(line.find_first_not_of(' ', slash)));
            }
            const MappedFiles files = collect_mapped_files(guest->view, p);
            std::set<std::string> ours;
            for (const auto* list : {&files.libraries, &files.others})
                for (const MappedFile& f : *list)
                    ours.insert(f.path);
            EXPECT_EQ(ours, theirs);
            const std::string text = gen_libs(guest->view, p);
            for (const auto& path : theirs)
                EXPECT_NE(text.find("  " + path + "\n"), std::string::npos) << path;
            ++compared;
        }
        EXPECT_GT(compared, 10u) << guest->name;
    }
}

TEST_F(PathsCorpus, PtraceNamesTheRealParent)
{
    for (const auto& guest : guests_) {
        for (const Process& p : guest->processes) {
            const nlohmann::json* truth = guest->truth_of(p.pid);
            if (truth == nullptr || p.pid == 0)
                continue;
            SCOPED_TRACE(guest->name + " pid " + std::to_string(p.pid) + " (" + p.comm + ")");
            const PtraceInfo info = collect_ptrace(guest->view, p);
            ASSERT_TRUE(info.missing.empty()) << info.missing;
            EXPECT_EQ(info.real_parent.pid, truth->at("ppid").get<std::uint32_t>());
            EXPECT_EQ(info.flags, 0u);
            EXPECT_TRUE(info.traced.empty());
            const std::string text = gen_ptrace(guest->view, p);
            EXPECT_NE(text.find(fmt::format("real_parent  : pid={}  comm=", info.real_parent.pid)),
                      std::string::npos)
                << text;
        }
    }
}

} // namespace
