// Copies of guest-c with one process's memory-area tree damaged or rewired
// by a single write, each opened by the Engine and exported: the tree's
// root pointed at the memory descriptor itself, a slot of the root pointed
// at a leaf of bash's tree, and a slot of a leaf pointed at one of bash's
// areas. Every file that shows the process's areas, or a figure or a list
// made from them (the process tables, the YARA, indicator and malfind
// lists, and the coverage siblings of their JSON copies), says that the
// walk was not whole and names the pid;
// nothing of the other tree is shown as the process's own. The unmodified
// guest says none of it.

#include "linux/process/libs.hpp"
#include "linux/process/process_tables.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/vma.hpp"
#include "linux/report/json_export.hpp"
#include "linux/search/ioc_reports.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/proc_module.hpp"
#include "vfs/tree_export.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::le64;
using tarvelin::test::Patch;
using tarvelin::test::pa_of;
using tarvelin::test::u64_at;
constexpr auto& offset = tarvelin::test::isf_offset;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Process* process_with_pid(const GuestParts& g, std::uint32_t pid)
{
    const auto it = std::find_if(g.processes.begin(), g.processes.end(), [&](const Process& p) { return p.pid == pid; });
    return it == g.processes.end() ? nullptr : &*it;
}

const Process* process_named(const GuestParts& g, const std::string& comm)
{
    const auto it = std::find_if(g.processes.begin(), g.processes.end(),
                                 [&](const Process& p) { return p.comm == comm && p.mm != 0; });
    return it == g.processes.end() ? nullptr : &*it;
}

// The address of the mm's ma_root word.
std::uint64_t root_word(const KernelView& view, const Process& process)
{
    return process.mm + offset(view, "mm_struct", "mm_mt") + offset(view, "maple_tree", "ma_root");
}

// The layout of an encoded maple node entry, from the ISF: where its
// pivots and slots lie and how many pivots it has.
struct NodeLayout {
    std::uint64_t node = 0;  // the node's address
    std::uint64_t pivot = 0; // offset of pivot[0]
    std::uint64_t slot = 0;  // offset of slot[0]
    unsigned pivots = 0;
    bool leaf = false;
};

NodeLayout layout_of(const KernelView& view, std::uint64_t entry)
{
    const unsigned type = (entry >> 3) & 0xf;
    const char* name = type == 3 ? "maple_arange_64" : "maple_range_64";
    NodeLayout l;
    l.node = entry & ~std::uint64_t{0xff};
    l.pivot = offset(view, name, "pivot");
    l.slot = offset(view, name, "slot");
    l.pivots = static_cast<unsigned>((l.slot - l.pivot) / 8);
    l.leaf = type == 1;
    return l;
}

// The slot of the node whose index range holds `index`.
unsigned slot_holding(const KernelView& view, const NodeLayout& l, std::uint64_t index)
{
    std::uint64_t first = 0;
    for (unsigned i = 0; i <= l.pivots; ++i) {
        std::uint64_t last = i < l.pivots ? u64_at(view, l.node + l.pivot + 8 * i) : kMax;
        if (last == 0 && i > 0)
            last = kMax;
        if (index >= first && index <= last)
            return i;
        first = last + 1;
    }
    ADD_FAILURE() << "no slot holds " << std::hex << index;
    return 0;
}

// The leaf of the tree at `root` that holds `index`.
std::uint64_t leaf_holding(const KernelView& view, std::uint64_t root, std::uint64_t index)
{
    std::uint64_t entry = root;
    for (int depth = 0; depth < 8; ++depth) {
        const NodeLayout l = layout_of(view, entry);
        if (l.leaf)
            return entry;
        entry = u64_at(view, l.node + l.slot + 8 * slot_holding(view, l, index));
    }
    ADD_FAILURE() << "no leaf reached";
    return 0;
}

struct Case {
    std::string what;
    const Process* victim = nullptr;
    std::vector<Patch> patches;
    std::string reason;   // a part of the walk's reason
    bool areas_left;      // some areas are still reached (a core file is made)
};

