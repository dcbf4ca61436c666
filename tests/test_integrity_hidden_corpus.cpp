// Hidden tasks, module views and shared credentials on the real guests,
// against what they planted (truth/planted.json): guest-c's tv-hideme was
// unlinked from the task list, its tvhook module from the module list, and
// tv-credsteal was given pid 1's credentials. guest-a is clean.

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/psscan.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;

using Guest = tarvelin::test::GuestParts;

const Guest* guest(const std::string& name) { return tarvelin::test::open_guest_parts(name); }

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Module names of truth/proc/modules.
std::set<std::string> truth_modules(const Guest& g)
{
    std::set<std::string> names;
    for (const std::string& line : tarvelin::test::read_lines(g.dir / "truth" / "proc" / "modules")) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name)
            names.insert(name);
    }
    return names;
}

// Every task of the guest's own process table, threads included, is carved
// and accounted for: sleeping shells (state TASK_INTERRUPTIBLE with
// TASK_FREEZABLE) and idle kernel threads (TASK_IDLE) as well.
TEST(IntegrityHiddenCorpus, PsScanSeesEveryListedTaskAndHidesNoneOnTheCleanGuest)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-a");
    if (!g)
        GTEST_SKIP() << "guest-a not materialised";
    const std::vector<PsScanHit> hits = scan_for_tasks(g->view());
    std::map<std::uint32_t, std::string> visible;
    for (const PsScanHit& h : hits) {
        EXPECT_FALSE(h.hidden()) << h.pid << " " << h.comm;
        if (h.visible)
            visible.emplace(h.pid, h.comm);
    }
    std::ifstream in(g->dir / "truth" / "processes.json");
    const nlohmann::json truth = nlohmann::json::parse(in);
    std::size_t tasks = 0;
    for (const auto& p : truth["processes"]) {
        for (const auto& t : p["threads"]) {
            ++tasks;
            const auto tid = t["tid"].get<std::uint32_t>();
            // /proc adds a kernel worker's current work queue to its name.
            const std::string comm = t["comm"].get<std::string>();
            const auto it = visible.find(tid);
            if (it == visible.end())
                ADD_FAILURE() << "task " << tid << " (" << comm << ") not carved";
            else
                EXPECT_TRUE(comm.starts_with(it->second)) << tid << ": " << it->second << " vs " << comm;
        }
    }
    EXPECT_GT(tasks, 0u);
}

TEST(IntegrityHiddenCorpus, PsScanReportsTheUnlinkedTaskHidden)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-c");
    if (!g)
        GTEST_SKIP() << "guest-c not materialised";
    const nlohmann::json planted = g->planted_item("hidden_task");
    const auto pid = planted["pid"].get<std::uint32_t>();
    const std::vector<PsScanHit> hits = scan_for_tasks(g->view());
    std::vector<PsScanHit> hidden;
    for (const PsScanHit& h : hits)
        if (h.hidden())
            hidden.push_back(h);
    ASSERT_EQ(hidden.size(), 1u) << format_vavuvero_psscan(g->view());
    EXPECT_EQ(hidden[0].pid, pid);
    EXPECT_EQ(hidden[0].comm, planted["comm"].get<std::string>().substr(0, 15));
    EXPECT_EQ(hidden[0].task_pa, hex(planted["task_phys"]));
    const std::string text = render_vavuvero_psscan(hits);
    EXPECT_NE(text.find(" HIDDEN      "), text.find("visible"));
    EXPECT_LT(text.find(" HIDDEN      "), text.find(" visible    ")) << "hidden rows come first";
}

TEST(IntegrityHiddenCorpus, ModuleViewsAgreeWithLsmodOnTheCleanGuest)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-a");
    if (!g)
        GTEST_SKIP() << "guest-a not materialised";
    const std::set<std::string> lsmod = truth_modules(*g);
    std::set<std::string> seen;
    for (const ModuleCrossView& r : audit_modules_cross(g->view())) {
        EXPECT_TRUE(r.in_list && r.in_tree) << r.name;
        EXPECT_TRUE(r.msyms_valid) << r.name;
        seen.insert(r.name);
    }
    EXPECT_EQ(seen, lsmod);
    for (const HiddenModuleHit& h : scan_for_modules(g->view()))
        EXPECT_TRUE(h.visible) << h.name;
    for (const CredShare& c : audit_creds(g->view()))
        EXPECT_FALSE(c.flagged) << format_check_creds(g->view());
}

