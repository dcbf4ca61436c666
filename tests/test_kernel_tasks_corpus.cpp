// Tasks that change what they hold on a real guest: a copy of guest-a's raw
// dump with one user task's comm patched to "café", or with pids the kernel
// never hands out, still lists every process, those included, and psscan
// finds nothing hidden. The copy (the dump's size) is made in a temporary
// folder and removed.

#include "vfs/engine.hpp"

#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/process/process_dir_name.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "vfs/vfs.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

std::set<std::uint32_t> pids_of(const std::vector<orvik::linux::Process>& processes)
{
    std::set<std::uint32_t> out;
    for (const auto& p : processes)
        out.insert(p.pid);
    return out;
}

// The user processes of the truth other than the collector, in its order.
std::vector<std::uint32_t> truth_user_pids(const fs::path& guest)
{
    const auto truth = nlohmann::json::parse(read_file(guest / "truth" / "processes.json"));
    const std::uint32_t collector = truth.value("collector_pid", 0u);
    std::vector<std::uint32_t> out;
    for (const auto& p : truth["processes"]) {
        const auto pid = p["pid"].get<std::uint32_t>();
        if (!p.value("kernel_thread", false) && pid != collector)
            out.push_back(pid);
    }
    return out;
}

TEST(TaskListCorpus, AProcessRenamedCafeIsListedWithAllTheOthers)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;

    // The last user process of the truth that is not the collector.
    const auto truth = nlohmann::json::parse(read_file(guest / "truth" / "processes.json"));
    const std::uint32_t collector = truth.value("collector_pid", 0u);
    std::uint32_t renamed = 0;
    std::set<std::uint32_t> truth_pids;
    for (const auto& p : truth["processes"]) {
        const auto pid = p["pid"].get<std::uint32_t>();
        truth_pids.insert(pid);
        if (!p.value("kernel_thread", false) && pid != collector)
            renamed = pid;
    }
    ASSERT_NE(renamed, 0u) << "no user process in the truth";

    std::uint64_t comm_pa = 0;
    std::set<std::uint32_t> original_pids;
    {
        const auto original = open_corpus_engine(raw);
        original_pids = pids_of(original->processes);
        const auto it = std::find_if(original->processes.begin(), original->processes.end(),
                                     [&](const auto& p) { return p.pid == renamed; });
        ASSERT_NE(it, original->processes.end()) << "pid " << renamed << " not listed in the original";
        ASSERT_GE(it->task_va, original->kernel.direct_map_base);
        comm_pa = it->task_va - original->kernel.direct_map_base +
                  original->symbols->field_offset("task_struct", "comm");
    }

    const ScratchDir dir("cafe");
    std::string name = "caf\xc3\xa9";
    name.resize(16, '\0');
    const fs::path copy = write_patched_copy(raw, dir.path, "guest-a-cafe.raw", {{comm_pa, name}});
    const auto engine = open_corpus_engine(copy);
    EXPECT_EQ(pids_of(engine->processes), original_pids);
    for (const std::uint32_t pid : truth_pids)
        EXPECT_TRUE(pids_of(engine->processes).count(pid)) << "pid " << pid << " missing";
    const auto it = std::find_if(engine->processes.begin(), engine->processes.end(),
                                 [&](const auto& p) { return p.pid == renamed; });
    ASSERT_NE(it, engine->processes.end());
    EXPECT_EQ(it->comm, "caf\xc3\xa9");

    // Its /proc directory (a safe file name) and its comm file.
    const std::string folder = "/proc/" + std::to_string(renamed) + "-caf__";
    EXPECT_EQ(read_node(orvik::vfs::resolve(engine->root, folder + "/comm")), "caf\xc3\xa9\n");

    // The physical scan sees it as listed: nothing hidden.
    const auto hits = orvik::linux::scan_for_tasks(engine->view());
    const auto hit = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.pid == renamed; });
    ASSERT_NE(hit, hits.end());
    EXPECT_TRUE(hit->visible);
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const auto& h) { return h.hidden(); }), 0);
}

