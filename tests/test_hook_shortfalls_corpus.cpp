// Copies of the real guests with a few words changed, where the hook and
// module checks used to show a shortfall as success or let a hook pass:
// a module list cut after its fifth module, an ISF that counts too few
// system calls, a keyboard notifier inside a listed module, a tracepoint
// with more probes than the old bound, the two copies of the module tree
// made to differ, and hook rows that named a far kernel symbol before the
// module's own function. Addresses come from the truth files, the ISF and
// kallsyms; the unmodified guests stay clean.

#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_engines.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/mod_tree.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le64;
using tarvelin::test::ModTree;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const GuestParts* parts(const char* name) { return tarvelin::test::open_guest_parts(name); }

#define OPEN_PARTS(var, name)                                                                                          \
    const GuestParts* var = parts(name);                                                                               \
    if (var == nullptr)                                                                                                \
    GTEST_SKIP() << name << " (raw dump) not materialised"

// The named files of an Engine over a patched copy of the guest's raw dump,
// each exported on its own and read back from the export.
std::map<std::string, std::string> export_patched(const GuestParts& g, const std::string& tag,
                                                  const std::vector<Patch>& patches,
                                                  const std::vector<std::string>& files)
{
    const std::string raw = g.dir.filename().string() + ".raw";
    tarvelin::test::ScratchDir dir(tag);
    const auto engine =
        tarvelin::test::open_corpus_engine(tarvelin::test::write_patched_copy(g.dir / raw, dir.path, raw, patches));
    std::map<std::string, std::string> out;
    if (!engine) {
        ADD_FAILURE() << "no engine over the patched copy";
        return out;
    }
    for (const std::string& path : files) {
        const orvik::vfs::NodePtr node = orvik::vfs::resolve(engine->root, path);
        if (!node) {
            ADD_FAILURE() << path << " is missing";
            continue;
        }
        const fs::path into = dir.path / "export" / fs::path(path).parent_path().relative_path();
        fs::create_directories(into);
        orvik::vfs::export_node(node, into, 1ULL << 30);
        out[path] = tarvelin::test::read_file(into / fs::path(path).filename());
    }
    return out;
}

// A kernel address in the module area that no page maps: far past every
// module region of the clean guest.
std::uint64_t unmapped_module_address(const KernelView& view)
{
    const auto ctx = pointer_audit_ctx(view);
    std::uint64_t end = kModuleAreaLo;
    for (const ModuleSpan& s : ctx->modules)
        end = std::max(end, s.end);
    for (std::uint64_t at = ((end + 0xfff) & ~std::uint64_t{0xfff}) + 0x1000000; at < kModuleAreaHi;
         at += 0x1000000)
        if (!kva_read_u64(view, at))
            return at + 8;
    ADD_FAILURE() << "every candidate address is mapped";
    return 0;
}

// The TEXT base of the last module /proc/modules names in the truth.
std::uint64_t last_truth_module_base(const GuestParts& g)
{
    std::ifstream in(g.dir / "truth" / "proc" / "modules");
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    const std::size_t at = last.rfind("0x");
    EXPECT_NE(at, std::string::npos) << last;
    return at == std::string::npos ? 0 : std::stoull(last.substr(at), nullptr, 16);
}

std::size_t truth_module_count(const GuestParts& g)
{
    std::ifstream in(g.dir / "truth" / "proc" / "modules");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        n += !line.empty();
    return n;
}

std::uint64_t kallsyms_address(const GuestParts& g, const char* name)
{
    const KallsymsEntry* e = find_symbol(g.kallsyms, name);
    EXPECT_NE(e, nullptr) << name;
    return e ? e->address : 0;
}

// One tracepoint_func entry: {func, data, prio}.
std::string probe_entry(std::uint64_t func, std::int32_t prio)
{
    std::string entry = le64(func) + le64(0) + le64(static_cast<std::uint32_t>(prio));
    entry.resize(kTracepointFuncSize, '\0');
    return entry;
}

