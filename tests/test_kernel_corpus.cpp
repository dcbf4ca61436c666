// Kernel identification, kernel virtual-memory reads and the task list on
// the real guest dumps, in every format, against the guest's own truth.

#include "memory/kern_va_stream.hpp"
#include "memory/kva_reader.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "vfs/engine.hpp"
#include "vfs/v2p_misc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
namespace fs = std::filesystem;
using tarvelin::test::corpus_dir;

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

std::string rtrim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One dump opened as an Engine: layer, identified kernel and task list.
struct OpenedDump {
    std::unique_ptr<orvik::Engine> engine;
    std::vector<Process> processes;
};

class KernelCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!corpus_dir())
            return;
        isf_ = orvik::IsfSymbols::load(tarvelin::test::corpus_isf().string());
        truth_ = tarvelin::test::truth_kv(*corpus_dir() / "truth" / "kaslr.txt");
        vars_ = read_kernel_vars();
    }
    static void TearDownTestSuite()
    {
        dumps_.clear();
        isf_.reset();
    }

    // The Engine of one dump; the suite's ISF is lent to it while a test
    // holds the returned guard.
    struct Lent {
        OpenedDump& dump;
        Lent(OpenedDump& d) : dump(d) { dump.engine->symbols = std::move(isf_); }
        ~Lent() { isf_ = std::move(dump.engine->symbols); }
        const orvik::Engine& engine() const { return *dump.engine; }
    };

    static OpenedDump& open(const fs::path& path)
    {
        auto& slot = dumps_[path.string()];
        if (!slot.engine) {
            auto engine = std::make_unique<orvik::Engine>();
            engine->layer = orvik::open_dump(path.string());
            engine->kernel = resolve_kernel(*engine->layer, *isf_);
            engine->kernel_page_table = std::make_unique<orvik::x86_64::PageTable>(
                orvik::x86_64::PageTable{engine->layer.get(), engine->kernel.dtb_pa});
            slot.processes = list_processes(orvik::linux::kernel_view_of(*engine->layer, *isf_, engine->kernel));
            slot.engine = std::move(engine);
        }
        return slot;
    }

    static std::uint64_t truth(const std::string& key) { return hex(truth_.at(key)); }

    // kernel-vars.tsv: symbol -> (address, value or empty).
    static std::map<std::string, std::pair<std::uint64_t, std::string>> read_kernel_vars()
    {
        std::map<std::string, std::pair<std::uint64_t, std::string>> out;
        for (const auto& line : tarvelin::test::read_lines(*corpus_dir() / "truth" / "kernel-vars.tsv")) {
            std::istringstream in(line);
            std::string name, address, value;
            if (line.empty() || line[0] == '#' || !(in >> name >> address >> value) || name == "kcore_load")
                continue;
            out.emplace(name, std::make_pair(hex(address), value == "-" ? std::string() : value));
        }
        return out;
    }

    static inline std::unique_ptr<orvik::IsfSymbols> isf_;
    static inline std::map<std::string, std::string> truth_;
    static inline std::map<std::string, std::pair<std::uint64_t, std::string>> vars_;
    static inline std::map<std::string, OpenedDump> dumps_;
};

TEST_F(KernelCorpus, IdentifiesTheKernelInEveryFormat)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto kallsyms = tarvelin::test::truth_kallsyms();
    const std::string version = rtrim(tarvelin::test::read_file(*corpus_dir() / "truth" / "proc" / "version"));
    const auto phys_base = static_cast<std::int64_t>(truth("phys_base"));
    const auto virt_shift = static_cast<std::int64_t>(truth("kaslr_virtual_shift"));
    ASSERT_NE(phys_base, 0) << "the corpus is meant to have different shifts";

    for (const auto& path : tarvelin::test::corpus_dumps()) {
        const KernelContext& ctx = open(path).engine->kernel;
        const std::string what = path.filename().string();
        EXPECT_TRUE(ctx.dtb_validated) << what;
        EXPECT_STREQ(ctx.dtb_strategy, "banner-anchored") << what;
        EXPECT_EQ(ctx.dtb_pa, truth("init_top_pgt_physical")) << what;
        EXPECT_EQ(ctx.init_task_va, kallsyms.at("init_task")) << what;
        EXPECT_EQ(ctx.init_task_pa, truth("init_task_physical")) << what;
        EXPECT_EQ(ctx.direct_map_base, truth("page_offset_base")) << what;
        EXPECT_EQ(ctx.kaslr_virt, virt_shift) << what;
        EXPECT_EQ(ctx.kaslr_phys - ctx.kaslr_virt, phys_base) << what;
        EXPECT_EQ(ctx.image_pa(kallsyms.at("_text")), truth("kernel_text_physical")) << what;
        EXPECT_EQ(rtrim(ctx.banner), version) << what;
    }
}

