// Security-product fingerprints: the signature order and matching rule, the
// scan over synthetic processes (name, first argument, kernel threads) and
// modules, and the report's sections, including the sources that could not
// be read.

#include "linux/integrity/av_edr.hpp"
#include "symbols/isf_symbols.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvik::linux;
using namespace std::string_view_literals;
using tarvelin::test::ProcViewsKernel;
using tarvelin::test::SyntheticIsf;

TEST(IntegrityAvEdr, SignatureTable)
{
    const auto sigs = av_edr_signatures();
    ASSERT_EQ(sigs.size(), 51u);
    std::size_t process_only = 0, module_only = 0, both = 0;
    std::set<std::string> vendors;
    for (const AvEdrSig& s : sigs) {
        process_only += s.where == kAvEdrProcess;
        module_only += s.where == kAvEdrModule;
        both += s.where == (kAvEdrProcess | kAvEdrModule);
        vendors.insert(s.vendor);
        for (const char* c = s.pattern; *c; ++c)
            EXPECT_FALSE(*c >= 'A' && *c <= 'Z') << s.pattern;
    }
    EXPECT_EQ(process_only, 42u);
    EXPECT_EQ(module_only, 4u);
    EXPECT_EQ(both, 5u);
    EXPECT_EQ(vendors.size(), 22u);
}

TEST(IntegrityAvEdr, FirstMatchingRowWins)
{
    struct Case {
        const char* comm;
        const char* argv0;
        const char* product; // null: no match
        const char* pattern;
    };
    const Case cases[] = {
        {"falcon-sensor", "", "Falcon Sensor", "falcon-sensor"}, // not the later "falco" row
        {"FALCON-SENSOR", "", "Falcon Sensor", "falcon-sensor"},
        {"falco", "/usr/bin/falco", "Falco", "falco"},
        {"savdid", "", "Anti-Virus", "savdid"},
        {"savd", "", "Anti-Virus", "savd"},
        {"kauditd", "", "audit subsystem", "auditd"},
        {"sumologic-otelc", "/usr/bin/sumologic-otelcol", "Collector", "sumologic-otelcol"},
        {"cb-active-respo", "", "Active Response", "cb-active-respo"},
        {"bash", "/bin/bash", nullptr, nullptr},
        {"dsa_filter", "", nullptr, nullptr}, // a module-only row
        {"", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comm);
        const AvEdrSig* sig = match_av_edr_process(c.comm, c.argv0);
        if (c.product == nullptr) {
            EXPECT_EQ(sig, nullptr) << sig->pattern;
            continue;
        }
        ASSERT_NE(sig, nullptr);
        EXPECT_STREQ(sig->product, c.product);
        EXPECT_STREQ(sig->pattern, c.pattern);
    }
    ASSERT_NE(match_av_edr_module("falcon_lsm"), nullptr);
    EXPECT_STREQ(match_av_edr_module("falcon_lsm")->vendor, "CrowdStrike");
    EXPECT_STREQ(match_av_edr_module("Falco")->product, "Falco");
    EXPECT_EQ(match_av_edr_module("auditd"), nullptr); // a process-only row
    EXPECT_FALSE(av_edr_pattern_matches("", "anything"));
    EXPECT_FALSE(av_edr_pattern_matches("kesl", "kes"));
    EXPECT_TRUE(av_edr_pattern_matches("kesl", "xxKESLyy"));
    EXPECT_FALSE(av_edr_pattern_matches("mdatp", "MDAT\xd0"));
    EXPECT_EQ(av_edr_argv0("/opt/x\x01y\x7fz\0arg2"sv), "/opt/x?y?z");
}

// A kernel with processes (user ones with a command line) and a module list.
struct AvWorld {
    ProcViewsKernel pk;
    std::vector<Process> processes;
    std::uint64_t modules_head = 0;
    std::vector<std::uint64_t> module_links;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext context = pk.context();
    static constexpr std::uint64_t kStack = 0x7ffd00000000ULL;

    explicit AvWorld(bool with_modules = true)
    {
        if (with_modules) {
            auto& t = pk.isf();
            t.set_type("module", 0x200);
            t.set_field("module", "state", 0, SyntheticIsf::kI32);
            t.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
            t.set_field("module", "name", 24, SyntheticIsf::char_array(56));
            t.set_field("module", "version", 80, SyntheticIsf::kPointer);
            t.set_field("module", "srcversion", 88, SyntheticIsf::kPointer);
            t.set_field("module", "args", 96, SyntheticIsf::kPointer);
            t.set_type("module_layout", 80);
            t.set_field("module_layout", "base", 0, SyntheticIsf::kPointer);
            t.set_field("module_layout", "size", 8, SyntheticIsf::kU32);
            t.set_field("module", "core_layout", 0x100, SyntheticIsf::struct_type("module_layout"));
            t.set_field("module", "init_layout", 0x150, SyntheticIsf::struct_type("module_layout"));
            modules_head = pk.kernel().add_image_symbol("modules", 16);
            pk.kernel().init_list_head(modules_head);
        }
    }
    void process(std::uint32_t pid, const std::string& comm, std::uint32_t uid, std::string_view cmdline,
                 bool user = true)
    {
        auto proc = pk.add_process({.pid = pid, .comm = comm, .uid = uid, .user = user});
        if (user && !cmdline.empty()) {
            pk.write_user(proc, kStack, cmdline);
            pk.set_mm(proc, "arg_start", kStack);
            pk.set_mm(proc, "arg_end", kStack + cmdline.size());
            pk.set_mm(proc, "env_start", kStack + cmdline.size());
            pk.set_mm(proc, "env_end", kStack + cmdline.size() + 1);
        }
        processes.push_back(proc.record);
    }
    std::uint64_t module(const std::string& name)
    {
        auto& k = pk.kernel();
        const std::uint64_t m = k.alloc_vmalloc(0x200);
        k.write_str(m + 24, name, 56);
        module_links.push_back(m + 8);
        k.link_list(modules_head, module_links);
        return m;
    }
    KernelView view()
    {
        isf = pk.symbols();
        auto v = kernel_view_of(pk.layer(), *isf, context);
        v.processes = &processes;
        return v;
    }
};