// The first tracepoint kallsyms names, given `count` probes at `func` in an
// array written at `array` (zeros after it end the array when `terminated`;
// otherwise a further well-formed entry follows the last one written).
std::vector<Patch> probes_on_first_tracepoint(const KernelView& view, std::uint64_t array, std::uint64_t func,
                                              std::size_t count, std::int32_t odd_prio_at = -1)
{
    const auto first = std::find_if(view.kallsyms->entries.begin(), view.kallsyms->entries.end(),
                                    [](const KallsymsEntry& e) { return e.name.starts_with(kTracepointPrefix); });
    EXPECT_NE(first, view.kallsyms->entries.end());
    if (first == view.kallsyms->entries.end())
        return {};
    std::vector<Patch> out;
    const std::uint64_t func_off = isf_offset(view, "tracepoint_func", "func");
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t prio = static_cast<std::int32_t>(k) == odd_prio_at ? 0x4000'0000 : 10;
        out.push_back({pa_of(view, array + func_off + kTracepointFuncSize * k), probe_entry(func, prio)});
    }
    out.push_back({pa_of(view, first->address + isf_offset(view, "tracepoint", "funcs")), le64(array)});
    return out;
}

} // namespace

// The fifth module's link pointed at an unmapped address in the modules
// area (a neighbour read before an unload, the module after its free):
// modules.txt says the list broke and why, the walk back from the head
// lists the modules past the break, and the count is a lower bound;
// vavuvero.txt names the module checks partial, never clean. With the
// head's prev read as 0 the walk back cannot meet the break: the modules
// past it are not listed and the module checks are NOT CHECKED. The
// unmodified guest lists every module of its truth without a mark.
TEST(HookShortfallsCorpus, ACutModuleListIsMarkedInModulesTxt)
{
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    const ModuleListWalk whole = walk_module_list(clean);
    ASSERT_EQ(whole.unusable, "");
    ASSERT_EQ(whole.modules.size(), truth_module_count(*g));
    ASSERT_GT(whole.modules.size(), 5u);
    const std::string clean_summary = format_modules_summary(clean);
    EXPECT_FALSE(has(clean_summary, "partial")) << clean_summary;
    EXPECT_TRUE(has(clean_summary, fmt::format("# {} loaded modules. Format:\n", whole.modules.size())));

    const std::uint64_t fifth = whole.modules[4].module_va;
    const std::uint64_t nowhere = unmapped_module_address(clean);
    ASSERT_NE(nowhere, 0u);
    const std::uint64_t head = resolve_symbol_address(clean, "modules");
    for (const bool walk_back : {true, false}) {
        SCOPED_TRACE(walk_back ? "walked back from the head" : "the head's prev 0");
        std::vector<Patch> patches = {{pa_of(clean, fifth + isf_offset(clean, "module", "list")), le64(nowhere)}};
        if (!walk_back)
            patches.push_back({pa_of(clean, head + 8), le64(0)});
        const auto files = export_patched(*g, walk_back ? "cut-modules" : "cut-modules-no-prev", patches,
                                          {"/sys/modules/modules.txt", "/sys/vavuvero/vavuvero.txt",
                                           "/sys/vavuvero/av_edr.txt"});
        const std::string& modules = files.at("/sys/modules/modules.txt");
        // The link leads to `nowhere`, inside the module it would name.
        EXPECT_EQ(modules.rfind("; partial: the module list links to 0x", 0), 0u) << modules;
        EXPECT_TRUE(has(modules, "after 5 module(s), where no module can be read")) << modules;
        const std::string& summary = files.at("/sys/vavuvero/vavuvero.txt");
        EXPECT_FALSE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
        EXPECT_FALSE(has(summary, "VERDICT: SUSPICIOUS")) << summary;
        EXPECT_TRUE(has(summary, "av_edr — the module list links to 0x")) << summary;
        // The agent scan matched only the modules it read: no all-clear.
        const std::string& agents = files.at("/sys/vavuvero/av_edr.txt");
        EXPECT_TRUE(has(agents, "; partial: the module list links to 0x")) << agents;
        EXPECT_FALSE(has(agents, "this box is NOT running any AV/EDR product")) << agents;
        if (walk_back) {
            EXPECT_TRUE(has(modules, "the walk back from its head along prev met it at")) << modules;
            EXPECT_TRUE(has(modules, fmt::format("# at least {} loaded modules. Format:\n", whole.modules.size())))
                << modules;
            EXPECT_TRUE(has(summary, fmt::format("check_modules:   {} module records cross-viewed, 0 asymmetric",
                                                 whole.modules.size())))
                << summary;
            EXPECT_TRUE(has(summary, "PARTIAL — the module list links to 0x")) << summary;
            EXPECT_TRUE(has(agents, "a module at the break was not matched")) << agents;
        } else {
            EXPECT_TRUE(has(modules, "modules past that point are not listed")) << modules;
            EXPECT_TRUE(has(modules, "# at least 5 loaded modules. Format:\n")) << modules;
            EXPECT_TRUE(has(summary, "check_modules:   NOT CHECKED — the module list links to 0x")) << summary;
            EXPECT_TRUE(has(agents, "modules past it were not matched")) << agents;
        }
    }
}

