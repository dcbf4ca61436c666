// The module list on a synthetic kernel: both ways a module describes its
// memory (mem[] of 6.4 and later, core_layout/init_layout before), names
// of any bytes kept and shown escaped, damaged lists, the two reports and the
// /sys/modules folders.

#include "linux/system/modules.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/sys_module.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

namespace {

constexpr std::uint64_t kModuleSize = 0x200;

struct ModuleSpec {
    std::string name;
    std::int32_t state = 0;
    std::string version = "1.0";
    std::string srcversion = "ABCDEF";
    std::string args = {};
    // base/size per region (mem[] layout), or [0] core and [4] init.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> regions = {};
    bool raw_name = false; // write all 56 bytes of `name` without a NUL
};

// A kernel whose modules live in the module area, linked on `modules`.
struct ModuleKernel {
    SyntheticKernel k;
    bool region_array;
    std::uint64_t head = 0;
    std::vector<std::uint64_t> modules;

    explicit ModuleKernel(bool with_region_array = true) : region_array(with_region_array)
    {
        auto& isf = k.isf();
        isf.set_type("module", kModuleSize);
        isf.set_field("module", "state", 0, SyntheticIsf::kI32);
        isf.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
        isf.set_field("module", "name", 24, SyntheticIsf::char_array(56));
        isf.set_field("module", "version", 80, SyntheticIsf::kPointer);
        isf.set_field("module", "srcversion", 88, SyntheticIsf::kPointer);
        isf.set_field("module", "args", 96, SyntheticIsf::kPointer);
        if (region_array) {
            isf.set_type("module_memory", 24);
            isf.set_field("module_memory", "base", 0, SyntheticIsf::kPointer);
            isf.set_field("module_memory", "size", 8, SyntheticIsf::kU32);
            isf.set_field("module", "mem", 0x100, SyntheticIsf::struct_type("module_memory"));
        } else {
            isf.set_type("module_layout", 80);
            isf.set_field("module_layout", "base", 0, SyntheticIsf::kPointer);
            isf.set_field("module_layout", "size", 8, SyntheticIsf::kU32);
            isf.set_field("module", "core_layout", 0x100, SyntheticIsf::struct_type("module_layout"));
            isf.set_field("module", "init_layout", 0x150, SyntheticIsf::struct_type("module_layout"));
        }
        head = k.add_image_symbol("modules", 16);
        k.init_list_head(head);
    }

    std::uint64_t text(const std::string& s)
    {
        const std::uint64_t va = k.alloc(s.size() + 1);
        k.write_str(va, s, s.size() + 1);
        return va;
    }

    // A module struct in the module area (not yet linked).
    std::uint64_t make(const ModuleSpec& spec)
    {
        const std::uint64_t m = k.alloc_vmalloc(kModuleSize);
        k.write_u32(m, static_cast<std::uint32_t>(spec.state));
        if (spec.raw_name)
            k.write(m + 24, spec.name.data(), 56);
        else
            k.write_str(m + 24, spec.name, 56);
        k.write_u64(m + 80, spec.version.empty() ? 0 : text(spec.version));
        k.write_u64(m + 88, spec.srcversion.empty() ? 0 : text(spec.srcversion));
        k.write_u64(m + 96, spec.args.empty() ? 0 : text(spec.args));
        for (std::size_t i = 0; i < spec.regions.size(); ++i) {
            if (spec.regions[i].second == 0 && spec.regions[i].first == 0)
                continue;
            const std::uint64_t at = region_array ? m + 0x100 + i * 24 : m + (i == 0 ? 0x100 : 0x150);
            k.write_u64(at, spec.regions[i].first);
            k.write_u32(at + 8, spec.regions[i].second);
        }
        return m;
    }

    std::uint64_t add(const ModuleSpec& spec)
    {
        const std::uint64_t m = make(spec);
        modules.push_back(m);
        relink();
        return m;
    }

    void relink()
    {
        std::vector<std::uint64_t> links;
        for (const std::uint64_t m : modules)
            links.push_back(m + 8);
        k.link_list(head, links);
    }
};

std::vector<std::string> names_of(const std::vector<LoadedModule>& modules)
{
    std::vector<std::string> out;
    for (const auto& m : modules)
        out.push_back(m.name);
    return out;
}

} // namespace

