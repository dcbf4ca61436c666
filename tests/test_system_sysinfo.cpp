// The host facts on a synthetic kernel: host name, time since boot with the
// kernel's own tick rate, boot CPU and RAM, each with its fallbacks and the
// symbol lookup through the ISF and kallsyms.

#include "linux/system/symbol_lookup.hpp"
#include "linux/system/sysinfo.hpp"
#include "linux/system/uptime.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "text must end with a line feed";
    return out;
}

// init_uts_ns laid out as on 6.1 (name at 0, nodename at 65).
std::uint64_t add_uts(SyntheticKernel& k, std::string_view nodename, std::size_t bytes = 65)
{
    k.isf().set_field("uts_namespace", "name", 0, SyntheticIsf::struct_type("new_utsname"));
    k.isf().set_field("new_utsname", "nodename", 65, SyntheticIsf::char_array(65));
    const std::uint64_t uts = k.add_image_symbol("init_uts_ns", 432);
    k.write_str(uts + 65, nodename, bytes);
    return uts;
}

constexpr std::uint64_t kHz250Initial = 4294892296ULL; // 2^32 - 300 * 250

} // namespace

TEST(SystemSysinfo, HostNameIsTheNodenameShownEscaped)
{
    struct Case {
        std::string nodename;
        std::string expected;
    };
    const std::string longest(64, 'h');
    const std::vector<Case> cases = {
        {"tarvelin-guest-a", "tarvelin-guest-a\n"},
        {longest + "x", longest + "\n"}, // 64 printable bytes and no NUL within them
        {"", "\n"},
        // Every byte of the name up to its NUL, what a terminal would act on
        // shown escaped rather than cut off or passed on.
        {std::string("ab\x01z", 4), "ab\\x01z\n"},
        {"web\x1b[2K\rdb\xc2\x9b\xff-caf\xc3\xa9", "web\\x1b[2K\\x0ddb\\u009b\\xff-caf\xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        SyntheticKernel k;
        add_uts(k, c.nodename, c.nodename.size() < 65 ? 65 : c.nodename.size());
        auto engine = k.make_engine();
        EXPECT_EQ(format_hostname(*engine), c.expected);
    }
}

TEST(SystemSysinfo, HostNameFallsBackToOldOffsetsAndSaysWhatIsMissing)
{
    {
        SyntheticKernel k;
        const std::uint64_t uts = k.add_image_symbol("init_uts_ns", 432);
        k.write_str(uts + 24 + 65, "old-layout", 65); // the ISF lacks both members
        auto engine = k.make_engine();
        EXPECT_EQ(format_hostname(*engine), "old-layout\n");
    }
    {
        SyntheticKernel k;
        auto engine = k.make_engine();
        EXPECT_EQ(format_hostname(*engine), "(unknown — `init_uts_ns` symbol not in ISF/kallsyms)\n");
    }
    {
        // An ISF entry at address 0 is final for the host name: kallsyms is not asked.
        SyntheticKernel k;
        const std::uint64_t uts = add_uts(k, "from-kallsyms");
        k.isf().set_symbol("init_uts_ns", 0);
        auto engine = k.make_engine();
        engine->kallsyms.ok = true;
        engine->kallsyms.entries.push_back({uts, 'D', "init_uts_ns"});
        engine->kallsyms.by_name["init_uts_ns"] = 0;
        EXPECT_EQ(format_hostname(*engine), "(unknown — `init_uts_ns` symbol not in ISF/kallsyms)\n");
        EXPECT_EQ(resolve_symbol_address(*engine, "init_uts_ns"), uts);
        EXPECT_EQ(resolve_symbol_address(*engine, "init_uts_ns", SymbolLookup::Strict), 0u);
    }
}

TEST(SystemSysinfo, KallsymsStandsInForSymbolsTheIsfLacks)
{
    SyntheticKernel k;
    const std::uint64_t uts = add_uts(k, "via-kallsyms");
    k.isf().remove_symbol("init_uts_ns");
    auto engine = k.make_engine();
    engine->kallsyms.ok = true;
    engine->kallsyms.entries = {{uts, 'D', "init_uts_ns"}, {0x1234, 'D', "init_uts_ns"}};
    engine->kallsyms.by_name["init_uts_ns"] = 0;
    EXPECT_EQ(format_hostname(*engine), "via-kallsyms\n");

    // The first entry of a name decides, even at address 0.
    engine->kallsyms.entries[0].address = 0;
    EXPECT_EQ(resolve_symbol_address(*engine, "init_uts_ns"), 0u);
}

TEST(SystemSysinfo, UptimeUsesTheKernelsTickRate)
{
    struct Case {
        const char* what;
        std::uint64_t tick_nsec; // 0: no tick_nsec symbol
        std::uint64_t raw;
        std::string first_line;
        std::uint32_t hz;
    };
    const std::vector<Case> cases = {
        {"HZ 250", 4000000, kHz250Initial + 250 * 300, "300.00 0.00", 250},
        {"HZ 250, NTP-adjusted tick", 3999936, kHz250Initial + 4942, "19.77 0.00", 250},
        {"HZ 1000", 1000000, 4294667296ULL + 1500, "1.50 0.00", 1000},
        {"HZ 100", 10000000, 4294937296ULL + 100, "1.00 0.00", 100},
        {"no tick_nsec: 1000 assumed", 0, 1ULL << 32, "300.00 0.00", 1000},
        {"implausible tick_nsec: 1000 assumed", 1, 1ULL << 32, "300.00 0.00", 1000},
        {"counter below INITIAL_JIFFIES", 4000000, 500, "2.00 0.00", 250},
        {"exactly INITIAL_JIFFIES", 4000000, kHz250Initial, "0.00 0.00", 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticKernel k;
        k.write_u64(k.add_image_symbol("jiffies_64", 8), c.raw);
        if (c.tick_nsec != 0)
            k.write_u64(k.add_image_symbol("tick_nsec", 8), c.tick_nsec);
        auto engine = k.make_engine();
        const UptimeReading r = read_uptime(*engine);
        EXPECT_EQ(r.rate.hz, c.hz);
        EXPECT_EQ(r.initial_jiffies, initial_jiffies(c.hz));
        const auto lines = lines_of(format_uptime(*engine));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], c.first_line);
        if (r.rate.from_kernel) {
            EXPECT_EQ(lines[1], fmt::format("# Computed as (jiffies_64 - INITIAL_JIFFIES) / HZ (HZ = {} from "
                                            "tick_nsec = {} ns).",
                                            c.hz, c.tick_nsec));
        } else {
            EXPECT_EQ(lines[1], "# Computed as (jiffies_64 - INITIAL_JIFFIES) / HZ (assumed 1000).");
            EXPECT_EQ(lines[3], "# HZ assumption by recomputing yourself if CONFIG_HZ != 1000.");
        }
        const auto boot = lines_of(format_boottime(*engine));
        ASSERT_EQ(boot.size(), 12u);
        EXPECT_EQ(boot[6], fmt::format("uptime_seconds      = {} ({} jiffies @ HZ={}{})", r.whole_seconds(), c.raw,
                                       c.hz, r.rate.from_kernel ? "" : ", assumed"));
    }
    EXPECT_EQ(initial_jiffies(1000), 4294667296ULL);
    EXPECT_EQ(initial_jiffies(250), kHz250Initial);
}