// An ISF that counts 140 system calls (as the table's array type and as
// NR_syscalls) while the kernel's handlers run to the table's end: the
// count is refused, the whole table is read, and a slot hooked past 140 is
// found. The real count of the guest stands.
TEST(HookShortfallsCorpus, AnIsfCountBelowTheHandlersIsRefused)
{
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    std::string note;
    const std::vector<SyscallEntry> real = check_syscall_table(clean, nullptr, &note);
    EXPECT_EQ(note, "");
    ASSERT_GT(real.size(), 400u);

    orvik::IsfSymbols isf = *g->isf;
    isf.symbols.at("sys_call_table").type = "sys_call_ptr_t[140]";
    isf.types.at("trace_array").fields.at("enter_syscall_files").type = "trace_event_file*[140]";
    const std::uint64_t table = kallsyms_address(*g, "sys_call_table");
    const std::uint32_t hooked_nr = 300;
    const std::uint64_t hook = last_truth_module_base(*g) + 0x10;
    const PatchedLayer patched(*g->layer, {{pa_of(clean, table + 8 * hooked_nr), le64(hook)}});
    for (const bool with_hook : {false, true}) {
        SCOPED_TRACE(with_hook ? "a slot past 140 hooked" : "the table as it is");
        KernelView view = clean;
        view.symbols = &isf;
        if (with_hook)
            view.layer = &patched;
        std::string why;
        const std::vector<SyscallEntry> entries = check_syscall_table(view, &why, &note);
        EXPECT_EQ(why, "");
        EXPECT_EQ(entries.size(), real.size());
        EXPECT_TRUE(has(note, "gives 140 slots, but slot")) << note;
        EXPECT_TRUE(has(note, "that count is refused")) << note;
        const std::string report = format_check_syscall(view);
        EXPECT_TRUE(has(report, "# note: ")) << report.substr(0, 800);
        EXPECT_TRUE(has(report, "that count is refused")) << report.substr(0, 800);
        ASSERT_GT(entries.size(), hooked_nr);
        EXPECT_EQ(entries[hooked_nr].status, with_hook ? kSyscallHooked : kSyscallOk);
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        EXPECT_EQ(t.syscall_total, real.size());
        EXPECT_EQ(t.syscall_hooked, with_hook ? 1u : 0u);
        EXPECT_EQ(t.kernel_compromise(), with_hook);
    }
}

// A keyboard notifier block inside a listed module with its callback in the
// same module: the keylogger's module is on the list, and the notifier
// still decides the verdict, with the module named.
TEST(HookShortfallsCorpus, AKeyboardNotifierInAListedModuleDecides)
{
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    const std::uint64_t base = last_truth_module_base(*g);
    const auto ctx = pointer_audit_ctx(clean);
    const ModuleSpan* owner = find_module_span(ctx->modules, base + 0x40);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->listed);

    const std::uint64_t list = resolve_symbol_address(clean, "keyboard_notifier_list");
    ASSERT_NE(list, 0u);
    const std::uint64_t head = list + isf_offset(clean, "atomic_notifier_head", "head");
    const std::uint64_t block = base + 0x100;
    const std::uint64_t first = tarvelin::test::u64_at(clean, head);
    std::string bytes(isf_type_size(clean, "notifier_block"), '\0');
    const auto put = [&](const char* member, const std::string& value) {
        bytes.replace(isf_offset(clean, "notifier_block", member), value.size(), value);
    };
    put("notifier_call", le64(base + 0x40));
    put("next", le64(first));
    const std::vector<Patch> patches = {{pa_of(clean, block), bytes}, {pa_of(clean, head), le64(block)}};
    const PatchedLayer patched(*g->layer, patches);
    KernelView view = clean;
    view.layer = &patched;

    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    ASSERT_TRUE(kbd.checked()) << kbd.unavailable;
    ASSERT_FALSE(kbd.notifiers.empty());
    EXPECT_EQ(kbd.notifiers.front().audit.status, kPtrHooked);
    EXPECT_EQ(kbd.notifiers.front().audit.module, owner->name);

    EXPECT_FALSE(collect_threat_hunt_tally(clean).kernel_compromise());
    const ThreatHuntTally t = collect_threat_hunt_tally(view);
    EXPECT_EQ(t.kbd_hooked, 1u);
    EXPECT_EQ(t.kbd_modules, std::vector<std::string>{owner->name});
    EXPECT_TRUE(t.kernel_compromise());
    const std::string summary = render_vavuvero_summary(t);
    EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS — ")) << summary;
    EXPECT_TRUE(has(summary, "(HOOKED into module " + owner->name + ": a keyboard notifier")) << summary;
    const std::string file = render_keyboard_notifiers(kbd);
    EXPECT_TRUE(has(file, "[module " + owner->name + "]")) << file;

    // The indicator list ranks it as a hook, naming the module.
    std::vector<Finding> findings;
    for (const KernelIndicatorSource& source : kernel_indicator_sources())
        if (source.name == "keyboard_notifiers")
            source.collect(view, findings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, "HIGH");
    EXPECT_EQ(findings[0].type, "KERNEL_KEYBOARD_NOTIFIER_HOOK");
    EXPECT_TRUE(has(findings[0].summary, "[module " + owner->name + "]")) << findings[0].summary;
}