TEST(IntegrityAvEdr, ScansProcessesThenModules)
{
    AvWorld w;
    w.process(10, "sumologic-otelc", 0, "/usr/bin/sumologic-otelcol\0--config\0"sv);
    w.process(11, "bash", 1000, "bash\0"sv);
    w.process(12, "kauditd", 0, "", false);
    w.process(13, "falcon-sensor", 0, ""); // no command line: evidence is the comm
    w.module("ext4");
    const std::uint64_t lsm = w.module("falcon_lsm");

    const AvEdrScan scan = scan_av_edr(w.view());
    EXPECT_TRUE(scan.checked()) << scan.processes_unavailable << scan.modules_unavailable;
    EXPECT_EQ(scan.processes_checked, 4u);
    EXPECT_EQ(scan.modules_checked, 2u);
    ASSERT_EQ(scan.hits.size(), 4u);
    EXPECT_EQ(scan.hits[0].pid, 10);
    EXPECT_EQ(scan.hits[0].name, "sumologic-otelc");
    EXPECT_EQ(scan.hits[0].evidence, "/usr/bin/sumologic-otelcol");
    EXPECT_EQ(scan.hits[0].product, "Collector");
    EXPECT_EQ(scan.hits[1].pid, 12);
    EXPECT_EQ(scan.hits[1].evidence, "kauditd");
    EXPECT_EQ(scan.hits[2].pid, 13);
    EXPECT_EQ(scan.hits[2].evidence, "falcon-sensor");
    EXPECT_EQ(scan.hits[3].kind, 1u);
    EXPECT_EQ(scan.hits[3].evidence, "falcon_lsm");
    EXPECT_EQ(scan.hits[3].module_va, lsm);
    EXPECT_EQ(scan.hits[3].pid, 0);
    EXPECT_EQ(scan.hits[3].name, "");

    const std::string text = render_av_edr(scan);
    EXPECT_NE(text.find("Signatures: 51 patterns covering ~30 products.\n\nPROCESS HITS (running userspace agents)\n" +
                        std::string(40, '-') + "\n  PID    UID  COMM              VENDOR                  PRODUCT"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n   10      0  sumologic-otelc   Sumo Logic              Collector                       "
                        "/usr/bin/sumologic-otelcol\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("\nfalcon_lsm                    CrowdStrike             Falcon Sensor          "
                                    "         {:#x}\n",
                                    lsm)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTotals: 3 process hits, 1 module hits.\n"), std::string::npos);
}

TEST(IntegrityAvEdr, NoMatchClaimOnlyWhenBothSourcesWereRead)
{
    {
        AvWorld clean;
        clean.process(1, "init", 0, "init\0"sv);
        clean.module("ext4");
        const std::string text = render_av_edr(scan_av_edr(clean.view()));
        EXPECT_NE(text.find("(no matches — this box is NOT running any AV/EDR product in the\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("\nand submit a patch.)\n")) << text;
        EXPECT_EQ(text.find("Totals"), std::string::npos);
    }
    {
        AvWorld only_module;
        only_module.process(1, "init", 0, "init\0"sv);
        only_module.module("cybereason");
        const std::string text = render_av_edr(scan_av_edr(only_module.view()));
        EXPECT_NE(text.find("EVIDENCE\n(none)\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nTotals: 0 process hits, 1 module hits.\n"), std::string::npos);
    }
    {
        AvWorld no_modules(false); // the ISF has no module list
        no_modules.process(1, "init", 0, "init\0"sv);
        const AvEdrScan scan = scan_av_edr(no_modules.view());
        EXPECT_FALSE(scan.checked());
        const std::string text = render_av_edr(scan);
        EXPECT_EQ(text.find("(no matches"), std::string::npos) << text;
        EXPECT_NE(text.find("(loaded LKM agents)\n" + std::string(40, '-') +
                            "\n; unavailable: the ISF lacks the `modules` symbol"),
                  std::string::npos)
            << text;
    }
    {
        AvWorld no_tasks;
        const AvEdrScan scan = scan_av_edr(no_tasks.view());
        EXPECT_FALSE(scan.processes_unavailable.empty());
        EXPECT_EQ(render_av_edr(scan).find("(no matches"), std::string::npos);
    }
}

} // namespace