TEST(SystemSysinfo, UptimeWithoutACounter)
{
    {
        SyntheticKernel k;
        auto engine = k.make_engine();
        EXPECT_EQ(format_uptime(*engine), "(unknown — `jiffies_64` symbol not in ISF/kallsyms)\n");
        const auto boot = lines_of(format_boottime(*engine));
        ASSERT_EQ(boot.size(), 12u);
        EXPECT_EQ(boot[6], "uptime_seconds      = 0 (0 jiffies @ HZ=1000, assumed)");
        EXPECT_EQ(boot[7], "uptime_days_approx  = 0.00");
    }
    {
        SyntheticKernel k;
        k.add_image_symbol("jiffies_64", 8); // reads as 0
        auto engine = k.make_engine();
        EXPECT_EQ(format_uptime(*engine), "(read of jiffies_64 failed)\n");
    }
    {
        SyntheticKernel k;
        k.isf().set_symbol("jiffies_64", 0xffffffff81f00000ULL); // outside the mapped image
        k.isf().set_symbol("tick_nsec", 0xffffffff81f00008ULL);
        auto engine = k.make_engine();
        EXPECT_EQ(format_uptime(*engine), "(read of jiffies_64 failed)\n");
    }
}

TEST(SystemSysinfo, BootCpuIdentification)
{
    auto fill = [](SyntheticKernel& k, bool full_isf) {
        auto& isf = k.isf();
        if (full_isf) {
            isf.set_field("cpuinfo_x86", "x86", 0, SyntheticIsf::kU32);
            isf.set_field("cpuinfo_x86", "x86_vendor", 1, SyntheticIsf::kU32);
            isf.set_field("cpuinfo_x86", "x86_model", 2, SyntheticIsf::kU32);
            isf.set_field("cpuinfo_x86", "x86_stepping", 3, SyntheticIsf::kU32);
            isf.set_field("cpuinfo_x86", "x86_cache_size", 216, SyntheticIsf::kI32);
            isf.set_field("cpuinfo_x86", "x86_vendor_id", 136, SyntheticIsf::char_array(16));
            isf.set_field("cpuinfo_x86", "x86_model_id", 152, SyntheticIsf::char_array(64));
        }
        const std::uint64_t cpu = k.add_image_symbol("boot_cpu_data", 288);
        const std::uint8_t ids[4] = {15, 2, 107, 1};
        k.write(cpu, ids, 4);
        k.write_u32(cpu + 216, 512);
        const std::uint64_t vendor_at = full_isf ? 136 : 40;
        const std::uint64_t model_at = full_isf ? 152 : 96;
        k.write(cpu + vendor_at, "AuthenticAMDxxxx", 16); // 16 printable bytes, no NUL
        k.write_str(cpu + model_at, "QEMU TCG CPU version 2.5+", 64);
    };
    {
        SyntheticKernel k;
        fill(k, true);
        auto engine = k.make_engine();
        const auto lines = lines_of(format_cpuinfo(*engine));
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(lines[1], "# Identical content to /proc/cpuinfo's first \"processor\" block on");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
                  (std::vector<std::string>{"vendor_id\t: AuthenticAMDxxxx", "cpu family\t: 15", "model\t\t: 107",
                                            "model name\t: QEMU TCG CPU version 2.5+", "stepping\t: 1",
                                            "cache size\t: 512 KB", "x86_vendor_enum\t: 2"}));
    }
    for (const char* absent : {"x86_model_id", "x86_vendor"}) {
        // One identification member missing: all six take the old offsets;
        // the cache size is read only when its lookup came before the miss.
        SCOPED_TRACE(absent);
        SyntheticKernel k;
        fill(k, false);
        auto& isf = k.isf();
        for (const char* member : {"x86", "x86_vendor", "x86_model", "x86_stepping"})
            isf.set_field("cpuinfo_x86", member, 100 + std::string(member).size(), SyntheticIsf::kU32);
        isf.set_field("cpuinfo_x86", "x86_cache_size", 216, SyntheticIsf::kI32);
        isf.set_field("cpuinfo_x86", "x86_vendor_id", 136, SyntheticIsf::char_array(16));
        isf.set_field("cpuinfo_x86", "x86_model_id", 152, SyntheticIsf::char_array(64));
        isf.remove_field("cpuinfo_x86", absent);
        auto engine = k.make_engine();
        const auto lines = lines_of(format_cpuinfo(*engine));
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(lines[5], "vendor_id\t: AuthenticAMDxxxx");
        EXPECT_EQ(lines[6], "cpu family\t: 15");
        EXPECT_EQ(lines[8], "model name\t: QEMU TCG CPU version 2.5+");
        EXPECT_EQ(lines[10], std::string(absent) == "x86_model_id" ? "cache size\t: 512 KB" : "cache size\t: 0 KB");
    }
    {
        SyntheticKernel k;
        auto engine = k.make_engine();
        EXPECT_EQ(format_cpuinfo(*engine), "(unknown — `boot_cpu_data` symbol not in ISF/kallsyms)\n");
    }
}

TEST(SystemSysinfo, MemTotalFromTheRamPageCount)
{
    {
        SyntheticKernel k;
        k.write_u64(k.add_image_symbol("_totalram_pages", 8), 52617);
        k.write_u64(k.add_image_symbol("totalram_pages", 8), 1);
        auto engine = k.make_engine();
        const auto lines = lines_of(format_meminfo(*engine));
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[6], "MemTotal:           210468 kB     (52617 pages × 4 KiB)");
    }
    {
        SyntheticKernel k;
        k.write_u64(k.add_image_symbol("totalram_pages", 8), 3);
        auto engine = k.make_engine();
        EXPECT_EQ(lines_of(format_meminfo(*engine))[6], "MemTotal:               12 kB     (3 pages × 4 KiB)");
    }
    {
        SyntheticKernel k;
        auto engine = k.make_engine();
        EXPECT_EQ(format_meminfo(*engine),
                  "(unknown — neither `_totalram_pages` nor `totalram_pages` in ISF/kallsyms)\n");
    }
}