TEST_F(KernelCorpus, KernelVariablesReadThroughKvaMatchTheContext)
{
    TARVELIN_REQUIRE_CORPUS();
    for (const auto& path : tarvelin::test::corpus_dumps()) {
        Lent lent(open(path));
        const orvik::Engine& engine = lent.engine();
        const std::string what = path.filename().string();
        std::map<std::string, std::uint64_t> read;
        for (const char* name : {"phys_base", "page_offset_base", "vmalloc_base", "vmemmap_base"}) {
            const auto& [address, value] = vars_.at(name);
            std::uint64_t got = 0;
            ASSERT_TRUE(kva_read(engine, address, &got, 8)) << what << " " << name;
            EXPECT_EQ(got, hex(value)) << what << " " << name;
            EXPECT_STREQ(kva_translate(engine, address).strategy, kKvaKernelImage) << name;
            read[name] = got;
        }
        // The kernel's own record of the two shifts and of the direct map.
        EXPECT_EQ(static_cast<std::int64_t>(read["phys_base"]), engine.kernel.kaslr_phys - engine.kernel.kaslr_virt)
            << what;
        EXPECT_EQ(read["page_offset_base"], engine.kernel.direct_map_base) << what;
    }
}

// The first module symbol of the truth kallsyms (a line ending in "[module]").
std::pair<std::uint64_t, std::string> first_module_symbol()
{
    for (const auto& line : tarvelin::test::read_lines(*corpus_dir() / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string address, type, name, module;
        if (in >> address >> type >> name >> module && module.size() > 2 && module.front() == '[')
            return {hex(address), name + " " + module};
    }
    return {0, ""};
}

TEST_F(KernelCorpus, ReadsAndTranslationsAgreeWithAPlainPageTableWalk)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto [module_va, module_name] = first_module_symbol();
    ASSERT_NE(module_va, 0u);
    const std::uint64_t stack_off = isf_->field_offset("task_struct", "stack");
    const std::uint64_t comm_off = isf_->field_offset("task_struct", "comm");

    for (const auto& path : tarvelin::test::corpus_dumps()) {
        OpenedDump& dump = open(path);
        Lent lent(dump); // the suite's ISF belongs to the Engine until the end of this iteration
        const orvik::Engine& engine = lent.engine();
        const std::string what = path.filename().string();
        const orvik::x86_64::PageTable walk{engine.layer.get(), truth("init_top_pgt_physical")};
        ASSERT_FALSE(dump.processes.empty());
        const std::uint64_t task = dump.processes.front().task_va;
        std::uint64_t stack = 0;
        ASSERT_TRUE(kva_read(engine, task + stack_off, &stack, 8));

        struct Case {
            const char* what;
            std::uint64_t va;
            const char* label;
        };
        const Case cases[] = {
            {"task_struct (direct map)", task, kKvaDirectMap},
            {"init_task (kernel image)", engine.kernel.init_task_va, kKvaKernelImage},
            {"kernel stack (vmalloc)", stack, kKvaFallbackDtb},
            {"module symbol", module_va, kKvaVmallocDtb},
        };
        for (const auto& c : cases) {
            const KvaTranslation tr = kva_translate(engine, c.va);
            const auto expected = walk.translate(c.va);
            ASSERT_TRUE(expected.has_value()) << what << " " << c.what;
            EXPECT_TRUE(tr.ok) << what << " " << c.what;
            EXPECT_STREQ(tr.strategy, c.label) << what << " " << c.what;
            EXPECT_EQ(tr.pa, *expected) << what << " " << c.what;
            std::uint8_t got[64], want[64];
            EXPECT_TRUE(kva_read(engine, c.va, got, sizeof got)) << what << " " << c.what;
            EXPECT_EQ(walk.read(c.va, want, sizeof want), sizeof want);
            EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << what << " " << c.what;
        }
        EXPECT_EQ(kva_read_cstr(engine, engine.kernel.init_task_va + comm_off, 16),
                  "swapper/0");

        // The raw kernel window shows the same bytes at the same addresses.
        orvik::linux::KernVaRawStream stream(engine);
        std::uint8_t window[64], direct[64];
        ASSERT_EQ(stream.read(task - kKvaKernelHalfStart, window, sizeof window), sizeof window);
        ASSERT_TRUE(kva_read(engine, task, direct, sizeof direct));
        EXPECT_EQ(std::memcmp(window, direct, sizeof window), 0) << what;
    }
    (void)module_name;
}