// The three copies. `bash` gives the other tree; tv-regions (with its three
// anonymous executable regions) is the process rewired.
std::vector<Case> cases_of(const GuestParts& g)
{
    const KernelView view = g.view();
    const Process* bash = process_named(g, "bash");
    const nlohmann::json region = g.planted_item("anon_exec_region");
    const Process* regions = process_with_pid(g, region["pid"].get<std::uint32_t>());
    EXPECT_NE(bash, nullptr);
    EXPECT_NE(regions, nullptr);
    if (bash == nullptr || regions == nullptr)
        return {};
    const std::uint64_t bash_root = u64_at(view, root_word(view, *bash));
    const std::uint64_t regions_root = u64_at(view, root_word(view, *regions));
    EXPECT_TRUE(bash_root & 2) << std::hex << bash_root;
    EXPECT_TRUE(regions_root & 2) << std::hex << regions_root;
    const std::uint64_t start = hex_value(region["start"]);

    std::vector<Case> cases;
    // The root pointed at the memory descriptor, tagged as an allocation-range node.
    cases.push_back({"the root pointed at the mm", bash,
                     {{pa_of(view, root_word(view, *bash)), le64((bash->mm & ~std::uint64_t{0xff}) | 0x1a)}},
                     "the root is not a node of this tree",
                     false});

    // The root's slot over the regions pointed at one of bash's leaves.
    const NodeLayout root = layout_of(view, regions_root & ~std::uint64_t{2});
    EXPECT_FALSE(root.leaf);
    const unsigned slot = slot_holding(view, root, start);
    const std::uint64_t bash_leaf = leaf_holding(view, bash_root & ~std::uint64_t{2}, 0);
    EXPECT_EQ((bash_leaf >> 3) & 0xf, 1u) << std::hex << bash_leaf;
    cases.push_back({"a root slot pointed at a leaf of bash's tree", regions,
                     {{pa_of(view, root.node + root.slot + 8 * slot), le64(bash_leaf)}},
                     "node(s) of another tree",
                     true});

    // The leaf slot of the first region pointed at one of bash's areas.
    const NodeLayout leaf = layout_of(view, leaf_holding(view, regions_root & ~std::uint64_t{2}, start));
    const NodeLayout bash_first = layout_of(view, bash_leaf);
    std::uint64_t bash_area = 0;
    for (unsigned i = 0; i <= bash_first.pivots && bash_area == 0; ++i)
        bash_area = u64_at(view, bash_first.node + bash_first.slot + 8 * i);
    EXPECT_NE(bash_area, 0u);
    cases.push_back({"a leaf slot pointed at one of bash's areas", regions,
                     {{pa_of(view, leaf.node + leaf.slot + 8 * slot_holding(view, leaf, start)), le64(bash_area)}},
                     "area(s) of another memory descriptor",
                     true});
    return cases;
}

// The row of psaux.txt for `pid`.
std::string psaux_row(const std::string& text, std::uint32_t pid)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::string first;
        row >> first;
        if (first == std::to_string(pid))
            return line;
    }
    return {};
}

// The lines of a maps file.
std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

const GuestParts* guest_c() { return tarvelin::test::open_guest_parts("guest-c"); }

} // namespace