TEST(SystemModules, BothMemoryLayoutsGiveTheRecordAndTheSummary)
{
    for (const bool region_array : {true, false}) {
        SCOPED_TRACE(region_array ? "mem[]" : "core_layout/init_layout");
        ModuleKernel mk(region_array);
        const std::uint64_t text_base = 0xffffffffc0100000ULL;
        mk.add({.name = "ext4", .version = "", .srcversion = "0123ABCD", .args = "debug=1",
                .regions = {{text_base, 0x10000}, {0, 0}, {0, 0}, {0, 0}, {0xffffffffc0200000ULL, 0x3000}}});
        const std::uint64_t second = mk.add({.name = "virtio_blk", .state = 1, .regions = {{0xffffffffc0300000ULL, 4096}}});
        auto engine = mk.k.make_engine();

        const auto modules = enumerate_modules(*engine);
        ASSERT_EQ(names_of(modules), (std::vector<std::string>{"ext4", "virtio_blk"}));
        const LoadedModule& ext4 = modules[0];
        EXPECT_EQ(ext4.version, "");
        EXPECT_EQ(ext4.srcversion, "0123ABCD");
        EXPECT_EQ(ext4.args, "debug=1");
        EXPECT_EQ(ext4.module_va, mk.modules[0]);
        EXPECT_EQ(ext4.mem[kModuleTextRegion].base, text_base);
        EXPECT_EQ(ext4.mem[kModuleTextRegion].size, 0x10000u);
        EXPECT_EQ(ext4.mem[kModuleInitTextRegion].base, 0xffffffffc0200000ULL);
        EXPECT_EQ(ext4.total_size(), 0x13000u);
        EXPECT_EQ(modules[1].module_va, second);
        EXPECT_EQ(modules[1].state, 1);

        EXPECT_EQ(format_modules_summary(*engine),
                  "# 2 loaded modules. Format:\n"
                  "# <name>  <total_size_kb>  <state>  <text_base_va>  <version>\n"
                  "#\n"
                  "ext4                         76  LIVE      0xffffffffc0100000  \n"
                  "virtio_blk                    4  COMING    0xffffffffc0300000  1.0\n");
    }
}

// Every module the list links is listed, whatever its name holds: the name
// is kept raw in the record and shown escaped in both reports, and its
// folder under /sys/modules is its name made safe and unique.
TEST(SystemModules, EveryNameIsListedAndShownEscaped)
{
    struct Case {
        std::string raw;
        bool raw_bytes = false; // all 56 bytes, no NUL
        std::string shown;      // in modules.txt and info.txt
        std::string folder;     // "" : the shown name followed by "@" and the address
    };
    const std::string full(56, 'n');
    const std::vector<Case> cases = {
        {"first", false, "first", "first"},
        {"bad.name", false, "bad.name", "bad.name"},
        {"bad/name", false, "bad/name", "bad\\x2fname"},
        {"", false, "", ""},
        {full, true, full, full},
        {"dummy-caf\xc3\xa9", false, "dummy-caf\xc3\xa9", "dummy-caf\xc3\xa9"},
        {"ext4 x", false, "ext4 x", "ext4 x"},
        {"ctl\x01x", false, "ctl\\x01x", "ctl\\x01x"},
        {"\xe2\x80\xaeoc.ko", false, "\\u202eoc.ko", "\\u202eoc.ko"},
        {"..", false, "..", "\\x2e\\x2e"},
        {"first", false, "first", ""}, // a second module of that name
        {"last-one_2", false, "last-one_2", "last-one_2"},
    };
    ModuleKernel mk;
    for (const Case& c : cases)
        mk.add({.name = c.raw, .raw_name = c.raw_bytes});
    auto engine = mk.k.make_engine();
    const auto modules = enumerate_modules(*engine);
    ASSERT_EQ(modules.size(), cases.size());
    const std::string summary = format_modules_summary(*engine);
    const auto sys = orvik::vfs::build_sys_tree(*engine);
    const auto folders = std::dynamic_pointer_cast<orvik::vfs::DirNode>(sys->find("modules"));
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->list().size(), cases.size() + 1) << "one folder per module, and modules.txt";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(modules[i].name, c.raw);
        EXPECT_EQ(modules[i].module_va, mk.modules[i]);
        EXPECT_NE(summary.find("\n" + fmt::format("{:<24} ", c.shown)), std::string::npos) << summary;
        EXPECT_EQ(format_module_info(modules[i]).rfind("Name:        " + c.shown + "\n", 0), 0u);
        const std::string folder = c.folder.empty() ? fmt::format("{}@{:x}", c.shown, mk.modules[i]) : c.folder;
        const auto dir = folders->find(folder);
        ASSERT_TRUE(dir) << folder;
        const auto info = dir->find("info.txt");
        ASSERT_TRUE(info);
        std::string text(info->size(), '\0');
        info->read(0, text.data(), text.size());
        EXPECT_NE(text.find(fmt::format("Module VA:   {:#018x}\n", mk.modules[i])), std::string::npos) << text;
    }
    EXPECT_EQ(summary.find('\x01'), std::string::npos) << "no control byte is printed";
}

