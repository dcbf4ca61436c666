// Modules renamed on a real guest: a copy of guest-a's raw dump whose listed
// modules are named "dummy-café", "ext4 x" and one with a control byte still
// lists every module, shows each name escaped in modules.txt and as a
// folder of /sys/modules, and nothing is hidden: the clean guest stays
// clean. The copy (the dump's size) is made in a temporary folder and
// removed.

#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/system/modules.hpp"
#include "symbols/isf_symbols.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

TEST(ModuleNamesCorpus, RenamedModulesStayListedAndNothingIsHidden)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path guest = *corpus_dir();
    const fs::path raw = guest / "guest-a.raw";
    if (!fs::exists(raw))
        GTEST_SKIP() << "missing " << raw;
    struct Rename {
        std::string raw;    // the new name
        std::string shown;  // in modules.txt and hidden_modules.txt
        std::string folder; // under /sys/modules
    };
    const std::vector<Rename> renames = {
        {"dummy-caf\xc3\xa9", "dummy-caf\xc3\xa9", "dummy-caf\xc3\xa9"},
        {"ext4 x", "ext4 x", "ext4 x"},
        {"nl\x01mon", "nl\\x01mon", "nl\\x01mon"},
    };

    std::vector<Patch> patches;
    std::vector<std::uint64_t> original_vas;
    std::map<std::uint64_t, const Rename*> renamed; // module address -> its new name
    {
        const auto original = open_corpus_engine(raw);
        const auto view = original->view();
        const auto modules = orvik::linux::enumerate_modules(view);
        ASSERT_GE(modules.size(), renames.size());
        const std::uint64_t name_offset = original->symbols->field_offset("module", "name");
        for (const auto& m : modules)
            original_vas.push_back(m.module_va);
        // The first, the last and one in the middle of the list.
        const std::size_t picks[] = {0, modules.size() / 2, modules.size() - 1};
        for (std::size_t k = 0; k < renames.size(); ++k) {
            const auto& m = modules[picks[k]];
            std::string bytes = renames[k].raw;
            bytes.resize(orvik::linux::kModuleNameMax, '\0');
            patches.push_back({pa_of(view, m.module_va + name_offset), bytes});
            renamed[m.module_va] = &renames[k];
        }
        ASSERT_TRUE(orvik::linux::scan_hidden_modules(view).unusable.empty());
    }

    const ScratchDir dir("module-names");
    const fs::path copy = write_patched_copy(raw, dir.path, "guest-a-module-names.raw", patches);
    const auto engine = open_corpus_engine(copy);
    const auto view = engine->view();
    const auto modules = orvik::linux::enumerate_modules(view);
    std::vector<std::uint64_t> vas;
    for (const auto& m : modules)
        vas.push_back(m.module_va);
    EXPECT_EQ(vas, original_vas) << "a module vanished, or the list is read otherwise";

    const std::string summary = read_node(orvik::vfs::resolve(engine->root, "/sys/modules/modules.txt"));
    EXPECT_NE(summary.find("# " + std::to_string(original_vas.size()) + " loaded modules."), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find('\x01'), std::string::npos) << "a control byte is printed";
    for (const auto& m : modules) {
        const auto it = renamed.find(m.module_va);
        if (it == renamed.end())
            continue;
        SCOPED_TRACE(it->second->shown);
        EXPECT_EQ(m.name, it->second->raw);
        EXPECT_NE(summary.find("\n" + it->second->shown + " "), std::string::npos) << summary;
        const std::string info =
            read_node(orvik::vfs::resolve(engine->root, "/sys/modules/" + it->second->folder + "/info.txt"));
        EXPECT_EQ(info.rfind("Name:        " + it->second->shown + "\n", 0), 0u) << info;
    }

    // Nothing hidden and nothing asymmetric: the clean guest stays clean.
    const orvik::linux::HiddenModuleScan scan = orvik::linux::scan_hidden_modules(view);
    EXPECT_EQ(scan.unusable, "");
    EXPECT_EQ(scan.rows.size(), original_vas.size());
    for (const auto& row : scan.rows)
        EXPECT_TRUE(row.visible) << row.name;
    const std::string hidden = read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/hidden_modules.txt"));
    EXPECT_NE(hidden.find("  visible     ext4 x\n"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("  visible     nl\\x01mon\n"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("(unknown)"), std::string::npos) << hidden;
    for (const auto& record : orvik::linux::audit_modules_cross(view))
        EXPECT_FALSE(record.asymmetric()) << record.name;
    const std::string verdict = read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/vavuvero.txt"));
    EXPECT_EQ(verdict.find("VERDICT: SUSPICIOUS"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("VERDICT: no kernel-level compromise indicators"), std::string::npos) << verdict;
}

} // namespace
