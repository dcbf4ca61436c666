// Loaded modules, host facts and the PID table on the corpus guests against
// what each guest reported of itself: /proc/modules, the host name,
// /proc/uptime, /proc/cpuinfo, /proc/meminfo, and for guest-c the task the
// test module unlinked from the task list (truth/planted.json).

#include "linux/system/modules.hpp"
#include "linux/system/pid_table.hpp"
#include "linux/system/sysinfo.hpp"
#include "linux/system/uptime.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/sys_module.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::linux::LoadedModule;

// One line of /proc/modules.
struct TruthModule {
    std::string name;
    std::uint64_t size = 0;
    std::string state;
    std::uint64_t address = 0;
};

std::vector<TruthModule> truth_modules(const fs::path& truth)
{
    std::vector<TruthModule> out;
    for (const std::string& line : read_lines(truth / "proc" / "modules")) {
        std::istringstream in(line);
        TruthModule m;
        std::string refs, users, address;
        if (!(in >> m.name >> m.size >> refs >> users >> m.state >> address))
            continue;
        m.address = std::stoull(address, nullptr, 16);
        out.push_back(m);
    }
    return out;
}

// The value after "key\t: " in the first block of /proc/cpuinfo.
std::map<std::string, std::string> first_cpu_block(const fs::path& truth)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : read_lines(truth / "proc" / "cpuinfo")) {
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == '\t' || key.back() == ' '))
            key.pop_back();
        out[key] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    }
    return out;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

class SystemCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (corpus_dir())
            isf_ = orvik::IsfSymbols::load(corpus_isf().string());
    }
    static void TearDownTestSuite() { isf_.reset(); }

    // An Engine over one dump with its task list; it borrows the suite's ISF
    // until give_back().
    static std::unique_ptr<orvik::Engine> engine_for(const fs::path& dump)
    {
        auto engine = std::make_unique<orvik::Engine>();
        engine->layer = orvik::open_dump(dump.string());
        engine->kernel = orvik::linux::resolve_kernel(*engine->layer, *isf_);
        engine->kernel_page_table = std::make_unique<orvik::x86_64::PageTable>(
            orvik::x86_64::PageTable{engine->layer.get(), engine->kernel.dtb_pa});
        engine->symbols = std::move(isf_);
        engine->processes = orvik::linux::list_processes(engine->view());
        return engine;
    }
    static void give_back(orvik::Engine& engine) { isf_ = std::move(engine.symbols); }

    static std::unique_ptr<orvik::IsfSymbols> isf_;
};
std::unique_ptr<orvik::IsfSymbols> SystemCorpus::isf_;

#define REQUIRE_GUEST(guest, dir)                                                        \
    TARVELIN_REQUIRE_CORPUS();                                                           \
    ASSERT_TRUE(isf_);                                                                   \
    std::string why_guest_;                                                              \
    const auto dir = corpus_guest_dir(guest, &why_guest_);                               \
    if (!dir)                                                                            \
        GTEST_SKIP() << guest << " not available: " << why_guest_

void expect_modules_match(const std::vector<LoadedModule>& got, const std::vector<TruthModule>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].total_size(), want[i].size);
        EXPECT_EQ(got[i].mem[orvik::linux::kModuleTextRegion].base, want[i].address);
        EXPECT_EQ(want[i].state, "Live");
        EXPECT_EQ(orvik::linux::module_state_name(got[i].state), "LIVE");
    }
}

} // namespace

TEST_F(SystemCorpus, ModulesAreTheGuestsLsmodInEveryFormat)
{
    REQUIRE_GUEST("guest-a", dir);
    const auto want = truth_modules(*dir / "truth");
    ASSERT_GE(want.size(), 10u);
    std::string first_summary;
    for (const auto& dump : corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        auto engine = engine_for(dump);
        const auto modules = orvik::linux::enumerate_modules(*engine);
        const std::string summary = orvik::linux::format_modules_summary(*engine);
        give_back(*engine);
        expect_modules_match(modules, want);
        if (first_summary.empty())
            first_summary = summary;
        else
            EXPECT_EQ(summary, first_summary);
    }
    EXPECT_EQ(first_summary.rfind(fmt::format("# {} loaded modules. Format:\n", want.size()), 0), 0u);
    // ext4 as lsmod shows it: 983040 bytes = 960 KiB.
    for (const auto& m : want)
        EXPECT_NE(first_summary.find(fmt::format("{:<24} {:>6}  LIVE      {:#018x}", m.name, m.size / 1024,
                                                 m.address)),
                  std::string::npos)
            << m.name;
}