TEST(SystemModules, DamagedListsEndTheWalkWithoutLosingWhatWasRead)
{
    struct Case {
        const char* what;
        // Links module i's next pointer somewhere else.
        std::function<void(ModuleKernel&)> damage;
        // What the walk forward reads before the damage.
        std::vector<std::string> forward;
    };
    const std::vector<Case> cases = {
        {"self loop", [](ModuleKernel& mk) { mk.k.write_u64(mk.modules[1] + 8, mk.modules[1] + 8); },
         {"m0", "m1"}},
        {"loop back to the first", [](ModuleKernel& mk) { mk.k.write_u64(mk.modules[2] + 8, mk.modules[0] + 8); },
         {"m0", "m1", "m2"}},
        {"null next", [](ModuleKernel& mk) { mk.k.write_u64(mk.modules[0] + 8, 0); }, {"m0"}},
        {"unmapped next", [](ModuleKernel& mk) { mk.k.write_u64(mk.modules[1] + 8, 0xffffffffc7f00008ULL); },
         {"m0", "m1"}},
        {"head points to itself", [](ModuleKernel& mk) { mk.k.init_list_head(mk.head); }, {}},
    };
    const std::vector<std::string> all = {"m0", "m1", "m2"};
    for (const Case& c : cases) {
        // The walk back from the head along prev meets the walk forward at
        // the damage, and lists the rest; with the head's prev read as 0 it
        // cannot, and the list holds what the walk forward read.
        for (const bool walk_back : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (walk_back ? "" : ", the head's prev 0"));
            ModuleKernel mk;
            for (int i = 0; i < 3; ++i)
                mk.add({.name = "m" + std::to_string(i)});
            c.damage(mk);
            if (!walk_back && !c.forward.empty())
                mk.k.write_u64(mk.head + 8, 0);
            auto engine = mk.k.make_engine();
            const std::vector<std::string>& expected = c.forward.empty() || !walk_back ? c.forward : all;
            EXPECT_EQ(names_of(enumerate_modules(*engine)), expected);
            // modules.txt says the list was cut, and why; it never shows the
            // modules read as all there are.
            const std::string summary = format_modules_summary(*engine);
            if (expected.empty()) {
                EXPECT_EQ(summary.find("; partial: "), std::string::npos) << summary;
                continue;
            }
            EXPECT_EQ(summary.rfind("; partial: the module list ", 0), 0u) << summary;
            EXPECT_NE(summary.find(walk_back ? "the walk back from its head along prev met it at"
                                             : "modules past that point are not listed"),
                      std::string::npos)
                << summary;
            EXPECT_NE(summary.find(fmt::format("# at least {} loaded modules.", expected.size())), std::string::npos)
                << summary;
        }
    }
}

TEST(SystemModules, AnEndlessListIsCutAtTheCap)
{
    ModuleKernel mk;
    // More entries than the cap, each a small direct-map struct (the walk
    // does not care where a module lies).
    std::vector<std::uint64_t> links;
    for (std::uint64_t i = 0; i < kModuleWalkCap + 10; ++i) {
        const std::uint64_t m = mk.k.alloc(kModuleSize);
        mk.k.write_str(m + 24, "m", 56);
        links.push_back(m + 8);
    }
    mk.k.link_list(mk.head, links);
    auto engine = mk.k.make_engine();
    EXPECT_EQ(enumerate_modules(*engine).size(), kModuleWalkCap);
}

TEST(SystemModules, AnUnreadableStateEndsTheWalk)
{
    // The walk back from the head reaches the module after; with the head's
    // prev read as 0 it cannot.
    for (const bool walk_back : {true, false}) {
        SCOPED_TRACE(walk_back ? "walked back" : "the head's prev 0");
        ModuleKernel mk;
        mk.add({.name = "kept"});
        mk.add({.name = "after"});
        mk.k.write_u64(mk.modules[0] + 8, 0xffffffffc7f00008ULL); // a module where nothing is mapped
        if (!walk_back)
            mk.k.write_u64(mk.head + 8, 0);
        auto engine = mk.k.make_engine();
        EXPECT_EQ(names_of(enumerate_modules(*engine)),
                  walk_back ? (std::vector<std::string>{"kept", "after"}) : (std::vector<std::string>{"kept"}));
    }
}