// Well-formed probes on one tracepoint: 70 of them with the default
// priority read clean; an array still running at the bound is PARTIAL
// ("entries past N not read"), never DAMAGED; an entry with an absurd
// priority is still DAMAGED.
TEST(HookShortfallsCorpus, ManyProbesOnOneTracepointAreNoDamage)
{
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    const std::uint64_t probe = kallsyms_address(*g, "schedule");
    const std::uint64_t zero_page = resolve_symbol_address(clean, "empty_zero_page");
    const std::uint64_t log_buf = resolve_symbol_address(clean, "__log_buf");
    ASSERT_NE(zero_page, 0u);
    ASSERT_NE(log_buf, 0u);
    ASSERT_TRUE(collect_threat_hunt_tally(clean).complete());

    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool partial;
        std::uint64_t damaged;
    };
    const std::vector<Case> cases = {
        {"65 probes", probes_on_first_tracepoint(clean, zero_page, probe, 65), false, 0},
        {"70 probes", probes_on_first_tracepoint(clean, zero_page, probe, 70), false, 0},
        {"probes past the bound", probes_on_first_tracepoint(clean, log_buf, probe, kTracepointHandlersMax + 1),
         true, 0},
        {"70 probes, one with an absurd priority", probes_on_first_tracepoint(clean, zero_page, probe, 70, 7), false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedLayer patched(*g->layer, c.patches);
        KernelView view = clean;
        view.layer = &patched;
        std::string why;
        const std::vector<TracepointInfo> tps = enumerate_active_tracepoints(view, &why);
        EXPECT_EQ(why, "");
        const ThreatHuntTally t = collect_threat_hunt_tally(view);
        EXPECT_EQ(t.tracepoints_hooked, 0u);
        EXPECT_EQ(t.tracepoints_damaged, c.damaged);
        EXPECT_EQ(t.partial.contains(kCheckTracepoints), c.partial);
        EXPECT_EQ(t.kernel_compromise(), c.damaged != 0);
        const std::string file = render_tracepoints(tps, why);
        EXPECT_EQ(has(file, fmt::format("; partial: the handler array of 1 tracepoint(s)")), c.partial) << file;
        EXPECT_EQ(has(file, fmt::format("PARTIAL: entries past {} not read", kTracepointHandlersMax)), c.partial);
        const std::string summary = render_vavuvero_summary(t);
        if (c.partial) {
            EXPECT_TRUE(has(summary, "VERDICT: INCOMPLETE")) << summary;
            EXPECT_TRUE(has(summary, "tracepoints — the handler array of 1 tracepoint(s)")) << summary;
        } else if (c.damaged == 0) {
            EXPECT_TRUE(has(summary, "VERDICT: no kernel-level compromise indicators")) << summary;
        }
    }
}