TEST_F(SystemCorpus, EachGuestsFactsAgreeWithItsOwnReport)
{
    for (const char* guest : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(guest);
        REQUIRE_GUEST(guest, dir);
        const fs::path truth = *dir / "truth";
        auto engine = engine_for(*dir / (std::string(guest) + ".raw"));

        // /sys/modules: modules.txt, then one folder per module of lsmod.
        const auto want = truth_modules(truth);
        expect_modules_match(orvik::linux::enumerate_modules(*engine), want);
        const auto sys = orvik::vfs::build_sys_tree(*engine);
        const auto modules_dir = std::dynamic_pointer_cast<orvik::vfs::DirNode>(sys->find("modules"));
        ASSERT_TRUE(modules_dir);
        std::vector<std::string> listed;
        for (const auto& entry : modules_dir->list())
            listed.push_back(entry.name);
        std::vector<std::string> expected{"modules.txt"};
        for (const auto& m : want)
            expected.push_back(m.name);
        EXPECT_EQ(listed, expected);
        const std::string ext4 = read_node(modules_dir->find("ext4")->find("info.txt"));
        EXPECT_NE(ext4.find("State:       LIVE (0)\n"), std::string::npos) << ext4;
        EXPECT_NE(ext4.find("  TOTAL                                  983040 bytes\n"), std::string::npos) << ext4;

        EXPECT_EQ(orvik::linux::format_hostname(*engine),
                  trimmed(read_file(truth / "proc" / "sys" / "kernel" / "hostname")) + "\n");

        // The guest read /proc/uptime, and jiffies_64 through /proc/kcore,
        // while collecting its truth; it was stopped for the dump some
        // seconds later (the truth is sent over the serial console first).
        const orvik::linux::UptimeReading up = orvik::linux::read_uptime(*engine);
        EXPECT_TRUE(up.rate.from_kernel);
        EXPECT_EQ(up.rate.hz, 250u) << "Debian's kernels tick at 250 Hz";
        const double truth_uptime = std::stod(read_file(truth / "proc" / "uptime"));
        const auto vars = truth_kv(truth / "kernel-vars.tsv");
        ASSERT_TRUE(vars.count("jiffies_64"));
        const std::string jiffies_field = vars.at("jiffies_64");
        const std::uint64_t truth_jiffies =
            std::stoull(jiffies_field.substr(jiffies_field.find('\t') + 1), nullptr, 16);
        EXPECT_NEAR(static_cast<double>(truth_jiffies - up.initial_jiffies) / up.rate.hz, truth_uptime, 0.5)
            << "the guest's own counter, converted with the HZ read from the dump";
        EXPECT_GE(up.raw, truth_jiffies);
        EXPECT_GE(up.seconds(), truth_uptime);
        EXPECT_LE(up.seconds(), truth_uptime + 30.0);
        const std::string uptime = orvik::linux::format_uptime(*engine);
        EXPECT_NEAR(std::stod(uptime), up.seconds(), 0.01) << uptime;

        const auto cpu = first_cpu_block(truth);
        const std::string cpuinfo = orvik::linux::format_cpuinfo(*engine);
        for (const char* key : {"vendor_id", "cpu family", "model", "model name", "stepping", "cache size"}) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(cpu.count(key));
            const std::string tabs = std::string(key) == "model" ? "\t\t" : "\t";
            EXPECT_NE(cpuinfo.find(fmt::format("\n{}{}: {}\n", key, tabs, cpu.at(key))), std::string::npos)
                << cpuinfo;
        }

        std::string mem_total;
        for (const std::string& line : read_lines(truth / "proc" / "meminfo"))
            if (line.rfind("MemTotal:", 0) == 0)
                mem_total = line;
        ASSERT_FALSE(mem_total.empty());
        const std::string meminfo = orvik::linux::format_meminfo(*engine);
        auto kb_of = [](const std::string& line) {
            std::istringstream in(line.substr(line.find(':') + 1));
            std::uint64_t kb = 0;
            in >> kb;
            return kb;
        };
        const auto ours = meminfo.find("\nMemTotal:");
        ASSERT_NE(ours, std::string::npos) << meminfo;
        EXPECT_EQ(kb_of(meminfo.substr(ours + 1)), kb_of(mem_total)) << meminfo << "\nwant: " << mem_total;

        give_back(*engine);
    }
}

TEST_F(SystemCorpus, PidTableFlagsOnlyTheTaskUnlinkedFromTheTaskList)
{
    for (const char* guest : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(guest);
        REQUIRE_GUEST(guest, dir);
        const fs::path truth = *dir / "truth";
        auto engine = engine_for(*dir / (std::string(guest) + ".raw"));
        const orvik::linux::PidTableScan scan = orvik::linux::scan_pid_table(*engine);
        const std::string text = orvik::linux::format_pidhashtable(*engine);
        give_back(*engine);

        EXPECT_TRUE(scan.unavailable.empty()) << text;
        EXPECT_TRUE(scan.classified);
        EXPECT_TRUE(scan.only_in_task_list.empty()) << text;
        // Every process the guest saw is in the allocator.
        for (const std::string& line : read_lines(truth / "pids.txt")) {
            if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
                continue;
            EXPECT_EQ(scan.allocator_pids.count(static_cast<std::uint32_t>(std::stoul(line))), 1u) << line;
        }

        std::vector<nlohmann::json> hidden;
        const fs::path planted = truth / "planted.json";
        if (fs::exists(planted)) {
            const auto doc = nlohmann::json::parse(read_file(planted));
            for (const auto& item : doc.at("items"))
                if (item.at("kind") == "hidden_task")
                    hidden.push_back(item);
        }
        ASSERT_EQ(scan.unlisted.size(), hidden.size()) << text;
        for (std::size_t i = 0; i < hidden.size(); ++i) {
            EXPECT_EQ(scan.unlisted[i].pid, hidden[i].at("pid").get<std::uint32_t>());
            EXPECT_EQ(scan.unlisted[i].comm, hidden[i].at("comm").get<std::string>());
            EXPECT_EQ(scan.unlisted[i].task,
                      std::stoull(hidden[i].at("task").get<std::string>(), nullptr, 16));
        }
        if (hidden.empty())
            EXPECT_EQ(text.find("★"), std::string::npos) << text;
        else
            EXPECT_NE(text.find("★ TASKS in PID xarray but missing from pslist (suspect):\n"), std::string::npos)
                << text;
    }
}
