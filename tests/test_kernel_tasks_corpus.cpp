// A process that renames itself out of ASCII on a real guest: a copy of
// guest-a's raw dump with one user task's comm patched to "café" still
// lists every process, that one included, and psscan finds nothing hidden.
// The copy (the dump's size) is made in a temporary folder and removed.

#include "vfs/engine.hpp"

#include "linux/integrity/psscan.hpp"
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
#include <set>
#include <string>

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

} // namespace