// The kernel image runs from _text to _end (the guest's own kallsyms): the
// reader places that span, reads it linearly, and leaves the rest of the
// image region to the kernel's page table, which maps nothing below _text
// nor far above _end. There no reader shows the physical page the linear
// rule would name (not virt2phys, not kern_va.raw, not phys2virt), while
// the guest's own image addresses read as before.
TEST_F(KernelCorpus, ImageRegionOutsideTheImageIsThePageTables)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto kallsyms = tarvelin::test::truth_kallsyms();
    const std::uint64_t text = kallsyms.at("_text");
    const std::uint64_t end = kallsyms.at("_end");
    for (const auto& path : tarvelin::test::corpus_dumps()) {
        Lent lent(open(path));
        const orvik::Engine& engine = lent.engine();
        const std::string what = path.filename().string();
        SCOPED_TRACE(what);
        EXPECT_EQ(engine.kernel.image_start, text);
        EXPECT_EQ(engine.kernel.image_end, end);
        const orvik::x86_64::PageTable walk{engine.layer.get(), truth("init_top_pgt_physical")};

        // The guest's own addresses, linear as before.
        struct Mapped {
            const char* what;
            std::uint64_t va, pa;
        };
        const Mapped mapped[] = {
            {"_text", text, truth("kernel_text_physical")},
            {"init_task", truth("init_task"), truth("init_task_physical")},
            {"linux_banner", truth("linux_banner"), truth("linux_banner_physical")},
            {"init_top_pgt", truth("init_top_pgt"), truth("init_top_pgt_physical")},
        };
        for (const Mapped& m : mapped) {
            const KvaTranslation t = kva_translate(engine, m.va);
            EXPECT_STREQ(t.strategy, kKvaKernelImage) << m.what;
            EXPECT_EQ(t.pa, m.pa) << m.what;
            EXPECT_NE(orvik::linux::render_phys2virt(engine, m.pa).find(fmt::format("kernel-image: {:#x}\n", m.va)),
                      std::string::npos)
                << m.what;
        }

        // Addresses the kernel maps nothing at: every page below _text on a
        // 2 MiB step, and the region's end.
        std::vector<std::uint64_t> unmapped;
        for (std::uint64_t va = orvik::linux::kKernelImageBase + 0x1000; va < text; va += 0x200000)
            unmapped.push_back(va);
        unmapped.push_back(text - 0x1000);
        unmapped.push_back(((end + 0x1fffff) & ~0x1fffffULL) + 0x1000); // past _end rounded up to 2 MiB
        unmapped.push_back(orvik::linux::kModulesStart - 0x1000);
        KernVaRawStream stream(engine);
        std::size_t unrelated = 0; // pages the linear rule would have shown with bytes in them
        std::vector<std::uint8_t> page(4096), guess(4096);
        for (const std::uint64_t va : unmapped) {
            SCOPED_TRACE(fmt::format("{:#x}", va));
            ASSERT_FALSE(walk.translate(va).has_value()) << "the kernel's page table maps this address";
            const KvaTranslation t = kva_translate(engine, va);
            EXPECT_FALSE(t.ok);
            EXPECT_STREQ(t.strategy, kKvaUnmapped);
            EXPECT_FALSE(kva_read(engine, va, page.data(), 8));
            EXPECT_NE(orvik::linux::render_virt2phys(engine, va).find("Strategy : unmapped\n"), std::string::npos);
            ASSERT_EQ(stream.read(va - kKvaKernelHalfStart, page.data(), page.size()), page.size());
            EXPECT_EQ(std::count(page.begin(), page.end(), 0), 4096);
            const std::uint64_t linear = engine.kernel.image_pa(va);
            if (engine.layer->read(linear, guess.data(), guess.size()) == guess.size() &&
                std::count(guess.begin(), guess.end(), 0) != 4096)
                ++unrelated;
            EXPECT_NE(orvik::linux::render_phys2virt(engine, linear).find("kernel-image: (PA outside image span)\n"),
                      std::string::npos);
        }
        EXPECT_GT(unrelated, 0u) << "no address the linear rule would have read with bytes in it";
    }
}

// The name the kernel stores in task_struct.comm for a name /proc shows:
// /proc adds the work queue to a worker's name ("kworker/0:0-events") and
// shows kernel threads' full names, while comm holds at most 15 bytes.
std::string stored_comm(std::string shown)
{
    if (shown.rfind("kworker/", 0) == 0)
        if (const auto dash = shown.find('-'); dash != std::string::npos)
            shown.resize(dash);
    if (shown.size() > 15)
        shown.resize(15);
    return shown;
}