TEST(SystemModules, WithoutTheLayoutThereAreNoModules)
{
    // The file says why no module could be listed.
    struct Case {
        const char* what;
        std::function<void(SyntheticIsf&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no modules symbol", [](SyntheticIsf& isf) { isf.remove_symbol("modules"); },
         "the ISF lacks the `modules` symbol"},
        {"no mem[] and no core_layout", [](SyntheticIsf& isf) { isf.remove_field("module", "mem"); },
         "the ISF lacks module.mem"},
        {"no module.name", [](SyntheticIsf& isf) { isf.remove_field("module", "name"); },
         "the ISF lacks module.name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleKernel mk;
        mk.add({.name = "dummy"});
        c.change(mk.k.isf());
        auto engine = mk.k.make_engine();
        EXPECT_TRUE(enumerate_modules(*engine).empty());
        const std::string summary = format_modules_summary(*engine);
        EXPECT_EQ(summary.rfind(std::string("; no loaded modules could be listed: ") + c.reason, 0), 0u) << summary;
    }
}

TEST(SystemModules, AbsurdRegionSizesAddUpWithoutOverflow)
{
    ModuleKernel mk;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> huge(kModuleRegionCount,
                                                              {0xffffffffffffffffULL, 0xffffffffu});
    mk.add({.name = "huge", .state = 0x7fffffff, .regions = huge});
    auto engine = mk.k.make_engine();
    const auto modules = enumerate_modules(*engine);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].total_size(), 7ULL * 0xffffffffULL);
    const std::string summary = format_modules_summary(*engine);
    EXPECT_NE(summary.find(fmt::format("huge                     {:>6}  UNFORMED  0xffffffffffffffff",
                                       7ULL * 0xffffffffULL / 1024)),
              std::string::npos)
        << summary;
    EXPECT_NE(format_module_info(modules[0]).find(" 30064771065 bytes\n"), std::string::npos);
}

TEST(SystemModules, InfoPageShowsStateRegionsAndTotal)
{
    LoadedModule m;
    m.name = "nlmon";
    m.version = "";
    m.srcversion = "SRC";
    m.args = "a=1 b=2";
    m.state = -1;
    m.module_va = 0xffffffffc0261040ULL;
    m.mem[0] = {0xffffffffc0261000ULL, 4095};
    m.mem[2] = {0xffffffffc0263000ULL, 1};
    EXPECT_EQ(format_module_info(m), "Name:        nlmon\n"
                                     "Version:     \n"
                                     "Srcversion:  SRC\n"
                                     "State:       UNFORMED (4294967295)\n"
                                     "Module VA:   0xffffffffc0261040\n"
                                     "Args:        a=1 b=2\n"
                                     "\n"
                                     "Memory layout:\n"
                                     "  TEXT           0xffffffffc0261000        4095 bytes\n"
                                     "  DATA           0x0000000000000000           0 bytes\n"
                                     "  RODATA         0xffffffffc0263000           1 bytes\n"
                                     "  RO_AFTER_INIT  0x0000000000000000           0 bytes\n"
                                     "  INIT_TEXT      0x0000000000000000           0 bytes\n"
                                     "  INIT_DATA      0x0000000000000000           0 bytes\n"
                                     "  INIT_RODATA    0x0000000000000000           0 bytes\n"
                                     "  TOTAL                                    4096 bytes\n");
    EXPECT_EQ(module_state_name(7), "UNFORMED");
    EXPECT_EQ(module_state_name(2), "GOING");
}

TEST(SystemModules, SysModulesHoldsOneFolderPerModuleReadAtBuildTime)
{
    ModuleKernel mk;
    mk.add({.name = "dummy", .regions = {{0xffffffffc0258000ULL, 16384}}});
    mk.add({.name = "nlmon"});
    mk.add({.name = "dummy", .version = "second"});
    auto engine = mk.k.make_engine();
    const auto sys = orvik::vfs::build_sys_tree(*engine);
    const auto modules = std::dynamic_pointer_cast<orvik::vfs::DirNode>(sys->find("modules"));
    ASSERT_TRUE(modules);
    std::vector<std::string> listed;
    for (const auto& entry : modules->list())
        listed.push_back(entry.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"modules.txt", "dummy", "nlmon",
                                                fmt::format("dummy@{:x}", mk.modules[2])}));

    // The summary lists both modules of that name.
    const std::string both = format_modules_summary(*engine);
    EXPECT_NE(both.find("# 3 loaded modules."), std::string::npos) << both;
    EXPECT_NE(both.find("  second\n"), std::string::npos) << both;

    const auto info = modules->find("dummy")->find("info.txt");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cost.tier, 1);
    // The page comes from the record of build time, not from the list now.
    mk.k.init_list_head(mk.head);
    std::string text(info->size(), '\0');
    info->read(0, text.data(), text.size());
    EXPECT_NE(text.find("Version:     1.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TEXT           0xffffffffc0258000       16384 bytes"), std::string::npos) << text;
}

TEST(SystemModules, AnUnlistableKernelKeepsOnlyTheSummary)
{
    SyntheticKernel k; // no module types, no `modules`
    auto engine = k.make_engine();
    const auto sys = orvik::vfs::build_sys_tree(*engine);
    const auto modules = std::dynamic_pointer_cast<orvik::vfs::DirNode>(sys->find("modules"));
    ASSERT_TRUE(modules);
    ASSERT_EQ(modules->list().size(), 1u);
    EXPECT_EQ(modules->list()[0].name, "modules.txt");
}