TEST(AreaWalkMarksCorpus, EveryFileOverADamagedOrForeignAreaTreeSaysPartialNamingThePid)
{
    const GuestParts* g = guest_c();
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView clean = g->view();
    const std::vector<Case> cases = cases_of(*g);
    ASSERT_EQ(cases.size(), 3u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Process& victim = *c.victim;
        const std::string pid = std::to_string(victim.pid);
        const std::string walked = "whose memory-area tree could not be walked whole (pid " + pid + ": ";
        const std::string mark = "; partial: 1 process(es) " + walked;

        const tarvelin::test::ScratchDir dir("area-marks");
        const auto engine = tarvelin::test::open_corpus_engine(
            tarvelin::test::write_patched_copy(g->dir / "guest-c.raw", dir.path, "guest-c.raw", c.patches));
        const fs::path out = dir.path / "export";
        const std::string proc_dir = "/proc/" + orvik::vfs::proc_dir_name(victim);
        const orvik::vfs::ExportReport report =
            orvik::vfs::export_node(orvik::vfs::resolve(engine->root, proc_dir), out / "proc", 1ULL << 32);
        EXPECT_TRUE(report.complete());
        for (const char* file : {"/sys/processes/psaux.txt", "/search/yara.txt", "/search/yara.csv",
                                 "/search/iocs.txt", "/search/iocs.csv", "/csv/malfind.csv", "/search/yara.json",
                                 "/search/yara.coverage.json", "/search/iocs.json", "/search/iocs.coverage.json",
                                 "/json/malfind.json", "/json/malfind.coverage.json"})
            orvik::vfs::export_node(orvik::vfs::resolve(engine->root, file), out / "global", 1ULL << 32);

        // The per-process files: the mark, with the reason.
        for (const char* file : {"maps", "memmap.txt", "info.txt", "libs.txt", "malfind.txt", "entropy.txt",
                                 "strings.txt"}) {
            const std::string text = read_file(out / "proc" / file);
            EXPECT_TRUE(has(text, mark)) << file << ":\n" << text.substr(0, 4000);
            EXPECT_TRUE(has(text, c.reason)) << file;
        }
        const std::string yara = read_file(out / "proc" / "yara.txt");
        EXPECT_TRUE(has(yara, "# PARTIAL")) << yara;
        EXPECT_TRUE(has(yara, walked)) << yara;
        EXPECT_FALSE(has(yara, "(no rule matched any scanned chunk)")) << yara;

        const std::string core = read_file(out / "proc" / "proc.dmp");
        if (c.areas_left) {
            EXPECT_EQ(core.substr(0, 4), "\x7f" "ELF");
        } else {
            EXPECT_TRUE(has(core, "; PID " + pid + " (" + victim.comm + "): no core file: its memory-area tree "
                                  "could not be walked: "))
                << core;
            EXPECT_FALSE(has(core, "user PGD unavailable")) << core;
        }

        // The process table: the VSZ marked, the line naming the pid.
        const std::string psaux = read_file(out / "global" / "psaux.txt");
        std::istringstream row(psaux_row(psaux, victim.pid));
        std::string row_pid, ppid, uid, vsz;
        row >> row_pid >> ppid >> uid >> vsz;
        EXPECT_TRUE(vsz.ends_with('?')) << psaux_row(psaux, victim.pid);
        EXPECT_TRUE(has(psaux, mark)) << psaux.substr(psaux.size() - std::min<std::size_t>(psaux.size(), 2000));

        // The global lists.
        for (const char* file : {"yara.txt", "yara.csv", "iocs.txt", "iocs.csv", "malfind.csv"}) {
            const std::string text = read_file(out / "global" / file);
            EXPECT_TRUE(has(text, walked)) << file << ":\n" << text.substr(0, 3000);
        }

        // The JSON lists stay arrays; their coverage siblings say what the
        // CSV twins say, where a JSON reader sees it.
        for (const char* list : {"yara", "iocs", "malfind"}) {
            SCOPED_TRACE(list);
            EXPECT_TRUE(nlohmann::json::parse(read_file(out / "global" / (std::string(list) + ".json"))).is_array());
            const nlohmann::json coverage =
                nlohmann::json::parse(read_file(out / "global" / (std::string(list) + ".coverage.json")));
            EXPECT_EQ(coverage["status"], "partial") << coverage.dump();
            EXPECT_TRUE(std::any_of(coverage["why"].begin(), coverage["why"].end(), [&](const nlohmann::json& why) {
                return has(why.get<std::string>(), walked);
            })) << coverage.dump();
        }

        // Nothing of bash's shown as the process's own: every line of the
        // damaged maps is a line of the clean one (but the partial line).
        if (c.areas_left) {
            const std::set<std::string> whole = lines_of(gen_maps(clean, victim));
            for (const std::string& line : lines_of(read_file(out / "proc" / "maps")))
                if (line.rfind("; ", 0) != 0) {
                    EXPECT_TRUE(whole.contains(line)) << line;
                }
        }
    }
}

// The unmodified guest: every process's areas walked whole, and none of the
// files above carries a mark.
TEST(AreaWalkMarksCorpus, TheUnmodifiedGuestsWalkEveryAreaTreeWhole)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = tarvelin::test::open_guest_parts(name);
        if (g == nullptr)
            continue;
        const KernelView view = g->view();
        for (const Process& p : g->processes) {
            if (p.mm == 0)
                continue;
            SCOPED_TRACE(p.pid);
            const AreaList list = list_areas(view, p);
            EXPECT_EQ(list.walk.damaged, "");
            EXPECT_EQ(list.walk.unlisted, "");
            EXPECT_FALSE(list.areas.empty());
            EXPECT_EQ(gen_libs(view, p).find("; partial"), std::string::npos);
            EXPECT_EQ(gen_info_txt(view, p).find("; partial"), std::string::npos);
        }
        const std::string psaux = format_psaux(view);
        EXPECT_EQ(psaux.find("; partial"), std::string::npos);
        for (const Process& p : g->processes) {
            std::istringstream row(psaux_row(psaux, p.pid));
            std::string row_pid, ppid, uid, vsz;
            row >> row_pid >> ppid >> uid >> vsz;
            EXPECT_FALSE(vsz.ends_with('?')) << psaux_row(psaux, p.pid);
        }
        const std::string iocs = format_global_iocs(view);
        EXPECT_EQ(iocs.find("PARTIAL"), std::string::npos) << iocs.substr(0, 2000);
        for (const std::string& coverage : {format_iocs_coverage_json(view), format_malfind_coverage_json(view)})
            EXPECT_EQ(coverage, "{\n  \"status\": \"checked\",\n  \"why\": []\n}\n");
    }
}