// The two copies of the module tree made to differ: the second emptied,
// or one module taken out of the second. Each is a finding in
// check_modules.txt, modxview.txt and the verdict; the unmodified guests'
// copies agree.
TEST(HookShortfallsCorpus, ModuleTreeCopiesThatDifferAreAFinding)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        const GuestParts* g = parts(name);
        if (g == nullptr)
            continue;
        SCOPED_TRACE(name);
        const ThreatHuntTally t = collect_threat_hunt_tally(g->view());
        EXPECT_EQ(t.modules_tree_copies_differ, 0u);
        EXPECT_FALSE(t.partial.contains(kCheckModules));
        for (const ModuleCrossView& r : audit_modules_cross(g->view()))
            EXPECT_EQ(r.one_copy, 0) << r.name;
    }
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    const std::vector<LoadedModule> listed = enumerate_modules(clean);
    ASSERT_GT(listed.size(), 3u);
    const ModTree second(clean, 1);
    ASSERT_NE(second.root(), 0u);

    ModTree cut(clean, 1);
    const LoadedModule& victim = listed[2];
    for (const std::uint64_t node : cut.nodes_of(victim.module_va))
        cut.erase(node);
    std::vector<Patch> empty_patches;
    {
        // The root slot of the second copy set to 0.
        const std::uint64_t slot = resolve_symbol_address(clean, "mod_tree") +
                                   isf_offset(clean, "mod_tree_root", "root") +
                                   isf_offset(clean, "latch_tree_root", "tree") + 8;
        ASSERT_EQ(tarvelin::test::u64_at(clean, slot), second.root());
        empty_patches.push_back({pa_of(clean, slot), le64(0)});
    }
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        std::uint64_t differ;
    };
    const std::vector<Case> cases = {
        {"the second copy emptied", empty_patches, listed.size()},
        {"one module cut from the second copy", cut.patches(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.patches.empty());
        const auto files = export_patched(*g, "tree-copies", c.patches,
                                          {"/sys/vavuvero/check_modules.txt", "/sys/vavuvero/modxview.txt",
                                           "/sys/vavuvero/vavuvero.txt"});
        for (const char* file : {"/sys/vavuvero/check_modules.txt", "/sys/vavuvero/modxview.txt"}) {
            const std::string& text = files.at(file);
            EXPECT_TRUE(has(text, "# ★ TREE COPIES DIFFER — the two copies of the module tree differ: " +
                                      std::to_string(c.differ) + " module(s) are in only one"))
                << file << "\n"
                << text;
            EXPECT_TRUE(has(text, "in the first copy only")) << text;
        }
        if (c.differ == 1) {
            EXPECT_TRUE(has(files.at("/sys/vavuvero/check_modules.txt"),
                            fmt::format("1st    {:#018x}  {}", victim.module_va, victim.name)))
                << files.at("/sys/vavuvero/check_modules.txt");
        }
        const std::string& summary = files.at("/sys/vavuvero/vavuvero.txt");
        EXPECT_TRUE(has(summary, "★ the two copies of the module tree differ")) << summary;
        EXPECT_TRUE(has(summary, "VERDICT: SUSPICIOUS — ")) << summary;
    }
}

class HookNamesCorpus : public tarvelin::test::GuestEnginesTest {};

// guest-c's hooks point into tvhook, which the module tree holds and the
// list does not: every hook file names tvhook's own function first, the
// kernel symbol only as far below; so does the indicator evidence.
TEST_F(HookNamesCorpus, EveryHookFileNamesTheModuleFunctionFirst)
{
    REQUIRE_GUEST(g, "guest-c");
    const GuestParts* p = parts("guest-c");
    ASSERT_NE(p, nullptr);
    const std::string owner = "[module area, no listed module; tree-only module tvhook]";
    struct Case {
        const char* kind;
        const char* file;
    };
    for (const Case& c : {Case{"sys_call_table", "/sys/vavuvero/check_syscall.txt"},
                          Case{"tty_operations", "/sys/vavuvero/tty_check.txt"},
                          Case{"keyboard_notifier", "/sys/vavuvero/keyboard_notifiers.txt"},
                          Case{"seq_operations", "/sys/vavuvero/check_afinfo.txt"},
                          Case{"idt_gate", "/sys/vavuvero/check_idt.txt"}}) {
        SCOPED_TRACE(c.kind);
        const nlohmann::json item = p->planted_item(c.kind);
        const std::string function = item["hook_sym"];
        const std::string text = g->file(c.file);
        const std::size_t row = text.find(fmt::format("{:#x}", hex_value(item["hook"])));
        ASSERT_NE(row, std::string::npos) << text;
        const std::string line = text.substr(row, text.find('\n', row) - row);
        EXPECT_TRUE(has(line, function + " " + owner + " (nearest kernel symbol far below: ")) << line;
        EXPECT_LT(line.find(function), line.find("far below")) << line;
    }
    const std::string triage = g->file("/sys/vavuvero/triage.txt");
    for (const char* kind : {"tty_operations", "keyboard_notifier", "seq_operations"}) {
        const std::string function = p->planted_item(kind)["hook_sym"];
        EXPECT_TRUE(has(triage, "points to " + function + " " + owner)) << kind << "\n" << triage;
    }
}