TEST(IntegrityHiddenCorpus, UnlinkedModuleStaysInTheTree)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-c");
    if (!g)
        GTEST_SKIP() << "guest-c not materialised";
    const nlohmann::json planted = g->planted_item("module_hidden");
    const std::uint64_t module_va = hex(planted["module_struct"]);
    const std::vector<ModuleCrossView> records = audit_modules_cross(g->view());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].module_va, module_va) << format_modxview(g->view());
    EXPECT_TRUE(records[0].in_tree);
    EXPECT_FALSE(records[0].in_list);
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_FALSE(records[i].asymmetric()) << records[i].name;
    EXPECT_NE(format_check_modules(g->view()).find("; 0 ★ in list but NOT in tree, 1 ★ in tree but NOT in list.\n"),
              std::string::npos);
}

// The unlinked module is HIDDEN by its own symbol table (kallsyms holds no
// module symbols on this kernel) and named from its own structure in both
// cross-view reports.
TEST(IntegrityHiddenCorpus, UnlinkedModuleIsHiddenAndNamed)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-c");
    if (!g)
        GTEST_SKIP() << "guest-c not materialised";
    const nlohmann::json planted = g->planted_item("module_hidden");
    const std::string name = planted["name"].get<std::string>();
    const HiddenModuleScan scan = scan_hidden_modules(g->view());
    EXPECT_EQ(scan.unusable, "");
    std::vector<HiddenModuleHit> hidden;
    for (const HiddenModuleHit& h : scan.rows)
        if (!h.visible)
            hidden.push_back(h);
    ASSERT_EQ(hidden.size(), 1u) << render_vavuvero_hidden_modules(scan.rows);
    EXPECT_EQ(hidden[0].module_va, hex(planted["module_struct"]));
    EXPECT_TRUE(hidden[0].name.starts_with(name + " (read from the unlinked module)")) << hidden[0].name;
    const std::string report = format_vavuvero_hidden_modules(g->view());
    EXPECT_NE(report.find("  HIDDEN      " + name + " "), std::string::npos) << report;
    const std::string marked = name + " (read from the unlinked module)\n";
    EXPECT_NE(format_modxview(g->view()).find(marked), std::string::npos);
    EXPECT_NE(format_check_modules(g->view()).find(marked), std::string::npos);
}

TEST(IntegrityHiddenCorpus, CleanGuestHasNoHiddenOrUnknownModule)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-a");
    if (!g)
        GTEST_SKIP() << "guest-a not materialised";
    const HiddenModuleScan scan = scan_hidden_modules(g->view());
    EXPECT_EQ(scan.unusable, "");
    EXPECT_EQ(scan.rows.size(), truth_modules(*g).size());
    const std::string report = format_vavuvero_hidden_modules(g->view());
    EXPECT_NE(report.find(", 0 of them NOT in the visible list.\n"), std::string::npos) << report;
    for (const std::string& text : {report, format_modxview(g->view()), format_check_modules(g->view())})
        EXPECT_EQ(text.find("(unknown)"), std::string::npos) << text;
}

TEST(IntegrityHiddenCorpus, StolenRootCredIsFlagged)
{
    TARVELIN_REQUIRE_CORPUS();
    const Guest* g = guest("guest-c");
    if (!g)
        GTEST_SKIP() << "guest-c not materialised";
    const nlohmann::json planted = g->planted_item("shared_cred");
    const std::vector<CredShare> records = audit_creds(g->view());
    ASSERT_FALSE(records.empty());
    const CredShare& top = records[0];
    ASSERT_TRUE(top.flagged) << format_check_creds(g->view());
    EXPECT_EQ(top.cred_va, hex(planted["cred"]));
    EXPECT_EQ(top.uid, 0u);
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), planted["pid"].get<std::uint32_t>()), top.pids.end());
    EXPECT_NE(std::find(top.pids.begin(), top.pids.end(), planted["source_pid"].get<std::uint32_t>()),
              top.pids.end());
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_FALSE(records[i].flagged);
}

} // namespace