// Two user tasks given pids the kernel never hands out (0, and one above
// PID_MAX_LIMIT) stay listed under those pids at their own task_struct, get
// a marked /proc folder, are scanned by malfind and are visible to psscan.
TEST(TaskListCorpus, TasksWithPidsOutOfRangeStayListed)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    const std::vector<std::uint32_t> users = truth_user_pids(guest);
    ASSERT_GE(users.size(), 2u) << "the truth lists fewer than two user processes";
    const std::map<std::uint32_t, std::uint32_t> new_pid = {{users[0], 0u}, {users[1], 5'000'000u}};

    std::vector<Patch> patches;
    std::map<std::uint32_t, std::uint64_t> task_of; // new pid -> task_struct
    std::size_t listed = 0;
    std::vector<std::uint64_t> original_tasks;
    {
        const auto original = open_corpus_engine(raw);
        listed = original->processes.size();
        const std::uint64_t pid_offset = original->symbols->field_offset("task_struct", "pid");
        for (const auto& p : original->processes) {
            original_tasks.push_back(p.task_va);
            const auto it = new_pid.find(p.pid);
            if (it == new_pid.end())
                continue;
            ASSERT_GE(p.task_va, original->kernel.direct_map_base);
            std::string bytes(4, '\0');
            for (int i = 0; i < 4; ++i)
                bytes[static_cast<std::size_t>(i)] = static_cast<char>((it->second >> (8 * i)) & 0xff);
            patches.push_back({p.task_va - original->kernel.direct_map_base + pid_offset, bytes});
            task_of[it->second] = p.task_va;
        }
        ASSERT_EQ(patches.size(), 2u) << "the chosen user processes are not both listed";
    }

    const ScratchDir dir("oddpid");
    const fs::path copy = write_patched_copy(raw, dir.path, "guest-a-oddpid.raw", patches);
    const auto engine = open_corpus_engine(copy);
    ASSERT_EQ(engine->processes.size(), listed) << "a task vanished";
    std::vector<std::uint64_t> tasks;
    for (const auto& p : engine->processes)
        tasks.push_back(p.task_va);
    EXPECT_EQ(tasks, original_tasks) << "the list holds other tasks, or in another order";

    const std::vector<std::string> folders = orvik::linux::process_dir_names(engine->processes);
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), folders.size()) << "folder names repeat";
    for (const auto& [pid, task] : task_of) {
        SCOPED_TRACE(pid);
        const auto it = std::find_if(engine->processes.begin(), engine->processes.end(),
                                     [task = task](const auto& p) { return p.task_va == task; });
        ASSERT_NE(it, engine->processes.end());
        EXPECT_EQ(it->pid, pid);
        EXPECT_FALSE(orvik::linux::task_ids_in_range(*it));
        const std::string folder = "/proc/" + folders[static_cast<std::size_t>(it - engine->processes.begin())];
        EXPECT_EQ(folder.rfind("/proc/" + std::to_string(pid) + "-", 0), 0u) << folder;
        const std::string note = read_node(orvik::vfs::resolve(engine->root, folder + "/odd_pid.txt"));
        EXPECT_NE(note.find("pid " + std::to_string(pid) + ","), std::string::npos) << note;
        EXPECT_TRUE(orvik::vfs::resolve(engine->root, folder + "/maps")) << "its files are there";
    }
    // Every other folder has no such note.
    std::size_t marked = 0;
    for (const std::string& folder : folders)
        marked += orvik::vfs::resolve(engine->root, "/proc/" + folder + "/odd_pid.txt") != nullptr;
    EXPECT_EQ(marked, 2u);

    const std::string malfind = orvik::linux::format_vavuvero_malfind(engine->view());
    EXPECT_NE(malfind.find("# " + std::to_string(listed) + " processes scanned, 0 skipped"), std::string::npos)
        << malfind;

    // psscan takes both as candidates and sees them as listed.
    const auto hits = orvik::linux::scan_for_tasks(engine->view());
    for (const auto& [pid, task] : task_of) {
        const std::uint64_t pa = task - engine->kernel.direct_map_base;
        const auto hit = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.task_pa == pa; });
        ASSERT_NE(hit, hits.end()) << "pid " << pid << " not a psscan candidate";
        EXPECT_EQ(hit->pid, pid);
        EXPECT_TRUE(hit->visible) << "pid " << pid;
    }
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const auto& h) { return h.hidden(); }), 0);
}

} // namespace