// A tracepoint handler inside a listed module is shown HOOKED with the
// module's name, not weighed in the verdict, and ranked so in the
// indicator list (INFO, after every hook).
TEST(HookShortfallsCorpus, AProbeOfAListedModuleIsRankedAsItWeighs)
{
    OPEN_PARTS(g, "guest-a");
    const KernelView clean = g->view();
    const std::uint64_t base = last_truth_module_base(*g);
    const std::uint64_t zero_page = resolve_symbol_address(clean, "empty_zero_page");
    const PatchedLayer patched(*g->layer, probes_on_first_tracepoint(clean, zero_page, base + 0x10, 1));
    KernelView view = clean;
    view.layer = &patched;
    const ThreatHuntTally t = collect_threat_hunt_tally(view);
    EXPECT_EQ(t.tracepoints_hooked, 1u);
    EXPECT_EQ(t.tracepoints_module_provided, 1u);
    EXPECT_FALSE(t.kernel_compromise());
    std::vector<Finding> findings;
    for (const KernelIndicatorSource& source : kernel_indicator_sources())
        if (source.name == "tracepoints")
            source.collect(view, findings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, "INFO");
    EXPECT_TRUE(has(findings[0].summary, "registers it as its own probe")) << findings[0].summary;
}

// guest-c's keylogger with its module linked back into the module list:
// the notifier now lies in a listed module and still decides, named with
// the module, ranked as the hook it is.
TEST(HookShortfallsCorpus, GuestCKeyloggerStillDecidesOnceItsModuleIsListed)
{
    OPEN_PARTS(g, "guest-c");
    const KernelView clean = g->view();
    const nlohmann::json planted = g->truth_json("planted.json")["module"];
    const std::string name = planted["name"];
    const std::uint64_t module = hex_value(planted["module_struct"]);
    const std::uint64_t link = module + isf_offset(clean, "module", "list");
    ASSERT_EQ(isf_offset(clean, "module", "list"), hex_value(planted["list_offset"]));
    const std::uint64_t head = resolve_symbol_address(clean, "modules");
    ASSERT_NE(head, 0u);
    const std::uint64_t first = tarvelin::test::u64_at(clean, head);
    const std::uint64_t prev = isf_offset(clean, "list_head", "prev");
    const std::uint64_t next = isf_offset(clean, "list_head", "next");
    const std::vector<Patch> patches = {
        {pa_of(clean, head + next), le64(link)},
        {pa_of(clean, link + next), le64(first)},
        {pa_of(clean, link + prev), le64(head)},
        {pa_of(clean, first + prev), le64(link)},
    };
    const PatchedLayer patched(*g->layer, patches);
    KernelView view = clean;
    view.layer = &patched;
    const ModuleListWalk walk = walk_module_list(view);
    ASSERT_EQ(walk.unusable, "");
    ASSERT_FALSE(walk.modules.empty());
    ASSERT_EQ(walk.modules.front().name, name);

    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    ASSERT_TRUE(kbd.checked()) << kbd.unavailable;
    const std::uint64_t block = hex_value(g->planted_item("keyboard_notifier")["notifier_block"]);
    const auto planted_block = std::find_if(kbd.notifiers.begin(), kbd.notifiers.end(),
                                            [&](const KbdNotifierAudit& n) { return n.block == block; });
    ASSERT_NE(planted_block, kbd.notifiers.end());
    EXPECT_EQ(planted_block->audit.status, kPtrHooked);
    EXPECT_EQ(planted_block->audit.module, name);
    const ThreatHuntTally t = collect_threat_hunt_tally(view);
    EXPECT_EQ(t.kbd_modules, std::vector<std::string>{name});
    EXPECT_TRUE(t.kernel_compromise());
    EXPECT_TRUE(has(render_vavuvero_summary(t), "(HOOKED into module " + name + ": a keyboard notifier"));
    std::vector<Finding> findings;
    for (const KernelIndicatorSource& source : kernel_indicator_sources())
        if (source.name == "keyboard_notifiers")
            source.collect(view, findings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, "HIGH");
    EXPECT_TRUE(has(findings[0].summary, "points to " +
                                             g->planted_item("keyboard_notifier")["hook_sym"].get<std::string>() +
                                             " [module " + name + "]"))
        << findings[0].summary;
}