TEST_F(KernelCorpus, TaskListMatchesTheGuestsProcesses)
{
    TARVELIN_REQUIRE_CORPUS();
    const auto doc = nlohmann::json::parse(tarvelin::test::read_file(*corpus_dir() / "truth" / "processes.json"));
    const auto& truth = doc.at("processes");
    ASSERT_FALSE(truth.empty());
    std::set<std::uint32_t> truth_pids;
    for (const auto& p : truth)
        truth_pids.insert(p.at("pid").get<std::uint32_t>());

    for (const auto& path : tarvelin::test::corpus_dumps()) {
        const std::string what = path.filename().string();
        const auto& processes = open(path).processes;
        std::map<std::uint32_t, const Process*> by_pid;
        for (const auto& p : processes)
            by_pid[p.pid] = &p;
        std::set<std::uint32_t> listed;
        for (const auto& [pid, p] : by_pid)
            listed.insert(pid);
        EXPECT_EQ(listed, truth_pids) << what;
        EXPECT_EQ(processes.size(), truth.size()) << what;
        for (const auto& t : truth) {
            const auto pid = t.at("pid").get<std::uint32_t>();
            const auto it = by_pid.find(pid);
            if (it == by_pid.end())
                continue;
            const Process& p = *it->second;
            EXPECT_EQ(p.tgid, t.at("tgid").get<std::uint32_t>()) << what << " pid " << pid;
            EXPECT_EQ(p.ppid, t.at("ppid").get<std::uint32_t>()) << what << " pid " << pid;
            EXPECT_EQ(p.uid, t.at("uid").at(0).get<std::uint32_t>()) << what << " pid " << pid;
            EXPECT_EQ(p.gid, t.at("gid").at(0).get<std::uint32_t>()) << what << " pid " << pid;
            EXPECT_EQ(p.comm, stored_comm(t.at("comm").get<std::string>())) << what << " pid " << pid;
            EXPECT_EQ(p.mm == 0, t.at("kernel_thread").get<bool>()) << what << " pid " << pid;
        }
    }
}

// Temporarily removes symbols from the suite's ISF.
class WithoutSymbols {
public:
    WithoutSymbols(orvik::IsfSymbols& isf, std::initializer_list<const char*> names) : isf_(isf)
    {
        for (const char* name : names)
            if (auto it = isf_.symbols.find(name); it != isf_.symbols.end()) {
                saved_.emplace_back(name, it->second);
                isf_.symbols.erase(it);
            }
    }
    ~WithoutSymbols()
    {
        for (auto& [name, info] : saved_)
            isf_.symbols.emplace(name, info);
    }

private:
    orvik::IsfSymbols& isf_;
    std::vector<std::pair<std::string, orvik::SymbolInfo>> saved_;
};

TEST_F(KernelCorpus, FallbacksOnTheRealDump)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path raw = tarvelin::test::corpus_dumps().front();
    OpenedDump& full = open(raw);
    const orvik::PhysicalLayer& layer = *full.engine->layer;
    {
        // No root symbol: the brute force must find a table that maps the
        // whole kernel, not the real-mode trampoline's.
        WithoutSymbols missing(*isf_, {"init_top_pgt", "init_level4_pgt", "swapper_pg_dir"});
        const KernelContext ctx = resolve_kernel(layer, *isf_);
        EXPECT_TRUE(ctx.dtb_validated);
        EXPECT_STREQ(ctx.dtb_strategy, "brute-force");
        const orvik::x86_64::PageTable table{&layer, ctx.dtb_pa};
        EXPECT_EQ(table.translate(ctx.direct_map_base + ctx.init_task_pa), ctx.init_task_pa);
        EXPECT_EQ(ctx.kaslr_phys, full.engine->kernel.kaslr_phys);
        EXPECT_EQ(ctx.kaslr_virt, full.engine->kernel.kaslr_virt);
    }
    {
        // A types-only ISF still lists the same tasks.
        WithoutSymbols missing(*isf_, {"init_task"});
        const KernelContext ctx = resolve_kernel(layer, *isf_);
        EXPECT_STREQ(ctx.dtb_strategy, "btf-types-only");
        EXPECT_EQ(ctx.direct_map_base, truth("page_offset_base"));
        EXPECT_EQ(ctx.init_task_pa, truth("init_task_physical"));
        const auto processes = list_processes(orvik::linux::kernel_view_of(layer, *isf_, ctx));
        ASSERT_EQ(processes.size(), full.processes.size());
        for (std::size_t i = 0; i < processes.size(); ++i) {
            EXPECT_EQ(processes[i].pid, full.processes[i].pid);
            EXPECT_EQ(processes[i].ppid, full.processes[i].ppid);
        }
    }
}

} // namespace

namespace {

// Every dump file of every guest in the corpus.
std::vector<fs::path> every_corpus_dump()
{
    std::vector<fs::path> out;
    const fs::path root = corpus_dir()->parent_path();
    for (const char* guest : {"guest-a", "guest-c"})
        for (const char* ext : {"raw", "elf", "lime", "module.lime", "avml"}) {
            const fs::path path = root / guest / (std::string(guest) + "." + ext);
            if (fs::exists(path))
                out.push_back(path);
        }
    return out;
}

} // namespace

// Probing the kernel image's 2 MiB positions must give what the whole-dump
// scans give, field for field, on every dump.
TEST_F(KernelCorpus, ProbeAndWholeDumpScanAgreeOnEveryDump)
{
    TARVELIN_REQUIRE_CORPUS();
    for (const fs::path& path : every_corpus_dump()) {
        SCOPED_TRACE(path.filename().string());
        const auto layer = orvik::open_dump(path.string());
        const KernelContext probed = resolve_kernel(*layer, *isf_);
        const KernelContext scanned = resolve_kernel(*layer, *isf_, nullptr, KernelSearch::scan);
        EXPECT_EQ(probed.dtb_pa, scanned.dtb_pa);
        EXPECT_EQ(probed.kaslr_phys, scanned.kaslr_phys);
        EXPECT_EQ(probed.kaslr_virt, scanned.kaslr_virt);
        EXPECT_EQ(probed.init_task_va, scanned.init_task_va);
        EXPECT_EQ(probed.init_task_pa, scanned.init_task_pa);
        EXPECT_EQ(probed.direct_map_base, scanned.direct_map_base);
        EXPECT_EQ(probed.banner, scanned.banner);
        EXPECT_EQ(probed.dtb_validated, scanned.dtb_validated);
        EXPECT_STREQ(probed.dtb_strategy, scanned.dtb_strategy);
        EXPECT_TRUE(probed.dtb_validated);
        // The banner read at linux_banner is the scan's choice (which is
        // cut at the line end).
        const auto all = scan_banner_candidates(*layer);
        const BannerCandidate* best = select_best_banner(all);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(probed.banner.rfind(best->text, 0), 0u);
    }
}

// An ISF of another build: no position holds its banner and init_task, so
// the whole-dump scans run and the mismatch is reported as before.
TEST_F(KernelCorpus, AnIsfOfAnotherBuildFallsBackToTheScans)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path raw = tarvelin::test::corpus_dumps().front();
    const auto layer = orvik::open_dump(raw.string());
    const KernelContext reference = resolve_kernel(*layer, *isf_, nullptr, KernelSearch::scan);
    // Move linux_banner by 4 KiB: the probe finds nothing where it looks.
    orvik::SymbolInfo& banner = isf_->symbols.at("linux_banner");
    const std::uint64_t saved = banner.address;
    banner.address += 4096;
    KernelContext moved;
    EXPECT_NO_THROW(moved = resolve_kernel(*layer, *isf_));
    banner.address = saved;
    EXPECT_EQ(moved.init_task_pa, reference.init_task_pa);
    EXPECT_EQ(moved.direct_map_base, reference.direct_map_base);
}

// Module memory lies in the modules area, which only page tables reach: the
// one kernel reader (and the typed layer over it) walks the module list
// there and finds the names the guest's lsmod printed.
TEST_F(KernelCorpus, ModuleListIsReadThroughTheKernelReader)
{
    TARVELIN_REQUIRE_CORPUS();
    std::set<std::string> expected;
    for (const auto& line : tarvelin::test::read_lines(*corpus_dir() / "truth" / "proc" / "modules")) {
        std::istringstream in(line);
        std::string name;
        if (in >> name)
            expected.insert(name);
    }
    ASSERT_FALSE(expected.empty());
    Lent lent(open(tarvelin::test::corpus_dumps().front()));
    const orvik::linux::KernelView view = lent.engine().view();
    const auto head = orvik::linux::symbol_address(view, "modules");
    ASSERT_TRUE(head.ok());

    std::set<std::string> names;
    const auto walked = orvik::linux::walk_kernel_list(
        view, *head, "module", "list", [&](const orvik::linux::KernelObject& module) {
            EXPECT_GE(module.address(), orvik::linux::kModulesStart);
            names.insert(module.chars("name", 56).value_or("?"));
            return orvik::WalkStep::Continue;
        });
    EXPECT_TRUE(walked.missing.empty());
    EXPECT_EQ(walked.walk.end, orvik::WalkEnd::Head);
    EXPECT_EQ(names, expected);
}
